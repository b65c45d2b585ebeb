/*
 * Decides whether a host and port may be dialled, against prefixes fixed when the policy is built.
 * NewTargetPolicy parses the entries, and Check then lets the first rule that applies decide:
 * port, "localhost", address syntax, loopback, refused classes, and last the prefixes.
 */
#include "internal/base/target_policy.hpp"

#include "internal/base/text.hpp"

namespace korvane::base {

TargetPolicy::TargetPolicy(std::vector<IPPrefix> allowed) : allowed_(std::move(allowed)) {
  for (auto& p : allowed_) p.address.zone.clear();
}

Result<void> TargetPolicy::Check(std::string_view host, std::uint16_t port) const {
  if (port == 0) return Fail(Error("forwarder: target port is zero"));
  if (host == "localhost") return {};
  auto parsed = ParseIP(host);
  if (!parsed) return Fail(Error("forwarder: target hostnames other than localhost are not allowed"));
  const IPAddress addr = parsed->Unmap();
  if (addr.IsLoopback()) return {};
  if (addr.IsUnspecified() || addr.IsMulticast() || addr.IsLinkLocalUnicast() || addr.IsLinkLocalMulticast()) {
    return Fail(Error("forwarder: unsafe target address class"));
  }
  // A zone names a link, which no allowed prefix describes.
  if (addr.zone.empty()) {
    for (const auto& p : allowed_) {
      if (p.Contains(addr)) return {};
    }
  }
  return Fail(Error("forwarder: target is not loopback or allowlisted"));
}

Result<TargetPolicy> NewTargetPolicy(const std::vector<std::string>& entries) {
  std::vector<IPPrefix> allowed;
  for (const auto& e : entries) {
    auto prefix = ParsePrefixOrAddress(e);
    // One bad entry fails the whole list; no partial policy is returned.
    if (!prefix) return Fail(Errorf("forwarder: invalid target CIDR {}", Quote(e)));
    if (prefix->bits == 0) return Fail(Error("forwarder: allow-all target CIDR is forbidden"));
    allowed.push_back(*prefix);
  }
  return TargetPolicy(std::move(allowed));
}

std::string targetAddress(std::string_view host, std::uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace korvane::base
