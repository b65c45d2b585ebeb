#include "internal/transport/wss.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/system_executor.hpp>

#include "internal/base/client_hello_for_test.hpp"
#include "internal/base/client_hello_gate.hpp"
#include "internal/base/fd_exhaustion_for_test.hpp"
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

class WSSTest : public ::testing::Test {
 protected:
  const PKI& pki = PKI::Get();
  IO io;

  std::unique_ptr<WSSListener> listen(WSSOptions o = {}) {
    if (o.Host.empty()) o.Host = "hub.test";
    auto l = ListenWSS(io.Executor(), base::Context::Background(), "127.0.0.1:0", pki.Hub(), std::move(o));
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }
  std::string url(const Listener& l, std::string path = "/korvane/v1") {
    return "wss://127.0.0.1:" + std::to_string(l.Addr().port) + path;
  }
  CarrierResult dial(const Listener& l, WSSOptions o = {}, TLSConfig cfg = PKI::Get().Edge()) {
    if (o.Host.empty()) o.Host = "hub.test";
    auto d = NewWSSDialer(cfg, std::move(o));
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return base::Fail(d.error());
    return io.Run(d->Dial(base::Context::Background(), url(l)));
  }
  CarrierResult accept(Listener& l, std::chrono::steady_clock::duration within = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    return io.Run(acceptOne(l, ctx));
  }
};

TEST_F(WSSTest, DialerAndListenerCarryBytesBothWays) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dial(*l);
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*e)->Kind(), KindWSS);
  EXPECT_EQ((*h)->Kind(), KindWSS);
  EXPECT_EQ((*h)->LocalAddr().port, l->Addr().port);
  EXPECT_EQ((*e)->RemoteAddr().port, l->Addr().port);

  ASSERT_TRUE(io.Run(writeText(**e, "hello hub")));
  EXPECT_EQ(io.Run(readN(**h, 9)), "hello hub");
  ASSERT_TRUE(io.Run(writeText(**h, "hello edge")));
  EXPECT_EQ(io.Run(readN(**e, 10)), "hello edge");

  // The edge's close reads as the end of the stream on the hub.
  (*e)->Close();
  std::uint8_t b[1];
  auto r = io.Run((*h)->ReadSome(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Message();
}

// One write far beyond the message limit goes out as several messages: a
// single message would exceed what the peer reads and end the connection
// with 1009.
TEST_F(WSSTest, OneWriteLargerThanTheMessageLimitArrivesWhole) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dial(*l);
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (auto* pair : {&*e, &*h}) {
    auto& from = **pair;
    auto& to = pair == &*e ? **h : **e;
    auto got = io.Start(readN(to, big.size()));
    ASSERT_TRUE(io.Run(writeText(from, big)));
    EXPECT_TRUE(got.get() == big);
  }
}

// A reader that finds a long backlog waiting gets its pieces one after the
// other without waiting; each must not nest on the stack inside the last
// (that overflowed the stack of the carrier's thread).
TEST_F(WSSTest, ALongBacklogIsReadWithoutNestingOnTheStack) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dial(*l);
  ASSERT_TRUE(e);
  auto h = accept(*l);
  ASSERT_TRUE(h);
  std::string big(24 * 1024 * 1024, 'x');
  auto sent = io.Start(writeText(**e, big));
  // The writer fills every buffer on the way while nobody reads, and then
  // waits for room.
  ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto got = io.Run(readN(**h, big.size()));
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(sent.get());
}

// The hub side of one carrier for the outside clients: reads `n` bytes (or
// until the carrier fails) and sends them back.
asio::awaitable<std::string> echoOne(Listener& l, std::size_t n) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto c = co_await l.Accept(ctx);
  if (!c) co_return "accept: " + c.error().Message();
  std::string got = co_await readN(**c, n);
  if (got.size() == n && n > 0) co_await writeText(**c, got);
  co_return got;
}

