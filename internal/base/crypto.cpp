#include "internal/base/crypto.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace korvane::base {

namespace {

// Digest and MAC over a buffer cannot fail with valid arguments; a failure
// means the library itself is broken, and a wrong digest must never escape.
[[noreturn]] void cryptoAbort() { std::abort(); }

}  // namespace

Sha256Digest Sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    cryptoAbort();
  }
  return out;
}

std::string Sha256Hex(ByteView data) {
  auto digest = Sha256(data);
  return EncodeHex(digest);
}

Sha256Digest HmacSha256(ByteView key, ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (key.size() > static_cast<std::size_t>(INT_MAX)) cryptoAbort();
  // A non-null key pointer even for an empty key: OpenSSL treats null as "reuse the previous key".
  static const std::uint8_t kEmpty = 0;
  const void* keyPtr = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), keyPtr, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    cryptoAbort();
  }
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<void> RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count: fill large buffers in pieces.
  constexpr std::size_t kChunk = 1 << 30;
  for (std::size_t off = 0; off < out.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, out.size() - off);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      char buf[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
      return Fail(Errorf("random source failed: {}", buf));
    }
  }
  return {};
}

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  auto r = RandomBytes(std::span<std::uint8_t>(out));
  if (!r) return Fail(r.error());
  return out;
}

void Wipe(std::span<std::uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

void Wipe(std::string& s) {
  // The whole capacity: earlier, longer contents may still sit past size().
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace korvane::base
