// Several processes on one state directory: the journal lock, concurrent
// identical persistence, and a writer killed before it publishes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/app/sixfourstate/store.hpp"
#include "internal/app/sixfourstate/store_fixture_for_test.hpp"
#include "internal/cli/root_context.hpp"
#include "internal/sixfour/canonical.hpp"

namespace korvane::app::sixfourstate {
namespace {

using sixfour::PrepareClaims;
using sixfour::testing::BuildTranscript;
using sixfour::testing::Transcript;
using testing::Err;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void Signal() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
  // True when a byte arrived, false at end of file.
  bool Wait() {
    char c;
    for (;;) {
      ssize_t n = ::read(fds_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      return n == 1;
    }
  }
  void CloseRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Runs `child` in a forked process and returns its pid; the child's result
// becomes its exit code.
template <typename Fn>
pid_t spawn(Fn child) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  EXPECT_GT(pid, 0);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ProcessTest : public testing::StoreTest {
 protected:
  const std::string txid = sixfour::testing::TXIDOf(0x42);
  Transcript t = BuildTranscript(pair, "commit", true);

  // A child that holds the hub's journal lock until `release` is closed.
  pid_t holdJournalLock(Pipe& held, Pipe& release) {
    return spawn([&] {
      auto r = withLockedJournalFiles(ctx, dir_, "hub", kJournalLockWait, [&](const linuxJournalFiles&) {
        held.Signal();
        release.CloseWrite();
        release.Wait();
        return base::Result<void>();
      });
      return r ? 0 : 1;
    });
  }
};

TEST_F(ProcessTest, LockHolderGivesABoundedFailure) {
  Pipe held, release;
  pid_t holder = holdJournalLock(held, release);
  held.CloseWrite();
  ASSERT_TRUE(held.Wait());

  Store hub = Hub();
  hub.SetJournalLockWait(std::chrono::milliseconds(200));
  auto r = hub.PersistPhase(ctx, txid, kTokenA, t.PrepareToken.Token, t.Prepare);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrJournalLockBusy));
  EXPECT_EQ(r.error().Message(), "lock journal repository: another six-four phase holds the journal lock");
  EXPECT_FALSE(hub.LoadOptional(txid, kTokenA)->has_value());

  release.CloseWrite();
  EXPECT_EQ(waitExit(holder), 0);
  EXPECT_EQ(Err(hub.PersistPhase(ctx, txid, kTokenA, t.PrepareToken.Token, t.Prepare)), "ok");
}

TEST_F(ProcessTest, InterruptEndsAPhaseWaitingForTheLock) {
  Pipe held, release;
  pid_t holder = holdJournalLock(held, release);
  held.CloseWrite();
  ASSERT_TRUE(held.Wait());

  // The waiting phase runs as a program does: SIGINT caught (with
  // SA_RESTART) by the root context, which the phase is given.
  Pipe ready;
  pid_t waiter = spawn([&] {
    cli::RootContext root;
    Store hub = Hub();
    ready.Signal();
    auto r = hub.PersistPhase(root.Context(), txid, kTokenA, t.PrepareToken.Token, t.Prepare);
    if (r) return 1;
    if (!base::Is(r.error(), base::Canceled)) return 2;
    return r.error().Message() == "lock journal repository: context canceled" ? 0 : 3;
  });
  ready.CloseWrite();
  ASSERT_TRUE(ready.Wait());
  ASSERT_EQ(::kill(waiter, SIGINT), 0);
  EXPECT_EQ(waitExit(waiter), 0);

  release.CloseWrite();
  EXPECT_EQ(waitExit(holder), 0);
}

TEST_F(ProcessTest, ConcurrentIdenticalPersistsLeaveOneArtifact) {
  Pipe go;
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(spawn([&] {
      go.CloseWrite();
      go.Wait();
      Store hub = Hub();
      auto r = hub.PersistPhase(ctx, txid, kTokenA, t.PrepareToken.Token, t.Prepare);
      return r && *r == *sixfour::CanonicalHash(t.Prepare) ? 0 : 1;
    }));
  }
  go.CloseWrite();  // every child starts at once
  for (pid_t pid : children) EXPECT_EQ(waitExit(pid), 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"korvane-6to4-hub", "korvane-6to4-hub-" + txid + "-token-a.artifact",
                                                 "korvane-6to4-hub-" + txid + "-verified-claims-a.artifact"}));
  EXPECT_EQ(*Hub().LoadExact(txid, kTokenA), t.PrepareToken.Token);
}

TEST_F(ProcessTest, KilledBeforePublishingLeavesNoArtifact) {
  pid_t writer = spawn([&] {
    testing::beforePublishHook = [] { ::raise(SIGKILL); };
    Store hub = Hub();
    (void)hub.PersistPhase(ctx, txid, kTokenA, t.PrepareToken.Token, t.Prepare);
    return 0;
  });
  EXPECT_EQ(waitExit(writer), 128 + SIGKILL);

  // Only an unpublished temporary file was left: the artifact's name is
  // free, and the next run persists cleanly.
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].rfind(".korvane-6to4-hub-" + txid + "-token-a.artifact.", 0), 0u) << entries[0];
  EXPECT_TRUE(entries[0].ends_with(".tmp")) << entries[0];
  EXPECT_EQ(entries[1], "korvane-6to4-hub");
  Store hub = Hub();
  EXPECT_FALSE(hub.LoadOptional(txid, kTokenA)->has_value());
  // The next holder of the hub's journal lock sweeps the hub's leftover, and
  // only that: the edge's writers are not under this lock.
  const std::string edgeLeftover = ".korvane-6to4-edge-" + txid + "-token-a.artifact.00.tmp";
  std::ofstream(dir_ + "/" + edgeLeftover) << "x";
  EXPECT_EQ(Err(hub.PersistPhase(ctx, txid, kTokenA, t.PrepareToken.Token, t.Prepare)), "ok");
  EXPECT_EQ(Entries(), (std::vector<std::string>{edgeLeftover, "korvane-6to4-hub",
                                                 "korvane-6to4-hub-" + txid + "-token-a.artifact",
                                                 "korvane-6to4-hub-" + txid + "-verified-claims-a.artifact"}));
  PrepareClaims loaded;
  auto phase = hub.LoadPhase(ctx, txid, kTokenA, pair.Hub.PublicHash(), loaded);
  ASSERT_EQ(Err(phase), "ok");
  EXPECT_TRUE(phase->Found);
  EXPECT_EQ(loaded, t.Prepare);
}

}  // namespace
}  // namespace korvane::app::sixfourstate
