/*
 * Checks how addresses map to limiter keys, how the limiter counts holders up to and over its cap,
 * and which listener options are accepted or defaulted. The limiter tests read the count through
 * Active or probe it with another tryAcquire.
 */
#include "internal/transport/peer_limiter.hpp"

#include <gtest/gtest.h>

#include "internal/transport/tls_listener.hpp"

namespace korvane::transport {
namespace {

namespace ip = boost::asio::ip;

TEST(PeerLimiterTest, AddressKeys) {
  struct Case {
    NetAddr addr;
    std::string want;
  };
  // The first two 2001:db8:: addresses differ only in their low 64 bits and share a key, while
  // 2001:db8:0:1::1 differs in the fourth group and gets its own. The NUL of the last key is
  // appended as a char, since inside a literal it would end the text.
  const std::vector<Case> cases = {
      {NetAddr{}, ""},
      {NetAddr::IP("tcp", ip::make_address("192.0.2.7"), 443), "192.0.2.7"},
      {NetAddr::IP("tcp", ip::make_address("::ffff:192.0.2.7"), 9), "192.0.2.7"},
      {NetAddr::IP("udp", ip::make_address("2001:db8::1"), 9), "2001:db8::/64"},
      {NetAddr::IP("tcp", ip::make_address("2001:db8::ffff:1:2:3"), 9), "2001:db8::/64"},
      {NetAddr::IP("tcp", ip::make_address("2001:db8:0:1::1"), 9), "2001:db8:0:1::/64"},
      {NetAddr::Text("web", "[::ffff:10.0.0.1]:8443"), "10.0.0.1"},
      {NetAddr::Text("web", "[2001:db8:0::1]:8443"), "2001:db8::/64"},
      {NetAddr::Text("web", "client.example:80"), "client.example"},
      {NetAddr::Text("web", "no-port"), std::string("web") + '\0' + "no-port"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerAddressKey(c.addr), c.want) << c.addr.String();
}

TEST(PeerLimiterTest, CapsPerKeyAndReleasesOnce) {
  peerLimiter lim = newPeerLimiter(1);
  auto v4 = NetAddr::IP("tcp", ip::make_address("192.0.2.7"), 1000);
  auto mapped = NetAddr::IP("tcp", ip::make_address("::ffff:192.0.2.7"), 2000);
  auto other = NetAddr::IP("tcp", ip::make_address("192.0.2.8"), 1000);

  auto [release, ok] = lim.tryAcquire(v4);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(lim.tryAcquire(mapped).second);  // one key for both forms
  // Dropping the returned Release does not run it, so this slot stays taken; the other key is not
  // used again here.
  EXPECT_TRUE(lim.tryAcquire(other).second);
  EXPECT_FALSE(lim.tryAcquire(NetAddr{}).second);

  peerLimiter two = newPeerLimiter(2);
  auto [r1, ok1] = two.tryAcquire(v4);
  auto [r2, ok2] = two.tryAcquire(v4);
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_FALSE(two.tryAcquire(v4).second);
  r1();
  r1();  // a second call changes nothing
  // Had the second r1() counted, this would be 0 although r2 still holds its slot.
  EXPECT_EQ(two.Active("192.0.2.7"), 1);
  r2();
  EXPECT_EQ(two.Active("192.0.2.7"), 0);

  release();
  // Taken under the IPv4 form and released, the slot is free for the mapped form as well.
  EXPECT_TRUE(lim.tryAcquire(mapped).second);
}

// A newcomer that made one of a full key's holders give up its slot holds
// one over the cap until that holder's release; the empty key gets nothing.
TEST(PeerLimiterTest, AHolderOverTheCapForANewcomerThatEvicted) {
  peerLimiter lim = newPeerLimiter(1);
  auto v4 = NetAddr::IP("tcp", ip::make_address("192.0.2.7"), 1000);
  auto [evicted, ok] = lim.tryAcquire(v4);
  ASSERT_TRUE(ok);
  auto newcomer = lim.acquireOverCap(peerAddressKey(v4));
  EXPECT_TRUE(newcomer);
  // One evicted holder that has not released yet plus the newcomer, under a cap of 1.
  EXPECT_EQ(lim.Active("192.0.2.7"), 2);
  EXPECT_FALSE(lim.tryAcquire(v4).second);
  evicted();
  EXPECT_EQ(lim.Active("192.0.2.7"), 1);
  // The count has only come down from 2 to 1, which still equals the cap, so the key stays full
  // until the newcomer releases.
  EXPECT_FALSE(lim.tryAcquire(v4).second);
  newcomer();
  newcomer();
  EXPECT_EQ(lim.Active("192.0.2.7"), 0);
  EXPECT_FALSE(lim.acquireOverCap(""));
}

TEST(TLSOptionsTest, DefaultsAndRange) {
  auto d = normalizeListenerOptions({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->HandshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(d->DialTimeout, std::chrono::seconds(10));
  EXPECT_EQ(d->KeepAlive, std::chrono::seconds(30));
  EXPECT_EQ(d->MaxHandshakesPerIP, 1);

  // A hub with a session pool of 64 gives each address 66 handshakes.
  TLSOptions many;
  // One above the highest accepted value; 1024 passes further down.
  many.MaxHandshakesPerIP = 1025;
  auto r = normalizeListenerOptions(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transport: TLS listener limits are out of range");
  TLSOptions negative;
  negative.HandshakeTimeout = -std::chrono::seconds(1);
  r = normalizeListenerOptions(negative);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transport: TLS handshake timeout cannot be negative");
  // The same object is reused, so only the limit differs from the refused options.
  many.MaxHandshakesPerIP = 1024;
  EXPECT_TRUE(normalizeListenerOptions(many).has_value());
  many.MaxHandshakesPerIP = 66;
  EXPECT_TRUE(normalizeListenerOptions(many).has_value());
}

}  // namespace
}  // namespace korvane::transport
