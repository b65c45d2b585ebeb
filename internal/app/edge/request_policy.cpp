/*
 * Turns a forwarding section into a policy and judges opens by it. Building does the work that can
 * fail and fills either a hash set of complete keys or the full-port fields, so a check is left
 * with plain lookups. The callable handed to the stream handler shares ownership of the policy,
 * which therefore lives at least as long as that callable.
 */
#include "internal/app/edge/request_policy.hpp"

#include <fmt/format.h>

#include "internal/forwarder/port_range.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::edge {

const base::Error ErrForwardingRequestNotConfigured("edge app: forwarding request is not configured");

namespace {

// The map IDs and target the hub's range forwarders put into their opens.
constexpr std::string_view kRangeTarget = "127.0.0.1";
constexpr std::string_view kFullPortTCPMapID = "full-port-tcp";
constexpr std::string_view kFullPortUDPMapID = "full-port-udp";

base::Result<void> refuse() { return base::Fail(ErrForwardingRequestNotConfigured); }

// A port gets a key of its own: TCP port 8001 is stored with the map ID range-tcp-8001, so an open
// that names one port in its ID and another in its target finds no entry.
void addRangeKeys(forwardingRequestPolicy& p, std::string_view network, const std::vector<std::uint16_t>& ports) {
  for (std::uint16_t port : ports) {
    p.exact.insert({std::string(network), fmt::format("range-{}-{}", network, port), std::string(kRangeTarget), port});
  }
}

}  // namespace

std::size_t forwardingRequestKeyHash::operator()(const forwardingRequestKey& k) const {
  std::hash<std::string> h;
  std::size_t seed = h(k.network);
  // Equal keys must hash equally, so this may only read fields that operator== compares. The
  // running seed goes into each step, which makes the order of the fields count.
  for (std::size_t v : {h(k.mapID), h(k.targetHost), std::hash<std::uint16_t>{}(k.targetPort)}) {
    seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

base::Result<void> forwardingRequestPolicy::Check(const protocol::OpenMetadata& open) const {
  if (!fullPort) {
    if (exact.contains({open.Network, open.MapID, open.TargetHost, open.TargetPort})) return {};
    return refuse();
  }
  if (open.TargetHost != fullPortTargetHost) return refuse();
  // Stays null unless network and map ID belong together, so tcp with full-port-udp is refused.
  // The null test below has to come before the lookup through the pointer.
  const std::set<std::uint16_t>* guarded = nullptr;
  if (open.Network == "tcp" && open.MapID == kFullPortTCPMapID) guarded = &protectedTCP;
  if (open.Network == "udp" && open.MapID == kFullPortUDPMapID) guarded = &protectedUDP;
  if (guarded == nullptr || open.TargetPort == 0 || guarded->contains(open.TargetPort)) return refuse();
  return {};
}

base::Result<std::shared_ptr<const forwardingRequestPolicy>> newForwardingRequestPolicy(
    const config::ForwardingConfig& f) {
  auto p = std::make_shared<forwardingRequestPolicy>();
  // Left empty, the policy has no key to match and so refuses every open.
  if (f.Mode == pairing::kPolicyModeDisabled) return p;
  if (f.Mode == pairing::kPolicyModeExplicit) {
    for (std::size_t i = 0; i < f.Maps.size(); ++i) {
      const config::ForwardMap& m = f.Maps[i];
      if (m.Network != "tcp" && m.Network != "udp") {
        return base::Fail(base::WrapPrefix(fmt::format("edge app: forwarding map {}", i),
                                           base::Error("network must be tcp or udp")));
      }
      p->exact.insert({m.Network, m.Name, m.TargetHost, m.TargetPort});
    }
    return p;
  }
  if (f.Mode == pairing::kPolicyModeRange) {
    // A range that covers a protected port or the proxy port fails the whole build here instead of
    // losing that one port.
    auto tcp = forwarder::ExpandRanges(f.TCPRanges, f.ProtectedTCPPorts, f.FullPortTCPProxy);
    if (!tcp) return base::Fail(base::WrapPrefix("edge app: TCP range forwarding policy", tcp.error()));
    auto udp = forwarder::ExpandRanges(f.UDPRanges, f.ProtectedUDPPorts, f.FullPortUDPProxy);
    if (!udp) return base::Fail(base::WrapPrefix("edge app: UDP range forwarding policy", udp.error()));
    addRangeKeys(*p, "tcp", *tcp);
    addRangeKeys(*p, "udp", *udp);
    return p;
  }
  if (f.Mode == pairing::kPolicyModeFullPort) {
    if (f.FullPortTCPProxy == 0 || f.FullPortUDPProxy == 0 || f.FullPortTCPProxy == f.FullPortUDPProxy) {
      return base::Fail(base::Error("edge app: full-port proxy ports must be distinct and non-zero"));
    }
    p->fullPort = true;
    p->fullPortTargetHost = f.EffectiveFullPortTargetHost();
    p->protectedTCP.insert(f.ProtectedTCPPorts.begin(), f.ProtectedTCPPorts.end());
    // The proxy's port counts as protected without being listed: with a TCP proxy on 15001, an
    // open for TCP 15001 is refused.
    p->protectedTCP.insert(f.FullPortTCPProxy);
    p->protectedUDP.insert(f.ProtectedUDPPorts.begin(), f.ProtectedUDPPorts.end());
    p->protectedUDP.insert(f.FullPortUDPProxy);
    return p;
  }
  return base::Fail(base::Error("edge app: forwarding request policy mode is not implemented"));
}

std::function<base::Result<void>(const protocol::OpenMetadata&)> requestPolicyCheck(
    std::shared_ptr<const forwardingRequestPolicy> policy) {
  return [policy = std::move(policy)](const protocol::OpenMetadata& open) -> base::Result<void> {
    if (!policy) return refuse();
    return policy->Check(open);
  };
}

}  // namespace korvane::app::edge
