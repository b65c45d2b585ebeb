#include "internal/transport/tls_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include "internal/base/fd_exhaustion_for_test.hpp"
#include "internal/transport/test_util_test.hpp"
#include "internal/transport/tls_dialer.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::IO;
using testing::PKI;
using testing::readN;
using testing::eventually;
using testing::silentConnect;
using testing::timeToClose;
using testing::writeText;
using Clock = std::chrono::steady_clock;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

std::string portOf(const TLSListener& l) { return std::to_string(l.Addr().port); }


// The server side of an echo: reads `n` bytes, sends them back upper-cased.
asio::awaitable<std::string> echoUpper(Carrier& c, std::size_t n) {
  std::string got = co_await readN(c, n);
  std::string up = got;
  for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  co_await writeText(c, up);
  co_return got;
}

using testing::acceptOne;

// acceptOne that signals `called` as it calls Accept, so a test that acts on
// a pending Accept waits for the Accept itself rather than for a guessed
// time. The listener offers no view of an Accept that waits; what remains is
// the moment between the call and its wait, where a cancel or close ends the
// Accept the same way.
asio::awaitable<CarrierResult> acceptSignalled(TLSListener& l, base::Context ctx,
                                               std::shared_ptr<std::promise<void>> called) {
  called->set_value();
  co_return co_await l.Accept(ctx);
}

// Accepts as the hub's acceptor tasks do: past the reports of failed clients.
asio::awaitable<CarrierResult> acceptCarrier(TLSListener& l, base::Context ctx) {
  for (;;) {
    auto r = co_await l.Accept(ctx);
    if (r || !IsRecoverableAcceptError(r.error())) co_return r;
  }
}

class TLSListenerTest : public ::testing::Test {
 protected:
  const PKI& pki = PKI::Get();
  IO io;

  std::unique_ptr<TLSListener> listen(TLSOptions o = {}, TLSConfig cfg = PKI::Get().Hub()) {
    auto l = ListenTLS(io.Executor(), base::Context::Background(), "127.0.0.1:0", cfg, std::move(o));
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }

  CarrierResult dial(const TLSListener& l, TLSConfig cfg = PKI::Get().Edge(), TLSOptions o = {}) {
    auto d = NewTLSDialer(cfg, std::move(o));
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return base::Fail(d.error());
    return io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + portOf(l)));
  }

  // Starts acceptSignalled and returns once its Accept has been called and
  // has not finished.
  std::future<CarrierResult> startPendingAccept(TLSListener& l, base::Context ctx) {
    auto called = std::make_shared<std::promise<void>>();
    auto calledFuture = called->get_future();
    auto pending = io.Start(acceptSignalled(l, std::move(ctx), called));
    calledFuture.wait();
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the Accept ended by itself";
    return pending;
  }

  CarrierResult accept(TLSListener& l, Clock::duration within = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    return io.Run(acceptOne(l, ctx));
  }

  std::vector<std::string> sClient(const TLSListener& l, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + portOf(l), "-quiet",
                                     "-ign_eof", "-servername", "hub.test", "-CAfile", pki.Path("ca.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

TEST_F(TLSListenerTest, DialerAndListenerCarryBytesBothWays) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();

  EXPECT_EQ((*hub)->Kind(), KindTLS);
  EXPECT_EQ((*edge)->RemoteAddr().String(), l->Addr().String());
  EXPECT_EQ((*hub)->RemoteAddr().String(), (*edge)->LocalAddr().String());

  auto server = io.Start(echoUpper(**hub, 5));
  ASSERT_TRUE(io.Run(writeText(**edge, "hello")));
  EXPECT_EQ(io.Run(readN(**edge, 5)), "HELLO");
  EXPECT_EQ(server.get(), "hello");

  // Close from this (non-io) thread ends the peer's stream.
  (*edge)->Close();
  std::uint8_t b[8];
  auto r = io.Run((*hub)->ReadSome(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::ErrEOF)) << r.error().Message();
}

// Material handed over in memory, files left empty: what a caller that read
// and checked the files itself passes on.
TEST_F(TLSListenerTest, MaterialFromMemoryCarriesBytes) {
  auto inMemory = [&](TLSConfig c) {
    c.CertificatePEM = testing::readFile(c.CertificateFile);
    c.PrivateKeyPEM = SecretText(testing::readFile(c.PrivateKeyFile));
    c.CAPEM = testing::readFile(c.CAFile);
    c.CertificateFile.clear();
    c.PrivateKeyFile.clear();
    c.CAFile.clear();
    return c;
  };
  TLSOptions pinned;
  pinned.PeerPins = {pki.PinOf("edge.pem")};
  auto l = listen(pinned, inMemory(pki.Hub()));
  ASSERT_TRUE(l);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  TLSOptions hubPin;
  hubPin.PeerPins = {pki.PinOf("ca.pem")};
  auto edge = dial(*l, inMemory(pki.Edge()), hubPin);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
  auto server = io.Start(echoUpper(**hub, 3));
  ASSERT_TRUE(io.Run(writeText(**edge, "abc")));
  EXPECT_EQ(io.Run(readN(**edge, 3)), "ABC");
  EXPECT_EQ(server.get(), "abc");

  // A CA text that names another CA: the hub's chain is refused.
  TLSConfig strange = inMemory(pki.Edge());
  strange.CAPEM = testing::readFile(pki.Path("other.pem"));
  auto refused = dial(*l, strange);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("transport: TLS handshake: ")) << refused.error().Message();
}

