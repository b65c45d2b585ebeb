/*
 * Tests the network transaction against an in-memory kernel, a map of named objects, and a boot
 * clock moved by hand, so no firewall is touched. Fixture joins both to a journal in a scratch
 * directory. A change goes from apply through detach to commit, and the tests disturb the objects,
 * the journal or the clock in between, then compare the exact error, the remaining objects and the
 * journal state. Apply holds the mutation lock until the change is detached or rolled back, so a
 * test has to end one transaction before it starts another call.
 */
#include "internal/firewall/transaction.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/firewall/fake_runner_for_test.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/rollback_clock.hpp"
#include "internal/firewall/plan_fixture_for_test.hpp"

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;
using testing::kBoot;

using namespace std::chrono_literals;
using testing::BlindRunner;
using testing::FakeKernel;
using testing::InspectingRunner;


// A failure whose rollback also fails has the second error on a line of its own; this keeps the
// cause. Text without a newline comes back whole.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// A boot clock the test moves by hand.
class ManualClock {
 public:
  // Replaces the global rollbackClock with a function that reads this object. The function holds
  // `this`, so the object must stay in place until the destructor puts the old clock back.
  ManualClock() {
    saved_ = rollbackClock;
    rollbackClock = [this]() -> base::Result<BootClockReading> {
      // A deadline timer may read the clock from another thread while the test moves it; the lock
      // keeps boot ID and uptime a matching pair.
      std::lock_guard lock(m_);
      return BootClockReading{boot_, uptime_};
    };
  }
  ~ManualClock() { rollbackClock = saved_; }
  // Moves uptime alone. nowUTC() keeps returning real time, so tests can make the two clocks
  // disagree.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(m_);
    uptime_ += d.count();
  }
  // A new boot ID and an uptime of almost nothing: an uptime recorded before can no longer be
  // compared with this one.
  void reboot() {
    std::lock_guard lock(m_);
    boot_ = "fedcba98-89ab-cdef-0123-456789abcdef";
    uptime_ = 1;
  }

 private:
  std::mutex m_;
  std::string boot_ = kBoot;
  // One second, in nanoseconds; the deadline checks below count from it.
  std::int64_t uptime_ = 1000000000;
  BootClock saved_;
};

// Member order matters: the runner is built from the kernel and the journal path from the
// directory, so those two come first.
struct Fixture {
  testutil::ScratchDir dir;
  FakeKernel kernel;
  std::shared_ptr<InspectingRunner> runner = std::make_shared<InspectingRunner>(kernel);
  ManualClock clock;
  std::string journal = dir / "network/hub-main.json";

  // Plans with equal arguments describe the same policy even when made at different times. Another
  // `tcpProxy` gives one that is not equivalent.
  Plan plan(std::uint16_t tcpProxy = 15001, std::string instance = "hub-main") {
    return testing::fullPortPlan(nowUTC(), std::move(instance), tcpProxy);
  }
  // A null `r` selects the fixture's inspecting runner. The deadline is counted from the same
  // clock reading that Apply receives.
  base::Result<std::shared_ptr<Transaction>> apply(const Plan& p, std::chrono::nanoseconds rollbackIn = 2min,
                                                   std::shared_ptr<Runner> r = nullptr) {
    const Time now = nowUTC();
    auto approval = Approve(p, now, p.ExpiresAt - now);
    if (!approval) return base::Fail(approval.error());
    return Apply(kCtx, *approval, ApplyOptions{p, r ? r : runner, journal, now + rollbackIn, now});
  }
  // Expects the read itself to succeed. The optional inside is empty when there is no journal, so
  // callers that go straight to a field rely on one being there.
  std::optional<JournalEntry> read() { return *readJournal(journal); }
  bool journalExists() {
    struct stat st {};
    return ::lstat(journal.c_str(), &st) == 0;
  }
  // Apply, detach and commit.
  Plan committed() {
    Plan p = plan();
    auto tx = apply(p);
    EXPECT_TRUE(tx) << errorOf(tx);
    EXPECT_EQ(errorOf((*tx)->DetachPending(nowUTC())), "");
    // Works because the detach above released the lock. With value_or(false) an error fails the
    // check just as a commit that changed nothing would.
    EXPECT_EQ(CommitPending(kCtx, runner, journal, "hub-main", p.ConfigHash, nowUTC()).value_or(false), true);
    return p;
  }
};

