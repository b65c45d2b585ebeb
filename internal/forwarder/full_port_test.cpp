// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/forwarder/full_port.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <optional>

#include "internal/base/fd_exhaustion_for_test.hpp"
#include "internal/forwarder/edge_fixture_for_test.hpp"
#include "internal/mux/config.hpp"

namespace korvane::forwarder {
namespace {

using testing::Eventually;
using testing::dial;
using testing::Harness;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

const auto kLoopback = asio::ip::address_v4::loopback();

// A connection's original destination as the test chooses it: loopback
// listeners know no other.
OriginalDestination destinationPort(std::uint16_t port) {
  // The lambda ignores the socket and captures the port by value, so the resolver stays valid
  // after this function returns and reports the same destination for each connection.
  return [port](const tcp::socket&) -> base::Result<tcp::endpoint> { return tcp::endpoint(kLoopback, port); };
}

// The fields are filled by position, so a new member in the middle of FullPortTCPConfig would
// shift these values. The empty OpenTimeout and the 0 for MaxConcurrent select the defaults of 10
// s and 4096; 22 is the protected port that the drop test relies on.
FullPortTCPConfig tcpConfig() { return {"full-port-tcp", "127.0.0.1", {}, 0, {22}}; }
// By position again: no open or idle timeout, 0 flows and 0 buffer bytes, which become 10 s, 120
// s, 8192 and 65535; port 53 is protected.
FullPortUDPConfig udpConfig() { return {"full-port-udp", "127.0.0.1", {}, {}, 0, 0, {53}}; }

// Starts Serve on its own strand with a listener on a port the kernel picks, and keeps the future
// in h.served. It may be called twice for one forwarder; both loops then share its metrics.
std::uint16_t serveTCP(Harness& h, const std::shared_ptr<FullPortTCP>& f, OriginalDestination resolver) {
  tcp::acceptor acc(h.io.io, tcp::endpoint(kLoopback, 0));
  // The port has to be read before the acceptor is moved into Serve, since the moved-from one no
  // longer holds the listening socket.
  auto port = acc.local_endpoint().port();
  h.served.push_back(
      asio::co_spawn(asio::make_strand(h.io.io), f->Serve(h.ctx, std::move(acc), std::move(resolver)), asio::use_future));
  return port;
}

// True when the connection ends (EOF or reset) within a few seconds.
bool endsSoon(tcp::socket& s) {
  // The wait is bounded by poll because a blocking recv would hang the test if the connection
  // stayed open. End of stream and reset also wake poll, and recv then gives 0 or -1; a byte of
  // data gives 1, which counts as not ended.
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::recv(s.native_handle(), &c, 1, 0) <= 0;
}

// Each refused configuration starts from a valid one and spoils a single field, so the message can
// only come from that field. The accepted ones are read back through config(), which holds the
// values after the defaults are applied, not the zeros passed in.
TEST(FullPortTest, ConfigurationChecksAndDefaults) {
  auto pool = NewSessionPool();
  auto tcpMissing = tcpConfig();
  tcpMissing.TargetHost.clear();
  EXPECT_EQ(NewFullPortTCP(tcpMissing, pool, nullptr).error().Message(),
            "forwarder: incomplete full-port TCP configuration");
  EXPECT_EQ(NewFullPortTCP(tcpConfig(), nullptr, nullptr).error().Message(),
            "forwarder: incomplete full-port TCP configuration");
  auto udpMissing = udpConfig();
  udpMissing.MapID.clear();
  EXPECT_EQ(NewFullPortUDP(pool, nullptr, udpMissing).error().Message(),
            "forwarder: incomplete full-port UDP configuration");
  auto zero = udpConfig();
  zero.ProtectedPorts = {53, 0};
  EXPECT_EQ(NewFullPortUDP(pool, nullptr, zero).error().Message(), "forwarder: protected port cannot be zero");
  auto tcpZero = tcpConfig();
  tcpZero.ProtectedPorts = {0};
  EXPECT_EQ(NewFullPortTCP(tcpZero, pool, nullptr).error().Message(), "forwarder: protected port cannot be zero");
  auto twice = udpConfig();
  // A repeated protected port is accepted, unlike port 0: the ports are kept in a set, where the
  // two 53s become one entry.
  twice.ProtectedPorts = {53, 53};
  auto u = NewFullPortUDP(pool, nullptr, twice);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ((*u)->config().OpenTimeout, std::chrono::seconds(10));
  EXPECT_EQ((*u)->config().IdleTimeout, std::chrono::seconds(120));
  EXPECT_EQ((*u)->config().MaxFlows, 8192);
  EXPECT_EQ((*u)->config().BufferBytes, 65535);
  // A null metrics record was passed in, so this one was created by New.
  EXPECT_NE((*u)->metrics(), nullptr);
  auto t = NewFullPortTCP(tcpConfig(), pool, nullptr);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->config().MaxConcurrent, 4096);
  EXPECT_EQ((*t)->config().OpenTimeout, std::chrono::seconds(10));
}

TEST(FullPortTest, ServeNeedsItsSockets) {
  testing::IoThreads io(1);
  auto pool = NewSessionPool();
  auto t = *NewFullPortTCP(tcpConfig(), pool, nullptr);
  // An acceptor built from the context alone is never opened, which Serve must report as an error
  // instead of trying to accept on it.
  auto r = io.Run(t->Serve(base::Context::Background(), tcp::acceptor(io.io), OriginalTCPDestination));
  EXPECT_EQ(r.error().Message(), "forwarder: full-port TCP listener and resolver are required");
  auto u = *NewFullPortUDP(pool, nullptr, udpConfig());
  r = io.Run(u->Serve(base::Context::Background(), nullptr));
  EXPECT_EQ(r.error().Message(), "forwarder: full-port UDP connection is required");
}

// The far side of one session, by hand: takes one stream, reports its
// metadata, echoes until the stream ends and reports how it ended.
struct ManualEdge {
  // The coroutine starts in the constructor body, when the pair and both promises are already
  // constructed, so it can use them from its first step.
  explicit ManualEdge(testing::IoThreads& io) : pair(testing::NewSessionPair(io.io)) {
    asio::co_spawn(asio::make_strand(io.io), serve(), asio::detached);
  }
  ~ManualEdge() {
    pair.hub->Abort();
    pair.edge->Abort();
  }
  asio::awaitable<void> serve() {
    auto st = co_await pair.edge->AcceptStream(base::Context::Background());
    if (!st) co_return;
    // Only one stream is accepted, so this promise is set at most once; setting it twice would
    // throw.
    meta.set_value((*st)->Metadata());
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = co_await (*st)->Read(buf);
      // A failed Read is the one path that fills `end`, and the error it carries is how the test
      // learns the code and message the hub closed the stream with.
      if (!n) {
        end.set_value(n.error());
        co_return;
      }
      // Only the n bytes just read are sent back, not the whole 4096-byte buffer.
      if (!co_await (*st)->Write(std::span<const std::uint8_t>(buf.data(), *n))) co_return;
    }
  }
  testing::SessionPair pair;
  // These hand results from the io threads to the test thread, which blocks on their futures.
  // get_future may be called once for each.
  std::promise<protocol::OpenMetadata> meta;
  std::promise<base::Error> end;
};

