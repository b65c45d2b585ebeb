#include "internal/transport/http_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/accept_retry.hpp"
#include "internal/transport/net_address.hpp"
#include "internal/transport/tupled.hpp"
#include "internal/transport/tls_engine.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
asio::awaitable<void> closeAfterAnswer(Strand strand, base::ByteStream& conn, const base::Context& life) {
  asio::steady_timer linger(strand);
  linger.expires_after(std::chrono::milliseconds(500));
  {
    abortOnDone guard(life, strand, [&linger] { linger.cancel(); });
    co_await linger.async_wait(tupled);
  }
  conn.Close();
}

httpListenerCore::httpListenerCore(ExecutorSource executors, std::shared_ptr<connectionCapListener> tcp, int queue)
    : executors_(std::move(executors)),
      executor_(tcp->AcceptStrand().get_inner_executor()),
      tcp_(std::move(tcp)),
      queue_(executor_, static_cast<std::size_t>(queue)),
      life_(base::Context::Background()) {
  std::tie(life_, stop_) = base::WithCancel(base::Context::Background());
}

base::Result<std::shared_ptr<httpListenerCore>> httpListenerCore::Open(ExecutorSource executors,
                                                                       std::string_view address, int queue, int perIP,
                                                                       std::string_view listenPrefix) {
  auto tcp = std::make_shared<connectionCapListener>(executors(), queue, perIP, queue);
  if (auto r = tcp->Listen(address); !r) return base::Fail(base::WrapPrefix(listenPrefix, r.error()));
  return std::make_shared<httpListenerCore>(std::move(executors), std::move(tcp), 2 * queue);
}

void httpListenerCore::Serve(ConnectionHandler handler, std::chrono::nanoseconds handshakeTimeout) {
  const auto helloLimit =
      std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(base::kClientHelloTimeout), handshakeTimeout);
  // On the TCP listener's strand, where its socket and pause timer live.
  asio::co_spawn(tcp_->AcceptStrand(), serveLoop(shared_from_this(), std::move(handler), helloLimit), asio::detached);
}

asio::awaitable<void> httpListenerCore::serveConnection(std::shared_ptr<httpListenerCore> self,
                                                        ConnectionHandler handler, Strand strand, cappedConnection conn,
                                                        std::chrono::nanoseconds helloLimit) {
  // Nothing of a connection reaches Accept, so the end of one that never
  // said a word goes unreported.
  const auto hello = co_await self->tcp_->Unproven().Await(*conn.place, conn.sock, helloLimit);
  if (hello != base::HelloOutcome::Complete) co_return;
  // Called outside the co_await expression: GCC 12 destroys the temporaries
  // of a co_await full-expression (here the handler's arguments) twice.
  auto served = handler(strand, std::move(conn.sock), std::move(conn.slot), std::move(conn.place));
  co_await std::move(served);
}

asio::awaitable<void> httpListenerCore::serveLoop(std::shared_ptr<httpListenerCore> self, ConnectionHandler handler,
                                                  std::chrono::nanoseconds helloLimit) {
  for (;;) {
    // Each connection lives on the io_context its executor belongs to, and
    // so do the carrier and the session that run over it.
    Strand connStrand = makeStrand(self->executors_());
    auto conn = co_await self->tcp_->Accept(connStrand);
    if (!conn) {
      {
        std::lock_guard lock(self->mu_);
        if (!self->closed_ && !base::Is(conn.error(), ErrClosed)) self->terminal_ = conn.error();
      }
      self->queue_.close();  // Accept reports the end
      co_return;
    }
    asio::co_spawn(connStrand, serveConnection(self, handler, connStrand, std::move(*conn), helloLimit),
                   asio::detached);
  }
}

std::optional<std::uint64_t> httpListenerCore::Track(std::function<void()> closer) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  const std::uint64_t id = nextID_++;
  live_.emplace(id, std::move(closer));
  return id;
}

