/*
 * Runs the text helpers on fixed inputs and compares the results with literals, so the exact
 * output and error wording is pinned, down to byte offsets. Tables of local Case structs feed
 * loops that print the failing input or the wanted text. Where such a loop goes on to read a
 * parsed value or an error, an ASSERT on has_value comes first, because a failed ASSERT leaves the
 * test before the wrong side of the Result is touched. Non-ASCII text is spelled as hex escapes,
 * which keeps the expected bytes independent of the source encoding. The tests share no state and
 * can run in any order.
 */
#include "internal/base/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// U+00B5 MICRO SIGN, the unit spelling the formatter writes.
#define MICRO "\xc2\xb5"

// Copies the bytes into a string that owns them, since AsText only borrows: in
// text(*DecodeBase64Std(...)) the decoded vector is a temporary.
std::string text(const Bytes& b) { return std::string(AsText(b)); }

// A path printed in a way out is one shell word whatever it holds.
TEST(ShellWord, QuotesAllButPlainWords) {
  struct Case {
    std::string in, want;
  };
  // Inside single quotes the shell expands nothing, so $(reboot) stays literal. A single quote
  // cannot be escaped there, so it closes the word, adds \' and opens it again: it's becomes
  // 'it'\''s'. The empty text must give '' or the argument would vanish from the command line.
  const std::vector<Case> cases = {
      {"/root/pair.kvp", "/root/pair.kvp"},
      {"/srv/a b", "'/srv/a b'"},
      {"/tmp/it's", "'/tmp/it'\\''s'"},
      {"/x/$(reboot)", "'/x/$(reboot)'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellWord(c.in), c.want) << c.in;
}

TEST(Quote, EscapesLikeGoPercentQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\tb\x01\xc3\xa9\xff", "\"a\\tb\\x01\xc3\xa9\\xff\""},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1f\x7f", R"("\x1f\x7f")"},
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0|\xc2\xad", R"("\u00a0|\u00ad")"},    // no-break space, soft hyphen
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\xae", R"("\u200b\u200f\u202e")"},
      {"\xe2\x81\xa0\xef\xbb\xbf", R"("\u2060\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},         // private use plane
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong
      {"\xe2\x82", R"("\xe2\x82")"},                   // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // above U+10FFFF
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(ValidUTF8, RefusesMalformedSequences) {
  EXPECT_TRUE(ValidUTF8(""));
  // The last sequence, f4 8f bf bf, is U+10FFFF, the highest code point there is; f4 90 80 80 in
  // the list below is the first value beyond it.
  EXPECT_TRUE(ValidUTF8("ascii \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  for (std::string_view bad : {"\xff", "\x80", "\xc3", "\xed\xa0\x80", "\xc0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80",
                               "a\xf0\x9f\x98"}) {
    // The input goes through Quote because its raw bytes would not be readable in the failure
    // message.
    EXPECT_FALSE(ValidUTF8(bad)) << Quote(bad);
  }
}

TEST(DecodeRune, WidthsAndErrors) {
  EXPECT_EQ(DecodeRune("\xe2\x80\xa8x").rune, U'\u2028');
  EXPECT_EQ(DecodeRune("\xe2\x80\xa8x").size, 3u);
  // A truncated sequence has length 1, not the 2 bytes present, so a caller that advances by size
  // looks at the next byte afresh and still makes progress.
  EXPECT_EQ(DecodeRune("\xe2\x80").size, 1u);
  EXPECT_EQ(DecodeRune("\xe2\x80").rune, U'\ufffd');
  EXPECT_EQ(DecodeRune("").size, 0u);
  std::string out;
  AppendRune(out, U'\U0001f600');
  // A surrogate has no UTF-8 form, so it is appended as ef bf bd, the last three bytes expected
  // below.
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(FormatDuration, GoForms) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Below one second a single unit carries the value, the largest that leaves a non-zero whole
  // part: 1500ns is 1.5 microseconds. From one second up the form is h, m and s, and smaller units
  // stay even when zero, as in 1h0m0s. The minimum has a magnitude of 9223372036854775808, one
  // more than the maximum, so it cannot be formatted by simply negating the signed count.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1" MICRO "s"},
      {1500ns, "1.5" MICRO "s"},
      {1000001ns, "1.000001ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {-1ns, "-1ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // The two limits are the edge here: the digits 9223372036854775808 fit only with a minus sign,
  // so the range check has to take the sign into account. In 1.0000000001s the tenth decimal is a
  // tenth of a nanosecond and is cut off.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.5h", 90min},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"-1m30s", -90s},
      {"+10m", 10min},
      {"100ns", 100ns},
      {"1us", 1us},
      {"1" MICRO "s", 1us},
      {"1\xce\xbcs", 1us},  // Greek mu
      {"1.0000000001s", 1s},  // below a nanosecond is dropped
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"2562047h47m16.854775807s", nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, ErrorTexts) {
  struct Case {
    std::string in, want;
  };
  // A unit runs on to the next digit, dot or the end, so the trailing space in "1s " becomes part
  // of the unit "s ". Overflow is reported as an invalid duration, whether it comes from the
  // number itself, from the unit (3000000h is above the limit of about 2562047h) or from the sum
  // of the parts. The micro sign is escaped byte by byte in these messages, unlike in Quote, which
  // keeps printable runes.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1" MICRO "x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseDuration, RoundTripsFormattedText) {
  // The extremes matter most: the text of the minimum holds a magnitude that is out of range until
  // its sign is applied. 1h + 1ns checks that no digit is lost across the span from hours to
  // nanoseconds.
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 1500ns, 250ms, 90s, 1h + 1ns, -36h, nanoseconds::min(),
                                                          nanoseconds::max()}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

// Builds a UTC time from a calendar day and an offset into it. The sum is in nanoseconds, and the
// explicit cast lets it convert to the clock's own tick even where that is coarser.
system_clock::time_point at(std::chrono::sys_days day, nanoseconds since) {
  return system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(day.time_since_epoch() + since)};
}

TEST(RFC3339, FormatsUTCWithTrimmedFraction) {
  using std::chrono::January;
  using std::chrono::year;
  const auto day = std::chrono::sys_days{year{2026} / January / 31};
  struct Case {
    system_clock::time_point t;
    std::string whole, nano;
  };
  // The whole-second form drops the fraction and never rounds up, so 23:59:59 plus 1ns stays on
  // the same day. Before the epoch this means rounding down: -1ns belongs to 23:59:59 of the day
  // before, while cutting towards zero would give 1970.
  const Case cases[] = {
      {at(day, 8h + 15min), "2026-01-31T08:15:00Z", "2026-01-31T08:15:00Z"},
      {at(day, 8h + 15min + 500ms), "2026-01-31T08:15:00Z", "2026-01-31T08:15:00.5Z"},
      {at(day, 8h + 15min + 123456789ns), "2026-01-31T08:15:00Z", "2026-01-31T08:15:00.123456789Z"},
      {at(day, 23h + 59min + 59s + 1ns), "2026-01-31T23:59:59Z", "2026-01-31T23:59:59.000000001Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(RFC3339, ParsesOffsetsToUTC) {
  using std::chrono::February;
  using std::chrono::January;
  using std::chrono::year;
  const auto day = std::chrono::sys_days{year{2026} / January / 31};
  struct Case {
    std::string in;
    system_clock::time_point want;
  };
  // The offset is subtracted to reach UTC: 10:15+02:00 is 08:15, 03:45-04:30 is 08:15, and
  // 00:15+16:00 on 1 February falls back to 08:15 on 31 January. Digits after the ninth decimal
  // are dropped.
  const Case cases[] = {
      {"2026-01-31T08:15:00Z", at(day, 8h + 15min)},
      {"2026-01-31T10:15:00+02:00", at(day, 8h + 15min)},
      {"2026-01-31T03:45:00-04:30", at(day, 8h + 15min)},
      {"2026-02-01T00:15:00+16:00", at(day, 8h + 15min)},
      {"2026-01-31T08:15:00.5Z", at(day, 8h + 15min + 500ms)},
      {"2026-01-31T08:15:00.1234567891Z", at(day, 8h + 15min + 123456789ns)},
      {"2024-02-29T00:00:00Z", at(std::chrono::sys_days{year{2024} / February / 29}, 0ns)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(RFC3339, RefusesOtherSpellings) {
  // The parser is stricter than RFC 3339, which also allows a lower-case t and z and a leap second
  // of 60. Other entries break a single rule, such as an offset without its colon, a dot without
  // digits or 29 February in a common year.
  for (std::string_view bad : {"", "2026-01-31", "2026-01-31 08:15:00Z", "2026-01-31t08:15:00Z", "2026-01-31T08:15:00",
                               "2026-01-31T08:15:00z", "2026-01-31T24:00:00Z", "2026-01-31T08:60:00Z",
                               "2026-01-31T08:15:60Z", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                               "2026-01-31T08:15:00+0200", "2026-01-31T08:15:00+24:00", "2026-01-31T08:15:00.Z",
                               "2026-01-31T08:15:00Z ", "+2026-01-31T08:15:00Z"}) {
    auto got = ParseRFC3339(bad);
    EXPECT_FALSE(got.has_value()) << bad;
  }
  EXPECT_EQ(ParseRFC3339("x").error().Message(), R"(parsing time "x": not an RFC 3339 time)");
  // Outside what the clock can hold: an error, not a wrapped value.
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").has_value());
}

TEST(Base64URL, EncodesUnpadded) {
  EXPECT_EQ(EncodeBase64URL(AsBytes("")), "");
  EXPECT_EQ(EncodeBase64URL(AsBytes("f")), "Zg");
  EXPECT_EQ(EncodeBase64URL(AsBytes("fo")), "Zm8");
  EXPECT_EQ(EncodeBase64URL(AsBytes("foo")), "Zm9v");
  EXPECT_EQ(EncodeBase64URL(AsBytes("foob")), "Zm9vYg");
  // The 16 bits split into 62, 63 and 60 (1111 padded with two zeros). The first two are where the
  // alphabets differ, - and _ against + and /; 60 is the digit 8 in both.
  const Bytes high = {0xfb, 0xff};
  EXPECT_EQ(EncodeBase64URL(high), "-_8");
  EXPECT_EQ(EncodeBase64Std(high), "+/8=");
}

TEST(Base64URL, DecodeRules) {
  struct Ok {
    std::string in, want;
  };
  // Z and h are 25 and 33, or 011001 100001: the first eight bits are 0x66, "f", and the remaining
  // 0001 is ignored. The usual Zg leaves 0000 there.
  const Ok oks[] = {
      {"", ""},          {"Zg", "f"},          {"Zm8", "fo"},        {"Zm9v", "foo"},
      {"Zm9vYg", "foob"}, {"Zm\r\n9v", "foo"}, {"\nZm9v\r\n", "foo"}, {"Zh", "f"},  // unused bits set
      {"-_8", "\xfb\xff"},
  };
  for (const auto& c : oks) {
    auto got = DecodeBase64URL(c.in);
    ASSERT_TRUE(got.has_value()) << Quote(c.in) << ": " << got.error().Message();
    EXPECT_EQ(text(*got), c.want) << Quote(c.in);
  }
  struct Bad {
    std::string in, want;
  };
  // An illegal character is reported at its own index, with = counted as illegal here. A lone
  // leftover character carries only six bits, too few for a byte, and is reported at the start of
  // its group: 4 for Zm9vZ.
  const Bad bads[] = {
      {"Zg==", "illegal base64 data at input byte 2"}, {"Zg=", "illegal base64 data at input byte 2"},
      {"Zm9v=", "illegal base64 data at input byte 4"}, {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vZ", "illegal base64 data at input byte 4"}, {"Zm+v", "illegal base64 data at input byte 2"},
      {"Zm/v", "illegal base64 data at input byte 2"},  {"Zm 9v", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : bads) {
    auto got = DecodeBase64URL(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(Base64URL, CanonicalRefusesOtherSpellings) {
  auto ok = DecodeBase64URLCanonical("Zm8");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(text(*ok), "fo");
  EXPECT_TRUE(DecodeBase64URLCanonical("").has_value());
  // 9 is 61 and 8 is 60, so they differ only in the two unused bits. Both spellings decode to
  // "fo", but encoding that again gives Zm8.
  auto bits = DecodeBase64URLCanonical("Zm9");  // unused bits set
  ASSERT_FALSE(bits.has_value());
  EXPECT_TRUE(Is(bits.error(), ErrBase64NotCanonical));
  EXPECT_FALSE(DecodeBase64URLCanonical("Zm\n8").has_value());   // line break
  EXPECT_FALSE(DecodeBase64URLCanonical("Zm8=").has_value());    // padding
  EXPECT_FALSE(DecodeBase64URLCanonical("Zm8\r\n").has_value());
}

TEST(Base64Std, PaddedDecodeRules) {
  EXPECT_EQ(EncodeBase64Std(AsBytes("f")), "Zg==");
  EXPECT_EQ(EncodeBase64Std(AsBytes("fo")), "Zm8=");
  EXPECT_EQ(text(*DecodeBase64Std("Zg==")), "f");
  EXPECT_EQ(text(*DecodeBase64Std("Zm8=\n")), "fo");
  // Line breaks are skipped between the two padding characters too.
  EXPECT_EQ(text(*DecodeBase64Std("Zg=\r\n=")), "f");
  struct Bad {
    std::string in, want;
  };
  // The offset depends on the failure: a group that ends without padding is reported at its start
  // (0 for Zg), a missing second = at the end of the text (3), a wrong character in its place at
  // the first = (2), and data after complete padding where that data begins (4).
  const Bad bads[] = {
      {"Zg", "illegal base64 data at input byte 0"},     {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg=x", "illegal base64 data at input byte 2"},   {"Zm8=Zg==", "illegal base64 data at input byte 4"},
      {"-_8=", "illegal base64 data at input byte 0"},   {"=", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : bads) {
    auto got = DecodeBase64Std(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(Hex, EncodeAndDecode) {
  const Bytes b = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(EncodeHex(b), "00abff10");
  EXPECT_EQ(EncodeHex(Bytes{}), "");
  EXPECT_EQ(*DecodeHex("00ABff10"), b);
  EXPECT_TRUE(DecodeHex("")->empty());
  struct Bad {
    std::string in, want;
  };
  // A bad digit wins over an odd length, as abz shows. The byte is named as the code point of the
  // same value, so 0xff appears as U+00FF with its two-byte UTF-8 form, and a control character
  // gets no quoted form. The literal "\xff" "0" is split because a hex escape would otherwise take
  // in the 0 as well.
  const Bad bads[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const auto& c : bads) {
    auto got = DecodeHex(c.in);
    ASSERT_FALSE(got.has_value()) << Quote(c.in);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ASCIIHelpers, TrimLowerFold) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\n "), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space
  // The bytes c3 89 are a capital E with acute accent; they pass through unchanged because only A
  // to Z are lowered.
  EXPECT_EQ(ToLowerASCII("FA-En_\xc3\x89"), "fa-en_\xc3\x89");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
}

}  // namespace
}  // namespace korvane::base