// A connection to original port 8443 opens a "tcp" stream to the target host
// on 8443 with the full-port map id and mode; ending serving cuts it and
// closes its stream with code 3.
TEST(FullPortTest, TCPStreamCarriesOriginalPortAndIsCutWhenServingEnds) {
  testing::IoThreads io;
  // Declared after `io` so that it is destroyed first, while the context its session runs on still
  // exists.
  ManualEdge edge(io);
  auto pool = NewSessionPool();
  ASSERT_TRUE(pool->Add(edge.pair.hub).has_value());
  auto metrics = std::make_shared<Metrics>();
  auto f = *NewFullPortTCP(tcpConfig(), pool, metrics);
  // The test makes its own context so that it can end serving at a chosen moment, while the user's
  // connection is still open.
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  tcp::acceptor acc(io.io, tcp::endpoint(kLoopback, 0));
  const auto port = acc.local_endpoint().port();
  auto served =
      asio::co_spawn(asio::make_strand(io.io), f->Serve(ctx, std::move(acc), destinationPort(8443)), asio::use_future);

  // This context is never run. The user's side uses only blocking calls, which do not need it, and
  // that keeps it apart from the forwarder's threads.
  asio::io_context cio;
  auto user = dial(cio, port);
  // Blocks until the far side has accepted the stream. The user has sent nothing yet, so this also
  // shows that the stream is opened on connection and does not wait for the first bytes.
  auto meta = edge.meta.get_future().get();
  EXPECT_EQ(meta.Network, "tcp");
  EXPECT_EQ(meta.TargetHost, "127.0.0.1");
  EXPECT_EQ(meta.TargetPort, 8443);
  EXPECT_EQ(meta.MapID, "full-port-tcp");
  // The whole map is compared, so an additional metadata key would fail here too.
  EXPECT_EQ(meta.Metadata, (std::map<std::string, std::string>{{"mode", "full_port"}}));
  asio::write(user, asio::buffer("ping", 4));
  char got[4];
  asio::read(user, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "ping");
  EXPECT_EQ(metrics->Snapshot().ActiveFlows, 1);

  // From here the connection is idle but open: neither side closed it, so the end seen below can
  // only come from the cancelled context.
  stop();
  auto end = edge.end.get_future().get();
  auto remote = mux::AsRemoteError(end);
  ASSERT_TRUE(remote.has_value()) << end.Message();
  EXPECT_EQ(remote->Code, 3);
  // The text is spelled out rather than taken from kFullPortTCPCancelled, so a change of that
  // constant shows up as a changed message to the far side.
  EXPECT_EQ(remote->Message, "full-port TCP context cancelled");
  EXPECT_TRUE(endsSoon(user));
  // A bounded wait turns a Serve that never returns into a failure; calling get() at once would
  // block the test for good.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  // No polling is needed: Serve returns only after every connection has ended, so the count must
  // already be back to 0.
  EXPECT_EQ(metrics->Snapshot().ActiveFlows, 0);
}

