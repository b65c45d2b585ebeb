// The operator's pairing commands on the hub: `pair create` writes a one-time
// pair bundle and registers its token, `pair revoke` withdraws a token before
// it is used, and `pair listen` runs the temporary pairing listener until one
// edge has joined (its issue step turns a proven exchange into a pair).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/bundle.hpp"
#include "internal/pairing/exchange_server.hpp"

namespace korvane::app::hub {

inline constexpr std::string_view kPairingTokensDirName = "pairing-tokens";
// The per-exchange limit of a pair listener never exceeds this.
inline constexpr std::chrono::seconds kMaxPairExchangeTimeout{60};
// Nor does its number of exchanges at once.
inline constexpr int kMaxPairListenConcurrency = 8;

// <state_dir>/pairing-tokens
std::string pairingTokenStoreRoot(std::string_view stateDir);

// An interrupt ends both with the context's error. A pair create that ends
// without its bundle file written leaves no registered token, and none of
// the credentials it created (the node key, carrier files); what existed
// before stays. A revoke keeps what it had not yet removed.
base::Result<void> runPairCreate(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);
base::Result<void> runPairRevoke(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);

// Creates the bundle file (exclusive, private) and prints the result.
base::Result<void> writePairCreateResult(const cli::IO& io, const cli::Command& cmd,
                                         const pairing::CreatedBundle& bundle);

// Runs until one edge has joined, the lifetime (--timeout) passes or `ctx`
// ends; all three are a success. Holds the pair-state lock meanwhile.
base::Result<void> runPairListen(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);

// The issue step: from a consumed plain token and the proven edge key to a
// pair stored under <state_dir>/pairs with its ledger, and the result the
// edge takes home. A new random pair ID each time.
pairing::IssueFunc pairIssueStep(identity::NodeIdentity node, std::string stateDir);

}  // namespace korvane::app::hub
