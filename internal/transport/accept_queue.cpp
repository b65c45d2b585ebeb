/*
 * Passes finished carriers and failure reports to Take callers through one bounded concurrent
 * channel. Put suspends while the channel is full, Report drops its message instead, and Take
 * races a receive against a timer that the caller's context cancels. Running coroutines hold the
 * state by their own shared pointer, so it can outlive the queue object. Close records its reason
 * before it ends the channel, so that a Take woken by it finds the error to return.
 */
#include "internal/transport/accept_queue.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tupled.hpp"

namespace korvane::transport {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// The result inside is move-only, so it travels by shared_ptr, which gives the channel a copyable
// message.
struct Delivery {
  base::Result<std::unique_ptr<Carrier>> result;
};
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Delivery>)>;

struct takeWait {
  explicit takeWait(Strand s) : timer(s) {}
  asio::steady_timer timer;
  bool ended = false;
};

}  // namespace

struct acceptQueue::State {
  State(asio::any_io_executor ex, std::size_t size) : executor(ex), channel(ex, size) {}
  asio::any_io_executor executor;
  Channel channel;
  std::mutex mu;
  std::optional<base::Error> why;  // set by the first Close

  base::Error endError() {
    std::lock_guard lock(mu);
    return why ? *why : ErrClosed;
  }

  // Empties the channel; the carriers in it close as they are dropped.
  void drain() {
    for (bool more = true; more;) {
      more = channel.try_receive([&](boost::system::error_code ec, std::shared_ptr<Delivery> d) {
        if (ec || !d) more = false;
      });
    }
  }
};

acceptQueue::acceptQueue(asio::any_io_executor executor, std::size_t size)
    : st_(std::make_shared<State>(executor, size)) {}

acceptQueue::~acceptQueue() { Close(); }

asio::awaitable<bool> acceptQueue::Put(std::unique_ptr<Carrier> carrier) {
  // From here on the coroutine uses only this pointer, so the queue may be destroyed during the
  // send; it must still exist when the coroutine first runs.
  auto st = st_;
  auto d = std::make_shared<Delivery>(Delivery{std::move(carrier)});
  auto [ec] = co_await st->channel.async_send(boost::system::error_code{}, d, tupled);
  co_return !ec;
}

void acceptQueue::Report(const base::Error& err) {
  auto d = std::make_shared<Delivery>(Delivery{base::Fail(recoverableAccept(err))});
  st_->channel.try_send(boost::system::error_code{}, std::move(d));
}

namespace {

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> takeOn(std::shared_ptr<acceptQueue::State> st, Strand strand,
                                                              base::Context ctx);

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> acceptQueue::Take(base::Context ctx) {
  // The strand guards this call's timer and ended flag; the channel does its own locking, so
  // parallel Takes need no common strand.
  Strand strand = makeStrand(st_->executor);
  co_return co_await asio::co_spawn(strand, takeOn(st_, strand, ctx), use_awaitable);
}

namespace {

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> takeOn(std::shared_ptr<acceptQueue::State> st, Strand strand,
                                                              base::Context ctx) {
  // Shared, because the handler posted by the hook may run after this coroutine has returned.
  auto wait = std::make_shared<takeWait>(strand);
  // The context ends the wait from any thread: through the strand, so that
  // the timer is touched by one thread at a time.
  base::ScopedHook hook(ctx, [wait, strand] {
    asio::post(strand, [wait] {
      wait->ended = true;
      wait->timer.cancel();
    });
  });
  // Cancelling a timer nobody waits on yet wakes nothing, so a context that has already ended is
  // answered here.
  if (wait->ended || ctx.Done()) co_return base::Fail(*ctx.Err());
  wait->timer.expires_at(asio::steady_timer::time_point::max());
  auto winner = co_await (st->channel.async_receive(tupled) || wait->timer.async_wait(tupled));
  if (winner.index() == 1) {
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    co_return base::Fail(st->endError());
  }
  auto [ec, d] = std::get<0>(std::move(winner));
  if (ec || !d) co_return base::Fail(st->endError());
  // A report leaves here too, as the error held in its result.
  co_return std::move(d->result);
}

}  // namespace

void acceptQueue::Close(std::optional<base::Error> why) {
  if (!st_) return;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->why) st_->why = why ? std::move(*why) : ErrClosed;
  }
  st_->channel.cancel();  // waiting connection tasks give up their carriers
  st_->drain();
  st_->channel.close();  // pending Takes end
  // Catches a carrier that a Put slipped in between the first drain and the close.
  st_->drain();
}

}  // namespace korvane::transport