// Refused connections open no stream: a protected original port is a drop,
// an original destination the kernel did not give is an error.
TEST(FullPortTest, ProtectedPortAndMissingDestinationOpenNoStream) {
  Harness h;
  auto f = *NewFullPortTCP(tcpConfig(), h.pool, h.metrics);
  asio::io_context cio;
  // 22 is in the ProtectedPorts of tcpConfig. The listener itself has another port, so the refusal
  // must depend on the resolved destination and not on the port the user dialled.
  auto protectedPort = serveTCP(h, f, destinationPort(22));
  auto user = dial(cio, protectedPort);
  EXPECT_TRUE(endsSoon(user));
  // The counter is changed on an io thread and may lag behind the close the user saw, hence the
  // polling.
  EXPECT_TRUE(Eventually([&] { return h.metrics->Snapshot().Drops == 1; }));

  auto noDestination =
      serveTCP(h, f, [](const tcp::socket&) -> base::Result<tcp::endpoint> { return base::Fail(base::Error("none")); });
  auto other = dial(cio, noDestination);
  EXPECT_TRUE(endsSoon(other));
  EXPECT_TRUE(Eventually([&] { return h.metrics->Snapshot().Errors == 1; }));
  EXPECT_EQ(h.metrics->Snapshot().TotalFlows, 0u);
  EXPECT_EQ(h.pool->Stats().ActiveStreams, 0);
}

// Users who exhaust the descriptors make accepting fail; the full-port loop
// pauses instead of spinning or ending, and serves again once it can.
TEST(FullPortTest, RunningOutOfDescriptorsPausesAccepting) {
  testing::TargetServer target(testing::echoUntilEOF);
  Harness h;
  auto f = *NewFullPortTCP(tcpConfig(), h.pool, h.metrics);
  auto port = serveTCP(h, f, destinationPort(target.port));
  asio::io_context cio;
  tcp::socket user(cio);
  // The socket is opened before the descriptors run out, because connecting later needs no new
  // one. The kernel finishes the handshake from the listen queue, so connect succeeds although the
  // forwarder cannot accept yet.
  user.open(tcp::v4());
  {
    base::testing::DescriptorExhaustion full;
    ASSERT_TRUE(full.Exhausted());
    boost::system::error_code ec;
    user.connect(tcp::endpoint(kLoopback, port), ec);
    ASSERT_FALSE(ec) << ec.message();
    // At least 3 errors show that the loop keeps trying after a failed accept. The upper bound of
    // 6 checked right after shows that it pauses in between, since a spinning loop would pass it
    // at once.
    ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().Errors >= 3; }));
    EXPECT_LE(h.metrics->Snapshot().Errors, 6u);
  }
  // The block above has ended and with it the exhaustion. The byte travels on the connection that
  // was left waiting in the queue, so it was accepted late rather than lost, and it counts as the
  // single flow.
  asio::write(user, asio::buffer("x", 1));
  char c = 0;
  asio::read(user, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(h.metrics->Snapshot().TotalFlows, 1u);
}

