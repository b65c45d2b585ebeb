#include "internal/firewall/rollback_clock.hpp"

#include <sys/mount.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/firewall/netns_for_test.hpp"

namespace korvane::firewall {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time(std::chrono::seconds(1767225600));
const std::string kBoot = "01234567-89ab-cdef-0123-456789abcdef";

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

std::string errorOf(const base::Result<std::int64_t>& r) { return r ? std::string() : r.error().Message(); }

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
  auto armed = armRollbackClock(kNow + 1h, kNow);
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->BootID, kBoot);
  EXPECT_EQ(armed->UptimeNanos, 5000000000 + 3600000000000);
  for (Time d : {kNow, kNow + 1h + 1ns, kNow - 1s}) {
    EXPECT_EQ(armRollbackClock(d, kNow).error().Message(), "network rollback monotonic deadline is invalid");
  }
  clock.reading_.UptimeNanos = std::numeric_limits<std::int64_t>::max() - 10;
  EXPECT_EQ(armRollbackClock(kNow + 1s, kNow).error().Message(), "network rollback monotonic deadline overflows");
  clock.reading_ = {"", 0};
  auto wallOnly = armRollbackClock(kNow + 1s, kNow);
  ASSERT_TRUE(wallOnly);
  EXPECT_EQ(wallOnly->BootID, "");
  EXPECT_EQ(wallOnly->UptimeNanos, 0);
  clock.fail_ = true;
  EXPECT_EQ(armRollbackClock(kNow + 1s, kNow).error().Message(), "clock broke");
}

TEST(RollbackDeadlineExpired, UptimeDecidesWithinABootAndARebootExpires) {
  FakeClock clock({kBoot, 100});
  EXPECT_EQ(rollbackDeadlineExpired(kBoot, 101, kNow, kNow + 1h, false), false);  // wall time ignored
  EXPECT_EQ(rollbackDeadlineExpired(kBoot, 100, kNow + 1h, kNow, false), true);
  EXPECT_EQ(rollbackDeadlineExpired("fedcba98-89ab-cdef-0123-456789abcdef", 1000, kNow + 1h, kNow, false), true);
  EXPECT_EQ(rollbackDeadlineExpired("", 0, kNow, kNow, false), true);
  EXPECT_EQ(rollbackDeadlineExpired("", 0, kNow + 1ns, kNow, false), false);
  EXPECT_EQ(rollbackDeadlineExpired(kBoot, 1000, kNow + 1h, kNow, true), true);
  for (auto [boot, uptime] : {std::pair<std::string, std::int64_t>{"01234567-89AB-cdef-0123-456789abcdef", 5},
                              {kBoot, 0}, {"", 5}}) {
    EXPECT_EQ(rollbackDeadlineExpired(boot, uptime, kNow, kNow, false).error().Message(),
              "network rollback monotonic deadline is malformed");
  }
  clock.fail_ = true;
  EXPECT_FALSE(rollbackDeadlineExpired(kBoot, 1000, kNow, kNow, false));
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

    auto armed = armRollbackClock(kNow + 1min, kNow);
    ASSERT_TRUE(armed);
    EXPECT_EQ(rollbackDeadlineExpired(armed->BootID, armed->UptimeNanos, kNow + 1min, kNow + 2h, false), false);

    // Upper case with a newline is read in lower case.
    fake("boot", "0123ABCD-89ab-cdef-0123-456789abcdef\n", "/proc/sys/kernel/random/boot_id");
    auto rebooted = systemBootClock();
    ASSERT_TRUE(rebooted);
    EXPECT_EQ(rebooted->BootID, "0123abcd-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(rollbackDeadlineExpired(armed->BootID, armed->UptimeNanos, kNow + 1min, kNow, false), true);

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
