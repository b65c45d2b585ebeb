// Committed-state restoration: verifying a committed plan against the live
// kernel, and reinstalling it under a restoration journal when it has wholly
// disappeared.
#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/json_fields.hpp"
#include "internal/firewall/rollback_clock.hpp"
#include "internal/firewall/transaction.hpp"

namespace korvane::firewall {
namespace {

using std::chrono::seconds;

const base::Error ErrReconcileParameters("network reconciliation parameters are invalid");
const base::Error ErrNoCommittedJournal("committed network journal does not exist");
const base::Error ErrLegacyRestore("legacy committed network policy requires exact removal before committed drift restoration");
const base::Error ErrNotReconcilable("network reconciliation requires a fully applied pending or committed journal");
const base::Error ErrPolicyDiffers("committed network policy does not match the exact current configuration");
const base::Error ErrCannotInspect("network runner cannot inspect exact live kernel state");
// Returned bare, or wrapped with the runner's description of the conflict when it can supply one.
const base::Error ErrPartial("committed network resources are partially present or differ from the exact approved plan");
const base::Error ErrPendingDisappeared("pending network resources disappeared before candidate activation");
const base::Error ErrInvalidState("network inspector returned an invalid resource state");
const base::Error ErrDeadlineBeforeMutation("network restoration deadline expired before mutation");
const base::Error ErrDeadlineDuringPreflight("network restoration deadline expired during preflight");
const base::Error ErrNotVerified("restored network resources did not verify exactly");
const base::Error ErrRestorationNotPrivate("network restoration journal is not a private bounded regular file");
const base::Error ErrRestorationMalformed("network restoration journal is malformed");
const base::Error ErrRestorationTrailing("network restoration journal has trailing data");
const base::Error ErrRestorationMetadata("network restoration journal metadata is invalid");
const base::Error ErrRestorationMismatch("network restoration journal does not match the committed plan");

// There is no state for success: a finished restoration is shown by the absence of its file. The
// second state is written as soon as an undo begins, not only after one has failed.
constexpr std::string_view kRestoring = "restoring";
constexpr std::string_view kRestoreFailed = "restore_failed";

// Places the record next to the journal, so "/run/net.json" gives "/run/net.json.restore". It
// shares the journal's lock, since the functions that use it run under that one.
std::string restorationPathOf(std::string_view journalPath) { return std::string(journalPath) + ".restore"; }

base::Result<void> decodeRestoration(const nlohmann::ordered_json& v, RestorationEntry& e) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  // All fields are taken before the loop looks at the results, so the first failure in this order
  // is returned. The entry may be partly filled by then and must be dropped on error, as both
  // readers do.
  for (auto r : {takeInt(*obj, "schema", e.Schema), takePlan(*obj, "plan", e.Plan), takeText(*obj, "state", e.State),
                 takeInt(*obj, "applied_operations", e.Applied), takeInt(*obj, "pending_operation", e.Pending),
                 takeTime(*obj, "started_at", e.StartedAt), takeTime(*obj, "rollback_at", e.RollbackAt),
                 takeText(*obj, "rollback_boot_id", e.RollbackBootID),
                 takeInt(*obj, "rollback_uptime_nanos", e.RollbackUptimeNanos), takeTime(*obj, "updated_at", e.UpdatedAt)}) {
    if (!r) return r;
  }
  return obj->Finish();
}

// The inspection verdict of `plan`, if the runner can give one.
base::Result<ResourceState> inspectPlan(const base::Context& ctx, Runner& runner, const Plan& plan) {
  // Inspection is an optional ability of the runner. Its absence is an error and not a verdict, so
  // it can't be mistaken for missing resources.
  auto* inspector = runnerCapability<Inspector>(runner);
  if (inspector == nullptr) return base::Fail(ErrCannotInspect);
  return inspector->Inspect(ctx, plan);
}

// Writes the restoration record; a failure is reported as it is.
base::Result<void> save(std::string_view path, RestorationEntry& e, std::string_view state = {}) {
  // An empty state keeps the current one, which lets progress be saved without touching it. The
  // entry is changed in memory before the write, so it can be ahead of the file when the write
  // fails.
  if (!state.empty()) e.State = std::string(state);
  e.UpdatedAt = nowUTC();
  return writeRestorationEntry(path, e);
}

// Installs a committed plan again after its resources were found absent. The record is written
// before the first change and updated around each operation, so a later process can tell what to
// undo. Once the record exists, a failure in the operations or in the final inspection triggers an
// undo, and errors of both are joined. Success is the removal of the record.
LifecycleResult reinstall(const base::Context& ctx, const std::shared_ptr<Runner>& runner, std::string_view journalPath,
                          const JournalEntry& journal, Time now) {
  const std::string path = restorationPathOf(journalPath);
  Time deadline = now + seconds(20);
  if (auto d = ctx.Deadline()) {
    // The context counts on the steady clock while the record needs wall time, so the remaining
    // time is added to the present. With 8 s left in the context, the deadline becomes 8 s from
    // now instead of 20.
    const Time ctxDeadline = nowUTC() + std::chrono::duration_cast<std::chrono::nanoseconds>(*d - std::chrono::steady_clock::now());
    if (ctxDeadline < deadline) deadline = ctxDeadline;
  }
  if (deadline <= now) return {false, ErrDeadlineBeforeMutation};
  // Commands and inspections of the reinstall run under this shorter context, so they can't
  // outlast the deadline that goes into the record.
  auto [rctx, cancel] = contextUntil(ctx, deadline);
  struct CancelOnReturn {
    base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{cancel};
  // Comes before the record is written, so a refusal here leaves nothing to undo and reports no
  // change.
  if (auto ok = preflightNetworkPlan(rctx, *runner, journal.Plan); !ok) {
    return {false, base::Wrapf(ok.error(), "preflight committed network restoration: {}", ok.error())};
  }
  // The clock is read again because the preflight used up time. Checking against this reading also
  // keeps RollbackAt later than StartedAt, which validateRestorationEntry demands.
  const Time t = nowUTC();
  if (deadline <= t) return {false, ErrDeadlineDuringPreflight};
  // Ties the deadline to this boot and its uptime, so a later change of the wall clock does not
  // move it.
  auto armed = armRollbackClock(deadline, nowUTC);
  if (!armed) return {false, base::Wrapf(armed.error(), "arm network restoration monotonic deadline: {}", armed.error())};
  RestorationEntry e;
  e.Schema = 2;
  e.Plan = journal.Plan;
  e.State = std::string(kRestoring);
  e.StartedAt = t;
  e.RollbackAt = deadline;
  e.RollbackBootID = armed->BootID;
  e.RollbackUptimeNanos = armed->UptimeNanos;
  e.UpdatedAt = t;
  // Must succeed before the first operation runs. From here on, a crash leaves a file that
  // recoverRestorationLocked can work from.
  if (auto w = writeRestorationEntry(path, e); !w) {
    return {false, base::Wrapf(w.error(), "arm committed network restoration: {}", w.error())};
  }
  // Captures the entry by reference, so each call sees the progress reached at that moment. The
  // undo runs under a time limit of its own, so it still works once rctx has expired.
  auto undo = [&] { return optionalError(rollbackRestorationLocked(ctx, runner, path, e)); };
  for (std::size_t n = 0; n < e.Plan.Operations.size(); ++n) {
    const Operation& op = e.Plan.Operations[n];
    for (const Command& check : op.Checks) {
      // Nothing of this operation is pending yet, so a failed check undoes just the operations
      // confirmed before it.
      if (auto ok = runner->Run(rctx, check); !ok) {
        auto undone = undo();
        return {true, joinPresent({base::Wrapf(ok.error(), "check restored network operation {}: {}",
                                          base::Quote(op.Description), ok.error()),
                              undone})};
      }
    }
    // Saved before the command runs, so a crash in between shows which operation is in doubt.
    // Pending counts from 1 to let 0 mean none: for the second operation, n is 1, Applied is 1 and
    // Pending is 2.
    e.Applied = static_cast<std::int64_t>(n);
    e.Pending = static_cast<std::int64_t>(n) + 1;
    if (auto w = save(path, e); !w) {
      auto undone = undo();
      return {true, joinPresent({w.error(), undone})};
    }
    // Indexes Apply directly, so an operation must carry at least one command.
    if (auto ok = runner->Run(rctx, op.Apply[0]); !ok) {
      std::optional<base::Error> boundary;
      if (base::Is(ok.error(), ErrNetworkResourceAlreadyExists)) {
        // The colliding object is someone else's: the undo leaves it alone.
        e.Applied = static_cast<std::int64_t>(n);
        e.Pending = 0;
        // A failed save is kept and reported but does not skip the undo, which works from the
        // entry in memory, where Pending is already cleared.
        boundary = optionalError(save(path, e));
      }
      auto undone = undo();
      return {true, joinPresent({base::Wrapf(ok.error(), "restore network operation {}: {}", base::Quote(op.Description),
                                        ok.error()),
                            wrapOptionalError("persist collision-safe restoration boundary", boundary),
                            wrapOptionalError("rollback failed network restoration", undone)})};
    }
    // Confirms the operation: after the second one Applied is 2 and Pending 0. Should the save
    // fail, the undo already counts it as installed and removes it with the others.
    e.Applied = static_cast<std::int64_t>(n) + 1;
    e.Pending = 0;
    if (auto w = save(path, e); !w) {
      auto undone = undo();
      return {true, joinPresent({base::Wrapf(w.error(), "confirm restored network operation {}: {}",
                                        base::Quote(op.Description), w.error()),
                            undone})};
    }
  }
  // Successful commands are not taken as proof. The plan is inspected as a whole, and an
  // inspection error or any verdict but exact undoes everything.
  auto state = inspectPlan(rctx, *runner, e.Plan);
  if (!state || *state != ResourceExact) {
    const base::Error failure = state ? ErrNotVerified : state.error();
    auto undone = undo();
    return {true, joinPresent({failure, undone})};
  }
  // If the removal fails, the resources stay in place. The record then says restoring with all
  // operations applied, which recoverRestorationLocked completes once the live state inspects
  // exact.
  if (auto ok = removeJournalDurably(path); !ok) {
    return {true, base::Wrapf(ok.error(), "finalize committed network restoration: {}", ok.error())};
  }
  return {true, std::nullopt};
}

}  // namespace

std::string EncodeRestorationEntry(const RestorationEntry& e) {
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  w.BeginObject();
  w.Key("schema").Int(e.Schema);
  w.Key("plan");
  WritePlanJSON(w, e.Plan);
  w.Key("state").String(e.State);
  w.Key("applied_operations").Int(e.Applied);
  // Zero and empty values of the optional fields are left out, so a missing pending_operation
  // means that no operation is in doubt.
  if (e.Pending != 0) w.Key("pending_operation").Int(e.Pending);
  w.Key("started_at").String(FormatTime(e.StartedAt));
  w.Key("rollback_at").String(FormatTime(e.RollbackAt));
  if (!e.RollbackBootID.empty()) w.Key("rollback_boot_id").String(e.RollbackBootID);
  if (e.RollbackUptimeNanos != 0) w.Key("rollback_uptime_nanos").Int(e.RollbackUptimeNanos);
  w.Key("updated_at").String(FormatTime(e.UpdatedAt));
  w.EndObject();
  return IndentJSON(w.str());
}

base::Result<void> writeRestorationEntry(std::string_view path, const RestorationEntry& entry) {
  return writeRestorationJournalFile(path, EncodeRestorationEntry(entry));
}

base::Result<std::optional<RestorationEntry>> readRestorationEntry(std::string_view path) {
  auto doc = readJournalDocument(path, {ErrRestorationNotPrivate, ErrRestorationMalformed, ErrRestorationTrailing});
  if (!doc) return base::Fail(doc.error());
  // A missing file is a normal result, nullopt, and not an error: it means no restoration is under
  // way.
  if (!*doc) return std::optional<RestorationEntry>{};
  RestorationEntry e;
  // The field-level error is replaced by one fixed error, so callers see the same value for every
  // decoding failure.
  if (!decodeRestoration(**doc, e)) return base::Fail(ErrRestorationMalformed);
  return std::optional<RestorationEntry>(std::move(e));
}

base::Result<RestorationEntry> DecodeRestorationEntry(std::string_view bytes) {
  auto doc = parseOneJSONDocument(bytes, ErrRestorationMalformed, ErrRestorationTrailing);
  if (!doc) return base::Fail(doc.error());
  RestorationEntry e;
  if (!decodeRestoration(*doc, e)) return base::Fail(ErrRestorationMalformed);
  return e;
}

// Only what one clock reading wrote together is compared: `started_at` and
// `updated_at` come from different writers, and a clock stepped back in
// between must not leave a restoration that can never be undone.
base::Result<void> validateRestorationEntry(const RestorationEntry& e) {
  const auto n = static_cast<std::int64_t>(e.Plan.Operations.size());
  // Boot ID and uptime come together or not at all. Without them the deadline is judged by wall
  // time.
  const bool bootOK = e.RollbackBootID.empty() == (e.RollbackUptimeNanos == 0) &&
                      (e.RollbackBootID.empty() || (isBootID(e.RollbackBootID) && e.RollbackUptimeNanos > 0));
  // Keeps the counters usable as indexes. With 3 operations, Applied 1 and Pending 2 pass, but
  // Applied 3 and Pending 4 fail because there is no fourth operation. The deadline may lie up to
  // 60 s after the start, which leaves room above the 20 s that reinstall sets.
  const bool ok = e.Schema == 2 && (e.State == kRestoring || e.State == kRestoreFailed) && e.Applied >= 0 &&
                  e.Applied <= n && e.Pending >= 0 && e.Pending <= n && (e.Pending == 0 || e.Pending == e.Applied + 1) &&
                  e.StartedAt != Time{} && bootOK && e.RollbackAt > e.StartedAt && e.RollbackAt <= e.StartedAt + seconds(60) &&
                  e.UpdatedAt != Time{};
  if (!ok) return base::Fail(ErrRestorationMetadata);
  // The plan is judged at its own creation time, so the verdict on a stored record does not depend
  // on when it is read.
  if (auto valid = validatePlan(e.Plan, e.Plan.CreatedAt, planContainsLegacyExclusiveNFT(e.Plan), Grammar::Stored);
      !valid) {
    return base::Fail(base::Wrapf(valid.error(), "network restoration plan is invalid: {}", valid.error()));
  }
  return {};
}

// Undoes a restoration under the lock, first the operation in doubt and then the confirmed ones
// from last to first. The entry must have valid counters, because they index the operations
// directly. On failure the file stays and holds the point reached, so another call resumes there.
base::Result<void> rollbackRestorationLocked(const base::Context&, const std::shared_ptr<Runner>& runner,
                                             std::string_view path, RestorationEntry& e) {
  // The caller's context is ignored on purpose: it may be cancelled or expired, and the undo has
  // to run all the same, within its own bound.
  auto [rctx, release] = boundedRollbackContext();
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } releaseOnReturn{release};
  // Has to be on disk before anything is removed. recoverRestorationLocked accepts only a
  // restoring record as a finished reinstall, so a crash in mid-undo can't be taken for one.
  if (auto w = save(path, e, kRestoreFailed); !w) {
    return base::Fail(base::Wrapf(w.error(), "arm restoration rollback progress: {}", w.error()));
  }
  const RunOptions options{planContainsLegacyExclusiveNFT(e.Plan)};
  if (e.Pending != 0) {
    const Operation& op = e.Plan.Operations[static_cast<std::size_t>(e.Pending - 1)];
    // It is unknown whether this command took effect, so it gets a different rollback from the
    // confirmed ones. A refusal stops here with Pending still set, and the confirmed operations
    // are left in place.
    if (auto ok = rollbackUnconfirmedOperation(rctx, *runner, op, options); !ok) {
      auto w = optionalError(save(path, e));
      return base::Fail(joinPresent(
          {base::Wrapf(ok.error(), "refuse unconfirmed restored rollback {}: {}", base::Quote(op.Description), ok.error()),
           w}));
    }
    e.Pending = 0;
    if (auto w = save(path, e); !w) {
      return base::Fail(base::Wrapf(w.error(), "checkpoint absent unconfirmed restoration operation: {}", w.error()));
    }
  }
  // Later operations may rest on earlier ones, so the order is reversed: Applied 3 visits indexes
  // 2, 1 and 0. Applied is lowered and saved only after each removal, so a crash between the two
  // repeats that one operation next time.
  for (std::int64_t b = e.Applied - 1; b >= 0; --b) {
    const Operation& op = e.Plan.Operations[static_cast<std::size_t>(b)];
    if (auto ok = rollbackExactOperation(rctx, *runner, op, options); !ok) {
      auto w = optionalError(save(path, e));
      return base::Fail(joinPresent(
          {base::Wrapf(ok.error(), "rollback restored network operation {}: {}", base::Quote(op.Description), ok.error()),
           w}));
    }
    e.Applied = b;
    if (auto w = save(path, e); !w) {
      return base::Fail(base::Wrapf(w.error(), "checkpoint restoration rollback progress: {}", w.error()));
    }
  }
  // The file goes last, when no operation is left that it would be needed for.
  return removeJournalDurably(path);
}

