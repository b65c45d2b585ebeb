/*
 * Checks framing and decoding in memory, with no stream involved. Messages go through EncodeTyped,
 * lose their header in body(), and come back through DecodeFrameBody and DecodeInto. Hand-written
 * headers and bodies cover the length limits and the refusals, where the exact error text is part
 * of what is checked.
 */
#include "internal/pairing/exchange_messages.hpp"

#include <gtest/gtest.h>

namespace korvane::pairing {
namespace {

// Drops the 4-byte length header. The frame must hold at least 4 bytes, otherwise substr throws.
std::string body(std::string_view frame) { return std::string(frame.substr(4)); }

TEST(ExchangeMessages, FrameLayout) {
  auto f = EncodeTyped(kTypeHello, PairHello{"tok", "non", "key"});
  ASSERT_TRUE(f);
  std::string b = body(*f);
  // Pins key order and the absence of white space. This body is 95 bytes long, so the header read
  // below is 00 00 00 5F.
  EXPECT_EQ(b, R"({"version":2,"type":"hello","payload":{"token_id":"tok","nonce":"non","edge_public_key":"key"}})");
  auto n = FrameBodyLength(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(f->data()), 4));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, b.size());
  PairHello back;
  ASSERT_TRUE(DecodeFrameBody(b, kTypeHello, DecodeInto(back)));
  EXPECT_EQ(back.TokenID, "tok");
  EXPECT_EQ(back.EdgePublicKey, "key");

  // Every string differs, so two keys swapped on one side would break the equality at the end.
  ExchangeResult r{"pair-1", "cert", "h1", "h2", "h3", "h4", {"l3"}};
  auto rf = EncodeTyped(kTypeResult, r);
  ASSERT_TRUE(rf);
  ExchangeResult rb;
  ASSERT_TRUE(DecodeFrameBody(body(*rf), kTypeResult, DecodeInto(rb)));
  EXPECT_EQ(rb, r);
}

TEST(ExchangeMessages, LengthBounds) {
  // Splits the number high byte first, as on the wire: 65536 becomes 00 01 00 00.
  auto len = [](std::uint32_t n) {
    std::array<std::uint8_t, 4> h{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    return FrameBodyLength(h);
  };
  EXPECT_EQ(len(0).error().Message(), "pair exchange message size is invalid");
  EXPECT_EQ(len(65537).error().Message(), "pair exchange message size is invalid");
  EXPECT_EQ(*len(1), 1u);
  EXPECT_EQ(*len(65536), 65536u);
  // The text alone is above 65536 bytes, so encoding fails whatever the envelope adds.
  auto big = EncodeTyped(kTypeChallenge, PairChallenge{std::string(70000, 'a')});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "pair exchange message exceeds limit");
}

TEST(ExchangeMessages, BodyRefusals) {
  struct Case {
    std::string body;
    std::string expected;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"version":2,"type":"challenge","payload":{"challenge":"x"}} {})", "challenge",
       "pair exchange contains trailing data"},
      {R"({"version":2,"type":"challenge","payload":{"challenge":"x"}}x)", "challenge",
       "pair exchange contains trailing data"},
      {R"({"version":2,"type":"challenge","payload":{"challenge":"x"},"extra":1})", "challenge",
       "json: unknown field \"extra\""},
      {R"({"version":2,"type":"challenge","payload":{"challenge":"x","extra":1}})", "challenge",
       "json: unknown field \"extra\""},
      {R"({"version":1,"type":"challenge","payload":{"challenge":"x"}})", "challenge",
       "pair exchange version is invalid"},
      {R"({"version":2,"type":"proof","payload":{"secret_proof":"a","edge_signature":"b"}})", "hello",
       "pair exchange message order is invalid"},
      {R"({"version":2,"type":"error","payload":{"code":"authentication_failed"}})", "result",
       "pair exchange failed: authentication_failed"},
      {R"({"version":2,"type":"error","payload":{"why":"x"}})", "result", "pair exchange failed"},
  };
  for (const auto& c : cases) {
    // The sink is a PairChallenge for every case, even those expecting another type, because they
    // fail before it is called. Only the unknown field inside the payload is refused here; the one
    // beside "payload" is caught in the envelope.
    auto r = DecodeFrameBody(c.body, c.expected, [](const nlohmann::ordered_json& v) -> base::Result<void> {
      PairChallenge tmp;
      return DecodeInto(tmp)(v);
    });
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace korvane::pairing