class WSSPeerTest : public WSSTest {
 protected:
  // The Python client against `l` with the edge's certificate, offering
  // korvane.v1 unless `subprotocol` says otherwise.
  std::vector<std::string> client(const Listener& l, std::vector<std::string> extra, std::string host = "hub.test",
                                  std::string path = "/korvane/v1") {
    const std::string port = std::to_string(l.Addr().port);
    std::vector<std::string> args = {"client",     "--url",     "wss://" + host + ":" + port + path,
                                     "--connect",  "127.0.0.1:" + port, "--ca", pki.Path("ca.pem"),
                                     "--cert",     pki.Path("edge.pem"), "--key", pki.Path("edge.key"),
                                     "--sni",      "hub.test",           "--alpn", "http/1.1"};
    bool hasSubprotocol = false;
    for (const auto& e : extra) hasSubprotocol = hasSubprotocol || e == "--subprotocol";
    if (!hasSubprotocol) extra.insert(extra.begin(), {"--subprotocol", "korvane.v1"});
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::wsPeer(args);
  }
};

TEST_F(WSSPeerTest, UpgradeAndEchoWithAnOutsideClient) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto hub = io.Start(echoOne(*l, 1000));
  auto [rc, out] = testing::run(client(*l, {"binary:1000", "recv:1000"}));
  EXPECT_NE(out.find("\"subprotocol\": \"korvane.v1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"recv\": 1000"), std::string::npos) << out;
  EXPECT_EQ(hub.get().size(), 1000u);
}

TEST_F(WSSPeerTest, RefusalsBeforeTheUpgrade) {
  auto l = listen();
  ASSERT_TRUE(l);
  const std::string port = std::to_string(l->Addr().port);
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {"another Host", client(*l, {}, "wrong.test"), "\"status\": 404"},
      {"another path", client(*l, {}, "hub.test", "/other"), "\"status\": 404"},
      {"a foreign Origin", client(*l, {"--origin", "https://evil.test"}), "\"status\": 403"},
      {"the request's own host as Origin", client(*l, {"--origin", "https://hub.test:" + port}),
       "\"open\": true"},
  };
  for (const auto& c : cases) {
    auto [rc, out] = testing::run(c.argv);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << ": " << out;
  }
}

TEST_F(WSSPeerTest, SubprotocolOnlyInAnotherCaseOrMissingIsClosedWith1008) {
  auto l = listen();
  ASSERT_TRUE(l);
  for (std::string offered : {"KORVANE.V1", ""}) {
    auto [rc, out] = testing::run(client(*l, {"--subprotocol", offered, "wait_close"}));
    EXPECT_NE(out.find("\"open\": true"), std::string::npos) << offered << ": " << out;
    EXPECT_NE(out.find("\"closed\": 1008, \"reason\": \"required subprotocol not negotiated\""), std::string::npos)
        << offered << ": " << out;
  }
  // Nothing reached Accept.
  auto r = accept(*l, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
}

TEST_F(WSSPeerTest, TextAndOversizedMessagesEndTheCarrier) {
  WSSOptions o;
  o.MaxMessageBytes = 4096;
  auto l = listen(o);
  ASSERT_TRUE(l);
  struct Case {
    std::vector<std::string> actions;
    std::size_t hubReads;
    std::string want;
  } cases[] = {
      {{"text:hello", "wait_close"}, 1, "\"closed\": 1003"},
      {{"binary:4097", "wait_close"}, 4097, "\"closed\": 1009"},
      {{"binary:4096", "recv:4096"}, 4096, "\"recv\": 4096"},  // exactly the limit is delivered
  };
  for (const auto& c : cases) {
    auto hub = io.Start(echoOne(*l, c.hubReads));
    auto [rc, out] = testing::run(client(*l, c.actions));
    EXPECT_NE(out.find(c.want), std::string::npos) << c.actions[0] << ": " << out;
    const std::string got = hub.get();
    if (c.want.find("recv") != std::string::npos) {
      EXPECT_EQ(got.size(), c.hubReads);
    }
  }
}

// curl speaks plain HTTPS to the listener: what anyone may send before an
// upgrade is answered from its header alone, and the connection closed.
TEST_F(WSSPeerTest, PlainHTTPAnswersToCurl) {
  auto l = listen();
  ASSERT_TRUE(l);
  const std::string port = std::to_string(l->Addr().port);
  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl", "-s", "--http1.1", "--max-time", "10", "--cacert", pki.Path("ca.pem"),
                                     "--cert", pki.Path("edge.pem"), "--key", pki.Path("edge.key"), "--connect-to",
                                     "hub.test:" + port + ":127.0.0.1:" + port, "-w", "|%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::run(argv);
  };
  const std::string url = "https://hub.test:" + port + "/korvane/v1";
  auto [rc1, noUpgrade] = curl({url});
  EXPECT_TRUE(noUpgrade.ends_with("|426")) << noUpgrade;
  auto [rc2, wrongHost] = curl({"-H", "Host: other.test", url});
  EXPECT_EQ(wrongHost, "not found\n|404");
  auto [rc3, wrongPath] = curl({"https://hub.test:" + port + "/"});
  EXPECT_EQ(wrongPath, "404 page not found\n|404");
  auto [rc4, bigHeader] = curl({"-H", "X-Big: " + std::string(20000, 'a'), url});
  EXPECT_TRUE(bigHeader.ends_with("|431")) << bigHeader.substr(0, 200);
  // A body is never read: a large upload is answered from the header.
  const std::string body = (testing::PKI::Get().dir / "body.bin").string();
  testing::writeFile(body, std::string(8 << 20, 'b'));
  auto [rc5, post] = curl({"-X", "POST", "--data-binary", "@" + body, url});
  EXPECT_TRUE(post.ends_with("|405")) << post.substr(0, 200) << " rc " << rc5;
  // Without a client certificate there is no HTTP at all.
  auto [rc6, noCert] = testing::run({"curl", "-s", "--http1.1", "--max-time", "10", "--cacert", pki.Path("ca.pem"),
                                     "--connect-to", "hub.test:" + port + ":127.0.0.1:" + port, "-w", "|%{http_code}",
                                     url});
  EXPECT_NE(rc6, 0);
  EXPECT_EQ(noCert, "|000");
}

