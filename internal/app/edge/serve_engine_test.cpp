// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/app/edge/serve_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace korvane::app::edge {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, Doubling) {
  Backoff b{1s, 30s, 0};
  const nanoseconds want[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (int attempt = 0; attempt < 7; ++attempt) EXPECT_EQ(b.Duration(attempt), want[attempt]) << attempt;
  EXPECT_EQ(b.Duration(-5), 1s);
  // Attempt 31 and beyond wait as attempt 30 does.
  Backoff uncapped{1ns, nanoseconds(std::numeric_limits<std::int64_t>::max()), 0};
  EXPECT_EQ(uncapped.Duration(30), nanoseconds(1LL << 30));
  EXPECT_EQ(uncapped.Duration(31), nanoseconds(1LL << 30));
  EXPECT_EQ(uncapped.Duration(1000), nanoseconds(1LL << 30));
}

// A product too large for 64 bits, or not finite, is the cap; no conversion
// of an out-of-range double happens on the way.
TEST(Backoff, OverflowTakesTheCap) {
  const auto huge = nanoseconds(std::numeric_limits<std::int64_t>::max());
  struct Case {
    Backoff b;
    std::int64_t attempt;
    nanoseconds want;
  };
  for (const auto& c : std::vector<Case>{
           {{nanoseconds(1LL << 40), huge, 0}, 30, huge},              // 2^70 ns does not fit
           {{nanoseconds(1LL << 33), huge, 0}, 30, huge},              // exactly 2^63
           {{nanoseconds(1LL << 32), huge, 0}, 30, nanoseconds(1LL << 62)},
           {{huge, 30s, 0}, 30, 30s},                                   // initial far above the cap
           {{huge, huge, 0}, 0, huge},
           {{nanoseconds(1LL << 40), 1h, 0}, 30, 1h},
           {{-1s, 30s, 0}, 3, 30s},                                     // a negative product is the cap
       }) {
    EXPECT_EQ(c.b.Duration(c.attempt), c.want) << c.b.InitialDelay.count() << " " << c.attempt;
  }
  // The jitter on top of the cap does not overflow either.
  Backoff jittered{nanoseconds(1LL << 40), huge, 100};
  EXPECT_EQ(jittered.DurationWith(30, 0.999999), huge);
  EXPECT_EQ(jittered.DurationWith(30, 0.0), 0ns);
}

TEST(Backoff, Jitter) {
  Backoff b{10s, 10s, 20};
  EXPECT_EQ(b.DurationWith(0, 0.5), 10s);
  EXPECT_EQ(b.DurationWith(0, 0.0), 8s);
  EXPECT_EQ(b.DurationWith(0, 0.75), 11s);
  for (int i = 0; i < 200; ++i) {
    auto d = b.Duration(3);
    EXPECT_GE(d, 8s);
    EXPECT_LE(d, 12s);
  }
  // 100 per cent can reach 0, which waitRetry turns into 1 s.
  Backoff full{1s, 1s, 100};
  EXPECT_EQ(full.DurationWith(0, 0.0), 0ns);
  Backoff none{0ns, 0ns, 50};
  EXPECT_EQ(none.Duration(0), 0ns);
}

TEST(Backoff, FromReconnectSettings) {
  config::ReconnectConfig r;
  r.InitialBackoff = 1s;
  r.MaxBackoff = 2s;
  r.JitterPercent = 5;
  r.MaxAttemptsMin = 12;
  Backoff b = backoffFor(r);
  EXPECT_EQ(b.InitialDelay, 5s);
  EXPECT_EQ(b.MaxDelay, 5s);
  EXPECT_EQ(b.JitterPercent, 5);
  r.MaxAttemptsMin = 7;
  EXPECT_EQ(backoffFor(r).InitialDelay, nanoseconds(8'571'428'571));
  r.MaxAttemptsMin = 0;
  EXPECT_EQ(backoffFor(r).InitialDelay, 1s);
  EXPECT_EQ(backoffFor(r).MaxDelay, 2s);
  r.MaxAttemptsMin = -3;
  EXPECT_EQ(backoffFor(r).InitialDelay, 1s);
}

TEST(WaitRetry, FullDelayOrTheEndOfTheContext) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  auto run = [&](base::Context ctx, nanoseconds d) {
    return asio::co_spawn(io, waitRetry(std::move(ctx), d), asio::use_future).get();
  };
  EXPECT_TRUE(run(base::Context::Background(), 10ms));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiting = asio::co_spawn(io, waitRetry(ctx, 1h), asio::use_future);
  cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(run(ctx, 10ms)) << "an ended context waits not at all";
  // A delay of 0 or less waits one second.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(base::Context::Background(), 0ns));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  guard.reset();
  t.join();
}

TEST(ValidateRangeForwarding, Checks) {
  config::Config cfg;
  cfg.Forwarding.Mode = "range";
  cfg.Forwarding.Maps = {{"web", "tcp", "", "127.0.0.1", 80, ""}};
  cfg.Forwarding.TCPRanges = {"bad"};
  EXPECT_EQ(validateRangeForwarding(cfg).error().Message(), "edge app: range forwarding cannot contain explicit maps");
  cfg.Forwarding.Maps.clear();
  EXPECT_TRUE(validateRangeForwarding(cfg).error().Message().starts_with("edge app: TCP range forwarding: "));
  cfg.Forwarding.TCPRanges = {"8000-8001"};
  cfg.Forwarding.UDPRanges = {"53-53"};
  cfg.Forwarding.ProtectedUDPPorts = {53};
  EXPECT_TRUE(validateRangeForwarding(cfg).error().Message().starts_with("edge app: UDP range forwarding: "));
  cfg.Forwarding.UDPRanges.clear();
  EXPECT_TRUE(validateRangeForwarding(cfg));
  cfg.Forwarding.TCPRanges.clear();
  EXPECT_EQ(validateRangeForwarding(cfg).error().Message(),
            "edge app: range forwarding requires at least one TCP or UDP port");
}

}  // namespace
}  // namespace korvane::app::edge
