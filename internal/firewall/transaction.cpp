/*
 * Carries an approved network plan onto the host one operation at a time and writes a journal
 * around every step, so that a run cut short can still be undone from disk. Apply validates, takes
 * the mutation lock, settles leftovers, runs the operations and hands back a Transaction that
 * keeps the lock until DetachPending or Rollback. Progress lives in r_.Applied and r_.Pending,
 * which the journal mirrors and rollbackLocked walks backwards. DeadlineTimer undoes the change if
 * the owning process neither detaches nor rolls back in time. CommitPending works from the journal
 * alone and marks it committed after a last inspection.
 */
#include "internal/firewall/transaction.hpp"

#include <condition_variable>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/rollback_clock.hpp"

namespace korvane::firewall {

// The in-process deadline timer of a pending transaction: a thread that,
// once the deadline has passed and Apply has returned (Arm), calls `fire`
// unless stopped first. Its owner may be destroyed from inside `fire`.
class DeadlineTimer {
 public:
  // The thread starts in the constructor body, not in the initializer list, so the mutex, the
  // flags and fire_ are all built before loop can read them.
  DeadlineTimer(std::chrono::steady_clock::time_point when, std::function<void()> fire) : fire_(std::move(fire)) {
    thread_ = std::thread([this, when] { loop(when); });
  }
  // Destruction from another thread waits for a running `fire` to finish. The timer's own thread
  // gets here when `fire` drops the last reference to the owner; joining itself would be an error,
  // so it detaches instead.
  ~DeadlineTimer() {
    Stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // destroyed from inside `fire`: the thread touches nothing of this object any more
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Arming early does not bring the deadline forward: the notify wakes the first wait in loop,
  // which checks just stopped_ and goes back to sleep until `when`.
  void Arm() {
    std::lock_guard lock(m_);
    armed_ = true;
    cv_.notify_all();
  }
  // Sets a flag and returns without waiting for the thread, so it may be called from inside `fire`
  // or while holding a mutex that `fire` needs. A `fire` that has already been started is not
  // recalled.
  void Stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  void loop(std::chrono::steady_clock::time_point when) {
    std::function<void()> fire;
    {
      std::unique_lock lock(m_);
      // Two waits in a row: first for the deadline, then for Arm. If the deadline passes while
      // Apply is still running, the thread parks in the second wait and fires as soon as Arm is
      // called. Stop ends either wait.
      cv_.wait_until(lock, when, [&] { return stopped_; });
      cv_.wait(lock, [&] { return stopped_ || armed_; });
      if (stopped_) return;
      // Copied to the thread's stack because `fire` may destroy this object, and fire_ with it,
      // while the call is still running. The lock is dropped before the call, since the
      // destructor's Stop takes m_ on this same thread and would deadlock.
      fire = fire_;
    }
    fire();
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool stopped_ = false;
  std::function<void()> fire_;
  std::thread thread_;
};

namespace {

const base::Error ErrParameters("network transaction parameters are invalid");
const base::Error ErrPlanFromFuture(
    "network plan was created more than one minute ahead of this host's clock; make the plan again on this host");
const base::Error ErrApprovalMismatch("explicit approval does not match this exact network plan");
// Reported by Apply's second look at plan and approval, after the lock and recovery;
// ErrExpiredDuringPreflight belongs to the third look, after the preflight. The distinct texts
// show how far an attempt got before time ran out.
const base::Error ErrExpiredDuringRecovery("network plan or exact approval expired during recovery");
const base::Error ErrDeadlineBeforeApply("network mutation deadline expired before apply");
const base::Error ErrLegacyCommitted(
    "legacy committed network policy must be removed with the exact network remove command before installing this release");
const base::Error ErrCommittedDiffers(
    "committed network resources differ from the approved candidate plan; exact removal or replacement is required");
const base::Error ErrExpiredDuringPreflight("network plan, approval, or rollback deadline expired during preflight");
const base::Error ErrDeadlineBeforeOperations("network transaction rollback deadline expired before apply");
const base::Error ErrProductionCannotVerify("production network runner cannot verify exact aggregate state after apply");
const base::Error ErrNotPending("network transaction is not fully applied and pending");
const base::Error ErrDeadlinePassed("network transaction rollback deadline has expired or is unverifiable");
const base::Error ErrJournalStateInvalid("network journal state is invalid");
const base::Error ErrCommitParameters("network pending-commit parameters are invalid");
const base::Error ErrNoPendingJournal("network pending journal does not exist");
const base::Error ErrOtherInstance("network journal belongs to another instance");
const base::Error ErrOtherConfiguration("network pending journal does not match the exact candidate configuration");
const base::Error ErrPendingExpired("network pending journal rollback deadline has expired");
const base::Error ErrNotFullyApplied("network journal is not a fully applied pending transaction");
const base::Error ErrCannotVerifyBeforeCommit("network runner cannot verify exact aggregate state before pending commit");
const base::Error ErrExpiredDuringInspection("network pending journal rollback deadline expired during final inspection");
const base::Error ErrWallClockStepped(
    "network commit refused: this host's wall clock was stepped during the trial: it is past the rollback deadline "
    "that the boot clock has not reached; set the clock right, then plan and apply again");

// The boot clock keeps the deadline of a trial; a wall clock past it while
// the boot clock is not was stepped ahead, and would cut the commit's own
// checks short.
bool wallClockSteppedAhead(const JournalEntry& e, Time now) {
  const bool bootClocked = !e.legacyUntrustedClock && !(e.RollbackBootID.empty() && e.RollbackUptimeNanos == 0);
  return bootClocked && now >= e.RollbackAt;
}

}  // namespace

std::optional<base::Error> optionalError(const base::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

base::Error joinPresent(std::vector<std::optional<base::Error>> errs) { return *base::Join(std::move(errs)); }

// The cast fixes the unit, because the tick of system_clock differs between standard libraries.
Time nowUTC() {
  return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()));
}

// Turns a wall time into a steady clock time through the time left: a deadline 30 s ahead becomes
// steady now + 30 s. Later wall clock steps therefore do not move the end of the context. A
// deadline already past gives a negative remainder and a context that is over from the start.
std::pair<base::Context, base::CancelFunc> contextUntil(const base::Context& ctx, Time deadline) {
  const auto remaining = deadline - nowUTC();
  return base::WithDeadline(ctx, std::chrono::steady_clock::now() +
                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining));
}

Transaction::Transaction(Record record) : r_(std::move(record)) {}

// Defined here because the header only declares DeadlineTimer, and unique_ptr needs the whole type
// to delete it. The timer goes first, while the other members still exist.
Transaction::~Transaction() { timer_.reset(); }

// Applied and Pending come over as journaled, so rollbackLocked on the result picks up at the step
// where the earlier process stopped.
std::shared_ptr<Transaction> Transaction::FromJournal(const JournalEntry& e, std::shared_ptr<Runner> runner,
                                                      std::string journalPath) {
  Record r;
  r.Plan = e.Plan;
  r.Runner = std::move(runner);
  r.JournalPath = std::move(journalPath);
  r.Applied = e.Applied;
  r.Pending = e.Pending;
  r.RollbackAt = e.RollbackAt;
  r.RollbackBootID = e.RollbackBootID;
  r.RollbackUptimeNanos = e.RollbackUptimeNanos;
  r.LegacyPlan = e.LegacyPlan;
  return std::make_shared<Transaction>(std::move(r));
}

bool Transaction::ReusedCommitted() {
  std::lock_guard lock(mu_);
  return reused_;
}

bool Transaction::ReusedChanged() {
  std::lock_guard lock(mu_);
  return reused_ && reusedChanged_;
}

void Transaction::releaseLock() { lock_.Release(); }

// Signals the timer but does not destroy it. Callers hold mu_, which the timer's callback also
// takes, so joining here could deadlock; the rollback may even be running on the timer's own
// thread.
void Transaction::stopTimer() {
  if (timer_) timer_->Stop();
}

// Writes the whole of r_ as one new entry, so callers must update Applied and Pending before the
// call. It takes no lock itself: callers hold mu_, or are Apply before the timer is armed.
base::Result<void> Transaction::writeJournal(std::string_view state, Time now) {
  JournalEntry e;
  e.Schema = 2;
  e.Plan = r_.Plan;
  e.State = std::string(state);
  e.Applied = r_.Applied;
  e.Pending = r_.Pending;
  e.RollbackAt = r_.RollbackAt;
  e.RollbackBootID = r_.RollbackBootID;
  e.RollbackUptimeNanos = r_.RollbackUptimeNanos;
  e.UpdatedAt = now;
  e.LegacyPlan = r_.LegacyPlan;
  return writeJournalEntry(r_.JournalPath, e);
}

// The mutation lock is released even when the undo fails, so that a later recovery can take it and
// continue from the journal. On a transaction already done this undoes nothing and succeeds.
base::Result<void> Transaction::Rollback(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  auto result = rollbackLocked(ctx, nowUTC());
  releaseLock();
  return result;
}

// The undo for failures inside Apply. It leaves the mutation lock alone, as Apply's guard releases
// it on return, and sets timerMuted_ under mu_, where the timer's callback reads it before
// starting a rollback of its own.
base::Result<void> Transaction::abortApply(const base::Context& ctx, Time now) {
  std::lock_guard lock(mu_);
  timerMuted_ = true;
  stopTimer();
  return rollbackLocked(ctx, now);
}

// Undoes the operation in doubt first, then the confirmed ones from last to first. With Applied =
// 2 and Pending = 3 the order is Operations[2], [1], [0]. Progress is stored in r_ after each step
// and done_ is set only at the very end, so a second call after a failure resumes at the step that
// failed. The caller must hold mu_ if the transaction is shared; its context is ignored on
// purpose.
base::Result<void> Transaction::rollbackLocked(const base::Context&, Time now) {
  if (done_) return {};
  stopTimer();
  // When even the first write fails (a full disk), the undo still runs: the
  // interception must not stay live because its record could not be
  // updated. The inspection of every operation is what proves each step;
  // the journal then catches up as far as it can, and a later recovery of
  // the unchanged journal finds the undone objects absent.
  const auto first = writeJournal(kStateRollingBack, now);
  const bool journalBroken = !first;
  // Reaches the caller only together with a later failure. If every undo step, the closing write
  // and the removal succeed, the rollback counts as successful in spite of it.
  const std::optional<base::Error> firstError = optionalError(first);
  auto checkpoint = [&](std::string_view state) -> std::optional<base::Error> {
    auto w = writeJournal(state, nowUTC());
    if (journalBroken) return std::nullopt;  // already reported; keep undoing
    return optionalError(w);
  };
  // Records that the undo stopped early. Applied and Pending still name the step that failed,
  // because they are moved on only after a step succeeds.
  auto failed = [&]() -> std::optional<base::Error> {
    auto w = writeJournal(kStateRollbackFailed, nowUTC());
    return journalBroken ? std::nullopt : optionalError(w);
  };

  auto [rctx, release] = boundedRollbackContext();
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } releaseOnReturn{release};
  Runner& runner = *r_.Runner;
  const RunOptions options{r_.LegacyPlan};