// ---- UDP ----

// A loopback UDP socket posing as the transparent one: each datagram starts
// with the original destination it should report ("127.0.0.2:5353|payload"),
// since without the packet filter the kernel reports only the socket's own
// address. Reply sockets are the real ones.
class scriptedPacketConn final : public OriginalPacketConn {
 public:
  // Binding here, before any coroutine runs, lets the test learn the port straight after
  // construction.
  explicit scriptedPacketConn(asio::io_context& io) : probe_(io, udp::endpoint(kLoopback, 0)) {
    port = probe_.local_endpoint().port();
  }
  std::uint16_t port = 0;

  base::Result<void> Close() override {
    // Set before the sockets are closed, so a receive that ends because of this call reports
    // ErrPacketConnClosed. Whichever of the two sockets holds the descriptor is closed.
    closed_ = true;
    boost::system::error_code ec;
    if (sock_) sock_->close(ec);
    probe_.close(ec);
    return {};
  }
  base::Result<std::shared_ptr<linuxUDPReplyConn>> DialReply(const asio::any_io_executor& ex, const base::Context& ctx,
                                                             const udp::endpoint& local,
                                                             const udp::endpoint& client) override {
    // Counted before dialling, so a count of 0 proves that no reply socket was even attempted.
    ++replies;
    return DialUDPReply(ex, ctx, local, client);
  }
  asio::awaitable<base::Result<OriginalDatagram>> ReadOriginal(std::span<std::uint8_t> buf) override {
    // The first read moves the descriptor from probe_ to a socket on the reading coroutine's own
    // executor, which is unknown in the constructor. After release() probe_ owns nothing, so the
    // descriptor has one owner.
    if (!sock_) {
      sock_.emplace(co_await asio::this_coro::executor);
      sock_->assign(udp::v4(), probe_.release());
    }
    // Larger than any UDP payload, so nothing is cut here; the only cut is the copy into the
    // caller's buffer below.
    std::vector<std::uint8_t> raw(70000);
    udp::endpoint from;
    auto [ec, n] = co_await sock_->async_receive_from(asio::buffer(raw), from, asio::as_tuple(asio::use_awaitable));
    if (closed_ || ec) co_return base::Fail(ErrPacketConnClosed);
    std::string text(reinterpret_cast<char*>(raw.data()), n);
    auto bar = text.find('|');
    auto colon = text.rfind(':', bar);
    OriginalDatagram d;
    d.Source = from;
    d.Destination = udp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                                  static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, bar - colon - 1))));
    const std::string payload = text.substr(bar + 1);
    // N is the full payload length even when the copy is shorter. With a 512-byte buffer and 513
    // bytes of payload, 512 are copied and N is 513, which is how the forwarder can tell that the
    // datagram was cut.
    d.N = payload.size();
    std::memcpy(buf.data(), payload.data(), std::min(buf.size(), payload.size()));
    co_return d;
  }
  // Atomic because it is raised on an io thread while the test thread reads it.
  std::atomic<int> replies{0};

 private:
  udp::socket probe_;
  std::optional<udp::socket> sock_;
  bool closed_ = false;
};


