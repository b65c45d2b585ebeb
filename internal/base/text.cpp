/*
 * Converts values and bytes to and from text: UTF-8 runes, quoted strings, shell words, durations,
 * RFC 3339 times, base64, hex and ASCII case. The parsers shorten a view or advance an index as
 * they consume input, and stop with a failed Result at the first fault. DecodeRune is the base for
 * ValidUTF8 and Quote, and Quote in turn puts the input into the time parser's messages.
 * Formatting of durations runs backwards through a fixed buffer. Calls share constant tables only
 * and keep no state between them.
 */
#include "internal/base/text.hpp"

#include <algorithm>

#include <array>
#include <limits>

#include <fmt/format.h>

namespace korvane::base {

const Error ErrBase64NotCanonical("base64 text is not in canonical form");

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// U+FFFD is also a character that text may hold. A decoding failure is told from it by size 1,
// since the real character takes three bytes.
constexpr char32_t kRuneError = 0xFFFD;

void appendHexByte(std::string& out, std::uint8_t b) {
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// Runes that %q writes as they are. The graphic classes (letters, marks,
// numbers, punctuation, symbols) plus the ASCII space; the non-graphic ones
// listed here are the controls, the non-ASCII spaces, the line and paragraph
// separators, the format characters, private use and the noncharacters.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0xA0) return true;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  // The last two code points of each plane are noncharacters. Clearing the lowest bit catches
  // both, for example U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  struct Range {
    char32_t lo, hi;
  };
  // Must stay sorted and free of overlaps, because the loop answers true at the first range that
  // starts above r. U+2010 lies past 0x200F and below 0x2028, so it is printable.
  static constexpr Range kNotPrint[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kNotPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The quoting of the duration parser's messages: every byte that is not
// printable ASCII is written as \xNN.
std::string durationQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      appendHexByte(out, b);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Error invalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + durationQuote(orig));
}

// One more than the largest signed 64-bit value, and the magnitude of the smallest. The duration
// parser accepts it while adding up and refuses it at the end unless the sign is minus.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// Consumes leading decimal digits; fails on overflow past 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checked before multiplying: with x at most 2^63 / 10, the next x * 10 + 9 still fits in 64
    // unsigned bits, so the comparison with 2^63 below sees the true value.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  // Without a leading digit this removes nothing and leaves x at 0, which is still success; the
  // caller compares lengths to tell that from a written "0".
  s.remove_prefix(i);
  return true;
}

// Consumes leading decimal digits of a fraction; stops gaining precision
// instead of failing on overflow.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Further digits are consumed but no longer counted. x and scale change together, so x / scale
    // stays the fraction: "25" gives 25 and 100.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  // The micro prefix is accepted as "u", as the micro sign U+00B5 and as the Greek letter U+03BC,
  // the latter two spelled as UTF-8 bytes.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  // Zero marks an unknown unit. The caller must test for it before it divides by the unit.
  return 0;
}

// Writes the fraction digits of v (prec of them, trailing zeros dropped) in
// front of buf[w]; returns the new start and v without those digits.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Digits come out from the right, and print turns true at the first non-zero one, which drops
  // the trailing zeros. For v = 1500 and prec = 3 the digits 0 and 0 are skipped, ".5" is written
  // and v becomes 1. If all are zero, not even the point is written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below would write nothing for zero, yet "1m0s" needs the digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Every fourth year is a leap year except centuries not divisible by 400: 2000 has 29 days in
  // February, 1900 has 28.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  // month must be 1 to 12, or the index leaves the table.
  return kDays[month - 1];
}

