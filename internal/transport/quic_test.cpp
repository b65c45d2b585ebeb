#include "internal/transport/quic_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/quic_conn.hpp"
#include "internal/transport/quic_dialer.hpp"
#include "internal/transport/quic_tls.hpp"
#include "internal/transport/test_util_test.hpp"
#include "internal/transport/udp_io.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::IO;
using testing::PKI;
using testing::readN;
using testing::writeText;
using Clock = std::chrono::steady_clock;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

using testing::acceptOne;


class QUICTest : public ::testing::Test {
 protected:
  const PKI& pki = PKI::Get();
  IO io;

  std::unique_ptr<QUICListener> listen(const QUICConfig* settings = nullptr, std::vector<PeerPin> pins = {},
                                       TLSConfig cfg = PKI::Get().Hub()) {
    auto l = ListenQUIC(io.Executor(), base::Context::Background(), "127.0.0.1:0", cfg, pins, settings);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }

  CarrierResult dial(const QUICListener& l, TLSConfig cfg = PKI::Get().Edge(), std::vector<PeerPin> pins = {},
                     const QUICConfig* settings = nullptr) {
    return dialPort(l.Addr().port, cfg, pins, settings);
  }
  // The edge's dial to 127.0.0.1:`port` (a relay in front of the listener).
  CarrierResult dialPort(std::uint16_t port, TLSConfig cfg = PKI::Get().Edge(), std::vector<PeerPin> pins = {},
                         const QUICConfig* settings = nullptr) {
    auto d = NewQUICDialer(cfg, pins, settings);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return base::Fail(d.error());
    return io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port)));
  }
};

TEST_F(QUICTest, DialerAndListenerCarryBytesBothWays) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
  EXPECT_EQ((*hub)->Kind(), KindQUIC);
  EXPECT_EQ((*edge)->RemoteAddr().String(), l->Addr().String());
  EXPECT_EQ((*hub)->RemoteAddr().String(), (*edge)->LocalAddr().String());

  ASSERT_TRUE(io.Run(writeText(**edge, "hello")));
  EXPECT_EQ(io.Run(readN(**hub, 5)), "hello");
  ASSERT_TRUE(io.Run(writeText(**hub, "HELLO")));
  EXPECT_EQ(io.Run(readN(**edge, 5)), "HELLO");

  (*edge)->Close();
  std::uint8_t b[8];
  auto r = io.Run((*hub)->ReadSome(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::ErrEOF)) << r.error().Message();
}


