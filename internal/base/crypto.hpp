// Digests, comparison and randomness (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"

namespace korvane::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(ByteView data);
// 64 lower-case hexadecimal characters.
std::string Sha256Hex(ByteView data);
inline std::string Sha256Hex(std::string_view data) { return Sha256Hex(AsBytes(data)); }

Sha256Digest HmacSha256(ByteView key, ByteView data);

// Constant-time comparison: lengths first (a length mismatch returns false at
// once; lengths are not secret), then every byte.
bool ConstantTimeEqual(ByteView a, ByteView b);
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

// Cryptographic random bytes; fails only when the system source fails.
Result<void> RandomBytes(std::span<std::uint8_t> out);
Result<Bytes> RandomBytes(std::size_t n);

// Overwrites memory that held a secret, in a way the compiler keeps.
void Wipe(std::span<std::uint8_t> data);
void Wipe(std::string& s);

}  // namespace korvane::base