// A blocking client whose context is never run. `io` must stay declared before `sock`, whose
// initializer uses it. The one socket keeps the sender's address constant, so a new destination is
// what makes a new flow.
struct udpClient {
  asio::io_context io;
  udp::socket sock{io, udp::endpoint(kLoopback, 0)};
  std::uint16_t to;
  explicit udpClient(std::uint16_t port) : to(port) {}
  void send(const std::string& dest, const std::string& payload) {
    std::string d = dest + "|" + payload;
    sock.send_to(asio::buffer(d), udp::endpoint(kLoopback, to));
  }
  // The next datagram and its sender, or nullopt after `wait`.
  std::optional<std::pair<std::string, udp::endpoint>> recv(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    // receive_from would block for good when no answer comes, so poll bounds the wait; the default
    // of 5 s reaches it as 5000 ms.
    pollfd p{sock.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::string buf(70000, '\0');
    udp::endpoint from;
    auto n = sock.receive_from(asio::buffer(buf), from);
    buf.resize(n);
    return std::pair{buf, from};
  }
};

// Serves UDP through a scripted socket until h.ctx ends. The connection is shared with Serve so
// that the test can still read its port and its count of reply sockets.
struct udpServe {
  udpServe(Harness& h, FullPortUDPConfig cfg) : conn(std::make_shared<scriptedPacketConn>(h.io.io)) {
    f = *NewFullPortUDP(h.pool, h.metrics, std::move(cfg));
    h.served.push_back(asio::co_spawn(asio::make_strand(h.io.io), f->Serve(h.ctx, conn), asio::use_future));
  }
  std::shared_ptr<scriptedPacketConn> conn;
  std::shared_ptr<FullPortUDP> f;
};

std::string dest(const char* host, std::uint16_t port) { return std::string(host) + ":" + std::to_string(port); }

// One flow per sender and original destination: each gets its own stream to
// the destination's port, and its answers come from that destination.
TEST(FullPortTest, UDPFlowPerDestinationAnsweredFromIt) {
  testing::UDPTarget a(testing::Re), b(testing::Re);
  Harness h;
  udpServe s(h, udpConfig());
  udpClient c(s.conn->port);
  c.send(dest("127.0.0.2", a.port), "one");
  auto got = c.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "re:one");
  EXPECT_EQ(got->second, udp::endpoint(asio::ip::make_address("127.0.0.2"), a.port));
  c.send(dest("127.0.0.3", b.port), "two");
  got = c.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "re:two");
  EXPECT_EQ(got->second, udp::endpoint(asio::ip::make_address("127.0.0.3"), b.port));
  // The same sender and destination as the first datagram, so it must reuse that flow: three
  // datagrams leave two flows, two streams counted and two reply sockets.
  c.send(dest("127.0.0.2", a.port), "three");
  got = c.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "re:three");
  EXPECT_EQ(s.f->FlowCount(), 2u);
  EXPECT_EQ(h.metrics->Snapshot().TotalFlows, 2u);
  EXPECT_EQ(s.conn->replies, 2);
  // "one", "two" and "three" make 3 + 3 + 5 = 11 bytes. The destination prefix is removed in
  // ReadOriginal and is not counted.
  EXPECT_EQ(h.metrics->Snapshot().BytesUp, 11u);
}

// Every dropped datagram ends there: it is counted, opens no reply socket or
// stream, and nothing of it reaches a target.
TEST(FullPortTest, DroppedDatagramsAreNotForwarded) {
  testing::UDPTarget target(testing::Re);
  Harness h;
  auto cfg = udpConfig();
  cfg.BufferBytes = 512;
  // The protected port is that of a live target, so a datagram let through by mistake would be
  // seen in target.received.
  cfg.ProtectedPorts = {target.port};
  udpServe s(h, cfg);
  udpClient c(s.conn->port);
  struct dropCase {
    const char* name;
    std::string destination;
    std::string payload;
  };
  const std::vector<dropCase> cases = {
      {"protected port", dest("127.0.0.2", target.port), "x"},
      {"multicast destination", dest("224.0.0.1", 4000), "x"},
      {"unspecified destination", dest("0.0.0.0", 4000), "x"},
      {"destination port 0", dest("127.0.0.2", 0), "x"},
      {"longer than the buffer", dest("127.0.0.2", 4000), std::string(513, 'y')},
  };
  std::uint64_t drops = 0;
  // Each case waits for its own drop before the next is sent, so a miss is reported under the
  // right name. Comparing for equality means that a datagram must count once.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.send(k.destination, k.payload);
    ++drops;
    EXPECT_TRUE(Eventually([&] { return h.metrics->Snapshot().Drops == drops; }));
  }
  EXPECT_EQ(s.conn->replies, 0);
  EXPECT_EQ(s.f->FlowCount(), 0u);
  EXPECT_EQ(h.metrics->Snapshot().TotalFlows, 0u);
  EXPECT_EQ(h.pool->Stats().ActiveStreams, 0);
  EXPECT_EQ(target.received, 0u);
}

