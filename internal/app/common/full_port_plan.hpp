// The full-port plan of a node's configuration, and the `plan full-port`
// command that shows it without applying anything. The hub's network restore
// rebuilds the same plan, so both derive one mark, route table and priority
// for a node name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cli/io.hpp"
#include "internal/config/config.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::app::common {

// From SHA-256 D of the node name: E = (D[0]*256 + D[1]) mod 1000 and
// M = D[2]*256 + D[3]; mark 0x4b0000 | M, route table and priority 20000 + E.
struct FullPortIdentifiers {
  std::uint32_t Mark = 0;
  std::int64_t RouteTable = 0;
  std::int64_t Priority = 0;
};
FullPortIdentifiers fullPortIdentifiers(std::string_view nodeName);

// The protected ports: the configured ones plus every carrier endpoint's port
// (in both lists, whatever protocol the carrier uses), ascending, no repeats.
struct ProtectedPorts {
  std::vector<std::uint16_t> TCP;
  std::vector<std::uint16_t> UDP;
};
base::Result<ProtectedPorts> fullPortProtectedPorts(const config::Config& cfg);

// The full-port plan of the configuration whose file bytes are `raw`.
base::Result<firewall::Plan> BuildFullPortPlan(std::string_view raw, bool ipv6, firewall::Time now,
                                               const config::Config& cfg);

// Loads the configuration for the role, builds the plan and writes it as JSON
// or as its readable diff. Nothing is applied and nothing is written to disk.
base::Result<void> PrintFullPortPlan(std::string_view configPath, std::string_view binaryRole, bool ipv6, bool json,
                                     cli::Writer& out, firewall::Time now);

}  // namespace korvane::app::common
