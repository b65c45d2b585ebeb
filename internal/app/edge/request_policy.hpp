// Which streams the pair forwards: every stream the hub opens is judged by
// its open metadata against the forwarding section adopted from the
// hub-signed pair policy, before its target is looked at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/protocol/metadata.hpp"

namespace korvane::app::edge {

// "edge app: forwarding request is not configured": every refusal.
extern const base::Error ErrForwardingRequestNotConfigured;

struct forwardingRequestKey {
  std::string network;
  std::string mapID;
  std::string targetHost;
  std::uint16_t targetPort = 0;

  bool operator==(const forwardingRequestKey&) const = default;
};

struct forwardingRequestKeyHash {
  std::size_t operator()(const forwardingRequestKey& k) const;
};

// Built once per serve run and only read afterwards, so Check needs no lock.
struct forwardingRequestPolicy {
  std::unordered_set<forwardingRequestKey, forwardingRequestKeyHash> exact;  // outside full-port mode
  bool fullPort = false;
  std::string fullPortTargetHost;
  std::set<std::uint16_t> protectedTCP;
  std::set<std::uint16_t> protectedUDP;

  // Nothing when the open is one the pair forwards, else
  // ErrForwardingRequestNotConfigured. Texts compare byte for byte.
  base::Result<void> Check(const protocol::OpenMetadata& open) const;
};

// The policy of an adopted forwarding section: "disabled" refuses everything,
// "explicit" accepts exactly its maps, "range" the ranges' ports on
// 127.0.0.1 under the map IDs the hub's range forwarders use, "full_port"
// any unprotected port of the one target host.
base::Result<std::shared_ptr<const forwardingRequestPolicy>> newForwardingRequestPolicy(
    const config::ForwardingConfig& forwarding);

// The request check the stream handler calls: the policy's Check, and a
// refusal of every open when there is no policy.
std::function<base::Result<void>(const protocol::OpenMetadata&)> requestPolicyCheck(
    std::shared_ptr<const forwardingRequestPolicy> policy);

}  // namespace korvane::app::edge