TEST_F(TLSListenerTest, OpenSSLClientGetsACarrier) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  Child client(sClient(*l, {"-tls1_3", "-alpn", "korvane-mux/1", "-cert", pki.Path("edge.pem"), "-key",
                            pki.Path("edge.key")}));
  client.Write("ping\n");
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
  EXPECT_EQ(io.Run(echoUpper(**hub, 5)), "ping\n");
  EXPECT_NE(client.ReadUntil("PING").find("PING\n"), std::string::npos);
}

TEST_F(TLSListenerTest, RefusedClientsCostOneRecoverableErrorEach) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool wrongPin = false;
  };
  const std::vector<Case> cases = {
      {"no client certificate", {"-tls1_3", "-alpn", "korvane-mux/1"}},
      {"TLS 1.2",
       {"-tls1_2", "-alpn", "korvane-mux/1", "-cert", pki.Path("edge.pem"), "-key", pki.Path("edge.key")}},
      {"certificate of another CA",
       {"-tls1_3", "-alpn", "korvane-mux/1", "-cert", pki.Path("rogue.pem"), "-key", pki.Path("rogue.key")}},
      {"no application protocol", {"-tls1_3", "-cert", pki.Path("edge.pem"), "-key", pki.Path("edge.key")}},
      {"key matches no pin",
       {"-tls1_3", "-alpn", "korvane-mux/1", "-cert", pki.Path("edge.pem"), "-key", pki.Path("edge.key")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSOptions o;
    if (c.wrongPin) o.PeerPins = {pki.PinOf("hub2.pem")};
    auto l = listen(o);
    ASSERT_TRUE(l);
    {
      Child client(sClient(*l, c.args));
      client.Write("ping\n");
      auto r = accept(*l);
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsRecoverableAcceptError(r.error())) << r.error().Message();
      EXPECT_TRUE(r.error().Message().starts_with("transport: TLS handshake: ")) << r.error().Message();
      if (c.wrongPin) {
        EXPECT_TRUE(base::Is(r.error(), ErrPeerPinMismatch)) << r.error().Message();
      }
      EXPECT_EQ(client.ReadUntil("PING", 2s).find("PING"), std::string::npos);
    }
    // The listener goes on serving.
    if (c.wrongPin) {
      Child again(sClient(*l, c.args));
      auto r2 = accept(*l);
      ASSERT_FALSE(r2);
      EXPECT_TRUE(IsRecoverableAcceptError(r2.error()));
      continue;
    }
    auto accepted = io.Start(acceptCarrier(*l, base::Context::Background()));
    auto edge = dial(*l);
    ASSERT_TRUE(edge) << edge.error().Message();
    ASSERT_TRUE(accepted.get());
  }
}

