// Gives the memory the allocator keeps free back to the system once a
// serving program has gone quiet.
//
// glibc gives each network thread an arena of its own and keeps what the
// thread frees for its next allocations. Under traffic each arena grows to
// its own peak of payload, receive and copy buffers and stays there, well
// above what live allocations need, also after the traffic has stopped.
// While bytes flow, handing those pages back would only have the network
// threads fault them in again. Once a whole status period has carried
// (almost) nothing, one malloc_trim hands back every whole free page of
// every arena (each arena waits for it in turn, on the status thread);
// after that, nothing is trimmed again until there has been traffic once
// more. What stays resident is pages shared by live allocations and free
// chunks, which no trim can give back.
//
// Traffic is not only the users': a crowd of unauthenticated peers (half
// done handshakes, datagrams at the listeners) makes the network threads
// allocate as much with no session carrying a byte, and what it allocated
// stays until a user comes by. So a quiet period is also one in which the
// network threads did next to no work, and a period in which they worked
// counts as traffic, whoever they worked for. What such a crowd holds goes
// only as its handshakes time out, which may be after the first quiet
// period: a trim that gave back memory is followed by another at the next
// quiet period, until one gives back little.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace korvane::app::common {

// Bytes that a quiet period may still carry: heartbeats and the odd
// keystroke of an interactive session.
inline constexpr std::uint64_t kQuietPeriodBytes = 64 * 1024;
// Processor time the network threads may use in a quiet period, in
// thousandths of the period: well above what the timers, heartbeats and
// keep-alives of idle carriers use, well below a crowd's handshakes.
inline constexpr int kQuietWorkPerMille = 20;
// A trim that gave back at least this much is followed by another at the
// next quiet period.
inline constexpr std::uint64_t kTrimAgainBytes = 1 << 20;

// Hands every free page of every arena back to the system (malloc_trim).
// Returns how much the resident memory fell meanwhile.
std::uint64_t ReturnFreeMemory();

// Processor time the process's other threads (the network threads, whatever
// they did) have used so far: the calling thread's own work, the status it
// writes and the trims, does not count.
std::chrono::nanoseconds OtherThreadsWork();

class IdleTrim {
 public:
  using Clock = std::chrono::steady_clock;
  // Trims; returns the bytes it gave back.
  using TrimFunc = std::function<std::uint64_t()>;

  explicit IdleTrim(Clock::duration period, TrimFunc trim = ReturnFreeMemory)
      : period_(period), trim_(std::move(trim)) {}

  // Called at the end of each status period with the running totals of the
  // bytes the sessions carried, the flows opened and the processor time of
  // the network threads (OtherThreadsWork). Trims when the period carried
  // at most kQuietPeriodBytes, opened no flow and used at most
  // kQuietWorkPerMille of itself in processor time, and there was traffic
  // since the last trim or that trim gave back kTrimAgainBytes; true when it
  // trimmed. A call that comes well before a whole period has passed since
  // the last one that counted (a status written early, or written again
  // after a failed write) is ignored: a short spell without bytes is no sign
  // of quiet.
  bool Tick(Clock::time_point now, std::uint64_t bytes, std::uint64_t flows, std::chrono::nanoseconds work);

 private:
  Clock::duration period_;
  TrimFunc trim_;
  std::optional<Clock::time_point> last_;
  std::uint64_t lastBytes_ = 0, lastFlows_ = 0;
  std::chrono::nanoseconds lastWork_{0};
  bool due_ = false;  // traffic since the last trim, or that trim gave back much
};

}  // namespace korvane::app::common
