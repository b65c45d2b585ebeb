#include "internal/transport/split_https.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/client_hello_gate.hpp"
#include "internal/transport/test_util_test.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using testing::IO;
using testing::PKI;
using testing::readN;
using testing::writeText;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

// A canonical session ID (16 bytes, unpadded URL-safe Base64).
constexpr std::string_view kSessionID = "AAAAAAAAAAAAAAAAAAAAAw";

// The independent HTTP/2 peer (python3-h2) with `args`.
std::vector<std::string> h2Peer(std::vector<std::string> args) {
  const PKI& pki = PKI::Get();
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(KORVANE_SOURCE_DIR) + "/internal/transport/testdata/h2_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--ca");
  argv.push_back(pki.Path("ca.pem"));
  return argv;
}

using testing::acceptOne;

class SplitHTTPSTest : public ::testing::Test {
 protected:
  const PKI& pki = PKI::Get();
  IO io;

  std::unique_ptr<SplitHTTPSListener> listen(SplitHTTPSOptions o = {}) {
    if (o.Host.empty()) o.Host = "hub.test";
    auto l = ListenSplitHTTPS(io.Executor(), base::Context::Background(), "127.0.0.1:0", pki.Hub(), std::move(o));
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }
  std::string url(const Listener& l) { return "https://127.0.0.1:" + std::to_string(l.Addr().port) + "/korvane-split/v1"; }
  CarrierResult dialURL(const std::string& u, SplitHTTPSOptions o = {}, TLSConfig cfg = PKI::Get().Edge()) {
    if (o.Host.empty()) o.Host = "hub.test";
    auto d = NewSplitHTTPSDialer(cfg, std::move(o));
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return base::Fail(d.error());
    return io.Run(d->Dial(base::Context::Background(), u));
  }
  CarrierResult accept(Listener& l, std::chrono::steady_clock::duration within = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    return io.Run(acceptOne(l, ctx));
  }
};

