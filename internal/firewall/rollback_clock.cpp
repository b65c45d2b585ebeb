/*
 * Decides when a rollback deadline has passed without relying on the wall clock alone. Arming
 * reads wall time and uptime close together and turns a wall deadline into a boot ID plus an
 * uptime value, which the caller stores. Checking later compares that pair with a fresh reading:
 * another boot ID means expired, otherwise the uptimes decide. Both directions read through the
 * replaceable rollbackClock, which by default parses the kernel's files under /proc. Records
 * without a boot ID fall back to wall time.
 */
#include "internal/firewall/rollback_clock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "internal/base/bounded_read.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"

namespace korvane::firewall {
namespace {

const base::Error ErrBootIDUnavailable("network rollback clock boot ID is unavailable");
const base::Error ErrBootIDInvalid("network rollback clock boot ID is invalid");
const base::Error ErrUptimeUnavailable("network rollback monotonic uptime is unavailable");
const base::Error ErrUptimeMalformed("network rollback monotonic uptime is malformed");
const base::Error ErrUptimeInvalid("network rollback monotonic uptime is invalid");
const base::Error ErrDeadlineInvalid("network rollback monotonic deadline is invalid");
const base::Error ErrDeadlineOverflows("network rollback monotonic deadline overflows");
const base::Error ErrDeadlineMalformed("network rollback monotonic deadline is malformed");

constexpr std::int64_t kMaxUptimeSeconds = 3153600000;  // a hundred 365-day years
constexpr std::int64_t kNanos = 1000000000;
// A paired reading takes microseconds; one this wide was stretched by a
// stall, and a stall this short is far inside the 2 s the clocks may differ.
constexpr std::chrono::milliseconds kPairSpread{20};
constexpr int kPairAttempts = 5;

}  // namespace

// A variable and not a direct call, so another clock can be put in its place. Arming and checking
// must see the same one, or their uptimes can't be compared.
BootClock rollbackClock = systemBootClock;

std::optional<std::string> readBoundedFile(const char* path, std::size_t limit) {
  base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  auto out = base::ReadUpTo(fd.get(), limit);
  // Content above the limit counts as unreadable and is not cut short, so a parser never works on
  // a truncated value.
  if (!out || out->size() > limit) return std::nullopt;
  return std::move(*out);
}


// Accepts 36 characters in groups of 8-4-4-4-12 with dashes between them. Only lowercase hex
// passes, which is why systemBootClock lowers the text first.
bool isBootID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Works on integers throughout to avoid floating-point rounding: "12345.67" gives 12345 s and
// 670000000 ns, together 12345670000000. A missing fraction counts as zero.
base::Result<std::int64_t> ParseUptimeField(std::string_view field) {
  auto dot = field.find('.');
  std::string_view whole = field.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : field.substr(dot + 1);
  // Ten digits cover the largest accepted value and keep the sum below far from overflow. More
  // than nine fraction digits would be finer than a nanosecond.
  if (whole.empty() || whole.size() > 10 || fraction.size() > 9) return base::Fail(ErrUptimeInvalid);
  std::int64_t seconds = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return base::Fail(ErrUptimeInvalid);
    seconds = seconds * 10 + (c - '0');
  }
  std::int64_t nanos = 0;
  // Pads on the right with zeros, so "67" is read as 670000000 and not as 67.
  for (std::size_t i = 0; i < 9; ++i) {
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return base::Fail(ErrUptimeInvalid);
    nanos = nanos * 10 + (c - '0');
  }
  // Tested before the multiplication, which then stays within 64 bits: 3153600000 s is about
  // 3.15e18 ns, and the limit is about 9.22e18.
  if (seconds > kMaxUptimeSeconds) return base::Fail(ErrUptimeInvalid);
  return seconds * kNanos + nanos;
}

