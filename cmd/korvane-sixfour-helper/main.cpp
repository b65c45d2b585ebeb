// Entry of korvane-sixfour-helper, the program beside korvane-hub and
// korvane-edge that plans and sets up the 6to4 tunnel of a six-four
// transaction. It prints one JSON line on success; on failure "Error: " and
// the reason on standard error with exit code 1, and the usage with exit
// code 2 when the command line is wrong.
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/app/common/private_files.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/root_context.hpp"
#include "internal/config/config.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/claims.hpp"
#include "internal/sixfourhelper/helper.hpp"

namespace {

using namespace korvane;

// Printed through data() with C functions, which works because a view of a whole string literal is
// followed by the terminating NUL. A view cut from a longer text would not do.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  korvane-sixfour-helper plan --config FILE --dir DIR --context FILE --instance NAME\n"
    "                              --foreign-ipv4 ADDRESS --ssh-port PORT        (hub)\n"
    "  korvane-sixfour-helper plan --config FILE --dir DIR --prepare-claims FILE  (edge)\n"
    "  korvane-sixfour-helper apply --config FILE --dir DIR --decision-file FILE --prepare-file FILE\n"
    "                               [--final-receipt-file FILE]\n"
    "\n"
    "plan writes DIR/plan.json and DIR/pending-receipt.json and prints the hashes for the phase requests.\n"
    "apply carries out the verified Decision and writes the final receipt (default DIR/final-receipt.json).\n"
    "Its --prepare-file, the Prepare token the Decision names, gives the COMMIT deadline: the hub needs it,\n"
    "the edge's plan has the deadline already.\n"
    "Every path is absolute. The tunnel needs the kernel's sit (IPv6-in-IPv4) support.\n";

// Upper bounds handed to the file readers: 1 MiB for the node config, 64 KiB for the context, the
// claims and the tokens.
constexpr std::int64_t kMaxConfigBytes = 1048576;
constexpr std::int64_t kMaxInputBytes = 65536;

// Thrown for a wrong command line and caught in main, which prints the usage and exits with 2.
// Failures of the work itself travel as base::Result and exit with 1, so the two must not be
// mixed.
struct UsageError {
  std::string text;
};

using Options = std::map<std::string, std::string>;

// Reads strict pairs of name and value, starting at 1 because args[0] is the command: {"plan",
// "--dir", "/x"} gives {"dir": "/x"}. The stored keys have no leading dashes, which is the form
// need() looks up.
Options parseOptions(const std::vector<std::string>& args, const std::set<std::string>& known) {
  Options out;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& key = args[i];
    if (!key.starts_with("--") || !known.contains(key.substr(2))) throw UsageError{"unknown option " + key};
    // An empty value is refused here, so the code that reads an option later can rely on a
    // non-empty string. A value that itself begins with dashes is taken as it stands.
    if (i + 1 >= args.size() || args[i + 1].empty()) throw UsageError{key + " needs a value"};
    // emplace does not overwrite an existing key but reports false, which is how a repeated option
    // is noticed.
    if (!out.emplace(key.substr(2), args[i + 1]).second) throw UsageError{key + " given twice"};
  }
  return out;
}

// The reference points into the map, so it is valid only while the Options object lives. The
// commands keep theirs in a local for their whole run.
const std::string& need(const Options& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) throw UsageError{"missing --" + key};
  return it->second;
}

// Looks at the first character only; whether the path exists shows when it is opened.
std::string absolutePath(const Options& o, const std::string& key) {
  const std::string& p = need(o, key);
  if (!p.starts_with("/")) throw UsageError{"--" + key + " must be an absolute path"};
  return p;
}

// Raw keeps the text that was decoded, so that plan hands WritePlan those same bytes and does not
// read a file that may have changed since.
struct NodeConfig {
  std::string Raw;
  std::string Role;
};

base::Result<NodeConfig> loadConfig(const std::string& path) {
  auto raw = app::common::ReadRegularBounded(path, kMaxConfigBytes);
  if (!raw) return base::Fail(raw.error());
  auto cfg = config::Decode(*raw);
  if (!cfg) return base::Fail(cfg.error());
  auto role = sixfourhelper::RoleOfNode(cfg->Node.Role);
  if (!role) return base::Fail(role.error());
  return NodeConfig{std::move(*raw), std::move(*role)};
}

