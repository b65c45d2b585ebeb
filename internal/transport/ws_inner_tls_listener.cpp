// The hub's "ws_inner_tls" listener: one plain HTTP/1.1 request, the
// WebSocket upgrade, our TLS session inside it, the banner.
#include "internal/transport/ws_inner_tls.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <mutex>

#include "internal/mux/tcp_stream.hpp"
#include "internal/transport/beast_stream.hpp"
#include "internal/transport/http_host.hpp"
#include "internal/transport/http_listener.hpp"
#include "internal/transport/http_wire.hpp"
#include "internal/transport/tls_engine.hpp"
#include "internal/transport/ws_stream.hpp"
#include "internal/transport/ws_upgrade.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;

base::Result<WSInnerTLSOptions> WSInnerTLSOptions::normalized() const {
  if (PeerPins.size() != 1) {
    return base::Fail(base::Error("transport: WS inner TLS requires exactly one additive peer pin"));
  }
  auto url = parseURL("http://" + Host);
  if (Host.empty() || Host.find_first_of(" /\\\t\r\n?#") != std::string::npos || !url || url->hostPort != Host ||
      url->hostname.empty() || url->hasUser || !url->path.empty() || url->hasQuery || url->hasFragment) {
    return base::Fail(base::Error("transport: WS inner TLS requires one exact owned host"));
  }
  WSInnerTLSOptions o = *this;
  if (o.MaxMessageBytes == 0) o.MaxMessageBytes = 131072;
  if (o.AcceptQueue == 0) o.AcceptQueue = 64;
  if (o.MaxConnectionsPerIP == 0) o.MaxConnectionsPerIP = std::min(o.AcceptQueue, 16);
  if (o.HandshakeTimeout == std::chrono::nanoseconds::zero()) o.HandshakeTimeout = std::chrono::seconds(10);
  if (o.MaxMessageBytes < 32768 || o.MaxMessageBytes > 1048576 || o.AcceptQueue < 1 || o.AcceptQueue > 1024 ||
      o.MaxConnectionsPerIP < 1 || o.MaxConnectionsPerIP > o.AcceptQueue ||
      o.HandshakeTimeout <= std::chrono::nanoseconds::zero() || o.HandshakeTimeout > std::chrono::seconds(30)) {
    return base::Fail(base::Error("transport: invalid WS inner TLS resource bounds"));
  }
  return o;
}

namespace {

// What the listener closes for one connection: the WebSocket until the
// inner session exists, then the session (which closes the WebSocket).
struct innerConnection {
  std::mutex mu;
  std::function<void()> closeView, closeSession;

  void close() {
    std::function<void()> view, session;
    {
      std::lock_guard lock(mu);
      view = closeView;
      session = closeSession;
    }
    if (session) session();
    if (view) view();
  }
};

// Rule 1 of the wire: anything else gets 404 before any upgrade.
bool plainRequestFits(const httpHead& req, std::string_view host) {
  const auto [path, query] = targetPath(req.target);
  const auto origin = req.Field("Origin");
  return req.method == "GET" && req.version / 10 == 1 && path == kWSInnerPath && !query &&
         path.find('%') == std::string_view::npos && req.contentLength.value_or(0) == 0 && !req.chunked &&
         !req.Field("Transfer-Encoding") && hostMatches(req.Field("Host").value_or(""), host) &&
         (!origin || origin->empty());
}

// The byte stream under the inner TLS, which refuses a first record that is
// a handshake record of no bytes (no client sends one, and the TLS library
// would skip it and wait for more, holding the slot meanwhile), and runs
// `whole` once the first record has come in full: the inner ClientHello.
class emptyRecordWatch final : public base::ByteStream {
 public:
  emptyRecordWatch(std::shared_ptr<base::ByteStream> lower, std::function<void()> whole)
      : lower_(std::move(lower)), whole_(std::move(whole)) {}