  if (r_.Pending != 0) {
    // Pending counts from one, with 0 for "none in flight", hence the - 1: Pending = 3 is
    // Operations[2]. Its command may or may not have taken effect, so it goes through the check
    // for unconfirmed operations and not through rollbackExactOperation.
    const Operation& op = r_.Plan.Operations[static_cast<std::size_t>(r_.Pending - 1)];
    if (auto ok = rollbackUnconfirmedOperation(rctx, runner, op, options); !ok) {
      auto w = failed();
      return base::Fail(joinPresent({firstError,
                                base::Wrapf(ok.error(), "refuse unconfirmed network rollback {}: {}",
                                            base::Quote(op.Description), ok.error()),
                                w}));
    }
    r_.Pending = 0;
    // With a journal that worked at the start, a failed checkpoint stops the undo: going on would
    // leave the disk record behind the real state.
    if (auto w1 = checkpoint(kStateRollingBack)) {
      auto w2 = failed();
      return base::Fail(joinPresent({base::Wrapf(*w1, "checkpoint absent unconfirmed network operation: {}", *w1), w2}));
    }
  }
  for (std::int64_t b = r_.Applied - 1; b >= 0; --b) {
    const Operation& op = r_.Plan.Operations[static_cast<std::size_t>(b)];
    if (auto ok = rollbackExactOperation(rctx, runner, op, options); !ok) {
      auto w = failed();
      return base::Fail(joinPresent(
          {firstError,
           base::Wrapf(ok.error(), "rollback network operation {}: {}", base::Quote(op.Description), ok.error()), w}));
    }
    // b operations remain in place after Operations[b] is undone; the last pass leaves 0.
    r_.Applied = b;
    if (auto w1 = checkpoint(kStateRollingBack)) {
      auto w2 = failed();
      return base::Fail(joinPresent({base::Wrapf(*w1, "checkpoint network rollback progress: {}", *w1), w2}));
    }
  }
  // The final state is written before the file is removed, so a crash or a failed removal leaves a
  // journal that says the undo is complete. This write must succeed even if the first one did not.
  if (auto w = writeJournal(kStateRolledBack, nowUTC()); !w) {
    return base::Fail(joinPresent({firstError, w.error()}));
  }
  if (auto removed = removeJournalDurably(r_.JournalPath); !removed) {
    return base::Fail(joinPresent(
        {firstError, base::Wrapf(removed.error(), "finalize network rollback journal: {}", removed.error())}));
  }
  done_ = true;
  return {};
}