TEST(QUICConfigTest, Preparation) {
  QUICConfig none;
  auto d = prepareQUICConfig(nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->HandshakeIdleTimeout, 10s);
  EXPECT_EQ(d->MaxIdleTimeout, 45s);
  EXPECT_EQ(d->KeepAlivePeriod, 15s);
  EXPECT_EQ(d->InitialStreamReceiveWindow, 524288u);
  EXPECT_EQ(d->MaxStreamReceiveWindow, 4194304u);
  EXPECT_EQ(d->InitialConnectionReceiveWindow, 524288u);
  EXPECT_EQ(d->MaxConnectionReceiveWindow, 8388608u);
  EXPECT_EQ(d->MaxIncomingStreams, 1);
  EXPECT_EQ(d->MaxIncomingUniStreams, 0);
  EXPECT_EQ(d->MaxHandshakesPerIP, 1);

  QUICConfig datagrams;
  datagrams.EnableDatagrams = true;
  datagrams.MaxIncomingStreams = 100;
  datagrams.MaxIncomingUniStreams = 3;
  auto dg = prepareQUICConfig(&datagrams);
  ASSERT_TRUE(dg);
  EXPECT_FALSE(dg->EnableDatagrams);
  EXPECT_EQ(dg->MaxIncomingStreams, 1);
  EXPECT_EQ(dg->MaxIncomingUniStreams, 0);
  EXPECT_TRUE(datagrams.EnableDatagrams);  // the caller's settings are untouched

  QUICConfig exact;
  exact.MaxStreamReceiveWindow = 16777216;
  exact.InitialStreamReceiveWindow = 16777216;
  exact.MaxConnectionReceiveWindow = 16777216;
  EXPECT_TRUE(prepareQUICConfig(&exact));

  struct Case {
    std::string name;
    std::function<void(QUICConfig&)> change;
    std::string want;
  } cases[] = {
      {"0-RTT", [](auto& c) { c.Allow0RTT = true; },
       "transport: QUIC 0-RTT is disabled for authenticated carrier setup"},
      {"negative idle timeout", [](auto& c) { c.MaxIdleTimeout = -1s; }, "transport: QUIC durations cannot be negative"},
      {"negative handshake timeout", [](auto& c) { c.HandshakeIdleTimeout = -1ns; },
       "transport: QUIC durations cannot be negative"},
      {"negative keep-alive", [](auto& c) { c.KeepAlivePeriod = -1s; }, "transport: QUIC durations cannot be negative"},
      {"stream window", [](auto& c) { c.MaxStreamReceiveWindow = 16777217; },
       "transport: QUIC maximum stream receive window 16777217 exceeds bounded maximum 16777216"},
      {"connection window", [](auto& c) { c.InitialConnectionReceiveWindow = 16777217; },
       "transport: QUIC initial connection receive window 16777217 exceeds bounded maximum 16777216"},
      {"initial stream window above the default maximum", [](auto& c) { c.InitialStreamReceiveWindow = 4194305; },
       "transport: QUIC initial receive window exceeds maximum"},
      {"initial connection window above its maximum",
       [](auto& c) {
         c.InitialConnectionReceiveWindow = 2000000;
         c.MaxConnectionReceiveWindow = 1000000;
       },
       "transport: QUIC initial receive window exceeds maximum"},
      {"per-address limit", [](auto& c) { c.MaxHandshakesPerIP = 1025; }, "transport: QUIC listener limits are out of range"},
  };
  for (const auto& c : cases) {
    QUICConfig q;
    c.change(q);
    auto r = prepareQUICConfig(&q);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

// A client of our own whose stream and preface the test chooses: what a
// peer that is not our dialer might send.
struct RawClient {
  std::shared_ptr<quicConn> conn;
  std::unique_ptr<Carrier> carrier;
  std::uint16_t from = 0;  // its local port
};

asio::awaitable<base::Result<RawClient>> rawDialOn(Strand strand, std::uint16_t port, bool openStream,
                                                   std::string first, std::uint16_t from) {
  const TLSConfig edgeTLS = PKI::Get().Edge();
  auto prepared = prepareClientTLS(&edgeTLS, {}, kQUICCarrierALPN);
  auto config = prepareQUICConfig(nullptr);
  auto tls = QUICTLSContext::New(*prepared, false);
  if (!tls) co_return base::Fail(tls.error());
  asio::ip::udp::endpoint remote(asio::ip::make_address("127.0.0.1"), port);
  auto sock = openUDP(asio::ip::udp::endpoint(remote.address(), from), &remote);
  if (!sock) co_return base::Fail(sock.error());
  quicConnSetup setup{strand, *tls, *config, *sock, nullptr, (*sock)->local, sockAddr::From(remote), {}, {}, "hub.test"};
  auto made = quicConn::NewClient(std::move(setup));
  if (!made) co_return base::Fail(made.error());
  RawClient c{*made, nullptr, (*sock)->local.Endpoint().port()};
  c.conn->Start();
  if (auto r = co_await c.conn->AwaitEstablished(base::Context::Background()); !r) co_return base::Fail(r.error());
  if (!openStream) co_return c;
  if (auto r = co_await c.conn->OpenStream(base::Context::Background()); !r) co_return base::Fail(r.error());
  c.carrier = c.conn->MakeCarrier();
  if (!first.empty()) {
    if (auto w = co_await writeText(*c.carrier, first); !w) co_return base::Fail(w.error());
  }
  co_return c;
}

// Runs on the connection's strand, as everything of a connection must.
// `from`: the local port to dial from (0: any).
asio::awaitable<base::Result<RawClient>> rawDial(std::uint16_t port, bool openStream, std::string first,
                                                 std::uint16_t from = 0) {
  Strand strand = makeStrand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, rawDialOn(strand, port, openStream, first, from), asio::use_awaitable);
}

TEST_F(QUICTest, BytesBehindThePrefaceReachTheFirstRead) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  // Preface and the first multiplexer bytes in one write, so one packet.
  auto edge = io.Run(rawDial(l->Addr().port, true, "KVQ1hello"));
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
  std::uint8_t b[64];
  auto r = io.Run((*hub)->ReadSome(b));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *r), "hello");
}

TEST_F(QUICTest, BadPrefacesAndMissingStreamsAreRecoverable) {
  QUICConfig quick;
  // Also the wait for the stream and its preface: long enough for a handshake
  // on a loaded machine, which must finish within it for the case to be seen.
  quick.HandshakeIdleTimeout = 2s;
  auto l = listen(&quick);
  ASSERT_TRUE(l);
  struct Case {
    std::string name;
    bool stream;
    std::string sent;
    bool endStream;
    std::string want;          // Accept's error, exactly or as a prefix (ending in ": ")
    std::string closeReason;   // what the peer hears
  } cases[] = {
      {"other four bytes", true, "KVQ2", false, "transport: invalid QUIC carrier preface", "invalid carrier preface"},
      {"three bytes, then the end", true, "KVQ", true, "transport: QUIC carrier preface: unexpected EOF",
       "invalid carrier preface"},
      {"three bytes, then silence", true, "KVQ", false, "transport: QUIC carrier preface: i/o timeout",
       "invalid carrier preface"},
      {"no stream at all", false, "", false, "transport: QUIC accept carrier stream: context deadline exceeded",
       "carrier stream unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
    auto edge = io.Run(rawDial(l->Addr().port, c.stream, c.sent));
    ASSERT_TRUE(edge) << edge.error().Message();
    if (c.endStream) edge->carrier->Close();
    auto r = accepted.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsRecoverableAcceptError(r.error())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.want);
    if (c.endStream) continue;
    // The hub closed the connection with code 1 and the reason.
    eventually([&] { return edge->conn->Ended(); });
    if (edge->carrier) {
      std::uint8_t b[8];
      auto rr = io.Run(edge->carrier->ReadSome(b));
      ASSERT_FALSE(rr);
      EXPECT_EQ(rr.error().Message(),
                "transport: QUIC connection closed by peer: code 1 " + base::Quote(c.closeReason));
    }
  }
  // And the listener goes on.
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  ASSERT_TRUE(dial(*l));
  ASSERT_TRUE(accepted.get());
}

