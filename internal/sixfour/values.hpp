// Value rules every six-four record shares: hash texts, transaction IDs,
// pair IDs, instance names, reason codes, public IPv4 texts and Unix times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::sixfour {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// Stands for an absent hash in fields that may stay empty of meaning.
inline constexpr std::string_view kZeroHash = "0000000000000000000000000000000000000000000000000000000000000000";

// Exactly 64 characters of 0-9 and a-f (the all-zero hash included).
bool hashText(std::string_view s);
// A hash text other than the all-zero hash.
bool validHash(std::string_view s);
// Unpadded URL-safe Base64 of exactly 32 bytes, in its one canonical spelling.
bool validTXID(std::string_view s);
// A global unicast IPv4 address in its exact dotted-decimal text, outside the
// private and reserved ranges.
bool validIPv4(std::string_view s);
// ^[A-Za-z0-9_-]{8,256}$
bool validPairID(std::string_view s);
// ^[A-Za-z0-9][A-Za-z0-9_-]{0,31}$
bool validInstance(std::string_view s);
// ^[a-z][a-z0-9_]{0,63}$
bool validReasonCode(std::string_view s);

// Unix seconds of a time (rounded down), and the time of a Unix second
// (held to the range the clock can represent).
std::int64_t UnixSeconds(Time t);
Time FromUnix(std::int64_t seconds);
// The zero time: no time was given.
inline bool IsZeroTime(Time t) { return t == Time{}; }

}  // namespace korvane::sixfour
