#include "internal/base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace korvane::base {

const Error Canceled("context canceled");
const Error DeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<HookId, std::function<void()>> hooks;
  HookId nextId = 1;
  // The hook that end() is running (0 between hooks) and the thread running
  // it: an Unregister from any other thread waits for it to return, so that
  // the caller may free what the hook uses.
  HookId running = 0;
  std::thread::id runner;
  // Parent link, so that the child's hook on the parent can be removed when
  // the child ends first.
  std::shared_ptr<State> parent;
  HookId parentHook = 0;

  bool isBackground = false;

  void end(const Error& why);
};

void Context::State::end(const Error& why) {
  std::unique_lock lock(mu);
  if (err) return;
  err = why;
  cv.notify_all();
  // Hooks are taken one at a time, so that one not yet run can still be
  // removed (by an earlier hook, say) and never runs. No hook is added from
  // here on: OnDone runs a late one at once.
  runner = std::this_thread::get_id();
  while (!hooks.empty()) {
    auto next = hooks.begin();
    running = next->first;
    std::function<void()> fn = std::move(next->second);
    hooks.erase(next);
    lock.unlock();
    fn();
    // What the hook holds goes before anyone waiting is let go.
    fn = nullptr;
    lock.lock();
    running = 0;
    cv.notify_all();
  }
  runner = std::thread::id();
  std::shared_ptr<State> p = std::move(parent);
  const HookId ph = parentHook;
  lock.unlock();
  if (p && ph != 0) Context(p).Unregister(ph);
}

namespace {

// One thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      q_.push(Entry{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
      // The thread needs waking only when it sleeps past this deadline; most
      // deadlines (one per connection being opened, say) fall after the one
      // it already waits for, and a wake-up per deadline is a thread hand-off
      // per connection.
      wake = when < sleepsUntil_;
    }
    if (wake) cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> s;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Contexts that are gone need no waking: drop them without sleeping
      // until their time.
      while (!q_.empty() && q_.top().s.expired()) q_.pop();
      if (q_.empty()) {
        sleepsUntil_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        sleepsUntil_ = Context::Clock::time_point::min();
        continue;
      }
      auto when = q_.top().when;
      if (Context::Clock::now() < when) {
        sleepsUntil_ = when;
        cv_.wait_until(lock, when);
        sleepsUntil_ = Context::Clock::time_point::min();
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (!s) continue;
      lock.unlock();
      s->end(DeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
  bool started_ = false;
  // When the thread's sleep ends (min while it is awake and will look at the
  // queue again before sleeping).
  Context::Clock::time_point sleepsUntil_ = Context::Clock::time_point::min();
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->isBackground = true;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

Context::HookId Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->err) {
      if (s_->isBackground) return 0;  // never runs; nothing to keep
      HookId id = s_->nextId++;
      s_->hooks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::Unregister(HookId id) const {
  if (id == 0) return false;
  std::unique_lock lock(s_->mu);
  if (s_->hooks.erase(id) > 0) return true;
  // A hook that removes itself (or is removed by a call it makes) is left to
  // finish; waiting for it on its own thread would never end.
  if (s_->running == id && s_->runner != std::this_thread::get_id()) {
    s_->cv.wait(lock, [&] { return s_->running != id; });
  }
  return false;
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->err.has_value(); });
}

void CancelFunc::operator()() const {
  if (s_) s_->end(Canceled);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = std::make_shared<Context::State>();
  auto pd = parent.Deadline();
  std::optional<Context::Clock::time_point> d = deadline;
  if (deadline == Context::Clock::time_point::max()) d.reset();
  if (pd && (!d || *pd < *d)) d = pd;
  s->deadline = d;
  std::weak_ptr<Context::State> weak = s;
  // A child's hook on its parent holds it weakly, so a forgotten child does
  // not keep its state alive through the parent.
  std::weak_ptr<Context::State> weakParent = parent.s_;
  Context::HookId ph = parent.OnDone([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (!c || !p) return;
    std::optional<Error> why;
    {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    if (why) c->end(*why);
  });
  {
    std::lock_guard lock(s->mu);
    if (ph != 0) {
      s->parent = parent.s_;
      s->parentHook = ph;
    }
  }
  bool ended;
  {
    // The parent's end may be ending this context on another thread already.
    std::lock_guard lock(s->mu);
    ended = s->err.has_value();
  }
  if (d && !ended) {
    if (Context::Clock::now() >= *d) {
      s->end(DeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*d, weak);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace korvane::base
