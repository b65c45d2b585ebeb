// The network transaction against the real kernel, `nft` and `ip`, as root in
// private mount and network namespaces with a tmpfs over /var/lib.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/firewall/fake_runner_for_test.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/transaction.hpp"
#include "internal/firewall/plan_fixture_for_test.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;

using namespace std::chrono_literals;

// The tests write to this absolute path, so each one runs with kVarLib below; without it the
// journal would land in the host's own /var/lib.
const std::string kJournal = "/var/lib/korvane/network/hub-main.json";
const testutil::NamespaceOptions kVarLib{.privateVarLib = true};


// Three listings in one string: the nftables ruleset, the IPv4 policy rules and the routes of
// every table. Comparing two of these strings detects a leftover or altered object anywhere, not
// just among those the plan names.
std::string kernelListing() {
  return testutil::Shell("nft list ruleset; ip -4 rule show; ip -4 route show table all").out;
}

// Uses lstat, so a dangling symbolic link still counts as present. A path that cannot be examined
// counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Each call gets a new runner, so successive steps of a test share nothing through it; what they
// have in common is the journal and the kernel.
std::shared_ptr<Runner> production() { return std::make_shared<ExecRunner>(); }

// Approves the plan for the whole time it has left and applies it. A failed approval comes back in
// the same result type as a failed apply, so callers check one error.
base::Result<std::shared_ptr<Transaction>> applyPlan(const Plan& p, std::chrono::nanoseconds rollbackIn = 60s) {
  // One clock reading serves the approval, the start time and the deadline, so the rollback is due
  // exactly `rollbackIn` after the time given to Apply.
  const Time now = nowUTC();
  auto approval = Approve(p, now, p.ExpiresAt - now);
  if (!approval) return base::Fail(approval.error());
  return Apply(kCtx, *approval, ApplyOptions{p, production(), kJournal, now + rollbackIn, now});
}

// Runs `body` in a forked process and returns its wait status.
int inProcess(const std::function<int()>& body) {
  // Empties the stdio buffers first; otherwise the child would inherit a copy of pending output
  // and could print it a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // _exit skips exit handlers and static destructors, so the child does not run the test program's
  // own shutdown.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // A signal can interrupt the wait without the child having ended, so EINTR means try again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The raw status is kept because callers need different facts from it: a clean exit code here,
  // death by SIGKILL in the crash test.
  return status;
}