// Follows one change through its normal states and tries the wrong call at each of them.
TEST(Apply, PendingThenDetachedThenCommitted) {
  Fixture f;
  const Plan p = f.plan();
  auto tx = f.apply(p);
  ASSERT_TRUE(tx) << errorOf(tx);
  EXPECT_FALSE((*tx)->ReusedCommitted());
  // One policy rule, one local route and one nft table.
  EXPECT_EQ(f.kernel.objects.size(), 3u);
  auto pending = f.read();
  ASSERT_TRUE(pending);
  // The state stays "applying" even with all three operations done; the commit is what changes it.
  EXPECT_EQ(pending->State, "applying");
  EXPECT_EQ(pending->Applied, 3);
  EXPECT_EQ(pending->RollbackBootID, kBoot);
  // Armed after the preflight: a little less than two minutes of uptime ahead.
  EXPECT_LE(pending->RollbackUptimeNanos, 1000000000 + 120000000000);
  // With the clock at 1 s and a deadline of 120 s the upper bound is 121 s. The lower bound of 111
  // s leaves the preflight up to ten seconds of real time.
  EXPECT_GT(pending->RollbackUptimeNanos, 1000000000 + 110000000000);
  // The lock is held until detached.
  EXPECT_EQ(errorOf(Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC())),
            "acquire network recovery lock: mutation transaction is already active");
  EXPECT_EQ(errorOf((*tx)->DetachPending(nowUTC())), "");
  // The handle gave the change away with the first detach and has nothing pending any more.
  EXPECT_EQ(errorOf((*tx)->DetachPending(nowUTC())), "network transaction is not fully applied and pending");
  EXPECT_EQ(CommitPending(kCtx, f.runner, f.journal, "hub-main", std::string(64, '0'), nowUTC()).error().Message(),
            "network pending journal does not match the exact candidate configuration");
  EXPECT_EQ(CommitPending(kCtx, f.runner, f.journal, "hub-main", p.ConfigHash, nowUTC()).value_or(false), true);
  EXPECT_EQ(f.read()->State, "committed");
  // True means that this call made the commit, false that it had been made before. The fallback is
  // now true, so that an error cannot pass for the expected false.
  EXPECT_EQ(CommitPending(kCtx, f.runner, f.journal, "hub-main", p.ConfigHash, nowUTC()).value_or(true), false);
  EXPECT_EQ(CommitPending(kCtx, f.runner, f.journal, "hub-main", std::string(64, '0'), nowUTC()).error().Message(),
            "network pending journal does not match the exact candidate configuration");
  // The hash is right here, so the instance name alone causes the refusal.
  EXPECT_EQ(CommitPending(kCtx, f.runner, f.journal, "hub-other", p.ConfigHash, nowUTC()).error().Message(),
            "network journal belongs to another instance");
}

TEST(Apply, ParametersAndApproval) {
  Fixture f;
  const Plan p = f.plan();
  const Time now = nowUTC();
  auto approval = *Approve(p, now, p.ExpiresAt - now);
  // Returns the error text of one attempt, so each case below changes a single argument and names
  // the expected refusal.
  auto run = [&](ApplyOptions o, PlanApproval a) { return errorOf(Apply(kCtx, a, std::move(o))); };
  // A deadline equal to the start time leaves no time at all and is refused; it has to lie in the
  // future.
  EXPECT_EQ(run({p, f.runner, f.journal, now, now}, approval), "network transaction parameters are invalid");
  // One nanosecond over the limit of an hour. The exact hour is tried at the end of the test.
  EXPECT_EQ(run({p, f.runner, f.journal, now + 1h + 1ns, now}, approval), "network transaction parameters are invalid");
  EXPECT_EQ(run({p, f.runner, "relative.json", now + 1min, now}, approval), "network transaction parameters are invalid");
  EXPECT_EQ(run({p, nullptr, f.journal, now + 1min, now}, approval), "network transaction parameters are invalid");
  PlanApproval other = approval;
  // Changes one character and picks the replacement so that it always differs from the original.
  other.PlanHash[0] = other.PlanHash[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(run({p, f.runner, f.journal, now + 1min, now}, other), "explicit approval does not match this exact network plan");
  PlanApproval old = approval;
  old.ExpiresAt = now - 1ns;
  EXPECT_EQ(run({p, f.runner, f.journal, now + 1min, now}, old), "explicit approval does not match this exact network plan");
  // None of the refusals above got as far as running a command or writing a journal.
  EXPECT_TRUE(f.kernel.log.empty());
  EXPECT_FALSE(f.journalExists());
  // Exactly an hour ahead is accepted.
  auto tx = Apply(kCtx, approval, ApplyOptions{p, f.runner, f.journal, now + 1h, now});
  EXPECT_TRUE(tx) << errorOf(tx);
}

// A plan made by a clock ahead of this host's is refused beyond one minute;
// within it, and with the clock stepped back after apply, every later step
// still reads the journal.
TEST(Apply, PlanClockAheadAndClockSteppedBack) {
  Fixture f;
  // However far ahead, the plan is said to come from a clock ahead.
  for (const auto& [ahead, limit] : {std::pair{std::chrono::seconds(70s), "one minute"},
                                     std::pair{std::chrono::seconds(6min), "five minutes"}}) {
    // The limit named grows with the distance: 70 s is past one minute, 6 min is past five.
    EXPECT_EQ(errorOf(f.apply(testing::fullPortPlan(nowUTC() + ahead))),
              fmt::format("network plan was created more than {} ahead of this host's clock; make the plan again on "
                          "this host",
                          limit))
        << ahead.count();
  }
  EXPECT_TRUE(f.kernel.log.empty());
  EXPECT_FALSE(f.journalExists());
  // 55 s ahead is inside the minute that is tolerated.
  const Plan p = testing::fullPortPlan(nowUTC() + 55s);
  auto tx = f.apply(p);
  ASSERT_TRUE(tx) << errorOf(tx);
  // At this reading the plan lies almost four minutes in the future, beyond what a new apply would
  // accept. Steps after the apply must not repeat that check, or the change could be neither kept
  // nor removed.
  EXPECT_EQ(errorOf((*tx)->DetachPending(nowUTC() - 3min)), "");
  EXPECT_EQ(errorOf(CommitPending(kCtx, f.runner, f.journal, "hub-main", p.ConfigHash, nowUTC())), "");
  auto removed = RemoveCommitted(kCtx, f.runner, f.journal, "hub-main", nowUTC());
  EXPECT_EQ(errorOf(removed), "");
  EXPECT_TRUE(f.kernel.objects.empty());
  EXPECT_FALSE(f.journalExists());
}

TEST(Apply, CollisionKeepsTheForeignObject) {
  Fixture f;
  const Plan p = f.plan();
  // Someone adds the route after the preflight, just before our add.
  f.kernel.beforeRun = [&](const Command& c, std::size_t) -> std::optional<base::Error> {
    // Args[0] is the `-4` option, so the subcommand starts at index 1. The hook runs before the
    // command, and the add then finds the place taken.
    if (c.Tool == "ip" && c.Args[1] == "route" && c.Args[2] == "add") f.kernel.objects["route:20781"] = "foreign";
    return std::nullopt;
  };
  auto tx = f.apply(p);
  ASSERT_FALSE(tx);
  EXPECT_EQ(firstLine(tx.error().Message()),
            "apply network operation \"Reserve and add the Korvane IPv4 local route in an empty policy table\": network "
            "resource already exists: ip add collided");
  // The sentinel survives the wrapping, so callers can recognise a collision without reading the
  // text.
  EXPECT_TRUE(base::Is(tx.error(), ErrNetworkResourceAlreadyExists));
  // The policy rule was added before the route and has been undone. The route was never ours and
  // keeps its foreign value.
  EXPECT_EQ(f.kernel.objects, (std::map<std::string, std::string>{{"route:20781", "foreign"}}));
  EXPECT_FALSE(f.journalExists());
}

TEST(Apply, FailedFinalInspectionRollsBackAndReportsARollbackFailure) {
  Fixture f;
  // The preflight inspects first; the final check is the second inspection.
  int inspections = 0;
  // Lets odd inspections pass and fails even ones. The count carries over: the first apply uses 1
  // and 2, the second 3 and 4, so both fail at their final check.
  auto failSecond = [&]() -> std::optional<base::Error> {
    if (++inspections % 2 == 0) return base::Error("inspection broke");
    return std::nullopt;
  };
  f.runner->inspectFailure = failSecond;
  auto tx = f.apply(f.plan());
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().Message(), "verify exact network state after apply: inspection broke");
  EXPECT_TRUE(f.kernel.objects.empty());
  EXPECT_FALSE(f.journalExists());
  // A rollback that fails too is reported on the next line.
  f.runner->inspectFailure = nullptr;
  f.kernel.beforeRun = [&](const Command& c, std::size_t) -> std::optional<base::Error> {
    // Fails the table's delete, which is the first step of the undo.
    if (c.Tool == "nft" && c.Args[0] == "delete") return base::Error("nft stuck");
    return std::nullopt;
  };
  f.runner->inspectFailure = failSecond;
  auto again = f.apply(f.plan());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "verify exact network state after apply: inspection broke\nrollback failed network apply: rollback network "
            "operation \"Atomically install the Korvane-owned nftables TPROXY table\": nft stuck");
  // The journal is kept when the undo fails, because a later recovery needs it to try again.
  EXPECT_EQ(f.read()->State, "rollback_failed");
}