// An edge that vanished without a word leaves its hub connection behind,
// and with it that connection's own socket for the edge's address. A new
// edge that happens to dial from the same address still gets through: what
// reaches the old connection's socket for another connection is routed as
// the listener routes.
TEST_F(QUICTest, ANewClientFromAVanishedClientsAddressIsServed) {
  QUICConfig two;
  two.MaxHandshakesPerIP = 2;  // the old connection still waits for its stream
  auto l = listen(&two);
  ASSERT_TRUE(l);
  std::uint16_t from = 0;
  {
    IO gone(1);
    auto old = gone.Run(rawDial(l->Addr().port, false, ""));
    ASSERT_TRUE(old) << old.error().Message();
    from = old->from;
    // The client's io_context goes with its connection, which sends nothing.
  }
  EXPECT_EQ(l->Connections(), 1);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = io.Run(rawDial(l->Addr().port, true, "KVQ1", from));
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub) << hub.error().Message();
  EXPECT_EQ((*hub)->RemoteAddr().port, from);
  ASSERT_TRUE(io.Run(writeText(*edge->carrier, "hello")));
  EXPECT_EQ(io.Run(readN(**hub, 5)), "hello");
  ASSERT_TRUE(io.Run(writeText(**hub, "HELLO")));
  EXPECT_EQ(io.Run(readN(*edge->carrier, 5)), "HELLO");
}

// A hub listening on every address learns with each datagram the address
// its edge sent to, and answers from it; over IPv6 the kernel reports an
// IPv4 datagram's address twice.
TEST_F(QUICTest, AListenerOnEveryAddressServesAnIPv4Edge) {
  for (std::string host : {"", "0.0.0.0", "[::]"}) {
    SCOPED_TRACE(host);
    auto l = ListenQUIC(io.Executor(), base::Context::Background(), host + ":0", pki.Hub(), {}, nullptr);
    ASSERT_TRUE(l) << l.error().Message();
    auto accepted = io.Start(acceptOne(**l, base::Context::Background()));
    auto d = NewQUICDialer(pki.Edge(), {}, nullptr);
    ASSERT_TRUE(d);
    auto edge = io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + std::to_string((*l)->Addr().port)));
    ASSERT_TRUE(edge) << edge.error().Message();
    auto hub = accepted.get();
    ASSERT_TRUE(hub) << hub.error().Message();
    EXPECT_EQ((*hub)->LocalAddr().String(), (*edge)->RemoteAddr().String());
    ASSERT_TRUE(io.Run(writeText(**hub, "HELLO")));
    EXPECT_EQ(io.Run(readN(**edge, 5)), "HELLO");
  }
}

// The carrier's close sends what was written, then its end, and waits for
// the peer to acknowledge them before the connection goes: nothing written
// is lost, the last frame of the session included.
TEST_F(QUICTest, CloseDeliversEverythingWritten) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  // The close's bound is not what is tested: a sanitizer build on a loaded
  // machine took longer than the default 5 s to drain the bytes.
  QUICConfig patient;
  patient.CloseTimeout = std::chrono::minutes(1);
  auto edge = dial(*l, PKI::Get().Edge(), {}, &patient);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub);
  constexpr std::size_t kBytes = 6 * 1024 * 1024;  // more than the peer's windows take at once
  std::string data(kBytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  ASSERT_TRUE(io.Run(writeText(**edge, data)));
  (*edge)->Close();  // at once: most of it has not even been sent yet
  auto got = io.Run(readN(**hub, kBytes + 1));
  EXPECT_EQ(got.size(), kBytes);
  EXPECT_TRUE(got == data);
  std::uint8_t b[8];
  auto r = io.Run((*hub)->ReadSome(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::ErrEOF)) << r.error().Message();
}

TEST_F(QUICTest, AcceptEndsWithItsContextAndCloseSparesAcceptedCarriers) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pending = io.Start(acceptOne(*l, ctx));
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::Canceled)) << r.error().Message();

  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge);
  auto hub = accepted.get();
  ASSERT_TRUE(hub);
  auto later = io.Start(acceptOne(*l, base::Context::Background()));
  ASSERT_TRUE(l->Close());
  auto e = later.get();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().SameAs(ErrClosed)) << e.error().Message();
  EXPECT_FALSE(IsRecoverableAcceptError(e.error()));
  l.reset();  // the listener object is gone; its socket lives on for the carrier
  ASSERT_TRUE(io.Run(writeText(**edge, "still here")));
  EXPECT_EQ(io.Run(readN(**hub, 10)), "still here");
  ASSERT_TRUE(io.Run(writeText(**hub, "and here")));
  EXPECT_EQ(io.Run(readN(**edge, 8)), "and here");
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + (i >> 12) + seed);
  return data;
}