TEST_F(TLSListenerTest, PinsAreCheckedAfterTheChainOnEveryHandshake) {
  TLSOptions o;
  o.PeerPins = {pki.PinOf("hub2.pem"), pki.PinOf("edge.pem")};  // the second matches
  auto l = listen(o);
  ASSERT_TRUE(l);
  for (int i = 0; i < 2; ++i) {  // no resumption: the second handshake is checked in full too
    auto accepted = io.Start(acceptCarrier(*l, base::Context::Background()));
    auto edge = dial(*l);
    ASSERT_TRUE(edge) << edge.error().Message();
    ASSERT_TRUE(accepted.get());
  }
  // A pinned key under a foreign CA is refused: a pin never excuses the chain.
  TLSOptions rogue;
  rogue.PeerPins = {pki.PinOf("rogue.pem")};
  auto l2 = listen(rogue);
  ASSERT_TRUE(l2);
  auto accepted = io.Start(acceptOne(*l2, base::Context::Background()));
  (void)dial(*l2, pki.Rogue());
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsRecoverableAcceptError(r.error()));
  EXPECT_FALSE(base::Is(r.error(), ErrPeerPinMismatch)) << r.error().Message();
}

TEST_F(TLSListenerTest, DialerChecksHubPinAndName) {
  auto l = listen();
  ASSERT_TRUE(l);
  TLSOptions wrong;
  wrong.PeerPins = {pki.PinOf("hub2.pem")};
  auto r = dial(*l, pki.Edge(), wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPeerPinMismatch)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("transport: TLS handshake: ")) << r.error().Message();

  TLSOptions right;
  right.PeerPins = {pki.PinOf("hub2.pem"), pki.PinOf("ca.pem")};
  auto accepted = io.Start(acceptCarrier(*l, base::Context::Background()));
  auto ok = dial(*l, pki.Edge(), right);
  EXPECT_TRUE(ok) << ok.error().Message();
  auto hub = accepted.get();
  EXPECT_TRUE(hub) << hub.error().Message();

  TLSConfig misnamed = pki.Edge();
  misnamed.ServerName = "elsewhere.test";
  r = dial(*l, misnamed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("transport: TLS handshake: ")) << r.error().Message();

  TLSConfig byAddress = pki.Edge();
  byAddress.ServerName.clear();  // verified for 127.0.0.1, the host of the address
  accepted = io.Start(acceptCarrier(*l, base::Context::Background()));
  EXPECT_TRUE(dial(*l, byAddress));
  EXPECT_TRUE(accepted.get());
}

TEST_F(TLSListenerTest, SilentClientIsCutAtTheHandshakeTimeout) {
  TLSOptions o;
  o.HandshakeTimeout = 300ms;
  auto l = listen(o);
  ASSERT_TRUE(l);
  int fd = silentConnect("127.0.0.1", l->Addr().port);
  auto r = accept(*l);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsRecoverableAcceptError(r.error()));
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
  auto closed = timeToClose(fd, 3s);
  ASSERT_TRUE(closed.has_value());
  ::close(fd);
}

