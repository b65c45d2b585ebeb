/*
 * Sets up or takes down one side of a 6to4 `sit` tunnel by running `ip` commands that were fixed
 * in a plan beforehand. NewPlan derives the commands from a tunnel spec, and WritePlan stores the
 * plan with a pending receipt that carries its hash. Apply reads both back, checks them against a
 * signed Decision, and only then opens the journal and runs or undoes the steps. The plan
 * directory is the shared state: each journal line is synced before the work goes on, so a rerun
 * after a crash picks up where the last one stopped. The outcome is journaled before the final
 * receipt is written, which lets a rerun write that receipt again without touching the tunnel.
 */
#include "internal/sixfourhelper/helper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/firewall/runner.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/pair_context.hpp"
#include "internal/sixfour/receipt.hpp"
#include "internal/sixfour/token.hpp"
#include "internal/sixfour/transcript.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::sixfourhelper {

namespace {

// Both kind texts are part of bytes that get hashed and compared, so changing one makes the files
// already on disk unreadable to the decoders below.
constexpr std::string_view kPlanKind = "sixfour_helper_plan";
constexpr std::string_view kPendingKind = "sixfour_helper_pending_receipt";
// The plan, pending receipt and context files are small records; anything
// larger is not one of them.
constexpr std::int64_t kMaxRecordBytes = 65536;
constexpr std::int64_t kMaxJournalBytes = 1 << 20;

base::Error helperError(std::string text) { return base::Error(fmt::format("six-four helper: {}", text)); }

// A directory with or without its final slash gives the same path: "/a" and "/a/" both lead to
// "/a/x" for the name "x". An empty directory gives "/x".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// For messages only: the words are joined without quoting, while the runner gets them as separate
// arguments.
std::string commandText(const std::vector<std::string>& args) {
  std::string out = "ip";
  for (const auto& a : args) out += " " + a;
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The object a step adds was there already.
bool addCollided(std::string_view output) {
  // The match is on the wording `ip` prints, since the answer carries no finer error code here.
  // commitSteps accepts such a collision just for a step an earlier run may have carried out.
  return contains(output, "File exists") || contains(output, "address already assigned");
}

// The object an undo removes is gone already (or its device is, which takes
// addresses and routes with it).
bool undoFoundNothing(const std::vector<std::string>& undo, std::string_view output) {
  // A missing device settles any undo, the tunnel's own deletion included, because nothing can be
  // left on a device that is gone.
  if (contains(output, "Cannot find device") || contains(output, "No such device")) return true;
  // The address and route steps begin with "-6", so their object and verb stand at positions 1 and
  // 2. The tunnel and link undos do not match and can pass only by the device check above.
  if (undo.size() >= 3 && undo[1] == "addr" && undo[2] == "del") return contains(output, "address not found") ||
                                                                         contains(output, "Cannot assign requested address");
  // "No such process" is the text of ESRCH, the kernel's answer when the route to delete is not in
  // the table.
  if (undo.size() >= 3 && undo[1] == "route" && undo[2] == "del") return contains(output, "No such process");
  return false;
}

// Runs of blanks count as one separator, so "done  3" gives two words and a line of blanks gives
// none. The words are views into the line and must not outlive it.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto blank = line.find(' ');
    if (blank != 0) out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

// At most four digits are taken, so the value stays at 9999 or less and cannot overflow. On
// failure the output is left as it was; the caller still has to compare the index with the number
// of steps.
bool parseIndex(std::string_view text, std::size_t* out) {
  if (text.empty() || text.size() > 4) return false;
  std::size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  *out = v;
  return true;
}

void writeStep(base::JsonWriter& w, const std::vector<std::string>& args) {
  w.BeginArray();
  for (const auto& a : args) w.String(a);
  w.EndArray();
}

}  // namespace

// An unknown role is an error and not a default, because the role decides which of the two
// addresses becomes the local end of the tunnel.
base::Result<std::string> RoleOfNode(std::string_view nodeRole) {
  if (nodeRole == "iran") return std::string(kRoleIran);
  if (nodeRole == "kharej") return std::string(kRoleForeign);
  return base::Fail(helperError(fmt::format("node.role {:?} is neither \"iran\" nor \"kharej\"", nodeRole)));
}

base::Result<std::string> SixToFourPrefix(std::string_view ipv4) {
  in_addr a{};
  // The view need not end in a NUL byte, hence the copy for inet_pton.
  if (!sixfour::validIPv4(ipv4) || ::inet_pton(AF_INET, std::string(ipv4).c_str(), &a) != 1) {
    return base::Fail(helperError(fmt::format("{:?} is not a public IPv4 address", ipv4)));
  }
  // Host byte order puts the first octet on top, so the shift yields the first two octets and the
  // mask the last two.
  const std::uint32_t v = ntohl(a.s_addr);
  return fmt::format("2002:{:x}:{:x}", v >> 16, v & 0xffff);
}

// These are the bytes the plan hash covers and DecodePlan compares. The steps are written out
// although they can be derived, so a plan whose commands would now come out differently no longer
// matches its file.
void Plan::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(1);
  w.Key("kind").String(kPlanKind);
  w.Key("role").String(Role);
  w.Key("tunnel_spec");
  Spec.WriteJSON(w);
  w.Key("tunnel_spec_sha256").String(SpecSHA256);
  w.Key("hub_key_hash").String(HubKeyHash);
  w.Key("act_by").Int(ActBy);
  w.Key("local_ipv4").String(LocalIPv4);
  w.Key("remote_ipv4").String(RemoteIPv4);
  w.Key("steps").BeginArray();
  for (const auto& s : Steps) {
    w.BeginObject();
    w.Key("apply");
    writeStep(w, s.Apply);
    w.Key("undo");
    writeStep(w, s.Undo);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Everything in the plan follows from the four arguments, with no clock, file or system state
// read. DecodePlan depends on that: it calls this again and expects the same bytes.
base::Result<Plan> NewPlan(std::string_view role, const sixfour::TunnelSpec& spec, std::string_view hubKeyHash,
                           std::int64_t actBy) {
  if (role != kRoleIran && role != kRoleForeign) return base::Fail(helperError(fmt::format("unknown role {:?}", role)));
  if (auto ok = spec.Validate(); !ok) return base::Fail(ok.error());
  // The steps below are written for this method and helper schema; a spec of another kind must not
  // be carried out with them.
  if (spec.Method != sixfour::kTunnelMethod || spec.HelperSchema != 1) {
    return base::Fail(helperError("the tunnel spec is not a 6to4_local tunnel of helper schema 1"));
  }
  // Tokens are later verified against this hash, so the all-zero text that stands for an absent
  // hash is refused as well.
  if (!sixfour::validHash(hubKeyHash)) return base::Fail(helperError("the hub key hash is not a valid hash"));
  // Zero is allowed and means that the deadline is not known yet; commitDeadline then insists on
  // the Prepare token.
  if (actBy < 0) return base::Fail(helperError("the commit deadline is negative"));
  // validInstance lets names of up to 32 characters pass, more than an interface name can hold, so
  // the length needs its own check.
  if (spec.Instance.size() > kMaxTunnelName) {
    return base::Fail(helperError(fmt::format("tunnel name {:?} is longer than the {} characters a Linux interface name may have",
                                              spec.Instance, kMaxTunnelName)));
  }
  auto hash = spec.Hash();
  if (!hash) return base::Fail(hash.error());

  Plan p;
  p.Role = std::string(role);
  p.Spec = spec;
  p.SpecSHA256 = *hash;
  p.HubKeyHash = std::string(hubKeyHash);
  p.ActBy = actBy;
  // Both sides plan from the same spec and share its hash; just the two ends are swapped.
  p.LocalIPv4 = role == kRoleIran ? spec.IranIPv4 : spec.ForeignIPv4;
  p.RemoteIPv4 = role == kRoleIran ? spec.ForeignIPv4 : spec.IranIPv4;
  auto local = SixToFourPrefix(p.LocalIPv4);
  if (!local) return base::Fail(local.error());
  auto remote = SixToFourPrefix(p.RemoteIPv4);
  if (!remote) return base::Fail(remote.error());
  const std::string& dev = spec.Instance;
  const std::string address = *local + "::1/16";
  const std::string peer = *remote + "::/48";
  // Each undo removes exactly what its step added; deleting the tunnel takes
  // its address and route with it, so the reverse order never strands one.
  // `ip tunnel` reads a bare name that is one of its words ("csum", a prefix
  // of "help") as that word: after `name` it is only ever a name.
  p.Steps = {
      {{"tunnel", "add", "name", dev, "mode", "sit", "local", p.LocalIPv4, "remote", p.RemoteIPv4, "ttl", "255"},
       {"tunnel", "del", "name", dev}},
      {{"-6", "addr", "add", address, "dev", dev}, {"-6", "addr", "del", address, "dev", dev}},
      {{"link", "set", "dev", dev, "up"}, {"link", "set", "dev", dev, "down"}},
      {{"-6", "route", "add", peer, "dev", dev}, {"-6", "route", "del", peer, "dev", dev}},
  };
  // The position of a step is its number in the journal, and step 0 has to stay the tunnel:
  // commitSteps and undoStep check who holds the name for that number alone. The order matters
  // too, since the address, link and route steps need the device.
  return p;
}

// Reads just the four inputs of NewPlan from the file, builds the plan anew and compares the
// result with the file byte by byte. The steps in the file are therefore never run as read; an
// edited command, an extra key or a trailing newline makes the plan refused.
base::Result<Plan> DecodePlan(std::string_view bytes) {
  const auto refused = [] { return base::Fail(helperError("the plan file is not a plan this helper wrote")); };
  nlohmann::ordered_json v;
  try {
    v = nlohmann::ordered_json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return refused();
  }
  // The types are checked before any value is fetched, because a mismatch would throw outside the
  // try block. An integer above the signed range turns negative on conversion, and NewPlan refuses
  // it.
  if (!v.is_object() || !v.contains("role") || !v["role"].is_string() || !v.contains("tunnel_spec") ||
      !v.contains("hub_key_hash") || !v["hub_key_hash"].is_string() || !v.contains("act_by") ||
      !v["act_by"].is_number_integer()) {
    return refused();
  }
  auto spec = sixfour::TunnelSpec::ReadJSON(v["tunnel_spec"]);
  if (!spec) return refused();
  auto plan = NewPlan(v["role"].get<std::string>(), *spec, v["hub_key_hash"].get<std::string>(),
                      v["act_by"].get<std::int64_t>());
  if (!plan) return refused();
  // This comparison covers what the checks above do not look at: version, kind, hashes, addresses,
  // steps, key order and spacing.
  auto again = sixfour::Canonical(*plan);
  if (!again || *again != bytes) return refused();
  return plan;
}

// Builds the tunnel spec from two sources: the pair, its policy and the Iran address come from the
// context, while the instance name, the foreign address and the SSH port come from the input.
base::Result<HubContext> HubSpecFromContext(std::string_view contextBytes, const HubSpecInput& input) {
  const auto refused = [](std::string why) {
    return base::Fail(helperError("the hub context file is not a context of korvane-hub: " + why));
  };
  nlohmann::ordered_json v;
  try {
    v = nlohmann::ordered_json::parse(contextBytes);
  } catch (const nlohmann::json::exception& e) {
    return refused(e.what());
  }
  if (!v.is_object() || v.value("role", "") != sixfour::kContextRoleIran || !v.contains("pair_binding") ||
      !v.contains("forwarding_policy") || !v.contains("public_ipv4") || !v["public_ipv4"].is_string()) {
    return refused("it lacks the role \"iran\", the pair binding, the policy or the public IPv4");
  }
  auto binding = sixfour::PairBinding::ReadJSON(v["pair_binding"]);
  if (!binding) return refused(binding.error().Message());
  // The hash is taken from the binding as decoded, not from a value stated in the context.
  auto bindingHash = binding->Hash();
  if (!bindingHash) return base::Fail(bindingHash.error());
  auto policy = pairing::ForwardingPolicy::ReadJSON(v["forwarding_policy"]);
  if (!policy) return refused(policy.error().Message());

  // The exclusions the Prepare's policy check demands, nothing more.
  std::vector<std::uint16_t> tcp = policy->ProtectedTCPPorts.value_or(std::vector<std::uint16_t>{});
  // The SSH port joins the TCP list alone; UDP gets its proxy port and the policy's own entries.
  // The ports are added before the list is put in order because one of them may be on it already.
  tcp.push_back(policy->FullPortTCPProxy);
  tcp.push_back(input.SSHPort);
  sixfour::uniqueSortedPorts(tcp);
  std::vector<std::uint16_t> udp = policy->ProtectedUDPPorts.value_or(std::vector<std::uint16_t>{});
  udp.push_back(policy->FullPortUDPProxy);
  sixfour::uniqueSortedPorts(udp);

  HubContext out;
  sixfour::TunnelSpec& s = out.Spec;
  s.V = 1;
  s.Method = std::string(sixfour::kTunnelMethod);
  s.HelperSchema = 1;
  s.Instance = input.Instance;
  s.PairID = binding->PairID;
  s.PairBindingSHA256 = *bindingHash;
  s.IranIPv4 = v["public_ipv4"].get<std::string>();
  s.ForeignIPv4 = input.ForeignIPv4;
  s.FullPort = true;
  if (!tcp.empty()) s.ProtectedTCP = tcp;
  if (!udp.empty()) s.ProtectedUDP = udp;
  s.SSHPort = input.SSHPort;
  s.Security = std::string(sixfour::kTunnelSecurity);
  // The foreign address, the instance name and the context's public address were copied as they
  // came, so the spec must not leave this function before it has passed here.
  if (auto ok = s.Validate(); !ok) return base::Fail(ok.error());
  // Handed back beside the spec because NewPlan takes it as an argument of its own.
  out.HubKeyHash = binding->HubKeyHash;
  return out;
}

namespace {

// Of the plan it reads the role and the spec hash and nothing else. DecodePendingReceipt relies on
// this when it passes a plan with just those two fields set, so using a further field here means
// filling it there too.
std::string pendingReceipt(const Plan& plan, std::string_view planHash, std::string_view configHash) {
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  w.BeginObject();
  w.Key("v").Int(1);
  w.Key("kind").String(kPendingKind);
  w.Key("role").String(plan.Role);
  w.Key("plan_sha256").String(planHash);
  w.Key("tunnel_spec_sha256").String(plan.SpecSHA256);
  w.Key("config_sha256").String(configHash);
  w.Key("state").String("prepared");
  w.EndObject();
  return w.Take();
}

}  // namespace

// Works like DecodePlan: the variable fields are pulled out, the receipt is written again from
// them, and the bytes must match. The fixed fields, such as the state "prepared", are checked by
// that comparison.
base::Result<PendingReceipt> DecodePendingReceipt(std::string_view bytes) {
  const auto refused = [] { return base::Fail(helperError("the pending receipt is not one this helper wrote")); };
  nlohmann::ordered_json v;
  try {
    v = nlohmann::ordered_json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return refused();
  }
  // A missing key, a value of another type or a document that is no object all come back as an
  // empty text, which the role and hash checks below refuse.
  const auto text = [&v](const char* key) -> std::string {
    return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
  };
  PendingReceipt r{text("role"), text("plan_sha256"), text("tunnel_spec_sha256"), text("config_sha256")};
  if ((r.Role != kRoleIran && r.Role != kRoleForeign) || !sixfour::validHash(r.PlanSHA256) ||
      !sixfour::validHash(r.SpecSHA256) || !sixfour::validHash(r.ConfigSHA256)) {
    return refused();
  }
  Plan shape;
  shape.Role = r.Role;
  shape.SpecSHA256 = r.SpecSHA256;
  if (pendingReceipt(shape, r.PlanSHA256, r.ConfigSHA256) != bytes) return refused();
  return r;
}

namespace {

// A file of the plan directory that must hold exactly `bytes`: written when
// absent, accepted when identical, refused otherwise.
base::Result<void> placeExact(std::string_view dir, std::string_view name, std::string_view bytes) {
  const std::string path = joinPath(dir, name);
  // Reading first makes planning repeatable: a second run with the same inputs finds its own bytes
  // and succeeds without writing.
  auto existing = app::common::ReadPrivateBounded(path, kMaxRecordBytes);
  if (existing) {
    if (*existing == bytes) return {};
    return base::Fail(helperError(fmt::format("{} already holds another plan; plan into a new directory", dir)));
  }
  // Absence is the one error that leads to a write. Any other means the file may exist with
  // unknown content, so it is passed on.
  if (!base::Is(existing.error(), base::ErrNotExist)) return base::Fail(existing.error());
  return app::common::CreatePrivateBytesAtomic(path, bytes);
}

}  // namespace

// The plan goes to disk before the pending receipt. After a crash between the two, the same call
// accepts the plan it finds and adds the receipt. A changed configuration changes the receipt's
// bytes and is refused in a directory that already has one.
base::Result<PlanResult> WritePlan(std::string_view dir, const Plan& plan, std::string_view configRaw) {
  if (dir.empty() || dir.front() != '/') return base::Fail(helperError("the plan directory must be an absolute path"));
  auto planBytes = sixfour::Canonical(plan);
  if (!planBytes) return base::Fail(planBytes.error());
  PlanResult r;
  r.ConfigSHA256 = app::common::ConfigHash(configRaw);
  r.PlanSHA256 = base::Sha256Hex(*planBytes);
  // The receipt contains the plan hash, so the plan has to be serialized and hashed first.
  const std::string pending = pendingReceipt(plan, r.PlanSHA256, r.ConfigSHA256);
  r.PendingReceiptSHA256 = base::Sha256Hex(pending);
  if (auto ok = placeExact(dir, kPlanFile, *planBytes); !ok) return base::Fail(ok.error());
  if (auto ok = placeExact(dir, kPendingReceiptFile, pending); !ok) return base::Fail(ok.error());
  return r;
}

// The runner holds the context by reference, so the context must outlive it. Taking a runner as a
// parameter lets Apply work with any function that answers for `ip`.
ToolRunner TrustedIP(const base::Context& ctx) {
  return [&ctx](const std::vector<std::string>& args) {
    auto r = firewall::trustedOutput(ctx, "ip", args);
    return ToolAnswer{std::move(r.Output), std::move(r.Err)};
  };
}

namespace {

// One journal line read into the state.
base::Result<void> readJournalLine(JournalState& j, std::string_view line) {
  // Used both for lines read from disk and for lines just appended, so the state in memory is the
  // one a later run will read back.
  const auto bad = [&] { return base::Fail(helperError(fmt::format("the journal has a line it cannot read: {:?}", line))); };
  const auto words = splitWords(line);
  if (words.empty()) return bad();
  // The decision word is there for a reader; the token hash identifies it.
  if (words[0] == "decision" && words.size() == 3 && j.DecisionToken.empty()) {
    // A second decision line is refused, even with the same hash: once a token is recorded the
    // line matches no branch here and ends as unreadable.
    j.DecisionToken = std::string(words[2]);
    return {};
  }
  if (words[0] == "outcome" && words.size() == 2) {
    j.Outcome = std::string(words[1]);
    return {};
  }
  if (words[0] == "free" && words.size() == 1) {
    j.NameFree = true;
    return {};
  }
  if (words[0] == "rolled_back" && words.size() == 1) {
    // The tunnel is gone: a new attempt proves the name free again.
    std::fill(j.Steps.begin(), j.Steps.end(), StepState::None);
    j.NameFree = false;
    j.RolledBack = true;
    return {};
  }
  static const std::map<std::string_view, StepState> kinds = {{"start", StepState::Started},
                                                              {"done", StepState::Done},
                                                              {"undo", StepState::Undoing},
                                                              {"undone", StepState::Undone}};
  auto kind = kinds.find(words[0]);
  std::size_t index = 0;
  // The index is checked before it is used: with four steps "done 4" is unreadable, as is a word
  // that is not in the table.
  if (kind == kinds.end() || words.size() != 2 || !parseIndex(words[1], &index) || index >= j.Steps.size()) {
    return bad();
  }
  // The latest line for a step wins: "start 1", "done 1", "undo 1" leaves step 1 as Undoing.
  j.Steps[index] = kind->second;
  return {};
}

}  // namespace

// Replays the lines in order. With four steps, "free", "start 0", "done 0", "start 1" gives a free
// name and the states Done, Started, None, None. An empty text is a valid journal in which nothing
// has happened.
base::Result<JournalState> ReadJournal(std::string_view text, std::size_t steps) {
  JournalState j;
  j.Steps.assign(steps, StepState::None);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // A last line without its newline may be half written, so its content is not interpreted.
    // Journal::Open cuts such a tail before it calls this.
    if (nl == std::string_view::npos) return base::Fail(helperError("the journal ends in a line cut short"));
    if (auto ok = readJournalLine(j, text.substr(0, nl)); !ok) return base::Fail(ok.error());
    text.remove_prefix(nl + 1);
  }
  return j;
}

namespace {

// The journal of one plan directory (lines as ReadJournal reads them), each
// synced before the helper goes on, so that a rerun knows what was set up.
// A line cut short by a crash is dropped before anything is appended.
class Journal {
 public:
  // Locks first and reads afterwards, so the state it returns cannot be changed by another helper
  // that takes the same lock. The lock belongs to the descriptor and lasts as long as the Journal
  // that holds it.
  static base::Result<Journal> Open(std::string_view dir, std::size_t steps) {
    const std::string path = joinPath(dir, kJournalFile);
    // Asked before the open below, which creates the file and would hide the answer.
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    // O_NOFOLLOW makes the open fail when the journal's name is a symbolic link.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return base::Fail(helperError(fmt::format("open {}: {}", path, std::strerror(errno))));
    // One helper at a time per plan: a second one waits for nothing and says so.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return base::Fail(helperError(fmt::format("another helper is working on {}", dir)));
    }
    struct stat st {};
    // The checks look at the open descriptor, not at the path again, so they apply to the very
    // file that is read and written. Any permission bit for group or others refuses it.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size > kMaxJournalBytes) {
      return base::Fail(helperError(fmt::format("{} is not a private journal of this user", path)));
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (!text.empty() && ::pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      return base::Fail(helperError(fmt::format("read {}: {}", path, std::strerror(errno))));
    }
    // Length of the part made of whole lines. For "done 0\nstar" the last newline is at 6, so 7 of
    // the 11 bytes are kept; a text without a newline is dropped entirely.
    const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    if (whole != text.size() && ::ftruncate(fd.get(), static_cast<off_t>(whole)) != 0) {
      return base::Fail(helperError(fmt::format("truncate {}: {}", path, std::strerror(errno))));
    }
    text.resize(whole);
    if (!existed) {
      // A new file's name lives in its directory, so the directory is synced too; otherwise a
      // crash could lose the journal along with its synced lines.
      if (auto ok = app::common::SyncPrivateDirectory(dir); !ok) return base::Fail(ok.error());
    }
    auto state = ReadJournal(text, steps);
    if (!state) return base::Fail(helperError(fmt::format("{}: {}", path, state.error().Message())));
    return Journal(std::move(fd), path, static_cast<off_t>(whole), std::move(*state));
  }

