// The address this host's routing table picks toward the outside: what both
// programs take as their own public IPv4 where a feature needs one assigned
// locally (full-port forwarding, the six-four tunnel).
#pragma once

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/transport/carrier.hpp"

namespace korvane::app::common {

// The destination the route is looked up for: a documentation address, so
// the lookup follows the default route, and no packet is ever sent to it.
inline constexpr std::string_view kRoutedProbeAddress = "192.0.2.1";

// The local address of a UDP socket connected toward 192.0.2.1:9 (a connect
// sends nothing: the kernel only picks the route and the source address).
// The socket error is returned unchanged, e.g. when there is no IPv4 route.
base::Result<transport::NetAddr> routedLocalIPv4();

}  // namespace korvane::app::common
