// The full-port plan: the kernel state that hands every IPv4 packet addressed
// to the hub, on any port but the protected ones and outside special-use
// ranges, to the transparent TCP and UDP proxies. Three operations, applied
// in this order and rolled back in reverse:
//   1. a policy rule: packets with the owned mark look up a private table;
//   2. a local default route in that table, so they are delivered here;
//   3. an exclusive nft table that marks and TPROXYs the traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::firewall {

struct FullPortInput {
  std::string Instance;
  std::string ConfigHash;
  std::uint16_t TCPProxyPort = 0;
  std::uint16_t UDPProxyPort = 0;
  std::vector<std::uint16_t> ProtectedTCPPorts;  // no zero; repeats allowed
  std::vector<std::uint16_t> ProtectedUDPPorts;
  std::uint32_t Mark = 0;
  std::int64_t RouteTable = 0;  // 1..32765, not 253-255
  std::int64_t Priority = 0;    // 1..32765
  bool IPv6 = false;            // must be off
};

inline constexpr std::chrono::minutes kFullPortPlanValidity{15};

base::Result<Plan> BuildFullPortPlan(Time now, const FullPortInput& input);

// The proxy port and the given ports, ascending, without repeats; a zero is
// "protected port cannot be zero".
base::Result<std::vector<std::uint16_t>> normalizedPorts(const std::vector<std::uint16_t>& ports,
                                                         std::uint16_t proxyPort);
// "22, 443, 15001".
std::string portSet(const std::vector<std::uint16_t>& ports);

// "korvane_" + the lower-case hex of the instance's bytes.
std::string fullPortTableName(std::string_view instance);

}  // namespace korvane::firewall
