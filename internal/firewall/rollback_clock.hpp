// The reboot-safe rollback deadline of a pending network change.
//
// Besides the wall time, a deadline records the kernel's boot identity and
// the deadline on the kernel's uptime clock: within one boot the uptime,
// which only moves forward, decides; after a reboot the boot identity
// differs and the deadline counts as passed. Setting the wall clock changes
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::firewall {

struct BootClockReading {
  std::string BootID;        // lower case, 8-4-4-4-12 hex
  std::int64_t UptimeNanos = 0;
};

// Reads /proc/sys/kernel/random/boot_id and /proc/uptime.
base::Result<BootClockReading> systemBootClock();

// The clock every reading of this file goes through (systemBootClock unless a
// test replaces it).
using BootClock = std::function<base::Result<BootClockReading>()>;
extern BootClock rollbackClock;

// The first field of /proc/uptime as exact nanoseconds: decimal whole
// seconds 0..3153600000 (a hundred years), optionally "." and at most nine
// fraction digits. No sign, exponent, "nan" or "inf": the kernel writes none,
// and a value that is not exactly a decimal must not become a deadline.
base::Result<std::int64_t> ParseUptimeField(std::string_view field);

// A small system file (under /proc, usually) of at most `limit` bytes;
// nullopt when it cannot be read or is longer.
std::optional<std::string> readBoundedFile(const char* path, std::size_t limit);

// The 8-4-4-4-12 form of a boot identity, lower-case hex only.
bool isBootID(std::string_view s);

// The wall clock a check reads (a test may stand in a fixed or stepped one).
using WallClock = std::function<Time()>;

// The wall clock and the boot clock as one moment.
struct ClockPair {
  Time Wall{};
  BootClockReading Boot;
};

// Reads `wall` and the boot clock (rollbackClock) back to back. Every check
// that compares a wall time with an uptime must take both from one such
// reading: a process descheduled between two readings taken apart (a busy
// machine, a stalled disk, a paused VM) would otherwise see the stall as the
// wall clock having been stepped. The boot clock is read between two wall
// readings and the wall time is their middle; a reading stretched by a
// stall is taken again, a few times at most, and the narrowest one is kept.
base::Result<ClockPair> readClockPair(const WallClock& wall);

struct ArmedDeadline {
  std::string BootID;        // empty: the deadline rests on wall time alone
  std::int64_t UptimeNanos = 0;
};

// Arms deadline D (1 ns .. 1 h after the wall clock now): the boot identity
// and the uptime at which D falls, from one paired reading of the clocks.
base::Result<ArmedDeadline> armRollbackClock(Time deadline, const WallClock& wall);

// Whether the deadline (boot identity, uptime deadline, wall deadline) has
// passed at `now`. A migrated legacy clock always counts as passed. An error
// means "unknown", which every caller treats as a failure.
base::Result<bool> rollbackDeadlineExpired(std::string_view bootID, std::int64_t uptimeNanos, Time wallDeadline, Time now,
                                           bool migratedClock);

}  // namespace korvane::firewall
