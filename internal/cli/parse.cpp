/*
 * Turns a role and its arguments into a Command or an error. Parse chooses a grammar by the first
 * word; the grammar puts defaults into a fresh Command, registers options that write straight into
 * its fields, runs parseFlags, checks the results and ends in finish. The FlagSet holds pointers
 * into that local Command, so defaults must be set before parsing and the Command may be moved
 * only afterwards. Path checks here look at the text alone, not at the file system. Usage errors
 * share one marker, by which IsUsageError recognises them.
 */
#include <algorithm>
#include <array>
#include <chrono>

#include "internal/base/text.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/text.hpp"

namespace korvane::cli {

using namespace std::chrono_literals;

namespace {

// Identity of every usage error; its own text is never shown.
const base::Error ErrUsageMarker("command-line usage error");

using Args = std::span<const std::string>;
using base::Fail;

// Limits the accepted --feature values of one command line, with repeated ones counted each time.
constexpr std::size_t kMaxFeatures = 64;
// Applies to one value after the surrounding white space is trimmed.
constexpr std::size_t kMaxFeatureBytes = 64;

// --- canonical forms (ASCII only) ---

bool isAbsolutePath(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Spelled out as ranges because std::isalnum depends on the locale and is undefined for negative
// char values.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isIDChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }

// Both bounds are inclusive. The minimum also does the work of refusing an empty text, for which
// all_of alone would be true.
bool isCanonicalID(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), isIDChar);
}

bool isCanonicalTokenID(std::string_view s) { return isCanonicalID(s, 8, 128); }

// Exactly 64 lower-case hexadecimal digits; the same hash written with "A" to "F" is refused, so
// one hash has one spelling.
bool isCanonicalHash(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The first character must be a letter or digit: "a-1" passes, "-a" and "_a" do not.
bool isCanonicalInstance(std::string_view s) {
  return !s.empty() && s.size() <= 32 && isAlnum(s.front()) && std::all_of(s.begin(), s.end(), isIDChar);
}

// The character test refuses "=" padding before decoding. The decoded length must be 32 bytes,
// which unpadded base64url writes as 43 characters.
bool isCanonicalTXID(std::string_view s) {
  if (!std::all_of(s.begin(), s.end(), isIDChar)) return false;
  auto raw = base::DecodeBase64URLCanonical(s);
  return raw && raw->size() == 32;
}

// Both ends belong to the range, so with 1s..10min exactly one second and exactly ten minutes
// pass.
bool within(std::chrono::nanoseconds d, std::chrono::nanoseconds lo, std::chrono::nanoseconds hi) {
  return d >= lo && d <= hi;
}

std::string joinWords(Args words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

base::Result<Command> usage(std::string message) { return Fail(UsageError(std::move(message))); }

// Runs the option parser and turns its failure, or any leftover, into a usage error.
base::Result<void> parseFlags(const FlagSet& fs, Args args) {
  auto left = fs.Parse(args);
  // Only the text of the parser's error is carried over. A help option after a command word lands
  // here too: "pair create --help" becomes a usage error saying "flag: help requested".
  if (!left) return Fail(UsageError(left.error().Message()));
  // Parsing stops at the first plain word, so in "status extra --json" both "extra" and "--json"
  // are leftovers and are named in the message.
  if (!left->empty()) return Fail(UsageError("unexpected positional arguments: " + joinWords(*left)));
  return {};
}

// The options most grammars share.
void addConfig(FlagSet& fs, Command& cmd, Role role) {
  // The default goes in first and the option overwrites it. "--config=" overwrites it with an
  // empty path, which is why some grammars still check the path.
  cmd.ConfigPath = defaultConfigPath(role);
  fs.String("config", &cmd.ConfigPath);
}
void addLang(FlagSet& fs, Command& cmd) {
  cmd.Lang = defaultLanguage();
  fs.String("lang", &cmd.Lang);
}
void addJSON(FlagSet& fs, Command& cmd) { fs.Bool("json", &cmd.JSON); }

// Last step of the grammars: the language is checked here whether it came from --lang or from the
// default, and a failure is passed on as validateLanguage reports it.
base::Result<Command> finish(Command cmd) {
  if (auto r = validateLanguage(cmd.Lang); !r) return Fail(r.error());
  return cmd;
}

// version, status, doctor, config validate.
base::Result<Command> parseSimple(Role role, std::string name, bool withConfig, Args args) {
  Command cmd;
  cmd.Name = std::move(name);
  FlagSet fs;
  // Without this, --config is an unknown option; that is the case for version.
  if (withConfig) addConfig(fs, cmd, role);
  addJSON(fs, cmd);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  return finish(std::move(cmd));
}

base::Result<Command> parseServe(Role role, Args args) {
  Command cmd;
  cmd.Name = "serve";
  FlagSet fs;
  addConfig(fs, cmd, role);
  fs.String("endpoint", &cmd.Endpoint);
  fs.String("transport", &cmd.Transport);
  addLang(fs, cmd);
  // Registered for the edge role only, so the hub answers this option with "flag provided but not
  // defined".
  if (role == kRoleEdge) fs.String("hub-key-hash", &cmd.HubKeyHash);
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  return finish(std::move(cmd));
}

base::Result<Command> parseEasy(Role role, Args args) {
  // The role is refused before the options are read, so this message comes first even when the
  // options are wrong as well.
  if (role == kRoleEdge) return usage("EASY SSH discovery is available only in korvane-hub");
  Command cmd;
  cmd.Name = "easy";
  FlagSet fs;
  addConfig(fs, cmd, role);
  fs.Bool("dry-run", &cmd.DryRun);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  // Both a missing --dry-run and an explicit --dry-run=false end here.
  if (!cmd.DryRun) {
    return usage("EASY currently requires --dry-run; it does not stage files or apply network/service changes");
  }
  return finish(std::move(cmd));
}

base::Result<Command> parsePlan(Role role, Args args) {
  // The word must come before the options: "plan --json full-port" gets the usage line.
  if (args.empty() || args[0] != "full-port") return usage("usage: plan full-port --config PATH [--json] [--ipv6]");
  Command cmd;
  cmd.Name = "plan-full-port";
  FlagSet fs;
  addConfig(fs, cmd, role);
  addJSON(fs, cmd);
  fs.Bool("ipv6", &cmd.IPv6);
  addLang(fs, cmd);
  // Drops "full-port", which would otherwise stop the option parser at once and become a leftover.
  if (auto r = parseFlags(fs, args.subspan(1)); !r) return Fail(r.error());
  return finish(std::move(cmd));
}

base::Result<Command> parseNetwork(Role role, Args args) {
  if (role == kRoleEdge) return usage("network transaction commands are available only in korvane-hub");
  static constexpr std::array kSubWords = {"apply", "commit", "restore", "recover", "expire", "remove"};
  // The comparison is between a C string and a std::string, so it compares text and not pointers.
  if (args.empty() || std::find(kSubWords.begin(), kSubWords.end(), args[0]) == kSubWords.end()) {
    return usage("usage: network apply|commit|restore|recover|expire|remove ...");
  }
  const std::string& sub = args[0];
  Command cmd;
  cmd.Name = "network-" + sub;
  FlagSet fs;
  // These three commands are addressed by instance name and have no --config option; the other
  // three are the reverse.
  const bool recovery = sub == "recover" || sub == "expire" || sub == "remove";
  if (recovery) {
    cmd.Instance = "default";
    fs.String("instance", &cmd.Instance);
  } else {
    addConfig(fs, cmd, role);
  }
  if (sub == "apply") {
    fs.String("plan-file", &cmd.PlanFile);
    fs.String("approval-file", &cmd.ApprovalFile);
  }
  // Options are registered only for the subcommands that use them, so "network restore
  // --activation-capsule" fails as an unknown option instead of being ignored.
  if (sub == "apply" || sub == "commit") fs.String("activation-capsule", &cmd.ActivationFile);
  fs.String("journal", &cmd.JournalPath);
  addJSON(fs, cmd);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args.subspan(1)); !r) return Fail(r.error());

  // The journal is optional, so an empty path is accepted, while a relative one is refused by each
  // branch below.
  const bool journalOK = cmd.JournalPath.empty() || isAbsolutePath(cmd.JournalPath);
  if (sub == "apply") {
    // An empty path is not absolute, so this also catches the options that were left out.
    if (!isAbsolutePath(cmd.ConfigPath) || !isAbsolutePath(cmd.PlanFile) || !isAbsolutePath(cmd.ApprovalFile) ||
        !isAbsolutePath(cmd.ActivationFile)) {
      return usage(
          "network apply requires absolute --config, --plan-file, --approval-file, and --activation-capsule paths");
    }
    if (!journalOK) return usage("network apply --journal must be absolute");
  } else if (sub == "commit") {
    // The journal shares this message: a relative --journal is refused with the text about the
    // other two paths.
    if (!isAbsolutePath(cmd.ConfigPath) || !isAbsolutePath(cmd.ActivationFile) || !journalOK) {
      return usage("network commit requires absolute --config and --activation-capsule paths");
    }
  } else if (sub == "restore") {
    if (!isAbsolutePath(cmd.ConfigPath) || !journalOK) {
      return usage("network restore requires an absolute --config path");
    }
  } else if (!isCanonicalInstance(cmd.Instance) || !journalOK) {
    return usage("network recovery/removal instance or journal is invalid");
  }
  return finish(std::move(cmd));
}

// --- pair ---

base::Result<Command> parsePairCreate(Role role, Args args) {
  Command cmd;
  cmd.Name = "pair-create";
  // The default is also the upper limit checked below, so --ttl can only shorten it.
  cmd.TTL = 10min;
  FlagSet fs;
  addConfig(fs, cmd, role);
  fs.String("endpoint", &cmd.Endpoint);
  fs.String("out-file", &cmd.OutputFile);
  fs.Duration("ttl", &cmd.TTL);
  addJSON(fs, cmd);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  if (cmd.Endpoint.empty()) return usage("pair create requires --endpoint host:port");
  if (!isAbsolutePath(cmd.OutputFile)) return usage("pair create requires an absolute --out-file path");
  // Zero and negative durations fall below the lower bound and are refused here.
  if (!within(cmd.TTL, 1s, 10min)) return usage("pair create --ttl must be 1s..10m");
  return finish(std::move(cmd));
}

base::Result<Command> parsePairListen(Role role, Args args) {
  Command cmd;
  cmd.Name = "pair-listen";
  cmd.Timeout = 10min;
  FlagSet fs;
  addConfig(fs, cmd, role);
  fs.String("listen", &cmd.ListenAddress);
  fs.String("token-id", &cmd.TokenID);
  fs.Duration("timeout", &cmd.Timeout);
  addJSON(fs, cmd);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  // One message covers two faults: a missing address and a timeout outside the range.
  if (cmd.ListenAddress.empty() || !within(cmd.Timeout, 1s, 10min)) {
    return usage("pair listen requires --listen and --timeout must be 1s..10m");
  }
  // The token ID is optional for this command, so only a given one is checked; pair revoke applies
  // the same test without that exception.
  if (!cmd.TokenID.empty() && !isCanonicalTokenID(cmd.TokenID)) return usage("pair listen --token-id must be canonical");
  return finish(std::move(cmd));
}

base::Result<Command> parsePairRevoke(Role role, Args args) {
  Command cmd;
  cmd.Name = "pair-revoke";
  FlagSet fs;
  addConfig(fs, cmd, role);
  fs.String("token-id", &cmd.TokenID);
  addJSON(fs, cmd);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  // The canonical form needs at least 8 characters, so a missing option fails here as well.
  if (!isCanonicalTokenID(cmd.TokenID)) return usage("pair revoke requires a canonical --token-id");
  return finish(std::move(cmd));
}

// recovery-create and recovery-listen: each has only its own options, so the
// other command's option is an unknown option.
base::Result<Command> parsePairRecoveryHub(Role role, const std::string& sub, Args args) {
  const bool create = sub == "recovery-create";
  Command cmd;
  cmd.Name = "pair-" + sub;
  FlagSet fs;
  addConfig(fs, cmd, role);
  fs.String("pair-id", &cmd.PairID);
  if (create) {
    // The default must be set inside this branch, before parsing: the range check below would
    // refuse the zero duration of a command that has no --ttl.
    cmd.TTL = 10min;
    fs.String("out-file", &cmd.OutputFile);
    fs.Duration("ttl", &cmd.TTL);
  } else {
    cmd.Timeout = 10min;
    fs.String("token-id", &cmd.TokenID);
    fs.String("listen", &cmd.ListenAddress);
    fs.Duration("timeout", &cmd.Timeout);
  }
  addJSON(fs, cmd);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  // Checked before the options that differ, so a bad pair ID is reported first for both commands.
  if (!isCanonicalID(cmd.PairID, 8, 128)) return usage("pair recovery requires a canonical existing --pair-id");
  if (create) {
    if (!isAbsolutePath(cmd.OutputFile) || !within(cmd.TTL, 1s, 10min)) {
      return usage("pair recovery-create requires absolute --out-file and ttl 1s..10m");
    }
  } else if (!isCanonicalTokenID(cmd.TokenID) || cmd.ListenAddress.empty() || !within(cmd.Timeout, 1s, 10min)) {
    return usage("pair recovery-listen requires --token-id, --listen and timeout 1s..10m");
  }
  return finish(std::move(cmd));
}

base::Result<Command> parsePairInspect(Args args) {
  Command cmd;
  cmd.Name = "pair-inspect";
  FlagSet fs;
  fs.String("token-file", &cmd.TokenFile);
  addJSON(fs, cmd);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  // The file is optional; without it TokenFile stays empty in the returned Command.
  if (!cmd.TokenFile.empty() && !isAbsolutePath(cmd.TokenFile)) {
    return usage("pair inspect --token-file must be an absolute private file path");
  }
  return finish(std::move(cmd));
}

// join, accept (its hidden alias) and recovery-join.
base::Result<Command> parsePairJoin(Role role, const std::string& sub, Args args) {
  const bool recovery = sub == "recovery-join";
  Command cmd;
  // "join" and "accept" give the same name, so later code cannot tell which word was typed.
  cmd.Name = recovery ? "pair-recovery-join" : "pair-join";
  cmd.Timeout = 45s;
  FlagSet fs;
  addConfig(fs, cmd, role);
  fs.String("token-file", &cmd.TokenFile);
  fs.Duration("timeout", &cmd.Timeout);
  addJSON(fs, cmd);
  addLang(fs, cmd);
  // The option's callback below refers to this list and to the counter, so both must live until
  // parseFlags has returned.
  std::vector<std::string> features;
  std::size_t featureValues = 0;
  if (recovery) {
    fs.String("out-file", &cmd.OutputFile);
    fs.String("hub-key-hash", &cmd.HubKeyHash);
    fs.String("policy-hash", &cmd.PolicyHash);
    fs.String("hub-ca-hash", &cmd.HubCAHash);
    fs.Func("feature", [&](std::string_view value) -> base::Result<void> {
      // The 64th value is accepted and the 65th refused, even when it repeats an earlier one,
      // because duplicates are removed only after parsing.
      if (featureValues >= kMaxFeatures) return Fail(base::Errorf("at most {} feature values are allowed", kMaxFeatures));
      // Size and content are checked on the trimmed view, and that view is what gets stored.
      std::string_view scope = base::TrimSpace(value);
      if (scope.empty() || scope.size() > kMaxFeatureBytes) {
        return Fail(base::Errorf("feature scope must be 1..{} bytes", kMaxFeatureBytes));
      }
      // The ends are already trimmed, so what this finds is white space inside the value, as in "a
      // b".
      if (scope.find_first_of(" \t\r\n") != std::string_view::npos) {
        return Fail(base::Error("feature scope must not contain white space"));
      }
      ++featureValues;
      features.emplace_back(scope);
      return {};
    });
  }
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  std::sort(features.begin(), features.end());
  // unique removes only neighbouring duplicates, hence the sort before it: "b", "a", "b" becomes
  // "a", "b". Order and repetition on the command line therefore do not affect the result.
  features.erase(std::unique(features.begin(), features.end()), features.end());
  cmd.Features = std::move(features);
  // No --feature is taken: the original pair's scope may be empty, and the
  // command compares the list with the recovery bundle's scope itself.
  if (recovery && (!isCanonicalHash(cmd.HubKeyHash) || !isCanonicalHash(cmd.PolicyHash) ||
                   !isCanonicalHash(cmd.HubCAHash) || !isAbsolutePath(cmd.OutputFile))) {
    return usage(
        "pair recovery-join requires original --hub-key-hash, --policy-hash, --hub-ca-hash, --feature and absolute "
        "--out-file");
  }
  // Applies to the plain and the recovery join alike; the 45-second default lies inside the range.
  if (!within(cmd.Timeout, 1s, 60s)) return usage("pair join requires timeout 1s..1m");
  // The bundle file is removed once the pair is written, and only an absolute
  // path can be removed safely: refuse any other before the token is spent.
  if (!cmd.TokenFile.empty() && !isAbsolutePath(cmd.TokenFile)) {
    return usage(recovery ? "pair recovery-join --token-file must be an absolute private file path"
                          : "pair join --token-file must be an absolute private file path");
  }
  return finish(std::move(cmd));
}

base::Result<Command> parsePairRecover(Role role, Args args) {
  Command cmd;
  cmd.Name = "pair-recover";
  FlagSet fs;
  addConfig(fs, cmd, role);
  addJSON(fs, cmd);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args); !r) return Fail(r.error());
  return finish(std::move(cmd));
}

