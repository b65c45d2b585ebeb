// The canonical carrier server name: the one host name or IP literal a hub
// carrier certificate is made for and an edge dials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/ip_address.hpp"

namespace korvane::pairing {

// The canonical form of a bare name or IP literal (IPv6 without brackets):
// IP literals in their canonical text, names lower-cased without one
// trailing dot. Callers treat a name as canonical when the result equals it.
base::Result<std::string> ValidateCarrierServerName(std::string_view name);

// The canonical host of an endpoint "host:port" ("[v6]:port" for IPv6).
base::Result<std::string> CarrierServerName(std::string_view hostPort);

// An IPv4 literal in dotted decimal or an IPv6 literal (no zone, no
// brackets). Judge an IPv4-mapped IPv6 address as the IPv4 address it carries
// (the address's own class checks do).
std::optional<base::IPAddress> ParseIPLiteral(std::string_view text);

// True when `host` is an IPv4 or IPv6 literal (no zone, no brackets).
bool IsIPLiteral(std::string_view host);

}  // namespace korvane::pairing