base::Result<void> Transaction::DetachPending(Time now) {
  std::lock_guard lock(mu_);
  // Reused transactions fail here as well, since Apply hands them out with done_ set.
  if (done_ || r_.Applied != static_cast<std::int64_t>(r_.Plan.Operations.size()) || r_.Pending != 0) {
    return base::Fail(ErrNotPending);
  }
  auto expired = rollbackDeadlineExpired(r_.RollbackBootID, r_.RollbackUptimeNanos, r_.RollbackAt, now, false);
  // A deadline that cannot be checked is treated like one that has passed: the change is undone
  // rather than left pending without a known end.
  if (!expired || *expired) {
    auto rolled = rollbackLocked(base::Context::Background(), now);
    releaseLock();
    return base::Fail(joinPresent({ErrDeadlinePassed, expired ? std::nullopt : std::optional(expired.error()), optionalError(rolled)}));
  }
  // The state stays "applying" with all operations counted and none pending, which is exactly what
  // CommitPending asks for. If the write fails, the transaction keeps its lock and its running
  // timer, so the caller can still retry or roll back.
  if (auto w = writeJournal(kStateApplying, now); !w) return w;
  stopTimer();
  // A timer callback that was already waiting for mu_ will find done_ set and leave the detached
  // change alone.
  done_ = true;
  releaseLock();
  return {};
}

