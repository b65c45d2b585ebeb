#include "internal/transport/http_host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::transport {
namespace {

TEST(HTTPHostTest, SplitHostPortLoose) {
  struct Case {
    std::string text, host, port;
  } cases[] = {
      {"hub.example:443", "hub.example", "443"},
      {"  hub.example:443 ", "hub.example", "443"},
      {"hub.example", "hub.example", ""},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[2001:db8::1]", "2001:db8::1", ""},
      {"2001:db8::1", "2001:db8::1", ""},  // does not split: too many colons
      {"hub.example:", "hub.example", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [host, port] = splitHostPortLoose(c.text);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(HTTPHostTest, HostMatches) {
  struct Case {
    std::string actual, configured;
    bool want;
  } cases[] = {
      // Without a configured port: any port, other letter case, one trailing dot.
      {"HUB.example", "hub.example", true},
      {"hub.example.:8443", "hub.example", true},
      {"hub.example:443", "hub.example.", true},
      {"hub.example..", "hub.example", false},
      {"other.example", "hub.example", false},
      // With a configured port: that port only.
      {"hub.example:443", "hub.example:443", true},
      {"hub.example:8443", "hub.example:443", false},
      {"hub.example", "hub.example:443", false},
      // Bracketed IPv6.
      {"[2001:db8::1]:443", "[2001:db8::1]", true},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443", true},
      {"", "hub.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostMatches(c.actual, c.configured), c.want) << c.actual << " vs " << c.configured;
}

TEST(HTTPHostTest, InnerHostAndSameHost) {
  EXPECT_EQ(wsInnerTLSHost("Hub.Example.:443"), "hub.example");
  EXPECT_EQ(wsInnerTLSHost("[2001:db8::1]:80"), "2001:db8::1");
  EXPECT_TRUE(sameHTTPHost("HUB.example:443", "hub.example."));
  EXPECT_FALSE(sameHTTPHost("hub.example", "hub2.example"));
}

// The texts the carriers take for an address rather than a name (no server
// name sent or required): the same set the socket layer accepts, except that
// a NUL byte makes no literal.
TEST(HTTPHostTest, IPLiteral) {
  using namespace std::string_literals;
  for (const std::string& yes : {"1.2.3.4"s, "127.0.0.1"s, "::1"s, "2001:DB8::1"s, "::ffff:1.2.3.4"s, "0:0:0:0:0:0:0:1"s,
                                 "fe80::1%eth0"s, "fe80::1%1"s, "2001:db8::1%x"s, "fe80::1%"s, "fe80::1%eth0%1"s,
                                 "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"s}) {
    EXPECT_TRUE(isIPLiteral(yes)) << yes;
  }
  for (const std::string& no : {""s, "hub.example"s, "[::1]"s, "01.2.3.4"s, "1.2.3"s, "1.2.3.4."s, " 1.2.3.4"s,
                                "1.2.3.4 "s, "256.1.1.1"s, "0x1.2.3.4"s, "1.2.3.4%eth0"s, "%eth0"s, "::ffff:01.2.3.4"s,
                                "1.2.3.4\0x"s, "::1\0x"s, "fe80::1%e\0x"s}) {
    EXPECT_FALSE(isIPLiteral(no)) << no;
  }
}

TEST(HTTPHostTest, ParseURL) {
  auto u = parseURL("wss://user:p%40ss@Hub.Example:8443/korvane/v1?x=1#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->hostPort, "Hub.Example:8443");
  EXPECT_EQ(u->hostname, "Hub.Example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/korvane/v1");
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  u = parseURL("ws://[::1]:80/a%2Fb?");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->hostname, "::1");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_TRUE(u->escapedPath);
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->query, "");

  u = parseURL("wss://hub.example");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "");
  EXPECT_FALSE(u->hasQuery);

  for (std::string bad : std::vector<std::string>{"wss://hub:44x/", "ws://hub/%zz", "ws://hu b/", "ws://hub/\x01", "://hub"}) {
    EXPECT_FALSE(parseURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvane::transport