// The Python stand-in hub for the dialer: TLS with the hub's certificate,
// client certificates required.
class FakeHub {
 public:
  explicit FakeHub(const std::string& mode, std::vector<std::string> actions = {}) {
    const PKI& pki = PKI::Get();
    std::vector<std::string> args = {"server", "--cert", pki.Path("ca.pem"), "--key",  pki.Path("ca.key"), "--ca",
                                     pki.Path("ca.pem"), "--alpn", "http/1.1", "--mode", mode};
    args.insert(args.end(), actions.begin(), actions.end());
    child_ = std::make_unique<testing::Child>(testing::wsPeer(args));
    std::string out = child_->ReadUntil("\"port\": ");
    auto at = out.find("\"port\": ");
    if (at != std::string::npos) port_ = std::stoi(out.substr(at + 8));
  }
  std::string URL() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/korvane/v1"; }
  std::string Output(const std::string& until) { return child_->ReadUntil(until); }

 private:
  std::unique_ptr<testing::Child> child_;
  int port_ = 0;
};

class WSSDialerTest : public WSSTest {
 protected:
  CarrierResult dialURL(const std::string& u, WSSOptions o = {}, base::Context ctx = base::Context::Background()) {
    if (o.Host.empty()) o.Host = "hub.test";
    auto d = NewWSSDialer(pki.Edge(), std::move(o));
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return base::Fail(d.error());
    return io.Run(d->Dial(ctx, u));
  }
};

TEST_F(WSSDialerTest, SendsHostPathAndSubprotocolToAnOutsideServer) {
  FakeHub hub("echo");
  auto c = dialURL(hub.URL());
  ASSERT_TRUE(c) << c.error().Message();
  const std::string seen = hub.Output("\"subprotocol\"");
  EXPECT_NE(seen.find("\"request_host\": \"hub.test\", \"path\": \"/korvane/v1\", \"subprotocol\": \"korvane.v1\""),
            std::string::npos)
      << seen;
  (*c)->Close();
  EXPECT_NE(hub.Output("\"closed\"").find("\"closed\": 1000"), std::string::npos);
}

