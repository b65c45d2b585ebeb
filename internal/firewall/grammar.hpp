// The exact shapes a plan command may have, and the ownership rule of an
// operation: its rollback is the precise inverse of its apply command, and
// one of its checks proves beforehand that the resource is absent. All of it
// is pure: a refused command never reaches a tool.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::firewall {

inline constexpr std::size_t kMaxCommandArgs = 32;
inline constexpr std::size_t kMaxCommandArgBytes = 4096;
inline constexpr std::size_t kMaxCommandStdinBytes = 1048576;

// The current grammar of one command as journals store it: bounds, then the
// tool's own shapes ("ip", "nft", "sysctl").
base::Result<void> validateCommand(const Command& command);

// validateCommand plus what new plans may not hold (Grammar::New): sysctl
// (a kernel setting that nothing journals or undoes), the kernel's routing
// tables 253-255, a zero packet mark, and an nft program over
// kMaxNFTProgramBytes.
base::Result<void> validateNewCommand(const Command& command);

// What the runner accepts before it starts a tool: validateCommand without
// sysctl. With `legacyDelete`, an input-less nft command may also name a
// readable legacy table (the exact undo of a legacy journal).
base::Result<void> validateRunnableCommand(const Command& command, bool legacyDelete);

// validateCommand (or validateNewCommand under Grammar::New), relaxed for
// the legacy nft forms when `legacy` is set.
base::Result<void> validatePlanCommand(const Command& command, bool legacy, Grammar grammar);

base::Result<void> validateIPCommand(const Command& command);
base::Result<void> validateSysctlCommand(const Command& command);

// A decimal 1..32765 in canonical form (no sign, no leading zero, no space).
bool safePositiveID(std::string_view text);

base::Result<void> validateOperationOwnership(const Operation& operation);
bool inverseCommandsMatch(const Command& apply, const Command& rollback);
bool ownershipCheckMatches(const Command& check, const Command& apply);

// Operation lists equal but for the per-plan owner nonce of the nft program.
bool networkOperationsEquivalent(const std::vector<Operation>& a, const std::vector<Operation>& b);
Operation normalizeOperationOwnerNonce(const Operation& operation);

// Legacy nft programs in a plan's checks and apply commands.
bool planContainsLegacyNFT(const Plan& plan);
bool planContainsLegacyExclusiveNFT(const Plan& plan);
base::Result<void> validateLegacyPlanTableIdentity(const Plan& plan);

}  // namespace korvane::firewall
