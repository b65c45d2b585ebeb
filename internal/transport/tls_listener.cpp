#include "internal/transport/tls_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/accept_retry.hpp"
#include "internal/base/client_hello_gate.hpp"
#include "internal/transport/accept_queue.hpp"
#include "internal/transport/net_address.hpp"
#include "internal/transport/tupled.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tls_engine.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;
using asio::use_awaitable;

base::Result<TLSOptions> normalizeListenerOptions(TLSOptions o) {
  using std::chrono::nanoseconds;
  if (o.HandshakeTimeout == nanoseconds::zero()) o.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (o.DialTimeout == nanoseconds::zero()) o.DialTimeout = kDefaultDialTimeout;
  if (o.KeepAlive == nanoseconds::zero()) o.KeepAlive = kDefaultKeepAlive;
  if (o.MaxHandshakesPerIP == 0) o.MaxHandshakesPerIP = kDefaultMaxHandshakesPerIP;
  if (o.MaxHandshakes == 0) o.MaxHandshakes = kDefaultMaxHandshakes;
  if (o.AcceptQueue == 0) o.AcceptQueue = kDefaultAcceptQueue;
  if (o.HandshakeTimeout < nanoseconds::zero()) {
    return base::Fail(base::Error("transport: TLS handshake timeout cannot be negative"));
  }
  if (o.MaxHandshakesPerIP < 1 || o.MaxHandshakesPerIP > kMaxHandshakesPerIPLimit || o.MaxHandshakes < 1 ||
      o.MaxHandshakes > 4096 || o.AcceptQueue < 1 || o.AcceptQueue > 1024) {
    return base::Fail(base::Error("transport: TLS listener limits are out of range"));
  }
  return o;
}

struct TLSListener::Impl : std::enable_shared_from_this<Impl> {
  Impl(ExecutorSource source, TLSOptions o, std::shared_ptr<TLSContext> t)
      : executors(std::move(source)),
        executor(executors()),
        acceptStrand(makeStrand(executor)),
        acceptor(acceptStrand),
        acceptPause(acceptStrand),
        options(std::move(o)),
        tls(std::move(t)),
        limiter(options.MaxHandshakesPerIP),
        queue(executor, static_cast<std::size_t>(options.AcceptQueue)),
        life(base::Context::Background()) {
    std::tie(life, stop) = base::WithCancel(base::Context::Background());
  }

