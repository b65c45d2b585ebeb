// The edge's "ws_inner_tls" dialer.
#include "internal/transport/ws_inner_tls.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/ip_address.hpp"
#include "internal/mux/tcp_stream.hpp"
#include "internal/transport/http_host.hpp"
#include "internal/transport/tcp_dial.hpp"
#include "internal/transport/tls_engine.hpp"
#include "internal/transport/ws_stream.hpp"

namespace korvane::transport {

// Opens a WebSocket over plain TCP and runs a TLS session inside it, handing back that session as
// the carrier. The factory validates the options and builds one TLS context, which later dials
// share. Each dial checks its URL, then runs on its own strand: connect, upgrade, subprotocol
// check, inner handshake, and last the hub's banner. One deadline covers all these steps, and a
// failure in any of them ends the dial with an error.
base::Result<WSInnerTLSDialer> NewWSInnerTLSDialer(const TLSConfig& tlsConfig, WSInnerTLSOptions options) {
  auto opts = options.normalized();
  if (!opts) return base::Fail(opts.error());
  auto prepared = prepareClientTLS(&tlsConfig, opts->PeerPins, kWSInnerALPN);
  if (!prepared) return base::Fail(prepared.error());
  // Host travels in the clear upgrade request and ServerName in the inner handshake, so both must
  // name the same hub.
  if (wsInnerTLSHost(prepared->ServerName) != wsInnerTLSHost(opts->Host)) {
    return base::Fail(base::Error("transport: WS host must match authenticated TLS server name"));
  }
  prepared->MaxVersion = kTLS13;
  auto tls = TLSContext::New(*prepared, false);
  if (!tls) return base::Fail(tls.error());
  return WSInnerTLSDialer(std::move(*tls), std::move(*opts));
}

namespace {

const base::Error errInnerTLSRedirect("transport: WS inner TLS redirects are forbidden");

// Host as the Host field: its own port when it names one, else the URL's.
std::string hostField(const std::string& host, const httpURL& url) {
  // Host "hub.test" with a URL on port 8080 gives "hub.test:8080", while "hub.test:443" keeps 443.
  // With no port at all, an IPv6 name needs its brackets put back.
  auto [name, port] = splitHostPortLoose(host);
  if (port.empty()) port = url.port;
  if (!port.empty()) return base::JoinHostPort(name, port);
  return name.find(':') != std::string::npos ? "[" + name + "]" : name;
}

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> dialInner(Strand strand, std::shared_ptr<TLSContext> tls,
                                                                  WSInnerTLSOptions options, base::Context callerCtx,
                                                                  httpURL url) {
  // One deadline covers the whole dial.
  auto [ctx, cancel] = withOptionalTimeout(callerCtx, options.HandshakeTimeout);
  // Runs on success too, so the returned carrier must not depend on ctx.
  struct cancelOnExit {
    base::CancelFunc cancel;
    ~cancelOnExit() { cancel(); }
  } release{cancel};

  const std::string port = url.port.empty() ? std::string("80") : url.port;
  auto sock = co_await dialTCP(strand, ctx, url.hostname, port);
  if (!sock) co_return base::Fail(base::WrapPrefix("transport: WS inner TLS upgrade", sock.error()));
  boost::system::error_code ec;
  // Read before the socket is moved away below. An error here doesn't end the dial: Asio then
  // yields a default endpoint.
  const NetAddr local = tcpAddr(sock->local_endpoint(ec)), remote = tcpAddr(sock->remote_endpoint(ec));

  wsViewOptions vo;
  vo.kind = KindWSInnerTLS;
  vo.maxMessageBytes = options.MaxMessageBytes;
  vo.closeHandshake = false;
  vo.local = local;
  vo.remote = remote;
  int status = 0;
  const auto conn = mux::NewTCPStream(std::move(*sock));
  auto view = co_await wsConnect(strand, conn, hostField(options.Host, url), url.path, std::string(kWSInnerSubprotocol),
                                 std::move(vo), ctx, &status);
  if (!view) {
    // Status starts at 0, so a dial that got no HTTP answer keeps its own error; a 302 is reported
    // as a forbidden redirect.
    const base::Error cause = status >= 300 && status < 400 ? errInnerTLSRedirect : view.error();
    co_return base::Fail(base::WrapPrefix("transport: WS inner TLS upgrade", cause));
  }
  if ((*view)->Subprotocol() != kWSInnerSubprotocol) {
    (*view)->Close();
    co_return base::Fail(base::Error("transport: WS inner TLS subprotocol was not negotiated"));
  }

  tlsCarrierOptions to;
  to.kind = KindWSInnerTLS;
  to.delivered = mux::TCPStreamAckedCount(conn);
  // The name passed is the configured one, not the URL's, so a URL holding a bare address still
  // leads to a handshake for the hub's name.
  auto session = co_await tlsHandshakeOver(strand, std::shared_ptr<base::ByteStream>(std::move(*view)), local, remote,
                                           tls, ctx, tls->Config().ServerName, std::move(to));
  if (!session) co_return base::Fail(base::WrapPrefix("transport: WS inner TLS handshake", session.error()));
  std::unique_ptr<Carrier> carrier = std::move(*session);

  // Readiness: exactly the banner, our protocol, in time.
  const base::Error notReady("transport: WS inner TLS peer readiness failed");
  if (auto deadline = ctx.Deadline()) carrier->SetDeadline(*deadline);
  std::string banner;
  std::uint8_t buf[kWSInnerBanner.size()];
  while (banner.size() < kWSInnerBanner.size()) {
    // Asks for no more than the banner still lacks, so bytes sent right after it stay in the
    // carrier for the caller. With a 19-byte banner, a first read of 7 leaves at most 12 to ask
    // for.
    auto n = co_await carrier->ReadSome(std::span(buf, kWSInnerBanner.size() - banner.size()));
    if (!n) break;
    banner.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto info = tlsInfoOf(*carrier);
  // A failed or timed-out read leaves the banner short and so ends here as well.
  if (banner != kWSInnerBanner || !info || info->alpn != kWSInnerALPN || ctx.Done()) {
    carrier->Close();
    co_return base::Fail(notReady);
  }
  // Without this reset, the dial's deadline would later cut off the caller's own reads and writes.
  carrier->SetDeadline(Deadline{});
  co_return carrier;
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> WSInnerTLSDialer::Dial(base::Context ctx,
                                                                              std::string url) const {
  const base::Error badEndpoint("transport: WS inner TLS requires its exact ws:// owned-host endpoint");
  auto parsed = parseURL(url);
  // The hostname needs only to be present: it picks where to connect and may differ from Host.
  if (!parsed || parsed->scheme != "ws" || parsed->hostname.empty() || parsed->hasUser || parsed->hasQuery ||
      parsed->hasFragment || parsed->escapedPath || parsed->path != kWSInnerPath) {
    co_return base::Fail(badEndpoint);
  }
  auto ex = co_await asio::this_coro::executor;
  Strand strand = makeStrand(ex);
  co_return co_await asio::co_spawn(strand, dialInner(strand, tls_, options_, std::move(ctx), std::move(*parsed)),
                                    asio::use_awaitable);
}

}  // namespace korvane::transport