  // The line reaches the disk before the state in memory changes. On a failed write the end offset
  // stays put, and a partial line left behind is cut at the next Open.
  base::Result<void> Append(const std::string& line) {
    const std::string bytes = line + "\n";
    if (::pwrite(fd_.get(), bytes.data(), bytes.size(), end_) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd_.get()) != 0) {
      return base::Fail(helperError(fmt::format("write {}: {}", path_, std::strerror(errno))));
    }
    end_ += static_cast<off_t>(bytes.size());
    return readJournalLine(state_, line);
  }

  const std::string& DecisionToken() const { return state_.DecisionToken; }
  const std::string& Outcome() const { return state_.Outcome; }
  bool NameFree() const { return state_.NameFree; }
  StepState State(std::size_t i) const { return state_.Steps[i]; }
  // An undone step counts as touched as well: the question is whether this journal ever started
  // something, not whether it still stands.
  bool AnythingTouched() const {
    return std::any_of(state_.Steps.begin(), state_.Steps.end(), [](StepState s) { return s != StepState::None; }) ||
           state_.RolledBack;
  }

 private:
  Journal(base::UniqueFd fd, std::string path, off_t end, JournalState state)
      : fd_(std::move(fd)), path_(std::move(path)), end_(end), state_(std::move(state)) {}