sockaddr_in loopbackPort(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// An ICMP "port unreachable" about a datagram from 127.0.0.1:`from` to
// 127.0.0.1:`to`: what a router on the way sends when the hub cannot be
// reached, and what anyone can forge, since it proves nothing.
void sendPortUnreachable(std::uint16_t from, std::uint16_t to) {
  std::uint8_t m[8 + 20 + 8] = {};
  m[0] = ICMP_DEST_UNREACH;
  m[1] = ICMP_PORT_UNREACH;
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(20 + 8 + 1200);
  ip.saddr = ip.daddr = htonl(INADDR_LOOPBACK);
  std::memcpy(m + 8, &ip, sizeof ip);
  udphdr udp{};
  udp.source = htons(from);
  udp.dest = htons(to);
  udp.len = htons(8 + 1200);
  std::memcpy(m + 28, &udp, sizeof udp);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < sizeof m; i += 2) sum += static_cast<std::uint32_t>(m[i] << 8 | m[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto check = static_cast<std::uint16_t>(~sum);
  m[2] = static_cast<std::uint8_t>(check >> 8);
  m[3] = static_cast<std::uint8_t>(check & 0xff);
  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(raw, 0) << std::strerror(errno);
  auto at = loopbackPort(0);
  EXPECT_EQ(::sendto(raw, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&at), sizeof at), ssize_t(sizeof m));
  ::close(raw);
}

// A forged report that the hub's port is unreachable reaches the edge's
// connected socket as "connection refused", on its next receive or send.
// A carrier that is up takes it for what it proves (nothing) and carries on.
TEST_F(QUICTest, PortUnreachableReportsLeaveAnEstablishedCarrierUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a raw ICMP socket";
  auto l = listen();
  ASSERT_TRUE(l);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = dial(*l);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub);
  const std::uint16_t from = (*edge)->LocalAddr().port, to = l->Addr().port;
  // A peer that died would be noticed by the idle timeout; the test does
  // not wait that long for a broken carrier.
  ASSERT_TRUE((*hub)->SetReadDeadline(Clock::now() + 30s));
  ASSERT_TRUE((*edge)->SetReadDeadline(Clock::now() + 30s));

  const std::string data = pattern(4 << 20, 1);
  auto reading = io.Start(readN(**hub, data.size()));
  constexpr std::size_t kChunk = 256 << 10;
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    sendPortUnreachable(from, to);
    ASSERT_TRUE(io.Run(writeText(**edge, data.substr(off, kChunk)))) << "at " << off;
    std::this_thread::sleep_for(20ms);  // lets the report meet a receive as well as a send
  }
  const std::string got = reading.get();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  sendPortUnreachable(from, to);
  ASSERT_TRUE(io.Run(writeText(**hub, "HELLO")));
  EXPECT_EQ(io.Run(readN(**edge, 5)), "HELLO");
  EXPECT_EQ(l->Connections(), 1);
}