TEST_F(SplitHTTPSTest, DialerAndServerCarryBytesBothWays) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dialURL(url(*l));
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*e)->Kind(), KindSplitHTTPS);
  EXPECT_EQ((*h)->Kind(), KindSplitHTTPS);
  EXPECT_EQ((*e)->LocalAddr().String(), "client");
  EXPECT_EQ((*h)->RemoteAddr().network, "split_https");

  auto hello = io.Start(readN(**h, 9));
  auto w = io.Run(writeText(**e, "hello hub"));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(hello.get(), "hello hub");
  ASSERT_TRUE(io.Run(writeText(**h, "hello edge")));
  EXPECT_EQ(io.Run(readN(**e, 10)), "hello edge");

  std::string big(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 977);
  auto down = io.Start(readN(**e, big.size()));
  ASSERT_TRUE(io.Run(writeText(**h, big)));
  EXPECT_TRUE(down.get() == big);
  auto up = io.Start(readN(**h, big.size()));
  ASSERT_TRUE(io.Run(writeText(**e, big)));
  EXPECT_TRUE(up.get() == big);

  // The edge's close ends the hub's carrier.
  (*e)->Close();
  std::uint8_t b[1];
  auto r = io.Run((*h)->ReadSome(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(testing::eventually([&] { return l->Sessions() == 0; }));
}

// The edge's carrier gives its uploads a connection of their own beside the
// download's. The hub drops the session (its edge went silent, say): every
// connection of the session closes with it, as a TLS carrier's socket does,
// even while the edge, gone quiet, keeps its ends open: the uploads'
// connection whether or not it has carried an upload yet (it says which
// session it is for as it opens; the hub may drop the session before or
// after that comes), and the one connection of an edge that sends its
// uploads on the download's, as the release before did. The bound is far
// below the idle timeout (90 s) that would end a connection tied to no
// session.
TEST_F(SplitHTTPSTest, ADroppedSessionTakesItsConnections) {
  struct Case {
    std::string name;
    bool ownUploadConnection;
    bool upload;  // an upload each way before the drop
  } cases[] = {
      {"no upload yet", true, false},
      {"after an upload", true, true},
      {"uploads on the download's connection", false, true},
  };
  for (const auto& c : cases) {
    auto l = listen();
    ASSERT_TRUE(l);
    const std::uint16_t port = l->Addr().port;
    SplitHTTPSOptions o;
    o.Host = "hub.test";
    auto d = NewSplitHTTPSDialer(pki.Edge(), o);
    ASSERT_TRUE(d) << d.error().Message();
    if (!c.ownUploadConnection) d->KeepUploadsOnTheDownloadConnection();
    auto e = io.Run(d->Dial(base::Context::Background(), url(*l)));
    ASSERT_TRUE(e) << c.name << ": " << e.error().Message();
    auto h = accept(*l);
    ASSERT_TRUE(h) << c.name << ": " << h.error().Message();
    const int connections = c.ownUploadConnection ? 2 : 1;
    ASSERT_TRUE(testing::eventually([&] { return testing::establishedOn(port) == connections; })) << c.name;
    if (c.upload) {
      auto got = io.Start(readN(**h, 4));
      ASSERT_TRUE(io.Run(writeText(**e, "ping"))) << c.name;
      EXPECT_EQ(got.get(), "ping") << c.name;
      ASSERT_TRUE(io.Run(writeText(**h, "pong"))) << c.name;
      EXPECT_EQ(io.Run(readN(**e, 4)), "pong") << c.name;
    }
    (*h)->Close();
    EXPECT_TRUE(testing::eventually([&] { return testing::establishedOn(port) == 0; }, 30s)) << c.name;
    EXPECT_TRUE(testing::eventually([&] { return l->Sessions() == 0; })) << c.name;
  }
}

// The uploads' connection's first request names its session (a GET of an
// upload's path, answered 404 as any such GET is). The hub ends that
// connection with the session; and one that names a session the hub has
// already dropped (or never had) at once, since nothing will come on it.
TEST_F(SplitHTTPSTest, AnUploadsConnectionEndsWithTheSessionItNames) {
  auto l = listen();
  ASSERT_TRUE(l);
  testing::Child peer(h2Peer({"client", "announce", "--port", std::to_string(l->Addr().port), "--cert",
                              pki.Path("edge.pem"), "--key", pki.Path("edge.key")}));
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  const std::string announced = peer.ReadUntil(R"("event": "announced")", 30s);
  ASSERT_NE(announced.find(R"("event": "announced")"), std::string::npos) << announced;
  EXPECT_NE(announced.find(R"("event": "response", "stream": 1, "status": 404)"), std::string::npos) << announced;
  (*h)->Close();
  const std::string out = peer.ReadUntil(R"("event": "done")", 90s);
  ASSERT_NE(out.find(R"("event": "done")"), std::string::npos) << out;
  // The peer waits 30 s for each end; the bound leaves room for a loaded
  // machine.
  std::size_t ends = 0;
  for (std::size_t at = 0; (at = out.find(R"("event": "eof", "after": )", at)) != std::string::npos; ++at) {
    ++ends;
    EXPECT_LT(std::stod(out.substr(at + 25)), 20.0) << out;
  }
  EXPECT_EQ(ends, 2u) << out;
  EXPECT_EQ(peer.Wait(), 0) << out;
}

// curl with the edge's certificate (unless `withCert` is false) against
// https://<url host>:<port><path>, printing "|<status>" at the end.
std::vector<std::string> curl(const Listener& l, const std::string& urlHost, const std::string& path,
                              std::vector<std::string> extra = {}, bool withCert = true) {
  const PKI& pki = PKI::Get();
  const std::string port = std::to_string(l.Addr().port);
  std::vector<std::string> argv = {"curl", "-s", "--http2", "--max-time", "20", "--cacert", pki.Path("ca.pem"),
                                   "--connect-to", "hub.test:" + port + ":127.0.0.1:" + port, "-o", "/dev/null",
                                   "-w", "|%{http_code}"};
  if (withCert) {
    argv.insert(argv.end(), {"--cert", pki.Path("edge.pem").string(), "--key", pki.Path("edge.key").string()});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("https://" + urlHost + ":" + port + path);
  return argv;
}

// curl's download GET ends its stream with its headers: it opens a session,
// and the hub's close of the carrier ends the download.
TEST_F(SplitHTTPSTest, CurlOpensADownload) {
  auto l = listen();
  ASSERT_TRUE(l);
  testing::Child c(curl(*l, "hub.test", "/korvane-split/v1/" + std::string(kSessionID),
                        {"-H", "x-korvane-split-version: 1"}));
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  (*h)->Close();
  EXPECT_TRUE(c.ReadUntil("|").ends_with("|200")) << c.ReadUntil("|");
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(SplitHTTPSTest, RefusalsToCurl) {
  auto l = listen();
  ASSERT_TRUE(l);
  const std::string good = "/korvane-split/v1/" + std::string(kSessionID);
  const std::vector<std::string> version = {"-H", "x-korvane-split-version: 1"};
  struct Case {
    std::string name, urlHost, path;
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {"wrong path", "hub.test", "/elsewhere/" + std::string(kSessionID), version, "|404"},
      {"no session ID", "hub.test", "/korvane-split/v1", version, "|404"},
      {"no version", "hub.test", good, {}, "|404"},
      {"wrong Host", "hub.test", good, {"-H", "x-korvane-split-version: 1", "-H", "Host: other.test"}, "|404"},
      // Host right, but no server name (an address in the URL): refused.
      {"Host without SNI", "127.0.0.1", good, {"-H", "x-korvane-split-version: 1", "-H", "Host: hub.test"}, "|404"},
  };
  for (const auto& c : cases) {
    auto [rc, out] = testing::run(curl(*l, c.urlHost, c.path, c.extra));
    EXPECT_TRUE(out.ends_with(c.want)) << c.name << ": " << out;
  }
  // No client certificate: nothing past the TLS handshake.
  auto [rc, out] = testing::run(curl(*l, "hub.test", good, version, false));
  EXPECT_NE(rc, 0) << out;
  EXPECT_TRUE(out.ends_with("|000")) << out;
  EXPECT_EQ(l->Sessions(), 0);
}

// An upload is refused from its headers alone: the answer comes whole, then
// a reset without error tells the client to keep its body. (curl 7.88 drops
// such an answer when it comes before curl has sent the body, hence this
// peer, which holds the body back until it has the answer.)
TEST_F(SplitHTTPSTest, AnUploadToNoSessionIsAnsweredBeforeItsBody) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto [rc, out] = testing::run(h2Peer({"client", "early", "--port", std::to_string(l->Addr().port), "--cert",
                                        pki.Path("edge.pem"), "--key", pki.Path("edge.key")}));
  const auto answered = out.find(R"("event": "response", "stream": 1, "status": 404)");
  const auto reset = out.find(R"("event": "reset", "stream": 1, "code": 0)");
  ASSERT_NE(answered, std::string::npos) << out;
  ASSERT_NE(reset, std::string::npos) << out;
  EXPECT_LT(answered, reset) << out;
  EXPECT_EQ(rc, 0) << out;
}

// Two uploads of one sequence number at once on one connection: one is
// passed on, the other refused.
TEST_F(SplitHTTPSTest, ConcurrentUploadsFromNghttp) {
  SplitHTTPSOptions o;
  o.Host = "127.0.0.1";
  auto l = listen(o);
  ASSERT_TRUE(l);
  const std::string port = std::to_string(l->Addr().port);
  const std::string base = "https://127.0.0.1:" + port + "/korvane-split/v1/" + std::string(kSessionID);
  testing::Child download(curl(*l, "127.0.0.1", "/korvane-split/v1/" + std::string(kSessionID),
                               {"-H", "x-korvane-split-version: 1"}));
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  auto got = io.Start(readN(**h, 5));
  // In the test PKI's private directory, removed with it.
  const std::string body = pki.Path("upload-body").string();
  std::ofstream(body) << "hello";
  auto [rc, out] = testing::run({"nghttp", "-v", "--cert", pki.Path("edge.pem"), "--key", pki.Path("edge.key"),
                                 "-H", "x-korvane-split-version: 1", "-H", "content-type: application/korvane-split",
                                 "-d", body, "-m", "2", base + "/0"});
  EXPECT_EQ(got.get(), "hello");
  std::size_t passed = 0, refused = 0;
  for (std::size_t at = 0; (at = out.find(":status: ", at)) != std::string::npos; ++at) {
    const std::string status = out.substr(at + 9, 3);
    passed += status == "204";
    refused += status == "409";
  }
  EXPECT_EQ(passed, 1u) << out;
  EXPECT_EQ(refused, 1u) << out;
  (*h)->Close();
}

// nghttp2 resets an upload whose DATA disagree with its content-length.
TEST_F(SplitHTTPSTest, LengthMismatchesAreReset) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto [rc, out] = testing::run(h2Peer({"client", "mismatch", "--port", std::to_string(l->Addr().port), "--cert",
                                        pki.Path("edge.pem"), "--key", pki.Path("edge.key")}));
  EXPECT_NE(out.find(R"("event": "response", "stream": 1, "status": 200)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("event": "reset", "stream": 3, "code": 1)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("event": "reset", "stream": 5, "code": 1)"), std::string::npos) << out;
}

TEST_F(SplitHTTPSTest, AGetWithABodyIsRefused) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto [rc, out] = testing::run(h2Peer({"client", "getbody", "--port", std::to_string(l->Addr().port), "--cert",
                                        pki.Path("edge.pem"), "--key", pki.Path("edge.key")}));
  EXPECT_NE(out.find(R"("event": "response", "stream": 1, "status": 400)"), std::string::npos) << out;
  EXPECT_EQ(l->Sessions(), 0);
}