// Settles a restoration left by an earlier process, with the lock held. A complete one is finished
// by deleting its file, and others are undone, or left alone when expiredOnly is set and time
// remains. No file means nothing to do.
LifecycleResult recoverRestorationLocked(const base::Context& ctx, const std::shared_ptr<Runner>& runner,
                                         std::string_view journalPath, bool expiredOnly, const JournalEntry& journal,
                                         Time now) {
  const std::string path = restorationPathOf(journalPath);
  auto read = readRestorationEntry(path);
  if (!read) return {false, read.error()};
  if (!*read) return {};
  RestorationEntry e = std::move(**read);
  if (auto ok = validateRestorationEntry(e); !ok) {
    return {false, base::Wrapf(ok.error(), "network restoration journal is invalid: {}", ok.error())};
  }
  // The plan must equal the journal's in full. Otherwise the undo would act on objects that the
  // journal does not describe.
  if ((e.State != kRestoring && e.State != kRestoreFailed) || e.Plan != journal.Plan) {
    return {false, ErrRestorationMismatch};
  }
  // A restoration that reinstalled every operation and then died before
  // removing its file: when the live state inspects exact, the committed plan
  // is in place and the file is only finished, never undone (undoing it would
  // tear down the correct committed state).
  if (e.State == kRestoring && e.Pending == 0 && e.Applied == static_cast<std::int64_t>(e.Plan.Operations.size()) &&
      runnerCapability<Inspector>(*runner) != nullptr) {
    auto [ictx, release] = boundedRollbackContext();
    auto state = inspectPlan(ictx, *runner, e.Plan);
    release();
    // Without a verdict the record is neither finished nor undone, and it stays for another
    // attempt. A verdict other than exact falls through to the undo.
    if (!state) return {false, state.error()};
    if (*state == ResourceExact) {
      if (auto ok = removeJournalDurably(path); !ok) return {false, ok.error()};
      return {true, std::nullopt};
    }
  }
  if (expiredOnly) {
    auto expired = rollbackDeadlineExpired(e.RollbackBootID, e.RollbackUptimeNanos, e.RollbackAt, now, false);
    if (!expired) return {false, base::Wrapf(expired.error(), "inspect network restoration deadline: {}", expired.error())};
    // The process that owns the restoration still has time left, so the record is kept and no
    // change is reported.
    if (!*expired) return {};
  }
  auto undone = rollbackRestorationLocked(ctx, runner, path, e);
  // Reports a change even when the undo fails, since part of it may have been done.
  return {true, optionalError(undone)};
}