base::Result<BootClockReading> systemBootClock() {
  auto boot = readBoundedFile("/proc/sys/kernel/random/boot_id", 128);
  if (!boot) return base::Fail(ErrBootIDUnavailable);
  const std::string bootID = base::ToLowerASCII(base::TrimSpace(*boot));
  if (!isBootID(bootID)) return base::Fail(ErrBootIDInvalid);
  auto uptime = readBoundedFile("/proc/uptime", 256);
  if (!uptime) return base::Fail(ErrUptimeUnavailable);
  std::string_view text = base::TrimSpace(*uptime);
  if (text.empty()) return base::Fail(ErrUptimeMalformed);
  // /proc/uptime holds two numbers, and only the first is the uptime.
  auto end = text.find_first_of(" \t\n\r\v\f");
  auto nanos = ParseUptimeField(text.substr(0, end));
  if (!nanos) return base::Fail(nanos.error());
  // A hundred years exactly is the last value accepted.
  if (*nanos > kMaxUptimeSeconds * kNanos) return base::Fail(ErrUptimeInvalid);
  return BootClockReading{bootID, *nanos};
}

// Brackets the boot clock between two wall readings and keeps the tightest of up to five attempts,
// stopping early at 20 ms or less. If none is that tight, the best one is still returned. A boot
// clock error ends it without a retry.
base::Result<ClockPair> readClockPair(const WallClock& wall) {
  std::optional<ClockPair> best;
  std::chrono::nanoseconds bestSpread{};
  for (int attempt = 0; attempt < kPairAttempts; ++attempt) {
    const Time before = wall();
    auto boot = rollbackClock();
    const Time after = wall();
    if (!boot) return base::Fail(boot.error());
    // A wall clock stepped back between the two readings counts as wide too.
    const auto spread = after >= before ? after - before : before - after;
    if (!best || spread < bestSpread) {
      // Takes the middle of the two wall readings as the moment of the uptime reading, which
      // limits the error to half the spread.
      best = ClockPair{before + (after - before) / 2, std::move(*boot)};
      bestSpread = spread;
    }
    if (bestSpread <= kPairSpread) break;
  }
  return std::move(*best);
}

base::Result<ArmedDeadline> armRollbackClock(Time deadline, const WallClock& wall) {
  auto clock = readClockPair(wall);
  if (!clock) return base::Fail(clock.error());
  const auto d = deadline - clock->Wall;
  // The deadline must lie between 1 ns and one hour ahead, so one that has already passed can't be
  // armed.
  if (d < std::chrono::nanoseconds(1) || d > std::chrono::hours(1)) return base::Fail(ErrDeadlineInvalid);
  // A clock without a boot ID gives an empty result, and the stored deadline is then judged by
  // wall time.
  if (clock->Boot.BootID.empty()) return ArmedDeadline{};
  // Compares by subtraction because the sum itself could overflow. With an uptime of 500 s and a
  // deadline 20 s ahead, the stored value is 520 s.
  if (clock->Boot.UptimeNanos < 0 || clock->Boot.UptimeNanos > std::numeric_limits<std::int64_t>::max() - d.count()) {
    return base::Fail(ErrDeadlineOverflows);
  }
  return ArmedDeadline{clock->Boot.BootID, clock->Boot.UptimeNanos + d.count()};
}

base::Result<bool> rollbackDeadlineExpired(std::string_view bootID, std::int64_t uptimeNanos, Time wallDeadline, Time now,
                                           bool migratedClock) {
  if (migratedClock) return true;
  // Neither value is present, so wall time decides, and the deadline itself already counts as
  // expired.
  if (bootID.empty() && uptimeNanos == 0) return now >= wallDeadline;
  if (!isBootID(bootID) || uptimeNanos <= 0) return base::Fail(ErrDeadlineMalformed);
  auto clock = rollbackClock();
  if (!clock) return base::Fail(clock.error());
  // Uptime starts over at each boot, so the stored number means nothing after a restart. The
  // deadline is then treated as passed, which lets the rollback go ahead.
  if (clock->BootID != bootID) return true;
  return clock->UptimeNanos >= uptimeNanos;
}

}  // namespace korvane::firewall
