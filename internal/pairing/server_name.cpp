#include "internal/pairing/server_name.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/config/address.hpp"

namespace korvane::pairing {

namespace {

const char* const kInvalidName = "pairing: carrier server name is invalid";
const char* const kInexactEndpoint = "pairing: carrier endpoint must contain an exact host and numeric port";
const char* const kUnsafeHost = "pairing: carrier endpoint host is unsafe";
const char* const kInvalidHostname = "pairing: carrier endpoint hostname is invalid";

using IP = IPLiteral;

// Dotted decimal for IPv4 (mapped included), else RFC 5952: the text the
// configuration check prints for the same address.
std::string canonicalText(const IP& ip) {
  config::IPAddress a;
  a.v4 = ip.v4;
  if (ip.v4) {
    std::copy_n(ip.bytes.begin() + 12, 4, a.bytes.begin());
  } else {
    a.bytes = ip.bytes;
  }
  return a.String();
}

bool numericPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

// host and port as the usual "host:port" / "[host]:port" split reads them.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(host, port);
}

}  // namespace

std::optional<IPLiteral> ParseIPLiteral(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IPLiteral ip;
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, v4.data(), 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    static constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), mapped.data(), mapped.size()) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IPLiteral::Unspecified() const {
  if (v4) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  for (auto x : bytes) {
    if (x != 0) return false;
  }
  return true;
}

bool IPLiteral::Multicast() const { return v4 ? (bytes[12] & 0xf0) == 0xe0 : bytes[0] == 0xff; }

bool IPLiteral::LinkLocalUnicast() const {
  return v4 ? (bytes[12] == 169 && bytes[13] == 254) : (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

bool IPLiteral::LinkLocalMulticast() const {
  return v4 ? (bytes[12] == 224 && bytes[13] == 0 && bytes[14] == 0) : (bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02);
}

bool IsIPLiteral(std::string_view host) { return ParseIPLiteral(host).has_value(); }

base::Result<std::string> CarrierServerName(std::string_view hostPort) {
  auto split = splitHostPort(hostPort);
  if (!split || split->first.empty() || split->first.find('%') != std::string_view::npos ||
      !numericPort(split->second)) {
    return base::Fail(base::Error(kInexactEndpoint));
  }
  std::string_view host = split->first;
  if (host.back() == '.') host.remove_suffix(1);
  if (auto ip = ParseIPLiteral(host)) {
    if (ip->Unspecified() || ip->Multicast()) return base::Fail(base::Error(kUnsafeHost));
    return canonicalText(*ip);
  }
  if (host.empty() || host.size() > 253 || host.find_first_of(std::string_view(" \t\r\n\0*", 6)) != std::string_view::npos) {
    return base::Fail(base::Error(kInvalidHostname));
  }
  return base::ToLowerASCII(host);
}

base::Result<std::string> ValidateCarrierServerName(std::string_view name) {
  if (name.empty() || base::TrimSpace(name) != name || name.find('%') != std::string_view::npos) {
    return base::Fail(base::Error(kInvalidName));
  }
  std::string hostPort =
      name.find(':') != std::string_view::npos ? fmt::format("[{}]:1", name) : fmt::format("{}:1", name);
  return CarrierServerName(hostPort);
}

}  // namespace korvane::pairing
