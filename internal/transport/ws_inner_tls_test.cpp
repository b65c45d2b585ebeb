#include "internal/transport/ws_inner_tls.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/client_hello_for_test.hpp"
#include "internal/mux/tcp_stream.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tls_engine.hpp"
#include "internal/transport/test_util_test.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using testing::IO;
using testing::PKI;
using testing::readN;
using testing::writeText;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

using testing::acceptOne;

class WSInnerTLSTest : public ::testing::Test {
 protected:
  const PKI& pki = PKI::Get();
  IO io;

  WSInnerTLSOptions hubOptions() {
    WSInnerTLSOptions o;
    o.Host = "hub.test";
    o.PeerPins = {pki.PinOf("edge.pem")};
    return o;
  }
  WSInnerTLSOptions edgeOptions() {
    WSInnerTLSOptions o;
    o.Host = "hub.test";
    o.PeerPins = {pki.PinOf("ca.pem")};
    return o;
  }
  std::unique_ptr<WSInnerTLSListener> listen(WSInnerTLSOptions o) {
    auto l = ListenWSInnerTLS(io.Executor(), base::Context::Background(), "127.0.0.1:0", pki.Hub(), std::move(o));
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }
  std::string url(const Listener& l, std::string host = "127.0.0.1") {
    return "ws://" + host + ":" + std::to_string(l.Addr().port) + std::string(kWSInnerPath);
  }
  CarrierResult dial(const std::string& u, WSInnerTLSOptions o, TLSConfig cfg = PKI::Get().Edge()) {
    auto d = NewWSInnerTLSDialer(cfg, std::move(o));
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return base::Fail(d.error());
    return io.Run(d->Dial(base::Context::Background(), u));
  }
  CarrierResult accept(Listener& l, std::chrono::steady_clock::duration within = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    return io.Run(acceptOne(l, ctx));
  }
};

// The endpoint override puts a bare address in the URL: the dialer still
// names the hub by Host, and the hub takes it.
TEST_F(WSInnerTLSTest, DialerAndListenerCarryBytesWithAnAddressInTheURL) {
  auto l = listen(hubOptions());
  ASSERT_TRUE(l);
  auto e = dial(url(*l), edgeOptions());
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*e)->Kind(), KindWSInnerTLS);
  EXPECT_EQ((*h)->Kind(), KindWSInnerTLS);
  ASSERT_TRUE(io.Run(writeText(**e, "hello hub")));
  EXPECT_EQ(io.Run(readN(**h, 9)), "hello hub");
  std::string big(2 * 1024 * 1024 + 5, 'x');
  auto got = io.Start(readN(**e, big.size()));
  ASSERT_TRUE(io.Run(writeText(**h, big)));
  EXPECT_TRUE(got.get() == big);
}

