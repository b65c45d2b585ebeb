// The edge's "wss" dialer.
#include "internal/transport/wss.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/ip_address.hpp"
#include "internal/base/text.hpp"
#include "internal/transport/http_host.hpp"
#include "internal/transport/http_wire.hpp"
#include "internal/transport/proxy_env.hpp"
#include "internal/transport/tcp_dial.hpp"
#include "internal/transport/tls_engine.hpp"
#include "internal/transport/ws_stream.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;

// Everything that can be checked without a network is checked here, and the first error is
// returned. The dialer keeps the normalized options, so each Dial works with defaults filled in.
// Unlike ListenWSS, this accepts an empty Host.
base::Result<WSSDialer> NewWSSDialer(const TLSConfig& tlsConfig, WSSOptions options) {
  auto opts = options.normalized();
  if (!opts) return base::Fail(opts.error());
  auto prepared = prepareClientTLS(&tlsConfig, opts->PeerPins, kWSSALPN);
  if (!prepared) return base::Fail(prepared.error());
  auto tls = TLSContext::New(*prepared, false);
  if (!tls) return base::Fail(tls.error());
  return WSSDialer(std::move(*tls), std::move(*opts));
}

namespace {

// Takes the place of wsConnect's own error for a 3xx answer, since this dialer follows no
// redirect.
const base::Error errWSSRedirect("transport: WSS redirects are not allowed");

// Connects (through the proxy when one applies) and runs the TLS handshake.
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> secureConnection(Strand strand, base::Context ctx,
                                                                        std::shared_ptr<TLSContext> tls,
                                                                        const httpURL& url) {
  const std::string port = url.port.empty() ? "443" : url.port;
  auto proxy = httpsProxyFor(url.hostname, port);
  if (!proxy) co_return base::Fail(proxy.error());
  // With a proxy, the TCP connection goes to the proxy, and the hub's own name and port are used
  // only for the tunnel and the TLS handshake below.
  const std::string& dialHost = *proxy ? (*proxy)->host : url.hostname;
  const std::string& dialPort = *proxy ? (*proxy)->port : port;
  auto sock = co_await dialTCP(strand, ctx, dialHost, dialPort);
  if (!sock) co_return base::Fail(sock.error());
  if (*proxy) {
    std::string authority = base::JoinHostPort(url.hostname, port);
    std::optional<base::Error> failed;
    {
      // Closing the socket is what makes a pending proxyConnect return when ctx ends. The callback
      // holds sock by reference, so the inner block ends the guard before the socket is moved into
      // the TLS handshake.
      abortOnDone guard(ctx, strand, [&] {
        boost::system::error_code ec;
        sock->close(ec);
      });
      auto tunnel = co_await proxyConnect(*sock, std::move(authority), std::move((*proxy)->authorization));
      // The guard is asked first: once it has closed the socket, the tunnel's own error is only a
      // consequence, and even a tunnel that succeeded is of no use. The caller thus sees the
      // deadline or cancellation as the cause.
      if (auto fired = guard.Fired()) {
        failed = *fired;
      } else if (!tunnel) {
        failed = tunnel.error();
      }
    }
    if (failed) co_return base::Fail(*failed);
  }
  // A configured ServerName wins over the URL's host. The proxy's name is never used here, as TLS
  // runs through the tunnel to the hub.
  std::string serverName = tls->Config().ServerName;
  if (serverName.empty()) serverName = url.hostname;
  auto secured = co_await tlsHandshake(strand, std::move(*sock), tls, ctx, serverName);
  if (!secured) co_return base::Fail(secured.error());
  co_return std::move(*secured);
}

// The parameters are taken by value so that they live in this coroutine's frame; secureConnection
// borrows url from it by reference across its suspensions.
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> dialWSS(Strand strand, std::shared_ptr<TLSContext> tls,
                                                               WSSOptions options, base::Context callerCtx,
                                                               httpURL url) {
  // Gives dial failures one form: status 403 yields "transport: WSS handshake (HTTP 403): ..." and
  // status 0 leaves the HTTP part out. The cause is wrapped, so base::Is still finds an error such
  // as DeadlineExceeded in it.
  auto handshakeFailure = [](int status, const base::Error& cause) {
    const std::string code = status > 0 ? fmt::format(" (HTTP {})", status) : "";
    return base::Fail(base::Wrap(cause, fmt::format("transport: WSS handshake{}: {}", code, cause.Message())));
  };
  // One deadline for the whole dial: a silent hub or proxy must not hold
  // the caller past it.
  auto [ctx, cancel] = withOptionalTimeout(callerCtx, options.HandshakeTimeout);
  auto secured = co_await secureConnection(strand, ctx, tls, url);
  if (!secured) {
    cancel();
    co_return handshakeFailure(0, secured.error());
  }
  wsViewOptions vo;
  vo.kind = KindWSS;
  vo.maxMessageBytes = options.MaxMessageBytes;
  // The addresses are copied now because the secured stream is moved away in the wsConnect call.
  vo.local = (*secured)->LocalAddr();
  vo.remote = (*secured)->RemoteAddr();
  int status = 0;
  auto view = co_await wsConnect(strand, std::shared_ptr<base::ByteStream>(std::move(*secured)), options.Host,
                                 options.Path, options.Subprotocol, std::move(vo), ctx, &status);
  // The deadline covers the dial only. It is released before the result is looked at, so none of
  // the returns below has to do it.
  cancel();
  if (!view) {
    if (status >= 300 && status < 400) co_return handshakeFailure(status, errWSSRedirect);
    co_return handshakeFailure(status, view.error());
  }
  // The comparison is exact, case included: a hub that answers "KORVANE.V1" to "korvane.v1" is
  // turned away, as is one that names no subprotocol.
  if ((*view)->Subprotocol() != options.Subprotocol) {
    co_await (*view)->CloseWith(kWSClosePolicy, "required subprotocol not negotiated");
    co_return base::Fail(base::Error("transport: WSS subprotocol was not negotiated"));
  }
  co_return std::unique_ptr<Carrier>(std::move(*view));
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> WSSDialer::Dial(base::Context ctx, std::string url) const {
  auto parsed = parseURL(url);
  if (!parsed) co_return base::Fail(base::WrapPrefix("transport: parse WSS endpoint", parsed.error()));
  if (parsed->scheme != "wss") co_return base::Fail(base::Error("transport: WSS dialer requires a wss:// endpoint"));
  // User info, a query or a fragment is an error rather than being dropped silently, because none
  // of them would be sent to the hub.
  if (parsed->hostname.empty() || parsed->hasUser || parsed->hasQuery || parsed->hasFragment) {
    co_return base::Fail(base::Error("transport: invalid WSS endpoint"));
  }
  if (parsed->path.empty()) parsed->path = options_.Path;
  if (parsed->path != options_.Path || parsed->escapedPath) {
    co_return base::Fail(base::Errorf("transport: WSS endpoint path {} does not match configured path",
                                      base::Quote(parsed->path)));
  }
  auto ex = co_await asio::this_coro::executor;
  // Each dial gets a strand of its own, so the handshake steps and the guard's callback do not run
  // at the same time. The caller waits on its own executor.
  Strand strand = makeStrand(ex);
  co_return co_await asio::co_spawn(strand, dialWSS(strand, tls_, options_, std::move(ctx), std::move(*parsed)),
                                    asio::use_awaitable);
}

}  // namespace korvane::transport
