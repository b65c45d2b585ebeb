#include "internal/transport/test_util_test.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/transport/quic_dialer.hpp"
#include "internal/transport/quic_listener.hpp"
#include "internal/transport/split_https.hpp"
#include "internal/transport/tls_dialer.hpp"
#include "internal/transport/tls_listener.hpp"
#include "internal/transport/ws_inner_tls.hpp"
#include "internal/transport/wss.hpp"

namespace korvane::transport::testing {

namespace {

constexpr std::string_view kTestHost = "hub.test";

template <typename L>
std::unique_ptr<Listener> listener(base::Result<std::unique_ptr<L>> l) {
  EXPECT_TRUE(l) << l.error().Message();
  return l ? std::unique_ptr<Listener>(std::move(*l)) : nullptr;
}

}  // namespace

std::unique_ptr<Listener> listenKind(IO& io, const std::string& kind, std::vector<PeerPin> pins, KindLimits limits) {
  if (kind == KindSplitHTTPS || kind == kSplitHTTPSOneConnection) {
    SplitHTTPSOptions o;
    o.Host = kTestHost;
    o.PeerPins = std::move(pins);
    o.AcceptQueue = o.MaxSessions = limits.slots;
    o.MaxConnectionsPerIP = limits.perAddress;
    return listener(ListenSplitHTTPS(io.Executor(), base::Context::Background(), "127.0.0.1:0", PKI::Get().Hub(), o));
  }
  if (kind == KindWSS) {
    WSSOptions o;
    o.Host = kTestHost;
    o.PeerPins = std::move(pins);
    o.AcceptQueue = limits.slots;
    o.MaxConnectionsPerIP = limits.perAddress;
    return listener(ListenWSS(io.Executor(), base::Context::Background(), "127.0.0.1:0", PKI::Get().Hub(), o));
  }
  if (kind == KindWSInnerTLS) {
    // Its inner TLS requires exactly one pin: the edge's by default.
    WSInnerTLSOptions o;
    o.Host = kTestHost;
    o.PeerPins = pins.empty() ? std::vector<PeerPin>{PKI::Get().PinOf("edge.pem")} : std::move(pins);
    o.AcceptQueue = limits.slots;
    o.MaxConnectionsPerIP = limits.perAddress;
    return listener(ListenWSInnerTLS(io.Executor(), base::Context::Background(), "127.0.0.1:0", PKI::Get().Hub(), o));
  }
  if (kind == "quic") {
    auto l = ListenQUIC(io.Executor(), base::Context::Background(), "127.0.0.1:0", PKI::Get().Hub(), pins, nullptr);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? std::unique_ptr<Listener>(std::move(*l)) : nullptr;
  }
  TLSOptions o;
  o.PeerPins = std::move(pins);
  o.MaxHandshakes = limits.slots;
  o.MaxHandshakesPerIP = limits.perAddress;
  return listener(ListenTLS(io.Executor(), base::Context::Background(), "127.0.0.1:0", PKI::Get().Hub(), o));
}

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> startDialKind(std::string kind, std::uint16_t port,
                                                                     TLSConfig edge, std::vector<PeerPin> pins) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const auto ctx = base::Context::Background();
  if (kind == KindSplitHTTPS || kind == kSplitHTTPSOneConnection) {
    SplitHTTPSOptions o;
    o.Host = kTestHost;
    o.PeerPins = std::move(pins);
    auto d = NewSplitHTTPSDialer(edge, o);
    if (!d) co_return base::Fail(d.error());
    if (kind == kSplitHTTPSOneConnection) d->KeepUploadsOnTheDownloadConnection();
    co_return co_await d->Dial(ctx, "https://" + addr + std::string(kSplitHTTPSPath));
  }
  if (kind == KindWSS) {
    WSSOptions o;
    o.Host = kTestHost;
    o.PeerPins = std::move(pins);
    auto d = NewWSSDialer(edge, o);
    if (!d) co_return base::Fail(d.error());
    co_return co_await d->Dial(ctx, "wss://" + addr + "/korvane/v1");
  }
  if (kind == KindWSInnerTLS) {
    WSInnerTLSOptions o;
    o.Host = kTestHost;
    o.PeerPins = pins.empty() ? std::vector<PeerPin>{PKI::Get().PinOf("ca.pem")} : std::move(pins);
    auto d = NewWSInnerTLSDialer(edge, o);
    if (!d) co_return base::Fail(d.error());
    co_return co_await d->Dial(ctx, "ws://" + addr + std::string(kWSInnerPath));
  }
  if (kind == "quic") {
    auto d = NewQUICDialer(edge, pins, nullptr);
    if (!d) co_return base::Fail(d.error());
    co_return co_await d->Dial(ctx, addr);
  }
  TLSOptions o;
  o.PeerPins = std::move(pins);
  auto d = NewTLSDialer(edge, o);
  if (!d) co_return base::Fail(d.error());
  co_return co_await d->Dial(ctx, addr);
}

base::Result<std::unique_ptr<Carrier>> dialKind(IO& io, const std::string& kind, const Listener& l,
                                                const TLSConfig& edge, std::vector<PeerPin> pins) {
  return io.Run(startDialKind(kind, l.Addr().port, edge, std::move(pins)));
}

std::string wsInnerUpgradeRequest() {
  return "GET " + std::string(kWSInnerPath) +
         " HTTP/1.1\r\nHost: hub.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Protocol: " +
         std::string(kWSInnerSubprotocol) + "\r\n\r\n";
}

std::string wsClientBinaryFrame(const std::string& payload) {
  std::string f = "\x82";
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  f.append(4, '\0');
  return f + payload;
}

Pair makePair(IO& io, const std::string& kind) {
  Pair p;
  p.listener = listenKind(io, kind);
  if (!p.listener) return p;
  auto accepted = io.Start(acceptOne(*p.listener));
  auto e = dialKind(io, kind, *p.listener, PKI::Get().Edge());
  EXPECT_TRUE(e) << e.error().Message();
  auto h = accepted.get();
  EXPECT_TRUE(h) << h.error().Message();
  if (e) p.edge = std::move(*e);
  if (h) p.hub = std::move(*h);
  return p;
}

}  // namespace korvane::transport::testing