// Apply and detach in a process of its own, which then exits.
void applyAndDetachElsewhere(const Plan& p) {
  // Once the child exits, whatever the transaction object held in memory is gone, and later calls
  // have just the journal and the kernel to go by. Messages go to stderr because the parent
  // receives nothing but the exit code.
  const int status = inProcess([&] {
    auto tx = applyPlan(p);
    if (!tx) {
      std::fprintf(stderr, "apply: %s\n", tx.error().what());
      return 1;
    }
    // Detaching hands the pending change over to the journal and releases the lock. Without it a
    // later commit or recovery could be refused as long as the lock is held.
    if (auto ok = (*tx)->DetachPending(nowUTC()); !ok) {
      std::fprintf(stderr, "detach: %s\n", ok.error().what());
      return 1;
    }
    return 0;
  });
  // WEXITSTATUS has a meaning just after a normal exit, so WIFEXITED is tested first. The helper
  // returns void because the ASSERT macros need that.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Covers an existing file with a script or text of our own. A file bind mount needs its target to
// exist already, and the mount lives in the test's private mount namespace.
void bindFile(const std::string& source, const std::string& content, const std::string& target) {
  // The temporary stream is closed at the end of this statement, so the content is complete before
  // the file is mounted and read.
  std::ofstream(source) << content;
  ::chmod(source.c_str(), 0755);
  ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
}

// Takes one change through commit, partial loss, complete loss, reinstallation and removal. Each
// stage starts from the kernel state the stage before it left, so the order of the blocks matters.
TEST(NetworkTransaction, ApplyCommitRestoreRemove) {
  KORVANE_IN_NETNS(
      [] {
        const std::string baseline = kernelListing();
        const Plan p = testing::fullPortPlan(nowUTC());
        applyAndDetachElsewhere(p);
        // Fatal on purpose: if the apply had changed nothing, the later comparisons with the
        // baseline would prove nothing.
        ASSERT_NE(kernelListing(), baseline);
        // Committed from this other process; the lock was released by the detach.
        EXPECT_EQ(CommitPending(kCtx, production(), kJournal, "hub-main", p.ConfigHash, nowUTC()).value_or(false), true);
        EXPECT_EQ(readJournal(kJournal).value()->State, "committed");
        // Reference for the rest of the test: a committed change has to look like this after
        // recovery and again after reinstallation.
        const std::string installed = kernelListing();
        // Expiry and recovery keep a committed change.
        EXPECT_FALSE(RecoverExpired(kCtx, production(), kJournal, "hub-main", nowUTC()).Changed);
        EXPECT_FALSE(Recover(kCtx, production(), kJournal, "hub-main", nowUTC()).Changed);
        EXPECT_EQ(kernelListing(), installed);

        // A partial state is a conflict and changes nothing.
        const Plan candidate = testing::fullPortPlan(nowUTC());
        // Takes away one of three objects. The policy rule and the route stay, which makes the
        // state partial rather than absent.
        ASSERT_EQ(testutil::Shell("nft delete table inet korvane_6875622d6d61696e").code, 0);
        const std::string partial = kernelListing();
        EXPECT_EQ(errorOf(ReconcileCommitted(kCtx, production(), kJournal, candidate, nowUTC())),
                  "committed network resources are partially present or differ from the exact approved plan");
        EXPECT_EQ(kernelListing(), partial);
        // Wholly gone: reinstalled from the journal, with the journal plan's nonce.
        ASSERT_EQ(testutil::Shell("ip -4 rule del priority 20781; ip -4 route flush table 20781").code, 0);
        // Confirms that rule, route and table are all gone. A single survivor would lead the next
        // call into the partial-state refusal seen above.
        ASSERT_EQ(kernelListing(), baseline);
        auto restored = ReconcileCommitted(kCtx, production(), kJournal, candidate, nowUTC());
        EXPECT_EQ(errorOf(restored), "");
        EXPECT_TRUE(restored.Changed);
        // Equal to the first installation as text, including the ownership comment inside the
        // table, although `candidate` is a plan made later.
        EXPECT_EQ(kernelListing(), installed);
        // The restoration keeps its own file next to the journal while it works, and a finished
        // one must not leave it behind.
        EXPECT_FALSE(exists(kJournal + ".restore"));
        // Repeating the call on an exact state reports no change, so it can be run again freely.
        auto again = ReconcileCommitted(kCtx, production(), kJournal, candidate, nowUTC());
        EXPECT_EQ(errorOf(again), "");
        EXPECT_FALSE(again.Changed);

        auto removed = RemoveCommitted(kCtx, production(), kJournal, "hub-main", nowUTC());
        EXPECT_EQ(errorOf(removed), "");
        EXPECT_TRUE(removed.Changed);
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
      },
      kVarLib);
}

TEST(NetworkTransaction, DeadlineRollsBackWhatNobodyCommits) {
  KORVANE_IN_NETNS(
      [] {
        const std::string baseline = kernelListing();
        // The deadline must leave the apply itself time to finish: a first
        // apply measures how long that takes on this machine now.
        const auto start = std::chrono::steady_clock::now();
        auto warmUp = applyPlan(testing::fullPortPlan(nowUTC()));
        ASSERT_TRUE(warmUp) << errorOf(warmUp);
        const auto took = std::chrono::steady_clock::now() - start;
        // The first change has to be undone before the second apply, as it still holds the lock
        // and a pending journal.
        ASSERT_EQ(errorOf((*warmUp)->Rollback(kCtx)), "");
        ASSERT_EQ(kernelListing(), baseline);
        // The margin grows with the measured time: an apply that took 0.5 s gives a deadline of 3
        // × 0.5 + 2 = 3.5 s.
        auto tx = applyPlan(testing::fullPortPlan(nowUTC()), 3 * took + 2s);
        ASSERT_TRUE(tx) << errorOf(tx);
        EXPECT_NE(kernelListing(), baseline);
        // Nobody commits or detaches, so the deadline alone can end this. The poll gives up after
        // 30000 × 10 ms, five minutes. It watches the journal because the kernel comparison that
        // follows expects the undo to be complete once that file is gone.
        for (int i = 0; i < 30000 && exists(kJournal); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(exists(kJournal));
        EXPECT_EQ(kernelListing(), baseline);
      },
      kVarLib);
}

TEST(NetworkTransaction, ExpiryAfterAFakedReboot) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        const std::string baseline = kernelListing();
        applyAndDetachElsewhere(testing::fullPortPlan(nowUTC()));
        // Same boot and well inside the 60 s deadline, so expiry has to leave the pending change
        // alone.
        EXPECT_FALSE(RecoverExpired(kCtx, production(), kJournal, "hub-main", nowUTC()).Changed);
        EXPECT_NE(kernelListing(), baseline);
        // The journal remembers the boot it was written in. With another boot ID its uptime
        // deadline can no longer be compared, and the change counts as expired. The text keeps the
        // shape of the real file, a UUID and a newline.
        bindFile(scratch / "boot", "fedcba98-89ab-cdef-0123-456789abcdef\n", "/proc/sys/kernel/random/boot_id");
        // The same call as before the mount, so the boot ID is what makes the difference, not
        // elapsed time.
        auto expired = RecoverExpired(kCtx, production(), kJournal, "hub-main", nowUTC());
        EXPECT_EQ(errorOf(expired), "");
        EXPECT_TRUE(expired.Changed);
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
      },
      kVarLib);
}

