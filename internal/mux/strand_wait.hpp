// Wake-up lists for coroutines confined to one strand.
//
// Internal to the multiplexer and its carriers. A waiter checks its condition
// and starts waiting with no suspension in between, so on a strand no
// notification can fall between the check and the wait.
#pragma once

#include <chrono>
#include <list>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace korvane::mux::detail {

namespace asio = boost::asio;
// A strand over the io_context's own executor, not over any_io_executor: it
// then fits inside any_io_executor without a reference-counted heap copy
// (whose fence-based release ThreadSanitizer cannot follow).
using Strand = asio::strand<asio::io_context::executor_type>;

// The io_context behind an executor, or null when it belongs to another
// kind of execution context.
inline asio::io_context* IOContextOf(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<asio::io_context::executor_type>()) return &e->context();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return &s->get_inner_executor().context();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return IOContextOf(s->get_inner_executor());
  return nullptr;
}
using Clock = std::chrono::steady_clock;

enum class WaitOutcome { Notified, TimedOut, Cancelled };

class Waiters {
 public:
  struct Entry {
    asio::steady_timer* timer;
    bool notified = false;
  };

  void NotifyAll() {
    for (Entry* e : list_) {
      e->notified = true;
      e->timer->cancel();
    }
    list_.clear();
  }
  // Wakes the longest waiting one only: for a resource that frees a little
  // at a time, so that hundreds of waiters do not all wake for it.
  void NotifyOne() {
    if (list_.empty()) return;
    Entry* e = list_.front();
    list_.pop_front();
    e->notified = true;
    e->timer->cancel();
  }
  bool Empty() const { return list_.empty(); }

  // Waits for NotifyAll, the deadline, or the Asio cancellation of the
  // calling coroutine. Must run on the strand that owns this list.
  asio::awaitable<WaitOutcome> Wait(std::optional<Clock::time_point> deadline = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_at(deadline ? *deadline : Clock::time_point::max());
    Entry e{&timer};
    auto it = list_.insert(list_.end(), &e);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!e.notified) list_.erase(it);
    if (e.notified) co_return WaitOutcome::Notified;
    if (!ec) co_return WaitOutcome::TimedOut;
    co_return WaitOutcome::Cancelled;
  }

 private:
  std::list<Entry*> list_;
};

// The earlier of a context's deadline and `bound`.
inline std::optional<Clock::time_point> EarlierDeadline(const base::Context& ctx,
                                                        std::optional<Clock::time_point> bound) {
  auto d = ctx.Deadline();
  if (!d) return bound;
  if (!bound) return d;
  return std::min(*d, *bound);
}

}  // namespace korvane::mux::detail