TEST_F(SplitHTTPSTest, AResetFloodEndsTheConnection) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto [rc, out] = testing::run(h2Peer({"client", "resetflood", "--port", std::to_string(l->Addr().port), "--cert",
                                        pki.Path("edge.pem"), "--key", pki.Path("edge.key")}));
  EXPECT_TRUE(out.find(R"("event": "goaway")") != std::string::npos || out.find(R"("event": "eof")") != std::string::npos)
      << out;
}

// An upload body that keeps coming, a piece at a time, is taken however long
// it takes in all (3 s here, against a request timeout of 1 s): the timeout
// counts from the body's last piece, as a body crossing a slow path comes.
TEST_F(SplitHTTPSTest, AnUploadBodyThatKeepsComingIsTaken) {
  SplitHTTPSOptions o;
  o.RequestTimeout = 1s;
  auto l = listen(o);
  ASSERT_TRUE(l);
  auto peer = std::async(std::launch::async, [&] {
    return testing::run(h2Peer({"client", "trickle", "--port", std::to_string(l->Addr().port), "--cert",
                                pki.Path("edge.pem"), "--key", pki.Path("edge.key")}));
  });
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  auto got = io.Start(readN(**h, 1000));
  auto [rc, out] = peer.get();
  const bool taken = out.find(R"("event": "response", "stream": 3, "status": 204)") != std::string::npos;
  EXPECT_TRUE(taken) << out;
  if (!taken) (*h)->Close();  // the read would wait for bytes that never come
  std::string sent;
  for (char c = 'a'; c <= 'j'; ++c) sent += std::string(100, c);
  EXPECT_EQ(got.get(), sent);
  (*h)->Close();
}

