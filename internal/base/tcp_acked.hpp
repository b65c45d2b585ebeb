// How much of what a TCP connection sent its peer has acknowledged.
#pragma once

#include <cstdint>

namespace korvane::base {

// The bytes of the connection `fd` that its peer has acknowledged so far
// (the kernel's count, from the connection's start); 0 when unknown. A
// write that waits on a full send buffer moves as this grows, although the
// kernel wakes the writer only once much of the buffer has drained: a write
// timeout that measures progress watches it.
std::uint64_t TCPBytesAcked(int fd);

}  // namespace korvane::base
