// The canonical carrier server name: the one host name or IP literal a hub
// carrier certificate is made for and an edge dials.
#pragma once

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

// True when `host` is an IPv4 or IPv6 literal (no zone, no brackets).
bool IsIPLiteral(std::string_view host);

}  // namespace korvane::pairing
