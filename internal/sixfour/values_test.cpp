/*
 * Pins the value rules at their boundaries by setting accepted texts beside near misses. Addresses
 * come as tables, transaction IDs are encoded from known bytes and then damaged, and times go
 * through FromUnix and back through UnixSeconds. The cases share no state, so their order does not
 * matter.
 */
#include "internal/sixfour/values.hpp"

#include <gtest/gtest.h>

#include "internal/base/text.hpp"

namespace korvane::sixfour {
namespace {

TEST(SixFourValues, PublicIPv4) {
  for (const char* ok : {"1.2.3.4", "8.8.8.8", "100.128.0.1", "198.20.0.1", "223.255.255.254"}) {
    EXPECT_TRUE(validIPv4(ok)) << ok;
  }
  for (const char* bad : {"01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "::ffff:1.2.3.4", "1.2.3", "1.2.3.4/32", "",
                          "192.0.2.10", "198.51.100.1", "203.0.113.9", "100.64.0.1", "192.88.99.1", "198.19.0.1",
                          "172.20.0.1", "10.1.1.1", "192.168.1.1", "127.0.0.1", "169.254.1.1", "0.1.2.3",
                          "192.0.0.8", "224.0.0.1", "240.0.0.1", "255.255.255.255", "0.0.0.0"}) {
    EXPECT_FALSE(validIPv4(bad)) << bad;
  }
  // A NUL byte ends the text early for inet_pton; the whole text must be the address.
  EXPECT_FALSE(validIPv4(std::string("1.2.3.4\0", 8)));
  EXPECT_FALSE(validIPv4(std::string("8.8.8.8\0x", 9)));
}

TEST(SixFourValues, TXIDIsCanonicalBase64Of32Bytes) {
  const std::string good = base::EncodeBase64URL(base::Bytes(32, 0x42));
  ASSERT_EQ(good.size(), 43u);
  EXPECT_TRUE(validTXID(good));
  // The last character carries 4 unused bits: a stray bit makes another
  // spelling of the same bytes.
  std::string stray = good;
  // Bytes of 0x42 make the good text end in 'I', so the stray one ends in 'J', which differs from
  // it in the lowest bit alone.
  stray.back() = stray.back() == 'I' ? 'J' : 'I';
  EXPECT_FALSE(validTXID(stray));
  EXPECT_FALSE(validTXID(good + "="));
  EXPECT_FALSE(validTXID(good + "A"));
  EXPECT_FALSE(validTXID(base::EncodeBase64URL(base::Bytes(31, 1))));
  // In the standard alphabet 0xfb bytes encode as "+/v7" groups, and '+' and '/' are not URL-safe
  // characters.
  EXPECT_FALSE(validTXID(base::EncodeBase64Std(base::Bytes(32, 0xfb))));
}

TEST(SixFourValues, HashesAndPatterns) {
  const std::string zero(64, '0');
  EXPECT_TRUE(hashText(zero));
  EXPECT_FALSE(validHash(zero));
  EXPECT_TRUE(validHash(std::string(63, '0') + "a"));
  EXPECT_FALSE(validHash(std::string(63, '0') + "A"));
  EXPECT_FALSE(validHash(std::string(65, 'a')));

  EXPECT_TRUE(validPairID("abcdefgh"));
  EXPECT_FALSE(validPairID("abcdefg"));
  EXPECT_TRUE(validPairID(std::string(256, 'a')));
  EXPECT_FALSE(validPairID(std::string(257, 'a')));
  EXPECT_FALSE(validPairID("abcd.efgh"));

  EXPECT_TRUE(validInstance("a"));
  EXPECT_TRUE(validInstance("0" + std::string(31, '_')));
  EXPECT_FALSE(validInstance("_a"));
  EXPECT_FALSE(validInstance(std::string(33, 'a')));

  EXPECT_TRUE(validReasonCode("operator_ok2"));
  EXPECT_FALSE(validReasonCode("Operator"));
  EXPECT_FALSE(validReasonCode("a" + std::string(64, 'b')));
  EXPECT_TRUE(validReasonCode("a" + std::string(63, 'b')));
}

TEST(SixFourValues, UnixTimesStayInRange) {
  EXPECT_EQ(UnixSeconds(FromUnix(1800000000)), 1800000000);
  EXPECT_TRUE(IsZeroTime(FromUnix(0)));
  // Out-of-range signed times are held to what the clock represents.
  EXPECT_GT(UnixSeconds(FromUnix(INT64_MAX)), 9000000000);
  // With a nanosecond clock the limit is 9223372035 seconds, so 9000000000 lies just inside it on
  // either side.
  EXPECT_LT(UnixSeconds(FromUnix(INT64_MIN)), -9000000000);
}

}  // namespace
}  // namespace korvane::sixfour
