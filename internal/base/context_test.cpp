#include "internal/base/context.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelRunsHooksOnceAndReachesChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  std::atomic<int> runs{0};
  child.OnDone([&] { runs++; });
  auto id = child.OnDone([&] { runs += 100; });
  EXPECT_TRUE(child.Unregister(id));
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), Canceled));
  EXPECT_EQ(runs.load(), 1);
  // A hook registered after the end runs at once.
  child.OnDone([&] { runs++; });
  EXPECT_EQ(runs.load(), 2);
  cancelChild();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  // Read the clock first: the deadline is then at least 50 ms after it,
  // however long this thread waits to run.
  auto start = Context::Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_GE(Context::Clock::now() - start, 50ms);
  EXPECT_TRUE(Is(*ctx.Err(), DeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), DeadlineExceeded));  // the first end stays
}

// The one timer thread is woken only for a deadline before the one it sleeps
// for: an earlier one must still end on time, later ones in their turn, and
// deadlines of contexts already gone must not hold the others up.
TEST(Context, DeadlinesEndInTheirOrderWhateverTheTimerWaitsFor) {
  auto [far, cancelFar] = WithTimeout(Context::Background(), 1h);
  for (int i = 0; i < 1000; ++i) {
    auto [gone, cancelGone] = WithTimeout(Context::Background(), 20ms);
    cancelGone();
  }
  const auto start = Context::Clock::now();
  auto [later, cancelLater] = WithTimeout(Context::Background(), 120ms);
  auto [sooner, cancelSooner] = WithTimeout(Context::Background(), 60ms);
  ASSERT_TRUE(sooner.WaitFor(5s));
  EXPECT_TRUE(Is(*sooner.Err(), DeadlineExceeded));
  EXPECT_GE(Context::Clock::now() - start, 60ms);
  ASSERT_TRUE(later.WaitFor(5s));
  EXPECT_TRUE(Is(*later.Err(), DeadlineExceeded));
  EXPECT_GE(Context::Clock::now() - start, 120ms);
  EXPECT_FALSE(far.Done());
  cancelFar();
  cancelLater();
  cancelSooner();
}

TEST(Context, ChildTakesEarlierDeadlineAndParentReason) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.Wait();
  EXPECT_TRUE(Is(*child.Err(), DeadlineExceeded));
  cancel();
  cancelChild();
}

TEST(Context, ChildCancelDoesNotEndParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, ScopedHookUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  {
    ScopedHook h(ctx, [&] { runs++; });
  }
  cancel();
  EXPECT_EQ(runs, 0);
}


// The end of a context and the removal of its hook, on two threads: once the
// removal has returned, the hook has either not run at all or run to its
// end, so the caller may free what the hook writes to. (Without the wait,
// the hook below writes to freed memory: AddressSanitizer reports it, and the
// `finished` check fails.)
TEST(Context, RemovingAHookWaitsForItToReturnOnAnotherThread) {
  for (const bool slowHook : {true, false}) {
    SCOPED_TRACE(slowHook ? "a hook that takes a while" : "a quick hook, raced many times");
    const int rounds = slowHook ? 3 : 2000;
    for (int i = 0; i < rounds; ++i) {
      struct Target {
        std::atomic<bool> entered{false};
        int writes = 0;
      };
      auto target = std::make_unique<Target>();
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::optional<ScopedHook> hook;
      hook.emplace(ctx, [t = target.get(), slowHook] {
        t->entered = true;
        if (slowHook) std::this_thread::sleep_for(50ms);  // a window, not a synchronisation
        t->writes++;
      });
      std::thread ender([cancel = cancel] { cancel(); });
      if (slowHook) {
        while (!target->entered) std::this_thread::yield();
      }
      const bool removed = hook->Release();
      // Either the hook never ran, or it has returned.
      EXPECT_EQ(target->writes, removed ? 0 : 1);
      target.reset();
      ender.join();
      if (slowHook) {
        EXPECT_FALSE(removed);
      }
    }
  }
}

// A hook may remove itself, or the hooks after it, from inside: that neither
// waits for itself nor lets a removed hook run.
TEST(Context, AHookRemovesItselfAndLaterHooksWithoutWaiting) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<ScopedHook> self;
  std::optional<ScopedHook> later;
  int laterRuns = 0;
  bool selfRemoved = true, laterRemoved = false;
  self.emplace(ctx, [&] {
    selfRemoved = self->Release();
    laterRemoved = later->Release();
  });
  later.emplace(ctx, [&] { laterRuns++; });
  std::thread ender([cancel = cancel] { cancel(); });
  ender.join();
  EXPECT_FALSE(selfRemoved);
  EXPECT_TRUE(laterRemoved);
  EXPECT_EQ(laterRuns, 0);

  // The same through a child: the parent's hook ends the child, whose hook
  // removes the parent's hook that is running it.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  std::optional<ScopedHook> onParent;
  bool childHookRan = false;
  onParent.emplace(parent, [cancelChild = cancelChild] { cancelChild(); });
  ScopedHook onChild(child, [&] {
    onParent->Release();
    childHookRan = true;
  });
  std::thread([cancelParent = cancelParent] { cancelParent(); }).join();
  EXPECT_TRUE(childHookRan);
  EXPECT_TRUE(child.Done());
}

}  // namespace
}  // namespace korvane::base
