// The address this host's routing table would use toward the internet, and
// whether it is a public IPv4 address: full-port forwarding and the six-four
// phases need one assigned locally (not behind a provider's NAT).
#pragma once

#include <functional>

#include "internal/app/common/routed_address.hpp"
#include "internal/base/error.hpp"
#include "internal/config/address.hpp"
#include "internal/transport/carrier.hpp"

namespace korvane::app::hub {

// A source of one network address: routedLocalIPv4 in production, a stand-in
// in tests.
using AddressSource = std::function<base::Result<transport::NetAddr>()>;

// The routed local address (shared with the edge's six-four phases).
using common::routedLocalIPv4;

// The source's address as one canonical IP (IPv4 in dotted form even when
// held as IPv4-mapped IPv6; not required to be IPv4).
// "hub app: select routed local address for required IPv4: %w" when the
// source fails; "hub app: routed local address is not a canonical IP address".
base::Result<config::IPAddress> selectedLocalIPv4(const AddressSource& source);

// Fails unless the selected address is a safe public IPv4 address.
base::Result<void> requirePublicLocalIPv4(const AddressSource& source);

// A 4-byte IPv4 global unicast address outside every private, shared,
// reserved and documentation range. IPv4-mapped IPv6 and IPv6 are not.
bool safePublicIPv4(const config::IPAddress& address);

}  // namespace korvane::app::hub