TEST(NetworkTransaction, ForeignObjectsSurviveEveryRollback) {
  KORVANE_IN_NETNS(
      [] {
        // Present before the apply: the preflight refuses and nothing is touched.
        ASSERT_EQ(testutil::Shell("ip -4 route add 192.0.2.0/24 dev lo table 20781").code, 0);
        const std::string withRoute = kernelListing();
        auto refused = applyPlan(testing::fullPortPlan(nowUTC()));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Message(),
                  "preflight network policy ownership: network policy preflight found occupied or semantically "
                  "overlapping resources (state 3)");
        EXPECT_EQ(kernelListing(), withRoute);
        // The refusal comes before the journal is armed, so there is nothing to recover
        // afterwards.
        EXPECT_FALSE(exists(kJournal));
        // Empties the table again, so that the second half starts from a state the preflight
        // accepts.
        ASSERT_EQ(testutil::Shell("ip -4 route flush table 20781").code, 0);
        const std::string baseline = kernelListing();

        // Replaced by someone else after the commit: removal undoes the rest
        // and leaves the foreign rule in place.
        const Plan p = testing::fullPortPlan(nowUTC());
        applyAndDetachElsewhere(p);
        ASSERT_TRUE(CommitPending(kCtx, production(), kJournal, "hub-main", p.ConfigHash, nowUTC()));
        // The new rule has the same priority, mark and table as the plan's and differs in the mask
        // 0xff alone. A comparison that ignored the mask would delete somebody else's rule.
        ASSERT_EQ(testutil::Shell("ip -4 rule del priority 20781; ip -4 rule add priority 20781 fwmark 0x4bdf2c/0xff "
                                  "lookup 20781")
                      .code,
                  0);
        // Undo runs in reverse order: table, route, then rule. The first two succeed and the third
        // is refused, which is why the result carries both Changed and an error.
        auto removed = RemoveCommitted(kCtx, production(), kJournal, "hub-main", nowUTC());
        EXPECT_TRUE(removed.Changed);
        EXPECT_EQ(errorOf(removed),
                  "remove committed network transaction: rollback network operation \"Reserve and add the Korvane IPv4 "
                  "policy rule for the owned packet mark\": rollback target differs from the exact Korvane-owned "
                  "resource: at priority 20781 the IPv4 policy rules hold \"priority 20781 src all fwmark 0x4bdf2c "
                  "fwmask 0xff table 20781\", which the plan did not make (its own is \"priority 20781 fwmark "
                  "0x4bdf2c lookup 20781\"): delete the rules of that priority by hand (ip -4 rule del priority 20781, "
                  "once for each rule ip -4 rule show priority 20781 lists), then run this command again");
        auto journal = readJournal(kJournal);
        ASSERT_TRUE(journal && *journal);
        EXPECT_EQ((*journal)->State, "rollback_failed");
        // Three operations were applied and two have been undone, so 3 - 2 = 1 is left: the policy
        // rule. A retry continues from this count.
        EXPECT_EQ((*journal)->Applied, 1);
        EXPECT_NE(testutil::Shell("ip -4 rule show priority 20781").out.find("0x4bdf2c/0xff"), std::string::npos);
        // Does what the error message tells the operator to do.
        ASSERT_EQ(testutil::Shell("ip -4 rule del priority 20781").code, 0);
        // Removal also accepts a journal in state rollback_failed. It finds the rule absent,
        // counts it as undone and finishes.
        EXPECT_EQ(errorOf(RemoveCommitted(kCtx, production(), kJournal, "hub-main", nowUTC())), "");
        EXPECT_EQ(kernelListing(), baseline);
      },
      kVarLib);
}

