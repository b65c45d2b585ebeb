/*
 * Checks the arithmetic of the receive budget, the defaults and bounds of session settings, and
 * the text and recovery of a close-code error. Budget tests charge allocators of their own, so the
 * process default is left alone. Settings tests edit a zeroed Config, pass it through normalized()
 * and compare the result or the error. Messages are compared whole, so rewording one, or
 * reordering the checks that produce them, can fail a test here.
 */
#include "internal/mux/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/mux/errors.hpp"

namespace korvane::mux {
namespace {

// Each bound is paired with its nearest value outside, so an off-by-one in either comparison
// shows.
TEST(ReceiveAllocator, LimitBounds) {
  struct Case {
    std::int64_t limit;
    bool ok;
  } cases[] = {{63, false}, {64, true}, {536870912, true}, {536870913, false}};
  for (const auto& c : cases) {
    auto a = NewReceiveAllocator(c.limit);
    EXPECT_EQ(a.has_value(), c.ok) << c.limit;
    if (!a) {
      EXPECT_EQ(a.error().Message(), "mux: process receive budget must be in [64,536870912] bytes");
    }
  }
}

TEST(ReceiveAllocator, ChargesAndPeak) {
  auto a = *NewReceiveAllocator(64);
  // An empty payload still costs the fixed 64 bytes, which fills this budget; the one-byte request
  // below would need 65.
  auto empty = a->allocatePayload(0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(a->Used(), 64);
  auto one = a->allocatePayload(1);
  ASSERT_FALSE(one);
  EXPECT_TRUE(base::Is(one.error(), ErrReceiveBudgetExhausted));
  EXPECT_EQ(one.error().Message(), "mux: process receive budget is exhausted");
  // Release takes the payload size, not the charge, so 0 gives back 64. Reaching zero also shows
  // that the refused request left nothing charged.
  a->releasePayload(0);
  EXPECT_EQ(a->Used(), 0);
  EXPECT_EQ(a->Peak(), 64);

  auto big = *NewReceiveAllocator(1 << 20);
  auto r = big->allocatePayload(1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1000u);
  EXPECT_EQ(big->Used(), 1064);
  big->releasePayload(1000);
  EXPECT_EQ(big->Used(), 0);
  EXPECT_EQ(big->Peak(), 1064);
  // This 1 MiB budget could not hold the request either, yet the size error is expected: size is
  // checked before room.
  auto huge = big->allocatePayload(16777217);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "mux: invalid receive allocation size 16777217");
}

// Each request charges 30 + 64 = 94, so one fits in 100 and two, at 188, do not. The loser must
// leave no charge behind. The race depends on timing, hence the repeated rounds.
TEST(ReceiveAllocator, ConcurrentLastChargeOnlyOneWins) {
  for (int round = 0; round < 50; round++) {
    auto a = *NewReceiveAllocator(100);
    std::atomic<int> wins{0};
    std::thread t1([&] { wins += a->allocatePayload(30).has_value(); });
    std::thread t2([&] { wins += a->allocatePayload(30).has_value(); });
    t1.join();
    t2.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(a->Used(), 94);
  }
}

TEST(Config, ZeroNormalisesToDefaults) {
  auto n = Config{}.normalized();
  ASSERT_TRUE(n) << n.error().Message();
  auto d = DefaultConfig();
  EXPECT_EQ(n->MaxStreams, 256);
  EXPECT_EQ(n->WriteQueue, 128);
  EXPECT_EQ(n->StreamReceiveBuffer, 262144);
  EXPECT_EQ(n->StreamReceiveQueue, 64);
  // Compares pointers: both configs must share one budget, not merely have budgets of equal size.
  EXPECT_EQ(n->ReceiveAllocator, d.ReceiveAllocator);
  EXPECT_EQ(n->ReceiveAllocator->Limit(), 67108864);
  EXPECT_EQ(n->WriteTimeout, std::chrono::seconds(10));
  EXPECT_EQ(n->CloseTimeout, std::chrono::seconds(1));
  EXPECT_EQ(n->HeartbeatInterval, std::chrono::seconds(15));
  EXPECT_EQ(n->HeartbeatTimeout, std::chrono::seconds(45));
  EXPECT_EQ(n->ProtocolLimits.MaxDataPayload, 32768u);
}

TEST(Config, Bounds) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* want;  // nullptr: valid
  };
  // Fields a case leaves alone take their defaults, so 4096 streams of 262144 bytes come to
  // 1073741824, twice the aggregate limit. 65537 streams would break that limit too, yet the range
  // message is expected, because ranges are checked before totals.
  const Case cases[] = {
      {"max streams 4096", [](Config& c) { c.MaxStreams = 4096; },
       "mux: aggregate receive budget exceeds 536870912 bytes"},
      {"16384 streams of 32 KiB and 65 frames",
       [](Config& c) {
         // 16384 x 32768 is exactly 536870912, so the byte total passes and the frame total fails:
         // 16384 x 65 = 1064960, where 64 frames would give exactly 1048576.
         c.MaxStreams = 16384;
         c.StreamReceiveBuffer = 32768;
         c.StreamReceiveQueue = 65;
       },
       "mux: aggregate receive frame budget exceeds 1048576"},
      {"max streams above range", [](Config& c) { c.MaxStreams = 65537; }, "mux: max streams must be in [1,65536]"},
      {"negative max streams", [](Config& c) { c.MaxStreams = -1; }, "mux: max streams must be in [1,65536]"},
      {"write queue 1024", [](Config& c) { c.WriteQueue = 1024; }, nullptr},
      {"write queue 1025", [](Config& c) { c.WriteQueue = 1025; },
       "mux: aggregate write queue budget exceeds 67108864 bytes"},
      {"write queue above range", [](Config& c) { c.WriteQueue = 65537; }, "mux: write queue must be in [1,65536]"},
      {"buffer below one data frame", [](Config& c) { c.StreamReceiveBuffer = 32767; },
       "mux: stream receive buffer must be between one data frame and 16777216 bytes"},
      {"buffer exactly one data frame", [](Config& c) { c.StreamReceiveBuffer = 32768; }, nullptr},
      {"buffer below the initial credit with small frames",
       [](Config& c) {
         // 1023 bytes would hold a 512-byte data frame; it is refused for being below the 1024
         // bytes of initial credit.
         c.ProtocolLimits.MaxDataPayload = 512;
         c.StreamReceiveBuffer = 1023;
       },
       "mux: stream receive buffer must be between one data frame and 16777216 bytes"},
      {"smallest per-stream share",
       [](Config& c) {
         c.ProtocolLimits.MaxDataPayload = 1024;
         c.StreamReceiveBuffer = 1024;
       },
       nullptr},
      {"buffer above 16 MiB", [](Config& c) { c.StreamReceiveBuffer = 16777217; },
       "mux: stream receive buffer must be between one data frame and 16777216 bytes"},
      {"receive queue above range", [](Config& c) { c.StreamReceiveQueue = 1048577; },
       "mux: stream receive queue must be in [1,1048576]"},
      {"budget one byte short", [](Config& c) { c.ReceiveAllocator = *NewReceiveAllocator(65599); },
       "mux: process receive budget must hold one maximum frame (65600 bytes)"},
      {"budget exactly one frame", [](Config& c) { c.ReceiveAllocator = *NewReceiveAllocator(65600); }, nullptr},
      {"negative write timeout", [](Config& c) { c.WriteTimeout = -seconds(1); }, "mux: timeouts cannot be negative"},
      {"negative close timeout", [](Config& c) { c.CloseTimeout = -seconds(1); }, "mux: timeouts cannot be negative"},
      {"interval equals timeout",
       [](Config& c) {
         c.HeartbeatInterval = seconds(45);
         c.HeartbeatTimeout = seconds(45);
       },
       "mux: heartbeat timeout must exceed the positive heartbeat interval"},
      {"interval equals timeout, heartbeat off",
       [](Config& c) {
         c.HeartbeatInterval = seconds(45);
         c.HeartbeatTimeout = seconds(45);
         // Equal interval and timeout, refused in the case above, pass once no heartbeat runs.
         c.DisableHeartbeat = true;
       },
       nullptr},
      {"negative interval", [](Config& c) { c.HeartbeatInterval = -seconds(1); },
       "mux: heartbeat timeout must exceed the positive heartbeat interval"},
      // A window frame (4 bytes) would pass, but a refusal would not: the
      // peer's stream would wait for an answer for ever.
      {"control payload below a refusal", [](Config& c) { c.ProtocolLimits.MaxControlPayload = 21; },
       "mux: control payload limit must be at least 22 bytes"},
      {"control payload just holds a refusal", [](Config& c) { c.ProtocolLimits.MaxControlPayload = 22; }, nullptr},
      {"bad protocol limits", [](Config& c) { c.ProtocolLimits.MaxPayload = 16777217; },
       "protocol: frame payload exceeds limit: configured maximum 16777217 exceeds hard maximum 16777216"},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.edit(cfg);
    auto n = cfg.normalized();
    if (c.want == nullptr) {
      EXPECT_TRUE(n) << c.name << ": " << n.error().Message();
    } else {
      // ASSERT ends the whole test at the first bad configuration accepted, so later cases do not
      // run.
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().Message(), c.want) << c.name;
    }
  }
}

TEST(RemoteError, TextAndRoundTrip) {
  EXPECT_EQ(RemoteError(5, "x").Error(), "mux: peer closed with code 5: x");
  EXPECT_EQ(RemoteError(5, "").Error(), "mux: peer closed with code 5");
  // The message contains the ": " that also separates code from message in the text, so recovery
  // cannot rely on splitting that text.
  auto e = RemoteError(7, "bye: now").AsError();
  EXPECT_TRUE(base::Is(e, ErrRemote));
  // The extra layer makes AsRemoteError search the chain instead of looking only at the outermost
  // error.
  auto wrapped = base::Wrapf(e, "outer: {}", e);
  auto back = AsRemoteError(wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Code, 7);
  EXPECT_EQ(back->Message, "bye: now");
  EXPECT_FALSE(AsRemoteError(ErrSessionClosed));
}

}  // namespace
}  // namespace korvane::mux