TEST(WSInnerTLSOptionsTest, DefaultsAndBounds) {
  const PeerPin pin = PKI::Get().PinOf("edge.pem");
  WSInnerTLSOptions base;
  base.Host = "hub.example";
  base.PeerPins = {pin};
  auto d = base.normalized();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->MaxMessageBytes, 131072);
  EXPECT_EQ(d->AcceptQueue, 64);
  EXPECT_EQ(d->MaxConnectionsPerIP, 16);
  EXPECT_EQ(d->HandshakeTimeout, std::chrono::seconds(10));

  const std::string pins = "transport: WS inner TLS requires exactly one additive peer pin";
  const std::string host = "transport: WS inner TLS requires one exact owned host";
  const std::string bounds = "transport: invalid WS inner TLS resource bounds";
  struct Case {
    std::function<void(WSInnerTLSOptions&)> set;
    std::string want;
  } cases[] = {
      {[](WSInnerTLSOptions& o) { o.PeerPins.clear(); }, pins},
      {[&](WSInnerTLSOptions& o) { o.PeerPins.push_back(pin); }, pins},
      {[](WSInnerTLSOptions& o) { o.Host = "user@hub.example"; }, host},
      {[](WSInnerTLSOptions& o) { o.Host = "hub.example/x"; }, host},
      {[](WSInnerTLSOptions& o) { o.Host = "hub example"; }, host},
      {[](WSInnerTLSOptions& o) { o.Host = ":443"; }, host},
      {[](WSInnerTLSOptions& o) { o.Host = ""; }, host},
      {[](WSInnerTLSOptions& o) { o.Host = "hub.example:443"; }, ""},
      {[](WSInnerTLSOptions& o) { o.Host = "[2001:db8::1]:443"; }, ""},
      {[](WSInnerTLSOptions& o) { o.MaxMessageBytes = 32767; }, bounds},
      {[](WSInnerTLSOptions& o) { o.MaxMessageBytes = 1048577; }, bounds},
      {[](WSInnerTLSOptions& o) { o.MaxMessageBytes = 32768; }, ""},
      {[](WSInnerTLSOptions& o) { o.MaxMessageBytes = 1048576; }, ""},
      {[](WSInnerTLSOptions& o) { o.HandshakeTimeout = 30s; }, ""},
      {[](WSInnerTLSOptions& o) { o.HandshakeTimeout = 30s + 1ns; }, bounds},
      {[](WSInnerTLSOptions& o) { o.AcceptQueue = 4; o.MaxConnectionsPerIP = 5; }, bounds},
  };
  for (const auto& c : cases) {
    WSInnerTLSOptions o = base;
    c.set(o);
    auto r = o.normalized();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST_F(WSInnerTLSTest, DialerRefusals) {
  // The TLS server name must name Host's host.
  TLSConfig other = pki.Edge();
  other.ServerName = "other.test";
  auto d = NewWSInnerTLSDialer(other, edgeOptions());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "transport: WS host must match authenticated TLS server name");
  other.ServerName = "";
  EXPECT_FALSE(NewWSInnerTLSDialer(other, edgeOptions()));
  WSInnerTLSOptions noPin = edgeOptions();
  noPin.PeerPins.clear();
  d = NewWSInnerTLSDialer(pki.Edge(), noPin);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "transport: WS inner TLS requires exactly one additive peer pin");

  const std::string want = "transport: WS inner TLS requires its exact ws:// owned-host endpoint";
  for (std::string u : {"wss://127.0.0.1:1/korvane-ws-inner/v1", "ws://127.0.0.1:1/korvane-ws-inner/v1?",
                        "ws://127.0.0.1:1/korvane-ws-inner/v1#x", "ws://u@127.0.0.1:1/korvane-ws-inner/v1",
                        "ws://127.0.0.1:1/korvane-ws-inner%2Fv1", "ws://127.0.0.1:1/other", "ws:///korvane-ws-inner/v1"}) {
    auto r = dial(u, edgeOptions());
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().Message(), want) << u;
  }
}

