/*
 * Turns a loaded configuration into a full-port firewall plan and prints it. PrintFullPortPlan
 * loads the file and calls BuildFullPortPlan, which gathers the identifiers derived from the node
 * name, the protected ports and a hash of the file bytes, then hands them to the firewall builder.
 * Errors go back to the caller before anything is printed.
 */
#include "internal/app/common/full_port_plan.hpp"

#include <algorithm>
#include <set>

#include "internal/app/common/role_config.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/config/address.hpp"
#include "internal/firewall/full_port.hpp"
#include "internal/transport/net_address.hpp"

namespace korvane::app::common {

// M fits in 16 bits, so the OR leaves the 0x4b prefix intact, and E keeps table and priority
// within 20000 to 20999. For "hub-main", E is 781 and M is 0xdf2c, giving table 20781 and mark
// 0x4bdf2c. Different names can share a value.
FullPortIdentifiers fullPortIdentifiers(std::string_view nodeName) {
  const base::Sha256Digest d = base::Sha256(base::AsBytes(nodeName));
  const std::int64_t e = (std::int64_t{d[0]} * 256 + d[1]) % 1000;
  const std::uint32_t m = std::uint32_t{d[2]} * 256 + d[3];
  return FullPortIdentifiers{0x4b0000u | m, 20000 + e, 20000 + e};
}

base::Result<ProtectedPorts> fullPortProtectedPorts(const config::Config& cfg) {
  std::set<std::uint16_t> tcp, udp;
  for (std::uint16_t port : cfg.Forwarding.ProtectedTCPPorts) {
    if (port == 0) return base::Fail(base::Error("app: protected TCP port cannot be zero"));
    tcp.insert(port);
  }
  for (std::uint16_t port : cfg.Forwarding.ProtectedUDPPorts) {
    if (port == 0) return base::Fail(base::Error("app: protected UDP port cannot be zero"));
    udp.insert(port);
  }
  // Carrier ports are never intercepted, whichever protocol the carrier runs on.
  for (const config::Endpoint& endpoint : cfg.Transport.Endpoints) {
    auto split = transport::splitHostPort(endpoint.Address);
    if (!split) {
      return base::Fail(base::Wrapf(split.error(), "app: carrier endpoint {} has no canonical port: {}",
                                    base::Quote(endpoint.Name), split.error()));
    }
    // Has to come before std::stoul, which would read "0443" as 443 and throws on text that is not
    // a number.
    if (!config::IsCanonicalPort(split->second)) {
      return base::Fail(base::Errorf("app: carrier endpoint {} has a noncanonical port", base::Quote(endpoint.Name)));
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(split->second));
    tcp.insert(port);
    udp.insert(port);
  }
  // The sets have already sorted the ports and dropped repeats: TCP 8443 and 22 with a carrier on
  // 443 give TCP 22, 443, 8443 and UDP 443.
  return ProtectedPorts{{tcp.begin(), tcp.end()}, {udp.begin(), udp.end()}};
}

base::Result<firewall::Plan> BuildFullPortPlan(std::string_view raw, bool ipv6, firewall::Time now,
                                               const config::Config& cfg) {
  if (cfg.Forwarding.Mode != "full_port") {
    return base::Fail(base::Error("app: full-port plan requires forwarding.mode=full_port"));
  }
  const FullPortIdentifiers ids = fullPortIdentifiers(cfg.Node.Name);
  auto ports = fullPortProtectedPorts(cfg);
  if (!ports) return base::Fail(ports.error());
  firewall::FullPortInput in;
  in.Instance = cfg.Node.Name;
  // Hashes the file bytes, not the decoded values, so even an added comment line changes the hash
  // while the identifiers stay the same.
  in.ConfigHash = ConfigHash(raw);
  in.TCPProxyPort = cfg.Forwarding.FullPortTCPProxy;
  in.UDPProxyPort = cfg.Forwarding.FullPortUDPProxy;
  in.ProtectedTCPPorts = std::move(ports->TCP);
  in.ProtectedUDPPorts = std::move(ports->UDP);
  in.Mark = ids.Mark;
  in.RouteTable = ids.RouteTable;
  in.Priority = ids.Priority;
  in.IPv6 = ipv6;
  return firewall::BuildFullPortPlan(now, in);
}

base::Result<void> PrintFullPortPlan(std::string_view configPath, std::string_view binaryRole, bool ipv6, bool json,
                                     cli::Writer& out, firewall::Time now) {
  auto loaded = LoadRoleConfig(configPath, binaryRole);
  if (!loaded) return base::Fail(loaded.error());
  // Checked here as well as in BuildFullPortPlan so that the command's error speaks of a dry-run.
  if (loaded->Config.Forwarding.Mode != "full_port") {
    return base::Fail(base::Error("app: full-port dry-run requires forwarding.mode=full_port"));
  }
  auto plan = BuildFullPortPlan(loaded->Raw, ipv6, now, loaded->Config);
  if (!plan) return base::Fail(plan.error());
  if (json) return cli::WriteJSON(out, [&](base::JsonWriter& w) { firewall::WritePlanJSON(w, *plan); });
  return out.Write(plan->Diff());
}

}  // namespace korvane::app::common