  base::UniqueFd fd_;
  std::string path_;
  // Offset just past the last whole line, where the next one is written.
  off_t end_ = 0;
  JournalState state_;
};

// Reads the error without a test, so it may be called only for an answer that has one.
base::Error stepError(std::string_view what, const std::vector<std::string>& args, const ToolAnswer& answer) {
  const std::string output(base::TrimSpace(answer.Output));
  return base::Wrapf(*answer.Err, "six-four helper: {} `{}` failed: {}{}{}", what, commandText(args), *answer.Err,
                     output.empty() ? "" : ": ", output);
}

// What holds the tunnel's name in the kernel: nothing, the `sit` tunnel of
// the plan (exactly its local and remote address), or another device.
enum class Holder { Nothing, PlannedTunnel, Other };
// The description is filled for another device alone; a caller that reports the planned tunnel has
// to supply its own.
struct NameHolder {
  Holder Kind = Holder::Nothing;
  std::string Description;  // of another device: its kind and ends
};

// Asks the kernel through `ip -d -j link show` and compares kind and both ends with the plan.
// Whatever it cannot interpret is an error and never counts as a free name, because callers create
// or delete a device on the strength of this answer.
base::Result<NameHolder> holderOfName(const Plan& plan, const ToolRunner& ip) {
  const std::vector<std::string> show = {"-d", "-j", "link", "show", "dev", plan.Spec.Instance};
  ToolAnswer answer = ip(show);
  if (answer.Err) {
    // Only this wording means that the name is free; other failures, such as a missing permission,
    // say nothing about the name.
    if (contains(answer.Output, "does not exist")) return NameHolder{};
    return base::Fail(stepError("looking up the tunnel's name with", show, answer));
  }
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(answer.Output);
  } catch (const nlohmann::json::exception&) {
    return base::Fail(helperError(fmt::format("`{}` printed no JSON it can read", commandText(show))));
  }
  if (!v.is_array() || v.size() != 1 || !v[0].is_object() || v[0].value("ifname", "") != plan.Spec.Instance) {
    return base::Fail(helperError(fmt::format("`{}` did not describe {}", commandText(show), plan.Spec.Instance)));
  }
  const auto text = [](const nlohmann::json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  };
  const nlohmann::json info = v[0].value("linkinfo", nlohmann::json::object());
  // When the link information is no object, the data becomes a null value and the texts below come
  // out empty, so the device counts as another one.
  const nlohmann::json data = info.is_object() ? info.value("info_data", nlohmann::json::object()) : nlohmann::json();
  const std::string kind = text(info, "info_kind");
  const std::string local = text(data, "local"), remote = text(data, "remote");
  if (kind == "sit" && local == plan.LocalIPv4 && remote == plan.RemoteIPv4) return NameHolder{Holder::PlannedTunnel, ""};
  std::string what = kind.empty() ? "a device of no stated kind" : "a " + kind + " device";
  if (!local.empty() || !remote.empty()) what += fmt::format(" from {} to {}", local.empty() ? "any" : local, remote.empty() ? "any" : remote);
  return NameHolder{Holder::Other, what};
}

