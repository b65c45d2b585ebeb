/*
 * Pins down the policy's verdicts and exact messages: single targets against a mixed list, no list
 * and a one-address list, then entries that are refused or normalised, then the joining of host
 * and port. Target checks go through checkOf, which turns a Result into a string so that one
 * comparison covers both success and failure.
 */
#include "internal/base/target_policy.hpp"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

std::string checkOf(const TargetPolicy& p, std::string_view host, std::uint16_t port = 443) {
  auto r = p.Check(host, port);
  return r ? "ok" : r.error().Message();
}

TEST(TargetPolicy, Checks) {
  const char* hostname = "forwarder: target hostnames other than localhost are not allowed";
  const char* unsafe = "forwarder: unsafe target address class";
  const char* notAllowed = "forwarder: target is not loopback or allowlisted";
  // The last three prefixes hold link-local and multicast addresses, so the "unsafe" rows below
  // show that the class test wins over an allowed prefix.
  auto p = NewTargetPolicy({"10.0.0.0/8", "192.168.1.7", "2001:db8::/32", "169.254.0.0/16", "224.0.0.0/4", "fe80::/10"});
  ASSERT_TRUE(p) << p.error().Message();
  struct Case {
    const char* host;
    std::uint16_t port;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"localhost", 1, "ok"},
           {"LOCALHOST", 1, hostname},
           {"example.com", 80, hostname},
           {"localhost", 0, "forwarder: target port is zero"},
           {"127.0.0.1", 0, "forwarder: target port is zero"},
           {"127.0.0.2", 80, "ok"},
           {"::1", 80, "ok"},
           {"::ffff:127.0.0.1", 80, "ok"},
           {"10.1.2.3", 80, "ok"},
           {"::ffff:10.1.2.3", 80, "ok"},  // judged as 10.1.2.3
           {"11.1.2.3", 80, notAllowed},
           {"192.168.1.7", 80, "ok"},
           {"192.168.1.8", 80, notAllowed},
           {"2001:db8::1", 80, "ok"},
           {"2001:db8::1%eth0", 80, notAllowed},  // a zone is inside no prefix
           {"2001:db9::1", 80, notAllowed},
           {"169.254.1.1", 80, unsafe},  // even though a prefix holds it
           {"fe80::1", 80, unsafe},
           {"224.0.0.1", 80, unsafe},
           {"239.1.2.3", 80, unsafe},
           {"ff02::1", 80, unsafe},
           {"0.0.0.0", 80, unsafe},
           {"::", 80, unsafe},
           {"010.1.2.3", 80, hostname},  // not an address literal
       }) {
    // A failed row does not stop the loop; the host and port in the message tell which row it was.
    EXPECT_EQ(checkOf(*p, c.host, c.port), c.want) << c.host << ":" << c.port;
  }
  // No allow-list: loopback and localhost only.
  TargetPolicy none;
  EXPECT_EQ(checkOf(none, "127.0.0.2"), "ok");
  EXPECT_EQ(checkOf(none, "10.0.0.5"), notAllowed);
  // One address allows exactly that address.
  auto one = NewTargetPolicy({"10.0.0.5"});
  ASSERT_TRUE(one);
  EXPECT_EQ(checkOf(*one, "10.0.0.5"), "ok");
  EXPECT_EQ(checkOf(*one, "10.0.0.6"), notAllowed);
}

TEST(TargetPolicy, BuildRefusals) {
  for (const char* all : {"0.0.0.0/0", "::/0", "192.168.1.1/0"}) {
    auto r = NewTargetPolicy({"10.0.0.0/8", all});
    ASSERT_FALSE(r) << all;
    EXPECT_EQ(r.error().Message(), "forwarder: allow-all target CIDR is forbidden") << all;
  }
  // 33 is one more than the 32 bits of an IPv4 address, so parsing fails and the entry is quoted
  // in the message.
  auto bad = NewTargetPolicy({"10.0.0.0/33"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "forwarder: invalid target CIDR \"10.0.0.0/33\"");
  auto masked = NewTargetPolicy({"10.1.2.3/8", "fe80::1%eth0"});
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->Allowed()[0].address.String(), "10.0.0.0");
  EXPECT_EQ(masked->Allowed()[1].address.String(), "fe80::1");
  EXPECT_EQ(masked->Allowed()[1].bits, 128);
}

TEST(TargetPolicy, TargetAddress) {
  EXPECT_EQ(targetAddress("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(targetAddress("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(targetAddress("localhost", 8080), "localhost:8080");
}

}  // namespace
}  // namespace korvane::base
