// The canonical carrier server name: the one host name or IP literal a hub
// carrier certificate is made for and an edge dials.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace korvane::pairing {

// The canonical form of a bare name or IP literal (IPv6 without brackets):
// IP literals in their canonical text, names lower-cased without one
// trailing dot. Callers treat a name as canonical when the result equals it.
base::Result<std::string> ValidateCarrierServerName(std::string_view name);

// The canonical host of an endpoint "host:port" ("[v6]:port" for IPv6).
base::Result<std::string> CarrierServerName(std::string_view hostPort);

// An IP literal as parsed here: IPv4 is kept in its IPv4-mapped IPv6 form,
// and `v4` is set for IPv4 and IPv4-mapped IPv6 alike, so both are judged as
// the IPv4 address they carry.
struct IPLiteral {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  bool Unspecified() const;
  bool Multicast() const;
  bool LinkLocalUnicast() const;    // 169.254.0.0/16, fe80::/10
  bool LinkLocalMulticast() const;  // 224.0.0.0/24, ff02::/16
};

// An IPv4 literal in dotted decimal or an IPv6 literal (no zone, no brackets).
std::optional<IPLiteral> ParseIPLiteral(std::string_view text);

// True when `host` is an IPv4 or IPv6 literal (no zone, no brackets).
bool IsIPLiteral(std::string_view host);

}  // namespace korvane::pairing