// A NAT between the edge and the hub: the edge sends to its front port, and
// the NAT forwards from an address and port of its own (the edge's mapping)
// to the hub, and the hub's answers to that mapping back. Rebind gives the
// flow a new mapping, as a NAT does whose mapping timed out (a new port) or
// that takes its addresses from a pool or fails over to another uplink (a
// new address): the old mapping is closed and what the hub sends to it is
// lost.
class RebindingNAT {
 public:
  RebindingNAT(std::uint16_t hubPort, const char* from) : hub_(loopbackPort(hubPort)) {
    front_ = bound("127.0.0.1");
    back_ = bound(from);
    port_ = endOf(front_).port;
    mapped_ = endOf(back_);
    thread_ = std::thread([this] { run(); });
  }
  ~RebindingNAT() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
    if (thief_ >= 0) ::close(thief_);
  }
  std::uint16_t Port() const { return port_; }
  // Where the hub sees the edge.
  NetAddr Mapped() const {
    std::lock_guard lock(mu_);
    return mapped_;
  }
  std::size_t Forwarded() const { return forwarded_.load(); }
  void Rebind(const char* to) {
    std::lock_guard lock(mu_);
    rebindTo_ = to;
  }
  // Someone who sees the flow takes the edge's datagrams and sends them on
  // to the hub from a socket of its own at `address`, which answers
  // nothing, until Restore. Returns the thief's address.
  NetAddr Divert(const char* address) {
    std::lock_guard lock(mu_);
    thief_ = bound(address);
    diverting_ = true;
    return endOf(thief_);
  }
  // The mapping carries the edge's datagrams again.
  void Restore() {
    std::lock_guard lock(mu_);
    diverting_ = false;
  }
  // Someone who sees the flow sends a copy of each of the edge's datagrams
  // to the hub from a socket of its own at `address`, which answers
  // nothing: right after the original, or a millisecond before it
  // (`first`). Returns the copier's address.
  NetAddr Copy(const char* address, bool first) {
    std::lock_guard lock(mu_);
    thief_ = bound(address);
    copying_ = true;
    copyFirst_ = first;
    return endOf(thief_);
  }
  // What the thief sent to the hub, and what the hub sent to the thief.
  std::size_t Stolen() const { return stolen_.load(); }
  std::size_t Answered() const { return answered_.load(); }
  // What the hub sent to the edge through the mapping.
  std::size_t ToEdge() const { return toEdge_.load(); }
  // From now on what the hub sends is lost on the way; the edge's datagrams
  // still reach the hub.
  void DropToEdge() { dropToEdge_ = true; }

 private:
  static int bound(const char* address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopbackPort(0);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << ": " << std::strerror(errno);
    return fd;
  }
  static NetAddr endOf(int fd) {
    sockAddr a;
    a.len = sizeof a.ss;
    ::getsockname(fd, a.sa(), &a.len);
    return a.Net();
  }
  void run() {
    sockaddr_in edge{};
    socklen_t edgeLen = 0;
    std::vector<char> buf(65536);
    while (!stop_) {
      int thief = -1;
      bool diverting = false, copying = false, copyFirst = false;
      {
        std::lock_guard lock(mu_);
        if (rebindTo_ != nullptr) {
          ::close(back_);
          back_ = bound(rebindTo_);
          mapped_ = endOf(back_);
          rebindTo_ = nullptr;
        }
        thief = thief_;
        diverting = diverting_;
        copying = copying_;
        copyFirst = copyFirst_;
      }
      pollfd p[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {thief, POLLIN, 0}};
      if (::poll(p, thief >= 0 ? 3 : 2, 20) <= 0) continue;
      if ((p[0].revents & POLLIN) && copying && copyFirst) {
        // The copier's way is faster: the copies of what the edge sent
        // reach the hub a millisecond before the originals.
        std::vector<std::string> burst;
        for (;;) {
          edgeLen = sizeof edge;
          auto n = ::recvfrom(front_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&edge), &edgeLen);
          if (n <= 0) break;
          burst.emplace_back(buf.data(), static_cast<std::size_t>(n));
          ::sendto(thief, buf.data(), burst.back().size(), 0, reinterpret_cast<sockaddr*>(&hub_), sizeof hub_);
          stolen_ += burst.back().size();
        }
        std::this_thread::sleep_for(1ms);
        for (const auto& b : burst) {
          ::sendto(back_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&hub_), sizeof hub_);
          forwarded_ += b.size();
        }
      } else if (p[0].revents & POLLIN) {
        edgeLen = sizeof edge;
        auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&edge), &edgeLen);
        if (n > 0) {
          const auto len = static_cast<std::size_t>(n);
          auto toHub = [&](int fd) { ::sendto(fd, buf.data(), len, 0, reinterpret_cast<sockaddr*>(&hub_), sizeof hub_); };
          toHub(diverting ? thief : back_);
          (diverting ? stolen_ : forwarded_) += len;
          if (copying) {
            toHub(thief);
            stolen_ += len;
          }
        }
      }
      if (p[1].revents & POLLIN) {
        auto n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) toEdge_ += static_cast<std::size_t>(n);
        if (n > 0 && edgeLen > 0 && !dropToEdge_) {
          ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&edge), edgeLen);
        }
      }
      if (thief >= 0 && (p[2].revents & POLLIN)) {
        auto n = ::recv(thief, buf.data(), buf.size(), 0);
        if (n > 0) answered_ += static_cast<std::size_t>(n);
      }
    }
  }

  sockaddr_in hub_;
  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  NetAddr mapped_;                  // guarded by mu_
  const char* rebindTo_ = nullptr;  // guarded by mu_
  int thief_ = -1;                  // guarded by mu_
  bool diverting_ = false;          // guarded by mu_
  bool copying_ = false, copyFirst_ = false;  // guarded by mu_
  std::atomic<bool> stop_{false}, dropToEdge_{false};
  std::atomic<std::size_t> forwarded_{0}, stolen_{0}, answered_{0}, toEdge_{0};
  std::thread thread_;
};

// A reader of the hub's carrier that a failing step of a test ends before
// the carrier goes: the failure is then reported, rather than the reader
// running on into a freed carrier.
struct endsReader {
  Carrier& hub;
  std::future<std::string>& reading;
  ~endsReader() {
    if (!reading.valid()) return;
    hub.Close();
    reading.wait();
  }
};

// `a` with an IPv4-mapped IPv6 address written as the IPv4 address it
// maps (as a listener on every IPv6 address sees an IPv4 peer).
std::string unmapped(const NetAddr& a) {
  if (!a.ip.is_v6() || !a.ip.to_v6().is_v4_mapped()) return a.String();
  return NetAddr::IP(a.network, asio::ip::make_address_v4(asio::ip::v4_mapped, a.ip.to_v6()), a.port).String();
}

