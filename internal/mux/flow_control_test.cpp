// Credit, promises and window growth of one stream, without a session.
#include "internal/mux/flow_control.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvane::mux {
namespace {

using Clock = FlowControl::Clock;
using std::chrono::milliseconds;

constexpr std::int64_t kKiB = 1024;

TEST(FlowControl, NewStreamPromisesOnlyItsInitialCredit) {
  struct Case {
    const char* name;
    bool datagram;
    std::int64_t buffer;
    std::int64_t promised, window;
  };
  const Case cases[] = {
      {"byte stream", false, 256 * kKiB, kInitialStreamWindow, kStartStreamWindow},
      {"small buffer", false, 4 * kKiB, kInitialStreamWindow, 4 * kKiB},
      {"datagram", true, 256 * kKiB, 0, kStartStreamWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = *NewReceiveAllocator(1 << 20);
    {
      FlowControl fc(*budget, c.buffer, c.datagram, Clock::now());
      EXPECT_EQ(fc.Promised(), c.promised);
      EXPECT_EQ(budget->Promised(), c.promised);
      EXPECT_EQ(fc.Window(), c.window);
      EXPECT_EQ(fc.Granted(), kInitialStreamWindow);
      EXPECT_EQ(fc.SendCredit(), kInitialStreamWindow);
      fc.Release();
      fc.Release();  // repeatable
    }
    EXPECT_EQ(budget->Promised(), 0);
  }
}

TEST(FlowControl, Grant) {
  struct Case {
    const char* name;
    std::int64_t budget;     // the shared budget's limit
    std::int64_t othersHold; // promised by other streams beforehand
    std::int64_t consumed;   // read before the grant
    bool complete;
    std::int64_t granted;    // credit granted in all afterwards
  };
  // Promises stop at three quarters of the budget; under pressure a grant
  // halves its ask down to the initial window.
  const Case cases[] = {
      {"room for the whole window", 1 << 20, 0, 0, true, kStartStreamWindow},
      {"nothing left to promise", 64 * kKiB, 48 * kKiB - kInitialStreamWindow, 0, false, kInitialStreamWindow},
      {"part of the window", 64 * kKiB, 16 * kKiB, 0, false, kInitialStreamWindow + (kStartStreamWindow - kInitialStreamWindow) / 4},
      {"own promise covers what was read", 64 * kKiB, 48 * kKiB - kInitialStreamWindow, 1000, false,
       kInitialStreamWindow + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = *NewReceiveAllocator(c.budget);
    budget->forcePromise(c.othersHold);
    FlowControl fc(*budget, 256 * kKiB, false, Clock::now());
    if (c.consumed > 0) {
      ASSERT_TRUE(fc.Charge(c.consumed));
      fc.Consume(c.consumed);
    }
    EXPECT_EQ(fc.Grant(), c.complete);
    EXPECT_EQ(fc.Granted(), c.granted);
    EXPECT_EQ(fc.PendingGrant(), c.granted - kInitialStreamWindow);
    // Never more promised than the peer may have in flight or unread.
    EXPECT_GE(fc.Promised(), fc.Granted() - fc.Consumed());
    EXPECT_LE(budget->Promised(), std::max(c.budget * 3 / 4, c.othersHold + kInitialStreamWindow));
    fc.GrantSent(fc.PendingGrant());
    EXPECT_EQ(fc.PendingGrant(), 0);
    fc.Release();
    EXPECT_EQ(budget->Promised(), c.othersHold);
  }
}

TEST(FlowControl, Charge) {
  auto budget = *NewReceiveAllocator(1 << 20);
  FlowControl fc(*budget, 256 * kKiB, false, Clock::now());
  struct Step {
    std::int64_t n;
    bool ok;
    std::int64_t received;
  };
  // Within the initial credit, then one byte beyond it, which counts nothing.
  const Step steps[] = {{600, true, 600}, {424, true, 1024}, {1, false, 1024}, {0, true, 1024}};
  for (const auto& s : steps) {
    EXPECT_EQ(fc.Fits(s.n), s.ok) << s.n;
    EXPECT_EQ(fc.Charge(s.n), s.ok) << s.n;
    EXPECT_EQ(fc.Received(), s.received);
  }
  ASSERT_TRUE(fc.Grant());
  EXPECT_TRUE(fc.Charge(kStartStreamWindow - kInitialStreamWindow));
  EXPECT_FALSE(fc.Charge(1));
  fc.Release();
}

TEST(FlowControl, PromisesGoBack) {
  struct Case {
    const char* name;
    bool datagram;
    std::int64_t datagrams;  // datagrams of 1000 bytes held
    bool settle;             // the peer finished and all was read
    std::int64_t left;       // promised before Release
  };
  const Case cases[] = {
      {"byte stream keeps its promise while open", false, 0, false, kStartStreamWindow},
      {"byte stream settles", false, 0, true, 0},
      {"datagrams held", true, 3, false, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = *NewReceiveAllocator(1 << 20);
    FlowControl fc(*budget, 256 * kKiB, c.datagram, Clock::now());
    if (!c.datagram) {
      ASSERT_TRUE(fc.Grant());
    }
    for (int i = 0; i < c.datagrams; i++) ASSERT_TRUE(fc.PromiseDatagram(1000));
    if (c.settle) fc.Settle();
    EXPECT_EQ(fc.Promised(), c.left);
    EXPECT_EQ(budget->Promised(), c.left);
    if (c.datagram) {
      fc.ReleaseDatagram(1000);
      EXPECT_EQ(budget->Promised(), c.left - 1000);
    }
    fc.Release();
    EXPECT_EQ(budget->Promised(), 0);
  }
  // A datagram the budget cannot promise is refused: datagrams stop at seven
  // eighths of the limit.
  auto budget = *NewReceiveAllocator(8000);
  FlowControl fc(*budget, 256 * kKiB, true, Clock::now());
  EXPECT_TRUE(fc.PromiseDatagram(7000));
  EXPECT_FALSE(fc.PromiseDatagram(1));
  fc.Release();
}

TEST(FlowControl, Growth) {
  struct Case {
    const char* name;
    std::int64_t buffer;
    std::int64_t budget;
    milliseconds took;  // time to read a whole window
    std::chrono::nanoseconds rtt;
    std::int64_t window, grownBy;
    std::int64_t othersHold = 0;  // promised by other streams beforehand
  };
  const std::int64_t w = kStartStreamWindow;
  // Windows grow until they hold half of what a budget may promise: 24 MiB
  // of 64 MiB.
  const std::int64_t line = 24 << 20;
  const Case cases[] = {
      // Within two round trips the window doubles, beyond the buffer from the allowance.
      {"fast reader", 256 * kKiB, 64 << 20, milliseconds(1), milliseconds(10), 2 * w, 0},
      {"fast reader beyond its buffer", w, 64 << 20, milliseconds(1), milliseconds(10), 2 * w, w},
      {"allowance spent", w, 100 * kKiB, milliseconds(1), milliseconds(10), w, 0},
      // Busy but slower: up to the buffer only.
      {"busy reader", 96 * kKiB, 64 << 20, milliseconds(100), milliseconds(1), 96 * kKiB, 0},
      {"busy reader at its buffer", w, 64 << 20, milliseconds(100), milliseconds(1), w, 0},
      // An interactive stream keeps its window.
      {"slow reader", 256 * kKiB, 64 << 20, milliseconds(300), milliseconds(1), w, 0},
      // Under pressure no window grows, however fast its reader.
      {"up to the growth line", 256 * kKiB, 64 << 20, milliseconds(1), milliseconds(10), w + 16 * kKiB, 0,
       line - w - 16 * kKiB},
      {"past the growth line", 256 * kKiB, 64 << 20, milliseconds(1), milliseconds(10), w, 0, line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = *NewReceiveAllocator(c.budget);
    budget->forcePromise(c.othersHold);
    const auto start = Clock::now();
    FlowControl fc(*budget, c.buffer, false, start);
    ASSERT_TRUE(fc.Grant());
    fc.GrantSent(fc.PendingGrant());
    // A quarter of a window read: credit is due, no epoch has ended.
    ASSERT_TRUE(fc.Charge(w));
    fc.Consume(w / 4 - 1);
    bool asked = false;
    auto now = [&] {
      asked = true;
      return start + c.took;
    };
    EXPECT_FALSE(fc.GrantDue(now, c.rtt));
    fc.Consume(1);
    EXPECT_TRUE(fc.GrantDue(now, c.rtt));
    EXPECT_FALSE(asked);
    EXPECT_EQ(fc.Window(), w);
    // The rest of the window: the epoch ends and the window is judged.
    fc.Consume(3 * w / 4);
    EXPECT_TRUE(fc.GrantDue(now, c.rtt));
    EXPECT_TRUE(asked);
    EXPECT_EQ(fc.Window(), c.window);
    EXPECT_EQ(fc.GrownBy(), c.grownBy);
    EXPECT_EQ(budget->WindowGrowth(), c.grownBy);
    fc.Release();
    EXPECT_EQ(budget->WindowGrowth(), 0);
    EXPECT_EQ(budget->Promised(), c.othersHold);
  }
}

// Credit goes back in quarters of a small window and in sixteenths of a
// large one (never below 256 KiB): across a long round trip the sender keeps
// all but that step of a 16 MiB window in flight.
TEST(FlowControl, LargeWindowsGrantInSmallerSteps) {
  auto budget = *NewReceiveAllocator(64 << 20);
  const auto start = Clock::now();
  FlowControl fc(*budget, kMaxStreamWindow, false, start);
  // Every window is read at once, so each epoch doubles it.
  auto now = [&] { return start; };
  ASSERT_TRUE(fc.Grant());
  fc.GrantSent(fc.PendingGrant());
  std::map<std::int64_t, std::int64_t> stepOf;  // window -> bytes read until credit was due
  while (!stepOf.contains(kMaxStreamWindow)) {
    const std::int64_t window = fc.Window();
    std::int64_t read = 0;
    do {
      ASSERT_TRUE(fc.Charge(4 * kKiB));
      fc.Consume(4 * kKiB);
      read += 4 * kKiB;
    } while (!fc.GrantDue(now, milliseconds(100)));
    ASSERT_TRUE(fc.Grant());
    fc.GrantSent(fc.PendingGrant());
    stepOf.emplace(window, read);
  }
  const std::map<std::int64_t, std::int64_t> want = {
      {64 * kKiB, 16 * kKiB},   {128 * kKiB, 32 * kKiB},  {256 * kKiB, 64 * kKiB},
      {512 * kKiB, 128 * kKiB}, {1 << 20, 256 * kKiB},    {2 << 20, 256 * kKiB},
      {4 << 20, 256 * kKiB},    {8 << 20, 512 * kKiB},    {16 << 20, 1 << 20},
  };
  EXPECT_EQ(stepOf, want);
  fc.Release();
}

TEST(FlowControl, SendCredit) {
  auto budget = *NewReceiveAllocator(1 << 20);
  FlowControl fc(*budget, 256 * kKiB, false, Clock::now());
  fc.Spend(1000);
  EXPECT_EQ(fc.SendCredit(), kInitialStreamWindow - 1000);
  fc.Refund(1000);
  EXPECT_TRUE(fc.AddSendCredit(kMaxSendCredit - kInitialStreamWindow));
  EXPECT_FALSE(fc.AddSendCredit(1));
  fc.Release();
}

TEST(ReceiveAllocator, WakesWaitersWhenPromisesGoBack) {
  auto budget = *NewReceiveAllocator(1 << 20);
  budget->forcePromise(1000);
  int woken = 0;
  budget->WhenUnpromised([&] { woken++; });
  budget->WhenUnpromised([&] { woken++; });
  budget->unpromise(400);
  EXPECT_EQ(woken, 2);
  budget->unpromise(600);  // each wake-up is called once
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace korvane::mux