// A connection stalled in a header block, or one that asks and keeps its
// window shut, ends within its bound: no idle timeout runs while a stream
// is open, so nothing else would end it.
TEST_F(SplitHTTPSTest, StalledConnectionsAreEnded) {
  SplitHTTPSOptions o;
  // Short, with room for a TLS handshake on a loaded machine.
  o.HandshakeTimeout = 3s;  // also the header timeout
  o.RequestTimeout = 3s;
  auto l = listen(o);
  ASSERT_TRUE(l);
  for (const std::string mode : {"headerstall", "zerowindow"}) {
    auto [rc, out] = testing::run(h2Peer({"client", mode, "--port", std::to_string(l->Addr().port), "--cert",
                                          pki.Path("edge.pem"), "--key", pki.Path("edge.key")}));
    const auto at = out.find(R"("event": "eof", "after": )");
    ASSERT_NE(at, std::string::npos) << mode << ": " << out;
    const double after = std::stod(out.substr(at + 25));
    // The peer waits 30 s; the bound leaves room for a loaded machine.
    EXPECT_LT(after, 20.0) << mode << ": " << out;
  }
}

// A socket that sends nothing loses its slot at the ClientHello deadline,
// well before the handshake timeout.
TEST_F(SplitHTTPSTest, SilentSocketIsClosedAtTheClientHelloDeadline) {
  auto l = listen();  // 10 s handshake timeout
  ASSERT_TRUE(l);
  int fd = testing::silentConnect("127.0.0.1", l->Addr().port);
  auto closed = testing::timeToClose(fd, 8s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_GE(*closed + 100ms, base::kClientHelloTimeout);
  ::close(fd);
}

// The resident memory of this process, in KiB.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Bursts of requests reset at once (HEADERS then RST_STREAM, 37000 pairs
// each) cost the hub one connection's small share: it reads no more from a
// peer while answers pile up for it, so the reset limit's GOAWAY goes out at
// once and ends the connection. A reading side that kept the sending side
// from running would answer every request of a burst and queue all the
// answers at once, tens of megabytes per burst, which the allocator then
// keeps. The bound leaves room for AddressSanitizer, whose quarantine keeps
// freed memory resident for a while.
TEST_F(SplitHTTPSTest, RapidResetBurstsCostLittle) {
  auto l = listen();
  ASSERT_TRUE(l);
  const long before = residentKiB();
  for (int i = 0; i < 10; ++i) {
    auto [rc, out] = testing::run(h2Peer({"client", "burst", "--port", std::to_string(l->Addr().port), "--cert",
                                          pki.Path("edge.pem"), "--key", pki.Path("edge.key")}));
    EXPECT_NE(out.find(R"("event": "eof")"), std::string::npos) << out;
  }
  const long after = residentKiB();
  std::printf("resident memory before ten bursts %ld KiB, after %ld KiB\n", before, after);
  EXPECT_LT(after - before, 150 * 1024);
}

// A stand-in hub (python3-h2) that answers the download wrongly.
class FakeSplitHub {
 public:
  explicit FakeSplitHub(const std::string& mode) {
    const PKI& pki = PKI::Get();
    child_ = std::make_unique<testing::Child>(
        h2Peer({"server", mode, "--cert", pki.Path("ca.pem"), "--key", pki.Path("ca.key")}));
    std::string out = child_->ReadUntil("\"port\": ");
    auto at = out.find("\"port\": ");
    if (at != std::string::npos) port_ = std::stoi(out.substr(at + 8));
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/korvane-split/v1"; }
  std::string Output(const std::string& until) { return child_->ReadUntil(until); }

 private:
  std::unique_ptr<testing::Child> child_;
  int port_ = 0;
};

TEST_F(SplitHTTPSTest, DialerRefusalsOfAnOutsideHub) {
  struct Case {
    std::string mode, want;
  } cases[] = {
      {"ctype", "transport: split HTTPS download handshake returned HTTP 200 over HTTP/2.0"},
      {"redirect", "transport: split HTTPS download handshake: transport: split HTTPS redirects are not allowed"},
      {"http1", "transport: split HTTPS download handshake returned HTTP 404 over HTTP/1.1"},
  };
  for (const auto& c : cases) {
    FakeSplitHub hub(c.mode);
    auto r = dialURL(hub.URL());
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().Message(), c.want) << c.mode;
    EXPECT_NE(hub.Output("\"request\"").find("/korvane-split/v1/"), std::string::npos) << c.mode;
  }
}

// Connecting and the handshake end at the handshake timeout, whatever the
// caller's context says.
TEST_F(SplitHTTPSTest, ASilentHubEndsTheDialAtTheHandshakeTimeout) {
  testing::SilentServer silent;
  SplitHTTPSOptions o;
  o.HandshakeTimeout = 300ms;
  auto r = dialURL("https://127.0.0.1:" + std::to_string(silent.Port()) + "/korvane-split/v1", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
}

// The checksum of a patterned stream: what was sent is known from its length.
std::uint64_t patternSum(std::size_t total) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < total; ++i) sum = sum * 1099511628211ULL + static_cast<std::uint8_t>(i * 13 + i / 977);
  return sum;
}

