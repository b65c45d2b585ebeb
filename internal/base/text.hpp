// Text forms shared by both programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace korvane::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The double-quoted, backslash-escaped form of a text, as Go's %q prints it:
// printable runes as they are, \a \b \f \n \r \t \v \\ \", other control and
// non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// `s` as one POSIX shell word (single-quoted unless it is plainly safe), so a
// command line printed with it as a way out does what it says whatever `s`
// holds.
std::string ShellWord(std::string_view s);

// True when `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

// The first rune of `s` and its length in bytes. An invalid or truncated
// sequence (overlong forms and surrogates included) gives U+FFFD with length 1;
// an empty text gives U+FFFD with length 0.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r` (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Duration text: "1h2m3.5s", "500ms", "0s", "-1m30s" (Go's forms).
// Parse accepts decimal numbers with fractions, each followed by a unit
// (ns, us, µs, μs, ms, s, m, h), optionally signed, or a bare "0". Errors:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with the suffix Z: whole seconds ("2026-01-31T08:15:00Z"),
// or with the fraction trimmed of trailing zeros ("...:00.5Z").
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// Parses an RFC 3339 time with any offset and optional fraction.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// URL-safe Base64 without padding. Decoding refuses "=", skips CR and LF and
// does not require the unused bits to be zero. Errors: "illegal base64 data at input byte N".
std::string EncodeBase64URL(ByteView data);
Result<Bytes> DecodeBase64URL(std::string_view text);
// Decodes and requires the text to be the canonical encoding of the result;
// other spellings fail with ErrBase64NotCanonical.
extern const Error ErrBase64NotCanonical;
Result<Bytes> DecodeBase64URLCanonical(std::string_view text);
// Standard Base64 with padding (peer pins, PEM bodies).
std::string EncodeBase64Std(ByteView data);
Result<Bytes> DecodeBase64Std(std::string_view text);

// Lower-case hexadecimal.
std::string EncodeHex(ByteView data);
// Accepts upper and lower case. Errors: "encoding/hex: invalid byte: ..." / "encoding/hex: odd length hex string".
Result<Bytes> DecodeHex(std::string_view text);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace korvane::base