base::Error notOurs(const Plan& plan, const NameHolder& holder, std::string_view when) {
  // The phrase passed in `when` opens the sentence and brings its own comma, as in "on resuming,".
  return helperError(fmt::format("{} {} is {}, not the sit tunnel from {} to {} this helper sets up; it was not created "
                                 "by this helper and is left untouched: remove or rename it, or plan with another "
                                 "instance name",
                                 when, plan.Spec.Instance, holder.Description, plan.LocalIPv4, plan.RemoteIPv4));
}

// The planned tunnel, found on resuming a journal that never recorded the
// name free before the first step (one written by an earlier release): it
// may be this helper's or someone else's, and only the journal could tell.
base::Error notJournaled(const Plan& plan) {
  return helperError(fmt::format("on resuming, {} is a sit tunnel from {} to {} as planned, but the journal does not "
                                 "record that this helper created it, so it is left untouched: remove or rename it, "
                                 "or plan with another instance name",
                                 plan.Spec.Instance, plan.LocalIPv4, plan.RemoteIPv4));
}

// Undoes one step; a step whose object is gone already counts as undone.
// The tunnel itself is deleted only while its name is held by the planned
// tunnel: a device that took the name since is someone else's.
base::Result<void> undoStep(Journal& journal, const Plan& plan, std::size_t i, const ToolRunner& ip) {
  // Journaled before the command runs. If the helper dies in between, the step stays Undoing,
  // setUp still counts it as standing, and a rerun undoes it again.
  if (auto ok = journal.Append(fmt::format("undo {}", i)); !ok) return ok;
  bool run = true;
  if (i == 0) {
    auto holder = holderOfName(plan, ip);
    if (!holder) return base::Fail(holder.error());
    // With the name free or held by another device no command runs, yet the step is journaled as
    // undone, because the tunnel this helper made no longer exists.
    run = holder->Kind == Holder::PlannedTunnel;
  }
  if (run) {
    const auto& undo = plan.Steps[i].Undo;
    ToolAnswer answer = ip(undo);
    if (answer.Err && !undoFoundNothing(undo, answer.Output)) return base::Fail(stepError("undo", undo, answer));
  }
  return journal.Append(fmt::format("undone {}", i));
}