// Requests that break the wire's first rule get 404 before any upgrade.
TEST_F(WSInnerTLSTest, PlainRequestsAreAnswered404) {
  auto l = listen(hubOptions());
  ASSERT_TRUE(l);
  const std::string base = "http://127.0.0.1:" + std::to_string(l->Addr().port);
  const std::vector<std::string> upgrade = {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                            "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                            "-H", "Sec-WebSocket-Protocol: korvane-ws-inner.v1"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"empty query", {base + std::string(kWSInnerPath) + "?"}},
      {"an Origin", {"-H", "Origin: http://hub.test", base + std::string(kWSInnerPath)}},
      {"a body", {"--data-binary", "x", "-X", "GET", base + std::string(kWSInnerPath)}},
      {"POST", {"-X", "POST", base + std::string(kWSInnerPath)}},
      {"another path", {base + "/korvane-ws-inner/v2"}},
      {"another Host", {"-H", "Host: other.test", base + std::string(kWSInnerPath)}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-w", "|%{http_code}"};
    if (c.name != "another Host") argv.insert(argv.end(), {"-H", "Host: hub.test"});
    argv.insert(argv.end(), upgrade.begin(), upgrade.end());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto [rc, out] = testing::run(argv);
    EXPECT_EQ(out, "not found\n|404") << c.name;
  }
}

// Python's own TLS (ssl.MemoryBIO) inside Python's WebSocket: the banner
// comes first, our bytes follow; the server name rule depends on Host.
TEST_F(WSInnerTLSTest, OutsideInnerTLSClient) {
  auto client = [&](const Listener& l, const std::string& innerSNI, std::vector<std::string> actions,
                    std::string urlHost = "hub.test") {
    const std::string port = std::to_string(l.Addr().port);
    std::vector<std::string> args = {"client", "--url", "ws://" + urlHost + ":" + port + std::string(kWSInnerPath),
                                     "--connect", "127.0.0.1:" + port, "--subprotocol", std::string(kWSInnerSubprotocol),
                                     "--inner", "--ca", pki.Path("ca.pem"), "--cert", pki.Path("edge.pem"), "--key",
                                     pki.Path("edge.key"), "--alpn", std::string(kWSInnerALPN)};
    if (!innerSNI.empty()) args.insert(args.end(), {"--sni", innerSNI, "--inner-sni", innerSNI});
    args.insert(args.end(), actions.begin(), actions.end());
    return testing::run(testing::wsPeer(args));
  };
  {
    auto l = listen(hubOptions());
    ASSERT_TRUE(l);
    auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
    auto [rc, out] = client(*l, "hub.test", {"binary:5000"});
    auto h = accepted.get();
    ASSERT_TRUE(h) << h.error().Message() << out;
    EXPECT_EQ(io.Run(readN(**h, 5000)).size(), 5000u);
    EXPECT_NE(out.find("\"banner\": \"KORVANE-WS-INNER-1\\n\", \"alpn\": \"korvane-ws-inner/1\""), std::string::npos)
        << out;
  }
  {
    // A host name as Host: a client that sends no server name is dropped.
    auto l = listen(hubOptions());
    ASSERT_TRUE(l);
    auto [rc, out] = client(*l, "", {});
    EXPECT_EQ(out.find("\"banner\""), std::string::npos) << out;
    auto r = accept(*l, 300ms);
    EXPECT_FALSE(r);
  }
  {
    // An address as Host: no server name is fine.
    WSInnerTLSOptions o = hubOptions();
    o.Host = "127.0.0.1";
    auto l = listen(o);
    ASSERT_TRUE(l);
    auto [rc, out] = client(*l, "", {}, "127.0.0.1");
    EXPECT_NE(out.find("\"banner\": \"KORVANE-WS-INNER-1\\n\""), std::string::npos) << out;
  }
}

// Python as the hub: its WebSocket, its TLS inside, its banner.
class FakeInnerHub {
 public:
  explicit FakeInnerHub(std::vector<std::string> extra) {
    const PKI& pki = PKI::Get();
    std::vector<std::string> args = {"server", "--inner", "--cert", pki.Path("ca.pem"), "--key", pki.Path("ca.key"),
                                     "--ca", pki.Path("ca.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<testing::Child>(testing::wsPeer(args));
    std::string out = child_->ReadUntil("\"port\": ");
    auto at = out.find("\"port\": ");
    if (at != std::string::npos) port_ = std::stoi(out.substr(at + 8));
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + std::string(kWSInnerPath); }
  std::string Output(const std::string& until) { return child_->ReadUntil(until); }

 private:
  std::unique_ptr<testing::Child> child_;
  int port_ = 0;
};

TEST_F(WSInnerTLSTest, DialerAgainstAnOutsideHub) {
  const std::vector<std::string> alpn = {"--alpn", std::string(kWSInnerALPN)};
  {
    FakeInnerHub hub({"--alpn", std::string(kWSInnerALPN), "recv:4"});
    auto c = dial(hub.URL(), edgeOptions());
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(io.Run(writeText(**c, "ping")));
    const std::string out = hub.Output("\"recv\"");
    // Host names the hub by its name, with the URL's port.
    EXPECT_NE(out.find("\"request_host\": \"hub.test:"), std::string::npos) << out;
    EXPECT_NE(out.find("\"recv\": 4"), std::string::npos) << out;
  }
  const std::string notReady = "transport: WS inner TLS peer readiness failed";
  {
    FakeInnerHub hub({"--alpn", std::string(kWSInnerALPN), "--banner", "KORVANE-WS-INNER-2\n"});
    auto c = dial(hub.URL(), edgeOptions());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), notReady);
  }
  {
    FakeInnerHub hub({"--alpn", std::string(kWSInnerALPN), "--banner", "KORVANE-WS-INNER-1"});  // short
    WSInnerTLSOptions quick = edgeOptions();
    quick.HandshakeTimeout = 1s;
    auto c = dial(hub.URL(), quick);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), notReady);
  }
  {
    FakeInnerHub hub({});  // the right banner, but no application protocol
    auto c = dial(hub.URL(), edgeOptions());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), notReady);
  }
  {
    FakeInnerHub hub({"--mode", "redirect"});
    auto c = dial(hub.URL(), edgeOptions());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "transport: WS inner TLS upgrade: transport: WS inner TLS redirects are forbidden");
  }
  {
    // The hub's key is not the pinned one.
    FakeInnerHub hub({"--alpn", std::string(kWSInnerALPN)});
    WSInnerTLSOptions wrongPin = edgeOptions();
    wrongPin.PeerPins = {pki.PinOf("hub2.pem")};
    auto c = dial(hub.URL(), wrongPin);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Message().starts_with("transport: WS inner TLS handshake: ")) << c.error().Message();
    EXPECT_TRUE(base::Is(c.error(), ErrPeerPinMismatch)) << c.error().Message();
  }
}