void printObject(const std::vector<std::pair<std::string, std::string>>& members) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : members) w.Key(k).String(v);
  w.EndObject();
  std::printf("%s\n", w.str().c_str());
}

// The role in the node config, not an option, decides which inputs are required. The config is
// therefore loaded before the role's own options are checked, and a bad config is reported ahead
// of a misplaced option.
base::Result<void> plan(const std::vector<std::string>& args) {
  // The union of both roles' options, because the role is not known yet. The branches below refuse
  // those that belong to the other role.
  const Options o = parseOptions(args, {"config", "dir", "context", "instance", "foreign-ipv4", "ssh-port",
                                        "prepare-claims"});
  const std::string dir = absolutePath(o, "dir");
  auto node = loadConfig(absolutePath(o, "config"));
  if (!node) return base::Fail(node.error());

  // A placeholder that both branches replace; it only gives the variable a value to start from.
  base::Result<sixfourhelper::Plan> planned = base::Fail(base::Error("no plan"));
  if (node->Role == sixfourhelper::kRoleIran) {
    if (o.contains("prepare-claims")) throw UsageError{"--prepare-claims is the edge's input; the hub plans from --context"};
    sixfourhelper::HubSpecInput in;
    in.Instance = need(o, "instance");
    in.ForeignIPv4 = need(o, "foreign-ipv4");
    const std::string& port = need(o, "ssh-port");
    unsigned long value = 0;
    std::size_t used = 0;
    // stoul throws on text without a number and on overflow. Setting used to 0 sends both cases to
    // the check below, since port is never empty.
    try {
      value = std::stoul(port, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // Comparing used with the length rejects trailing text: "22x" converts to 22 but uses 2 of 3
    // characters. The range check comes before the cast to 16 bits, which would otherwise turn
    // 65558 into 22.
    if (used != port.size() || value == 0 || value > 65535) throw UsageError{"--ssh-port must be a port from 1 to 65535"};
    in.SSHPort = static_cast<std::uint16_t>(value);
    auto context = app::common::ReadPrivateBounded(absolutePath(o, "context"), kMaxInputBytes);
    if (!context) return base::Fail(context.error());
    auto hub = sixfourhelper::HubSpecFromContext(*context, in);
    if (!hub) return base::Fail(hub.error());
    // The Prepare does not exist yet: apply takes its deadline from the
    // Prepare token then.
    planned = sixfourhelper::NewPlan(sixfourhelper::kRoleIran, hub->Spec, hub->HubKeyHash, 0);
  } else {
    // Options of the other role are an error rather than being ignored, so a command meant for the
    // hub does not quietly produce an edge plan.
    for (const char* hubOnly : {"context", "instance", "foreign-ipv4", "ssh-port"}) {
      if (o.contains(hubOnly)) throw UsageError{fmt::format("--{} is the hub's input; the edge plans from --prepare-claims", hubOnly)};
    }
    auto bytes = app::common::ReadPrivateBounded(absolutePath(o, "prepare-claims"), kMaxInputBytes);
    if (!bytes) return base::Fail(bytes.error());
    sixfour::PrepareClaims prepare;
    if (auto ok = sixfour::DecodeCanonical(*bytes, &prepare); !ok) return base::Fail(ok.error());
    // The time handed in is the claims' own IssuedAt, not the present, so this call does not
    // measure their age. Their ExpiresAt goes into the plan as the deadline, where the hub passes
    // 0.
    if (auto ok = prepare.Validate(sixfour::FromUnix(prepare.IssuedAt)); !ok) return base::Fail(ok.error());
    planned = sixfourhelper::NewPlan(sixfourhelper::kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt);
  }
  if (!planned) return base::Fail(planned.error());
  // The files are written before anything is printed, so a failed write leaves standard output
  // empty. The hashes printed below come from this result.
  auto written = sixfourhelper::WritePlan(dir, *planned, node->Raw);
  if (!written) return base::Fail(written.error());
  // The members of the phase request this side fills from the plan, under
  // the request's own names: on the hub also the tunnel spec's.
  const bool hub = node->Role == sixfourhelper::kRoleIran;
  // Prefix of the three hash members: the hub prints iran_plan_sha256 where the edge prints
  // foreign_plan_sha256.
  const std::string side = hub ? "iran" : "foreign";
  const sixfour::TunnelSpec& spec = planned->Spec;
  // An absent list is printed as [], the same as an empty one, so the member is present in the
  // hub's output either way.
  const auto ports = [](base::JsonWriter& w, const std::optional<std::vector<std::uint16_t>>& list) {
    w.BeginArray();
    for (auto p : list.value_or(std::vector<std::uint16_t>{})) w.Uint(p);
    w.EndArray();
  };
  base::JsonWriter w;
  w.BeginObject();
  if (hub) w.Key("foreign_ipv4").String(spec.ForeignIPv4);
  w.Key(side + "_config_sha256").String(written->ConfigSHA256);
  w.Key(side + "_pending_receipt_sha256").String(written->PendingReceiptSHA256);
  w.Key(side + "_plan_sha256").String(written->PlanSHA256);
  if (hub) w.Key("instance").String(spec.Instance);
  w.Key("pending_receipt_file").String(dir + "/" + std::string(sixfourhelper::kPendingReceiptFile));
  w.Key("plan_file").String(dir + "/" + std::string(sixfourhelper::kPlanFile));
  if (hub) {
    w.Key("protected_tcp");
    ports(w, spec.ProtectedTCP);
    w.Key("protected_udp");
    ports(w, spec.ProtectedUDP);
    w.Key("ssh_port").Uint(spec.SSHPort);
  }
  w.EndObject();
  std::printf("%s\n", w.str().c_str());
  return {};
}

// Reads and checks its inputs before Apply is called, so a wrong path or an unreadable file ends
// the command before the tunnel work begins.
base::Result<void> apply(const std::vector<std::string>& args) {
  const Options o = parseOptions(args, {"config", "dir", "decision-file", "prepare-file", "final-receipt-file"});
  const std::string dir = absolutePath(o, "dir");
  const std::string receipt = o.contains("final-receipt-file") ? absolutePath(o, "final-receipt-file")
                                                               : dir + "/" + std::string(sixfourhelper::kFinalReceiptFile);
  auto node = loadConfig(absolutePath(o, "config"));
  if (!node) return base::Fail(node.error());
  auto token = app::common::ReadPrivateBounded(absolutePath(o, "decision-file"), kMaxInputBytes);
  if (!token) return base::Fail(token.error());
  // Stays empty when the option is not given and is passed on like that; no check for the role
  // happens here.
  std::string prepare;
  if (o.contains("prepare-file")) {
    auto bytes = app::common::ReadPrivateBounded(absolutePath(o, "prepare-file"), kMaxInputBytes);
    if (!bytes) return base::Fail(bytes.error());
    prepare = std::move(*bytes);
  }
  // Has to outlive the Apply call, which works under its context. Only apply creates one; plan
  // runs without it.
  cli::RootContext root;
  auto done = sixfourhelper::Apply(dir, node->Role, *token, prepare, receipt, sixfourhelper::TrustedIP(root.Context()));
  if (!done) return base::Fail(done.error());
  // Reaching this point exits with 0 whatever Outcome holds, so a caller has to read the outcome
  // member and not rely on the exit code alone.
  printObject({{"final_receipt_file", done->ReceiptPath},
               {"final_receipt_sha256", done->ReceiptSHA256},
               {"outcome", done->Outcome}});
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, writing to a closed pipe fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
      // Help that was asked for goes to standard output with code 0. A missing command gets the
      // same text on standard error with code 2, like other usage errors.
      std::fputs(kUsage.data(), args.empty() ? stderr : stdout);
      return args.empty() ? 2 : 0;
    }
    base::Result<void> r;
    if (args[0] == "plan") {
      r = plan(args);
    } else if (args[0] == "apply") {
      r = apply(args);
    } else {
      throw UsageError{"unknown command " + args[0]};
    }
    if (!r) {
      std::fprintf(stderr, "Error: %s\n", r.error().Message().c_str());
      return 1;
    }
    return 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "Error: %s\n\n%s", e.text.c_str(), kUsage.data());
    return 2;
  }
}
