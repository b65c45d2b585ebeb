// IP address and prefix literals, host:port texts and the public-address
// rule, as both programs read them: the configuration check, the edge's
// target allow-list and endpoint override, the hub's address checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace korvane::base {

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
// literal with an optional non-empty "%zone"; never a text with a NUL byte.
std::optional<IPAddress> ParseIP(std::string_view text);

struct IPPrefix {
  IPAddress address;  // masked to the network, no zone
  int bits = 0;
  // Same family and inside the prefix (an IPv6 zone is ignored).
  bool Contains(const IPAddress& a) const;
};

// "a.b.c.d/n" or "ipv6/n" (bits in canonical decimal); host bits are masked off.
std::optional<IPPrefix> ParsePrefix(std::string_view text);
// An allow-list entry: a prefix, or a single address as the prefix of its
// full length (/32 or /128) with its zone dropped.
std::optional<IPPrefix> ParsePrefixOrAddress(std::string_view text);

// Splits "host:port" at the last colon, an IPv6 host in brackets; no stray
// brackets or colons. Host and port may be empty (":80", "host:"). Failures
// read "address <text>: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address" or
// "... unexpected ']' in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view text);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The text of a number 1..65535 in plain decimal (no sign, no leading zero),
// and its value.
std::optional<std::uint16_t> ParseCanonicalPort(std::string_view text);
inline bool IsCanonicalPort(std::string_view text) { return ParseCanonicalPort(text).has_value(); }

// Whether an address may be a node's public IPv4 address: a plain 4-byte
// IPv4 address (an IPv4-mapped IPv6 address does not count), global unicast
// (not unspecified, loopback, multicast, link-local or 255.255.255.255), and
// outside the special-purpose prefixes 0/8, 10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.0.0/24, 192.0.2/24, 192.168/16, 198.18/15,
// 198.51.100/24, 203.0.113/24, 224/4 and 240/4. The retired 6to4 relay
// anycast prefix 192.88.99.0/24 is refused too when `refuseSixToFourRelay`
// is set: the hub's own address checks and the six-four tunnel refuse it,
// the edge's endpoint override accepts it.
bool IsSafePublicIPv4(const IPAddress& address, bool refuseSixToFourRelay);

}  // namespace korvane::base
