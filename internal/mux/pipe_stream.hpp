// An in-memory, bounded, full-duplex byte pipe for tests and benchmarks.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "internal/base/byte_stream.hpp"

namespace korvane::mux {

class PipeStream;

// Two connected ends. Each direction buffers at most `capacity` bytes; a
// writer waits for room.
struct PipePair {
  std::shared_ptr<PipeStream> a;
  std::shared_ptr<PipeStream> b;
};
// `ex` must belong to an io_context (both ends are null otherwise).
PipePair NewPipe(boost::asio::any_io_executor ex, std::size_t capacity = 1 << 20);

class PipeStream : public base::ByteStream {
 public:
  // Stops (true) or resumes (false) delivery toward this end: bytes written
  // by the other end stay in the pipe unread, as on a stalled path.
  virtual void PauseDelivery(bool paused) = 0;
  // Bytes written toward this end and not read yet.
  virtual std::size_t Waiting() const = 0;
  // Writes made toward this end so far: how many pieces the bytes came in.
  virtual std::size_t Writes() const = 0;
};

}  // namespace korvane::mux