  asio::any_io_executor GetExecutor() override { return lower_->GetExecutor(); }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    auto r = co_await lower_->ReadSome(buf);
    if (r && watching_ && !count(buf.first(*r))) {
      co_return base::Fail(base::Error("transport: WS inner TLS: empty first record"));
    }
    co_return r;
  }
  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    co_return co_await lower_->WriteAll(bufs);
  }
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { lower_->SetWriteTimeout(timeout); }
  void Close() override { lower_->Close(); }

 private:
  // False when the first record is refused.
  bool count(std::span<const std::uint8_t> got) {
    for (std::size_t i = 0; i < got.size() && seen_ + i < head_.size(); ++i) head_[seen_ + i] = got[i];
    seen_ += got.size();
    const auto head = std::span<const std::uint8_t>(head_).first(std::min(seen_, head_.size()));
    switch (base::clienthello::JudgeFirstRecord(head, seen_)) {
      case base::clienthello::FirstRecord::Partial:
        return true;
      case base::clienthello::FirstRecord::Empty:
        watching_ = false;
        return false;
      default:
        watching_ = false;
        if (whole_) whole_();
        return true;
    }
  }

  std::shared_ptr<base::ByteStream> lower_;
  std::function<void()> whole_;
  bool watching_ = true;
  std::array<std::uint8_t, base::clienthello::kRecordHeader> head_{};
  std::size_t seen_ = 0;
};

}  // namespace

