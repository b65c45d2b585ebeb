// The completed pair as the hub's six-four phases see it: one consistent
// picture of the node key, the pair record turned into its binding, the pair
// policy of the current configuration, the routed public IPv4 and the phase
// store, loaded before anything is signed or verified against the pair.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/app/hub/local_ipv4.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/sixfourstate/store.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/config.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/sixfour/binding.hpp"

namespace korvane::app::hub {

// The most entries of <state_dir>/pairs a pair selection reads.
inline constexpr std::size_t kMaxSixFourPairEntries = 256;

struct hubSixFourPair {
  config::Config Config;
  std::optional<identity::NodeIdentity> Identity;  // always set on success
  std::string HubKeyHash;
  sixfourstate::Store Store;
  sixfour::PairBinding Binding;
  pairing::ForwardingPolicy Policy;
  std::string PublicIPv4;  // canonical dotted text
};

// Loads the pair named by --pair-id (or the only completed one) through the
// serve preflight of the command's configuration; the node key must exist
// already. `source` gives the routed local address.
base::Result<hubSixFourPair> loadHubSixFourPair(const cli::Command& cmd, const AddressSource& source = routedLocalIPv4);

// The only completed pair under <state_dir>/pairs, found without following
// links and reading at most 257 entries.
base::Result<std::string> selectHubSixFourPair(const config::Config& cfg);

// The routed public IPv4 must still be `expected`, right before a signature.
base::Result<void> requireSameHubIPv4(std::string_view expected, const AddressSource& source = routedLocalIPv4);

// The binding of a stored pair record.
sixfour::PairBinding hubPairBinding(const common::storedPairMetadata& record);

}  // namespace korvane::app::hub
