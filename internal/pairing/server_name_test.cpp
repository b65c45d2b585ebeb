/*
 * Pins the canonical text of carrier host names and the error message that each bad input gets.
 * Two tables drive the bare-name entry point, and a third set of cases drives the endpoint one.
 * The messages matter as much as the refusals, since they show which stage turned an input down.
 */
#include "internal/pairing/server_name.hpp"

#include <gtest/gtest.h>

namespace korvane::pairing {
namespace {

TEST(ValidateCarrierServerName, CanonicalForms) {
  struct Case {
    std::string in, out;
  };
  // In 2001:db8:0:1:0:0:0:1 the run of three zero groups is compressed and the single one is kept.
  for (const auto& c : std::vector<Case>{
           {"Carrier.Example.COM.", "carrier.example.com"},
           {"hub.example", "hub.example"},
           {"203.0.113.7", "203.0.113.7"},
           {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
           {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not compressed
           {"::ffff:192.0.2.1", "192.0.2.1"},
           {"::1", "::1"},
           {"fe80::1", "fe80::1"},
       }) {
    auto r = ValidateCarrierServerName(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(ValidateCarrierServerName, Refusals) {
  struct Case {
    std::string in, error;
  };
  // A bracketed literal passes the bare-name screen and is refused only once a port has been
  // joined to it. A lone dot gets as far as the host name rules, being empty only after its dot is
  // removed.
  for (const auto& c : std::vector<Case>{
           {"", "pairing: carrier server name is invalid"},
           {" hub.example", "pairing: carrier server name is invalid"},
           {"hub.example\n", "pairing: carrier server name is invalid"},
           {"fe80::1%eth0", "pairing: carrier server name is invalid"},
           {"[2001:db8::1]", "pairing: carrier endpoint must contain an exact host and numeric port"},
           {"0.0.0.0", "pairing: carrier endpoint host is unsafe"},
           {"::", "pairing: carrier endpoint host is unsafe"},
           {"224.0.0.1", "pairing: carrier endpoint host is unsafe"},
           {"ff02::1", "pairing: carrier endpoint host is unsafe"},
           {"*.example.com", "pairing: carrier endpoint hostname is invalid"},
           {"a b", "pairing: carrier endpoint hostname is invalid"},
           {std::string(254, 'a'), "pairing: carrier endpoint hostname is invalid"},
           {".", "pairing: carrier endpoint hostname is invalid"},
       }) {
    auto r = ValidateCarrierServerName(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.error) << c.in;
  }
  // The longest accepted host, one character below the refused one above.
  EXPECT_TRUE(ValidateCarrierServerName(std::string(253, 'a')));
}

TEST(CarrierServerName, SplitsEndpoints) {
  EXPECT_EQ(*CarrierServerName("Hub.Example.:443"), "hub.example");
  EXPECT_EQ(*CarrierServerName("[2001:db8::0:1]:8443"), "2001:db8::1");
  EXPECT_EQ(*CarrierServerName("198.51.100.4:1"), "198.51.100.4");
  // In order: no port, empty host, empty port, a service name, brackets without a colon, a stray
  // colon, a zone, and a port above 65535.
  for (const char* bad : {"hub.example", ":443", "hub.example:", "hub.example:https", "[::1]443", "a:b:443",
                          "[fe80::1%eth0]:443", "hub.example:70000"}) {
    auto r = CarrierServerName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "pairing: carrier endpoint must contain an exact host and numeric port") << bad;
  }
}

}  // namespace
}  // namespace korvane::pairing