// At the flow limit a new destination is dropped before a reply socket or a
// stream is opened; idle flows expire and make room again.
TEST(FullPortTest, UDPFlowLimitAndIdleExpiry) {
  testing::UDPTarget a(testing::Re), b(testing::Re);
  Harness h;
  auto cfg = udpConfig();
  cfg.MaxFlows = 1;
  cfg.IdleTimeout = std::chrono::seconds(1);
  udpServe s(h, cfg);
  udpClient c(s.conn->port);
  c.send(dest("127.0.0.2", a.port), "one");
  // Waiting for the answer makes sure that the first flow exists and fills the limit of 1 before
  // the second destination is tried.
  ASSERT_TRUE(c.recv().has_value());
  c.send(dest("127.0.0.2", b.port), "two");
  EXPECT_TRUE(Eventually([&] { return h.metrics->Snapshot().Drops == 1; }));
  // Still the reply socket of the first flow: the limit is checked before one is opened for the
  // second.
  EXPECT_EQ(s.conn->replies, 1);
  EXPECT_EQ(b.received, 0u);
  // Both conditions are awaited since the flow table and the metrics are separate counts. The
  // destination refused above is then tried again, which shows that the expired flow gave its
  // place back.
  ASSERT_TRUE(Eventually([&] { return s.f->FlowCount() == 0 && h.metrics->Snapshot().ActiveFlows == 0; }));
  c.send(dest("127.0.0.2", b.port), "three");
  auto got = c.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "re:three");
}

// ---- the sockets ----

base::UniqueFd udpSocketOn(std::uint16_t& port, bool originalDestinations) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  // With this option the kernel attaches the original destination to each received datagram.
  // Leaving it off produces the case where the destination is missing.
  if (originalDestinations) ::setsockopt(fd.get(), IPPROTO_IP, IP_RECVORIGDSTADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The bind asked for port 0, so the port actually chosen has to be read back; it arrives in
  // network byte order.
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// A datagram longer than the buffer is reported with its real length, so
// that the forwarder can see it was cut; the destination comes IPv4-mapped.
TEST(TransparentTest, ReadOriginalReportsRealLengthAndDestination) {
  testing::IoThreads io(1);
  std::uint16_t port = 0;
  auto conn = *NewOriginalPacketConn(udpSocketOn(port, true));
  udp::socket client(io.io, udp::endpoint(kLoopback, 0));
  client.send_to(asio::buffer(std::string(1000, 'z')), udp::endpoint(kLoopback, port));
  std::vector<std::uint8_t> small(100);
  auto d = io.Run(conn->ReadOriginal(small));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->N, 1000u);
  EXPECT_EQ(d->Source, client.local_endpoint());
  EXPECT_EQ(d->Destination.address(), asio::ip::make_address("::ffff:127.0.0.1"));
  EXPECT_EQ(d->Destination.port(), port);
  // The text form drops the IPv4-mapped prefix, so logs and keys built from it look like plain
  // IPv4.
  EXPECT_EQ(endpointText(d->Destination), "127.0.0.1:" + std::to_string(port));
  std::vector<std::uint8_t> none;
  EXPECT_EQ(io.Run(conn->ReadOriginal(none)).error().Message(), "forwarder: transparent UDP buffer is empty");

  std::uint16_t plainPort = 0;
  auto plain = *NewOriginalPacketConn(udpSocketOn(plainPort, false));
  // The datagram itself arrives, but without the option the socket cannot say where it was
  // addressed, so the read fails instead of guessing.
  client.send_to(asio::buffer("a", 1), udp::endpoint(kLoopback, plainPort));
  auto missing = io.Run(plain->ReadOriginal(small));
  EXPECT_TRUE(base::Is(missing.error(), ErrNoOriginalDestination));
  EXPECT_EQ(missing.error().Message(), "forwarder: original UDP destination was not provided by the kernel");
  (void)conn->Close();
  EXPECT_TRUE(base::Is(io.Run(conn->ReadOriginal(small)).error(), ErrPacketConnClosed));

  base::UniqueFd stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(NewOriginalPacketConn(std::move(stream)).error().Message(),
            "forwarder: transparent UDP listener is not a UDP socket");
}

