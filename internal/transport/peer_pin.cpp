/*
 * Reads and writes peer pins as base64 text of a digest, with a "sha256/" prefix that may be left
 * out on input, and compares a digest with a list of them; an empty list matches nothing.
 */
#include "internal/transport/peer_pin.hpp"

#include "internal/base/text.hpp"

namespace korvane::transport {

namespace {
constexpr std::string_view kPinPrefix = "sha256/";
}

std::string PeerPin::String() const {
  return std::string(kPinPrefix) + base::EncodeBase64Std(digest);
}

base::Result<PeerPin> ParsePeerPin(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() >= kPinPrefix.size() && text.starts_with(kPinPrefix)) text.remove_prefix(kPinPrefix.size());
  auto raw = base::DecodeBase64Std(text);
  if (!raw) return base::Fail(base::WrapPrefix("transport: decode peer pin", raw.error()));
  PeerPin pin;
  // The copy below relies on this check to stay within the digest.
  if (raw->size() != pin.digest.size()) {
    return base::Fail(base::Errorf("transport: peer pin is {} bytes, want {}", raw->size(), pin.digest.size()));
  }
  std::copy(raw->begin(), raw->end(), pin.digest.begin());
  return pin;
}

bool matchesAnyPin(std::span<const std::uint8_t, 32> digest, std::span<const PeerPin> pins) {
  // volatile keeps the compiler from turning the full comparison into an
  // early exit.
  volatile std::uint8_t matched = 0;
  for (const auto& pin : pins) {
    // Collects every differing bit. A diff of 0 wraps to all ones and leaves 1 after the shift; 1
    // to 255 become 0 to 254 and leave 0.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) diff |= static_cast<std::uint8_t>(digest[i] ^ pin.digest[i]);
    // 1 when diff is 0, without a branch.
    matched = matched | static_cast<std::uint8_t>(((static_cast<unsigned>(diff) - 1U) >> 8) & 1U);
  }
  return matched != 0;
}

}  // namespace korvane::transport