// The states in which a step's object may exist. Started and Undoing are uncertain, and they count
// because undoing something already gone does no harm, while leaving it out could strand it.
bool setUp(StepState s) { return s == StepState::Started || s == StepState::Done || s == StepState::Undoing; }

// The steps of a COMMIT, in order. The tunnel's name must be free before the
// first step, and that is journaled; a step the journal shows as started may
// have taken effect before the helper died: its add finding the object counts
// as done, and for the tunnel only when the name holds exactly the planned
// tunnel. A rerun past the first step checks the same before going on. Any
// other failure undoes what this COMMIT set up, in reverse.
base::Result<void> commitSteps(Journal& journal, const Plan& plan, const ToolRunner& ip) {
  // Refuses only another device. A name that nothing holds passes: the next step then fails for
  // want of the device, and the rollback clears the journal for a fresh attempt.
  const auto requirePlannedTunnel = [&](std::string_view when) -> base::Result<void> {
    auto holder = holderOfName(plan, ip);
    if (!holder) return base::Fail(holder.error());
    if (holder->Kind == Holder::Other) return base::Fail(notOurs(plan, *holder, when));
    return {};
  };
  bool unfinished = false;
  for (std::size_t i = 1; i < plan.Steps.size(); ++i) unfinished = unfinished || journal.State(i) != StepState::Done;
  // With all steps done no command is left to run, so the name is not looked up again.
  if (journal.State(0) == StepState::Done && unfinished) {
    if (auto ok = requirePlannedTunnel("on resuming,"); !ok) return ok;
  }
  for (std::size_t i = 0; i < plan.Steps.size(); ++i) {
    // Read before the "start" line is appended, which would turn each state into Started and hide
    // whether an earlier run had been here.
    const StepState before = journal.State(i);
    if (before == StepState::Done) continue;
    // An undone step is not resumed: its object was removed, so it begins like a new one, and for
    // the tunnel the name has to be free again.
    const bool resumed = before == StepState::Started || before == StepState::Undoing;
    if (i == 0 && !resumed) {
      auto holder = holderOfName(plan, ip);
      if (!holder) return base::Fail(holder.error());
      // Even a tunnel with exactly the planned ends is refused here, because no journal line says
      // that this helper began creating it.
      if (holder->Kind != Holder::Nothing) {
        NameHolder described = *holder;
        if (described.Kind == Holder::PlannedTunnel) described.Description = "a sit tunnel that exists already";
        return base::Fail(notOurs(plan, described, "before the first step,"));
      }
      if (!journal.NameFree()) {
        // Must be on disk before "start 0": after a crash during the add, this line is what shows
        // that a tunnel found under the name came from this helper.
        if (auto ok = journal.Append("free"); !ok) return ok;
      }
    }
    // A started step has its line already. One caught while being undone gets a new one, so that
    // its latest state is Started again.
    if (before != StepState::Started) {
      if (auto ok = journal.Append(fmt::format("start {}", i)); !ok) return ok;
    }
    const auto& apply = plan.Steps[i].Apply;
    ToolAnswer answer = ip(apply);
    // On a fresh step "File exists" is a real failure, since the object belongs to someone else;
    // on a resumed step it can be the result of the interrupted run.
    const bool collided = answer.Err && resumed && addCollided(answer.Output);
    if (collided && i == 0) {
      // Ours only if this helper had found the name free and it now holds
      // exactly the planned tunnel.
      auto holder = holderOfName(plan, ip);
      if (!holder) return base::Fail(holder.error());
      if (holder->Kind != Holder::PlannedTunnel) return base::Fail(notOurs(plan, *holder, "on resuming,"));
      if (!journal.NameFree()) return base::Fail(notJournaled(plan));
    }
    if (answer.Err && !collided) {
      const base::Error failed = stepError(fmt::format("step {} of {}", i + 1, plan.Steps.size()), apply, answer);
      // A step that failed outright changed nothing, unless an earlier run
      // may already have carried it out.
      for (std::size_t j = i + 1; j-- > 0;) {
        if (j == i && !resumed) continue;
        if (!setUp(journal.State(j))) continue;
        // When an undo fails no "rolled_back" line is written, so the journal keeps the states of
        // the steps that still need work.
        if (auto ok = undoStep(journal, plan, j, ip); !ok) {
          return base::Fail(base::Wrapf(failed, "{}; undoing the steps before it failed too, run apply again: {}",
                                        failed, ok.error()));
        }
      }
      // Sets the steps back to unstarted. The Decision stays recorded and no outcome is, so
      // another Apply with the same token tries the COMMIT from the beginning.
      if (auto ok = journal.Append("rolled_back"); !ok) return ok;
      return base::Fail(base::Wrapf(failed, "{}; the steps before it were undone and no receipt was written", failed));
    }
    // A crash after the command but before this line leaves the step Started, and the rerun then
    // meets the collision handled above.
    if (auto ok = journal.Append(fmt::format("done {}", i)); !ok) return ok;
  }
  return {};
}

