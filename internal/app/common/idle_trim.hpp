// Gives the memory the allocator keeps free back to the system once a
// serving program has gone quiet.
//
// glibc gives each network thread an arena of its own and keeps what the
// thread frees for its next allocations. Under traffic each arena grows to
// its own peak of payload, receive and copy buffers and stays there: in a
// long soak a hub with four network threads held 60 to 100 MiB from the
// system with 20 to 35 MiB in live allocations, level after a quarter of an
// hour, and it kept that after the traffic had stopped. While bytes flow,
// handing those pages back would only have the network threads fault them
// in again. Once a whole status period has carried (almost) nothing, one
// malloc_trim hands back every whole free page of every arena (in a soak, 11
// MiB of the hub's and 45 MiB of the edge's, in about 0.2 s on the status
// thread, during which each arena in turn waits for it); after that,
// nothing is trimmed again until there has been traffic once more. What
// stays resident is pages shared by live allocations and free chunks, which
// no trim can give back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace korvane::app::common {

// Bytes that a quiet period may still carry: heartbeats and the odd
// keystroke of an interactive session.
inline constexpr std::uint64_t kQuietPeriodBytes = 64 * 1024;

// Hands every free page of every arena back to the system (malloc_trim).
void ReturnFreeMemory();

class IdleTrim {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleTrim(Clock::duration period, std::function<void()> trim = ReturnFreeMemory)
      : period_(period), trim_(std::move(trim)) {}

  // Called at the end of each status period with the running totals of the
  // bytes the sessions carried and the flows opened. Trims when the period
  // carried at most kQuietPeriodBytes and opened no flow, and there was
  // traffic since the last trim; true when it trimmed. A call that comes
  // well before a whole period has passed since the last one that counted
  // (a status written early, or written again after a failed write) is
  // ignored: a short spell without bytes is no sign of quiet.
  bool Tick(Clock::time_point now, std::uint64_t bytes, std::uint64_t flows);

 private:
  Clock::duration period_;
  std::function<void()> trim_;
  std::optional<Clock::time_point> last_;
  std::uint64_t lastBytes_ = 0, lastFlows_ = 0;
  bool trafficSinceTrim_ = false;
};

}  // namespace korvane::app::common
