// Peer pins: the SHA-256 of a peer certificate's SubjectPublicKeyInfo.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace korvane::transport {

struct PeerPin {
  std::array<std::uint8_t, 32> digest{};

  // "sha256/" and the standard Base64 of the digest (44 characters).
  std::string String() const;
  bool operator==(const PeerPin&) const = default;
};

// Accepts the text form, with or without the "sha256/" prefix, surrounded by
// white space or not.
base::Result<PeerPin> ParsePeerPin(std::string_view text);

// True when `digest` equals one of `pins`. Every pin is compared in full,
// whether or not an earlier one matched, so the time taken says nothing about
// where a difference lies or which pin matched.
bool matchesAnyPin(std::span<const std::uint8_t, 32> digest, std::span<const PeerPin> pins);

}  // namespace korvane::transport
