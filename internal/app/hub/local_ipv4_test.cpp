/*
 * Checks the public-address rule, the reading of different kinds of source address, and the routed
 * lookup. The first two work on fixed values, handed in through lambdas that act as the source.
 * The routed tests ask the real kernel: one in a forked child with its own network namespace, one
 * on the host as it is, and both skip where the host cannot offer what they need.
 */
#include "internal/app/hub/local_ipv4.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvane::app::hub {
namespace {

// Text that does not parse marks the test as failed but still yields a default address, so the
// calling loop goes on to its next case.
config::IPAddress ip(std::string_view text) {
  auto a = config::ParseIP(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : config::IPAddress{};
}

TEST(SafePublicIPv4Test, Cases) {
  for (const char* good : {"8.8.8.8", "100.128.0.1", "172.32.0.1", "1.1.1.1", "11.0.0.1", "100.63.255.255"}) {
    EXPECT_TRUE(safePublicIPv4(ip(good))) << good;
  }
  for (const char* bad :
       {"100.64.0.1", "172.31.255.255", "192.0.2.1", "198.19.255.255", "203.0.113.7", "169.254.1.1", "0.0.0.0",
        "255.255.255.255", "224.0.0.1", "10.1.2.3", "127.0.0.1", "192.168.1.1", "192.0.0.8", "192.88.99.1",
        "198.51.100.1", "240.0.0.1", "0.1.2.3", "::ffff:8.8.8.8", "2001:4860::8888", "::1"}) {
    EXPECT_FALSE(safePublicIPv4(ip(bad))) << bad;
  }
}

TEST(SelectedLocalIPv4Test, Sources) {
  using boost::asio::ip::make_address;
  // The address is captured by value, so the returned source stays valid after the argument is
  // gone.
  auto fixed = [](transport::NetAddr a) -> AddressSource { return [a] { return base::Result<transport::NetAddr>(a); }; };

  auto r = selectedLocalIPv4(fixed(transport::NetAddr::IP("udp", make_address("203.0.113.9"), 40000)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->String(), "203.0.113.9");
  auto pub = requirePublicLocalIPv4(fixed(transport::NetAddr::IP("udp", make_address("203.0.113.9"), 40000)));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Message(),
            "hub app: full-port mode requires a public IPv4 assigned locally; provider-NAT/private guest addresses are "
            "rejected");

  // IPv4 held as IPv4-mapped IPv6 reads as IPv4.
  r = selectedLocalIPv4(fixed(transport::NetAddr::IP("tcp", make_address("::ffff:8.8.4.4"), 1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(), "8.8.4.4");
  EXPECT_TRUE(requirePublicLocalIPv4(fixed(transport::NetAddr::IP("tcp", make_address("::ffff:8.8.4.4"), 1))));

  // Other address kinds: the text with its port split off, or the whole text.
  r = selectedLocalIPv4(fixed(transport::NetAddr::Text("unix", "9.9.9.9:53")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(), "9.9.9.9");
  r = selectedLocalIPv4(fixed(transport::NetAddr::Text("ip", "9.9.9.9")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(), "9.9.9.9");
  // IPv6 is an address, though never a public IPv4.
  r = selectedLocalIPv4(fixed(transport::NetAddr::IP("udp", make_address("2001:db8::1"), 1)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->v4);

  // An address without a network, a socket path and an octet with a leading zero end in the same
  // error.
  for (const auto& a : {transport::NetAddr{}, transport::NetAddr::Text("unix", "/run/x.sock"),
                        transport::NetAddr::Text("ip", "010.0.0.1")}) {
    r = selectedLocalIPv4(fixed(a));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "hub app: routed local address is not a canonical IP address");
  }

  const base::Error cause("no route");
  r = selectedLocalIPv4([&] { return base::Result<transport::NetAddr>(base::Fail(cause)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hub app: select routed local address for required IPv4: no route");
  // The prefix must not hide the cause: callers can still match the source's own error.
  EXPECT_TRUE(base::Is(r.error(), cause));
}

TEST(RoutedLocalIPv4Test, NoRouteFailsWithTheSocketError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace without routes";
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // unshare changes the network of the process that calls it, so a child does it and the test
  // process keeps its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string msg;
    if (::unshare(CLONE_NEWNET) != 0) {
      msg = "unshare failed";
    } else {
      // A new network namespace starts without routes, so the lookup has to fail here.
      auto r = routedLocalIPv4();
      msg = r ? "ok " + r->String() : "err " + r.error().Message();
    }
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[256];
  // Reads until end of file, which comes only because the parent closed its own write end first.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  if (got == "unshare failed") GTEST_SKIP() << "network namespaces are not available";
  EXPECT_EQ(got, "err dial udp4 192.0.2.1:9: Network is unreachable");
}

TEST(RoutedLocalIPv4Test, ReturnsTheSourceAddressOfTheRoute) {
  auto r = routedLocalIPv4();
  if (!r) GTEST_SKIP() << "this host has no IPv4 route: " << r.error().Message();
  EXPECT_EQ(r->network, "udp");
  EXPECT_TRUE(r->ip.is_v4());
  EXPECT_NE(r->port, 0);
  auto sel = selectedLocalIPv4(routedLocalIPv4);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->String(), r->ip.to_string());
}

}  // namespace
}  // namespace korvane::app::hub