TEST(Apply, SecondApplyWhilePendingAndRecoveryOfLeftovers) {
  Fixture f;
  // Not detached yet, so this handle still holds the lock when the second apply starts.
  auto first = f.apply(f.plan());
  ASSERT_TRUE(first);
  auto second = f.apply(f.plan());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "acquire network mutation lock: mutation transaction is already active");
  EXPECT_TRUE(base::Is(second.error(), transactionlock::ErrTransactionActive));
  ASSERT_EQ(errorOf((*first)->DetachPending(nowUTC())), "");
  // A pending (uncommitted) change of the same instance is rolled back first.
  const Plan replacement = f.plan(15003);
  auto third = f.apply(replacement);
  ASSERT_TRUE(third) << errorOf(third);
  // The journal holds the new plan, so the earlier pending change was cleared away and not merged.
  EXPECT_EQ(f.read()->Plan, replacement);
  ASSERT_EQ(errorOf((*third)->DetachPending(nowUTC())), "");
  // A journal of another instance in the same directory stops the apply.
  JournalEntry foreign = *f.read();
  auto otherPlan = f.plan(15001, "hub-other");
  foreign.Plan = otherPlan;
  ASSERT_EQ(errorOf(writeJournalEntry(f.journal, foreign)), "");
  const auto objects = f.kernel.objects;
  auto refused = f.apply(f.plan());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "recover prior network transaction: network recovery journal belongs to another instance");
  // Refusing left the objects of the existing change as they were.
  EXPECT_EQ(f.kernel.objects, objects);
}