// Goes backwards over the steps that may stand and skips the rest, so an ABORT on a fresh journal
// runs no command. After a failure a rerun continues with what is not yet undone.
base::Result<void> abortSteps(Journal& journal, const Plan& plan, const ToolRunner& ip) {
  for (std::size_t i = plan.Steps.size(); i-- > 0;) {
    if (!setUp(journal.State(i))) continue;
    if (auto ok = undoStep(journal, plan, i, ip); !ok) {
      return base::Fail(base::Wrapf(ok.error(), "{}; no receipt was written, run apply again", ok.error()));
    }
  }
  return {};
}

// The COMMIT deadline, from the Prepare token the Decision names when one is
// given, else from the plan.
base::Result<std::int64_t> commitDeadline(const Plan& plan, const sixfour::DecisionClaims& decision,
                                          std::string_view prepareToken) {
  // Without a token the plan's own deadline counts, and zero there means that none was known at
  // planning time.
  if (prepareToken.empty()) {
    if (plan.ActBy == 0) {
      return base::Fail(helperError("the hub's plan does not know the Prepare's deadline: pass the Prepare token "
                                    "with --prepare-file"));
    }
    return plan.ActBy;
  }
  sixfour::PrepareClaims prepare;
  // The claims are used only after verification under the plan's key hash has succeeded. The
  // checks that follow tie this token to the Decision and to the plan, since a genuine Prepare of
  // another transaction would verify just as well.
  auto hash = sixfour::VerifyReplayAndHash(prepareToken, sixfour::kDomainPrepare, plan.HubKeyHash,
                                           sixfour::ClaimsSlot(prepare));
  if (!hash) return base::Fail(base::Wrapf(hash.error(), "six-four helper: Prepare token: {}", hash.error()));
  if (*hash != decision.PrepareTokenSHA256) {
    return base::Fail(helperError("the Prepare token is not the one the Decision names"));
  }
  if (prepare.TunnelSpecSHA256 != plan.SpecSHA256) {
    return base::Fail(helperError("the Prepare is for another tunnel spec than this plan"));
  }
  // A plan made without a deadline takes the one from the token; a plan that has one must agree
  // with it.
  if (plan.ActBy != 0 && plan.ActBy != prepare.ExpiresAt) {
    return base::Fail(helperError("the Prepare's deadline is not the one this plan was made with"));
  }
  return prepare.ExpiresAt;
}

}  // namespace

