#include "internal/transport/tls_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/client_hello_gate.hpp"
#include "internal/transport/accept_queue.hpp"
#include "internal/transport/connection_cap_listener.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tls_engine.hpp"

namespace korvane::transport {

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
        options(std::move(o)),
        tls(std::move(t)),
        capped(std::make_shared<connectionCapListener>(executor, options.MaxHandshakes, options.MaxHandshakesPerIP)),
        queue(executor, static_cast<std::size_t>(options.AcceptQueue)),
        life(base::Context::Background()) {
    std::tie(life, stop) = base::WithCancel(base::Context::Background());
  }

  ExecutorSource executors;
  // Where the listener's own work runs.
  asio::any_io_executor executor;
  TLSOptions options;
  std::shared_ptr<TLSContext> tls;
  // Its slots are the handshakes in progress (and the carriers waiting for
  // room in the queue); its per-address count, those in progress alone.
  std::shared_ptr<connectionCapListener> capped;
  acceptQueue queue;
  // Ends with the listener; every handshake runs under a child of it.
  base::Context life;
  base::CancelFunc stop;
  std::atomic<bool> closed{false};

  // This and handshake are spawned through a function object that holds the
  // listener: a spawned coroutine first runs later, when its caller may
  // already have dropped the listener.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // Each connection lives on the io_context its executor belongs to,
      // and so do the carrier and the session that run over it.
      Strand connStrand = makeStrand(executors());
      auto conn = co_await capped->Accept(connStrand);
      if (!conn) {
        // The listener's own close has already closed the queue.
        queue.Close(conn.error());
        co_return;
      }
      asio::co_spawn(
          connStrand,
          [self = shared_from_this(), connStrand, c = std::move(*conn)]() mutable {
            return self->handshake(connStrand, std::move(c));
          },
          asio::detached);
    }
  }

  asio::awaitable<void> handshake(Strand strand, cappedConnection conn) {
    // The ClientHello deadline is shorter than the whole handshake's.
    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kClientHelloTimeout);
    if (options.HandshakeTimeout > std::chrono::nanoseconds::zero()) limit = std::min(limit, options.HandshakeTimeout);
    const auto hello = co_await capped->Unproven().Await(*conn.place, conn.sock, limit);
    if (hello != base::HelloOutcome::Complete) {
      conn.slot.Release();
      if (life.Done()) co_return;
      if (hello == base::HelloOutcome::TimedOut) {
        queue.Report(base::WrapPrefix("transport: TLS handshake: no ClientHello in time", base::DeadlineExceeded));
      } else if (hello == base::HelloOutcome::Evicted) {
        queue.Report(base::Error("transport: TLS handshake: gave its slot to a waiting connection"));
      } else if (hello == base::HelloOutcome::Refused) {
        queue.Report(base::Error("transport: TLS handshake: empty first record"));
      } else {
        queue.Report(base::Error("transport: TLS handshake: connection closed before its ClientHello"));
      }
      co_return;
    }
    auto [hctx, cancel] = withOptionalTimeout(life, options.HandshakeTimeout);
    auto result = co_await tlsHandshakeUnproven(strand, std::move(conn.sock), tls, hctx, {}, *conn.place);
    cancel();
    conn.slot.ReleaseAddress();
    if (!result) {
      conn.slot.Release();
      if (life.Done()) co_return;  // the listener is closing: no one to tell
      queue.Report(base::WrapPrefix("transport: TLS handshake", result.error()));
      co_return;
    }
    // Holds its slot while it waits for room.
    co_await queue.Put(std::move(*result));
  }

  void close() {
    if (closed.exchange(true)) return;
    stop();
    queue.Close();
    capped->Close();
  }
};

TLSListener::~TLSListener() {
  if (impl_) impl_->close();
}

const TLSOptions& TLSListener::Options() const { return impl_->options; }
int TLSListener::Handshakes() const { return impl_->capped->Held(); }
NetAddr TLSListener::Addr() const { return impl_->capped->Addr(); }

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
  if (auto r = impl->capped->Listen(address); !r) return base::Fail(base::WrapPrefix("transport: TLS listen", r.error()));
  // On the TCP listener's strand, where its socket and pause timer live.
  asio::co_spawn(impl->capped->AcceptStrand(), [impl] { return impl->acceptLoop(); }, asio::detached);
  return std::make_unique<TLSListener>(std::move(impl));
}

}  // namespace korvane::transport