TEST(TransparentTest, ReplySockets) {
  testing::IoThreads io(1);
  auto ex = io.io.get_executor();
  auto bg = base::Context::Background();
  udp::socket client(io.io, udp::endpoint(kLoopback, 0));
  // The IPv4-mapped form is the one ReadOriginal reports, so dialling must accept it. It counts as
  // IPv4, which is why the ::1 client below is a family mismatch.
  const auto mapped = udp::endpoint(asio::ip::make_address("::ffff:127.0.0.2"), 5353);
  struct badCase {
    const char* name;
    udp::endpoint local, client;
    const char* message;
  };
  const std::vector<badCase> bad = {
      {"v6 client", mapped, udp::endpoint(asio::ip::make_address("::1"), 4000),
       "forwarder: transparent UDP address families do not match"},
      {"unspecified", udp::endpoint(asio::ip::address_v4::any(), 53), client.local_endpoint(),
       "forwarder: invalid transparent UDP reply addresses"},
      {"multicast", udp::endpoint(asio::ip::make_address("224.0.0.1"), 53), client.local_endpoint(),
       "forwarder: invalid transparent UDP reply addresses"},
      {"client port 0", mapped, udp::endpoint(kLoopback, 0), "forwarder: invalid transparent UDP reply addresses"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = DialUDPReply(ex, bg, b.local, b.client);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), b.message);
  }
  auto one = DialUDPReply(ex, bg, mapped, client.local_endpoint());
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  auto two = DialUDPReply(ex, bg, mapped, udp::endpoint(kLoopback, 4001));
  ASSERT_TRUE(two.has_value()) << two.error().Message();  // two clients, one destination
  // The mapped address went in and plain IPv4 comes out.
  EXPECT_EQ((*one)->LocalAddr(), udp::endpoint(asio::ip::make_address("127.0.0.2"), 5353));
  EXPECT_EQ((*one)->RemoteAddr(), client.local_endpoint());
  std::vector<std::uint8_t> buf(10);
  EXPECT_EQ((*one)->Read(buf).error().Message(), "forwarder: UDP reply socket is send-only");
  const std::string hello(700, 'h');
  auto w = io.Run((*one)->Write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 700u);
  std::string got(2000, '\0');
  udp::endpoint from;
  // The receive runs first, into the 2000-byte string, and its result then trims the string to the
  // 700 bytes that arrived.
  got.resize(client.receive_from(asio::buffer(got), from));
  EXPECT_EQ(got, hello);
  // The client sees the original destination as the sender, although no socket of the target host
  // is involved.
  EXPECT_EQ(from, udp::endpoint(asio::ip::make_address("127.0.0.2"), 5353));
  EXPECT_TRUE((*one)->Close().has_value());
  EXPECT_TRUE((*two)->Close().has_value());
}

TEST(TransparentTest, ListenChecksNetworkAndPrivilege) {
  auto bg = base::Context::Background();
  // A network without a version is refused before any socket is needed, so these two checks hold
  // with or without root.
  EXPECT_EQ(ListenTransparentTCP(bg, "tcp", "0.0.0.0:0").error().Message(),
            "forwarder: transparent TCP network must be tcp4 or tcp6");
  EXPECT_EQ(ListenTransparentUDP(bg, "udp", "0.0.0.0:0").error().Message(),
            "forwarder: transparent UDP network must be udp4 or udp6");
  auto tcpListener = ListenTransparentTCP(bg, "tcp4", "127.0.0.1:0");
  auto udpSocket = ListenTransparentUDP(bg, "udp4", "127.0.0.1:0");
  // Both outcomes are checked, since the result depends on who runs the test. Without root the
  // expected error names setsockopt as the failing step, with the network and address in front of
  // it.
  if (::geteuid() == 0) {
    EXPECT_TRUE(tcpListener.has_value()) << tcpListener.error().Message();
    EXPECT_TRUE(udpSocket.has_value()) << udpSocket.error().Message();
  } else {
    ASSERT_FALSE(tcpListener.has_value());
    EXPECT_EQ(tcpListener.error().Message(),
              "forwarder: listen transparent TCP: listen tcp4 127.0.0.1:0: setsockopt: Operation not permitted");
    ASSERT_FALSE(udpSocket.has_value());
    EXPECT_EQ(udpSocket.error().Message(),
              "forwarder: listen transparent UDP: listen udp4 127.0.0.1:0: setsockopt: Operation not permitted");
  }
}

}  // namespace
}  // namespace korvane::forwarder
