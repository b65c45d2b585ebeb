// The address this host's routing table picks toward the outside: what both
// programs take as their own public IPv4 where a feature needs one assigned
// locally (full-port forwarding, the six-four tunnel).
#pragma once

#include "internal/base/error.hpp"
#include "internal/transport/carrier.hpp"

namespace korvane::app::common {

// The local address of a UDP socket connected toward 192.0.2.1:9 (a connect
// sends nothing: the kernel only picks the route and the source address).
// The socket error is returned unchanged, e.g. when there is no IPv4 route.
base::Result<transport::NetAddr> routedLocalIPv4();

}  // namespace korvane::app::common
