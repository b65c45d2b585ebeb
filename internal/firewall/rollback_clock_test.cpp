#include "internal/firewall/rollback_clock.hpp"

#include <sys/mount.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/plan_fixture_for_test.hpp"

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;
using testing::kBoot;

using namespace std::chrono_literals;


// Replaces the clock for one test.
class FakeClock {
 public:
  explicit FakeClock(BootClockReading reading) : reading_(std::move(reading)) {
    saved_ = rollbackClock;
    rollbackClock = [this]() -> base::Result<BootClockReading> {
      if (fail_) return base::Fail(base::Error("clock broke"));
      return reading_;
    };
  }
  ~FakeClock() { rollbackClock = saved_; }
  BootClockReading reading_;
  bool fail_ = false;

 private:
  BootClock saved_;
};


Time fixedWall() { return kFixedNow; }

// Both clocks of a machine whose true time the test moves: the wall clock
// reads it, and the boot clock reads it after stalling as the test says.
class StallingClocks {
 public:
  StallingClocks() {
    saved_ = rollbackClock;
    rollbackClock = [this]() -> base::Result<BootClockReading> {
      if (!stalls_.empty()) {
        elapsed_ += stalls_.front();
        stalls_.erase(stalls_.begin());
      }
      return BootClockReading{kBoot, kUptime + elapsed_.count()};
    };
  }
  ~StallingClocks() { rollbackClock = saved_; }
  WallClock wall() {
    return [this] { return kFixedNow + elapsed_; };
  }
  // How far a reading's wall time is from the wall time at its uptime.
  std::chrono::nanoseconds skew(const ClockPair& p) const {
    return (p.Wall - kFixedNow) - std::chrono::nanoseconds(p.Boot.UptimeNanos - kUptime);
  }
  static constexpr std::int64_t kUptime = 7000000000;
  std::vector<std::chrono::nanoseconds> stalls_;
  std::chrono::nanoseconds elapsed_{};

 private:
  BootClock saved_;
};

// A process descheduled in the middle of reading the two clocks must not
// take the stall for a stepped wall clock (the hub refuses a capsule whose
// deadlines differ by 2 s).
TEST(ReadClockPair, AStallBetweenTheReadingsIsNotTakenForDrift) {
  {
    StallingClocks clocks;
    clocks.stalls_ = {3s};
    auto pair = readClockPair(clocks.wall());
    ASSERT_TRUE(pair) << errorOf(pair);
    EXPECT_EQ(clocks.skew(*pair), 0ns);
    EXPECT_EQ(pair->Boot.BootID, kBoot);
  }
  {
    // Stalled every time: the narrowest reading, off by half its stall.
    StallingClocks clocks;
    clocks.stalls_ = {5s, 3s, 4s, 6s, 7s, 1s};
    auto pair = readClockPair(clocks.wall());
    ASSERT_TRUE(pair) << errorOf(pair);
    EXPECT_EQ(clocks.skew(*pair), -1500ms);
  }
  {
    // The deadlines armed across a stall fall at one moment.
    StallingClocks clocks;
    clocks.stalls_ = {4s};
    auto armed = armRollbackClock(kFixedNow + 1min, clocks.wall());
    ASSERT_TRUE(armed) << errorOf(armed);
    EXPECT_EQ(armed->UptimeNanos, StallingClocks::kUptime + 60000000000);
  }
}

TEST(UptimeField, ExactDecimalOnly) {
  EXPECT_EQ(*ParseUptimeField("12.5"), 12500000000);
  EXPECT_EQ(*ParseUptimeField("12"), 12000000000);
  EXPECT_EQ(*ParseUptimeField("0.000000001"), 1);
  EXPECT_EQ(*ParseUptimeField("3153600000.00"), 3153600000000000000);
  // Go's float reading accepted these; "nan" passed both range checks.
  for (std::string_view bad : {"nan", "NaN", "inf", "+5", "-1", "1e3", "0x10", "", ".5", "12.5.1", "12.1234567890",
                               "3153600001", "12,5"}) {
    EXPECT_EQ(errorOf(ParseUptimeField(bad)), "network rollback monotonic uptime is invalid") << bad;
  }
}

