// Recovering an existing pair on the hub: `pair recovery-create` writes a
// recovery bundle bound to one stored pair and the edge key already admitted
// to it, and `pair recovery-listen` runs the pairing listener for that one
// recovery token. The pair directory and the carrier material are only read:
// the edge comes back with the same key, the same pair ID and a certificate
// reissued under the same carrier CA.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/common/stored_pair.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/config/config.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/exchange_server.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/pairing/token_store.hpp"

namespace korvane::app::hub {

// Each recovery exchange may take this long.
inline constexpr std::chrono::seconds kRecoveryExchangeTimeout{60};

// What one recovery command works from: the configuration and node key, and
// once loadPair has run, the pair as it is stored and cross-checked.
struct recoveryHubState {
  config::Config Config;
  identity::NodeIdentity Node;
  common::storedPairMetadata Record;
  base::Bytes HubCarrierCA;  // DER, the same in both configured certificate files
  pairing::ForwardingPolicy Policy;
};

// Both command words: "pair-recovery-create" and "pair-recovery-listen".
// They hold the pair-state lock from just after loading until they return.
base::Result<void> runPairRecovery(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);

// Configuration, pair ID pattern, existing node key (never created here).
base::Result<recoveryHubState> loadRecoveryHub(const cli::Command& cmd);

// Reads the pair and checks that the configuration still describes it: same
// policy and scope, same endpoint port and carrier server name, the same
// carrier CA in both files. Fills Record, HubCarrierCA and Policy.
base::Result<void> loadPair(recoveryHubState& state, std::string_view pairID);

// A token record must be a recovery token for exactly the loaded pair.
base::Result<void> matchRecord(const recoveryHubState& state, const pairing::Record& record);

// The recovery listener's issue step: the recorded edge key only, the pair
// judged again as it is now, the edge certificate reissued under the existing
// CA. Writes nothing.
pairing::IssueFunc recoveryIssueStep(recoveryHubState state);

}  // namespace korvane::app::hub