std::string formatRFC3339(std::chrono::system_clock::time_point t, bool nano) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not towards zero, so that times before 1970 keep a non-negative fraction: -0.5 s
  // becomes second -1 with 500000000 ns.
  auto secs = floor<seconds>(ns);
  auto frac = (ns - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{sys_days{days}};
  hh_mm_ss<seconds> hms{secs - days};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nano && frac != 0) {
    // Padded to nine digits so that leading zeros keep their place: 50000000 ns becomes
    // "050000000" and, with the trailing zeros cut, ".05".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

constexpr std::array<std::int8_t, 256> makeDecodeMap(bool url) {
  std::array<std::int8_t, 256> m{};
  // Bytes outside the alphabet need -1, because 0 is the value of 'A'.
  for (auto& v : m) v = -1;
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) m[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return m;
}

constexpr auto kURLDecode = makeDecodeMap(true);
constexpr auto kStdDecode = makeDecodeMap(false);

std::string encodeBase64(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  // Four symbols for each group of three bytes, rounded up. This is exact with padding and an
  // upper bound without it.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, which are cut into four 6-bit symbols from the top down.
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One leftover byte gives two symbols and two give three, with the unused low bits zero. The
  // byte 0x4D splits into 19 and 16, which is "TQ", or "TQ==" with padding.
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) {
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error corruptBase64(std::size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

// One quantum of up to four symbols starting at si. CR and LF are skipped
// anywhere; padding, when the alphabet has it, ends the input. Unused low bits
// of the last symbol are not checked.
Result<void> decodeQuantum(std::string_view src, std::size_t& si, Bytes& out, const std::array<std::int8_t, 256>& map,
                           bool padded) {
  std::array<std::uint8_t, 4> dbuf{};
  std::size_t dlen = 4;
  std::optional<Error> trailing;
  for (std::size_t j = 0; j < dbuf.size(); ++j) {
    if (si == src.size()) {
      // Nothing was left, or only line ends, so the input ended on a group boundary.
      if (j == 0) return {};
      // A single symbol carries 6 bits, too few for a byte, and text with padding may not stop
      // inside a group.
      if (j == 1 || padded) return Fail(corruptBase64(si - j));
      dlen = j;
      break;
    }
    auto in = static_cast<std::uint8_t>(src[si]);
    ++si;
    if (map[in] >= 0) {
      dbuf[j] = static_cast<std::uint8_t>(map[in]);
      continue;
    }
    if (in == '\n' || in == '\r') {
      // Undoes the loop's increment so that a line end takes no slot. At j = 0 the unsigned value
      // wraps and the increment brings it back to 0.
      --j;
      continue;
    }
    if (!padded || in != '=') return Fail(corruptBase64(si - 1));
    // Padding: the end of the data.
    if (j == 0 || j == 1) return Fail(corruptBase64(si - 1));
    if (j == 2) {
      // "==" is due; the first "=" is consumed.
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si == src.size()) return Fail(corruptBase64(src.size()));
      if (src[si] != '=') return Fail(corruptBase64(si - 1));
      ++si;
    }
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
    // Input after the padding is an error, but it is reported only after this group's bytes are
    // appended; decodeBase64 then drops them with the failure.
    if (si < src.size()) trailing = corruptBase64(si);
    dlen = j;
    break;
  }
  // Slots that were not filled are still zero, and dlen symbols yield dlen - 1 bytes. For "TQ" the
  // value is 0x4D0000 and only 0x4D is appended.
  std::uint32_t val = (std::uint32_t{dbuf[0]} << 18) | (std::uint32_t{dbuf[1]} << 12) |
                      (std::uint32_t{dbuf[2]} << 6) | dbuf[3];
  if (dlen >= 2) out.push_back(static_cast<std::uint8_t>(val >> 16));
  if (dlen >= 3) out.push_back(static_cast<std::uint8_t>(val >> 8));
  if (dlen >= 4) out.push_back(static_cast<std::uint8_t>(val));
  if (trailing) return Fail(*trailing);
  return {};
}

Result<Bytes> decodeBase64(std::string_view text, const std::array<std::int8_t, 256>& map, bool padded) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < text.size()) {
    // si is advanced by reference, so each pass starts where the last group ended.
    auto r = decodeQuantum(text, si, out, map, padded);
    if (!r) return Fail(r.error());
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalidHexByte(char c) {
  // The byte as a rune in %#U form: U+0067 'g', the quoted glyph only when printable.
  auto r = static_cast<char32_t>(static_cast<std::uint8_t>(c));
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(r));
  if (isPrint(r)) {
    text += " '";
    // Encoded as a rune instead of copied as a byte: 0xE9 is taken as U+00E9 and goes out as two
    // bytes, which keeps the message valid UTF-8.
    AppendRune(text, r);
    text += '\'';
  }
  return Error(std::move(text));
}

bool isSpaceASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // Size 0 is returned only for empty input. Malformed input gives size 1, so a caller that
  // advances by the size makes progress and resumes at the next byte.
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  // Limits for the second byte only. 0xE0 and 0xF0 raise the lower one to shut out overlong forms,
  // 0xED lowers the upper one to shut out surrogates, and 0xF4 lowers it to stop at U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte sequences start at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; ++i) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kRuneError, 1};
    // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no valid UTF-8 form, so the replacement character is
  // written for them.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    // The size test lets a properly encoded U+FFFD pass, since that one has size 3.
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // A malformed byte is shown by its value, so the quoted text still tells it from a real
    // U+FFFD, which is copied as it is.
    if (r == kRuneError && width == 1) {
      out += "\\x";
      appendHexByte(out, static_cast<std::uint8_t>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    // Must come before the isPrint test, which accepts both characters and would copy them
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      appendHexByte(out, static_cast<std::uint8_t>(r));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string ShellWord(std::string_view s) {
  // An empty string does not count as plain: it must become '' or the shell would see no word at
  // all.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
  if (plain) return std::string(s);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Adds up pairs of number and unit, such as "1h30m", in an unsigned total of nanoseconds, and
// applies the sign only at the end. Errors quote the whole input, not the part that is left.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only number that may go without a unit. The sign is already gone, so "-0" and "+0"
  // pass too.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return Fail(invalidDuration(text));
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalidDuration(text));
    std::uint64_t v = 0;
    std::size_t before = s.size();
    if (!leadingInt(s, v)) return Fail(invalidDuration(text));
    bool pre = before != s.size();
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t fracBefore = s.size();
      leadingFraction(s, f, scale);
      post = fracBefore != s.size();
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(invalidDuration(text));
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || isDigit(s[i]))) ++i;
    // The unit runs up to the next digit or point, which is how "1h30m" splits into "h" and "m".
    // If it is empty, the number had no unit.
    if (i == 0) return Fail(Error("time: missing unit in duration " + durationQuote(text)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = unitValue(u);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + durationQuote(u) + " in duration " + durationQuote(text)));
    }
    // Tested by division before the multiplication, which could otherwise wrap around unnoticed.
    if (v > kTwo63 / unit) return Fail(invalidDuration(text));
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, so a tenth of 3600000000000 ns times 5 adds
    // 1800000000000 ns to the hour in v.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Fail(invalidDuration(text));
    }
    d += v;
    if (d > kTwo63) return Fail(invalidDuration(text));
  }
  if (neg) {
    // 2^63 is the magnitude of the smallest value; the wrap-around keeps it exact.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~d + 1)};
  }
  // Without a minus sign 2^63 is one too large for the signed result.
  if (d > kTwo63 - 1) return Fail(invalidDuration(text));
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

