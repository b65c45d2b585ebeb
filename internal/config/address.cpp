/*
 * Reads allow-list entries and puts target hosts to base::TargetPolicy, which is built anew for
 * each check.
 */
#include "internal/config/address.hpp"

#include "internal/base/target_policy.hpp"

namespace korvane::config {

PrefixList ParsePrefixes(const std::vector<std::string>& entries) {
  PrefixList out;
  for (const auto& e : entries) {
    if (auto p = base::ParsePrefixOrAddress(e)) {
      out.prefixes.push_back(*p);
    } else {
      // The loop goes on, so one call reports every bad entry.
      out.problems.push_back("invalid CIDR: " + e);
    }
  }
  return out;
}

bool TargetHostAllowed(std::string_view host, const std::vector<IPPrefix>& prefixes) {
  // Any port: the check is about the host.
  return base::TargetPolicy(prefixes).Check(host, 1).has_value();
}

}  // namespace korvane::config
