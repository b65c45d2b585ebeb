// Undoing one plan operation, only after inspection proves the live object is
// exactly the one the plan made.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.hpp"
#include "internal/firewall/nft_grammar.hpp"
#include "internal/firewall/transaction.hpp"

namespace korvane::firewall {
namespace {

const base::Error ErrRollbackConflict("rollback target differs from the exact Korvane-owned resource");
const base::Error ErrRollbackInvalidState("rollback inspector returned an invalid resource state");
const base::Error ErrProductionCannotInspect("production network runner cannot inspect exact rollback targets");
const base::Error ErrCannotProveAbsent("network runner cannot prove an unconfirmed operation is absent");
const base::Error ErrNotProvenOwned("operation is present but durable ownership was never confirmed");
const base::Error ErrBoundaryOccupied("operation boundary is occupied by non-exact state");
const base::Error ErrUnconfirmedInvalidState("unconfirmed operation inspector returned an invalid resource state");

base::Result<void> runRollbackCommands(const base::Context& ctx, Runner& runner, const Operation& op, RunOptions options) {
  // Commands run in list order and the first failure ends the loop, so later ones are not tried
  // and earlier ones stay done. An empty list counts as success.
  for (const Command& c : op.Rollback) {
    if (auto ok = runner.Run(ctx, c, options); !ok) return ok;
  }
  return {};
}

// A present rule or route whose add was never confirmed may be ours (the
// process died between the add and its checkpoint) or another program's;
// only the operator can tell, so the refusal names the exact command that
// clears it.
base::Error notProvenOwned(const Operation& op) {
  // The hint is built by putting "ip" before the joined Args, so it fits only an operation undone
  // by one ip command. Args of "-4", "rule", "del" become "ip -4 rule del". Anything else gets the
  // plain refusal.
  if (op.Rollback.size() != 1 || op.Rollback[0].Tool != "ip") return ErrNotProvenOwned;
  return base::Wrapf(ErrNotProvenOwned,
                     "{}; unless another program made it, clear it with \"ip {}\" and run this command again",
                     ErrNotProvenOwned, fmt::join(op.Rollback[0].Args, " "));
}

// The object was changed by someone else, and is left alone: the refusal
// names what differs and how the operator clears it, where the runner can
// tell.
base::Error rollbackConflict(const base::Context& ctx, Runner& runner, const Operation& op) {
  auto* describer = runnerCapability<ConflictDescriber>(runner);
  const std::string detail = describer == nullptr ? std::string() : describer->DescribeOperationConflict(ctx, op);
  // A runner that cannot describe conflicts and one that finds nothing to say both leave detail
  // empty, and both end in the bare error.
  if (detail.empty()) return ErrRollbackConflict;
  return base::Wrapf(ErrRollbackConflict, "{}: {}", ErrRollbackConflict, detail);
}

}  // namespace

// The context starts from Background, not from the caller's, so a cancelled or expired caller does
// not stop the undoing; only kRollbackBudget limits it.
std::pair<base::Context, base::CancelFunc> boundedRollbackContext() {
  return base::WithTimeout(base::Context::Background(), kRollbackBudget);
}

base::Result<void> rollbackExactOperation(const base::Context& ctx, Runner& runner, const Operation& op,
                                          RunOptions options) {
  auto* inspector = runnerCapability<OperationInspector>(runner);
  if (inspector == nullptr) {
    // Without an inspector, a production runner is refused before any command runs. Other runners
    // go straight to the rollback commands, with no proof of what is there.
    if (isProductionRunner(runner)) return base::Fail(ErrProductionCannotInspect);
    return runRollbackCommands(ctx, runner, op, options);
  }
  auto state = inspector->InspectOperation(ctx, op);
  if (!state) return base::Fail(base::Wrapf(state.error(), "inspect exact rollback target: {}", state.error()));
  switch (*state) {
    // Absent is success, which lets a rollback be repeated: a second run after the object is gone
    // has nothing left to do.
    case ResourceAbsent:
      return {};
    case ResourceConflict:
      return base::Fail(rollbackConflict(ctx, runner, op));
    case ResourceExact:
      return runRollbackCommands(ctx, runner, op, options);
    // A state outside the three known ones is refused, so an unexpected inspector answer never
    // leads to a deletion.
    default:
      return base::Fail(ErrRollbackInvalidState);
  }
}

// Stricter than rollbackExactOperation, because nothing recorded that the apply succeeded. A
// missing inspector is refused for every runner, and an exact match is not enough: the operation
// must also carry an ownership nonce before its rollback runs.
base::Result<void> rollbackUnconfirmedOperation(const base::Context& ctx, Runner& runner, const Operation& op,
                                                RunOptions options) {
  auto* inspector = runnerCapability<OperationInspector>(runner);
  if (inspector == nullptr) return base::Fail(ErrCannotProveAbsent);
  auto state = inspector->InspectOperation(ctx, op);
  if (!state) return base::Fail(base::Wrapf(state.error(), "inspect unconfirmed operation: {}", state.error()));
  switch (*state) {
    case ResourceAbsent:
      return {};
    case ResourceExact:
      if (!hasDurableExclusiveOwnershipNonce(op)) return base::Fail(notProvenOwned(op));
      if (auto ok = runRollbackCommands(ctx, runner, op, options); !ok) {
        return base::Fail(base::Wrapf(ok.error(), "delete nonce-proven exclusive operation: {}", ok.error()));
      }
      return {};
    case ResourceConflict:
      return base::Fail(ErrBoundaryOccupied);
    default:
      return base::Fail(ErrUnconfirmedInvalidState);
  }
}

// True only for an operation whose single apply command is an nft program of exactly 28 lines,
// with the nonce in the comment that ends the fourth line. The layout is matched by position, so a
// change to the generated program's line count or guard line must be made here too, or its
// unconfirmed operations will no longer be rolled back.
bool hasDurableExclusiveOwnershipNonce(const Operation& op) {
  if (op.Apply.size() != 1 || op.Apply[0].Tool != "nft") return false;
  std::string program = op.Apply[0].Stdin;
  // "create " is put back in front of the split-off rest, so that programs with and without the
  // preamble meet the same first-line test below.
  if (auto preamble = splitExclusiveNFTPreamble(program)) program = "create " + std::string(preamble->Rest);
  // Without this, a program ending in a newline would split into one more, empty line and miss the
  // count of 28.
  if (!program.empty() && program.back() == '\n') program.pop_back();
  std::vector<std::string_view> lines;
  // The lines are views into program, which must not change from here on.
  std::string_view rest = program;
  while (true) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    // The loop must end before the next step: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would not finish.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() != 28 || !lines[0].starts_with("create table inet ")) return false;
  constexpr std::string_view marker = " return comment \"korvane:loop-guard-owner:";
  const std::string_view guard = lines[3];
  auto at = guard.find(marker);
  if (at == std::string_view::npos || !guard.ends_with("\"")) return false;
  std::string_view nonce = guard.substr(at + marker.size());
  // The marker ends in a colon and the guard in a quote, so at least that quote follows the marker
  // and the view is not empty here.
  nonce.remove_suffix(1);
  return isLowerHex64(nonce);
}

std::optional<base::Error> wrapOptionalError(std::string_view label, const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  return base::Wrapf(*err, "{}: {}", label, *err);
}

base::Result<void> preflightNetworkPlan(const base::Context& ctx, Runner& runner, const Plan& plan) {
  // A runner with its own preflight decides alone. Of the rest, production runners are refused and
  // others pass unchecked.
  if (auto* preflight = runnerCapability<PreflightInspector>(runner)) return preflight->Preflight(ctx, plan);
  if (isProductionRunner(runner)) {
    return base::Fail(base::Error("production network runner cannot preflight aggregate policy-rule ownership"));
  }
  return {};
}

}  // namespace korvane::firewall
