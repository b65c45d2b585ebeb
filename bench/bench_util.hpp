// Shared set-up of the throughput benchmarks.
//
// The hub and the edge are separate programs on separate machines: each
// side of a measured pair runs on its own io_context and threads, as it
// would in its own process. KORVANE_BENCH_PIN=1 pins the threads to CPUs of
// the allowed set (the hub side first, then the edge side, then any helper
// threads); on some virtual machines that steadies the figures, on others it
// costs more than it saves, so threads are left free by default.
// KORVANE_BENCH_THREADS sets the io threads per side (default 1).
//
// Loopback rates on a shared machine swing from one round to the next, and
// a plain copy is bimodal on some virtual machines (about half or all of what
// it can do): every rate is measured in several rounds, each path back to
// back with its baseline. Two ratios are printed: the best round of each
// path against each other, and the median of the rounds' own ratios. A
// single round far above the rest pulls the first down, a bimodal baseline
// moves the second; a goal is checked against the lower of the two.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <latch>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace korvane::bench {

namespace asio = boost::asio;

inline int ThreadsPerSide() {
  const char* v = std::getenv("KORVANE_BENCH_THREADS");
  return v ? std::max(1, std::atoi(v)) : 1;
}

inline bool Pinning() {
  const char* v = std::getenv("KORVANE_BENCH_PIN");
  return v != nullptr && std::string_view(v) == "1";
}

// Pins the calling thread to CPUs [first, first+count) of the allowed set
// (wrapping around when the set is smaller).
inline void PinCurrentThread(int first, int count) {
  if (!Pinning()) return;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.empty()) return;
  cpu_set_t want;
  CPU_ZERO(&want);
  for (int i = 0; i < count; i++) CPU_SET(cpus[static_cast<std::size_t>(first + i) % cpus.size()], &want);
  pthread_setaffinity_np(pthread_self(), sizeof want, &want);
}

// Pins every one of the `threads` threads running `io` to CPUs
// [first, first+threads): each takes one task and holds until all have.
inline void PinPool(asio::io_context& io, int threads, int first) {
  auto all = std::make_shared<std::latch>(threads);
  std::vector<std::future<void>> done;
  for (int i = 0; i < threads; i++) {
    std::promise<void> p;
    done.push_back(p.get_future());
    asio::post(io, [all, first, threads, p = std::move(p)]() mutable {
      PinCurrentThread(first, threads);
      all->arrive_and_wait();
      p.set_value();
    });
  }
  for (auto& f : done) f.wait();
}

// One side of a measured pair: an io_context and its pinned threads.
class Side {
 public:
  Side(int threads, int firstCPU) : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { io.run(); });
    PinPool(io, threads, firstCPU);
  }
  ~Side() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Runs `aw` on `ex` and waits for its result.
template <typename T, typename Executor>
T Run(const Executor& ex, asio::awaitable<T> aw) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ex, std::move(aw), [p](std::exception_ptr e, T v) {
    if (e) {
      p->set_exception(e);
    } else {
      p->set_value(std::move(v));
    }
  });
  return f.get();
}

inline double Best(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The ratios of rates measured round by round (num[i] and den[i] back to
// back), summed up as the header says.
struct Ratio {
  double bestToBest = 0;
  double medianOfRounds = 0;
  double Goal() const { return std::min(bestToBest, medianOfRounds); }
};

inline Ratio RatioOf(const std::vector<double>& num, const std::vector<double>& den) {
  std::vector<double> rounds;
  for (std::size_t i = 0; i < num.size() && i < den.size(); i++) rounds.push_back(num[i] / den[i]);
  return {Best(num) / Best(den), Median(rounds)};
}

}  // namespace korvane::bench
