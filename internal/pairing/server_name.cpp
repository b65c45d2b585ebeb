/*
 * Brings a host name or IP literal to one fixed spelling. A bare name is screened first and then
 * joined with a filler port, so it runs through the same steps as a full endpoint: split, port
 * check, trailing dot, IP literal, and last the host name rules.
 */
#include "internal/pairing/server_name.hpp"

#include "internal/base/text.hpp"

namespace korvane::pairing {

namespace {

const char* const kInvalidName = "pairing: carrier server name is invalid";
const char* const kInexactEndpoint = "pairing: carrier endpoint must contain an exact host and numeric port";
const char* const kUnsafeHost = "pairing: carrier endpoint host is unsafe";
const char* const kInvalidHostname = "pairing: carrier endpoint hostname is invalid";

// Five digits at most keep the sum below 100000, far from overflow; 70000 then fails the last
// check, while 0 passes.
bool numericPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::optional<base::IPAddress> ParseIPLiteral(std::string_view text) {
  auto ip = base::ParseIP(text);
  if (!ip || !ip->zone.empty()) return std::nullopt;
  return ip;
}

bool IsIPLiteral(std::string_view host) { return ParseIPLiteral(host).has_value(); }

base::Result<std::string> CarrierServerName(std::string_view hostPort) {
  auto split = base::SplitHostPort(hostPort);
  if (!split || split->host.empty() || split->host.find('%') != std::string::npos || !numericPort(split->port)) {
    return base::Fail(base::Error(kInexactEndpoint));
  }
  std::string_view host = split->host;
  // Only one dot goes, so "." becomes empty and is refused below as a host name.
  if (host.back() == '.') host.remove_suffix(1);
  if (auto ip = ParseIPLiteral(host)) {
    if (ip->IsUnspecified() || ip->IsMulticast()) return base::Fail(base::Error(kUnsafeHost));
    // Dotted decimal for IPv4 (mapped included), else RFC 5952: the text the
    // configuration check prints for the same address.
    return ip->Unmap().String();
  }
  // The length 6 is passed because the set contains a NUL, where a plain literal would end.
  if (host.empty() || host.size() > 253 || host.find_first_of(std::string_view(" \t\r\n\0*", 6)) != std::string_view::npos) {
    return base::Fail(base::Error(kInvalidHostname));
  }
  return base::ToLowerASCII(host);
}

base::Result<std::string> ValidateCarrierServerName(std::string_view name) {
  if (name.empty() || base::TrimSpace(name) != name || name.find('%') != std::string_view::npos) {
    return base::Fail(base::Error(kInvalidName));
  }
  return CarrierServerName(base::JoinHostPort(name, "1"));
}

}  // namespace korvane::pairing