// Sends the pattern's bytes from `from` up to `total`.
asio::awaitable<bool> sendPattern(Carrier& c, std::size_t total, std::size_t from = 0) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::size_t sent = from; sent < total;) {
    const std::size_t n = std::min(buf.size(), total - sent);
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((sent + i) * 13 + (sent + i) / 977);
    asio::const_buffer b(buf.data(), n);
    if (!co_await c.WriteAll(std::span(&b, 1))) co_return false;
    sent += n;
  }
  co_return true;
}

asio::awaitable<std::uint64_t> receiveSum(Carrier& c, std::size_t total) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t sum = 0;
  for (std::size_t got = 0; got < total;) {
    auto r = co_await c.ReadSome(std::span(buf.data(), std::min(buf.size(), total - got)));
    if (!r) break;
    for (std::size_t i = 0; i < *r; ++i) sum = sum * 1099511628211ULL + buf[i];
    got += *r;
  }
  co_return sum;
}

// 100 MiB each way, compared by checksum (less under the thread checker,
// which makes every byte many times dearer).
#ifdef __SANITIZE_THREAD__
constexpr std::size_t kLargeTransfer = 16 << 20;
#else
constexpr std::size_t kLargeTransfer = 100 << 20;
#endif

// Everything up to the end of the stream (or a failed read): its length and
// checksum.
asio::awaitable<std::pair<std::size_t, std::uint64_t>> receiveToEnd(Carrier& c) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t sum = 0;
  std::size_t got = 0;
  for (;;) {
    auto r = co_await c.ReadSome(buf);
    if (!r) break;
    for (std::size_t i = 0; i < *r; ++i) sum = sum * 1099511628211ULL + buf[i];
    got += *r;
  }
  co_return std::pair(got, sum);
}