TEST(Apply, ReusesAnEquivalentCommittedPlan) {
  Fixture f;
  f.committed();
  // Modification time and size of the journal; equal values later indicate that it was not
  // rewritten.
  const std::string before = testutil::Shell("stat -c %Y.%s " + f.journal).out;
  const std::size_t runs = f.kernel.log.size();
  auto tx = f.apply(f.plan());
  ASSERT_TRUE(tx) << errorOf(tx);
  EXPECT_TRUE((*tx)->ReusedCommitted());
  EXPECT_FALSE((*tx)->ReusedChanged());
  // Reuse ran no command at all: an exact state is recognised by inspection.
  EXPECT_EQ(f.kernel.log.size(), runs);
  EXPECT_EQ(testutil::Shell("stat -c %Y.%s " + f.journal).out, before);
  // A reused commit has nothing pending to hand over. The next apply also succeeds while this
  // handle exists, so the handle does not hold the lock.
  EXPECT_EQ(errorOf((*tx)->DetachPending(nowUTC())), "network transaction is not fully applied and pending");
  // Reinstalled when it had wholly disappeared, and says so.
  f.kernel.objects.clear();
  auto again = f.apply(f.plan());
  ASSERT_TRUE(again) << errorOf(again);
  EXPECT_TRUE((*again)->ReusedChanged());
  EXPECT_EQ(f.kernel.objects.size(), 3u);
  // Another port: not equivalent.
  EXPECT_EQ(errorOf(f.apply(f.plan(15009))),
            "committed network resources differ from the approved candidate plan; exact removal or replacement is required");
}

TEST(Apply, DeadlineTimerRollsBackAnUncommittedChange) {
  Fixture f;
  // The deadline must leave the apply time to finish (journal writes are
  // synced to disk): a first apply measures how long that takes here.
  const auto start = std::chrono::steady_clock::now();
  auto warmUp = f.apply(f.plan());
  ASSERT_TRUE(warmUp) << errorOf(warmUp);
  const auto took = std::chrono::steady_clock::now() - start;
  // Ends the first change, which otherwise would keep the lock and block the second apply.
  ASSERT_EQ(errorOf((*warmUp)->Rollback(kCtx)), "");
  // If the first apply took 40 ms, the deadline is 3 × 40 + 300 = 420 ms.
  auto tx = f.apply(f.plan(), 3 * took + 300ms);
  ASSERT_TRUE(tx) << errorOf(tx);
  // The manual clock stands still here, so the rollback has to come from a timer running in real
  // time. The poll waits up to 6000 × 10 ms, one minute.
  for (int i = 0; i < 6000 && f.journalExists(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.journalExists());
  EXPECT_TRUE(f.kernel.snapshot().empty());
  // The handle knows that its change has been rolled back and refuses to hand it over.
  EXPECT_EQ(errorOf((*tx)->DetachPending(nowUTC())), "network transaction is not fully applied and pending");
  // The lock was released by the timer's rollback.
  EXPECT_EQ(errorOf(Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC())), "");
}

TEST(Apply, DetachAfterTheDeadlineRollsBack) {
  Fixture f;
  auto tx = f.apply(f.plan(), 2min);
  ASSERT_TRUE(tx);
  // Uptime passes the two-minute deadline while the wall clock has hardly moved, so the detach
  // must be judging by the boot clock.
  f.clock.advance(3min);
  const std::string message = errorOf((*tx)->DetachPending(nowUTC()));
  // Further lines may follow with the outcome of the rollback, so just the first is compared.
  EXPECT_EQ(firstLine(message), "network transaction rollback deadline has expired or is unverifiable");
  EXPECT_TRUE(f.kernel.objects.empty());
  EXPECT_FALSE(f.journalExists());
  // Recovery can take the lock, so the failed detach released it.
  EXPECT_EQ(errorOf(Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC())), "");
}

// A wall clock stepped ahead during the trial, past the rollback deadline
// that the boot clock has not reached: the commit is refused and says that
// the clock is the cause; the pending change stays as it was.
TEST(CommitPending, AWallClockSteppedAheadDuringTheTrialIsNamed) {
  Fixture f;
  const Plan p = f.plan();
  auto tx = f.apply(p);
  ASSERT_TRUE(tx) << errorOf(tx);
  ASSERT_EQ(errorOf((*tx)->DetachPending(nowUTC())), "");
  const std::string refused =
      "network commit refused: this host's wall clock was stepped during the trial: it is past the rollback deadline "
      "that the boot clock has not reached; set the clock right, then plan and apply again";
  // The stepped clock is played by the time passed in, three minutes ahead against a deadline of
  // two; the manual boot clock has not moved.
  EXPECT_EQ(errorOf(CommitPending(kCtx, f.runner, f.journal, "hub-main", p.ConfigHash, nowUTC() + 3min)), refused);
  EXPECT_EQ(f.read()->State, "applying");
  // The same call with the right time succeeds, so the refusal cost the change nothing.
  EXPECT_EQ(errorOf(CommitPending(kCtx, f.runner, f.journal, "hub-main", p.ConfigHash, nowUTC())), "");
  EXPECT_EQ(f.read()->State, "committed");
}