base::Result<Command> parsePair(Role role, Args args) {
  // The subcommand words are matched in groups by role. A known word used under the other role is
  // told where it is available, while an unknown or missing word gets the usage line for the
  // current role.
  const bool hub = role == kRoleHub;
  auto roleUsage = [hub] {
    return usage(hub ? "usage: pair create|listen|revoke|recovery-create|recovery-listen ..."
                     : "usage: pair inspect|join|recover|recovery-join ...");
  };
  if (args.empty()) return roleUsage();
  const std::string& sub = args[0];
  // Passes on only what follows the subcommand word, so the grammars start directly at their
  // options.
  Args rest = args.subspan(1);

  if (sub == "create" || sub == "listen" || sub == "revoke") {
    if (!hub) return usage("pair " + sub + " is available only in korvane-hub");
    if (sub == "create") return parsePairCreate(role, rest);
    if (sub == "listen") return parsePairListen(role, rest);
    return parsePairRevoke(role, rest);
  }
  if (sub == "recovery-create" || sub == "recovery-listen") {
    if (!hub) return usage("pair recovery is available only in korvane-hub");
    return parsePairRecoveryHub(role, sub, rest);
  }
  if (sub == "inspect" || sub == "join" || sub == "accept" || sub == "recover" || sub == "recovery-join") {
    if (hub) return usage("pair " + sub + " is available only in korvane-edge");
    if (sub == "inspect") return parsePairInspect(rest);
    if (sub == "recover") return parsePairRecover(role, rest);
    // Takes the remaining words "join", "accept" and "recovery-join"; the callee needs the word to
    // tell the recovery form apart.
    return parsePairJoin(role, sub, rest);
  }
  return roleUsage();
}

