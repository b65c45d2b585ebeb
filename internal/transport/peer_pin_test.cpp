/*
 * Checks the text form of peer pins and the matching of digests against a pin list. Inputs are
 * built by encoding byte vectors of a chosen length, so the wrong-length cases hold valid Base64
 * and reach the size check. Results are asserted present before they are dereferenced.
 */
#include "internal/transport/peer_pin.hpp"

#include <gtest/gtest.h>

#include "internal/base/text.hpp"

namespace korvane::transport {
namespace {

std::string b64Of(std::size_t n, std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> raw(n, fill);
  return base::EncodeBase64Std(raw);
}

TEST(PeerPinTest, ParsesWithAndWithoutPrefix) {
  const std::string body = b64Of(32);
  auto a = ParsePeerPin("  sha256/" + body + "\t\n");
  auto b = ParsePeerPin(body);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->digest[0], 0xab);
}

TEST(PeerPinTest, StringRoundTrips) {
  std::vector<std::uint8_t> raw(32);
  // Gives 32 different bytes, 1 up to 31 * 7 + 1 = 218, so a swapped or dropped byte would show.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto pin = ParsePeerPin(base::EncodeBase64Std(raw));
  ASSERT_TRUE(pin.has_value());
  std::string text = pin->String();
  EXPECT_TRUE(text.starts_with("sha256/"));
  // 32 bytes make 11 Base64 groups of 4 characters, the last one padded: 44.
  EXPECT_EQ(text.size(), 7u + 44u);
  auto again = ParsePeerPin(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *pin);
}

TEST(PeerPinTest, RefusesBadText) {
  struct Case {
    std::string text;
    std::string want;  // exact message, or a prefix ending in ": "
  };
  // The prefix is case-sensitive: "SHA256/" is not stripped, and the 51 characters left are no
  // valid Base64 length.
  const std::vector<Case> cases = {
      {"sha256/", "transport: peer pin is 0 bytes, want 32"},
      {"sha256/" + b64Of(31), "transport: peer pin is 31 bytes, want 32"},
      {b64Of(33), "transport: peer pin is 33 bytes, want 32"},
      {"SHA256/" + b64Of(32), "transport: decode peer pin: "},
      {"sha256/!!!!", "transport: decode peer pin: "},
  };
  for (const auto& c : cases) {
    auto r = ParsePeerPin(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The decoder's own wording follows the colon, so only the prefix is fixed, but a cause must
    // be attached.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
      EXPECT_TRUE(r.error().Cause().has_value());
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(PeerPinTest, MatchesAnyPinComparesEveryPin) {
  PeerPin a, b, c;
  a.digest.fill(1);
  b.digest.fill(2);
  c.digest.fill(2);
  c.digest[31] = 3;  // differs only in the last byte
  std::vector<PeerPin> pins = {a, b};
  EXPECT_TRUE(matchesAnyPin(b.digest, pins));
  EXPECT_TRUE(matchesAnyPin(a.digest, pins));
  EXPECT_FALSE(matchesAnyPin(c.digest, pins));
  // An empty pin list matches nothing.
  EXPECT_FALSE(matchesAnyPin(a.digest, {}));
}

}  // namespace
}  // namespace korvane::transport