TEST(CommitPending, RefusesWhatIsNotAFullyAppliedPendingChange) {
  Fixture f;
  const Plan p = f.plan();
  EXPECT_EQ(errorOf(CommitPending(kCtx, f.runner, f.journal, "hub-main", p.ConfigHash, nowUTC())),
            "network pending journal does not exist");
  EXPECT_EQ(errorOf(CommitPending(kCtx, f.runner, "rel.json", "hub-main", p.ConfigHash, nowUTC())),
            "network pending-commit parameters are invalid");
  // A journal as it stands before the first operation: armed, with nothing applied.
  JournalEntry armed;
  armed.Schema = 2;
  armed.Plan = p;
  armed.State = "armed";
  armed.RollbackAt = nowUTC() + 2min;
  armed.UpdatedAt = nowUTC();
  ASSERT_EQ(errorOf(writeJournalEntry(f.journal, armed)), "");
  EXPECT_EQ(errorOf(CommitPending(kCtx, f.runner, f.journal, "hub-main", p.ConfigHash, nowUTC())),
            "network journal is not a fully applied pending transaction");
  // Clearing an armed journal counts as a change even though no operation had run, and it makes
  // room for the apply below.
  ASSERT_TRUE(Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC()).Changed);
  auto tx = f.apply(p);
  ASSERT_TRUE(tx);
  ASSERT_EQ(errorOf((*tx)->DetachPending(nowUTC())), "");
  // Without an inspector nothing is committed.
  auto blind = std::make_shared<BlindRunner>(f.kernel);
  EXPECT_EQ(errorOf(CommitPending(kCtx, blind, f.journal, "hub-main", p.ConfigHash, nowUTC())),
            "network runner cannot verify exact aggregate state before pending commit");
  // A pending state that is no longer exact is not committed.
  f.kernel.objects["route:20781"] = "changed";
  // One altered object is enough to refuse the whole change.
  EXPECT_EQ(errorOf(CommitPending(kCtx, f.runner, f.journal, "hub-main", p.ConfigHash, nowUTC())),
            "pending network state is 3 instead of exact; commit refused");
  // Puts the value back, so that the reboot is the one reason left for the next refusal.
  f.kernel.objects["route:20781"] = "local-default";
  // After a reboot the pending change can no longer be committed.
  f.clock.reboot();
  EXPECT_EQ(errorOf(CommitPending(kCtx, f.runner, f.journal, "hub-main", p.ConfigHash, nowUTC())),
            "network pending journal rollback deadline has expired");
  // The change stays pending, so recovery or expiry can still roll it back.
  EXPECT_EQ(f.read()->State, "applying");
}

// Runs the three clean-up calls against no journal, a pending change and a committed one. Recovery
// undoes any pending change, expiry waits for its deadline, and removal is the one that takes away
// a committed change.
TEST(Lifecycle, RecoverExpireAndRemoveByState) {
  Fixture f;
  const std::string path = f.journal;
  // No journal: nothing, and nothing created.
  for (auto fn : {Recover, RecoverExpired, RemoveCommitted}) {
    auto r = fn(kCtx, f.runner, path, "hub-main", nowUTC());
    EXPECT_FALSE(r.Changed);
    EXPECT_EQ(errorOf(r), "");
  }
  EXPECT_FALSE(f.journalExists());
  // A detached, uncommitted change: expiry waits for the deadline; recovery does not.
  auto tx = f.apply(f.plan());
  ASSERT_TRUE(tx);
  ASSERT_EQ(errorOf((*tx)->DetachPending(nowUTC())), "");
  auto early = RecoverExpired(kCtx, f.runner, path, "hub-main", nowUTC());
  EXPECT_FALSE(early.Changed);
  EXPECT_EQ(f.kernel.objects.size(), 3u);
  // Two minutes are enough: the recorded deadline is at most two minutes after the starting
  // uptime, which has not moved since.
  f.clock.advance(2min);
  auto expired = RecoverExpired(kCtx, f.runner, path, "hub-main", nowUTC());
  EXPECT_TRUE(expired.Changed);
  EXPECT_EQ(errorOf(expired), "");
  EXPECT_TRUE(f.kernel.objects.empty());
  EXPECT_FALSE(f.journalExists());
  // Committed: kept by recovery and expiry, removed by removal.
  f.committed();
  EXPECT_FALSE(Recover(kCtx, f.runner, path, "hub-main", nowUTC()).Changed);
  f.clock.reboot();
  // After a reboot a pending change would count as expired; a committed one has no deadline any
  // more.
  EXPECT_FALSE(RecoverExpired(kCtx, f.runner, path, "hub-main", nowUTC()).Changed);
  EXPECT_EQ(f.kernel.objects.size(), 3u);
  // Each of the three calls names its own operation in the refusal, so an operator can tell which
  // one met the foreign journal.
  EXPECT_EQ(errorOf(RemoveCommitted(kCtx, f.runner, path, "hub-other", nowUTC())),
            "network removal journal belongs to another instance");
  EXPECT_EQ(errorOf(Recover(kCtx, f.runner, path, "hub-other", nowUTC())), "network recovery journal belongs to another instance");
  EXPECT_EQ(errorOf(RecoverExpired(kCtx, f.runner, path, "hub-other", nowUTC())),
            "network expiry journal belongs to another instance");
  // The wrong-instance calls above changed nothing, so the whole change is still there to remove.
  auto removed = RemoveCommitted(kCtx, f.runner, path, "hub-main", nowUTC());
  EXPECT_TRUE(removed.Changed);
  EXPECT_EQ(errorOf(removed), "");
  EXPECT_TRUE(f.kernel.objects.empty());
  EXPECT_FALSE(f.journalExists());
  // Parameters.
  EXPECT_EQ(errorOf(Recover(kCtx, f.runner, path, std::string(33, 'a'), nowUTC())), "network recovery parameters are invalid");
  // The name is refused for its leading dash, as the one above is for its 33 characters. In the
  // next call the name is fine and the missing runner is the fault.
  EXPECT_EQ(errorOf(RecoverExpired(kCtx, f.runner, path, "-a", nowUTC())), "network expiry recovery parameters are invalid");
  EXPECT_EQ(errorOf(RemoveCommitted(kCtx, nullptr, path, "a", nowUTC())), "network removal parameters are invalid");
}

