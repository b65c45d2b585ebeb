#include "internal/sixfour/values.hpp"

#include <algorithm>

#include "internal/base/ip_address.hpp"
#include "internal/base/text.hpp"

namespace korvane::sixfour {

namespace {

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
  // Exact dotted decimal (no leading zeros, no IPv4-mapped IPv6 form), and
  // the public-address rule of the hub's own address checks, which refuses
  // the retired 6to4 relay prefix too.
  auto ip = base::ParseIP(s);
  return ip && base::IsSafePublicIPv4(*ip, true);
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
