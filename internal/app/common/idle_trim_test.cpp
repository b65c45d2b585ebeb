#include "internal/app/common/idle_trim.hpp"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::app::common {
namespace {

using namespace std::chrono_literals;
constexpr auto kTrimPeriod = 5s;
const IdleTrim::Clock::time_point kTrimStart{};

// The free memory is handed back once, on the first quiet period after
// traffic; never while bytes flow, flows open or the network threads work,
// never twice for one quiet spell (unless the trim gave back much), and
// never for a program that has carried nothing yet.
TEST(IdleTrim, TrimsOnceWhenTrafficStops) {
  struct Tick {
    std::uint64_t bytes, flows;
    bool trims;
    int workMs = 0;  // the network threads' processor time so far
  };
  constexpr std::uint64_t MiB = 1 << 20;
  const std::uint64_t quiet = kQuietPeriodBytes;
  // The most processor time a quiet period of kTrimPeriod may take.
  constexpr int idleMs = 5000 * kQuietWorkPerMille / 1000;
  struct Case {
    std::string name;
    std::vector<Tick> ticks;
    std::vector<std::uint64_t> givenBack = {};  // by each trim in turn; nothing when absent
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
      // Unauthenticated peers keep the network threads busy and no session
      // carries a byte; then they stop.
      {"a crowd without users, then quiet",
       {{0, 0, false}, {0, 0, false, 3000}, {0, 0, false, 7000}, {0, 0, true, 7000 + idleMs}, {0, 0, false, 7000 + idleMs}}},
      {"steady work is load", {{0, 0, false}, {0, 0, false, 400}, {0, 0, false, 800}, {0, 0, false, 1200}}},
      {"idle timers and heartbeats are quiet",
       {{0, 0, false}, {4 * MiB, 1, false, idleMs}, {4 * MiB, 1, true, 2 * idleMs}, {4 * MiB, 1, false, 3 * idleMs}}},
      {"one millisecond more is work", {{0, 0, false}, {4 * MiB, 1, false}, {4 * MiB, 1, false, idleMs + 1},
                                        {4 * MiB, 1, true, idleMs + 1}}},
      // What the crowd's handshakes held goes as they time out, after the
      // first quiet period: a trim that gave back much is tried again.
      {"a trim that gave back much is tried again",
       {{0, 0, false}, {0, 0, false, 3000}, {0, 0, true, 3000}, {0, 0, true, 3000}, {0, 0, true, 3000},
        {0, 0, false, 3000}},
       {40 * MiB, 30 * MiB, kTrimAgainBytes - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t trims = 0;
    IdleTrim trim(kTrimPeriod, [&] { return trims < c.givenBack.size() ? c.givenBack[trims++] : (trims++, 0); });
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      SCOPED_TRACE(i);
      const std::size_t before = trims;
      const auto& t = c.ticks[i];
      EXPECT_EQ(trim.Tick(kTrimStart + static_cast<int>(i) * kTrimPeriod, t.bytes, t.flows,
                          std::chrono::milliseconds(t.workMs)),
                t.trims);
      EXPECT_EQ(trims - before, t.trims ? 1u : 0u);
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
  IdleTrim trim(kTrimPeriod, [&trims] {
    ++trims;
    return std::uint64_t{0};
  });
  constexpr std::chrono::nanoseconds none{0};
  EXPECT_FALSE(trim.Tick(kTrimStart, 0, 0, none));
  EXPECT_FALSE(trim.Tick(kTrimStart + kTrimPeriod + 900ms, 40 * MiB, 1, none));
  for (auto at : {100ms, 200ms, 300ms, 3000ms}) {
    EXPECT_FALSE(trim.Tick(kTrimStart + kTrimPeriod + 900ms + at, 40 * MiB, 1, none));
  }
  EXPECT_EQ(trims, 0);
  // The counted ticks came at 0 and 5.9 s, the next on time at 10 s.
  EXPECT_FALSE(trim.Tick(kTrimStart + 2 * kTrimPeriod, 80 * MiB, 1, none));
  EXPECT_TRUE(trim.Tick(kTrimStart + 3 * kTrimPeriod, 80 * MiB, 1, none));
  EXPECT_EQ(trims, 1);
}

// Burns `d` of the calling thread's processor time, allocating and
// freeing as a network thread serving a crowd does.
void work(std::chrono::nanoseconds d) {
  auto now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto until = now() + d;
  while (now() < until) {
    auto buffer = std::make_unique<char[]>(64 * 1024);
    buffer[0] = 1;
  }
}

// A crowd of unauthenticated peers keeps the network threads busy for a
// period with no session carrying a byte; once it has gone, the next quiet
// period trims. The status thread's own work (its trims, its status
// writes) counts for nothing.
TEST(IdleTrim, TrimsAfterACrowdThatCarriedNoUserBytes) {
  int trims = 0;
  IdleTrim trim(kTrimPeriod, [&trims] {
    ++trims;
    return std::uint64_t{0};
  });
  auto at = kTrimStart;
  EXPECT_FALSE(trim.Tick(at, 0, 0, OtherThreadsWork()));

  const auto before = OtherThreadsWork();
  std::thread crowd([] { work(200ms); });
  crowd.join();
  EXPECT_GE(OtherThreadsWork() - before, 200ms);
  at += kTrimPeriod;
  EXPECT_FALSE(trim.Tick(at, 0, 0, OtherThreadsWork())) << "trimmed under load";

  const auto quiet = OtherThreadsWork();
  work(200ms);  // on the status thread
  EXPECT_LT(OtherThreadsWork() - quiet, 200ms);
  at += kTrimPeriod;
  EXPECT_TRUE(trim.Tick(at, 0, 0, OtherThreadsWork()));
  EXPECT_EQ(trims, 1);
}

}  // namespace
}  // namespace korvane::app::common
