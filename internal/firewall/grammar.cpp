/*
 * Decides which ip, nft and sysctl commands a plan may hold, by matching argument lists against a
 * few fixed shapes and failing with a fixed message otherwise. validateCommand is the base:
 * validateNewCommand narrows it, validatePlanCommand widens it for older nft forms, and
 * validateRunnableCommand picks between the base and the widened form. On top of that, the
 * ownership functions tie the apply, rollback and check commands of one operation together. The
 * last group compares operation lists and recognises older nft programs. The functions keep no
 * state between calls.
 */
#include "internal/firewall/grammar.hpp"

#include <fmt/format.h>

#include "internal/firewall/nft_grammar.hpp"

namespace korvane::firewall {
namespace {

const base::Error ErrCommandBounds("network plan command bounds are invalid");
const base::Error ErrCommandArgument("network plan command argument is invalid");
const base::Error ErrToolNotAllowed("network plan contains a non-allowlisted tool");
const base::Error ErrIPAbsenceCheck("network plan contains an unsupported ip absence check");
const base::Error ErrIPRuleIdentifiers("network plan ip rule identifiers are invalid");
const base::Error ErrIPRouteCommand("network plan contains an unsupported ip route command");
const base::Error ErrIPCommand("network plan contains an unsupported ip command");
const base::Error ErrSysctlCommand("network plan contains an unsupported sysctl command");
const base::Error ErrSysctlAssignment("network plan sysctl assignment is invalid");
const base::Error ErrSysctlUnsafe("network plan sysctl assignment is unmanaged or unsafe");
const base::Error ErrCongestionControl("network plan congestion-control value is invalid");
const base::Error ErrOwnershipPair("network plan apply/rollback ownership pair is invalid");
const base::Error ErrOwnershipCheck("network plan lacks an exact resource-absence ownership check");
const base::Error ErrLegacyTableIdentity("legacy network plan nft table does not match its exact instance");
const base::Error ErrLegacyNoProgram("legacy network plan has no exact legacy nftables program");

// New-plan rules.
const base::Error ErrSysctlRefused(
    "network plan sysctl commands are refused: a kernel setting changed by a check is never journaled or undone");
const base::Error ErrReservedRouteTable(
    "network plan ip routing table is reserved for the kernel (253-255 are the default, main and local tables)");
const base::Error ErrZeroMark("network plan ip rule fwmark 0x0 matches every packet");
const base::Error ErrNFTProgramTooLarge(fmt::format(
    "network plan nft program exceeds {} bytes; its live listing could not be verified or rolled back (protect fewer ports)",
    kMaxNFTProgramBytes));

// Replaces marker and digits together. What counts is that both sides of a comparison receive the
// same text.
const std::string kNormalizedOwner = "korvane-owner:" + std::string(64, '0');

bool isMarkArg(std::string_view s) { return isMarkText(s); }

bool isDefaultPrefix(std::string_view family, std::string_view prefix) {
  return (family == "-4" && prefix == "0.0.0.0/0") || (family == "-6" && prefix == "::/0");
}

// The nft commands with standard input among the checks and apply commands.
template <typename Fn>
void forEachNFTInput(const Plan& plan, Fn&& fn) {
  for (const Operation& op : plan.Operations) {
    // Rollback is left out because inverseCommandsMatch demands that an nft rollback carries no
    // input.
    for (const auto* list : {&op.Checks, &op.Apply}) {
      for (const Command& c : *list) {
        if (c.Tool == "nft" && !c.Stdin.empty()) fn(c);
      }
    }
  }
}

// A program that both grammars accept counts as current, so the current one is asked first.
bool isLegacyOnlyProgram(std::string_view program) {
  return !validateFullPortNFT(program) && validateLegacyFullPortNFT(program).has_value();
}

// The routing tables a new plan names: route show/add/del "table", rule "lookup".
bool namesReservedTable(const Command& c) {
  // Comparing text is enough because validateCommand has run first and refuses leading zeros, so
  // "0254" cannot get here. In the nine-argument form index 8 is the table for routes and rules
  // alike. In the five-argument form index 4 is a table just for "route"; for "rule show priority
  // 254" it is a priority, which may be 254.
  auto reserved = [](std::string_view t) { return t == "253" || t == "254" || t == "255"; };
  if (c.Args.size() == 5 && c.Args[1] == "route") return reserved(c.Args[4]);
  if (c.Args.size() == 9) return reserved(c.Args[8]);
  return false;
}

bool isZeroMark(std::string_view mark) {
  // isMarkArg goes first so that substr(2) has a "0x" to skip. "0x0000" leaves "0000" and is zero;
  // "0x10" leaves "10" and is not.
  return isMarkArg(mark) && mark.substr(2).find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

bool safePositiveID(std::string_view text) {
  // The five-character cap keeps v at 99999 or less, so the sum cannot overflow. Refusing a
  // leading zero gives each number one spelling, which lets other functions compare identifiers as
  // plain text.
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 32765;
}

base::Result<void> validateCommand(const Command& c) {
  if (c.Args.empty() || c.Args.size() > kMaxCommandArgs || c.Stdin.size() > kMaxCommandStdinBytes) {
    return base::Fail(ErrCommandBounds);
  }
  for (const std::string& arg : c.Args) {
    // The explicit length 3 is needed because the set begins with a NUL; without it the literal
    // would end there and the set would be empty.
    if (arg.empty() || arg.size() > kMaxCommandArgBytes || arg.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return base::Fail(ErrCommandArgument);
    }
  }
  if (c.Tool == "ip") return validateIPCommand(c);
  if (c.Tool == "nft") return validateNFTCommand(c);
  if (c.Tool == "sysctl") return validateSysctlCommand(c);
  return base::Fail(ErrToolNotAllowed);
}

base::Result<void> validateNewCommand(const Command& c) {
  // The base grammar runs first, so a malformed command reports its own shape error.
  // "net.core.rmem_max=262143" gives the unsafe-assignment message, while 262144 passes here and
  // meets the sysctl refusal below.
  if (auto ok = validateCommand(c); !ok) return ok;
  if (c.Tool == "sysctl") return base::Fail(ErrSysctlRefused);
  if (c.Tool == "ip") {
    if (namesReservedTable(c)) return base::Fail(ErrReservedRouteTable);
    if (c.Args.size() == 9 && c.Args[1] == "rule" && isZeroMark(c.Args[6])) return base::Fail(ErrZeroMark);
  }
  if (c.Tool == "nft" && c.Stdin.size() > kMaxNFTProgramBytes) return base::Fail(ErrNFTProgramTooLarge);
  return {};
}

base::Result<void> validateRunnableCommand(const Command& c, bool legacyDelete) {
  // A command with input takes the plain grammar even when legacyDelete is set, so the flag does
  // not admit an older nft program. The sysctl refusal applies to both branches.
  auto ok = legacyDelete && c.Tool == "nft" && c.Stdin.empty() ? validatePlanCommand(c, true, Grammar::Stored)
                                                               : validateCommand(c);
  if (!ok) return ok;
  if (c.Tool == "sysctl") return base::Fail(ErrSysctlRefused);
  return {};
}

base::Result<void> validatePlanCommand(const Command& c, bool legacy, Grammar grammar) {
  auto current = grammar == Grammar::New ? validateNewCommand(c) : validateCommand(c);
  // Older forms are a second chance for nft commands that the current grammar has refused. Where
  // no older form fits either, the first error is returned, so the caller sees the current
  // grammar's message.
  if (current || !legacy || c.Tool != "nft") return current;
  if (!c.Stdin.empty()) {
    if (!c.Expectation.empty()) return current;
    if (c.Args == std::vector<std::string>{"-c", "-f", "-"} || c.Args == std::vector<std::string>{"-f", "-"}) {
      return validateLegacyFullPortNFT(c.Stdin);
    }
    return current;
  }
  if (c.Args.size() == 4 && c.Args[1] == "table" && c.Args[2] == "inet" && isReadableTableName(c.Args[3])) {
    if (c.Args[0] == "list" && c.Expectation == "not_found") return {};
    if (c.Args[0] == "delete" && c.Expectation.empty()) return {};
  }
  return current;
}

base::Result<void> validateIPCommand(const Command& c) {
  const auto& a = c.Args;
  // The size test guards the reads of a[1] and a[2]. Two shapes follow: a five-argument "show"
  // that expects "empty", and a nine-argument "add" or "del" without expectation.
  if (!c.Stdin.empty() || a.size() < 3 || (a[0] != "-4" && a[0] != "-6")) return base::Fail(ErrIPCommand);
  if (c.Expectation == "empty" && a.size() == 5 && a[2] == "show") {
    const bool rule = a[1] == "rule" && a[3] == "priority" && safePositiveID(a[4]);
    const bool route = a[1] == "route" && a[3] == "table" && safePositiveID(a[4]);
    if (rule || route) return {};
    return base::Fail(ErrIPAbsenceCheck);
  }
  if (c.Expectation.empty() && a.size() == 9 && (a[2] == "add" || a[2] == "del")) {
    if (a[1] == "rule" && a[3] == "priority" && a[5] == "fwmark" && a[7] == "lookup") {
      if (isMarkArg(a[6]) && safePositiveID(a[4]) && safePositiveID(a[8])) return {};
      return base::Fail(ErrIPRuleIdentifiers);
    }
    if (a[1] == "route" && a[3] == "local" && isDefaultPrefix(a[0], a[4]) && a[5] == "dev" && a[6] == "lo" &&
        a[7] == "table" && safePositiveID(a[8])) {
      return {};
    }
    return base::Fail(ErrIPRouteCommand);
  }
  return base::Fail(ErrIPCommand);
}

base::Result<void> validateSysctlCommand(const Command& c) {
  if (!c.Stdin.empty() || !c.Expectation.empty() || c.Args.size() != 2 || c.Args[0] != "-w") {
    return base::Fail(ErrSysctlCommand);
  }
  const std::string& assignment = c.Args[1];
  // Splits at the first "=", so a second one ends up in the value, where the checks of each key
  // refuse it.
  auto eq = assignment.find('=');
  if (eq == std::string::npos) return base::Fail(ErrSysctlAssignment);
  const std::string_view key = std::string_view(assignment).substr(0, eq);
  const std::string_view value = std::string_view(assignment).substr(eq + 1);
  if (key == "net.core.rmem_max" || key == "net.core.wmem_max") {
    // Nine digits at most keep v below one billion. The accepted range is 262144 (256 KiB) to
    // 134217728 (128 MiB), both ends included.
    if (value.empty() || value.size() > 9 || value[0] == '0') return base::Fail(ErrSysctlUnsafe);
    long long v = 0;
    for (char ch : value) {
      if (ch < '0' || ch > '9') return base::Fail(ErrSysctlUnsafe);
      v = v * 10 + (ch - '0');
    }
    if (v < 262144 || v > 134217728) return base::Fail(ErrSysctlUnsafe);
    return {};
  }
  if (key == "net.core.default_qdisc") {
    if (value == "fq") return {};
    return base::Fail(ErrSysctlUnsafe);
  }
  if (key == "net.ipv4.tcp_congestion_control") {
    if (value.empty() || value.size() > 32) return base::Fail(ErrSysctlUnsafe);
    for (char ch : value) {
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
      if (!ok) return base::Fail(ErrCongestionControl);
    }
    return {};
  }
  return base::Fail(ErrSysctlUnsafe);
}

bool inverseCommandsMatch(const Command& apply, const Command& rollback) {
  if (apply.Tool == "ip" && rollback.Tool == "ip") {
    if (apply.Args.size() != 9 || rollback.Args.size() != 9) return false;
    if (apply.Args[2] != "add" || rollback.Args[2] != "del") return false;
    // Index 2 holds the verb, already checked as "add" against "del". A difference in any other
    // position means the rollback would remove something other than what was added.
    for (std::size_t i = 0; i < 9; ++i) {
      if (i != 2 && apply.Args[i] != rollback.Args[i]) return false;
    }
    return true;
  }
  if (apply.Tool == "nft" && rollback.Tool == "nft") {
    if (apply.Stdin.empty() || !rollback.Stdin.empty() || rollback.Args.size() != 4) return false;
    auto table = nftApplyTable(apply.Stdin);
    return table && rollback.Args == std::vector<std::string>{"delete", "table", "inet", *table};
  }
  return false;
}

bool ownershipCheckMatches(const Command& check, const Command& apply) {
  if (apply.Tool == "ip" && apply.Args.size() == 9 && (apply.Args[1] == "rule" || apply.Args[1] == "route")) {
    if (check.Tool != "ip" || !check.Stdin.empty() || check.Expectation != "empty") return false;
    const bool rule = apply.Args[1] == "rule";
    // A rule is looked up by its priority, a route by its table. For "-4 rule add priority 20002
    // fwmark 0xff lookup 20001" the check has to be "-4 rule show priority 20002".
    const std::vector<std::string> expected = {apply.Args[0], apply.Args[1], "show", rule ? "priority" : "table",
                                               rule ? apply.Args[4] : apply.Args[8]};
    return check.Args == expected;
  }
  if (apply.Tool == "nft") {
    auto table = nftApplyTable(apply.Stdin);
    if (!table) return false;
    return check.Tool == "nft" && check.Stdin.empty() && check.Expectation == "not_found" &&
           check.Args == std::vector<std::string>{"list", "table", "inet", *table};
  }
  return false;
}

base::Result<void> validateOperationOwnership(const Operation& op) {
  // Apply and Rollback must each hold a command, since front() on an empty vector is undefined. An
  // empty Checks is fine and ends in ErrOwnershipCheck.
  const Command& apply = op.Apply.front();
  const Command& rollback = op.Rollback.front();
  if (!apply.Expectation.empty() || !rollback.Expectation.empty() || !inverseCommandsMatch(apply, rollback)) {
    return base::Fail(ErrOwnershipPair);
  }
  for (const Command& check : op.Checks) {
    if (ownershipCheckMatches(check, apply)) return {};
  }
  return base::Fail(ErrOwnershipCheck);
}

Operation normalizeOperationOwnerNonce(const Operation& op) {
  Operation out = op;
  auto normalize = [](std::string& input) {
    std::string result;
    std::size_t pos = 0;
    while (true) {
      auto at = input.find(kOwnerMarker, pos);
      if (at == std::string::npos) break;
      // substr may return fewer than 64 characters near the end of the text, hence the size test
      // before the digits are judged.
      std::string_view digits = std::string_view(input).substr(at + kOwnerMarker.size(), 64);
      if (digits.size() == 64 && isLowerHex64(digits)) {
        result.append(input, pos, at - pos);
        result.append(kNormalizedOwner);
        pos = at + kOwnerMarker.size() + 64;
      } else {
        // Without a valid nonce behind the marker, one character is copied and the search resumes
        // just after it, so this marker stays in the text and still counts in a comparison.
        result.append(input, pos, at + 1 - pos);
        pos = at + 1;
      }
    }
    // Each hit moves pos past zero, so zero means that no marker was found and the input can stay
    // as it is.
    if (pos == 0) return;
    result.append(input, pos, std::string::npos);
    input = std::move(result);
  };
  for (auto* list : {&out.Checks, &out.Apply, &out.Rollback}) {
    for (Command& c : *list) normalize(c.Stdin);
  }
  return out;
}

bool networkOperationsEquivalent(const std::vector<Operation>& a, const std::vector<Operation>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Position matters: the same operations in another order are not equivalent. The two arguments
    // stay unchanged because the normalised operations are copies.
    if (normalizeOperationOwnerNonce(a[i]) != normalizeOperationOwnerNonce(b[i])) return false;
  }
  return true;
}

bool planContainsLegacyNFT(const Plan& plan) {
  bool found = false;
  forEachNFTInput(plan, [&](const Command& c) { found = found || isLegacyOnlyProgram(c.Stdin); });
  return found;
}

bool planContainsLegacyExclusiveNFT(const Plan& plan) {
  bool found = false;
  forEachNFTInput(plan, [&](const Command& c) { found = found || validateExpandedFullPortNFT(c.Stdin, true).has_value(); });
  return found;
}

base::Result<void> validateLegacyPlanTableIdentity(const Plan& plan) {
  // Two table names are accepted. For instance "Hub" they are korvane_hub, with ASCII letters
  // lowered, and korvane_487562, the hex of the original bytes with their case kept.
  std::string lower = plan.Instance;
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string hex;
  for (unsigned char ch : plan.Instance) hex += fmt::format("{:02x}", ch);
  const std::string readable = "korvane_" + lower;
  const std::string hexName = "korvane_" + hex;
  bool any = false;
  std::optional<base::Error> mismatch;
  forEachNFTInput(plan, [&](const Command& c) {
    // The walk cannot be stopped early, so programs after the first mismatch are skipped here.
    // Current programs are skipped too and leave "any" unset.
    if (mismatch || !isLegacyOnlyProgram(c.Stdin)) return;
    any = true;
    auto table = nftApplyTable(c.Stdin);
    if (!table || (*table != readable && *table != hexName)) mismatch = ErrLegacyTableIdentity;
  });
  if (mismatch) return base::Fail(*mismatch);
  if (!any) return base::Fail(ErrLegacyNoProgram);
  return {};
}

}  // namespace korvane::firewall
