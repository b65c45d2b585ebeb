/*
 * Turns the address a source reports into one parsed IP and, where asked, refuses it unless it is
 * a public IPv4. selectedLocalIPv4 does the reading; requirePublicLocalIPv4 builds on it, passes
 * its errors on unchanged and puts the result to safePublicIPv4.
 */
#include "internal/app/hub/local_ipv4.hpp"

#include "internal/base/ip_address.hpp"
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
  // One rule for both programs: the edge's six-four phases judge their
  // address with it too.
  return base::IsSafePublicIPv4(address, true);
}

}  // namespace korvane::app::hub