TEST(Lifecycle, ChangedByHandStopsTheRollbackAndIsRetried) {
  Fixture f;
  f.committed();
  // Stands for somebody editing the route after the commit. The undo compares before it deletes
  // and must stop here.
  f.kernel.objects["route:20781"] = "changed";
  auto r = RemoveCommitted(kCtx, f.runner, f.journal, "hub-main", nowUTC());
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(errorOf(r),
            "remove committed network transaction: rollback network operation \"Reserve and add the Korvane IPv4 local "
            "route in an empty policy table\": rollback target differs from the exact Korvane-owned resource");
  auto j = f.read();
  EXPECT_EQ(j->State, "rollback_failed");
  EXPECT_EQ(j->Applied, 2);  // the table was undone first
  EXPECT_EQ(f.kernel.objects.count("route:20781"), 1u);
  // The operator clears the altered object by hand; an absent target then counts as undone.
  f.kernel.objects.erase("route:20781");
  // Recovery can finish what a removal began, because the journal is in state rollback_failed and
  // no longer counts as committed.
  auto retried = Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC());
  EXPECT_EQ(errorOf(retried), "");
  EXPECT_TRUE(f.kernel.objects.empty());
  EXPECT_FALSE(f.journalExists());
}

TEST(Lifecycle, UnconfirmedOperations) {
  Fixture f;
  const Plan p = f.plan();
  // Writes the journal a crash would leave. `applied` counts the confirmed operations and
  // `pending` is the number, counted from 1, of the one that had begun: (0, 1) is the rule, (2, 3)
  // the table.
  auto writeApplying = [&](std::int64_t applied, std::int64_t pending) {
    JournalEntry e;
    e.Schema = 2;
    e.Plan = p;
    e.State = "applying";
    e.Applied = applied;
    e.Pending = pending;
    e.RollbackAt = nowUTC() + 2min;
    e.UpdatedAt = nowUTC();
    ASSERT_EQ(errorOf(writeJournalEntry(f.journal, e)), "");
  };
  // A rule whose add may have run: present, but never proven ours.
  f.kernel.objects["rule:20781"] = "0x4bdf2c/20781";
  writeApplying(0, 1);
  auto r = Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC());
  EXPECT_EQ(errorOf(r),
            "recover network rollback: refuse unconfirmed network rollback \"Reserve and add the Korvane IPv4 policy rule "
            "for the owned packet mark\": operation is present but durable ownership was never confirmed; unless another "
            "program made it, clear it with \"ip -4 rule del priority 20781 fwmark 0x4bdf2c lookup 20781\" and run "
            "this command again");
  EXPECT_EQ(f.read()->State, "rollback_failed");
  // The rule is left in place; the message gives the operator the command to clear it.
  EXPECT_EQ(f.kernel.objects.size(), 1u);
  // The nft table carries this plan's nonce: proven, and deleted.
  f.kernel.objects.clear();
  auto tx = f.apply(p);
  ASSERT_TRUE(tx) << errorOf(tx);
  (*tx)->releaseLock();
  // Acts as if the process died between loading the table and confirming it. The lock was let go
  // without a detach, as it would be after a crash, and this entry replaces the real one.
  writeApplying(2, 3);
  // Rule and route are confirmed by the count 2 and the table by its nonce, so all three can be
  // deleted.
  EXPECT_EQ(errorOf(Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC())), "");
  EXPECT_TRUE(f.kernel.objects.empty());
  // A runner that cannot inspect refuses every unconfirmed operation.
  auto blind = std::make_shared<BlindRunner>(f.kernel);
  // The kernel is empty by now, but this runner cannot show that the rule is absent, so it is
  // refused as well.
  writeApplying(0, 1);
  EXPECT_EQ(errorOf(Recover(kCtx, blind, f.journal, "hub-main", nowUTC())),
            "recover network rollback: refuse unconfirmed network rollback \"Reserve and add the Korvane IPv4 policy rule "
            "for the owned packet mark\": network runner cannot prove an unconfirmed operation is absent");
}

// Damages a valid table operation in one place at a time. The proof must fail unless the nonce and
// the program around it are both exact.
TEST(Lifecycle, NonceProof) {
  Fixture f;
  Operation table = f.plan().Operations[2];
  EXPECT_TRUE(hasDurableExclusiveOwnershipNonce(table));
  Operation shortNonce = table;
  auto& in = shortNonce.Apply[0].Stdin;
  // The marker is 17 characters long, so this drops the first character of the nonce and leaves
  // 63.
  in.erase(in.find("loop-guard-owner:") + 17, 1);
  EXPECT_FALSE(hasDurableExclusiveOwnershipNonce(shortNonce));
  Operation upper = table;
  auto at = upper.Apply[0].Stdin.find("loop-guard-owner:") + 17;
  // Upper case is not accepted, although it is a valid hexadecimal digit.
  upper.Apply[0].Stdin[at] = 'A';
  EXPECT_FALSE(hasDurableExclusiveOwnershipNonce(upper));
  Operation shorter = table;
  auto& body = shorter.Apply[0].Stdin;
  // Removes one whole line with its newline. The nonce is intact, so this shows that the rest of
  // the program is compared too.
  body.erase(body.find("    ip daddr 0.0.0.0/8"), body.find('\n', body.find("    ip daddr 0.0.0.0/8")) + 1 - body.find("    ip daddr 0.0.0.0/8"));
  EXPECT_FALSE(hasDurableExclusiveOwnershipNonce(shorter));
  // The first operation is the policy rule, which has no program that could carry a nonce.
  EXPECT_FALSE(hasDurableExclusiveOwnershipNonce(f.plan().Operations[0]));
}