// --- six-to-four ---

struct Phase {
  // Not unique on its own: "context" has one entry for each role, so a lookup must match word and
  // role together.
  std::string_view word;
  Role role;  // empty: both roles
  // The input options the phase requires after --out-file, in check order.
  std::array<std::string_view, 3> required;
};

// Unused places in the required list are empty, and the check stops at the first empty one, so
// names must fill it from the front. Each name must also appear in the files array of
// parseSixToFour.
constexpr std::array<Phase, 11> kPhases = {{
    {"context", kRoleHub, {}},
    {"sign-prepare", kRoleHub, {"claims-file"}},
    {"verify-prepared", kRoleHub, {"prepare-file", "token-file"}},
    {"sign-decision", kRoleHub, {"prepare-file", "claims-file"}},
    {"verify-ack", kRoleHub, {"decision-file", "prepare-file", "token-file"}},
    {"recovery-decision", "", {}},
    {"context", kRoleEdge, {}},
    {"verify-prepare", kRoleEdge, {"token-file"}},
    {"sign-prepared", kRoleEdge, {"prepare-file", "claims-file"}},
    {"verify-decision", kRoleEdge, {"prepare-file", "token-file"}},
    {"sign-ack", kRoleEdge, {"decision-file", "prepare-file", "final-receipt-file"}},
}};

