// Port-range texts ("20000-20099") and their checked expansion: what the
// configuration check, the signed forwarding policy and both programs' port
// maps read. The texts keep the forwarder's prefix, which operators see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace korvane::base {

// Ports of one range, and of one ExpandRanges call, at most.
inline constexpr int kMaxRangePorts = 4096;

extern const Error ErrInvalidPortRange;     // "forwarder: invalid port range"
extern const Error ErrPortRangeExceeds;     // "forwarder: port range is invalid or exceeds expansion limit"

// The ports of one range text in ascending order. A limit outside 1..4096 means 4096.
Result<std::vector<std::uint16_t>> ExpandRange(std::string_view text, int limit);

// The ports of every range, sorted, checked against the protected ports and
// the control port (0: none).
Result<std::vector<std::uint16_t>> ExpandRanges(const std::vector<std::string>& ranges,
                                                      const std::vector<std::uint16_t>& protectedPorts,
                                                      std::uint16_t control);

}  // namespace korvane::base
