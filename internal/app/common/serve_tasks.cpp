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

bool sessionRegistry::add(const std::shared_ptr<mux::Session>& session, std::function<void()> hook) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    sessions_.insert(session);
    ++workers_;
  }
  // Runs once, when the session ends (at once if it already has).
  session->Done().OnDone([this, session, hook = std::move(hook)] {
    if (hook) hook();
    std::lock_guard lock(mu_);
    sessions_.erase(session);
    if (--workers_ == 0) idle_.notify_all();
  });
  return true;
}

void sessionRegistry::closeAll() {
  std::vector<std::shared_ptr<mux::Session>> open;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    open.assign(sessions_.begin(), sessions_.end());
  }
  for (const auto& s : open) {
    asio::co_spawn(
        closer_, [s]() -> asio::awaitable<void> { (void)co_await s->CloseWithError(0, ""); }, asio::detached);
  }
  std::unique_lock lock(mu_);
  // A close is bounded by the sessions' close timeout; a session that still
  // has not ended after that is cut off without its close frame.
  if (!idle_.wait_for(lock, std::chrono::seconds(5), [&] { return workers_ == 0; })) {
    open.assign(sessions_.begin(), sessions_.end());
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
