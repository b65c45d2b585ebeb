/*
 * Checks the crypto helpers against fixed expected digests and small hand-made inputs. The digest
 * and HMAC cases compare hex text, so they rely on EncodeHex as well. Random output has no
 * expected value, so those checks look at size, success and difference instead.
 */
#include "internal/base/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvane::base {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw array keeps the order of the hex text: its first byte is the leading "ba" above, its
  // last the closing "ad".
  auto d = Sha256(AsBytes("abc"));
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

TEST(HmacSha256, RFC4231Cases) {
  // Test case 1: a 20-byte key of 0x0b.
  const Bytes key1(20, 0x0b);
  EXPECT_EQ(EncodeHex(HmacSha256(key1, AsBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // Test case 2: a key shorter than the block.
  EXPECT_EQ(EncodeHex(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a key like any other, not "the previous key".
  EXPECT_EQ(EncodeHex(HmacSha256(ByteView{}, ByteView{})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ConstantTimeEqual, LengthsThenBytes) {
  EXPECT_TRUE(ConstantTimeEqual(std::string_view(""), std::string_view("")));
  EXPECT_TRUE(ConstantTimeEqual(std::string_view("secret"), std::string_view("secret")));
  // Equal lengths, so the bytes decide: one pair differs only at the last position, the next only
  // at the first.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("secret"), std::string_view("secreT")));
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("Secret"), std::string_view("secret")));
  // A prefix is not equal: the length decides before any byte is looked at.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("secret"), std::string_view("secret2")));
  EXPECT_FALSE(ConstantTimeEqual(std::string_view(""), std::string_view("x")));
  const Bytes a = {1, 2, 3};
  const Bytes b = {1, 2, 3};
  EXPECT_TRUE(ConstantTimeEqual(ByteView(a), ByteView(b)));
}

TEST(RandomBytes, FillsAndDiffers) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with probability 2^-256, so equality means a broken
  // source.
  EXPECT_NE(*a, *b);
  // Zero bytes skips the fill loop and still succeeds.
  EXPECT_TRUE(RandomBytes(0)->empty());
  std::array<std::uint8_t, 64> buf{};
  ASSERT_TRUE(RandomBytes(std::span<std::uint8_t>(buf)).has_value());
  EXPECT_TRUE(std::any_of(buf.begin(), buf.end(), [](std::uint8_t x) { return x != 0; }));
}

TEST(Wipe, ZeroesBytesAndClearsText) {
  Bytes secret = {1, 2, 3, 4};
  Wipe(secret);
  EXPECT_EQ(secret, Bytes(4, 0));
  Wipe(std::span<std::uint8_t>{});
  std::string s(100, 'k');
  // Shrinking leaves old characters past size(), which Wipe reaches by growing to capacity()
  // first; only the final emptiness is checked here.
  s.resize(3);
  Wipe(s);
  EXPECT_TRUE(s.empty());
  std::string empty;
  Wipe(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace korvane::base
