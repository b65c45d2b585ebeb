// The network transaction: an approved plan applied to the live kernel as a
// journaled change that becomes permanent only through an explicit commit,
// and otherwise disappears again: on any failure, at its rollback deadline
// (even across a reboot), and after a crash through recovery.
//
// Flow on the hub: Apply (takes the network mutation lock, recovers leftovers,
// reuses an equivalent committed plan or preflights, arms the deadline,
// journals and runs every step, verifies the result) -> ReusedCommitted ->
// DetachPending (leaves the change pending on disk, releases the lock) or
// Rollback; later, in another process, CommitPending. Recover, RecoverExpired
// and RemoveCommitted finish or undo a journal from the journal alone;
// ReconcileCommitted verifies a committed plan and reinstalls it when it has
// wholly disappeared.
//
// Rollback work never inherits the caller's cancellation and ends at the
// latest 20 s after it starts. Nothing is ever deleted that inspection has
// not proven to be this plan's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/firewall/journal.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/firewall/runner.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::firewall {

inline constexpr std::chrono::seconds kRollbackBudget{20};

// How far ahead of this host's clock a plan's creation time may lie when it
// is applied. A plan validates up to five minutes early, but one made by a
// clock that far ahead would leave a journal whose times run backwards.
inline constexpr std::chrono::minutes kPlanClockTolerance{1};

// The current wall time, UTC.
Time nowUTC();

struct ApplyOptions {
  firewall::Plan Plan;
  std::shared_ptr<firewall::Runner> Runner;
  std::string JournalPath;  // absolute
  Time RollbackAt{};        // (Now, Now + 1 h]
  Time Now{};
};

class DeadlineTimer;

class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Apply found an equivalent committed plan and applied nothing.
  bool ReusedCommitted();
  // With ReusedCommitted: whether verifying the committed plan reinstalled
  // resources that had disappeared.
  bool ReusedChanged();
  // Leaves a fully applied transaction pending on disk and releases the lock.
  base::Result<void> DetachPending(Time now);
  // Undoes the transaction and releases the lock.
  base::Result<void> Rollback(const base::Context& ctx);

  // Internal (shared by apply, recovery and restoration).
  struct Record {
    firewall::Plan Plan;
    std::shared_ptr<firewall::Runner> Runner;
    std::string JournalPath;
    std::int64_t Applied = 0;
    std::int64_t Pending = 0;
    Time RollbackAt{};
    std::string RollbackBootID;
    std::int64_t RollbackUptimeNanos = 0;
    bool LegacyPlan = false;
  };
  explicit Transaction(Record record);
  // A transaction rebuilt from a journal entry: no timer, no lock.
  static std::shared_ptr<Transaction> FromJournal(const JournalEntry& entry, std::shared_ptr<Runner> runner,
                                                  std::string journalPath);
  base::Result<void> rollbackLocked(const base::Context& ctx, Time now);
  base::Result<void> writeJournal(std::string_view state, Time now);
  void releaseLock();

 private:
  friend base::Result<std::shared_ptr<Transaction>> Apply(const base::Context&, const PlanApproval&, ApplyOptions);
  base::Result<void> abortApply(const base::Context& ctx, Time now);
  void stopTimer();

  std::mutex mu_;
  Record r_;
  std::unique_ptr<DeadlineTimer> timer_;
  transactionlock::Lock lock_;
  bool done_ = false;
  bool reused_ = false;
  bool reusedChanged_ = false;
  bool timerMuted_ = false;
};

// Applies the approved plan; on success the transaction is pending (holding
// the lock, its deadline timer running) or reused (done). On failure there is
// no transaction and everything applied has been rolled back.
base::Result<std::shared_ptr<Transaction>> Apply(const base::Context& ctx, const PlanApproval& approval,
                                                 ApplyOptions options);

// Commits a fully applied pending journal after an exact inspection; false
// when it was committed already.
base::Result<bool> CommitPending(const base::Context& ctx, std::shared_ptr<Runner> runner, std::string_view journalPath,
                                 std::string_view instance, std::string_view configHash, Time now);

