// What the serve loops of both programs share: the lock that allows one
// serve run per state directory, the registry of a run's live multiplexer
// sessions, which closes them all at shutdown, and a count of running tasks
// that a plain thread can wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/mux/session.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::common {

namespace asio = boost::asio;

// Where serve takes its lock: <state_dir>/serve.lock.
inline constexpr std::string_view kServeLockFile = "serve.lock";

// One serve run per state directory: a second one would overwrite the live
// one's status, and one edge would be served twice. `role` ("hub", "edge")
// begins the messages: "<role> app: another serve is already running with
// state directory <dir>", or "<role> app: take serve lock: %w". The lock is
// held until the result is destroyed.
base::Result<transactionlock::Lock> takeServeLock(std::string_view role, const config::Config& cfg);

// The registered sessions of the run. Thread-safe; no carrier I/O happens
// under its lock.
class sessionRegistry {
 public:
  // `closer` is where closeAll runs the sessions' close calls.
  explicit sessionRegistry(asio::any_io_executor closer) : closer_(std::move(closer)) {}

  // Registers the session and watches it: when it ends, `hook` runs once
  // (the caller's clean-up, such as giving a slot back) and the session is
  // forgotten. `owner` names the peer the session serves, proven before it
  // started (empty: none). False, doing nothing, once closeAll has begun.
  bool add(const std::shared_ptr<mux::Session>& session, std::function<void()> hook, std::string owner = {});
  // Takes the place of the session of `owner` that has read nothing for the
  // longest time, if that is more than `silence`: its hook will never run,
  // since what the hook would give back (a slot) now belongs to the caller,
  // and it is returned for the caller to end. Nothing when no session of
  // `owner` has been silent that long, when `owner` is empty or once
  // closeAll has begun.
  std::shared_ptr<mux::Session> displace(std::string_view owner, std::chrono::nanoseconds silence);
  // Closes every registered session (code 0, no message) and waits until
  // each one's watcher has run. Final: later adds are refused.
  void closeAll();
  std::size_t Size() const;

 private:
  struct entry {
    std::string owner;
    std::function<void()> hook;
    bool hookTaken = false;  // by the watcher, or by displace
  };

  asio::any_io_executor closer_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::shared_ptr<mux::Session>, entry> sessions_;
  int workers_ = 0;
  bool closing_ = false;
};

// Counts tasks and lets a plain thread wait for them all.
class taskGroup {
 public:
  void Add();
  void Done();
  void Wait();
  int Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace korvane::app::common