// The checks of files, tokens and hashes come before the journal is opened, so a refusal there
// leaves no trace and runs no `ip` command. From the journal on, a rerun with the same Decision
// continues the work or repeats its result.
base::Result<ApplyResult> Apply(std::string_view dir, std::string_view role, std::string_view decisionToken,
                                std::string_view prepareToken, std::string_view receiptPath, const ToolRunner& ip) {
  auto planBytes = app::common::ReadPrivateBounded(joinPath(dir, kPlanFile), kMaxRecordBytes);
  if (!planBytes) return base::Fail(planBytes.error());
  auto plan = DecodePlan(*planBytes);
  if (!plan) {
    return base::Fail(helperError(fmt::format("plan file {} changed after its hash was taken: it is not the plan "
                                              "this helper wrote; refusing to act on it",
                                              joinPath(dir, kPlanFile))));
  }
  // Each side's plan has the ends swapped, so the other side's plan would build the tunnel with
  // the wrong local address.
  if (plan->Role != role) {
    return base::Fail(helperError(fmt::format("the plan is for the {} side, this node is {}", plan->Role, role)));
  }
  auto pendingBytes = app::common::ReadPrivateBounded(joinPath(dir, kPendingReceiptFile), kMaxRecordBytes);
  if (!pendingBytes) return base::Fail(pendingBytes.error());
  // The hashes are taken over the bytes already in memory, the same ones that were decoded, so a
  // change on disk after the read has no effect on this run.
  const std::string planHash = base::Sha256Hex(*planBytes);
  const std::string pendingHash = base::Sha256Hex(*pendingBytes);

  sixfour::DecisionClaims decision;
  auto tokenHash = sixfour::VerifyReplayAndHash(decisionToken, sixfour::kDomainDecision, plan->HubKeyHash,
                                                sixfour::ClaimsSlot(decision));
  if (!tokenHash) return base::Fail(base::Wrapf(tokenHash.error(), "six-four helper: Decision token: {}", tokenHash.error()));
  if (decision.TunnelSpecSHA256 != plan->SpecSHA256) {
    return base::Fail(helperError("the Decision is for another tunnel spec than this plan"));
  }
  // The hashes this side put into the transaction; the edge's are absent
  // (all zero) in an ABORT made before it voted.
  const bool iran = plan->Role == kRoleIran;
  const std::string& namedPlan = iran ? decision.IranPlanSHA256 : decision.ForeignPlanSHA256;
  const std::string& namedPending = iran ? decision.IranPendingReceiptSHA256 : decision.ForeignPendingReceiptSHA256;
  // The all-zero hash means that the Decision names no plan for this side, and there is nothing to
  // compare.
  if (namedPlan != sixfour::kZeroHash && namedPlan != planHash) {
    return base::Fail(helperError(fmt::format("plan file {} changed after its hash was taken: it hashes to {}, the "
                                              "Decision names {}; refusing to act on it",
                                              joinPath(dir, kPlanFile), planHash, namedPlan)));
  }
  if (namedPending != sixfour::kZeroHash && namedPending != pendingHash) {
    return base::Fail(helperError(fmt::format("pending receipt {} changed after its hash was taken: it hashes to {}, "
                                              "the Decision names {}; refusing to act on it",
                                              joinPath(dir, kPendingReceiptFile), pendingHash, namedPending)));
  }
  // What the Decision does not name (the edge's files in an ABORT before its
  // vote) must still belong together.
  auto pending = DecodePendingReceipt(*pendingBytes);
  if (!pending || pending->PlanSHA256 != planHash || pending->Role != plan->Role || pending->SpecSHA256 != plan->SpecSHA256) {
    return base::Fail(helperError(fmt::format("pending receipt {} is not the one written with this plan; refusing to "
                                              "act on it",
                                              joinPath(dir, kPendingReceiptFile))));
  }
  // Worked out for an ABORT as well, so a plan without a deadline needs the Prepare token there
  // too.
  auto deadline = commitDeadline(*plan, decision, prepareToken);
  if (!deadline) return base::Fail(deadline.error());

  auto journal = Journal::Open(dir, plan->Steps.size());
  if (!journal) return base::Fail(journal.error());
  // Under the journal's lock no other helper writes the receipt: what an
  // interrupted write of it left behind can go.
  if (receiptPath.starts_with("/")) (void)app::common::SweepPrivateTemporaries(receiptPath);
  // A plan directory serves one Decision. Acting on a second one would mix its steps with the
  // states the first left in the journal.
  if (!journal->DecisionToken().empty() && journal->DecisionToken() != *tokenHash) {
    return base::Fail(helperError(fmt::format("{} already carries out another Decision ({})", dir,
                                              journal->DecisionToken())));
  }
  // With an outcome recorded the tunnel work is finished, and the call goes straight to the
  // receipt.
  if (journal->Outcome().empty()) {
    if (journal->DecisionToken().empty()) {
      // Written before the first step, so that an interrupted run can be resumed only with the
      // token that began it.
      if (auto ok = journal->Append(fmt::format("decision {} {}", decision.Decision, *tokenHash)); !ok) {
        return base::Fail(ok.error());
      }
    }
    std::string outcome;
    if (decision.Decision == sixfour::kDecisionCommit) {
      // A COMMIT decided after the Prepare's deadline is recorded, not acted
      // on, by the helpers of both sides alike.
      const bool late = decision.DecidedAt > *deadline;
      // A late COMMIT is left inactive only while the journal shows no step. Once something was
      // started the work is carried through, because "inactive" would not be true of it.
      if (late && !journal->AnythingTouched()) {
        outcome = std::string(sixfour::kOutcomeCommitRecordedInactive);
      } else {
        if (auto ok = commitSteps(*journal, *plan, ip); !ok) return base::Fail(ok.error());
        outcome = std::string(sixfour::kOutcomeCommitActive);
      }
    } else {
      // After a vote this side had promised the plan: the abort takes that
      // promise back (and whatever was set up), which is a restoration.
      const bool voted = decision.PreparedYesTokenSHA256 != sixfour::kZeroHash;
      // Steps undone by an interrupted abort still count, so a rerun arrives at the same outcome
      // as an undisturbed run.
      const bool touched = journal->AnythingTouched();
      if (auto ok = abortSteps(*journal, *plan, ip); !ok) return base::Fail(ok.error());
      outcome = std::string(voted || touched ? sixfour::kOutcomeAbortRestored : sixfour::kOutcomeAbortClean);
    }
    // Journaled after the steps and before the receipt. A crash ahead of this line repeats the
    // work; a crash after it leaves only the receipt to write.
    if (auto ok = journal->Append("outcome " + outcome); !ok) return base::Fail(ok.error());
  }

  // Filled from the Decision, the plan hash and the journaled outcome, with no time or other
  // changing value, so a rerun produces the same receipt.
  sixfour::FinalReceipt receipt;
  receipt.CoordTXID = decision.TXID;
  receipt.DecisionTokenSHA256 = *tokenHash;
  receipt.Outcome = journal->Outcome();
  receipt.PairBindingSHA256 = decision.PairBindingSHA256;
  receipt.PlanSHA256 = planHash;
  receipt.PreparedYesTokenSHA256 = decision.PreparedYesTokenSHA256;
  receipt.SchemaVersion = 1;
  receipt.TunnelSpecSHA256 = decision.TunnelSpecSHA256;
  auto line = sixfour::Canonical(receipt);
  if (!line) return base::Fail(line.error());
  const std::string bytes = *line + "\n";
  // The receipt is read back with its own decoder before it is written, so one the decoder refuses
  // never reaches the disk. The decoder also supplies the hash that is returned.
  auto decoded = sixfour::DecodeFinalReceipt(bytes);
  if (!decoded) return base::Fail(decoded.error());
  if (auto ok = app::common::WritePrivateBytesAtomic(receiptPath, bytes); !ok) return base::Fail(ok.error());
  return ApplyResult{receipt.Outcome, std::string(receiptPath), decoded->Hash};
}

}  // namespace korvane::sixfourhelper
