// Wake-up lists for coroutines confined to one strand.
//
// Internal to the multiplexer and its carriers. A waiter checks its condition
// and starts waiting with no suspension in between, so on a strand no
// notification can fall between the check and the wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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
  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;
  // A list that goes away with waiters on it lets them go as cancelled, so
  // no coroutine is left suspended for ever.
  ~Waiters() {
    for (Entry* e : list_) wake(e, WaitOutcome::Cancelled);
  }

  void NotifyAll() {
    auto list = std::move(list_);
    list_.clear();
    for (Entry* e : list) wake(e, WaitOutcome::Notified);
  }
  // Wakes the longest waiting one only: for a resource that frees a little
  // at a time, so that hundreds of waiters do not all wake for it.
  void NotifyOne() {
    if (list_.empty()) return;
    Entry* e = list_.front();
    list_.pop_front();
    wake(e, WaitOutcome::Notified);
  }
  bool Empty() const { return list_.empty(); }

  // Waits for a notification, the deadline, or the Asio cancellation of the
  // calling coroutine. Must run on the strand that owns this list.
  asio::awaitable<WaitOutcome> Wait(std::optional<Clock::time_point> deadline = std::nullopt) {
    if (deadline) co_return co_await waitUntil(*deadline);
    // Without a deadline no timer is needed: the handler itself waits in the
    // list, and a notification posts it. This is the hot path of every
    // stream read and write.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(WaitOutcome)>(
        [this](auto handler) {
          auto owned = std::make_unique<Entry>();
          Entry* e = owned.get();
          e->self = std::move(owned);
          e->slot = asio::get_associated_cancellation_slot(handler);
          e->executor = asio::get_associated_executor(handler);
          e->handler = std::move(handler);
          e->pos = list_.insert(list_.end(), e);
          if (e->slot.is_connected()) {
            e->slot.template emplace<CancelHandler>(this, e);
          }
        },
        asio::use_awaitable);
  }

 private:
  struct Entry {
    std::move_only_function<void(WaitOutcome)> handler;
    asio::any_io_executor executor;  // where the handler runs
    asio::cancellation_slot slot;
    std::list<Entry*>::iterator pos;
    asio::steady_timer* timer = nullptr;  // deadline waits
    bool notified = false;
    // A deadline waiter's entry has left the list (woken, or the list is
    // gone): its frame must not touch the list again.
    bool unlisted = false;
    // A waiter without a deadline owns its entry until it is woken; a
    // deadline waiter's entry lives in its own frame.
    std::unique_ptr<Entry> self;
  };

  struct CancelHandler {
    Waiters* self;
    Entry* e;
    void operator()(asio::cancellation_type type) {
      if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
      self->list_.erase(e->pos);
      wake(e, WaitOutcome::Cancelled);
    }
  };

  // Completes a waiter that has left the list. Deadline waiters own their
  // entry; the others' entries are freed here.
  static void wake(Entry* e, WaitOutcome outcome) {
    if (e->timer) {
      e->unlisted = true;
      e->notified = outcome == WaitOutcome::Notified;
      e->timer->cancel();
      return;
    }
    if (e->slot.is_connected()) e->slot.clear();
    auto h = std::move(e->handler);
    auto ex = std::move(e->executor);
    std::unique_ptr<Entry> done = std::move(e->self);
    done.reset();
    asio::post(ex, [h = std::move(h), outcome]() mutable { h(outcome); });
  }

  asio::awaitable<WaitOutcome> waitUntil(Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    Entry e;
    e.timer = &timer;
    e.pos = list_.insert(list_.end(), &e);
    // The entry lives in this frame: it leaves the list with it, also when
    // the frame is destroyed while it waits (an io_context torn down with
    // the wait pending), so the list never holds a freed entry.
    struct Unlist {
      std::list<Entry*>& list;
      Entry& e;
      ~Unlist() {
        if (!e.unlisted) list.erase(e.pos);
        e.unlisted = true;
      }
    } unlist{list_, e};
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (e.notified) co_return WaitOutcome::Notified;
    if (!ec) co_return WaitOutcome::TimedOut;
    co_return WaitOutcome::Cancelled;
  }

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