// When the first rollback write fails (a full disk; here: a journal directory
// that no longer passes the private-directory check), the undo still runs and
// both errors are reported.
TEST(Rollback, FailedFirstWriteStillUndoes) {
  Fixture f;
  auto tx = f.apply(f.plan());
  ASSERT_TRUE(tx);
  // Group access makes the directory fail the private-directory check, so no journal write can
  // succeed from here on.
  ASSERT_EQ(::chmod((f.dir / "network").c_str(), 0750), 0);
  const std::string message = errorOf((*tx)->Rollback(kCtx));
  EXPECT_TRUE(f.kernel.objects.empty()) << "the interception stayed live";
  // The last three commands are the undo, and it starts with the table: interception ends before
  // the route and the rule go.
  const std::vector<std::string> deletes(f.kernel.log.end() - 3, f.kernel.log.end());
  EXPECT_EQ(deletes[0], "nft delete table inet korvane_6875622d6d61696e");
  // The first write's error and the final write's.
  EXPECT_EQ(message, "transaction directory is not a private real directory\n"
                     "transaction directory is not a private real directory");
  // Recovery needs to write the journal again, so the directory has to be private first.
  ASSERT_EQ(::chmod((f.dir / "network").c_str(), 0700), 0);
  // The journal kept its last record; recovery finds everything absent and finishes.
  auto r = Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC());
  EXPECT_EQ(errorOf(r), "");
  EXPECT_FALSE(f.journalExists());
}

TEST(Rollback, OversizedJournalFailsAtArmingWithNothingChanged) {
  Fixture f;
  // A valid plan whose journal would outgrow what readers accept.
  Plan base = f.plan();
  std::vector<Operation> ops;
  // Makes eight large tables with different names, korvane_00 to korvane_07, so that the
  // operations do not collide with each other.
  for (int i = 0; i < 8; ++i) {
    Operation op = base.Operations[2];
    const std::string table = fmt::format("korvane_{:02x}", i);
    // The dry run and the apply must hold the same program, so both get the same edits.
    for (auto* c : {&op.Checks[1], &op.Apply[0]}) {
      std::string& program = c->Stdin;
      // Replaces each occurrence of the 24-character name. The loop ends because the new name does
      // not contain the old one.
      for (std::size_t at; (at = program.find("korvane_6875622d6d61696e")) != std::string::npos;) {
        program.replace(at, 24, table);
      }
      std::string ports = "15001";
      // Adds 8000 ports at 7 characters each, about 56 kB for each copy of the program.
      for (int port = 16000; port < 24000; ++port) ports += ", " + std::to_string(port);
      program.replace(program.find("15001 } return comment \"korvane:protected-tcp\""), 5, ports);
    }
    op.Checks[0].Args[3] = table;
    op.Rollback[0].Args[3] = table;
    // With these copies a program occurs five times in the checks and once in the apply: 6 × 8
    // tables make 48 copies, more than 2.6 MB in total.
    for (int k = 0; k < 4; ++k) op.Checks.push_back(op.Checks[1]);
    ops.push_back(op);
  }
  auto big = NewPlan("hub-main", std::string(64, 'f'), ops, 15min, nowUTC());
  // The plan itself is accepted, so the failure below comes from the size of the journal.
  ASSERT_TRUE(big) << errorOf(big);
  auto tx = f.apply(*big);
  ASSERT_FALSE(tx);
  // The size is part of the message and depends on the program text, so just the beginning is
  // compared.
  EXPECT_TRUE(tx.error().Message().starts_with("arm rollback journal: network journal entry of ")) << tx.error().Message();
  EXPECT_FALSE(f.journalExists());
  EXPECT_TRUE(f.kernel.objects.empty());
  EXPECT_EQ(errorOf(Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC())), "");
}

TEST(Restoration, ReinstallsWithTheJournalsOwnNonce) {
  Fixture f;
  const Plan p = f.committed();
  // Keeps the exact text of the first installation, nonce included, for the comparison after the
  // restoration.
  const std::string program = p.Operations[2].Apply[0].Stdin;
  f.kernel.objects.clear();
  const Plan candidate = f.plan();
  auto r = ReconcileCommitted(kCtx, f.runner, f.journal, candidate, nowUTC());
  EXPECT_EQ(errorOf(r), "");
  EXPECT_TRUE(r.Changed);
  // The installed program is the journal's own, although the call was given a newer plan.
  EXPECT_EQ(f.kernel.objects["table:korvane_6875622d6d61696e"], program);
  struct stat st {};
  EXPECT_NE(::lstat((f.journal + ".restore").c_str(), &st), 0);
  // Exact: nothing changes.
  auto again = ReconcileCommitted(kCtx, f.runner, f.journal, candidate, nowUTC());
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(errorOf(again), "");
  // Partial: refused, nothing changes.
  f.kernel.objects.erase("table:korvane_6875622d6d61696e");
  EXPECT_EQ(errorOf(ReconcileCommitted(kCtx, f.runner, f.journal, candidate, nowUTC())),
            "committed network resources are partially present or differ from the exact approved plan");
  EXPECT_EQ(f.kernel.objects.size(), 2u);
  // The kernel is still partial here, yet the complaint is about the configuration: the candidate
  // is compared with the journal before the kernel state counts.
  EXPECT_EQ(errorOf(ReconcileCommitted(kCtx, f.runner, f.journal, f.plan(15005), nowUTC())),
            "committed network policy does not match the exact current configuration");
}

