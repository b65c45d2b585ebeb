#include "internal/app/common/idle_trim.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::app::common {
namespace {

using namespace std::chrono_literals;
constexpr auto kTrimPeriod = 5s;
const IdleTrim::Clock::time_point kTrimStart{};

// The free memory is handed back once, on the first quiet period after
// traffic; never while bytes flow or flows open, never twice for one quiet
// spell, and never for a program that has carried nothing yet.
TEST(IdleTrim, TrimsOnceWhenTrafficStops) {
  struct Tick {
    std::uint64_t bytes, flows;
    bool trims;
  };
  constexpr std::uint64_t MiB = 1 << 20;
  const std::uint64_t quiet = kQuietPeriodBytes;
  struct Case {
    std::string name;
    std::vector<Tick> ticks;
  };
  const std::vector<Case> cases = {
      {"idle from the start", {{0, 0, false}, {100, 0, false}, {200, 0, false}}},
      {"traffic, then quiet",
       {{0, 0, false}, {50 * MiB, 3, false}, {50 * MiB + 100, 3, true}, {50 * MiB + 200, 3, false}}},
      {"steady traffic", {{0, 0, false}, {10 * MiB, 1, false}, {20 * MiB, 1, false}, {30 * MiB, 1, false}}},
      {"a quiet period may carry heartbeats",
       {{0, 0, false}, {10 * MiB, 1, false}, {10 * MiB + quiet, 1, true}}},
      {"one byte more is traffic", {{0, 0, false}, {10 * MiB, 1, false}, {10 * MiB + quiet + 1, 1, false},
                                    {10 * MiB + quiet + 1, 1, true}}},
      {"flows opened without bytes are traffic", {{0, 0, false}, {0, 40, false}, {0, 40, true}, {0, 40, false}}},
      {"traffic again after a trim", {{0, 0, false}, {5 * MiB, 1, false}, {5 * MiB, 1, true}, {9 * MiB, 2, false},
                                      {9 * MiB, 2, true}}},
      // The pool's total is that of its open sessions: a session that ended
      // takes its bytes with it.
      {"a total that falls is traffic", {{0, 0, false}, {8 * MiB, 1, false}, {2 * MiB, 1, false}, {2 * MiB, 1, true}}},
      {"the first tick is only a baseline", {{70 * MiB, 9, false}, {70 * MiB, 9, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int trims = 0;
    IdleTrim trim(kTrimPeriod, [&trims] { ++trims; });
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      SCOPED_TRACE(i);
      const int before = trims;
      EXPECT_EQ(trim.Tick(kTrimStart + static_cast<int>(i) * kTrimPeriod, c.ticks[i].bytes, c.ticks[i].flows), c.ticks[i].trims);
      EXPECT_EQ(trims - before, c.ticks[i].trims ? 1 : 0);
    }
  }
}

// A status written early (a change of state) or again a moment after a
// failed write is no whole period: a tenth of a second without bytes in the
// middle of a transfer must not trim. Wake-ups a little late or early still
// count.
TEST(IdleTrim, OnlyWholePeriodsCount) {
  constexpr std::uint64_t MiB = 1 << 20;
  int trims = 0;
  IdleTrim trim(kTrimPeriod, [&trims] { ++trims; });
  EXPECT_FALSE(trim.Tick(kTrimStart, 0, 0));
  EXPECT_FALSE(trim.Tick(kTrimStart + kTrimPeriod + 900ms, 40 * MiB, 1));
  for (auto at : {100ms, 200ms, 300ms, 3000ms}) EXPECT_FALSE(trim.Tick(kTrimStart + kTrimPeriod + 900ms + at, 40 * MiB, 1));
  EXPECT_EQ(trims, 0);
  // The counted ticks came at 0 and 5.9 s, the next on time at 10 s.
  EXPECT_FALSE(trim.Tick(kTrimStart + 2 * kTrimPeriod, 80 * MiB, 1));
  EXPECT_TRUE(trim.Tick(kTrimStart + 3 * kTrimPeriod, 80 * MiB, 1));
  EXPECT_EQ(trims, 1);
}

}  // namespace
}  // namespace korvane::app::common
