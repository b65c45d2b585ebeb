/*
 * Pins which spellings of IP literals, prefixes, ports and host:port texts are accepted, the exact
 * refusal messages of the host:port split, and the public-address rule. The tests share no state;
 * most walk a table and stream the input into the failed check, so that a broken row can be told
 * from its neighbours. Public-address cases go through one helper that parses the text before it
 * asks for the verdict.
 */
#include "internal/base/ip_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korvane::base {
namespace {

// A text that does not parse fails the test here instead of just yielding false, so a typing error
// in a list of refused addresses cannot pass as a refusal. The && then keeps the empty optional
// from being dereferenced.
bool safe(std::string_view text, bool refuseRelay) {
  auto a = ParseIP(text);
  EXPECT_TRUE(a) << text;
  return a && IsSafePublicIPv4(*a, refuseRelay);
}

// Every program splits host:port texts here: the accepted forms, and the
// refusals with the texts that operators read inside larger messages.
TEST(IPAddress, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: refused with `error`
    const char* port;
    const char* error;
  };
  // In "[::1]x:80" no colon follows the bracket directly, so it reads as a missing port although a
  // colon comes later.
  const Case cases[] = {
      {"example.com:443", "example.com", "443", nullptr},
      {"[2001:db8::1]:80", "2001:db8::1", "80", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"[]:1", "", "1", nullptr},
      {"noport", nullptr, nullptr, "address noport: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[a:80", nullptr, nullptr, "address [a:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
      {"a:8]0", nullptr, nullptr, "address a:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().Message(), c.error);
    } else {
      ASSERT_TRUE(hp) << c.in << ": " << hp.error().Message();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

TEST(IPAddress, ParseIP) {
  using namespace std::string_literals;
  // An IPv4-mapped address is shown in hexadecimal groups: 1.2 becomes 0x0102 and 3.4 becomes
  // 0x0304, hence "::ffff:102:304".
  const std::pair<std::string, const char*> accepted[] = {
      {"1.2.3.4", "1.2.3.4"},           {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8::1", "2001:db8::1"},   {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"}, {"0:0:0:0:0:0:0:1", "::1"},
  };
  for (const auto& [text, shown] : accepted) {
    auto a = ParseIP(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->String(), shown);
  }
  // A NUL byte would cut the text short inside inet_pton: refused, not read
  // as the address before it.
  for (const std::string& bad : {"01.2.3.4"s, "1.2.3"s, " 1.2.3.4"s, "1.2.3.4%eth0"s, "fe80::1%"s, "[::1]"s, ""s,
                                 "hub.example"s, "1.2.3.4\0"s, "1.2.3.4\0x"s, "::1\0x"s, "fe80::1%eth0\0x"s}) {
    // The s suffix keeps the NUL bytes and what follows them in the strings; a plain literal
    // turned into a string would end at the NUL and test the valid address instead.
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
}

TEST(IPAddress, CanonicalPort) {
  // 65536 is one past the 16-bit range, and 99999999999 does not fit 32 bits either, so a value
  // that wraps round would show.
  for (const char* bad : {"", "0", "00", "080", "+80", "-1", "65536", "99999999999", " 80", "8a"}) {
    EXPECT_FALSE(ParseCanonicalPort(bad)) << bad;
  }
  EXPECT_EQ(ParseCanonicalPort("1"), 1);
  EXPECT_EQ(ParseCanonicalPort("443"), 443);
  EXPECT_EQ(ParseCanonicalPort("65535"), 65535);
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
  // The refused relay prefix is a /24, so the next third byte is accepted even with the flag set.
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
  // A zone belongs to an address; after the slash the text "10%eth0" is no decimal bit count.
  EXPECT_FALSE(ParsePrefixOrAddress("fe80::/10%eth0"));
  EXPECT_FALSE(ParsePrefixOrAddress("host.example"));
  EXPECT_FALSE(ParsePrefixOrAddress("10.0.0.0/08"));
}

}  // namespace
}  // namespace korvane::base
