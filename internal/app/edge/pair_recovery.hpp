// Bringing an edge back to its completed pair without a new pair: `pair
// recover` commits the receipt an interrupted join left behind (no network),
// and `pair recovery-join` joins the same existing pair again with a recovery
// bundle from the hub, proving that it is the same edge key.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/app/edge/pair_state.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/config/config.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/recovery.hpp"

namespace korvane::app::edge {

// Recovery bundle texts and their decoded parts are at most this long.
inline constexpr std::size_t kMaxRecoveryBundleText = 32768;
inline constexpr std::string_view kRecoveryJoinLockName = "pair-recovery-join.lock";

// `pair recover`: reads pair-recovery.json and commits it. No lock, no network.
base::Result<void> runPairRecover(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);

// Checks the receipt against the node key and the configuration, then writes
// the certificate files and pending-pair.json. Nothing is written unless every
// check has passed, the carrier file layout included.
base::Result<void> commitRecoveredPair(const config::Config& cfg, const pairRecoveryReceipt& receipt,
                                       std::chrono::system_clock::time_point now);

// The field checks of the receipt's pair state.
base::Result<void> validateRecoveryPending(const PendingPair& pending);

// `pair recovery-join`: holds <state_dir>/pair-recovery-join.lock throughout.
base::Result<void> runPairRecoveryJoin(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);

// The edge must have no pair yet: no node.pair_id, no receipt, no pair state.
base::Result<void> absentRecoveryOutputs(const config::Config& cfg);

// The recovery bundle must be the pair the operator confirmed on the command
// line, for this node key and the configured endpoint and file layout.
base::Result<void> validateRecoveryJoinScope(const identity::NodeIdentity* node, const config::Config& cfg,
                                             const pairing::RecoveryClaims& claims, const cli::Command& cmd);

// The verified and validated claims of a "KVR1." recovery bundle text.
base::Result<pairing::RecoveryClaims> ParseRecoveryBundle(std::string_view text,
                                                          std::chrono::system_clock::time_point now);

}  // namespace korvane::app::edge