base::Result<Command> parseSixToFour(Role role, Args args) {
  if (args.empty()) return usage("usage: six-to-four PHASE [private file flags]");
  const std::string& word = args[0];
  // For the edge role, "context" passes over the first entry, whose role differs, and matches the
  // seventh. "recovery-decision" has an empty role and matches for both.
  auto phase = std::find_if(kPhases.begin(), kPhases.end(), [&](const Phase& p) {
    return p.word == word && (p.role.empty() || p.role == role);
  });
  if (phase == kPhases.end()) return usage("six-to-four phase is unavailable for this role");

  Command cmd;
  // The role is not part of the name, so both "context" phases become "sixfour-context".
  cmd.Name = "sixfour-" + word;
  FlagSet fs;
  addConfig(fs, cmd, role);
  fs.String("pair-id", &cmd.PairID);
  fs.String("txid", &cmd.TXID);
  // The file options, by name, in the order their paths are checked.
  const std::array<std::pair<std::string_view, std::string*>, 7> files = {{
      {"claims-file", &cmd.ClaimsFile},
      {"token-file", &cmd.TokenFile},
      {"prepare-file", &cmd.PrepareFile},
      {"prepared-file", &cmd.PreparedFile},
      {"decision-file", &cmd.DecisionFile},
      {"final-receipt-file", &cmd.FinalReceiptFile},
      {"out-file", &cmd.OutputFile},
  }};
  // Every phase accepts all seven file options; the checks after parsing decide which of them must
  // be present.
  for (const auto& [name, target] : files) fs.String(std::string(name), target);
  fs.String("hub-key-hash", &cmd.HubKeyHash);
  addJSON(fs, cmd);
  addLang(fs, cmd);
  if (auto r = parseFlags(fs, args.subspan(1)); !r) return Fail(r.error());

  bool anyFile = false;
  // An empty --config is let through here; a relative one is refused together with the other
  // paths.
  bool pathsOK = cmd.ConfigPath.empty() || isAbsolutePath(cmd.ConfigPath);
  for (const auto& [name, target] : files) {
    if (target->empty()) continue;
    // Counts --out-file too but not --config, so recovery-decision can refuse the former and still
    // accept the latter.
    anyFile = true;
    if (!isAbsolutePath(*target)) pathsOK = false;
  }
  if (!pathsOK) return usage("six-to-four file paths must be absolute");

  // These two phases need no --out-file. "context" still accepts file options, whereas
  // recovery-decision refuses them below.
  const bool fileless = phase->word == "context" || phase->word == "recovery-decision";
  if (!fileless && cmd.OutputFile.empty()) return usage("six-to-four phase requires an absolute --out-file");
  // On the hub the pair ID is mandatory for phases with files. "context" without one skips the
  // test, but a given ID is checked: "abc" is refused for being shorter than 8 characters. The
  // edge role is not checked here, and the upper bound is 256, not the 128 of the pair commands.
  if (role == kRoleHub && (!fileless || !cmd.PairID.empty()) && !isCanonicalID(cmd.PairID, 8, 256)) {
    return usage("Hub six-to-four phase requires a canonical --pair-id");
  }
  for (std::string_view option : phase->required) {
    if (option.empty()) break;
    // The result is used without a test for the end, which holds as long as each required name in
    // kPhases is also listed in files.
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == option; });
    // The first missing option in table order is the one named: "sign-prepared" without both files
    // reports --prepare-file.
    if (it->second->empty()) return usage(fmt::format("six-to-four {} requires --{}", word, option));
  }
  if (phase->word == "recovery-decision") {
    // The transaction ID is examined for this phase only; other phases pass on whatever --txid
    // held.
    if (!isCanonicalTXID(cmd.TXID)) return usage("six-to-four recovery-decision requires canonical --txid");
    if (anyFile) return usage("six-to-four recovery-decision uses only fixed durable phase files");
  }
  return finish(std::move(cmd));
}

}  // namespace

