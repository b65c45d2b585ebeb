// Context: the one way to cancel anything.
//
// A Context ends when it is cancelled, when its deadline passes, or when its
// parent ends. Code that waits registers an end-of-context hook (OnDone) and
// unregisters it when the wait is over; hooks run exactly once, on the thread
// that ended the context (or the deadline thread), outside any lock of the
// context itself, one after another in the order they were registered.
// Copies share one state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.hpp"

namespace korvane::base {

extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using HookId = std::uint64_t;

  // The root context: never ends.
  static Context Background();

  bool Done() const;
  // Canceled or DeadlineExceeded once ended, nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without a deadline; zero once passed).
  std::optional<Clock::duration> Remaining() const;

  // Runs `fn` once when the context ends; runs it at once, on this thread, if
  // it has ended already (and then returns 0). The id unregisters the hook.
  HookId OnDone(std::function<void()> fn) const;
  // Removes a hook that has not run yet. Returns false when it already ran or
  // is running; a hook running on another thread has returned by the time
  // this does, so the caller may then free whatever the hook uses. Called
  // from inside the running hook (directly or through what it calls), it
  // returns at once. Never call it while holding a lock the hook may take.
  bool Unregister(HookId id) const;

  // Blocks the calling thread until the context ends, or `timeout` passes.
  // Returns true when the context has ended.
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
};

// Ends its context with Canceled. Copyable; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The earlier of the parent's deadline and `deadline` applies.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Unregisters a hook when it goes out of scope (waiting for it when another
// thread is running it, as Unregister does).
class ScopedHook {
 public:
  ScopedHook(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~ScopedHook() { Release(); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
  // Unregisters now; true when the hook had not run.
  bool Release() {
    bool removed = id_ != 0 && ctx_.Unregister(id_);
    id_ = 0;
    return removed;
  }

 private:
  Context ctx_;
  Context::HookId id_;
};

}  // namespace korvane::base
