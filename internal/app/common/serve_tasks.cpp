#include "internal/app/common/serve_tasks.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace korvane::app::common {

base::Result<transactionlock::Lock> takeServeLock(std::string_view role, const config::Config& cfg) {
  std::string dir = cfg.Node.StateDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto lock = transactionlock::Acquire(dir + "/" + std::string(kServeLockFile));
  if (!lock) {
    if (base::Is(lock.error(), transactionlock::ErrTransactionActive)) {
      return base::Fail(base::Wrap(
          lock.error(), fmt::format("{} app: another serve is already running with state directory {}", role, dir)));
    }
    return base::Fail(base::WrapPrefix(fmt::format("{} app: take serve lock", role), lock.error()));
  }
  return lock;
}

bool sessionRegistry::add(const std::shared_ptr<mux::Session>& session, std::function<void()> hook,
                          std::string owner) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    sessions_[session] = entry{std::move(owner), std::move(hook), false};
    ++workers_;
  }
  // Runs once, when the session ends (at once if it already has). The hook
  // is taken under the lock, so that it runs here or its place goes to a
  // displacing session, never both.
  session->Done().OnDone([this, session] {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      auto& e = sessions_.at(session);
      if (!e.hookTaken) hook = std::move(e.hook);
      e.hookTaken = true;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    sessions_.erase(session);
    if (--workers_ == 0) idle_.notify_all();
  });
  return true;
}

std::shared_ptr<mux::Session> sessionRegistry::displace(std::string_view owner, std::chrono::nanoseconds silence) {
  if (owner.empty() || silence <= std::chrono::nanoseconds::zero()) return nullptr;
  std::vector<std::shared_ptr<mux::Session>> candidates;
  {
    std::lock_guard lock(mu_);
    if (closing_) return nullptr;
    for (const auto& [session, e] : sessions_) {
      if (!e.hookTaken && e.owner == owner) candidates.push_back(session);
    }
  }
  // The sessions are asked outside the lock: a session may end, and so call
  // its watcher, while it holds a lock of its own.
  std::shared_ptr<mux::Session> quietest;
  auto longest = silence;
  for (const auto& c : candidates) {
    const auto silent = c->Silence();
    if (silent > longest) {
      longest = silent;
      quietest = c;
    }
  }
  if (!quietest) return nullptr;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(quietest);
  // Ended and given back meanwhile, or closeAll began: the caller has no place.
  if (closing_ || it == sessions_.end() || it->second.hookTaken) return nullptr;
  it->second.hookTaken = true;
  it->second.hook = nullptr;
  return quietest;
}

void sessionRegistry::closeAll() {
  std::vector<std::shared_ptr<mux::Session>> open;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (const auto& [s, e] : sessions_) open.push_back(s);
  }
  for (const auto& s : open) {
    asio::co_spawn(
        closer_, [s]() -> asio::awaitable<void> { (void)co_await s->CloseWithError(0, ""); }, asio::detached);
  }
  std::unique_lock lock(mu_);
  // A close is bounded by the sessions' close timeout; a session that still
  // has not ended after that is cut off without its close frame.
  if (!idle_.wait_for(lock, std::chrono::seconds(5), [&] { return workers_ == 0; })) {
    open.clear();
    for (const auto& [s, e] : sessions_) open.push_back(s);
    lock.unlock();
    for (const auto& s : open) s->Abort();
    lock.lock();
    idle_.wait(lock, [&] { return workers_ == 0; });
  }
}

std::size_t sessionRegistry::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void taskGroup::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void taskGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) zero_.notify_all();
}

void taskGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

int taskGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace korvane::app::common