void httpListenerCore::Untrack(std::uint64_t id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

bool httpListenerCore::Deliver(std::unique_ptr<Carrier>& carrier) {
  std::lock_guard lock(mu_);
  if (closed_ || life_.Done()) return false;
  auto item = std::make_shared<std::unique_ptr<Carrier>>(std::move(carrier));
  if (queue_.try_send(boost::system::error_code{}, item)) return true;
  carrier = std::move(*item);
  return false;
}

base::Error httpListenerCore::endError() {
  std::lock_guard lock(mu_);
  if (terminal_ && !closed_) return *terminal_;
  return ErrClosed;
}

void httpListenerCore::drain() {
  for (bool more = true; more;) {
    more = queue_.try_receive([&](boost::system::error_code ec, std::shared_ptr<std::unique_ptr<Carrier>> c) {
      if (ec || !c) more = false;
      // A carrier dropped here closes with its owner.
    });
  }
}

void httpListenerCore::Close() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, closer] : live_) closers.push_back(std::move(closer));
    live_.clear();
  }
  stop_();
  tcp_->Close();
  queue_.cancel();
  drain();
  queue_.close();
  drain();
  // Outside the lock: a carrier's close hook may come back to Untrack.
  for (auto& closer : closers) closer();
}

struct httpListenerCore::acceptWait {
  explicit acceptWait(Strand s) : timer(s) {}
  asio::steady_timer timer;
  bool ended = false;
};

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> httpListenerCore::Accept(base::Context ctx) {
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  if (life_.Done()) co_return base::Fail(ErrClosed);
  Strand strand = makeStrand(executor_);
  co_return co_await asio::co_spawn(strand, acceptOn(shared_from_this(), strand, std::move(ctx)), use_awaitable);
}

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> httpListenerCore::acceptOn(
    std::shared_ptr<httpListenerCore> self, Strand strand, base::Context ctx) {
  auto wait = std::make_shared<acceptWait>(strand);
  // The context ends the wait from any thread: through the strand, so that
  // the timer is touched by one thread at a time. The listener's own end
  // closes the queue, which ends the wait too.
  // The hook holds the wait weakly: its closure may be destroyed on the
  // thread that ended the context, after this frame and even after the
  // io_context, and must not take the timer with it.
  base::ScopedHook hook(ctx, [weak = std::weak_ptr<acceptWait>(wait), strand] {
    asio::post(strand, [weak] {
      if (auto w = weak.lock()) {
        w->ended = true;
        w->timer.cancel();
      }
    });
  });
  if (wait->ended || ctx.Done()) co_return base::Fail(*ctx.Err());
  wait->timer.expires_at(asio::steady_timer::time_point::max());
  auto winner = co_await (self->queue_.async_receive(tupled) || wait->timer.async_wait(tupled));
  if (winner.index() == 1) {
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    co_return base::Fail(self->endError());
  }
  auto [ec, item] = std::get<0>(std::move(winner));
  if (ec || !item || !*item) co_return base::Fail(self->endError());
  std::unique_ptr<Carrier> carrier = std::move(*item);
  // Taken just as the caller or the listener ended: nobody will use it.
  if (ctx.Done() || self->life_.Done()) {
    carrier->Close();
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    co_return base::Fail(ErrClosed);
  }
  co_return carrier;
}

base::Result<httpListenerOpening> openHTTPListener(ExecutorSource executors, const base::Context& ctx,
                                                   std::string_view address, const TLSConfig& tlsConfig,
                                                   std::span<const PeerPin> pins, std::string_view alpn,
                                                   bool tls13Only, int queue, int perIP,
                                                   std::string_view listenPrefix) {
  auto prepared = prepareServerTLS(&tlsConfig, pins, alpn);
  if (!prepared) return base::Fail(prepared.error());
  if (tls13Only) prepared->MaxVersion = kTLS13;
  auto tls = TLSContext::New(*prepared, true);
  if (!tls) return base::Fail(tls.error());
  if (auto err = ctx.Err()) return base::Fail(base::WrapPrefix(listenPrefix, *err));
  auto core = httpListenerCore::Open(std::move(executors), address, queue, perIP, listenPrefix);
  if (!core) return base::Fail(core.error());
  return httpListenerOpening{std::move(*tls), std::move(*core)};
}

httpCoreListener::httpCoreListener(std::shared_ptr<httpListenerCore> core, std::function<void()> alsoClose)
    : core_(std::move(core)), alsoClose_(std::move(alsoClose)) {}

httpCoreListener::~httpCoreListener() { (void)Close(); }

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> httpCoreListener::Accept(base::Context ctx) {
  co_return co_await core_->Accept(std::move(ctx));
}

NetAddr httpCoreListener::Addr() const { return core_->Addr(); }

base::Result<void> httpCoreListener::Close() {
  core_->Close();
  if (alsoClose_) alsoClose_();
  return {};
}

}  // namespace korvane::transport