base::Result<std::shared_ptr<Transaction>> Apply(const base::Context& ctx, const PlanApproval& approval,
                                                 ApplyOptions o) {
  using std::chrono::hours;
  const Plan& plan = o.Plan;
  if (!o.Runner || o.JournalPath.empty() || o.JournalPath[0] != '/' || o.RollbackAt <= o.Now ||
      o.RollbackAt > o.Now + hours(1)) {
    return base::Fail(ErrParameters);
  }
  // A plan from a clock ahead is refused as such, however far ahead.
  if (plan.CreatedAt > o.Now + kPlanClockTolerance) return base::Fail(ErrPlanFromFuture);
  if (auto ok = validatePlan(plan, o.Now, false, Grammar::New); !ok) return base::Fail(ok.error());
  // Binds the approval to both the id and the hash, so a changed plan under the same id is
  // refused. An approval is still good at the exact instant of ExpiresAt.
  if (approval.PlanID != plan.ID || approval.PlanHash != plan.Hash || o.Now > approval.ExpiresAt) {
    return base::Fail(ErrApprovalMismatch);
  }
  // The lock comes before any look at the journal, so that recovery, the reuse decision and the
  // apply all act on the same state.
  auto lockPath = networkMutationLockPath(*o.Runner, o.JournalPath);
  if (!lockPath) return base::Fail(lockPath.error());
  auto lock = acquireNetworkMutationLock(*lockPath);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "acquire network mutation lock: {}", lock.error()));

  if (auto recovered = recoverLocked(ctx, o.Runner, o.JournalPath, plan.Instance, o.Now); recovered.Err) {
    return base::Fail(base::Wrapf(*recovered.Err, "recover prior network transaction: {}", *recovered.Err));
  }
  // Waiting for the lock and recovering may have taken long, so o.Now is stale; plan and approval
  // are checked again with a fresh clock.
  const Time t1 = nowUTC();
  if (!validatePlan(plan, t1, false, Grammar::New) || t1 > approval.ExpiresAt) {
    return base::Fail(ErrExpiredDuringRecovery);
  }
  const Time deadline = o.RollbackAt;
  if (deadline <= t1) return base::Fail(ErrDeadlineBeforeApply);
  auto journal = readJournal(o.JournalPath);
  if (!journal) return base::Fail(journal.error());

  if (*journal) {
    const JournalEntry& committed = **journal;
    // Once recovery has succeeded, a committed journal is the only kind accepted here; other
    // states are refused rather than overwritten.
    if (committed.State != kStateCommitted) return base::Fail(ErrJournalStateInvalid);
    if (auto ok = validateJournal(committed); !ok) return base::Fail(ok.error());
    if (committed.LegacyPlan) return base::Fail(ErrLegacyCommitted);
    // Reuse requires a completely applied plan of the same instance and owner with equivalent
    // operations. Plan id and hash may differ, so a newly made plan for an unchanged configuration
    // can reuse what is installed.
    if (committed.Applied != static_cast<std::int64_t>(committed.Plan.Operations.size()) ||
        committed.Plan.Instance != plan.Instance || committed.Plan.OwnerTag != plan.OwnerTag ||
        !networkOperationsEquivalent(committed.Plan.Operations, plan.Operations)) {
      return base::Fail(ErrCommittedDiffers);
    }
    auto [vctx, cancel] = contextUntil(ctx, deadline);
    auto verified = reconcileCommittedLocked(vctx, o.Runner, o.JournalPath, committed, plan, t1);
    cancel();
    if (verified.Err) {
      return base::Fail(base::Wrapf(*verified.Err, "verify or restore exact committed network resources: {}", *verified.Err));
    }
    Transaction::Record r;
    r.Plan = plan;
    r.Runner = o.Runner;
    r.JournalPath = o.JournalPath;
    auto tx = std::make_shared<Transaction>(std::move(r));
    // Marks the transaction as finished, so a Rollback on it does not touch the committed
    // resources. It gets no timer, and the mutation lock is not moved into it.
    tx->done_ = true;
    tx->reused_ = true;
    tx->reusedChanged_ = verified.Changed;
    return tx;
  }

  {
    // Nothing has been changed or journaled for this plan yet, so failures up to the first journal
    // write return without an undo.
    auto [pctx, cancel] = contextUntil(ctx, deadline);
    auto ok = preflightNetworkPlan(pctx, *o.Runner, plan);
    cancel();
    if (!ok) return base::Fail(base::Wrapf(ok.error(), "preflight network policy ownership: {}", ok.error()));
  }
  const Time t2 = nowUTC();
  if (!validatePlan(plan, t2, false, Grammar::New) || t2 > approval.ExpiresAt || deadline <= t2) {
    return base::Fail(ErrExpiredDuringPreflight);
  }
  // The boot id and uptime go into the journal, where a later process can judge the deadline
  // without relying on the wall clock alone.
  auto armed = armRollbackClock(deadline, nowUTC);
  if (!armed) return base::Fail(base::Wrapf(armed.error(), "arm network rollback monotonic deadline: {}", armed.error()));

  Transaction::Record r;
  r.Plan = plan;
  r.Runner = o.Runner;
  r.JournalPath = o.JournalPath;
  r.RollbackAt = deadline;
  r.RollbackBootID = armed->BootID;
  r.RollbackUptimeNanos = armed->UptimeNanos;
  auto tx = std::make_shared<Transaction>(std::move(r));
  tx->lock_ = std::move(*lock);
  // Every failure from here releases the lock as Apply returns.
  struct ReleaseOnFailure {
    std::shared_ptr<Transaction> tx;
    bool keep = false;
    ~ReleaseOnFailure() {
      if (!keep) tx->releaseLock();
    }
  } guard{tx};

  // The journal must be on disk before the first operation runs; otherwise a crash right after it
  // would leave a change with no record to undo it from.
  if (auto w = tx->writeJournal(kStateArmed, t2); !w) {
    return base::Fail(base::Wrapf(w.error(), "arm rollback journal: {}", w.error()));
  }
  // Measured again because the journal write took time too.
  const auto remaining = deadline - nowUTC();
  if (remaining < std::chrono::nanoseconds(1)) return base::Fail(ErrDeadlineBeforeOperations);
  auto [opctx, cancelOps] = contextUntil(ctx, deadline);
  struct CancelOnReturn {
    base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{cancelOps};

  // The callback holds a weak reference. A shared one would form a ring, transaction to timer to
  // callback to transaction, and the transaction would never be destroyed.
  std::weak_ptr<Transaction> weak = tx;
  tx->timer_ = std::make_unique<DeadlineTimer>(
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining),
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        bool muted = false;
        {
          std::lock_guard lock(self->mu_);
          muted = self->timerMuted_;
        }
        if (!muted) (void)self->Rollback(base::Context::Background());
      });

  // Apply changes r_ here without mu_. That holds only because the timer cannot fire before Arm,
  // which comes after the last change.
  for (std::size_t i = 0; i < plan.Operations.size(); ++i) {
    const Operation& op = plan.Operations[i];
    // Checks run before Pending is set, so a failed check rolls back the earlier operations and
    // leaves this one out.
    for (const Command& check : op.Checks) {
      if (auto ok = o.Runner->Run(opctx, check); !ok) {
        (void)tx->abortApply(ctx, nowUTC());
        return base::Fail(base::Wrapf(ok.error(), "check network operation {}: {}", base::Quote(op.Description), ok.error()));
      }
    }
    // Journals the intent before the command. For i = 2 the entry reads Applied = 2, Pending = 3;
    // a crash during the command then leaves the third operation on record as in doubt.
    tx->r_.Applied = static_cast<std::int64_t>(i);
    tx->r_.Pending = static_cast<std::int64_t>(i) + 1;
    if (auto w = tx->writeJournal(kStateApplying, nowUTC()); !w) {
      (void)tx->abortApply(ctx, nowUTC());
      return base::Fail(w.error());
    }
    if (auto ok = o.Runner->Run(opctx, op.Apply[0]); !ok) {
      std::optional<base::Error> boundary;
      // Example: if the third operation (i = 2) collides, Applied = 2 and Pending = 0, so the
      // rollback undoes Operations[1] and [0] and skips the foreign object. Any other error keeps
      // Pending = 3, as the command may have taken effect before it failed.
      if (base::Is(ok.error(), ErrNetworkResourceAlreadyExists)) {
        // The object in the way is not ours: the rollback must leave it alone.
        tx->r_.Applied = static_cast<std::int64_t>(i);
        tx->r_.Pending = 0;
        boundary = optionalError(tx->writeJournal(kStateApplying, nowUTC()));
      }
      auto rolled = optionalError(tx->abortApply(ctx, nowUTC()));
      return base::Fail(joinPresent(
          {base::Wrapf(ok.error(), "apply network operation {}: {}", base::Quote(op.Description), ok.error()),
           wrapOptionalError("persist collision-safe rollback boundary", boundary),
           wrapOptionalError("rollback failed network apply", rolled)}));
    }
    // The operation counts as confirmed from here. If the following write fails, abortApply still
    // undoes it, because r_ in memory already includes it.
    tx->r_.Applied = static_cast<std::int64_t>(i) + 1;
    tx->r_.Pending = 0;
    if (auto w = tx->writeJournal(kStateApplying, nowUTC()); !w) {
      (void)tx->abortApply(ctx, nowUTC());
      return base::Fail(w.error());
    }
  }

  // Each command succeeding is not enough: the result as a whole must match the plan. A runner
  // that cannot inspect is let through only if it is not a production runner.
  if (auto* inspector = runnerCapability<Inspector>(*o.Runner)) {
    auto state = inspector->Inspect(opctx, plan);
    std::optional<base::Error> failure;
    if (!state) {
      failure = state.error();
    } else if (*state != ResourceExact) {
      failure = base::Errorf("aggregate network state is {} instead of exact", static_cast<int>(*state));
    }
    if (failure) {
      auto rolled = optionalError(tx->abortApply(ctx, nowUTC()));
      return base::Fail(joinPresent({base::Wrapf(*failure, "verify exact network state after apply: {}", *failure),
                                wrapOptionalError("rollback failed network apply", rolled)}));
    }
  } else if (isProductionRunner(*o.Runner)) {
    auto rolled = optionalError(tx->abortApply(ctx, nowUTC()));
    return base::Fail(joinPresent({ErrProductionCannotVerify, wrapOptionalError("rollback failed network apply", rolled)}));
  }
  // From here the returned transaction owns the mutation lock, and the guard must no longer
  // release it.
  guard.keep = true;
  // Last step, as the callback may start at once if the deadline has passed meanwhile. By now the
  // changes to r_ are over, so a rollback on the timer thread sees the final progress.
  tx->timer_->Arm();
  return tx;
}