TEST(NetworkTransaction, HeldLockGivesItsSentinel) {
  KORVANE_IN_NETNS(
      [] {
        // Takes the lock file in the journal's directory, the one the transaction functions use,
        // and holds it until the end of the body.
        auto lock = transactionlock::Acquire("/var/lib/korvane/network/.mutation.lock");
        ASSERT_TRUE(lock);
        // The three functions have the same signature, so one list and one loop can cover them.
        for (auto fn : {Recover, RecoverExpired, RemoveCommitted}) {
          auto r = fn(kCtx, production(), kJournal, "hub-main", nowUTC());
          ASSERT_TRUE(r.Err);
          // Each caller wraps the lock error in words of its own, so the check looks for the
          // sentinel inside the chain instead of comparing text.
          EXPECT_TRUE(base::Is(*r.Err, transactionlock::ErrTransactionActive)) << r.Err->Message();
        }
        auto applied = applyPlan(testing::fullPortPlan(nowUTC()));
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().Message(), "acquire network mutation lock: mutation transaction is already active");
        // There is no journal at this point, yet the error is about the lock: the lock is taken
        // before a missing journal is reported.
        auto commit = CommitPending(kCtx, production(), kJournal, "hub-main", std::string(64, 'f'), nowUTC());
        ASSERT_FALSE(commit);
        EXPECT_TRUE(base::Is(commit.error(), transactionlock::ErrTransactionActive));
      },
      kVarLib);
}

// A journal of an older release whose table has a readable name: its exact
// delete must pass the runner's check under the journal's legacy switch.
TEST(NetworkTransaction, LegacyTableIsRemoved) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        const std::string baseline = kernelListing();
        const Plan current = testing::fullPortPlan(nowUTC());
        // Starts from today's program and turns it into the older form step by step, so the rest
        // of the table stays realistic.
        std::string program = current.Operations[2].Apply[0].Stdin;
        program = program.substr(program.find('\n') + 1);  // no exclusive preamble
        const std::string hexName = "korvane_6875622d6d61696e";
        program.replace(program.find(hexName), hexName.size(), "korvane_hub-main");
        const auto guard = program.find("korvane:loop-guard-owner:");
        // Replaces the 25 characters of the prefix and the 64 of the nonce after it, 89 in all, by
        // a plain comment. Such a table carries no proof of which plan made it.
        program.replace(guard, 25 + 64, "korvane:loop-guard");
        Plan legacy = current;
        Operation& table = legacy.Operations[2];
        // The name occurs in the checks, the program and the delete, so all of them are rewritten
        // together. The first check expects the table to be missing and the second is a dry run of
        // the same program.
        table.Checks = {Command{"nft", {"list", "table", "inet", "korvane_hub-main"}, {}, "not_found"},
                        Command{"nft", {"-c", "-f", "-"}, program, {}}};
        table.Apply = {Command{"nft", {"-f", "-"}, program, {}}};
        table.Rollback = {Command{"nft", {"delete", "table", "inet", "korvane_hub-main"}, {}, {}}};
        // The hash is computed from the plan, so this has to follow the last edit.
        legacy.Hash = planHash(legacy);
        // Checked before anything is installed, so that a later failure cannot come from a badly
        // built plan.
        ASSERT_EQ(errorOf(validatePlan(legacy, legacy.CreatedAt, true, Grammar::Stored)), "");

        ExecRunner runner;
        // The rule and the route are unchanged from the current plan, so their own apply commands
        // install them, outside any transaction.
        ASSERT_EQ(errorOf(runner.Run(kCtx, legacy.Operations[0].Apply[0])), "");
        ASSERT_EQ(errorOf(runner.Run(kCtx, legacy.Operations[1].Apply[0])), "");
        std::ofstream(scratch / "legacy.nft") << program;
        // The slash binds tighter than the plus, so the path is joined first and then appended to
        // the command.
        ASSERT_EQ(testutil::Shell("nft -f " + scratch / "legacy.nft").code, 0);
        JournalEntry e;
        e.Schema = 2;
        e.Plan = legacy;
        e.State = "committed";
        // All three operations count as applied, so removal has to undo each of them.
        e.Applied = 3;
        e.RollbackAt = nowUTC() + 1min;
        e.UpdatedAt = nowUTC();
        // Tells readers of this journal to accept the older table name; the delete below depends
        // on it.
        e.LegacyPlan = true;
        ASSERT_EQ(errorOf(writeJournalEntry(kJournal, e)), "");
        auto removed = RemoveCommitted(kCtx, production(), kJournal, "hub-main", nowUTC());
        EXPECT_EQ(errorOf(removed), "");
        EXPECT_TRUE(removed.Changed);
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
      },
      kVarLib);
}