  ExecutorSource executors;
  // Where the listener's own work runs.
  asio::any_io_executor executor;
  Strand acceptStrand;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;
  NetAddr addr;
  TLSOptions options;
  std::shared_ptr<TLSContext> tls;
  peerLimiter limiter;
  acceptQueue queue;
  // Ends with the listener; every handshake runs under a child of it.
  base::Context life;
  base::CancelFunc stop;
  std::atomic<int> handshakes{0};
  std::atomic<bool> closed{false};
  // Connections still waiting for their first record.
  base::ClientHelloGate hellos;

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    base::AcceptBackoff backoff;
    for (;;) {
      // Each connection lives on the io_context its executor belongs to,
      // and so do the carrier and the session that run over it.
      Strand connStrand = makeStrand(executors());
      auto [ec, sock] = co_await acceptor.async_accept(connStrand, tupled);
      if (ec) {
        const auto failure = base::ClassifyAcceptError(ec);
        if (failure == base::AcceptFailure::ConnectionGone) continue;
        if (failure == base::AcceptFailure::Temporary && !closed) {
          // Short of descriptors or memory: whoever floods the port must not
          // end the listener, nor make it spin.
          co_await base::PauseAccepting(acceptPause, backoff.Next());
          if (closed) co_return;
          continue;
        }
        // The listener's own close has already closed the queue.
        queue.Close(base::Errorf("accept tcp {}: {}", addr.String(), ec.message()));
        co_return;
      }
      backoff.Reset();
      boost::system::error_code rec;
      auto remote = sock.remote_endpoint(rec);
      if (rec) continue;  // already gone; the socket closes with this scope
      auto [release, admitted] = limiter.tryAcquire(tcpAddr(remote));
      if (!admitted) continue;
      // With every slot taken, the oldest connection that has not yet sent
      // its first record gives its slot up: a crowd of idle sockets must
      // not keep edges out.
      if (handshakes.fetch_add(1) >= options.MaxHandshakes && !hellos.Evict()) {
        handshakes.fetch_sub(1);
        release();
        continue;
      }
      sock.set_option(tcp::no_delay(true), rec);
      asio::co_spawn(connStrand, handshake(connStrand, std::move(sock), release), asio::detached);
    }
  }

  asio::awaitable<void> handshake(Strand strand, tcp::socket sock, peerLimiter::Release release) {
    auto self = shared_from_this();
    // The ClientHello deadline is shorter than the whole handshake's.
    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kClientHelloTimeout);
    if (options.HandshakeTimeout > std::chrono::nanoseconds::zero()) limit = std::min(limit, options.HandshakeTimeout);
    const auto hello = co_await hellos.Await(strand, sock, limit);
    if (hello != base::HelloOutcome::Complete) {
      release();
      handshakes.fetch_sub(1);
      if (life.Done()) co_return;
      if (hello == base::HelloOutcome::TimedOut) {
        queue.Report(base::WrapPrefix("transport: TLS handshake: no ClientHello in time", base::DeadlineExceeded));
      } else if (hello == base::HelloOutcome::Evicted) {
        queue.Report(base::Error("transport: TLS handshake: idle connection gave its slot to a newer one"));
      } else if (hello == base::HelloOutcome::Refused) {
        queue.Report(base::Error("transport: TLS handshake: empty first record"));
      } else {
        queue.Report(base::Error("transport: TLS handshake: connection closed before its ClientHello"));
      }
      co_return;
    }
    auto [hctx, cancel] = withOptionalTimeout(life, options.HandshakeTimeout);
    auto result = co_await tlsHandshake(strand, std::move(sock), tls, hctx, "");
    cancel();
    release();
    if (!result) {
      handshakes.fetch_sub(1);
      if (life.Done()) co_return;  // the listener is closing: no one to tell
      queue.Report(base::WrapPrefix("transport: TLS handshake", result.error()));
      co_return;
    }
    // Holds its global slot while it waits for room.
    co_await queue.Put(std::move(*result));
    handshakes.fetch_sub(1);
  }

  void close() {
    if (closed.exchange(true)) return;
    stop();
    queue.Close();
    asio::post(acceptStrand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
      self->acceptPause.cancel();
    });
  }
};

TLSListener::~TLSListener() {
  if (impl_) impl_->close();
}

const TLSOptions& TLSListener::Options() const { return impl_->options; }
int TLSListener::Handshakes() const { return impl_->handshakes.load(); }
NetAddr TLSListener::Addr() const { return impl_->addr; }

base::Result<void> TLSListener::Close() {
  impl_->close();
  return {};
}

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> TLSListener::Accept(base::Context ctx) {
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  if (impl_->closed) co_return base::Fail(ErrClosed);
  co_return co_await impl_->queue.Take(ctx);
}

base::Result<std::unique_ptr<TLSListener>> ListenTLS(ExecutorSource executors, const base::Context& ctx,
                                                     std::string_view address, const TLSConfig& tlsConfig,
                                                     TLSOptions options) {
  auto opts = normalizeListenerOptions(std::move(options));
  if (!opts) return base::Fail(opts.error());
  auto prepared = prepareServerTLS(&tlsConfig, opts->PeerPins, kTLSCarrierALPN);
  if (!prepared) return base::Fail(prepared.error());
  auto tls = TLSContext::New(*prepared, true);
  if (!tls) return base::Fail(tls.error());
  if (auto err = ctx.Err()) return base::Fail(base::WrapPrefix("transport: TLS listen", *err));

  auto impl = std::make_shared<TLSListener::Impl>(std::move(executors), *opts, *tls);
  if (auto r = listenTCP(impl->acceptor, address); !r) return base::Fail(base::WrapPrefix("transport: TLS listen", r.error()));
  boost::system::error_code ec;
  impl->addr = tcpAddr(impl->acceptor.local_endpoint(ec));
  asio::co_spawn(impl->acceptStrand, impl->acceptLoop(), asio::detached);
  return std::make_unique<TLSListener>(std::move(impl));
}

}  // namespace korvane::transport
