// What the kernel counts for a TCP connection: how much of what it sent its
// peer has acknowledged, and its round trip.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvane::base {

// The bytes of the connection `fd` that its peer has acknowledged so far
// (the kernel's count, from the connection's start); 0 when unknown. A
// write that waits on a full send buffer moves as this grows, although the
// kernel wakes the writer only once much of the buffer has drained: a write
// timeout that measures progress watches it.
std::uint64_t TCPBytesAcked(int fd);

// The kernel's estimate of the round trip of the TCP connection `fd`
// (smoothed, from its handshake on); zero when it has none.
std::chrono::nanoseconds TCPRoundTrip(int fd);

}  // namespace korvane::base
