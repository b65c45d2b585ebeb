#include "internal/sixfour/values.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "internal/base/text.hpp"

namespace korvane::sixfour {

namespace {

struct Prefix {
  std::uint32_t network;
  std::uint32_t mask;
};

// Parses "a.b.c.d/n" at start-up; a table entry that does not parse is a
// fault of the program, not of its input.
Prefix mustPrefix(const char* cidr) {
  std::string_view text(cidr);
  auto slash = text.find('/');
  std::string addr(text.substr(0, slash));
  in_addr a{};
  int bits = slash == std::string_view::npos ? -1 : std::atoi(cidr + slash + 1);
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || bits < 0 || bits > 32) std::abort();
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  std::uint32_t network = ntohl(a.s_addr);
  if ((network & mask) != network) std::abort();
  return {network, mask};
}

const std::array<Prefix, 15>& mustPrefixes() {
  static const std::array<Prefix, 15> table = {
      mustPrefix("0.0.0.0/8"),      mustPrefix("10.0.0.0/8"),     mustPrefix("100.64.0.0/10"),
      mustPrefix("127.0.0.0/8"),    mustPrefix("169.254.0.0/16"), mustPrefix("172.16.0.0/12"),
      mustPrefix("192.0.0.0/24"),   mustPrefix("192.0.2.0/24"),   mustPrefix("192.88.99.0/24"),
      mustPrefix("192.168.0.0/16"), mustPrefix("198.18.0.0/15"),  mustPrefix("198.51.100.0/24"),
      mustPrefix("203.0.113.0/24"), mustPrefix("224.0.0.0/4"),    mustPrefix("240.0.0.0/4"),
  };
  return table;
}

// Parsed when the program starts, so a broken table stops it at once.
[[maybe_unused]] const bool prefixesParsed = !mustPrefixes().empty();

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool hashText(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validHash(std::string_view s) { return hashText(s) && s != kZeroHash; }

bool validTXID(std::string_view s) {
  auto decoded = base::DecodeBase64URLCanonical(s);
  return decoded && decoded->size() == 32;
}

bool validIPv4(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  std::string text(s);
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  char rendered[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a, rendered, sizeof rendered) == nullptr || text != rendered) return false;
  const std::uint32_t ip = ntohl(a.s_addr);
  // Global unicast: not unspecified, loopback, link-local, multicast or the
  // limited broadcast address (all of them also lie in the table below).
  if (ip == 0 || ip == 0xFFFFFFFFu) return false;
  for (const Prefix& p : mustPrefixes()) {
    if ((ip & p.mask) == p.network) return false;
  }
  return true;
}

bool validPairID(std::string_view s) {
  return s.size() >= 8 && s.size() <= 256 &&
         std::all_of(s.begin(), s.end(), [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool validInstance(std::string_view s) {
  return !s.empty() && s.size() <= 32 && alnum(s[0]) &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool validReasonCode(std::string_view s) {
  return !s.empty() && s.size() <= 64 && s[0] >= 'a' && s[0] <= 'z' &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

Time FromUnix(std::int64_t seconds) {
  // Signed times come from outside: keep them inside what the clock holds.
  constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  return Time{std::chrono::duration_cast<Clock::duration>(std::chrono::seconds{std::clamp(seconds, -kLimit, kLimit)})};
}

}  // namespace korvane::sixfour