std::string defaultConfigPath(Role role) {
  // Any role other than the edge gets the hub path.
  return std::string(role == kRoleEdge ? kDefaultEdgeConfigPath : kDefaultHubConfigPath);
}

// The marker is wrapped under the message, so the kind of error can be recognised without
// comparing texts.
base::Error UsageError(std::string message) { return base::Wrap(ErrUsageMarker, std::move(message)); }

bool IsUsageError(const base::Error& err) { return base::Is(err, ErrUsageMarker); }

base::Result<Command> Parse(Role role, std::span<const std::string> args) {
  // Must come first: the code behind it treats the role as a choice of two and would take an
  // unknown one for the hub in some places.
  if (role != kRoleHub && role != kRoleEdge) return usage("invalid binary role");
  // No arguments is a valid request. This result and the help one below do not go through finish,
  // so their default language is not validated here.
  if (args.empty()) {
    Command cmd;
    cmd.Name = "interactive";
    cmd.Lang = defaultLanguage();
    return cmd;
  }
  const std::string& first = args[0];
  Args rest = args.subspan(1);
  // Whatever follows is ignored, so "help pair" gives the same Command as "help".
  if (first == "help" || first == "-h" || first == "--help") {
    Command cmd;
    cmd.Name = "help";
    cmd.Lang = defaultLanguage();
    return cmd;
  }
  if (first == "version") return parseSimple(role, "version", false, rest);
  // The word typed becomes the command name, which is how the two stay distinct behind one
  // grammar.
  if (first == "status" || first == "doctor") return parseSimple(role, first, true, rest);
  if (first == "config") {
    if (rest.empty() || rest[0] != "validate") return usage("usage: config validate --config PATH [--json]");
    // Two words are consumed by now, "config" from the arguments and "validate" from the rest.
    return parseSimple(role, "config-validate", true, rest.subspan(1));
  }
  // "start" is an alias: the grammar sets the name to "serve" for both.
  if (first == "serve" || first == "start") return parseServe(role, rest);
  if (first == "easy") return parseEasy(role, rest);
  if (first == "plan") return parsePlan(role, rest);
  if (first == "network") return parseNetwork(role, rest);
  if (first == "pair") return parsePair(role, rest);
  if (first == "six-to-four" || first == "6to4") return parseSixToFour(role, rest);
  // Quoting the word keeps an empty or odd first argument visible in the message.
  return usage(fmt::format("unknown command {}", base::Quote(first)));
}

}  // namespace korvane::cli
