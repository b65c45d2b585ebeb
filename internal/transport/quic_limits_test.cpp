// What an unauthenticated sender can make the QUIC listener hold: junk and
// forged-source Initials leave no state behind (a stateless Retry answers
// an address that has not proved itself), and clients that prove their
// address but never finish their handshake are held to the limits and give
// their slots to waiting ones once their budget is spent.
#include "internal/transport/quic_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/transport/quic_dialer.hpp"
#include "internal/transport/test_util_test.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::IO;
using testing::PKI;
using Clock = std::chrono::steady_clock;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;


using testing::acceptOne;

sockaddr_in loopback(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket bound to `source` (an address of 127/8), as a sender from
// that address would have.
int udpFrom(const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = loopback(source, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void sendTo(int fd, std::uint16_t port, const std::string& bytes) {
  auto to = loopback("127.0.0.1", port);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A client Initial as the header goes: version 1, 8-byte connection IDs, the
// given token, a payload that makes it the 1200 bytes an Initial must have.
// Nothing in it decrypts.
std::string initial(std::mt19937& rng, const std::string& token) {
  std::string p;
  p.push_back(static_cast<char>(0xc3));
  p.append("\x00\x00\x00\x01", 4);
  p.push_back(8);
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<char>(rng()));
  p.push_back(8);
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<char>(rng()));
  p.push_back(static_cast<char>(0x40 | (token.size() >> 8)));
  p.push_back(static_cast<char>(token.size() & 0xff));
  p += token;
  const std::size_t rest = 1200 - p.size() - 2;
  p.push_back(static_cast<char>(0x40 | (rest >> 8)));
  p.push_back(static_cast<char>(rest & 0xff));
  for (std::size_t i = 0; i < rest; ++i) p.push_back(static_cast<char>(rng()));
  return p;
}

std::string junk(std::mt19937& rng, std::size_t n) {
  std::string p;
  for (std::size_t i = 0; i < n; ++i) p.push_back(static_cast<char>(rng()));
  return p;
}

// Waits up to `limit` for a datagram on `fd`.
std::optional<std::string> receive(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buf[2048];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(QUICLimitsTest, JunkAndForgedInitialsLeaveNoState) {
  IO io;
  auto l = ListenQUIC(io.Executor(), base::Context::Background(), "127.0.0.1:0", PKI::Get().Hub(), {}, nullptr);
  ASSERT_TRUE(l) << l.error().Message();
  const std::uint16_t port = (*l)->Addr().port;
  std::mt19937 rng(7);
  // Each from an address of its own, as forged sources would be.
  for (int i = 0; i < 100; ++i) {
    int fd = udpFrom("127.0.0." + std::to_string(2 + i));
    sendTo(fd, port, junk(rng, 1200));                                    // noise
    sendTo(fd, port, "\x40" + junk(rng, 60));                             // a short header nobody owns
    sendTo(fd, port, initial(rng, ""));                                   // no token: a Retry, nothing else
    sendTo(fd, port, initial(rng, "\xb6" + junk(rng, 80)));               // a forged Retry token
    sendTo(fd, port, initial(rng, "").substr(0, 600));                    // an Initial too short to answer
    ::close(fd);
  }
  // An Initial without a token is answered with a Retry, statelessly.
  int probe = udpFrom("127.0.0.200");
  sendTo(probe, port, initial(rng, ""));
  auto retry = receive(probe, 5000ms);
  ASSERT_TRUE(retry);
  EXPECT_EQ(static_cast<unsigned char>((*retry)[0]) & 0xf0, 0xf0) << "a long header of type Retry";
  ::close(probe);

  // A real client still gets through; it is the only connection there is.
  auto accepted = io.Start(acceptOne(**l, base::Context::Background()));
  auto d = NewQUICDialer(PKI::Get().Edge(), {}, nullptr);
  ASSERT_TRUE(d);
  auto edge = io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();  // kept open: its connection counts while it lives
  ASSERT_TRUE(hub);
  EXPECT_EQ((*l)->Connections(), 1);
  // The connection's task gives its handshake slot back once the hand-over
  // it awaited has returned, which may be just after Accept has it.
  EXPECT_TRUE(testing::eventually([&] { return (*l)->Handshakes() == 0; })) << (*l)->Handshakes();
}

// Relays a client's datagrams to the hub from an address of its own, and
// the hub's answers back, but only the first `answers` of the hub's and the
// first `forwards` of the client's: with one answer, after the Retry the
// client never hears from the hub again; with two forwards, the hub hears
// nothing after the client's Initial with its token. Either way the hub
// holds a connection whose handshake cannot finish.
class StallingRelay {
 public:
  StallingRelay(const std::string& source, std::uint16_t hubPort, int answers,
                int forwards = std::numeric_limits<int>::max())
      : hubPort_(hubPort), answers_(answers), forwards_(forwards) {
    front_ = udpFrom("127.0.0.1");
    back_ = udpFrom(source);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  std::uint16_t Port() const { return port_; }
  int Forwarded() const { return forwarded_.load(); }

 private:
  void run() {
    sockaddr_in client{};
    socklen_t clientLen = 0;
    auto hub = loopback("127.0.0.1", hubPort_);
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        clientLen = sizeof client;
        auto n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &clientLen);
        if (n > 0 && forwards_ > 0) {
          --forwards_;
          ::sendto(back_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&hub), sizeof hub);
          forwarded_++;
        }
      }
      if (p[1].revents & POLLIN) {
        auto n = ::recv(back_, buf, sizeof buf, 0);
        if (n > 0 && answers_ > 0 && clientLen > 0) {
          --answers_;
          ::sendto(front_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), clientLen);
        }
      }
    }
  }

  std::uint16_t hubPort_, port_ = 0;
  int answers_, forwards_;
  int front_ = -1, back_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> forwarded_{0};
  std::thread thread_;
};