TEST_F(WSSDialerTest, RefusalsOfAnOutsideServer) {
  {
    FakeHub hub("status:403");
    auto c = dialURL(hub.URL());
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Message().starts_with("transport: WSS handshake (HTTP 403): ")) << c.error().Message();
  }
  {
    FakeHub hub("redirect");
    auto c = dialURL(hub.URL());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "transport: WSS handshake (HTTP 302): transport: WSS redirects are not allowed");
  }
  {
    // Accepted without a subprotocol: the dialer closes with 1008.
    FakeHub hub("nosubprotocol");
    auto c = dialURL(hub.URL());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "transport: WSS subprotocol was not negotiated");
    EXPECT_NE(hub.Output("\"closed\"").find("\"closed\": 1008, \"reason\": \"required subprotocol not negotiated\""),
              std::string::npos);
  }
  // Nothing listening: no status part.
  testing::SilentServer gone;
  const std::string closedPort = std::to_string(testing::freePort());
  auto c = dialURL("wss://127.0.0.1:" + closedPort + "/korvane/v1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("transport: WSS handshake: dial tcp 127.0.0.1:" + closedPort + ": "))
      << c.error().Message();
}

TEST_F(WSSDialerTest, EndpointURLs) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ws://127.0.0.1:1/korvane/v1", "transport: WSS dialer requires a wss:// endpoint"},
      {"wss://u@127.0.0.1:1/korvane/v1", "transport: invalid WSS endpoint"},
      {"wss://127.0.0.1:1/korvane/v1?x", "transport: invalid WSS endpoint"},
      {"wss://127.0.0.1:1/korvane/v1#f", "transport: invalid WSS endpoint"},
      {"wss:///korvane/v1", "transport: invalid WSS endpoint"},
      {"wss://127.0.0.1:1/other", "transport: WSS endpoint path \"/other\" does not match configured path"},
  };
  for (const auto& c : cases) {
    auto r = dialURL(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), c.want) << c.url;
  }
  auto r = dialURL("wss://127.0.0.1:1%zz/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("transport: parse WSS endpoint: ")) << r.error().Message();
  // An empty path takes the configured one.
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dialURL("wss://127.0.0.1:" + std::to_string(l->Addr().port));
  EXPECT_TRUE(e) << e.error().Message();
}

// A hub or proxy that accepts TCP and says nothing holds a dial no longer
// than the handshake timeout, whatever the caller's context allows.
TEST_F(WSSDialerTest, SilentHubOrProxyEndsTheDialAtTheHandshakeTimeout) {
  testing::SilentServer silent;
  WSSOptions o;
  o.HandshakeTimeout = 300ms;
  // The caller's own context would allow far longer.
  auto [patient, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  const std::string silentURL = "wss://127.0.0.1:" + std::to_string(silent.Port()) + "/korvane/v1";
  auto start = std::chrono::steady_clock::now();
  auto r = dialURL(silentURL, o, patient);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  testing::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(silent.Port()));
  auto l = listen();
  ASSERT_TRUE(l);
  start = std::chrono::steady_clock::now();
  r = dialURL(url(*l), o, patient);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Through tinyproxy: CONNECT with the Basic credentials of the proxy URL;
// NO_PROXY names the hosts reached directly.
TEST_F(WSSDialerTest, ThroughAnHTTPProxy) {
  const PKI& pki = PKI::Get();
  const std::uint16_t proxyPort = testing::freePort();
  const auto conf = pki.dir / "tinyproxy.conf";
  testing::writeFile(conf, "Port " + std::to_string(proxyPort) +
                               "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nLogLevel Connect\n"
                               "BasicAuth edge s3cret\n");
  testing::Child proxy({"tinyproxy", "-d", "-c", conf.string()});
  ASSERT_TRUE(testing::eventually([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proxyPort);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
  }));
  auto l = listen();
  ASSERT_TRUE(l);
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxyPort);
  {
    testing::ScopedEnv env("HTTPS_PROXY", "http://edge:s3cret@" + proxyAt);
    auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
    auto e = dial(*l);
    ASSERT_TRUE(e) << e.error().Message();
    auto h = accepted.get();
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_TRUE(io.Run(writeText(**e, "via proxy")));
    EXPECT_EQ(io.Run(readN(**h, 9)), "via proxy");
    // The hub saw the proxy's connection, not ours: both come from
    // loopback, but through the proxy the port is the proxy's own.
    EXPECT_NE((*h)->RemoteAddr().port, (*e)->LocalAddr().port);
  }
  {
    // tinyproxy answers wrong credentials with 401.
    testing::ScopedEnv env("https_proxy", "edge:wrong@" + proxyAt);  // no scheme: http
    auto e = dial(*l);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().Message().find("proxy: CONNECT answered HTTP 401"), std::string::npos) << e.error().Message();
  }
  {
    // NO_PROXY wins over a proxy that does not even listen.
    testing::ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(testing::freePort()));
    testing::ScopedEnv none("NO_PROXY", "example.org, 127.0.0.0/8");
    auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
    auto e = dial(*l);
    ASSERT_TRUE(e) << e.error().Message();
    auto h = accepted.get();
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ((*h)->RemoteAddr().port, (*e)->LocalAddr().port);
  }
}