// UDP sockets of this process connected to `peer` (an IPv4 address), by
// IPv4 or as IPv4-mapped IPv6.
int udpSocketsConnectedTo(const NetAddr& peer) {
  in_addr a{};
  ::inet_pton(AF_INET, peer.ip.to_string().c_str(), &a);
  char v4[32], v6[64];
  std::snprintf(v4, sizeof v4, "%08X:%04X", a.s_addr, peer.port);
  std::snprintf(v6, sizeof v6, "0000000000000000FFFF0000%08X:%04X", a.s_addr, peer.port);
  int n = 0;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote;
      f >> sl >> local >> remote;
      if (remote == v4 || remote == v6) ++n;
    }
  }
  return n;
}

// The edge's NAT moves its flow to a new mapping in the middle of a
// transfer: the hub validates the new path, answers there, and the carrier
// goes on with no new connection. Nothing of the hub stays tied to the old
// mapping.
TEST_F(QUICTest, TheHubFollowsItsEdgeToANewNATMapping) {
  struct Case {
    const char* name;
    const char* listenOn;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"a new port", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"a new address", "127.0.0.1", "127.0.0.2", "127.0.0.3"},
      {"a new address, the hub on every IPv4 address", "0.0.0.0", "127.0.0.2", "127.0.0.3"},
      {"a new address, the hub on every address", "[::]", "127.0.0.2", "127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ListenQUIC(io.Executor(), base::Context::Background(), std::string(c.listenOn) + ":0", pki.Hub(), {},
                        nullptr);
    ASSERT_TRUE(l) << l.error().Message();
    RebindingNAT nat((*l)->Addr().port, c.before);
    auto accepted = io.Start(acceptOne(**l, base::Context::Background()));
    auto edge = dialPort(nat.Port());
    ASSERT_TRUE(edge) << edge.error().Message();
    auto hub = accepted.get();
    ASSERT_TRUE(hub);
    const NetAddr before = nat.Mapped();
    EXPECT_EQ(unmapped((*hub)->RemoteAddr()), before.String());
    EXPECT_EQ(udpSocketsConnectedTo(before), 1) << "the hub has no socket of its own for its edge";
    ASSERT_TRUE((*hub)->SetReadDeadline(Clock::now() + 30s));
    ASSERT_TRUE((*edge)->SetReadDeadline(Clock::now() + 30s));

    const std::string data = pattern(4 << 20, 2);
    auto reading = io.Start(readN(**hub, data.size()));
    endsReader guard{**hub, reading};
    ASSERT_TRUE(io.Run(writeText(**edge, data.substr(0, 1 << 20))));
    ASSERT_TRUE(eventually([&] { return nat.Forwarded() >= (1u << 20); }));
    nat.Rebind(c.after);
    auto rest = io.Run(writeText(**edge, data.substr(1 << 20)));
    const std::string got = reading.get();
    ASSERT_TRUE(rest) << rest.error().Message();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);

    // The other way, to the new mapping.
    const std::string back = pattern(1 << 20, 3);
    auto sent = io.Run(writeText(**hub, back));
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_TRUE(io.Run(readN(**edge, back.size())) == back);
    const NetAddr after = nat.Mapped();
    EXPECT_NE(after.String(), before.String());
    EXPECT_EQ(after.ip.to_string(), c.after);
    EXPECT_EQ(unmapped((*hub)->RemoteAddr()), after.String());
    EXPECT_EQ((*l)->Connections(), 1) << "the same carrier, no new connection";
    EXPECT_TRUE(eventually([&] { return udpSocketsConnectedTo(before) == 0; }))
        << "a socket still tied to the old mapping";
  }
}

// Someone who sees the edge's datagrams sends them on from an address of its
// own, racing the NAT. The hub sends there at most three times what it
// received from there while it checks whether that address reaches its
// edge, and it goes back to the edge's mapping once that speaks again.
// What it had sent to the other address meanwhile is sent again at once:
// the edge does not wait for the keep-alive (longer here than the test's
// deadlines) to see it. Nothing of the hub stays tied to that address.
TEST_F(QUICTest, AnotherAddressSendingTheEdgesDatagramsDoesNotTakeTheCarrier) {
  QUICConfig settings;
  settings.MaxIdleTimeout = 120s;
  settings.KeepAlivePeriod = 60s;
  auto l = listen(&settings);
  ASSERT_TRUE(l);
  RebindingNAT nat(l->Addr().port, "127.0.0.2");
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = dialPort(nat.Port(), pki.Edge(), {}, &settings);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub);
  const NetAddr mapping = nat.Mapped();
  ASSERT_TRUE((*hub)->SetReadDeadline(Clock::now() + 30s));
  ASSERT_TRUE((*edge)->SetReadDeadline(Clock::now() + 30s));

  // The hub takes the other address for its edge's new one...
  const NetAddr thief = nat.Divert("127.0.0.4");
  const std::string ask = pattern(8 << 10, 6);
  ASSERT_TRUE(io.Run(writeText(**edge, ask)));
  EXPECT_TRUE(io.Run(readN(**hub, ask.size())) == ask);
  // ...answers there...
  const std::string answer = pattern(2 << 10, 7);
  ASSERT_TRUE(io.Run(writeText(**hub, answer)));
  // ...and comes back when the edge speaks through its mapping again.
  nat.Restore();
  EXPECT_TRUE(io.Run(readN(**edge, answer.size())) == answer) << "the answer sent to the other address was not sent again";

  const std::string more = pattern(1 << 20, 8);
  auto reading = io.Start(readN(**hub, more.size()));
  endsReader guard{**hub, reading};
  ASSERT_TRUE(io.Run(writeText(**edge, more)));
  EXPECT_TRUE(reading.get() == more);
  ASSERT_TRUE(io.Run(writeText(**hub, answer)));
  EXPECT_TRUE(io.Run(readN(**edge, answer.size())) == answer);

  EXPECT_GT(nat.Answered(), 0u) << "the hub never tried the other address";
  EXPECT_LE(nat.Answered(), 3 * nat.Stolen()) << "more sent to an unproven address than it sent";
  EXPECT_EQ((*hub)->RemoteAddr().String(), mapping.String());
  EXPECT_EQ(udpSocketsConnectedTo(thief), 0);
  EXPECT_EQ(l->Connections(), 1);
}