TEST_F(WSInnerTLSTest, SilentHubEndsTheDialAtTheHandshakeTimeout) {
  testing::SilentServer silent;
  WSInnerTLSOptions o = edgeOptions();
  o.HandshakeTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = dial("ws://127.0.0.1:" + std::to_string(silent.Port()) + std::string(kWSInnerPath), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("transport: WS inner TLS upgrade: ")) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Close reaches every carrier the listener made: one in use, one queued and
// one still in its inner handshake. Closing under the listener's lock would
// deadlock here: each carrier's close comes back to the lock.
TEST_F(WSInnerTLSTest, CloseClosesCarriersInEveryState) {
  auto l = listen(hubOptions());
  ASSERT_TRUE(l);
  auto inUse = dial(url(*l), edgeOptions());
  ASSERT_TRUE(inUse) << inUse.error().Message();
  auto hubSide = accept(*l);
  ASSERT_TRUE(hubSide) << hubSide.error().Message();
  auto queued = dial(url(*l), edgeOptions());
  ASSERT_TRUE(queued) << queued.error().Message();
  // Upgraded, then silent inside: the hub waits for a TLS hello.
  const std::string port = std::to_string(l->Addr().port);
  testing::Child stalled(testing::wsPeer({"client", "--url", "ws://hub.test:" + port + std::string(kWSInnerPath),
                                          "--connect", "127.0.0.1:" + port, "--subprotocol",
                                          std::string(kWSInnerSubprotocol), "wait_close"}));
  ASSERT_NE(stalled.ReadUntil("\"open\"").find("\"open\": true"), std::string::npos);

  auto closed = std::async(std::launch::async, [&] { return l->Close(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  std::uint8_t b[1];
  EXPECT_FALSE(io.Run((*hubSide)->ReadSome(b)));
  EXPECT_FALSE(io.Run((*inUse)->ReadSome(b)));
  EXPECT_FALSE(io.Run((*queued)->ReadSome(b)));
  // Dropped without a close status: the Python client sees 1006.
  EXPECT_NE(stalled.ReadUntil("\"closed\"").find("\"closed\": 1006"), std::string::npos);
  auto again = accept(*l);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrClosed)) << again.error().Message();
}

// A connection from `source` that has sent `bytes` and then nothing; with
// `untilUpgraded`, it has also read the hub's 101 answer.
int stallAfter(const std::string& source, std::uint16_t port, const std::string& bytes, bool untilUpgraded) {
  int fd = testing::silentConnect(source, port);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  if (!untilUpgraded) return fd;
  std::string answer;
  char buf[512];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  return fd;
}

// Until its inner handshake has completed, a connection has proven as
// little as one that sent nothing: with every slot held by connections that
// upgraded and then went silent, or that stopped half-way through their
// request, an edge still gets in, taking the oldest one's slot once that one
// has had its budget. Without that, it waits until they reach the 30 s
// handshake timeout, and its own dial (10 s) gives up first.
TEST_F(WSInnerTLSTest, UnprovenConnectionsGiveTheirSlotsToAnEdge) {
  const std::string upgrade = testing::wsInnerUpgradeRequest();
  for (const bool upgraded : {true, false}) {
    SCOPED_TRACE(upgraded ? "upgraded, then silent" : "half a request");
    auto o = hubOptions();
    o.AcceptQueue = 4;
    o.MaxConnectionsPerIP = 2;
    o.HandshakeTimeout = 30s;
    auto l = listen(o);
    ASSERT_TRUE(l);
    std::vector<int> crowd;
    for (int i = 0; i < o.AcceptQueue; ++i) {
      const std::string bytes = upgraded ? upgrade : upgrade.substr(0, 40);
      crowd.push_back(stallAfter("127.0.0." + std::to_string(2 + i / 2), l->Addr().port, bytes, upgraded));
    }
    if (!upgraded) std::this_thread::sleep_for(200ms);  // read by the hub: past the first-bytes gate
    auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
    auto e = dial(url(*l), edgeOptions());
    EXPECT_TRUE(e) << e.error().Message();
    auto hubSide = accepted.get();
    EXPECT_TRUE(hubSide) << hubSide.error().Message();
    EXPECT_TRUE(testing::timeToClose(crowd[0], 5s).has_value());
    for (int fd : crowd) ::close(fd);
  }
}

// A crowd that upgrades and then opens the inner handshake, with a
// handshake record of no bytes or with a whole ClientHello made without any
// credential, and then says nothing, holds every slot of a listener sized as
// the hub's factory sizes it (64 connections, six per address), from eleven
// addresses. An edge that dials its carriers during the crowd still gets
// them: the empty record is refused at once, and a handshake that has not
// completed within its budget gives its slot up, long before the inner
// handshake timeout (30 s here) and the edge's own 10 s.
TEST_F(WSInnerTLSTest, AbandonedInnerHandshakesGiveTheirSlotsToAnEdge) {
  struct Case {
    const char* name;
    std::string opening;
    bool refused;
  };
  const Case cases[] = {
      {"an empty handshake record", std::string("\x16\x03\x01\x00\x00", 5), true},
      {"a ClientHello and then nothing", base::testing::ClientHelloFor("hub.test", std::string(kWSInnerALPN)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.opening.empty());
    auto o = hubOptions();
    o.AcceptQueue = 64;
    o.MaxConnectionsPerIP = 6;
    o.HandshakeTimeout = 30s;
    auto l = listen(o);
    ASSERT_TRUE(l);
    std::vector<int> crowd;
    for (int i = 0; i < o.AcceptQueue; ++i) {
      const std::string source = "127.0.2." + std::to_string(1 + i / o.MaxConnectionsPerIP);
      crowd.push_back(stallAfter(source, l->Addr().port, testing::wsInnerUpgradeRequest(), true));
      const std::string frame = testing::wsClientBinaryFrame(c.opening);
      ASSERT_EQ(::send(crowd.back(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }

    // The edge's session pool dials its carriers at once.
    constexpr int kCarriers = 4;
    auto d = NewWSInnerTLSDialer(pki.Edge(), edgeOptions());
    ASSERT_TRUE(d) << d.error().Message();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<CarrierResult>> hubSide, edgeSide;
    for (int i = 0; i < kCarriers; ++i) {
      hubSide.push_back(io.Start(acceptOne(*l, ctx)));
      edgeSide.push_back(io.Start(d->Dial(base::Context::Background(), url(*l))));
    }
    int dialled = 0;
    for (auto& f : edgeSide) {
      auto e = f.get();
      EXPECT_TRUE(e) << e.error().Message();
      dialled += e ? 1 : 0;
    }
    if (dialled < kCarriers) cancel();  // some Accepts wait for nothing
    for (auto& f : hubSide) {
      auto h = f.get();
      if (dialled == kCarriers) {
        EXPECT_TRUE(h) << h.error().Message();
      }
    }
    std::printf("%s: %d carriers up after %lld ms\n", c.name, kCarriers,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    // The empty records were refused; of the stalled handshakes, the one
    // that held its slot longest gave it up.
    EXPECT_TRUE(testing::closedWithin(crowd.front(), 5s));
    if (c.refused) {
      EXPECT_TRUE(testing::closedWithin(crowd.back(), 5s));
    }
    for (int fd : crowd) ::close(fd);
  }
}

TEST_F(WSInnerTLSTest, ReadDeadlineReportsATimeout) {
  auto l = listen(hubOptions());
  ASSERT_TRUE(l);
  auto e = dial(url(*l), edgeOptions());
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE((*h)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
  std::uint8_t b[1];
  auto r = io.Run((*h)->ReadSome(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  // The WebSocket went with it: the edge sees the end.
  EXPECT_FALSE(io.Run((*e)->ReadSome(b)));
}

// The stream under an inner TLS session that, once `hold` is set, lets a
// write through only after its read side has taken bytes: a WebSocket
// whose writes wait behind what its read side owes. Below it is the socket
// itself, whose own write timeout never starts while nothing is written.
class readFirstStream final : public base::ByteStream, public std::enable_shared_from_this<readFirstStream> {
 public:
  readFirstStream(std::shared_ptr<base::ByteStream> lower, Strand strand)
      : lower_(std::move(lower)), strand_(strand), gate_(strand) {}

  asio::any_io_executor GetExecutor() override { return strand_; }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    auto r = co_await lower_->ReadSome(buf);
    if (r) {
      readSince_ = true;
      gate_.cancel();
    }
    co_return r;
  }
  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    if (hold) {
      readSince_ = false;
      while (!readSince_ && !closed_) {
        gate_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_return co_await lower_->WriteAll(bufs);
  }
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { lower_->SetWriteTimeout(timeout); }
  void Close() override {
    lower_->Close();
    asio::post(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      self->gate_.cancel();
    });
  }

  std::atomic<bool> hold{false};

 private:
  std::shared_ptr<base::ByteStream> lower_;
  Strand strand_;
  asio::steady_timer gate_;
  bool readSince_ = false, closed_ = false;  // on the strand
};

// An inner write that waits below on something other than the socket's own
// write (here: on reads that the peer, sending nothing, stalls) is bounded by
// the inner session's write timeout all the same: it fails as timed out and
// the carrier closes.
TEST(InnerTLSWriteTest, AWriteWaitingOnStalledReadsBelowTimesOut) {
  IO io;
  const PKI& pki = PKI::Get();
  const Strand hubStrand = makeStrand(io.Executor()), edgeStrand = makeStrand(io.Executor());
  asio::ip::tcp::acceptor acceptor(io.Executor(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket hubSock(hubStrand), edgeSock(edgeStrand);
  edgeSock.connect(acceptor.local_endpoint());
  acceptor.accept(hubSock);
  const auto socket = mux::NewTCPStream(std::move(hubSock));
  auto below = std::make_shared<readFirstStream>(socket, hubStrand);

  const PeerPin hubPin = pki.PinOf("ca.pem"), edgePin = pki.PinOf("edge.pem");
  const TLSConfig hubConfig = pki.Hub(), edgeConfig = pki.Edge();
  auto hubTLS = TLSContext::New(*prepareServerTLS(&hubConfig, std::span(&edgePin, 1), kWSInnerALPN), true);
  auto edgeTLS = TLSContext::New(*prepareClientTLS(&edgeConfig, std::span(&hubPin, 1), kWSInnerALPN), false);
  ASSERT_TRUE(hubTLS && edgeTLS);
  tlsCarrierOptions to;
  to.delivered = mux::TCPStreamAckedCount(socket);
  auto hubSide = io.Start(asio::co_spawn(
      hubStrand,
      tlsHandshakeOver(hubStrand, below, {}, {}, *hubTLS, base::Context::Background(), "", std::move(to)),
      asio::use_awaitable));
  auto edge = io.Run(asio::co_spawn(
      edgeStrand,
      tlsHandshakeOver(edgeStrand, mux::NewTCPStream(std::move(edgeSock)), {}, {}, *edgeTLS,
                       base::Context::Background(), "hub.test"),
      asio::use_awaitable));
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = hubSide.get();
  ASSERT_TRUE(hub) << hub.error().Message();

  (*hub)->SetWriteTimeout(300ms);
  below->hold = true;
  const auto start = std::chrono::steady_clock::now();
  auto w = io.Start(writeText(**hub, "waits"));
  if (w.wait_for(10s) != std::future_status::ready) {
    (*hub)->Close();
    FAIL() << "the inner write waited past ten write timeouts";
  }
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // Closed with it: the edge sees the end.
  std::uint8_t b[1];
  EXPECT_FALSE(io.Run((*edge)->ReadSome(b)));
}

}  // namespace
}  // namespace korvane::transport
