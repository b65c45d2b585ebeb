// The edge's target allow-list: which hosts a stream may be connected to.
// Loopback and "localhost" always; other addresses only inside an allowed
// prefix, and never the unspecified, multicast or link-local ones. It lives
// here so the configuration check judges targets by the same rule without
// reaching the forwarder; its texts keep the forwarder's prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/ip_address.hpp"

namespace korvane::base {

class TargetPolicy {
 public:
  // Loopback targets and "localhost" only.
  TargetPolicy() = default;
  // The given prefixes as allowed (masked, zones dropped); an allow-all
  // prefix is not refused here (NewTargetPolicy does that).
  explicit TargetPolicy(std::vector<IPPrefix> allowed);

  // Nothing when the target may be dialled, else one of
  // "forwarder: target port is zero",
  // "forwarder: target hostnames other than localhost are not allowed",
  // "forwarder: unsafe target address class",
  // "forwarder: target is not loopback or allowlisted".
  // An IPv4-mapped IPv6 address is judged as its IPv4 address.
  Result<void> Check(std::string_view host, std::uint16_t port) const;

  const std::vector<IPPrefix>& Allowed() const { return allowed_; }

 private:
  std::vector<IPPrefix> allowed_;
};

// Each entry a prefix or a single address (zone dropped). A prefix of
// length 0 fails with "forwarder: allow-all target CIDR is forbidden".
Result<TargetPolicy> NewTargetPolicy(const std::vector<std::string>& entries);

// "host:port", with brackets around a host that holds a colon.
std::string targetAddress(std::string_view host, std::uint16_t port);

}  // namespace korvane::base
