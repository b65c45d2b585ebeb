// The six-four helper: the program beside each server's korvane that turns an
// agreed tunnel spec into a 6to4 tunnel. `plan` computes the exact
// `ip` steps from the node's configuration and the TunnelSpec and writes them,
// with a pending receipt, into a private directory whose file hashes the
// operator carries into the phase requests. `apply` carries out a verified
// Decision on that plan: COMMIT brings the tunnel up, ABORT removes whatever
// was set up, and the final receipt the edge's sign-ack reads is written last.
//
// Every step is journaled before and after it runs, so a helper killed at any
// point is simply run again: it finishes the steps of a COMMIT (an add that
// it had started and that now finds its object counts as done) or undoes
// those of an ABORT, and ends committed or clean, never with half a tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/sixfour/binding.hpp"
#include "internal/sixfour/claims.hpp"

namespace korvane::sixfourhelper {

inline constexpr std::string_view kRoleIran = "iran";
inline constexpr std::string_view kRoleForeign = "foreign";

// The files of a plan directory.
inline constexpr std::string_view kPlanFile = "plan.json";
inline constexpr std::string_view kPendingReceiptFile = "pending-receipt.json";
inline constexpr std::string_view kJournalFile = "journal.log";
inline constexpr std::string_view kFinalReceiptFile = "final-receipt.json";

// The longest interface name the kernel takes (IFNAMSIZ less its NUL).
inline constexpr std::size_t kMaxTunnelName = 15;

// One change to the kernel and the command that takes it back; both are the
// arguments of `ip` after the program name.
struct Step {
  std::vector<std::string> Apply;
  std::vector<std::string> Undo;
  bool operator==(const Step&) const = default;
};

struct Plan {
  std::string Role;                // "iran" (hub) or "foreign" (edge)
  sixfour::TunnelSpec Spec;        // the agreed tunnel spec, normalised
  std::string SpecSHA256;          // its hash, as every phase token carries it
  std::string HubKeyHash;          // the signer every Decision must carry
  std::int64_t ActBy = 0;          // Unix seconds after which a COMMIT is only recorded; 0: no bound
  std::string LocalIPv4;           // this node's public IPv4 in the tunnel spec
  std::string RemoteIPv4;          // the peer's
  std::vector<Step> Steps;

  void WriteJSON(base::JsonWriter& w) const;
};

// The node role of a configuration's node.role ("iran" or "kharej").
base::Result<std::string> RoleOfNode(std::string_view nodeRole);

// "2002:XXXX:XXXX": the first 48 bits of the 6to4 prefix of a public IPv4.
base::Result<std::string> SixToFourPrefix(std::string_view ipv4);

// The plan for this side of the tunnel spec: a `sit` tunnel from the local
// to the remote public IPv4, the local 6to4 address in 2002::/16, the link
// brought up, and the route to the peer's 6to4 /48 through the tunnel.
base::Result<Plan> NewPlan(std::string_view role, const sixfour::TunnelSpec& spec, std::string_view hubKeyHash,
                           std::int64_t actBy);

// A plan file read back; only the exact bytes NewPlan writes are accepted,
// so a plan cannot name other steps than the tunnel spec gives.
base::Result<Plan> DecodePlan(std::string_view bytes);

// The pending receipt `plan` writes beside its plan, read back: only the
// exact bytes the helper writes are accepted.
struct PendingReceipt {
  std::string Role;
  std::string PlanSHA256;
  std::string SpecSHA256;
  std::string ConfigSHA256;
};
base::Result<PendingReceipt> DecodePendingReceipt(std::string_view bytes);

// What the journal of a plan directory says was done. Its lines:
//   decision <commit|abort> <decision token sha256>
//   free             (the tunnel's name was free before the first step)
//   start <i> | done <i> | undo <i> | undone <i>
//   rolled_back      (a failed COMMIT undid its steps)
//   outcome <word>
enum class StepState { None, Started, Done, Undoing, Undone };
struct JournalState {
  std::string DecisionToken;
  std::string Outcome;
  bool NameFree = false;
  bool RolledBack = false;
  std::vector<StepState> Steps;
};
// Reads whole journal lines (each ending in a line feed) for a plan of
// `steps` steps; a line it does not know is an error.
base::Result<JournalState> ReadJournal(std::string_view text, std::size_t steps);

// The hub's tunnel spec before its Prepare exists, as the Prepare builder
// will make it: from the hub's context record (`six-to-four context
// --out-file`) and the operator's instance, edge address and SSH port; the
// protected ports are the pair policy's, its proxy ports and the SSH port.
struct HubSpecInput {
  std::string Instance;
  std::string ForeignIPv4;
  std::uint16_t SSHPort = 0;
};
struct HubContext {
  sixfour::TunnelSpec Spec;
  std::string HubKeyHash;
};
base::Result<HubContext> HubSpecFromContext(std::string_view contextBytes, const HubSpecInput& input);

// What `plan` wrote and the hashes the phase requests need.
struct PlanResult {
  std::string ConfigSHA256;
  std::string PlanSHA256;
  std::string PendingReceiptSHA256;
};
// Writes <dir>/plan.json and <dir>/pending-receipt.json (the directory is
// made private when absent). Planning again with the same inputs finds the
// same files; a directory holding another plan is refused.
base::Result<PlanResult> WritePlan(std::string_view dir, const Plan& plan, std::string_view configRaw);

// One run of `ip` with the given arguments: its combined output, and the
// error when it failed or could not run.
struct ToolAnswer {
  std::string Output;
  std::optional<base::Error> Err;
};
using ToolRunner = std::function<ToolAnswer(const std::vector<std::string>& args)>;
// The trusted `ip` of the network plans: fixed path checks, fixed
// environment, no input, bounded output, stopped with the context.
ToolRunner TrustedIP(const base::Context& ctx);

struct ApplyResult {
  std::string Outcome;
  std::string ReceiptPath;
  std::string ReceiptSHA256;
};
// Carries out the Decision token (signed by the plan's hub key) on the plan
// of `dir`, for a node of `role`, and writes the final receipt at
// `receiptPath` once the outcome is durable in the journal. The Prepare token
// the Decision names gives the COMMIT deadline: the hub's plan is made before
// that Prepare exists, so the hub must pass it; the edge's plan carries the
// deadline already and may pass it (empty: none given).
base::Result<ApplyResult> Apply(std::string_view dir, std::string_view role, std::string_view decisionToken,
                                std::string_view prepareToken, std::string_view receiptPath, const ToolRunner& ip);

}  // namespace korvane::sixfourhelper