TEST_F(TLSListenerTest, SecondHandshakeFromOneAddressIsClosedAtOnce) {
  auto l = listen();  // 10 s handshake timeout, one handshake per address
  ASSERT_TRUE(l);
  int first = silentConnect("127.0.0.1", l->Addr().port);
  // Wait until the first one holds its slot.
  eventually([&] { return l->Handshakes() != 0; });
  ASSERT_EQ(l->Handshakes(), 1);
  int second = silentConnect("127.0.0.1", l->Addr().port);
  // Closed at once, not at the end of the 10 s handshake timeout; the bound
  // leaves room for a loaded sanitizer build.
  auto closed = timeToClose(second, 5s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_LT(*closed, 5s);
  EXPECT_FALSE(timeToClose(first, 100ms).has_value());  // the first still waits for its handshake
  ::close(first);
  ::close(second);
}

TEST_F(TLSListenerTest, SilentCrowdDoesNotHoldOffAGoodDialer) {
  auto l = listen();  // 10 s handshake timeout
  ASSERT_TRUE(l);
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(silentConnect("127.0.0." + std::to_string(2 + i), l->Addr().port));
  eventually([&] { return l->Handshakes() >= 100; });
  EXPECT_EQ(l->Handshakes(), 100);

  auto start = Clock::now();
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
  // Well inside the crowd's 10 s handshake timeout, with room for a loaded
  // sanitizer build.
  EXPECT_LT(Clock::now() - start, 5s);
  for (int fd : silent) ::close(fd);
}

// When every handshake slot is held by sockets that never sent a ClientHello,
// a newcomer takes the oldest one's slot instead of being refused.
TEST_F(TLSListenerTest, IdleCrowdGivesItsSlotsToAnEdge) {
  TLSOptions o;
  o.MaxHandshakes = 4;
  auto l = listen(o);
  ASSERT_TRUE(l);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(silentConnect("127.0.0." + std::to_string(2 + i), l->Addr().port));
    ASSERT_TRUE(eventually([&] { return l->Handshakes() == i + 1; }));
  }
  auto accepted = io.Start(acceptCarrier(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
  // The oldest idle socket paid for it, well before any deadline.
  auto closed = timeToClose(idle[0], 2s);
  EXPECT_TRUE(closed.has_value());
  for (int fd : idle) ::close(fd);
}

// A socket that sends no ClientHello, or only part of one, is closed at the
// ClientHello deadline, well before the 10 s handshake timeout, so one idle
// socket from an edge's own address (behind the same NAT) holds it off only
// briefly.
TEST_F(TLSListenerTest, ClientHelloHasItsOwnShorterDeadline) {
  auto l = listen();  // 10 s handshake timeout, one handshake per address
  ASSERT_TRUE(l);
  const std::string partial("\x16\x03\x01\x02\x00\x01", 6);  // a record of 512 bytes that never comes
  for (const std::string& sent : {std::string(), partial}) {
    int fd = silentConnect("127.0.0.1", l->Addr().port);
    if (!sent.empty()) {
      ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    }
    auto closed = timeToClose(fd, 8s);
    ASSERT_TRUE(closed.has_value()) << sent.size();
    EXPECT_GE(*closed + 100ms, kClientHelloTimeout) << sent.size();
    ::close(fd);
    auto r = accept(*l);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
  }
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
}

// A first record that is a handshake record of no bytes is refused at once.
// The TLS library would skip it and wait for more, so five bytes from an
// edge's own address (its one handshake slot) would hold the edge off for
// the whole handshake timeout, 30 s here, past its dial's own 10 s.
TEST_F(TLSListenerTest, EmptyFirstRecordIsRefusedAtOnce) {
  TLSOptions o;
  o.HandshakeTimeout = 30s;
  auto l = listen(o);
  ASSERT_TRUE(l);
  int fd = silentConnect("127.0.0.1", l->Addr().port);
  ASSERT_EQ(::send(fd, "\x16\x03\x01\x00\x00", 5, MSG_NOSIGNAL), 5);
  auto accepted = io.Start(acceptCarrier(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
  EXPECT_TRUE(timeToClose(fd, 5s).has_value());
  ::close(fd);
}

TEST_F(TLSListenerTest, AcceptEndsWithItsContextAndWithClose) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pending = startPendingAccept(*l, ctx);
  auto start = Clock::now();
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::Canceled)) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);

  auto a = startPendingAccept(*l, base::Context::Background());
  auto b = startPendingAccept(*l, base::Context::Background());
  ASSERT_TRUE(l->Close());
  for (auto* f : {&a, &b}) {
    auto e = f->get();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().SameAs(ErrClosed)) << e.error().Message();
    EXPECT_FALSE(IsRecoverableAcceptError(e.error()));
  }
  auto later = accept(*l);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().SameAs(ErrClosed));
  ASSERT_TRUE(l->Close());  // again: harmless
}

