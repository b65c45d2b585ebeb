// What serve learns of the hub's pairs while it serves: which pair each
// edge's carriers are admitted with (recorded beside the pair's ledger, for
// the doctor: common/pair_admissions.hpp), and which pair IDs this hub has
// or once had (for the refusal lines: a claim of one of those is told apart
// from a claim of a made-up pair).
//
// Every file this needs is read and written on one thread of its own, never
// on a network thread: an admission only notes what happened, and a burst of
// admissions of one pair costs at most one write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/app/common/stored_pair.hpp"

namespace korvane::app::hub {

// One thread for file work, started by the first job (serve posts none
// before its network threads have given up their capabilities, so it
// inherits that), ended by Stop once the jobs posted before have run.
class blockingWorker {
 public:
  static constexpr std::size_t kMaxQueued = 64;

  blockingWorker() = default;
  ~blockingWorker() { Stop(); }
  blockingWorker(const blockingWorker&) = delete;
  blockingWorker& operator=(const blockingWorker&) = delete;

  // False, running nothing, once stopped or while kMaxQueued jobs wait.
  bool Post(std::function<void()> job);
  // Waits until the jobs posted before have run.
  void Settle();
  void Stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;  // a job is being run
  bool stopping_ = false;
  std::thread thread_;
};

class servedPairs {
 public:
  using SystemClock = std::chrono::system_clock;
  using Clock = std::chrono::steady_clock;
  // Pair IDs it keeps; beyond them a claim counts as one of a pair not known.
  static constexpr std::size_t kMaxKnown = 16384;
  // Admissions waiting to be recorded, one per pair; beyond them one is lost.
  static constexpr std::size_t kMaxPending = 4096;
  static constexpr std::chrono::minutes kLearnEvery{1};

  explicit servedPairs(std::string stateDir, std::function<SystemClock::time_point()> now = SystemClock::now,
                       std::function<Clock::time_point()> steadyNow = Clock::now);
  ~servedPairs() { Stop(); }
  servedPairs(const servedPairs&) = delete;
  servedPairs& operator=(const servedPairs&) = delete;

  // Reads now which pairs the hub has and which its spent-token notes name:
  // for the start of serve, on its own thread.
  void Learn();
  // A carrier of `pair` was admitted. On the admitting thread: the record
  // is written on the worker, and only when it changes what the pair's
  // record says (the edge came with another of its pairs before, or another
  // pair was published since), or first in this run.
  void Admitted(const common::hubPair& pair);
  // Whether this hub has, or once had, a pair of this ID as far as it knows:
  // the pairs it had when it last looked, those admitted in this run, and
  // those the spent-token notes name. A pair ID it does not know makes it
  // look again on the worker, at most once every kLearnEvery.
  bool Had(std::string_view pairID);

  // Waits until what was noted before is written (for tests).
  void Settle() { worker_.Settle(); }
  // Writes what is noted and ends the worker.
  void Stop() { worker_.Stop(); }

 private:
  struct admission {
    std::string edgeKeyHash;
    SystemClock::time_point at;
  };
  std::set<std::string> learn() const;
  void know(std::string id);  // under mu_
  void record();              // on the worker

  const std::string stateDir_;
  const std::function<SystemClock::time_point()> now_;
  const std::function<Clock::time_point()> steadyNow_;

  std::mutex mu_;
  std::set<std::string, std::less<>> known_;
  std::optional<Clock::time_point> learnedAt_;
  bool learning_ = false;
  std::map<std::string, admission> pending_;  // by pair ID
  bool recording_ = false;                    // a record() is posted

  // The worker's alone: what the records say, as this run wrote them.
  std::map<std::string, std::string> lastPairOf_;                    // by edge key hash
  std::map<std::string, std::optional<std::uint64_t>> publishedIn_;  // by pair ID

  blockingWorker worker_;  // last: stopped first, while the rest still stands
};

}  // namespace korvane::app::hub
