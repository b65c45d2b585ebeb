// The hub's "wss" listener: TLS, one HTTP/1.1 request, the WebSocket upgrade.
#include "internal/transport/wss.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fnmatch.h>

#include <boost/asio/co_spawn.hpp>

#include "internal/base/text.hpp"
#include "internal/transport/beast_stream.hpp"
#include "internal/transport/http_host.hpp"
#include "internal/transport/http_listener.hpp"
#include "internal/transport/http_wire.hpp"
#include "internal/transport/tls_engine.hpp"
#include "internal/transport/ws_stream.hpp"
#include "internal/transport/ws_upgrade.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;

// Works on a copy: empty or zero fields get defaults first, then the result is checked, so a
// negative number is not replaced but fails its bound. Normalizing an already normalized value
// changes nothing.
base::Result<WSSOptions> WSSOptions::normalized() const {
  WSSOptions o = *this;
  if (o.Path.empty()) o.Path = "/korvane/v1";
  if (o.Subprotocol.empty()) o.Subprotocol = "korvane.v1";
  if (o.MaxMessageBytes == 0) o.MaxMessageBytes = 131072;
  if (o.AcceptQueue == 0) o.AcceptQueue = 64;
  // Has to follow the AcceptQueue default, from which it derives: a queue of 64 gives 16, a queue
  // of 5 gives 5.
  if (o.MaxConnectionsPerIP == 0) o.MaxConnectionsPerIP = std::min(o.AcceptQueue, 16);
  if (o.HandshakeTimeout == std::chrono::nanoseconds::zero()) o.HandshakeTimeout = std::chrono::seconds(10);
  // A path with '?' could never match, because refusalOf compares it with the request target cut
  // at the first '?'.
  if (!o.Path.starts_with("/") || o.Path.find_first_of("?#") != std::string::npos) {
    return base::Fail(base::Error("transport: WSS path must be an absolute path without query or fragment"));
  }
  if (o.Host.find_first_of("/?#") != std::string::npos) return base::Fail(base::Error("transport: invalid WSS host"));
  // The subprotocol must be a single name: in a comma-separated header, "a,b" would read as two
  // offers.
  if (o.Subprotocol != base::TrimSpace(o.Subprotocol) || o.Subprotocol.empty() ||
      o.Subprotocol.find_first_of(" ,\t\r\n") != std::string::npos) {
    return base::Fail(base::Error("transport: invalid WSS subprotocol"));
  }
  if (o.MaxMessageBytes < 1024 || o.MaxMessageBytes > 16777216) {
    return base::Fail(base::Error("transport: WSS message limit must be between 1 KiB and 16 MiB"));
  }
  if (o.AcceptQueue < 1 || o.AcceptQueue > 1024) {
    return base::Fail(base::Error("transport: WSS accept queue must be in [1,1024]"));
  }
  // The cap is measured against the queue after defaults, so 65 fails when AcceptQueue was left at
  // 0 and became 64.
  if (o.MaxConnectionsPerIP < 1 || o.MaxConnectionsPerIP > o.AcceptQueue) {
    return base::Fail(base::Error("transport: WSS per-IP connection cap must be in [1,accept_queue]"));
  }
  if (o.HandshakeTimeout <= std::chrono::nanoseconds::zero()) {
    return base::Fail(base::Error("transport: WSS handshake timeout must be positive"));
  }
  return o;
}

// A request without an Origin passes, one whose Origin does not parse is refused, and the rest
// need the request's own host or one matching pattern.
bool wssOriginAllowed(std::string_view origin, std::string_view requestHost,
                      const std::vector<std::string>& patterns) {
  if (origin.empty()) return true;
  auto u = parseURL(origin);
  if (!u) return false;
  if (base::EqualFoldASCII(u->hostPort, requestHost)) return true;
  for (const auto& pattern : patterns) {
    std::string subject = u->hostPort;
    if (pattern.find("://") != std::string::npos) subject = u->scheme + "://" + u->hostPort;
    // FNM_PATHNAME keeps '*' from matching a '/', so a wildcard cannot run across the "://".
    if (::fnmatch(pattern.c_str(), subject.c_str(), FNM_PATHNAME | FNM_CASEFOLD) == 0) return true;
  }
  return false;
}