// Users who exhaust the process's descriptors must not end the listener:
// accepting pauses while the table is full and goes on once it is not.
TEST_F(TLSListenerTest, RunningOutOfDescriptorsDoesNotEndTheListener) {
  TLSOptions o;
  o.MaxHandshakesPerIP = 4;
  auto l = listen(o);
  ASSERT_TRUE(l);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(portOf(*l))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> early;
  for (int i = 0; i < 3; ++i) early.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  {
    base::testing::DescriptorExhaustion full;
    ASSERT_TRUE(full.Exhausted());
    // These connections wait in the backlog: accepting them fails for now.
    for (int fd : early) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto r = accept(*l, 300ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
    for (int fd : early) ::close(fd);
  }
  // The early clients left; a real one is accepted.
  auto accepted = io.Start(acceptCarrier(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
}

TEST_F(TLSListenerTest, BadOptionsAndAddresses) {
  TLSOptions o;
  o.MaxHandshakesPerIP = 1025;
  auto r = ListenTLS(io.Executor(), base::Context::Background(), "127.0.0.1:0", pki.Hub(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transport: TLS listener limits are out of range");

  TLSConfig noCA = pki.Hub();
  noCA.CAFile.clear();
  r = ListenTLS(io.Executor(), base::Context::Background(), "127.0.0.1:0", noCA, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPeerAuthRequired));

  auto l = listen();
  ASSERT_TRUE(l);
  r = ListenTLS(io.Executor(), base::Context::Background(), "127.0.0.1:" + portOf(*l), pki.Hub(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("transport: TLS listen: ")) << r.error().Message();

  TLSConfig plainKey = pki.Hub();
  plainKey.PrivateKeyFile = pki.Path("ca.key");  // "PRIVATE KEY", not our node key block
  r = ListenTLS(io.Executor(), base::Context::Background(), "127.0.0.1:0", plainKey, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("KORVANE ED25519 PRIVATE KEY"), std::string::npos) << r.error().Message();
}

TEST_F(TLSListenerTest, DialerAgainstOpenSSLServer) {
  auto server = [&] {
    return std::make_unique<Child>(std::vector<std::string>{
        "openssl", "s_server", "-tls1_3", "-accept", "127.0.0.1:0", "-cert", pki.Path("ca.pem"), "-key",
        pki.Path("ca.key"), "-CAfile", pki.Path("ca.pem"), "-Verify", "1", "-alpn", "korvane-mux/1", "-naccept",
        "1", "-rev"});
  };
  auto portFrom = [](Child& c) {
    std::string out = c.ReadUntil("ACCEPT 127.0.0.1:", 5s);
    for (int i = 0; i < 50 && out.find('\n', out.find("ACCEPT")) == std::string::npos; ++i) {
      out = c.ReadUntil("ACCEPT\n", 100ms);
    }
    auto at = out.find("ACCEPT 127.0.0.1:");
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? std::string("1") : out.substr(at + 17, out.find('\n', at) - at - 17);
  };
  {
    auto s = server();
    std::string port = portFrom(*s);
    auto d = NewTLSDialer(pki.Edge(), {});
    ASSERT_TRUE(d);
    auto c = io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + port));
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(io.Run(writeText(**c, "abc\n")));
    EXPECT_EQ(io.Run(readN(**c, 4)), "cba\n");  // -rev answers each line reversed
  }
  {
    auto s = server();
    std::string port = portFrom(*s);
    TLSOptions o;
    o.PeerPins = {pki.PinOf("hub2.pem")};
    auto d = NewTLSDialer(pki.Edge(), o);
    ASSERT_TRUE(d);
    auto c = io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + port));
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), ErrPeerPinMismatch)) << c.error().Message();
  }
}

}  // namespace
}  // namespace korvane::transport