// Across a long round trip the hub must have many megabytes of download on
// the way before the edge's reads open the window again: with the edge
// reading nothing, 8 MiB still get out. What waits unread at the edge stays
// within its 16 MiB window: the next write stalls until its deadline cuts
// the carrier. All that got out then arrives whole.
TEST_F(SplitHTTPSTest, TheDownloadWindowCoversALongPathAndNoMore) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dialURL(url(*l));
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  constexpr std::size_t kAhead = 8 << 20, kWindow = 16 << 20;
  // A deadline only so that a window too small fails instead of hanging.
  ASSERT_TRUE((*h)->SetWriteDeadline(std::chrono::steady_clock::now() + 20s));
  ASSERT_TRUE(io.Run(sendPattern(**h, kAhead))) << "the edge's window held the download back";
  ASSERT_TRUE((*h)->SetWriteDeadline(std::chrono::steady_clock::now() + 2s));
  EXPECT_FALSE(io.Run(sendPattern(**h, 2 * kWindow, kAhead))) << "the hub sent beyond the edge's window";
  ASSERT_TRUE((*e)->SetReadDeadline(std::chrono::steady_clock::now() + 20s));
  const auto [got, sum] = io.Run(receiveToEnd(**e));
  EXPECT_GE(got, kAhead);
  EXPECT_LE(got, kWindow);
  EXPECT_EQ(sum, patternSum(got));
}

TEST_F(SplitHTTPSTest, ALargeDownloadAndUploadArriveWhole) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto e = dialURL(url(*l));
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accept(*l);
  ASSERT_TRUE(h) << h.error().Message();
  constexpr std::size_t kTotal = kLargeTransfer;
  const std::uint64_t want = patternSum(kTotal);
  auto down = io.Start(receiveSum(**e, kTotal));
  EXPECT_TRUE(io.Run(sendPattern(**h, kTotal)));
  EXPECT_EQ(down.get(), want);
  auto up = io.Start(receiveSum(**h, kTotal));
  EXPECT_TRUE(io.Run(sendPattern(**e, kTotal)));
  EXPECT_EQ(up.get(), want);
}

}  // namespace
}  // namespace korvane::transport