TEST(QUICLimitsTest, StalledHandshakesAreHeldToTheirLimits) {
  IO io;
  QUICConfig settings;
  settings.MaxHandshakes = 2;
  settings.MaxHandshakesPerIP = 1;
  settings.HandshakeIdleTimeout = 3s;  // long enough to outlast the test's steps, short enough to wait for
  auto l = ListenQUIC(io.Executor(), base::Context::Background(), "127.0.0.1:0", PKI::Get().Hub(), {}, &settings);
  ASSERT_TRUE(l) << l.error().Message();
  const std::uint16_t port = (*l)->Addr().port;
  auto d = NewQUICDialer(PKI::Get().Edge(), {}, nullptr);
  ASSERT_TRUE(d);
  // The stalled clients give up as the hub does, and resend their Initials
  // no later than that.
  QUICConfig stalling;
  stalling.HandshakeIdleTimeout = settings.HandshakeIdleTimeout;
  auto ds = NewQUICDialer(PKI::Get().Edge(), {}, &stalling);
  ASSERT_TRUE(ds);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::future<CarrierResult>> stalled;
  auto stall = [&](StallingRelay& r) {
    stalled.push_back(io.Start(ds->Dial(ctx, "127.0.0.1:" + std::to_string(r.Port()))));
  };
  // The first Initial, then the one with the token: the address is proved.
  auto tokenSent = [](StallingRelay& r) { return eventually([&] { return r.Forwarded() >= 2; }); };
  auto goodDial = [&] {
    auto accepted = io.Start(acceptOne(**l, base::Context::Background()));
    auto edge = io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(edge) << edge.error().Message();
    auto hub = accepted.get();
    EXPECT_TRUE(hub);
    return std::make_pair(std::move(edge), std::move(hub));
  };

  // a1's client hears all the hub sends (so it learns at once should its
  // slot be given away); the hub hears nothing of it after its Initial with
  // the token.
  StallingRelay a1("127.0.0.2", port, std::numeric_limits<int>::max(), 2), a2("127.0.0.2", port, 1);
  const auto beforeA1 = std::chrono::steady_clock::now();
  stall(a1);
  ASSERT_TRUE(eventually([&] { return (*l)->Handshakes() == 1; }));
  const auto a1Holds = std::chrono::steady_clock::now();
  stall(a2);
  ASSERT_TRUE(tokenSent(a2));
  // The hub reads its socket in order: by the time a good client is
  // through, the second client of 127.0.0.2 has been turned away.
  auto first = goodDial();
  EXPECT_EQ((*l)->Connections(), 2) << "one stalled handshake per address";
  // The good client's slot comes back once its hand-over has returned.
  EXPECT_TRUE(eventually([&] { return (*l)->Handshakes() == 1; }, 1s)) << (*l)->Handshakes();

  StallingRelay b("127.0.0.3", port, 1), c("127.0.0.4", port, 1);
  stall(b);
  ASSERT_TRUE(eventually([&] { return (*l)->Handshakes() == 2; }));
  stall(c);
  ASSERT_TRUE(tokenSent(c));
  const auto cCame = std::chrono::steady_clock::now();
  // A Retry answered after c's Initial shows that the hub has read it.
  int probe = udpFrom("127.0.0.9");
  std::mt19937 rng(3);
  sendTo(probe, port, initial(rng, ""));
  ASSERT_TRUE(receive(probe, 5000ms));
  ::close(probe);
  const auto cRead = std::chrono::steady_clock::now();
  // c found both slots taken. While a1 (the older) is within its budget
  // (a second and its round trip, which is next to nothing here), c is
  // dropped; once a1 is past it, c takes a1's slot and a1 is told at once
  // that its slot was given away. Either way two handshakes are in flight
  // and three connections live (a1 or c, the first good one, b).
  EXPECT_EQ((*l)->Handshakes(), 2) << "handshakes in flight across all addresses";
  EXPECT_TRUE(eventually([&] { return (*l)->Connections() == 3; })) << (*l)->Connections();
  const bool a1Refused = stalled[0].wait_for(500ms) == std::future_status::ready;
  RecordProperty("c", a1Refused ? "took a1's slot" : "was dropped");
  // What a1 had held its slot for when the hub read c: at most, and at least.
  const auto heldAtMost = cRead - beforeA1, heldAtLeast = cCame - a1Holds;
  if (a1Refused) {
    auto refused = stalled[0].get();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("handshake slot given to a waiting connection"), std::string::npos)
        << refused.error().Message();
    EXPECT_GE(heldAtMost, 1s) << "a1 gave its slot away within its budget";
  } else {
    // Past its budget and the longest cap on the round trip it could count, a1 had to give way.
    EXPECT_LT(heldAtLeast, 1600ms) << "c was dropped although a1 was past its budget";
  }

  // The stalled handshakes end at the handshake timeout; the slots come back.
  ASSERT_TRUE(eventually([&] { return (*l)->Handshakes() == 0; }));
  auto second = goodDial();
  cancel();
  for (std::size_t i = a1Refused ? 1 : 0; i < stalled.size(); ++i) EXPECT_FALSE(stalled[i].get());
}