// Recovery, expiry and removal: (changed, error). Changed is reported beside
// an error too, as the work may have gone part of the way.
struct LifecycleResult {
  bool Changed = false;
  std::optional<base::Error> Err;
};
LifecycleResult Recover(const base::Context& ctx, std::shared_ptr<Runner> runner, std::string_view journalPath,
                        std::string_view instance, Time now);
LifecycleResult RecoverExpired(const base::Context& ctx, std::shared_ptr<Runner> runner, std::string_view journalPath,
                               std::string_view instance, Time now);
LifecycleResult RemoveCommitted(const base::Context& ctx, std::shared_ptr<Runner> runner, std::string_view journalPath,
                                std::string_view instance, Time now);
LifecycleResult recoverLocked(const base::Context& ctx, const std::shared_ptr<Runner>& runner,
                              std::string_view journalPath, std::string_view instance, Time now);

// Committed-state restoration.
LifecycleResult ReconcileCommitted(const base::Context& ctx, std::shared_ptr<Runner> runner,
                                   std::string_view journalPath, const Plan& candidate, Time now);
LifecycleResult reconcileCommittedLocked(const base::Context& ctx, const std::shared_ptr<Runner>& runner,
                                         std::string_view journalPath, const JournalEntry& journal,
                                         const Plan& candidate, Time now);
LifecycleResult recoverRestorationLocked(const base::Context& ctx, const std::shared_ptr<Runner>& runner,
                                         std::string_view journalPath, bool expiredOnly, const JournalEntry& journal,
                                         Time now);

// The restoration journal beside the transaction journal (path + ".restore").
struct RestorationEntry {
  std::int64_t Schema = 0;
  firewall::Plan Plan;
  std::string State;  // "restoring" or "restore_failed"
  std::int64_t Applied = 0;
  std::int64_t Pending = 0;
  Time StartedAt{};
  Time RollbackAt{};
  std::string RollbackBootID;
  std::int64_t RollbackUptimeNanos = 0;
  Time UpdatedAt{};
};
std::string EncodeRestorationEntry(const RestorationEntry& entry);
base::Result<std::optional<RestorationEntry>> readRestorationEntry(std::string_view path);
// The restoration journal in a file's bytes, not validated.
base::Result<RestorationEntry> DecodeRestorationEntry(std::string_view bytes);
base::Result<void> validateRestorationEntry(const RestorationEntry& entry);
base::Result<void> writeRestorationEntry(std::string_view path, const RestorationEntry& entry);
base::Result<void> rollbackRestorationLocked(const base::Context& ctx, const std::shared_ptr<Runner>& runner,
                                             std::string_view restorationPath, RestorationEntry& entry);

// Single-operation rollback and its proofs.
base::Result<void> rollbackExactOperation(const base::Context& ctx, Runner& runner, const Operation& operation,
                                          RunOptions options = {});
base::Result<void> rollbackUnconfirmedOperation(const base::Context& ctx, Runner& runner, const Operation& operation,
                                                RunOptions options = {});
bool hasDurableExclusiveOwnershipNonce(const Operation& operation);
// A context that ignores the caller's cancellation and ends 20 s from now.
std::pair<base::Context, base::CancelFunc> boundedRollbackContext();

base::Result<void> preflightNetworkPlan(const base::Context& ctx, Runner& runner, const Plan& plan);
// "label: cause", wrapping the cause; nothing for nothing.
std::optional<base::Error> wrapOptionalError(std::string_view label, const std::optional<base::Error>& err);
// The error of a failed step; nothing for a step that succeeded.
std::optional<base::Error> optionalError(const base::Result<void>& r);
// The errors present among `errs`, joined; at least one must be present.
base::Error joinPresent(std::vector<std::optional<base::Error>> errs);

// The child of `ctx` that ends at wall time `deadline`.
std::pair<base::Context, base::CancelFunc> contextUntil(const base::Context& ctx, Time deadline);

}  // namespace korvane::firewall
