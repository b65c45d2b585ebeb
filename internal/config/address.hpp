// IP addresses, prefixes and host:port texts as the configuration check reads
// them. Shared with whoever must agree with the check on what an address or
// an allow-list entry means (the edge's target allow-list).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::config {

struct IPAddress {
  bool v4 = false;
  // IPv4 in the first four bytes; IPv6 in all sixteen.
  std::array<std::uint8_t, 16> bytes{};
  std::string zone;  // IPv6 only; empty when absent

  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; the address itself otherwise.
  IPAddress Unmap() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  // Dotted IPv4, or RFC 5952 IPv6 (lower case, longest zero run compressed), with "%zone".
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

// An IPv4 literal (four decimal fields without leading zeros) or an IPv6
// literal with an optional non-empty "%zone".
std::optional<IPAddress> ParseIP(std::string_view text);

struct IPPrefix {
  IPAddress address;  // masked to the network, no zone
  int bits = 0;
  // Same family and inside the prefix (an IPv6 zone is ignored).
  bool Contains(const IPAddress& a) const;
};

// "a.b.c.d/n" or "ipv6/n" (bits in canonical decimal); host bits are masked off.
std::optional<IPPrefix> ParsePrefix(std::string_view text);

// An allow-list: each entry a prefix, or a single address (/32 or /128, zone
// dropped). Entries that are neither yield "invalid CIDR: <entry>" and are skipped.
struct PrefixList {
  std::vector<IPPrefix> prefixes;
  std::vector<std::string> problems;
};
PrefixList ParsePrefixes(const std::vector<std::string>& entries);

// Whether a stream target host is acceptable: exactly "localhost", or an IP
// literal that is loopback, or (never when unspecified, multicast or
// link-local) inside one of the prefixes. Host names are refused.
bool TargetHostAllowed(std::string_view host, const std::vector<IPPrefix>& prefixes);

// Splits "host:port" at the last colon, an IPv6 host in brackets, with the
// rules of the usual host:port splitter (no stray brackets or colons).
// nullopt when the text does not split.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view text);

// The text of a number 1..65535 in plain decimal (no sign, no leading zero).
bool IsCanonicalPort(std::string_view text);

}  // namespace korvane::config