// A client that proves its address, reads the hub's first flight and goes
// silent holds the listener's only handshake slot (or its address's only
// one); a client that dials meanwhile is dropped while that handshake is
// within its budget, and once
// the budget is spent its Initial, sent again, takes the slot: it is
// through long before the stalled handshake would time out (10 s), and the
// stalled client is told at once that its connection is refused.
TEST(QUICLimitsTest, AHandshakeLeftUnfinishedGivesItsSlotToAWaitingOne) {
  // Every slot of the listener taken, or every slot of the newcomer's own
  // address: the stalled handshake comes from the relay's address.
  struct Case {
    const char* name;
    int maxHandshakes, maxPerAddress;
    const char* stalledFrom;
  } cases[] = {
      {"every slot taken", 1, 0, "127.0.0.2"},
      {"its address at its cap", 0, 1, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IO io;
    QUICConfig settings;
    settings.MaxHandshakes = c.maxHandshakes;
    settings.MaxHandshakesPerIP = c.maxPerAddress;
    auto l = ListenQUIC(io.Executor(), base::Context::Background(), "127.0.0.1:0", PKI::Get().Hub(), {}, &settings);
    ASSERT_TRUE(l) << l.error().Message();
    const std::uint16_t port = (*l)->Addr().port;
    auto d = NewQUICDialer(PKI::Get().Edge(), {}, nullptr);
    ASSERT_TRUE(d);

    // The hub hears the client's Initial and its resend with the token, and
    // nothing after; the client hears all the hub sends.
    StallingRelay relay(c.stalledFrom, port, std::numeric_limits<int>::max(), 2);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);  // a guard against a hang only
    auto stalled = io.Start(d->Dial(ctx, "127.0.0.1:" + std::to_string(relay.Port())));
    ASSERT_TRUE(eventually([&] { return (*l)->Handshakes() == 1; }));

    auto accepted = io.Start(acceptOne(**l, ctx));
    auto edge = io.Run(d->Dial(ctx, "127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(edge) << edge.error().Message();
    auto hub = accepted.get();
    ASSERT_TRUE(hub) << hub.error().Message();

    auto refused = stalled.get();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("transport error 0x2 \"handshake slot given to a waiting connection\""),
              std::string::npos)
        << refused.error().Message();
    EXPECT_TRUE(eventually([&] { return (*l)->Connections() == 1; })) << (*l)->Connections();
    EXPECT_TRUE(eventually([&] { return (*l)->Handshakes() == 0; })) << (*l)->Handshakes();
  }
}

}  // namespace
}  // namespace korvane::transport
