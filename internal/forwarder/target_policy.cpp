/*
 * Decides which host and port a forwarded stream may reach. A list of addresses and prefixes is
 * parsed once into a policy, and a malformed or zero-length entry fails the whole list. Each check
 * then runs from port to loopback to refused classes to prefixes, without resolving names.
 */
#include "internal/forwarder/target_policy.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace korvane::forwarder {

TargetPolicy::TargetPolicy(std::vector<base::IPPrefix> allowed) : allowed_(std::move(allowed)) {
  // Check compares prefixes only with addresses that carry no zone.
  for (auto& p : allowed_) p.address.zone.clear();
}

base::Result<void> TargetPolicy::Check(std::string_view host, std::uint16_t port) const {
  if (port == 0) return base::Fail(base::Error("forwarder: target port is zero"));
  if (host == "localhost") return {};
  auto parsed = base::ParseIP(host);
  if (!parsed) return base::Fail(base::Error("forwarder: target hostnames other than localhost are not allowed"));
  const base::IPAddress addr = parsed->Unmap();
  if (addr.IsLoopback()) return {};
  if (addr.IsUnspecified() || addr.IsMulticast() || addr.IsLinkLocalUnicast() || addr.IsLinkLocalMulticast()) {
    return base::Fail(base::Error("forwarder: unsafe target address class"));
  }
  // A zone names a link, which no allowed prefix describes.
  if (addr.zone.empty()) {
    for (const auto& p : allowed_) {
      if (p.Contains(addr)) return {};
    }
  }
  return base::Fail(base::Error("forwarder: target is not loopback or allowlisted"));
}

base::Result<TargetPolicy> NewTargetPolicy(const std::vector<std::string>& entries) {
  std::vector<base::IPPrefix> allowed;
  for (const auto& e : entries) {
    auto prefix = base::ParsePrefixOrAddress(e);
    if (!prefix) return base::Fail(base::Errorf("forwarder: invalid target CIDR {}", base::Quote(e)));
    if (prefix->bits == 0) return base::Fail(base::Error("forwarder: allow-all target CIDR is forbidden"));
    allowed.push_back(*prefix);
  }
  return TargetPolicy(std::move(allowed));
}

std::string targetAddress(std::string_view host, std::uint16_t port) {
  // An IPv6 literal needs brackets to set its colons apart from the port's: ::1 and 443 give
  // [::1]:443.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace korvane::forwarder