// Writes from the end of the buffer towards its start, so units go in before their numbers and
// small units before large ones. 32 bytes suffice: the longest result,
// "-2562047h47m16.854775808s", has 25.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Negated as an unsigned number, because the smallest signed value has no positive counterpart.
  if (neg) u = ~u + 1;
  constexpr std::uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      // The prefix fixes how many digits belong behind the point: 1500 ns with three digits
      // becomes "1.5" in front of the micro unit.
      prec = 3;
      // The two bytes of the sign go in last byte first, because the buffer is filled backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Takes off the nine digits below a second and leaves whole seconds in u. For 90.5 s it writes
    // ".5" and leaves 90; then 90 % 60 gives "30.5s" and 90 / 60 puts "1m" in front.
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) { return formatRFC3339(t, false); }
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) { return formatRFC3339(t, true); }

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: not an RFC 3339 time", Quote(text))); };
  bool ok = true;
  // A bad field clears ok and yields min instead of returning from the parser. Later steps thus
  // still get values in range, above all daysIn, which uses the month as a table index.
  auto num = [&](std::string_view digits, int min, int max) {
    int x = 0;
    for (char c : digits) {
      if (!isDigit(c)) {
        ok = false;
        return min;
      }
      x = x * 10 + (c - '0');
    }
    if (x < min || x > max) {
      ok = false;
      return min;
    }
    return x;
  };
  std::string_view s = text;
  // 19 is the length of the fixed part, as in "2024-02-29T12:00:00", so the substrings and
  // separator indexes below stay inside the text.
  if (s.size() < 19) return bad();
  int year = num(s.substr(0, 4), 0, 9999);
  int month = num(s.substr(5, 2), 1, 12);
  // The limit follows the month and year: 2024-02-29 passes and 2023-02-29 fails.
  int day = num(s.substr(8, 2), 1, daysIn(month, year));
  int hour = num(s.substr(11, 2), 0, 23);
  int minute = num(s.substr(14, 2), 0, 59);
  int second = num(s.substr(17, 2), 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  s.remove_prefix(19);

  std::int64_t nsec = 0;
  // A point with no digit behind it is not consumed here, so the zone check below rejects it.
  if (s.size() >= 2 && s[0] == '.' && isDigit(s[1])) {
    std::size_t n = 1;
    while (n < s.size() && isDigit(s[n])) ++n;
    // Digits past the ninth are below a nanosecond and dropped.
    std::int64_t scale = 100000000;
    // The first digit counts 100000000 ns and each further one a tenth of that: ".05" gives 5 *
    // 10000000 = 50000000 ns.
    for (std::size_t i = 1; i < n && i <= 9; ++i, scale /= 10) nsec += (s[i] - '0') * scale;
    s.remove_prefix(n);
  }

  std::int64_t offset = 0;
  if (!(s.size() == 1 && s[0] == 'Z')) {
    // A numeric zone is exactly "+hh:mm" or "-hh:mm". The length must be checked before the
    // substrings are taken.
    if (s.size() != 6) return bad();
    int oh = num(s.substr(1, 2), 0, 23);
    int om = num(s.substr(4, 2), 0, 59);
    if (!ok || !(s[0] == '-' || s[0] == '+') || s[3] != ':') return bad();
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  using namespace std::chrono;
  auto days = sys_days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                       std::chrono::day{static_cast<unsigned>(day)}};
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00:00+02:00 becomes
  // 10:00:00 UTC.
  std::int64_t secs = static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + hour * 3600 +
                      minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // The limit is one second short of the full range, which leaves room for the nanoseconds added
  // below.
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return Fail(Errorf("parsing time {}: time out of range", Quote(text)));
  }
  return system_clock::time_point{duration_cast<system_clock::duration>(seconds{secs} + nanoseconds{nsec})};
}

