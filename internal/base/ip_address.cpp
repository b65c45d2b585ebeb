/*
 * Parses, classifies and prints IPv4 and IPv6 addresses, and handles prefixes, ports and host:port
 * text. A colon decides which family ParseIP tries, and prefix parsing builds on its result. The
 * loopback, unspecified, multicast and link-local tests unmap first, so an IPv4-mapped IPv6
 * address is judged by the IPv4 address inside it; Contains and IsSafePublicIPv4 do not unmap.
 * Malformed text gives nullopt, or an Error from SplitHostPort.
 */
#include "internal/base/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/base/big_endian.hpp"

namespace korvane::base {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number without sign or leading zero ("0" itself allowed), at most max.
std::optional<long> canonicalDecimal(std::string_view s, long max) {
  // The length limit comes before the loop: ten digits keep v below 10^10, which a 64-bit long
  // holds without overflow.
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 10) return std::nullopt;
  long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v > max) return std::nullopt;
  return v;
}

std::optional<IPAddress> parseIPv4(std::string_view text) {
  // inet_pton refuses leading zeros and anything but four dotted fields.
  if (text.size() > 15) return std::nullopt;
  // Room for the longest dotted quad, 15 characters, and the NUL that inet_pton needs and a
  // string_view need not have.
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IPAddress a;
  a.v4 = true;
  if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IPAddress> parseIPv6(std::string_view text) {
  std::string_view zone;
  // The zone is cut off first because inet_pton takes only the address. "fe80::1%" is refused for
  // its empty zone.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  if (text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IPAddress a;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  a.zone = std::string(zone);
  return a;
}

}  // namespace

bool IPAddress::Is4In6() const {
  if (v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

// Takes the last four bytes of ::ffff:a.b.c.d as an IPv4 address and drops the zone; other
// addresses come back unchanged.
IPAddress IPAddress::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddress a;
  a.v4 = true;
  std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
  return a;
}

bool IPAddress::IsLoopback() const {
  IPAddress a = Unmap();
  if (a.v4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool IPAddress::IsUnspecified() const {
  IPAddress a = Unmap();
  int n = a.v4 ? 4 : 16;
  for (int i = 0; i < n; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

bool IPAddress::IsMulticast() const {
  IPAddress a = Unmap();
  if (a.v4) return (a.bytes[0] & 0xf0) == 0xe0;
  return a.bytes[0] == 0xff;
}

bool IPAddress::IsLinkLocalUnicast() const {
  IPAddress a = Unmap();
  if (a.v4) return a.bytes[0] == 169 && a.bytes[1] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 through febf match.
  return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

bool IPAddress::IsLinkLocalMulticast() const {
  IPAddress a = Unmap();
  if (a.v4) return a.bytes[0] == 224 && a.bytes[1] == 0 && a.bytes[2] == 0;
  // Only the low four bits, the scope, are compared; the flag bits above them may differ, so
  // ff12::1 matches as ff02::1 does.
  return a.bytes[0] == 0xff && (a.bytes[1] & 0x0f) == 0x02;
}

std::string IPAddress::String() const {
  if (v4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = LoadBE16(bytes.data() + 2 * i);
  // RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Stops on the run's last group, since the loop's ++i takes the final step. For 2001:db8::1
      // the run starts at 2 with length 5, so i becomes 6 and the next group printed is 7.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton stops at a NUL: "1.2.3.4\0x" would read as 1.2.3.4.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  return parseIPv4(text);
}

// Families must match, so a mapped IPv6 address is not inside an IPv4 prefix. Zones are not
// compared.
bool IPPrefix::Contains(const IPAddress& a) const {
  if (a.v4 != address.v4) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a.bytes[i] != address.bytes[i]) return false;
  }
  int rest = bits % 8;
  // Also keeps the index below in range: a /128 has full == 16, one past the last address byte.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  // Only `a` is masked, so the prefix's own host bits must already be zero, as ParsePrefix leaves
  // them.
  return (a.bytes[full] & mask) == address.bytes[full];
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash);
  // A zone has no place in a prefix.
  if (addrText.find('%') != std::string_view::npos) return std::nullopt;
  auto addr = ParseIP(addrText);
  if (!addr) return std::nullopt;
  int maxBits = addr->v4 ? 32 : 128;
  auto bits = canonicalDecimal(text.substr(slash + 1), maxBits);
  if (!bits) return std::nullopt;
  IPPrefix p;
  p.bits = static_cast<int>(*bits);
  p.address = *addr;
  int n = addr->v4 ? 4 : 16;
  for (int i = 0; i < n; ++i) {
    int keep = p.bits - 8 * i;
    if (keep >= 8) continue;
    p.address.bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
  return p;
}

std::optional<IPPrefix> ParsePrefixOrAddress(std::string_view text) {
  if (auto p = ParsePrefix(text)) return p;
  auto a = ParseIP(text);
  if (!a) return std::nullopt;
  IPPrefix p;
  p.address = *a;
  p.address.zone.clear();
  // A bare address becomes a prefix that covers just itself.
  p.bits = a->v4 ? 32 : 128;
  return p;
}

Result<HostPort> SplitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", s, why)); };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  auto i = s.rfind(':');
  if (i == std::string_view::npos) return fail(missingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (s[0] == '[') {
    // The first ']' must come just before the last ':'.
    auto end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail(missingPort);
    // "[::1]:80:90" has a colon right after the bracket but not the last one, so it has too many
    // colons; "[::1]x:80" counts as a missing port.
    if (end + 1 != i) return fail(s[end + 1] == ':' ? tooManyColons : missingPort);
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(tooManyColons);
  }
  // j and k start the searches past the bracket pair already accepted, so what these find is a
  // stray one in the host or port.
  if (s.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not checked here: "host:" gives an empty one, and names pass too.
  return HostPort{std::string(host), std::string(s.substr(i + 1))};
}

// A colon marks an IPv6 literal, which needs brackets for SplitHostPort to find the port. `host`
// must come without them.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Refuses 0 as well as forms such as "080" and "+80", so each port has one accepted spelling.
std::optional<std::uint16_t> ParseCanonicalPort(std::string_view text) {
  auto v = canonicalDecimal(text, 65535);
  if (!v || *v < 1) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

bool IsSafePublicIPv4(const IPAddress& a, bool refuseSixToFourRelay) {
  // A mapped IPv6 address is refused too; callers that want its IPv4 part judged must Unmap first.
  if (!a.v4) return false;
  if (a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsLinkLocalUnicast()) return false;
  if (a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255) return false;
  struct Special {
    std::array<std::uint8_t, 4> net;
    int bits;
  };
  static constexpr std::array<Special, 15> kSpecial = {{
      {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10},   {{127, 0, 0, 0}, 8},
      {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},  {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
      {{192, 88, 99, 0}, 24}, {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15},   {{198, 51, 100, 0}, 24},
      {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 4},    {{240, 0, 0, 0}, 4},
  }};
  const std::uint32_t addr = LoadBE32(a.bytes.data());
  for (const auto& s : kSpecial) {
    if (!refuseSixToFourRelay && s.net == std::array<std::uint8_t, 4>{192, 88, 99, 0}) continue;
    const std::uint32_t net = LoadBE32(s.net.data());
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - s.bits);
    if ((addr & mask) == net) return false;
  }
  return true;
}

}  // namespace korvane::base