// Someone who sees the edge's datagrams sends a copy of each to the hub from
// an address of its own, just after the original, or a millisecond before it
// (its way being faster). The copies move nothing for long: the carrier goes
// on at the edge's mapping in both directions, and the hub sends next to
// nothing to the copier.
TEST_F(QUICTest, CopiesOfTheEdgesDatagramsFromAnotherAddressLeaveThePathAlone) {
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "each copy before its original" : "each copy after its original");
    auto l = listen();
    ASSERT_TRUE(l);
    RebindingNAT nat(l->Addr().port, "127.0.0.2");
    auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
    auto edge = dialPort(nat.Port());
    ASSERT_TRUE(edge) << edge.error().Message();
    auto hub = accepted.get();
    ASSERT_TRUE(hub);
    const NetAddr mapping = nat.Mapped();
    ASSERT_TRUE((*hub)->SetDeadline(Clock::now() + 30s));
    ASSERT_TRUE((*edge)->SetDeadline(Clock::now() + 30s));

    const NetAddr copier = nat.Copy("127.0.0.4", first);
    // Both ways at once: the edge's datagrams carry its data and acknowledge
    // the hub's.
    const std::string up = pattern(4 << 20, 9), down = pattern(4 << 20, 10);
    auto atHub = io.Start(readN(**hub, up.size()));
    endsReader hubGuard{**hub, atHub};
    auto atEdge = io.Start(readN(**edge, down.size()));
    endsReader edgeGuard{**edge, atEdge};
    auto sentDown = io.Start(writeText(**hub, down));
    auto sentUp = io.Run(writeText(**edge, up));
    ASSERT_TRUE(sentUp) << sentUp.error().Message();
    auto d = sentDown.get();
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_TRUE(atHub.get() == up);
    EXPECT_TRUE(atEdge.get() == down);

    EXPECT_EQ(unmapped((*hub)->RemoteAddr()), mapping.String());
    EXPECT_EQ(l->Connections(), 1) << "the same carrier, no new connection";
    EXPECT_EQ(udpSocketsConnectedTo(copier), 0);
    EXPECT_LT(nat.Answered() * 100, nat.ToEdge()) << "the hub sent its edge's traffic to the copier";
  }
}

// Only the edge's way to the hub still carries: the hub's datagrams, its
// acknowledgements among them, are lost. Once the edge has heard nothing
// for its close timeout it closes its carrier (as it gives up a carrier
// whose peer fell silent), with much written that the hub has not
// acknowledged and the stream's end behind it: the edge does not wait for
// acknowledgements again, and the hub, which still hears the edge, learns
// of the close at once, not a close timeout later. The idle timeouts are
// longer than the test may take, so only the close can end the hub's
// carrier.
TEST_F(QUICTest, ACloseReachesAPeerWhoseAnswersAreLost) {
  // Long enough that the close timeout's own end stays well behind the
  // close's on a loaded machine (one where this process starts in 20 s).
  constexpr auto kCloseTimeout = 30s;
  QUICConfig patient;
  patient.CloseTimeout = kCloseTimeout;
  patient.MaxIdleTimeout = 10min;
  auto l = listen(&patient);
  ASSERT_TRUE(l);
  RebindingNAT nat(l->Addr().port, "127.0.0.1");
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto edge = dialPort(nat.Port(), PKI::Get().Edge(), {}, &patient);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = accepted.get();
  ASSERT_TRUE(hub);
  ASSERT_TRUE(io.Run(writeText(**edge, "first")));
  ASSERT_EQ(io.Run(readN(**hub, 5)), "first");

  std::atomic<std::size_t> got{0};
  auto ended = [](Carrier& c, std::atomic<std::size_t>* got) -> asio::awaitable<std::string> {
    std::uint8_t buf[16384];
    for (;;) {
      auto r = co_await c.ReadSome(buf);
      if (!r) co_return r.error().Message();
      *got += *r;
    }
  };
  auto reading = io.Start(ended(**hub, &got));
  endsReader guard{**hub, reading};
  const auto dropped = Clock::now();
  nat.DropToEdge();
  // More than the edge may send unacknowledged.
  constexpr std::size_t kBytes = 4 << 20;
  ASSERT_TRUE(io.Run(writeText(**edge, pattern(kBytes, 4))));
  // The edge has heard nothing for its close timeout (the time is the
  // condition here).
  std::this_thread::sleep_until(dropped + kCloseTimeout);
  (*edge)->Close();
  ASSERT_EQ(reading.wait_for(kCloseTimeout - 3s), std::future_status::ready)
      << "the hub learnt of the edge's close only a close timeout after it";
  // The connection's close, code 0, ends the hub's reads as the stream's
  // end would; the stream's own end never left the edge.
  EXPECT_EQ(reading.get(), base::ErrEOF.Message());
  EXPECT_LT(got.load(), kBytes);
}

