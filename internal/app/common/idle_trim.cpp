#include "internal/app/common/idle_trim.hpp"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace korvane::app::common {

namespace {

// Resident bytes of the process, or 0 when unknown.
std::uint64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::uint64_t ReturnFreeMemory() {
  const std::uint64_t before = residentBytes();
  (void)::malloc_trim(0);
  const std::uint64_t after = residentBytes();
  return before > after ? before - after : 0;
}

std::chrono::nanoseconds OtherThreadsWork() {
  const auto all = cpuTime(CLOCK_PROCESS_CPUTIME_ID);
  const auto own = cpuTime(CLOCK_THREAD_CPUTIME_ID);
  return all > own ? all - own : std::chrono::nanoseconds::zero();
}

bool IdleTrim::Tick(Clock::time_point now, std::uint64_t bytes, std::uint64_t flows, std::chrono::nanoseconds work) {
  // The first tick only sets the baseline: a program that has just started
  // has nothing to give back.
  const bool first = !last_;
  // A period's wake-up may come a little late and the next one on time:
  // three quarters of a period still count as a whole one.
  if (!first && now - *last_ < period_ - period_ / 4) return false;
  // The byte total is that of the sessions open now: one that ended took
  // its bytes with it, and a total that fell counts as traffic.
  const bool quietBytes = !first && bytes >= lastBytes_ && bytes - lastBytes_ <= kQuietPeriodBytes && flows == lastFlows_;
  // The work total is read from two clocks one after the other, so it may
  // step back by a little: that is no work.
  const auto worked = work > lastWork_ ? work - lastWork_ : std::chrono::nanoseconds::zero();
  const bool quietWork = !first && worked * 1000 <= (now - *last_) * kQuietWorkPerMille;
  last_ = now;
  lastBytes_ = bytes;
  lastFlows_ = flows;
  lastWork_ = std::max(lastWork_, work);
  if (first) return false;
  if (!quietBytes || !quietWork) {
    due_ = true;
    return false;
  }
  if (!due_) return false;
  due_ = trim_() >= kTrimAgainBytes;
  return true;
}

}  // namespace korvane::app::common