// A crash at every tool run of an apply (the process killed just before or
// just after the tool ran), then recovery: the kernel ends as it was, or the
// journal stops where an unconfirmed policy rule or route cannot be proven
// ours, and the operator's manual clean-up lets the next recovery finish.
// Three shards, so that ctest runs them side by side.
class NetworkTransactionCrash : public ::testing::TestWithParam<int> {};

// Each tool is covered by a script that counts its runs and can kill the process that called it.
// One complete apply gives the list of steps; then a new apply is killed at each chosen step and
// recovered. The script kills $PPID, so this works because the applying process starts the tools
// directly.
TEST_P(NetworkTransactionCrash, AtEveryStepThenRecover) {
  const int shard = GetParam();
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        const std::string s = scratch.path();
        for (auto [tool, path] : {std::pair{"nft", "/usr/sbin/nft"}, {"ip", "/usr/bin/ip"}}) {
          // The real binary is bound to a second path before the script covers the first one. In
          // the other order the script would end up calling itself. The empty file is there
          // because a bind mount needs a target.
          const std::string real = s + "/real-" + tool;
          std::ofstream(real).close();
          ASSERT_EQ(::mount(path, real.c_str(), nullptr, MS_BIND, nullptr), 0);
          // The script adds one to the counter, logs its arguments, and kills its parent either
          // before or after the real tool runs. It leaves standard input alone, so a program piped
          // to nft still reaches the real binary.
          bindFile(s + "/wrap-" + tool,
                   "#!/bin/sh\n"
                   "n=$(cat " + s + "/count); n=$((n+1)); echo $n > " + s + "/count\n"
                   "echo \"$n " + tool + " $*\" >> " + s + "/log\n"
                   "if [ \"$n\" = \"$(cat " + s + "/before)\" ]; then kill -9 $PPID; exit 1; fi\n" +
                       real + " \"$@\"; rc=$?\n"
                   "if [ \"$n\" = \"$(cat " + s + "/after)\" ]; then kill -9 $PPID; fi\n"
                   "exit $rc\n",
                   path);
        }
        // Rewrites a control file the scripts read. Run numbers start at 1, so "0" in `before` or
        // `after` means that no run is killed.
        auto set = [&](const std::string& name, const std::string& value) { std::ofstream(s + "/" + name) << value << "\n"; };
        set("before", "0");
        set("after", "0");
        set("count", "0");
        // This listing goes through the scripts as well and moves the counter, which is why
        // counter and log are reset before a counted run.
        const std::string baseline = kernelListing();

        // A full run counts (and logs) the tool runs of one apply.
        ::unlink((s + "/log").c_str());
        set("count", "0");
        applyAndDetachElsewhere(testing::fullPortPlan(nowUTC()));
        std::vector<std::string> commands;
        {
          std::ifstream logIn(s + "/log");
          for (std::string line; std::getline(logIn, line);) commands.push_back(line);
        }
        const int total = static_cast<int>(commands.size());
        // Guards against scripts that were never reached: with an empty log the loops below would
        // pass without testing anything.
        ASSERT_GE(total, 12);
        // The change was not committed, so recovery rolls it back at once instead of waiting for
        // the deadline.
        ASSERT_EQ(errorOf(Recover(kCtx, production(), kJournal, "hub-main", nowUTC())), "");
        ASSERT_EQ(kernelListing(), baseline);

        // Every step dies just after its tool ran; the steps that change the
        // kernel also die just before.
        std::vector<std::pair<std::string, int>> crashes;
        for (int step = 1; step <= total; ++step) {
          crashes.emplace_back("after", step);
          const std::string& c = commands.at(static_cast<std::size_t>(step - 1));
          if (c.find(" add ") != std::string::npos || c.find(" -f -") != std::string::npos) {
            // A dry run, `-c -f -`, also contains ` -f -` but changes nothing, so dying before it
            // adds no new case.
            if (c.find(" -c -f -") == std::string::npos) crashes.emplace_back("before", step);
          }
        }
        // At least the rule, the route and the table must have given a "before" case. With 12 tool
        // runs that makes 12 + 3 = 15 crashes or more.
        ASSERT_GE(crashes.size(), static_cast<std::size_t>(total) + 3);
        for (std::size_t k = 0; k < crashes.size(); ++k) {
          // Deals the cases out in turn: shard 0 takes 0, 3, 6 and so on, shard 1 takes 1, 4, 7.
          // Together the shards cover each case once.
          if (static_cast<int>(k % 3) != shard) continue;
          const auto& [variant, step] = crashes[k];
          {
            set("count", "0");
            ::unlink((s + "/log").c_str());
            set(variant, std::to_string(step));
            const Plan p = testing::fullPortPlan(nowUTC());
            // Results are ignored because the process is expected to die on the way. Detaching is
            // included so that a run surviving the apply would still end in an orderly way and be
            // noticed below.
            const int status = inProcess([&] {
              auto tx = applyPlan(p);
              if (tx) (void)(*tx)->DetachPending(nowUTC());
              return 0;
            });
            set(variant, "0");
            // Proves that the chosen step was reached. An apply that ran through would show a
            // normal exit here and the case would test nothing.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << variant << " " << step;
            // The last log line is the command that was killed. It has to be read before recovery,
            // whose own tool runs append to the same log.
            std::ifstream logIn(s + "/log");
            std::string line, killed;
            while (std::getline(logIn, line)) killed = line;

            auto recovered = Recover(kCtx, production(), kJournal, "hub-main", nowUTC());
            // Excludes the nft load, whose table carries a nonce that proves ownership, and the
            // "before" cases, where the add never ran.
            const bool ipAdd = variant == "after" && killed.find(" ip -4 ") != std::string::npos &&
                               killed.find(" add ") != std::string::npos;
            if (ipAdd) {
              // The add ran but was never confirmed: a rule or route cannot
              // prove it is ours, so recovery stops and names the command
              // that clears it.
              const std::string message = errorOf(recovered);
              const std::string marker = "operation is present but durable ownership was never confirmed; unless "
                                         "another program made it, clear it with \"";
              const auto at = message.find(marker);
              ASSERT_NE(at, std::string::npos) << killed << ": " << message;
              const auto from = at + marker.size();
              // Cuts the command out of the message, from the quote that ends the marker up to the
              // next one.
              const std::string clearing = message.substr(from, message.find('"', from) - from);
              EXPECT_TRUE(clearing.starts_with("ip -4 rule del priority 20781 ") ||
                          clearing == "ip -4 route del local 0.0.0.0/0 dev lo table 20781")
                  << clearing;
              EXPECT_EQ(readJournal(kJournal).value()->State, "rollback_failed");
              // Runs the suggested command word for word, so the test also shows that the advice
              // works.
              EXPECT_EQ(testutil::Shell(clearing).code, 0) << clearing;
              // Overwrites the first result, so the checks below hold for both ways of getting
              // here.
              recovered = Recover(kCtx, production(), kJournal, "hub-main", nowUTC());
            }
            EXPECT_EQ(errorOf(recovered), "") << variant << " " << step << ": " << killed;
            EXPECT_EQ(kernelListing(), baseline) << variant << " " << step << ": " << killed;
            EXPECT_FALSE(exists(kJournal)) << variant << " " << step;
          }
        }
        ::umount("/usr/sbin/nft");
        ::umount("/usr/bin/ip");
      },
      kVarLib);
}

// The values must match the modulus 3 used in the test; a missing one would leave a third of the
// crashes untested.
INSTANTIATE_TEST_SUITE_P(Shards, NetworkTransactionCrash, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace korvane::firewall
