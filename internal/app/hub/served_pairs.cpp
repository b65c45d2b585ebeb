/*
 * Tracks which pairs the hub has or had and records admissions, with the file work of serving done
 * on one worker thread. Admitted keeps the latest admission of each pair in a map and posts a job
 * that takes the whole map and writes what changed. Had answers from memory and, on a miss, may
 * post a job that reads the pairs again. The flags recording_ and learning_ keep at most one job
 * of each kind in the queue.
 */
#include "internal/app/hub/served_pairs.hpp"

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "internal/app/common/pair_admissions.hpp"
#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/hub/pair_commands.hpp"
#include "internal/pairing/token_store.hpp"

namespace korvane::app::hub {

// ---- the worker ------------------------------------------------------------------

bool blockingWorker::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  // A refused job is dropped, so callers keep their own flag false on a refusal and post again
  // later.
  if (stopping_ || jobs_.size() >= kMaxQueued) return false;
  jobs_.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  // Settle waits on the same condition variable, so waking a single waiter could wake Settle and
  // leave the job lying.
  cv_.notify_all();
  return true;
}

void blockingWorker::Settle() {
  std::unique_lock lock(mu_);
  // A job leaves the queue before it runs, so an empty queue alone does not mean that its work is
  // done.
  cv_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void blockingWorker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Joined without the lock, because loop needs it to take and finish the remaining jobs. A job
  // must not call this: it would join its own thread.
  if (thread_.joinable()) thread_.join();
}

void blockingWorker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    // Jobs take the lock of servedPairs, while Admitted and Had call Post holding that lock.
    // Keeping mu_ during the job would let the two threads wait for each other.
    lock.unlock();
    job();
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

// ---- the pairs -------------------------------------------------------------------

servedPairs::servedPairs(std::string stateDir, std::function<SystemClock::time_point()> now,
                         std::function<Clock::time_point()> steadyNow)
    : stateDir_(std::move(stateDir)), now_(std::move(now)), steadyNow_(std::move(steadyNow)) {}

// Directory entries come first, so they have precedence over spent-token notes when kMaxKnown is
// reached. A directory that cannot be opened adds nothing, and the notes are still read.
std::set<std::string> servedPairs::learn() const {
  std::set<std::string> ids;
  const std::string root = common::HubPairsRoot(stateDir_);
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (ids.size() >= kMaxKnown) break;
      if (common::ValidStoredPairID(e->d_name)) ids.insert(e->d_name);
    }
    ::closedir(dir);
  }
  for (auto& id : pairing::SpentPairIDs(pairingTokenStoreRoot(stateDir_), kMaxKnown)) {
    if (ids.size() >= kMaxKnown) break;
    if (common::ValidStoredPairID(id)) ids.insert(std::move(id));
  }
  return ids;
}

void servedPairs::know(std::string id) {
  if (known_.size() < kMaxKnown) known_.insert(std::move(id));
}

void servedPairs::Learn() {
  // Read before the lock is taken, so that admissions do not wait for the disk.
  auto ids = learn();
  std::lock_guard lock(mu_);
  for (auto& id : ids) know(id);
  learnedAt_ = steadyNow_();
}

bool servedPairs::Had(std::string_view pairID) {
  std::lock_guard lock(mu_);
  if (known_.contains(pairID)) return true;
  const auto now = steadyNow_();
  // With the last look at 0 s, a miss at 59 s posts nothing and a miss at 60 s posts one. The
  // caller gets false either way; only a later call sees what was found.
  if (!learning_ && (!learnedAt_ || now - *learnedAt_ >= kLearnEvery)) {
    learning_ = worker_.Post([this] {
      auto ids = learn();
      std::lock_guard lock(mu_);
      for (auto& id : ids) know(id);
      learnedAt_ = steadyNow_();
      learning_ = false;
    });
  }
  return false;
}

void servedPairs::Admitted(const common::hubPair& pair) {
  const auto at = now_();
  std::lock_guard lock(mu_);
  const std::string& id = pair.Record.PairID;
  know(id);
  // A full map still takes a newer admission of a pair already waiting in it.
  if (!pending_.contains(id) && pending_.size() >= kMaxPending) return;
  pending_.insert_or_assign(id, admission{.edgeKeyHash = pair.Record.EdgeKeyHash, .at = at});
  if (!recording_) recording_ = worker_.Post([this] { record(); });
}

void servedPairs::record() {
  std::map<std::string, admission> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
    // Cleared in the same locked step as the swap: an admission arriving later lands in the new
    // map and posts its own job, where a flag cleared at the end would leave it waiting.
    recording_ = false;
  }
  // Once for the batch: admissions noted together saw the same pairs
  // published, as far as a record can tell.
  const auto published = common::lastPublishedPlace(stateDir_);
  std::vector<std::pair<std::string, admission>> inOrder(batch.begin(), batch.end());
  // The map is ordered by pair ID, but lastPairOf_ must end on the pair an edge used last. If one
  // edge came with pair_a at 40 s and pair_b at 30 s, pair_b is handled first and pair_a stays as
  // the last.
  std::stable_sort(inOrder.begin(), inOrder.end(), [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
  // Only what this run wrote is remembered, and within bounds: forgetting
  // costs a write, never a record that says less than it should.
  if (lastPairOf_.size() > kMaxPending || publishedIn_.size() > kMaxPending) {
    lastPairOf_.clear();
    publishedIn_.clear();
  }
  const std::string root = common::HubPairsRoot(stateDir_);
  for (const auto& [id, seen] : inOrder) {
    auto last = lastPairOf_.find(seen.edgeKeyHash);
    auto was = publishedIn_.find(id);
    if (last != lastPairOf_.end() && last->second == id && was != publishedIn_.end() && was->second == published) {
      continue;
    }
    if (was == publishedIn_.end()) {
      // A serve killed while it wrote this file left its temporary; this
      // serve, holding the serve lock, is the only writer.
      (void)common::SweepPrivateTemporaries(root + "/" + id + "/" + std::string(common::kPairAdmittedFile));
    }
    const common::pairAdmittedRecord r{.AdmittedAt = seen.at, .Published = published};
    if (!common::writePairAdmitted(root, id, r)) continue;  // the next admission tries again
    // Remembered only after a successful write; otherwise the next admission would be skipped as
    // already recorded.
    lastPairOf_[seen.edgeKeyHash] = id;
    publishedIn_[id] = published;
  }
}

}  // namespace korvane::app::hub