std::string EncodeBase64URL(ByteView data) {
  return encodeBase64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

Result<Bytes> DecodeBase64URL(std::string_view text) { return decodeBase64(text, kURLDecode, false); }

Result<Bytes> DecodeBase64URLCanonical(std::string_view text) {
  auto decoded = DecodeBase64URL(text);
  if (!decoded) return decoded;
  // Encoding again finds what the decoder lets through: line ends and unused low bits that are not
  // zero. "TR" decodes to the same byte as "TQ", but only "TQ" comes back.
  if (EncodeBase64URL(*decoded) != text) return Fail(ErrBase64NotCanonical);
  return decoded;
}

std::string EncodeBase64Std(ByteView data) {
  return encodeBase64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

Result<Bytes> DecodeBase64Std(std::string_view text) { return decodeBase64(text, kStdDecode, true); }

std::string EncodeHex(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) appendHexByte(out, b);
  return out;
}

Result<Bytes> DecodeHex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // i points at the second digit of a pair, so the loop ends by itself before an unpaired last
  // digit.
  std::size_t i = 1;
  for (; i < text.size(); i += 2) {
    int hi = hexValue(text[i - 1]);
    if (hi < 0) return Fail(invalidHexByte(text[i - 1]));
    int lo = hexValue(text[i]);
    if (lo < 0) return Fail(invalidHexByte(text[i]));
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  if (text.size() % 2 == 1) {
    // A last character that is no hex digit is reported as such, ahead of the odd length.
    if (hexValue(text[i - 1]) < 0) return Fail(invalidHexByte(text[i - 1]));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

// The result is a view into the caller's text, not a copy, and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes outside 'A' to 'Z' stay as they are, so multi-byte UTF-8 characters come through
  // unchanged.
  for (auto& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding maps one byte to one byte, so texts of different lengths cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace korvane::base
