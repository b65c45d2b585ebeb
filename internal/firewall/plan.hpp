// Network plans: the unit of kernel network change.
//
// A plan is a short, ordered list of owned resource changes, each told as
// exact invocations of the allow-listed tools (`ip`, `nft`): the checks that
// must pass first, the one command that makes the change and the one command
// that undoes it. It carries its identity (instance, owner tag, hash of the
// configuration it was computed from), a creation time, an expiry at most an
// hour later and a SHA-256 hash over all of it. Nothing in a plan reaches a
// shell: every command is held to an exact grammar (grammar.hpp) whenever a
// plan is made or read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace korvane::firewall {

// Wall-clock instants, UTC, nanosecond resolution. The zero value Time{}
// stands for "no time" (written as "0001-01-01T00:00:00Z").
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// One tool invocation. An empty Stdin means no standard input; Expectation is
// "" (must succeed), "empty" (must succeed with empty output) or "not_found"
// (the named object must not exist).
struct Command {
  std::string Tool;
  std::vector<std::string> Args;
  std::string Stdin;
  std::string Expectation;
  bool operator==(const Command&) const = default;
};

struct Operation {
  std::string Description;
  std::vector<Command> Checks;
  std::vector<Command> Apply;
  std::vector<Command> Rollback;
  bool operator==(const Operation&) const = default;
};

struct Plan {
  std::int64_t SchemaVersion = 0;
  std::string ID;
  std::string Instance;
  std::string OwnerTag;
  std::string ConfigHash;
  Time CreatedAt{};
  Time ExpiresAt{};
  std::vector<Operation> Operations;
  std::string Hash;
  bool operator==(const Plan&) const = default;

  // The human-readable plan: numbered operations with their checks ("?"),
  // apply ("+") and rollback commands, standard input as a here-document
  // block, then "Plan hash: <hash>".
  std::string Diff() const;
};

// The explicit approval of one plan.
struct PlanApproval {
  std::string PlanID;
  std::string PlanHash;
  Time ExpiresAt{};
};

// Which command grammar a plan is held to.
//   New:    plans made now or handed in from outside (the plan file, the
//           candidates of apply and restore), and every command the runner
//           is asked to run: no sysctl, no kernel-reserved routing table, no
//           zero mark, nft programs within kMaxNFTProgramBytes.
//   Stored: plans read back from a journal, which keep the grammar they were
//           written under so that they can still be inspected and undone.
enum class Grammar { Stored, New };

inline constexpr int kMaxPlanOperations = 128;
inline constexpr std::chrono::nanoseconds kMaxPlanValidity = std::chrono::hours(1);

// Builds a new plan with a fresh random ID, owner tag "korvane:<instance>",
// CreatedAt = now and ExpiresAt = now + validity, and its hash. Every
// command must pass the new-plan grammar.
base::Result<Plan> NewPlan(std::string_view instance, std::string_view configHash, std::vector<Operation> operations,
                           std::chrono::nanoseconds validity, Time now);

// The full check at `now`: identity, time window, shape and grammar of every
// operation (legacy nft forms only with the legacy switch), hash.
base::Result<void> validatePlan(const Plan& plan, Time now, bool legacy, Grammar grammar);

// validatePlan at `now`, no legacy forms, the new-plan grammar: for every plan
// that does not come from a journal.
base::Result<void> Validate(const Plan& plan, Time now);

// The approval of `plan` for `lifetime` from now; the approval may not
// outlive the plan ("approval lifetime exceeds plan lifetime").
base::Result<PlanApproval> Approve(const Plan& plan, Time now, std::chrono::nanoseconds lifetime);

// SHA-256 (lower-case hex) of the plan's compact JSON with "hash" empty and
// HTML-sensitive characters escaped.
std::string planHash(const Plan& plan);

// The here-document block `Diff` prints under a command with standard input.
std::string formatPlanInput(std::string_view stdinText);

// JSON forms. Keys in declared order; empty checks, stdin and expectation
// left out. `escapeHTML` escapes '<', '>' and '&' (the hashed and journal
// forms); command output is written without.
void WritePlanJSON(base::JsonWriter& w, const Plan& plan);
std::string EncodePlanJSON(const Plan& plan, bool escapeHTML);

// Strict decoding of one plan object: unknown keys, wrong types and
// malformed time stamps are refused (the error text is the decoder's).
base::Result<Plan> DecodePlan(const nlohmann::ordered_json& value);

// RFC 3339 text of a plan or journal time stamp (fraction as needed, "Z"),
// and its reading; the zero time maps to "0001-01-01T00:00:00Z" and back.
std::string FormatTime(Time t);
base::Result<Time> ParseTime(std::string_view text);

// Text patterns shared by the plan records and the transaction.
bool isInstanceName(std::string_view s);  // ^[a-zA-Z0-9][a-zA-Z0-9_-]{0,31}$
bool isLowerHex64(std::string_view s);    // ^[0-9a-f]{64}$

}  // namespace korvane::firewall