// Holds the mutation lock for the whole call, so no other transaction can change the journal
// between the checks and the write. It undoes nothing itself: a refusal leaves the journal as it
// was.
base::Result<bool> CommitPending(const base::Context& ctx, std::shared_ptr<Runner> runner, std::string_view journalPath,
                                 std::string_view instance, std::string_view configHash, Time now) {
  if (!runner || journalPath.empty() || journalPath[0] != '/' || !isInstanceName(instance) ||
      !isLowerHex64(configHash)) {
    return base::Fail(ErrCommitParameters);
  }
  auto lockPath = networkMutationLockPath(*runner, journalPath);
  if (!lockPath) return base::Fail(lockPath.error());
  auto lock = acquireNetworkMutationLock(*lockPath);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "acquire network pending-commit lock: {}", lock.error()));
  auto read = readJournal(journalPath);
  if (!read) return base::Fail(read.error());
  if (!*read) return base::Fail(ErrNoPendingJournal);
  const JournalEntry& e = **read;
  if (auto ok = validateJournal(e); !ok) return base::Fail(ok.error());
  if (e.Plan.Instance != instance) return base::Fail(ErrOtherInstance);
  if (e.Plan.ConfigHash != configHash) return base::Fail(ErrOtherConfiguration);
  const auto n = static_cast<std::int64_t>(e.Plan.Operations.size());
  // Asked before the deadline, since a committed entry keeps its old RollbackAt and would
  // otherwise be refused as expired. This makes a repeated commit harmless.
  if (e.State == kStateCommitted && e.Applied == n) return false;
  auto expired = rollbackDeadlineExpired(e.RollbackBootID, e.RollbackUptimeNanos, e.RollbackAt, now, e.legacyUntrustedClock);
  if (!expired) return base::Fail(base::Wrapf(expired.error(), "inspect network pending deadline: {}", expired.error()));
  if (*expired) return base::Fail(ErrPendingExpired);
  if (e.State != kStateApplying || e.Applied != n || e.Pending != 0) return base::Fail(ErrNotFullyApplied);
  // Must come after the deadline check and before the inspection: the inspection context ends at
  // RollbackAt by wall time and would be over before it began.
  if (wallClockSteppedAhead(e, now)) return base::Fail(ErrWallClockStepped);
  auto* inspector = runnerCapability<Inspector>(*runner);
  // Stricter than Apply: without an inspector there is no commit, whatever the kind of runner.
  if (inspector == nullptr) return base::Fail(ErrCannotVerifyBeforeCommit);
  {
    auto [ictx, cancel] = contextUntil(ctx, e.RollbackAt);
    auto state = inspector->Inspect(ictx, e.Plan);
    cancel();
    if (!state) {
      return base::Fail(base::Wrapf(state.error(), "inspect exact pending network state before commit: {}", state.error()));
    }
    if (*state != ResourceExact) {
      return base::Fail(base::Errorf("pending network state is {} instead of exact; commit refused", static_cast<int>(*state)));
    }
  }
  // The inspection may have used up the remaining time, so both clock checks are repeated with a
  // fresh time just before the commit is written.
  const Time t = nowUTC();
  auto again = rollbackDeadlineExpired(e.RollbackBootID, e.RollbackUptimeNanos, e.RollbackAt, t, e.legacyUntrustedClock);
  if (!again) {
    return base::Fail(base::Wrapf(again.error(), "recheck network pending deadline after inspection: {}", again.error()));
  }
  if (*again) return base::Fail(ErrExpiredDuringInspection);
  if (wallClockSteppedAhead(e, t)) return base::Fail(ErrWallClockStepped);
  JournalEntry committed = e;
  committed.State = std::string(kStateCommitted);
  committed.UpdatedAt = t;
  // This write is the commit. If it fails, the error is returned and the change is not reported as
  // permanent.
  if (auto w = writeJournalEntry(journalPath, committed); !w) return base::Fail(w.error());
  return true;
}

}  // namespace korvane::firewall