TEST_F(QUICTest, DialToAPortWithoutListenerFailsAtOnce) {
  // A port that was free a moment ago: the hub's host answers "port
  // unreachable", which a connected socket reports.
  std::uint16_t port = 0;
  {
    auto s = openUDP(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), nullptr);
    ASSERT_TRUE(s);
    port = (*s)->local.Endpoint().port();
  }
  auto d = NewQUICDialer(pki.Edge(), {}, nullptr);
  ASSERT_TRUE(d);
  auto start = Clock::now();
  auto r = io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("transport: QUIC dial: ")) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);  // not the 10 s handshake timeout
}

// ngtcp2's own example client speaks HTTP/3 ("h3"): with or without a
// certificate of our CA it gets no carrier, and the listener goes on.
TEST_F(QUICTest, OutsideClientIsRefused) {
  if (testing::sh("command -v gtlsclient") != 0) GTEST_SKIP() << "gtlsclient (Debian's ngtcp2-client) is not installed";
  auto l = listen();
  ASSERT_TRUE(l);
  const std::string port = std::to_string(l->Addr().port);
  for (bool withCertificate : {false, true}) {
    SCOPED_TRACE(withCertificate ? "with the edge's certificate" : "without a certificate");
    std::vector<std::string> argv = {"timeout", "15", "gtlsclient", "--exit-on-all-streams-close",
                                     "--handshake-timeout=5s", "--timeout=5s"};
    if (withCertificate) {
      argv.insert(argv.end(), {"--key", pki.Path("edge.key"), "--cert", pki.Path("edge.pem")});
    }
    argv.insert(argv.end(), {"127.0.0.1", port, "https://127.0.0.1:" + port + "/"});
    testing::Child client(argv);
    client.CloseStdin();
    // It exits 0 whatever happened; its trace says how it went: the hub
    // closed the connection with TLS alert 120, no_application_protocol.
    const std::string out = client.ReadUntil("CONNECTION_CLOSE(0x1c) error_code=CRYPTO_ERROR(0x178)", 20s);
    EXPECT_NE(out.find("CONNECTION_CLOSE(0x1c) error_code=CRYPTO_ERROR(0x178)"), std::string::npos)
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_EQ(out.find("HANDSHAKE_DONE"), std::string::npos);
    client.Wait();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto r = io.Run(acceptOne(*l, ctx));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(base::DeadlineExceeded)) << r.error().Message();
    EXPECT_TRUE(eventually([&] { return l->Connections() == 0; }));
  }
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  ASSERT_TRUE(dial(*l));
  ASSERT_TRUE(accepted.get());
}

// ngtcp2's example server, holding the hub's own certificate and key, poses
// as the hub: it speaks HTTP/3, not our carrier, and our dial fails.
TEST_F(QUICTest, OutsideServerFailsTheDial) {
  if (testing::sh("command -v gtlsserver") != 0) GTEST_SKIP() << "gtlsserver (Debian's ngtcp2-server) is not installed";
  std::uint16_t port = 0;
  {
    auto s = openUDP(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), nullptr);
    ASSERT_TRUE(s);
    port = (*s)->local.Endpoint().port();
  }
  testing::Child server({"gtlsserver", "-q", "127.0.0.1", std::to_string(port), pki.Path("ca.key"), pki.Path("ca.pem")});
  auto d = NewQUICDialer(pki.Edge(), {}, nullptr);
  ASSERT_TRUE(d);
  // Until the server has bound its port, a dial meets "connection refused".
  base::Result<std::unique_ptr<Carrier>> r = base::Fail(base::Error("not dialed"));
  ASSERT_TRUE(eventually([&] {
    r = io.Run(d->Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port)));
    return r || r.error().Message().find("refused") == std::string::npos;
  }));
  ASSERT_FALSE(r) << "an HTTP/3 server passed for the hub";
  EXPECT_TRUE(r.error().Message().starts_with("transport: QUIC dial: ")) << r.error().Message();
}

}  // namespace
}  // namespace korvane::transport
