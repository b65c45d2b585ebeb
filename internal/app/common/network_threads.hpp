// The network threads of a serving program: one io_context per thread.
//
// A carrier, its multiplexer session and the user connections it carries
// live on one io_context, so that their bytes never hop between threads
// (a hand-over costs a wake-up, the largest cost of the data path); work is
// spread by giving each new carrier the next io_context in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/transport/carrier.hpp"

namespace korvane::app::common {

namespace asio = boost::asio;

class NetworkThreads {
 public:
  // `count` io_contexts (at least 1); no thread runs until Start.
  explicit NetworkThreads(int count);
  // Stop, then the io_contexts go with whatever work they still hold: every
  // one drops its pending work before any is destroyed, since work left on
  // one may hold objects (a strand, a socket) of another.
  ~NetworkThreads();
  NetworkThreads(const NetworkThreads&) = delete;
  NetworkThreads& operator=(const NetworkThreads&) = delete;

  // One per CPU the process may run on, at least 2 and at most 16: the
  // CPUs of its affinity mask, or fewer when its control group's CPU quota
  // (cgroup v2 "cpu.max", the tightest of its own and its ancestors') allows
  // less. More threads than that would only take turns on the same CPUs.
  static int DefaultCount();
  // DefaultCount for a given CPU count, with the quota read from the
  // cgroup v2 hierarchy mounted at `cgroupRoot` for the process whose
  // membership file (/proc/<pid>/cgroup) is `membership`.
  static int CountFor(int cpus, const std::string& cgroupRoot, const std::string& membership);
  // The CPUs the calling thread may run on (its affinity mask).
  static int AllowedCPUs();

  // Starts one thread per io_context. Threads inherit the starting thread's
  // capabilities and signal mask: a caller that drops privileges does so
  // first.
  void Start();
  // Lets the remaining work run out for up to `grace`, then stops every
  // io_context and joins its thread. Repeatable.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  int Size() const { return static_cast<int>(contexts_.size()); }
  asio::io_context& Context(int i) { return *contexts_[static_cast<std::size_t>(i)]; }
  // The executor of the next io_context in turn. Thread-safe.
  asio::any_io_executor Next();
  // Every io_context's executor, one each: for listeners that accept on
  // every thread.
  std::vector<asio::any_io_executor> Executors();
  // A source of executors for listeners: Next in turn.
  transport::ExecutorSource Source();

 private:
  // An io_context whose pending work can be dropped ahead of its destruction.
  class OwnedContext : public asio::io_context {
   public:
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<OwnedContext>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace korvane::app::common