TEST(Restoration, CollisionIsUndoneAndReported) {
  Fixture f;
  f.committed();
  f.kernel.objects.clear();
  // Set after the commit, so the first installation ran undisturbed and the collision hits the
  // restoration.
  f.kernel.beforeRun = [&](const Command& c, std::size_t) -> std::optional<base::Error> {
    if (c.Tool == "ip" && c.Args[1] == "route" && c.Args[2] == "add") f.kernel.objects["route:20781"] = "foreign";
    return std::nullopt;
  };
  auto r = ReconcileCommitted(kCtx, f.runner, f.journal, f.plan(), nowUTC());
  EXPECT_EQ(firstLine(errorOf(r)),
            "restore network operation \"Reserve and add the Korvane IPv4 local route in an empty policy table\": network "
            "resource already exists: ip add collided");
  // The policy rule that the restoration had just put back is taken away again, and the foreign
  // route stays.
  EXPECT_EQ(f.kernel.objects, (std::map<std::string, std::string>{{"route:20781", "foreign"}}));
  struct stat st {};
  EXPECT_NE(::lstat((f.journal + ".restore").c_str(), &st), 0);
}

// A restoration that verified exactly and then died before removing its file
// is finished, not undone.
TEST(Restoration, VerifiedLeftoverIsFinishedForward) {
  Fixture f;
  const Plan p = f.committed();
  // Builds by hand the file a restoration leaves when it dies after its third and last operation.
  RestorationEntry e;
  e.Schema = 2;
  e.Plan = f.read()->Plan;
  e.State = "restoring";
  e.Applied = 3;
  e.StartedAt = nowUTC();
  e.RollbackAt = e.StartedAt + 20s;
  e.UpdatedAt = e.StartedAt;
  ASSERT_EQ(errorOf(writeRestorationEntry(f.journal + ".restore", e)), "");
  const auto objects = f.kernel.objects;
  auto r = Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC());
  EXPECT_EQ(errorOf(r), "");
  // Undoing here would have emptied the kernel while the journal still says committed.
  EXPECT_EQ(f.kernel.objects, objects);
  struct stat st {};
  EXPECT_NE(::lstat((f.journal + ".restore").c_str(), &st), 0);
  EXPECT_EQ(f.read()->State, "committed");
  // A leftover that did not get as far is undone.
  e.Applied = 1;
  // The rule is confirmed and the route was begun. The next two lines remove table and route, so
  // the kernel fits a crash before the route add took effect.
  e.Pending = 2;
  ASSERT_EQ(errorOf(writeRestorationEntry(f.journal + ".restore", e)), "");
  f.kernel.objects.erase("table:korvane_6875622d6d61696e");
  f.kernel.objects.erase("route:20781");
  auto undone = Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC());
  EXPECT_TRUE(undone.Changed);
  EXPECT_EQ(errorOf(undone), "");
  // The confirmed rule is undone as well, so a half-finished restoration ends with nothing
  // installed.
  EXPECT_TRUE(f.kernel.objects.empty());
}

TEST(Restoration, JournalValidation) {
  Fixture f;
  f.committed();
  RestorationEntry e;
  e.Schema = 2;
  e.Plan = f.read()->Plan;
  e.State = "restoring";
  e.StartedAt = nowUTC();
  // 61 s between start and deadline is too long for a restoration; the 20 s used further down is
  // accepted.
  e.RollbackAt = e.StartedAt + 61s;
  e.UpdatedAt = e.StartedAt;
  EXPECT_EQ(errorOf(validateRestorationEntry(e)), "network restoration journal metadata is invalid");
  e.RollbackAt = e.StartedAt + 20s;
  // The times are valid again, so the refusal that follows is due to the schema number.
  e.Schema = 1;
  EXPECT_EQ(errorOf(validateRestorationEntry(e)), "network restoration journal metadata is invalid");
  // Writing does not validate the entry, which lets the test put an invalid file in front of the
  // reader.
  ASSERT_EQ(errorOf(writeRestorationEntry(f.journal + ".restore", e)), "");
  EXPECT_EQ(errorOf(Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC())),
            "recover network restoration: network restoration journal is invalid: network restoration journal metadata "
            "is invalid");
  // A wall clock stepped back between two writes of one restoration leaves it
  // readable, so it can still be undone.
  e.Schema = 2;
  // The last update now lies two seconds before the start. Refusing such a file would leave a
  // restoration that nothing could finish or undo.
  e.UpdatedAt = e.StartedAt - 2s;
  EXPECT_EQ(errorOf(validateRestorationEntry(e)), "");
  ASSERT_EQ(errorOf(writeRestorationEntry(f.journal + ".restore", e)), "");
  auto undone = Recover(kCtx, f.runner, f.journal, "hub-main", nowUTC());
  EXPECT_EQ(errorOf(undone), "");
  EXPECT_TRUE(undone.Changed);
  struct stat st {};
  EXPECT_NE(::lstat((f.journal + ".restore").c_str(), &st), 0);
}

}  // namespace
}  // namespace korvane::firewall