TEST(ArmRollbackClock, WindowAndOverflow) {
  FakeClock clock({kBoot, 5000000000});
  auto armed = armRollbackClock(kFixedNow + 1h, fixedWall);
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->BootID, kBoot);
  EXPECT_EQ(armed->UptimeNanos, 5000000000 + 3600000000000);
  for (Time d : {kFixedNow, kFixedNow + 1h + 1ns, kFixedNow - 1s}) {
    EXPECT_EQ(armRollbackClock(d, fixedWall).error().Message(), "network rollback monotonic deadline is invalid");
  }
  clock.reading_.UptimeNanos = std::numeric_limits<std::int64_t>::max() - 10;
  EXPECT_EQ(armRollbackClock(kFixedNow + 1s, fixedWall).error().Message(), "network rollback monotonic deadline overflows");
  clock.reading_ = {"", 0};
  auto wallOnly = armRollbackClock(kFixedNow + 1s, fixedWall);
  ASSERT_TRUE(wallOnly);
  EXPECT_EQ(wallOnly->BootID, "");
  EXPECT_EQ(wallOnly->UptimeNanos, 0);
  clock.fail_ = true;
  EXPECT_EQ(armRollbackClock(kFixedNow + 1s, fixedWall).error().Message(), "clock broke");
}

TEST(RollbackDeadlineExpired, UptimeDecidesWithinABootAndARebootExpires) {
  FakeClock clock({kBoot, 100});
  EXPECT_EQ(rollbackDeadlineExpired(kBoot, 101, kFixedNow, kFixedNow + 1h, false), false);  // wall time ignored
  EXPECT_EQ(rollbackDeadlineExpired(kBoot, 100, kFixedNow + 1h, kFixedNow, false), true);
  EXPECT_EQ(rollbackDeadlineExpired("fedcba98-89ab-cdef-0123-456789abcdef", 1000, kFixedNow + 1h, kFixedNow, false), true);
  EXPECT_EQ(rollbackDeadlineExpired("", 0, kFixedNow, kFixedNow, false), true);
  EXPECT_EQ(rollbackDeadlineExpired("", 0, kFixedNow + 1ns, kFixedNow, false), false);
  EXPECT_EQ(rollbackDeadlineExpired(kBoot, 1000, kFixedNow + 1h, kFixedNow, true), true);
  for (auto [boot, uptime] : {std::pair<std::string, std::int64_t>{"01234567-89AB-cdef-0123-456789abcdef", 5},
                              {kBoot, 0}, {"", 5}}) {
    EXPECT_EQ(rollbackDeadlineExpired(boot, uptime, kFixedNow, kFixedNow, false).error().Message(),
              "network rollback monotonic deadline is malformed");
  }
  clock.fail_ = true;
  EXPECT_FALSE(rollbackDeadlineExpired(kBoot, 1000, kFixedNow, kFixedNow, false));
}

// The real kernel files, faked by bind mounts inside a mount namespace.
TEST(SystemBootClock, KernelFilesAndAFakedReboot) {
  // Made here, removed here: inside, stacked bind mounts keep the shadowed files busy.
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS([&] {
    const std::string& base = scratch.path();
    auto fake = [&](const std::string& name, const std::string& content, const char* target) {
      std::ofstream(base + "/" + name) << content;
      ASSERT_EQ(::mount((base + "/" + name).c_str(), target, nullptr, MS_BIND, nullptr), 0) << target;
    };
    auto real = systemBootClock();
    ASSERT_TRUE(real) << real.error().Message();
    EXPECT_TRUE(isBootID(real->BootID));
    EXPECT_GT(real->UptimeNanos, 0);

    auto armed = armRollbackClock(kFixedNow + 1min, fixedWall);
    ASSERT_TRUE(armed);
    EXPECT_EQ(rollbackDeadlineExpired(armed->BootID, armed->UptimeNanos, kFixedNow + 1min, kFixedNow + 2h, false), false);

    // Upper case with a newline is read in lower case.
    fake("boot", "0123ABCD-89ab-cdef-0123-456789abcdef\n", "/proc/sys/kernel/random/boot_id");
    auto rebooted = systemBootClock();
    ASSERT_TRUE(rebooted);
    EXPECT_EQ(rebooted->BootID, "0123abcd-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(rollbackDeadlineExpired(armed->BootID, armed->UptimeNanos, kFixedNow + 1min, kFixedNow, false), true);

    fake("uptime", "nan 1.0\n", "/proc/uptime");
    EXPECT_EQ(systemBootClock().error().Message(), "network rollback monotonic uptime is invalid");
    fake("uptime2", "3153600000.01 1\n", "/proc/uptime");
    EXPECT_EQ(systemBootClock().error().Message(), "network rollback monotonic uptime is invalid");
    fake("uptime3", "", "/proc/uptime");
    EXPECT_EQ(systemBootClock().error().Message(), "network rollback monotonic uptime is malformed");
    fake("uptime4", "12.5 3.0\n", "/proc/uptime");
    EXPECT_EQ(systemBootClock()->UptimeNanos, 12500000000);
    fake("boot2", "0123abcd-89ab-cdef-0123-456789abcde\n", "/proc/sys/kernel/random/boot_id");
    EXPECT_EQ(systemBootClock().error().Message(), "network rollback clock boot ID is invalid");
  });
}

}  // namespace
}  // namespace korvane::firewall
