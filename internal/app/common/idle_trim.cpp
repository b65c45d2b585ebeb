#include "internal/app/common/idle_trim.hpp"

#include <malloc.h>

namespace korvane::app::common {

void ReturnFreeMemory() { (void)::malloc_trim(0); }

bool IdleTrim::Tick(Clock::time_point now, std::uint64_t bytes, std::uint64_t flows) {
  // The first tick only sets the baseline: a program that has just started
  // has nothing to give back.
  const bool first = !last_;
  // A period's wake-up may come a little late and the next one on time:
  // three quarters of a period still count as a whole one.
  if (!first && now - *last_ < period_ - period_ / 4) return false;
  // The byte total is that of the sessions open now: one that ended took
  // its bytes with it, and a total that fell counts as traffic.
  const bool quiet = !first && bytes >= lastBytes_ && bytes - lastBytes_ <= kQuietPeriodBytes && flows == lastFlows_;
  last_ = now;
  lastBytes_ = bytes;
  lastFlows_ = flows;
  if (first) return false;
  if (!quiet) {
    trafficSinceTrim_ = true;
    return false;
  }
  if (!trafficSinceTrim_) return false;
  trafficSinceTrim_ = false;
  trim_();
  return true;
}

}  // namespace korvane::app::common
