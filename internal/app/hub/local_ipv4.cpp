#include "internal/app/hub/local_ipv4.hpp"

#include <array>

#include "internal/transport/net_address.hpp"

namespace korvane::app::hub {

base::Result<config::IPAddress> selectedLocalIPv4(const AddressSource& source) {
  auto addr = source();
  if (!addr) return base::Fail(base::WrapPrefix("hub app: select routed local address for required IPv4", addr.error()));
  std::string text;
  if (addr->network == "tcp" || addr->network == "udp") {
    auto ip = addr->ip;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    text = ip.to_string();
  } else if (!addr->network.empty()) {
    auto split = transport::splitHostPort(addr->text);
    text = split ? split->first : addr->text;
  }
  auto parsed = config::ParseIP(text);
  if (!parsed) return base::Fail(base::Error("hub app: routed local address is not a canonical IP address"));
  return *parsed;
}

base::Result<void> requirePublicLocalIPv4(const AddressSource& source) {
  auto ip = selectedLocalIPv4(source);
  if (!ip) return base::Fail(ip.error());
  if (!safePublicIPv4(*ip)) {
    return base::Fail(base::Error(
        "hub app: full-port mode requires a public IPv4 assigned locally; provider-NAT/private guest addresses are "
        "rejected"));
  }
  return {};
}

bool safePublicIPv4(const config::IPAddress& address) {
  if (!address.v4) return false;
  const auto& b = address.bytes;
  const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  if (v == 0 || v == 0xffffffffu || address.IsLoopback() || address.IsMulticast() || address.IsLinkLocalUnicast()) {
    return false;
  }
  struct Prefix {
    std::uint32_t net;
    int bits;
  };
  static constexpr std::array<Prefix, 15> kNotPublic = {{
      {0x00000000, 8},   // 0.0.0.0/8
      {0x0a000000, 8},   // 10.0.0.0/8
      {0x64400000, 10},  // 100.64.0.0/10
      {0x7f000000, 8},   // 127.0.0.0/8
      {0xa9fe0000, 16},  // 169.254.0.0/16
      {0xac100000, 12},  // 172.16.0.0/12
      {0xc0000000, 24},  // 192.0.0.0/24
      {0xc0000200, 24},  // 192.0.2.0/24
      {0xc0586300, 24},  // 192.88.99.0/24
      {0xc0a80000, 16},  // 192.168.0.0/16
      {0xc6120000, 15},  // 198.18.0.0/15
      {0xc6336400, 24},  // 198.51.100.0/24
      {0xcb007100, 24},  // 203.0.113.0/24
      {0xe0000000, 4},   // 224.0.0.0/4
      {0xf0000000, 4},   // 240.0.0.0/4
  }};
  for (const auto& p : kNotPublic) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - p.bits);
    if ((v & mask) == p.net) return false;
  }
  return true;
}

}  // namespace korvane::app::hub
