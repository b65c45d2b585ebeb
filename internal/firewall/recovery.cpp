// Recovery, expiry and removal: finishing a journal from the journal alone,
// in a later process.
#include "internal/firewall/rollback_clock.hpp"
#include "internal/firewall/transaction.hpp"

namespace korvane::firewall {
namespace {

// Runs before the lock is taken, because withLock dereferences the runner at once. The emptiness
// test has to stand before journalPath[0], which must not be read from an empty view. A relative
// path is refused here, so it never reaches the lock or the journal reader.
bool lifecycleParametersValid(const std::shared_ptr<Runner>& runner, std::string_view journalPath,
                              std::string_view instance) {
  return runner && !journalPath.empty() && journalPath[0] == '/' && isInstanceName(instance);
}

LifecycleResult failed(bool changed, base::Error err) { return LifecycleResult{changed, std::move(err)}; }

// Takes the lock of the journal's directory, runs `body`, releases it.
template <typename Body>
LifecycleResult withLock(const std::shared_ptr<Runner>& runner, std::string_view journalPath, std::string_view label,
                         Body&& body) {
  auto lockPath = networkMutationLockPath(*runner, journalPath);
  if (!lockPath) return failed(false, lockPath.error());
  // The lock is a local that lives until body() has returned, so reading the journal, deciding on
  // it and changing the kernel form one step for other lock holders. A body must therefore not
  // take the same lock again; it calls the *Locked functions instead.
  auto lock = acquireNetworkMutationLock(*lockPath);
  if (!lock) return failed(false, base::Wrapf(lock.error(), "{}: {}", label, lock.error()));
  return body();
}

// The journal at `journalPath`, read and checked, and of `instance`
// (`otherInstance` otherwise); nullopt when there is none.
base::Result<std::optional<JournalEntry>> readInstanceJournal(std::string_view journalPath, std::string_view instance,
                                                              std::string_view otherInstance) {
  auto read = readJournal(journalPath);
  // Passes on both a read error and an absent journal unchanged, so callers test for an error
  // first and for nullopt second.
  if (!read || !*read) return read;
  // Validation comes before the instance comparison, so the instance name is compared only in a
  // journal that is well formed, and a damaged one reports its own error.
  if (auto ok = validateJournal(**read); !ok) return base::Fail(ok.error());
  if ((*read)->Plan.Instance != instance) return base::Fail(base::Error(std::string(otherInstance)));
  return read;
}

}  // namespace

// The caller must hold the mutation lock. A leftover restoration is settled first, then the
// journal state picks the ending: unfinished states are rolled back, a committed plan stays, and a
// rolled-back one only loses its file. An absent journal is success with nothing changed.
LifecycleResult recoverLocked(const base::Context& ctx, const std::shared_ptr<Runner>& runner,
                              std::string_view journalPath, std::string_view instance, Time now) {
  auto read = readInstanceJournal(journalPath, instance, "network recovery journal belongs to another instance");
  if (!read) return failed(false, read.error());
  if (!*read) return {};
  const JournalEntry& e = **read;
  // Passing false for expiredOnly settles the restoration whatever its deadline. It has to precede
  // the rollback below, since both records describe the same plan and the same kernel objects.
  auto restoration = recoverRestorationLocked(ctx, runner, journalPath, false, e, now);
  if (restoration.Err) {
    return failed(restoration.Changed,
                  base::Wrapf(*restoration.Err, "recover network restoration: {}", *restoration.Err));
  }
  // These are the states in which operations may be installed without a commit. A rollback that
  // failed earlier is among them, so calling again retries it.
  if (e.State == kStateArmed || e.State == kStateApplying || e.State == kStateRollingBack ||
      e.State == kStateRollbackFailed) {
    auto tx = Transaction::FromJournal(e, runner, std::string(journalPath));
    if (auto ok = tx->rollbackLocked(ctx, now); !ok) {
      // Reports a change even on failure, because the rollback may have removed some operations
      // before it stopped.
      return failed(true, base::Wrapf(ok.error(), "recover network rollback: {}", ok.error()));
    }
    return {true, std::nullopt};
  }
  // A commit ends the need for recovery, so the plan stays installed. Changed can only be true
  // here because a restoration was finished or undone above.
  if (e.State == kStateCommitted) return {restoration.Changed, std::nullopt};
  // The operations are already gone in this state, and an earlier process stopped before deleting
  // the journal. Deleting it is all that is left.
  if (e.State == kStateRolledBack) {
    if (auto ok = removeJournalDurably(journalPath); !ok) {
      return failed(true, base::Wrapf(ok.error(), "finalize prior network rollback journal: {}", ok.error()));
    }
    return {true, std::nullopt};
  }
  return failed(false, base::Error("network journal state is invalid"));
}

LifecycleResult Recover(const base::Context& ctx, std::shared_ptr<Runner> runner, std::string_view journalPath,
                        std::string_view instance, Time now) {
  if (!lifecycleParametersValid(runner, journalPath, instance)) {
    return failed(false, base::Error("network recovery parameters are invalid"));
  }
  return withLock(runner, journalPath, "acquire network recovery lock",
                  [&] { return recoverLocked(ctx, runner, journalPath, instance, now); });
}

// Acts only on what has run out of time, and there are two deadlines: one in the restoration
// record and one in the journal. Each is tested separately, so an expired restoration can be
// undone while the journal itself is left alone.
LifecycleResult RecoverExpired(const base::Context& ctx, std::shared_ptr<Runner> runner, std::string_view journalPath,
                               std::string_view instance, Time now) {
  if (!lifecycleParametersValid(runner, journalPath, instance)) {
    return failed(false, base::Error("network expiry recovery parameters are invalid"));
  }
  return withLock(runner, journalPath, "acquire network expiry lock", [&]() -> LifecycleResult {
    auto read = readInstanceJournal(journalPath, instance, "network expiry journal belongs to another instance");
    if (!read) return failed(false, read.error());
    if (!*read) return {};
    const JournalEntry& e = **read;
    // Passing true leaves a restoration alone while its own deadline is still ahead, unless it
    // turns out to be complete and only needs its file removed.
    auto restoration = recoverRestorationLocked(ctx, runner, journalPath, true, e, now);
    if (restoration.Err) {
      return failed(restoration.Changed,
                    base::Wrapf(*restoration.Err, "recover expired network restoration: {}", *restoration.Err));
    }
    // A journal marked legacyUntrustedClock counts as expired at once, without a look at either
    // clock.
    auto expired = rollbackDeadlineExpired(e.RollbackBootID, e.RollbackUptimeNanos, e.RollbackAt, now,
                                           e.legacyUntrustedClock);
    if (!expired) {
      return failed(restoration.Changed,
                    base::Wrapf(expired.error(), "inspect network rollback deadline: {}", expired.error()));
    }
    // Expiry never undoes a committed plan, and it leaves the file of a rolled-back one to Recover
    // or RemoveCommitted. An unfinished journal is left alone until its deadline has passed.
    if (e.State == kStateCommitted || e.State == kStateRolledBack || !*expired) return {restoration.Changed, std::nullopt};
    // Calls the locked variant because the lock is already held. It reads the journal again and
    // settles any restoration still present regardless of that record's deadline.
    auto recovered = recoverLocked(ctx, runner, journalPath, instance, now);
    // The second pass no longer sees a restoration that the first one settled, so without this
    // merge that change would go unreported.
    recovered.Changed = recovered.Changed || restoration.Changed;
    return recovered;
  });
}

// Takes a plan down on request, with no regard to deadlines. It differs from recoverLocked in that
// a committed journal is rolled back too. An absent journal is success without change, so a
// repeated removal does no harm.
LifecycleResult RemoveCommitted(const base::Context& ctx, std::shared_ptr<Runner> runner, std::string_view journalPath,
                                std::string_view instance, Time now) {
  if (!lifecycleParametersValid(runner, journalPath, instance)) {
    return failed(false, base::Error("network removal parameters are invalid"));
  }
  return withLock(runner, journalPath, "acquire network removal lock", [&]() -> LifecycleResult {
    auto read = readInstanceJournal(journalPath, instance, "network removal journal belongs to another instance");
    if (!read) return failed(false, read.error());
    if (!*read) return {};
    const JournalEntry& e = **read;
    // A half-finished reinstall must be settled before the plan's own rollback starts, or two
    // records would claim the same objects.
    auto restoration = recoverRestorationLocked(ctx, runner, journalPath, false, e, now);
    if (restoration.Err) {
      return failed(false, base::Wrapf(*restoration.Err, "recover network restoration before removal: {}", *restoration.Err));
    }
    if (e.State == kStateRolledBack) {
      if (auto ok = removeJournalDurably(journalPath); !ok) {
        return failed(true, base::Wrapf(ok.error(), "finalize exact network removal journal: {}", ok.error()));
      }
      return {true, std::nullopt};
    }
    if (e.State == kStateArmed || e.State == kStateApplying || e.State == kStateCommitted ||
        e.State == kStateRollingBack || e.State == kStateRollbackFailed) {
      // The transaction is rebuilt from the journal alone, so the process that applied the plan
      // need not be the one removing it.
      auto tx = Transaction::FromJournal(e, runner, std::string(journalPath));
      if (auto ok = tx->rollbackLocked(ctx, now); !ok) {
        return failed(true, base::Wrapf(ok.error(), "remove committed network transaction: {}", ok.error()));
      }
      return {true, std::nullopt};
    }
    return failed(false, base::Error("network removal journal state is invalid"));
  });
}

}  // namespace korvane::firewall