// State shared by all connections of one listener. ListenWSS fills the fields before it starts
// serving, and serve and refusalOf only read them.
struct WSSListener::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<httpListenerCore> core;
  WSSOptions options;
  std::shared_ptr<TLSContext> tls;

  // The answer to a request that is not the upgrade this listener takes.
  std::optional<httpRefusal> refusalOf(const httpHead& req) const {
    const auto host = req.Field("Host").value_or("");
    // The order decides which answer a client sees: a plain GET for another path gets 404, not
    // 426, and Origin is judged last. A query is ignored, so "/korvane/v1?x" passes this test.
    if (targetPath(req.target).first != options.Path) return httpRefusal{404, "404 page not found", {}};
    if (!hostMatches(host, options.Host)) return httpRefusal{404, "not found", {}};
    if (auto bad = checkUpgradeRequest(req)) return bad;
    if (!wssOriginAllowed(req.Field("Origin").value_or(""), host, options.OriginPatterns)) {
      return httpRefusal{403, "forbidden", {}};
    }
    return std::nullopt;
  }

  // One connection: TLS, then one request, answered and closed unless it
  // is the upgrade. Nothing of it reaches Accept but a finished carrier.
  asio::awaitable<void> serve(Strand strand, tcp::socket sock, connSlot slot, std::shared_ptr<UnprovenPlace> place) {
    // Keeps this object alive while the coroutine is suspended; the refusalOf callback below
    // captures a bare this.
    auto self = shared_from_this();
    // The TLS handshake and the request header share one deadline.
    auto [ctx, cancel] = withOptionalTimeout(core->Lifetime(), options.HandshakeTimeout);
    tlsCarrierOptions tlsOptions;
    tlsOptions.onClose = connSlot::Releaser(std::move(slot));  // the slot lives as long as the connection
    // Evictable until the client's certificate has been verified.
    auto secured = co_await tlsHandshakeUnproven(strand, std::move(sock), tls, ctx, std::move(tlsOptions), *place);
    if (!secured) co_return;  // the connection is gone, and its slot with it
    // Read before the stream is moved into conn, after which *secured is empty.
    const NetAddr local = (*secured)->LocalAddr(), remote = (*secured)->RemoteAddr();
    std::shared_ptr<base::ByteStream> conn(std::move(*secured));
    beastStream http(conn, strand);

    // Declared outside the block so that it outlives the guard. The guard closes the connection
    // when ctx ends, so it must be gone before cancel() is called below on the successful path.
    std::unique_ptr<wsView> view;
    {
      abortOnDone guard(ctx, strand, [conn] { conn->Close(); });
      // The wait after a refusal is tied to the listener's lifetime, but the guard still closes
      // the connection when the handshake deadline passes.
      auto req = co_await readUpgradeRequest(strand, http, *conn, core->Lifetime(),
                                             [this](const httpHead& r) { return refusalOf(r); });
      if (!req) co_return;
      wsViewOptions vo;
      vo.kind = KindWSS;
      vo.maxMessageBytes = options.MaxMessageBytes;
      vo.local = local;
      vo.remote = remote;
      // The close callback has to be given to wsAccept before there is a view to track, so the id
      // reaches it through this shared slot. Until Track fills it, a close has nothing to untrack.
      auto tracked = std::make_shared<std::optional<std::uint64_t>>();
      // Held weakly, so an open carrier does not keep the listener core alive; if the core is
      // gone, there is nothing to untrack.
      vo.onClose = [weak = std::weak_ptr<httpListenerCore>(core), tracked] {
        auto c = weak.lock();
        if (c && *tracked) c->Untrack(**tracked);
      };
      auto accepted = co_await wsAccept(strand, conn, *req, selectSubprotocol(*req, options.Subprotocol),
                                        std::move(vo), ctx);
      if (!accepted) co_return;
      view = std::move(*accepted);
      *tracked = core->Track(view->Closer());
      if (!*tracked) {
        view->Close();  // the listener closed meanwhile
        co_return;
      }
    }
    // From here on the handshake deadline must no longer apply, as the carrier may live far
    // longer.
    cancel();
    // selectSubprotocol ignores case but returns the client's spelling, so an offer of
    // "KORVANE.V1" is upgraded and then closed here, as is a client that offered nothing suitable.
    // Such a client gets a WebSocket close with a reason instead of an HTTP refusal.
    if (view->Subprotocol() != options.Subprotocol) {
      co_await view->CloseWith(kWSClosePolicy, "required subprotocol not negotiated");
      co_return;
    }
    std::unique_ptr<Carrier> carrier = std::move(view);
    // The queue holds as many as there are slots, proven and unproven, and
    // every carrier in it holds one: it refuses only a listener that has
    // closed.
    if (!core->Deliver(carrier)) carrier->Close();
  }
};

// Options are checked before the socket is opened, so a bad configuration never takes the port.
base::Result<std::unique_ptr<WSSListener>> ListenWSS(ExecutorSource executors, const base::Context& ctx,
                                                     std::string_view address, const TLSConfig& tlsConfig,
                                                     WSSOptions options) {
  auto opts = options.normalized();
  if (!opts) return base::Fail(opts.error());
  if (opts->Host.empty()) return base::Fail(base::Error("transport: WSS listener requires an explicit Host"));
  auto opened = openHTTPListener(std::move(executors), ctx, address, tlsConfig, opts->PeerPins, kWSSALPN, false,
                                 opts->AcceptQueue, opts->MaxConnectionsPerIP, "transport: WSS listen");
  if (!opened) return base::Fail(opened.error());
  // Must be owned by a shared_ptr, because serve calls shared_from_this.
  auto impl = std::make_shared<WSSListener::Impl>();
  impl->core = std::move(opened->core);
  impl->options = std::move(*opts);
  impl->tls = std::move(opened->tls);
  // Started last, since a connection may be served at once and needs core, options and tls in
  // place. The callback owns impl, which the returned WSSListener does not hold; it is given only
  // the core.
  impl->core->Serve(
      [impl](Strand strand, tcp::socket sock, connSlot slot, std::shared_ptr<UnprovenPlace> place) {
        return impl->serve(strand, std::move(sock), std::move(slot), std::move(place));
      },
      impl->options.HandshakeTimeout);
  return std::make_unique<WSSListener>(impl->core);
}

}  // namespace korvane::transport