// Compares the journal's plan with the kernel, under the lock. Matching resources need nothing, a
// partial or differing set is refused, and only a committed plan that has vanished entirely is
// installed again. Reinstalling over a partial set could collide with objects that are still
// there.
LifecycleResult reconcileCommittedLocked(const base::Context& ctx, const std::shared_ptr<Runner>& runner,
                                         std::string_view journalPath, const JournalEntry& journal,
                                         const Plan& candidate, Time now) {
  if (auto ok = validateJournal(journal); !ok) return {false, ok.error()};
  if (journal.LegacyPlan) return {false, ErrLegacyRestore};
  const auto n = static_cast<std::int64_t>(journal.Plan.Operations.size());
  const bool committed = journal.State == kStateCommitted;
  // Fully applied but not yet committed: with 3 operations, Applied must be 3 and Pending 0. Such
  // a plan may be verified but is not reinstalled.
  const bool pending = journal.State == kStateApplying && journal.Applied == n && journal.Pending == 0;
  if (!committed && !pending) return {false, ErrNotReconcilable};
  // Only instance, owner tag and operations have to agree. A candidate built later with another
  // creation time still matches.
  if (candidate.Instance != journal.Plan.Instance || candidate.OwnerTag != journal.Plan.OwnerTag ||
      !networkOperationsEquivalent(candidate.Operations, journal.Plan.Operations)) {
    return {false, ErrPolicyDiffers};
  }
  // Tested before the leftover restoration is touched, so a runner that can't inspect causes no
  // change.
  if (runnerCapability<Inspector>(*runner) == nullptr) return {false, ErrCannotInspect};
  // Has to come before the inspection, so that the verdict describes a settled kernel state. If
  // the leftover is undone, the plan can show up as absent and a fresh reinstall begins.
  if (auto leftover = recoverRestorationLocked(ctx, runner, journalPath, false, journal, now); leftover.Err) {
    return {false, *leftover.Err};
  }
  auto state = inspectPlan(ctx, *runner, journal.Plan);
  if (!state) return {false, base::Wrapf(state.error(), "inspect committed network resources: {}", state.error())};
  switch (*state) {
    case ResourceExact:
      return {};
    case ResourceConflict:
      if (auto* describer = runnerCapability<ConflictDescriber>(*runner)) {
        if (const std::string detail = describer->DescribeConflict(ctx, journal.Plan); !detail.empty()) {
          return {false, base::Wrapf(ErrPartial, "{}: {}", ErrPartial, detail)};
        }
      }
      return {false, ErrPartial};
    case ResourceAbsent:
      // Nothing was committed that would justify a reinstall, so the caller gets an error and must
      // decide.
      if (!committed) return {false, ErrPendingDisappeared};
      return reinstall(ctx, runner, journalPath, journal, now);
    default:
      return {false, ErrInvalidState};
  }
}

LifecycleResult ReconcileCommitted(const base::Context& ctx, std::shared_ptr<Runner> runner,
                                   std::string_view journalPath, const Plan& candidate, Time now) {
  if (!runner || journalPath.empty() || journalPath[0] != '/') return {false, ErrReconcileParameters};
  // The candidate is checked against the present time before the lock is taken, so a bad one does
  // not hold up other users of the lock.
  if (auto ok = Validate(candidate, now); !ok) {
    return {false, base::Wrapf(ok.error(), "network reconciliation candidate is invalid: {}", ok.error())};
  }
  auto lockPath = networkMutationLockPath(*runner, journalPath);
  if (!lockPath) return {false, lockPath.error()};
  auto lock = acquireNetworkMutationLock(*lockPath);
  if (!lock) return {false, base::Wrapf(lock.error(), "acquire network reconciliation lock: {}", lock.error())};
  auto read = readJournal(journalPath);
  if (!read) return {false, read.error()};
  // Unlike recovery and removal, reconciliation needs a journal: without one there is no approved
  // plan to compare with.
  if (!*read) return {false, ErrNoCommittedJournal};
  return reconcileCommittedLocked(ctx, runner, journalPath, **read, candidate, now);
}

}  // namespace korvane::firewall