struct WSInnerTLSListener::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<httpListenerCore> core;
  WSInnerTLSOptions options;
  std::shared_ptr<TLSContext> tls;

  bool serverNameFits(const std::string& sent) const {
    const std::string h = wsInnerTLSHost(options.Host);
    if (isIPLiteral(h)) return sent.empty() || wsInnerTLSHost(sent) == h;
    return wsInnerTLSHost(sent) == h;
  }

  // `place` keeps the connection evictable until its inner handshake has
  // completed, with the client's certificate verified: an upgrade request
  // and a ClientHello cost nothing to send.
  asio::awaitable<void> serve(Strand strand, tcp::socket sock, connSlot slot, std::shared_ptr<UnprovenPlace> place) {
    auto self = shared_from_this();
    // An eviction ends this connection's context, wherever it stands.
    auto [connCtx, endConn] = base::WithCancel(core->Lifetime());
    const base::CancelFunc evict = endConn;
    struct endOnExit {
      base::CancelFunc end;
      ~endOnExit() { end(); }
    } connEnd{evict};
    if (!place->OnEvict([evict] { evict(); })) co_return;
    boost::system::error_code ec;
    const NetAddr local = tcpAddr(sock.local_endpoint(ec)), remote = tcpAddr(sock.remote_endpoint(ec));
    std::shared_ptr<base::ByteStream> conn = mux::NewTCPStream(std::move(sock));
    beastStream http(conn, strand);

    // The request header, then the upgrade.
    std::unique_ptr<wsView> view;
    {
      auto [ctx, cancel] = withOptionalTimeout(connCtx, options.HandshakeTimeout);
      abortOnDone guard(ctx, strand, [conn] { conn->Close(); });
      auto req = co_await readUpgradeRequest(
          strand, http, *conn, core->Lifetime(), [this](const httpHead& r) -> std::optional<httpRefusal> {
            if (!plainRequestFits(r, options.Host)) return httpRefusal{404, "not found", {}};
            return checkUpgradeRequest(r);
          });
      // A fitting upgrade request is the connection's first step, and the
      // inner ClientHello (below) its next: each gives it a step's budget.
      if (!req || !place->TookFirstStep(mux::TCPStreamRoundTrip(*conn))) co_return;
      wsViewOptions vo;
      vo.kind = KindWSInnerTLS;
      vo.maxMessageBytes = options.MaxMessageBytes;
      vo.closeHandshake = false;  // a failure after the upgrade drops the connection, no close status
      vo.local = local;
      vo.remote = remote;
      vo.onClose = connSlot::Releaser(std::move(slot));
      auto accepted =
          co_await wsAccept(strand, conn, *req, selectSubprotocol(*req, kWSInnerSubprotocol), std::move(vo), ctx);
      cancel();
      if (!accepted) co_return;
      view = std::move(*accepted);
    }

    // From here every way out before the hand-over closes the connection.
    auto handle = std::make_shared<innerConnection>();
    handle->closeView = view->Closer();
    auto id = core->Track([handle] { handle->close(); });
    if (!id) {
      // Decided under the listener's lock; closed here, after it.
      view->Close();
      co_return;
    }
    struct untrackOnExit {
      std::shared_ptr<httpListenerCore> core;
      std::uint64_t id;
      std::function<void()> close;
      bool handedOver = false;
      ~untrackOnExit() {
        if (handedOver) return;
        core->Untrack(id);
        close();
      }
    } exit{core, *id, [handle] { handle->close(); }};

    if (view->Subprotocol() != kWSInnerSubprotocol) co_return;

    auto [ctx, cancel] = withOptionalTimeout(connCtx, options.HandshakeTimeout);
    tlsCarrierOptions to;
    to.kind = KindWSInnerTLS;
    to.onClose = [weak = std::weak_ptr<httpListenerCore>(core), id = *id] {
      if (auto c = weak.lock()) c->Untrack(id);
    };
    to.delivered = mux::TCPStreamAckedCount(conn);
    auto watched = std::make_shared<emptyRecordWatch>(std::move(view), [place, weak = std::weak_ptr(conn)] {
      const auto c = weak.lock();
      (void)place->TookNextStep(c ? mux::TCPStreamRoundTrip(*c) : std::chrono::nanoseconds::zero());
    });
    auto session = co_await tlsHandshakeOver(strand, std::move(watched), local, remote, tls, ctx, "", std::move(to));
    if (!session || !place->Leave()) co_return;
    std::unique_ptr<Carrier> carrier = std::move(*session);
    {
      std::lock_guard lock(handle->mu);
      handle->closeSession = tlsCarrierCloser(*carrier);
    }
    auto info = tlsInfoOf(*carrier);
    if (!info || info->alpn != kWSInnerALPN || info->peerLeafDER.empty() || !serverNameFits(info->serverName)) {
      co_return;
    }
    if (auto deadline = ctx.Deadline()) {
      carrier->SetDeadline(*deadline);
    }
    asio::const_buffer banner(kWSInnerBanner.data(), kWSInnerBanner.size());
    if (!co_await carrier->WriteAll(std::span(&banner, 1)) || ctx.Done()) co_return;
    cancel();
    carrier->SetDeadline(Deadline{});
    // Refused only once the listener has closed; the queue has room for
    // every slot.
    if (core->Deliver(carrier)) exit.handedOver = true;
  }
};

base::Result<std::unique_ptr<WSInnerTLSListener>> ListenWSInnerTLS(ExecutorSource executors,
                                                                   const base::Context& ctx, std::string_view address,
                                                                   const TLSConfig& tlsConfig,
                                                                   WSInnerTLSOptions options) {
  auto opts = options.normalized();
  if (!opts) return base::Fail(opts.error());
  auto opened = openHTTPListener(std::move(executors), ctx, address, tlsConfig, opts->PeerPins, kWSInnerALPN, true,
                                 opts->AcceptQueue, opts->MaxConnectionsPerIP, "transport: WS inner TLS listen");
  if (!opened) return base::Fail(opened.error());
  auto impl = std::make_shared<WSInnerTLSListener::Impl>();
  impl->core = std::move(opened->core);
  impl->options = std::move(*opts);
  impl->tls = std::move(opened->tls);
  impl->core->Serve(
      [impl](Strand strand, tcp::socket sock, connSlot slot, std::shared_ptr<UnprovenPlace> place) {
        return impl->serve(strand, std::move(sock), std::move(slot), std::move(place));
      },
      impl->options.HandshakeTimeout);
  return std::make_unique<WSInnerTLSListener>(impl->core);
}

}  // namespace korvane::transport
