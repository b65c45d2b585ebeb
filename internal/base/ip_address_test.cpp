#include "internal/base/ip_address.hpp"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

bool safe(std::string_view text, bool refuseRelay) {
  auto a = ParseIP(text);
  EXPECT_TRUE(a) << text;
  return a && IsSafePublicIPv4(*a, refuseRelay);
}

TEST(IPAddress, SafePublicIPv4) {
  for (const char* ok : {"8.8.8.8", "1.2.3.4", "100.128.0.1", "172.32.0.1", "198.20.0.1", "223.255.255.254"}) {
    EXPECT_TRUE(safe(ok, true)) << ok;
    EXPECT_TRUE(safe(ok, false)) << ok;
  }
  for (const char* bad : {"0.0.0.0", "0.1.2.3", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.1.1",
                          "172.16.0.1", "172.31.255.255", "192.0.0.9", "192.0.2.1", "192.168.1.1", "198.18.0.1",
                          "198.19.255.255", "198.51.100.1", "203.0.113.7", "224.0.0.1", "239.1.1.1", "240.0.0.1",
                          "255.255.255.255", "::ffff:8.8.8.8", "2001:4860::8888", "::1"}) {
    EXPECT_FALSE(safe(bad, true)) << bad;
    EXPECT_FALSE(safe(bad, false)) << bad;
  }
  // The retired 6to4 relay anycast prefix: refused only where asked.
  EXPECT_FALSE(safe("192.88.99.1", true));
  EXPECT_TRUE(safe("192.88.99.1", false));
  EXPECT_TRUE(safe("192.88.100.1", true));
}

TEST(IPAddress, PrefixOrAddress) {
  auto p = ParsePrefixOrAddress("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address.String(), "10.0.0.0");
  EXPECT_EQ(p->bits, 8);
  auto a = ParsePrefixOrAddress("fe80::1%eth0");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bits, 128);
  EXPECT_EQ(a->address.zone, "");
  EXPECT_FALSE(ParsePrefixOrAddress("fe80::/10%eth0"));
  EXPECT_FALSE(ParsePrefixOrAddress("host.example"));
  EXPECT_FALSE(ParsePrefixOrAddress("10.0.0.0/08"));
}

}  // namespace
}  // namespace korvane::base