TEST(WSSOptionsTest, DefaultsAndBounds) {
  auto d = WSSOptions{}.normalized();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Path, "/korvane/v1");
  EXPECT_EQ(d->Subprotocol, "korvane.v1");
  EXPECT_EQ(d->MaxMessageBytes, 131072);
  EXPECT_EQ(d->AcceptQueue, 64);
  EXPECT_EQ(d->MaxConnectionsPerIP, 16);
  EXPECT_EQ(d->HandshakeTimeout, std::chrono::seconds(10));
  WSSOptions small;
  small.AcceptQueue = 5;
  EXPECT_EQ(small.normalized()->MaxConnectionsPerIP, 5);

  struct Case {
    std::function<void(WSSOptions&)> set;
    std::string want;  // empty: accepted
  } cases[] = {
      {[](WSSOptions& o) { o.MaxMessageBytes = 1023; }, "transport: WSS message limit must be between 1 KiB and 16 MiB"},
      {[](WSSOptions& o) { o.MaxMessageBytes = 16777217; }, "transport: WSS message limit must be between 1 KiB and 16 MiB"},
      {[](WSSOptions& o) { o.MaxMessageBytes = 1024; }, ""},
      {[](WSSOptions& o) { o.MaxMessageBytes = 16777216; }, ""},
      {[](WSSOptions& o) { o.AcceptQueue = 1025; }, "transport: WSS accept queue must be in [1,1024]"},
      {[](WSSOptions& o) { o.MaxConnectionsPerIP = 65; }, "transport: WSS per-IP connection cap must be in [1,accept_queue]"},
      {[](WSSOptions& o) { o.Subprotocol = " korvane.v1"; }, "transport: invalid WSS subprotocol"},
      {[](WSSOptions& o) { o.Subprotocol = "a,b"; }, "transport: invalid WSS subprotocol"},
      {[](WSSOptions& o) { o.Path = "korvane"; }, "transport: WSS path must be an absolute path without query or fragment"},
      {[](WSSOptions& o) { o.Path = "/k?x"; }, "transport: WSS path must be an absolute path without query or fragment"},
      {[](WSSOptions& o) { o.Host = "hub/x"; }, "transport: invalid WSS host"},
      {[](WSSOptions& o) { o.HandshakeTimeout = -1s; }, "transport: WSS handshake timeout must be positive"},
  };
  for (const auto& c : cases) {
    WSSOptions o;
    c.set(o);
    auto r = o.normalized();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  auto l = ListenWSS(asio::system_executor(), base::Context::Background(), "127.0.0.1:0", PKI::Get().Hub(), {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "transport: WSS listener requires an explicit Host");
}

// Connections that have not proven themselves are capped in total and per
// address. A newcomer from an address at its cap is closed at once while
// every connection of that address is within its budget, and takes the slot
// of the one longest past its budget once there is one.
TEST_F(WSSTest, ConnectionCaps) {
  WSSOptions o;
  o.AcceptQueue = 3;
  o.MaxConnectionsPerIP = 2;
  auto l = listen(o);
  ASSERT_TRUE(l);
  // Two connections from one address that send a ClientHello and hold
  // their slots within their budget: a third from it is closed at once.
  const std::string hello = base::testing::ClientHelloFor("hub.test", std::string(kWSSALPN));
  auto holding = [&](const std::string& from) {
    int fd = testing::silentConnect(from, l->Addr().port);
    EXPECT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    return fd;
  };
  int a = holding("127.0.0.1");
  int b = holding("127.0.0.1");
  int c = testing::silentConnect("127.0.0.1", l->Addr().port);
  EXPECT_TRUE(testing::closedWithin(c, 5s));
  // Another address is still served: curl from 127.0.0.2 gets an answer.
  const std::string port = std::to_string(l->Addr().port);
  auto [rc, out] = testing::run({"curl", "-s", "--http1.1", "--max-time", "10", "--interface", "127.0.0.2", "--cacert",
                                 pki.Path("ca.pem"), "--cert", pki.Path("edge.pem"), "--key", pki.Path("edge.key"),
                                 "--connect-to", "hub.test:" + port + ":127.0.0.1:" + port, "-w", "|%{http_code}",
                                 "https://hub.test:" + port + "/korvane/v1"});
  EXPECT_TRUE(out.ends_with("|426")) << out;
  // With every slot held and a and b past their budget (c's refusal showed
  // them holding theirs), a dial from their address takes the slot of the
  // one that has held it longest.
  int d = holding("127.0.0.3");
  std::this_thread::sleep_for(base::kMaxStepBudget + 100ms);
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto e = dial(*l);
  EXPECT_TRUE(e) << e.error().Message();
  EXPECT_TRUE(accepted.get());
  EXPECT_TRUE(testing::closedWithin(a, 5s));
  ::close(a);
  ::close(b);
  ::close(c);
  ::close(d);
}

// A client whose handshake has completed keeps its connection, and does
// not hold the slots the unproven share: the next connection is served at
// once, and the first is served still.
TEST_F(WSSTest, ASlotOfAClientThatSpokeIsKept) {
  WSSOptions o;
  o.AcceptQueue = 1;
  auto l = listen(o);
  ASSERT_TRUE(l);
  const std::string port = std::to_string(l->Addr().port);
  testing::Child holder(std::vector<std::string>{
      "openssl", "s_client", "-connect", "127.0.0.1:" + port, "-quiet", "-ign_eof", "-servername", "hub.test",
      "-alpn", "http/1.1", "-CAfile", pki.Path("ca.pem"), "-cert", pki.Path("edge.pem"), "-key", pki.Path("edge.key")});
  // It has checked the listener's certificate and sends its own with its
  // Finished; it then sends no request for a while.
  ASSERT_NE(holder.ReadUntil("verify return:", 10s).find("verify return:"), std::string::npos);
  // Its connection no longer holds the listener's one slot.
  auto request = [&](const std::string& from) {
    return testing::run({"curl", "-s", "--http1.1", "--max-time", "10", "--interface", from, "--cacert",
                         pki.Path("ca.pem"), "--cert", pki.Path("edge.pem"), "--key", pki.Path("edge.key"),
                         "--connect-to", "hub.test:" + port + ":127.0.0.1:" + port, "-w", "|%{http_code}",
                         "https://hub.test:" + port + "/korvane/v1"})
        .second;
  };
  auto out = request("127.0.0.2");
  EXPECT_TRUE(out.ends_with("|426")) << out;
  holder.Write("GET /korvane/v1 HTTP/1.1\r\nHost: hub.test\r\n\r\n");
  const auto answer = holder.ReadUntil(" 426 ", 10s);
  EXPECT_NE(answer.find("HTTP/1.1 426 "), std::string::npos) << answer;
}

// Users who exhaust the process's descriptors must not end the listener of
// any HTTP-based kind (they share the accept loop): accepting pauses while
// the table is full and goes on once it is not.
TEST_F(WSSTest, RunningOutOfDescriptorsDoesNotEndTheListener) {
  auto l = listen();
  ASSERT_TRUE(l);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l->Addr().port);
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
  auto accepted = io.Start(acceptOne(*l, base::Context::Background()));
  auto e = dial(*l);
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accepted.get();
  ASSERT_TRUE(h) << h.error().Message();
}

TEST_F(WSSTest, CloseEndsAcceptAndEveryCarrier) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dial(*l);
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  auto pending = io.Start(acceptOne(*l, base::Context::Background()));
  ASSERT_TRUE(l->Close());
  auto p = pending.get();
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrClosed)) << p.error().Message();
  std::uint8_t b[1];
  EXPECT_FALSE(io.Run((*h)->ReadSome(b)));
  EXPECT_FALSE(io.Run((*e)->ReadSome(b)));  // the hub's close reaches the edge
  auto again = accept(*l);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrClosed)) << again.error().Message();
}

}  // namespace
}  // namespace korvane::transport
