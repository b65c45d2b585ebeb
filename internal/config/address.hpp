// IP addresses, prefixes and host:port texts as the configuration check reads
// them. The address forms themselves are base's (one implementation for both
// programs); the allow-list parsing and the target rule are the check's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ip_address.hpp"

namespace korvane::config {

using base::HostPort;
using base::IPAddress;
using base::IPPrefix;
using base::IsCanonicalPort;
using base::ParseIP;
using base::ParsePrefix;
using base::SplitHostPort;

// An allow-list: each entry a prefix, or a single address (/32 or /128, zone
// dropped). Entries that are neither yield "invalid CIDR: <entry>" and are skipped.
struct PrefixList {
  std::vector<IPPrefix> prefixes;
  std::vector<std::string> problems;
};
PrefixList ParsePrefixes(const std::vector<std::string>& entries);

// Whether a stream target host is acceptable: the edge's target rule
// (base::TargetPolicy) over these prefixes: exactly "localhost", or an
// IP literal (IPv4-mapped judged as IPv4) that is loopback, or, never when
// unspecified, multicast or link-local, inside one of the prefixes. Host
// names are refused.
bool TargetHostAllowed(std::string_view host, const std::vector<IPPrefix>& prefixes);

}  // namespace korvane::config
