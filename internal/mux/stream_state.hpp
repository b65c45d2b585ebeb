// The state of one stream, shared by its handle (Stream) and its session.
// Everything that is not immutable is touched only on the session's strand.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/mux/errors.hpp"
#include "internal/mux/flow_control.hpp"
#include "internal/mux/receive_queue.hpp"
#include "internal/mux/strand_wait.hpp"
#include "internal/protocol/metadata.hpp"

namespace korvane::mux {

struct SessionImpl;

struct StreamState {
  StreamState(std::shared_ptr<SessionImpl> s, std::uint32_t i, const protocol::OpenMetadata& m, bool dgram,
              ReceiveAllocator& budget, std::int64_t buffer)
      : sess(std::move(s)), id(i), meta(m), datagram(dgram), flow(budget, buffer, dgram, detail::Clock::now()) {}

  // Fixed for the stream's life.
  const std::shared_ptr<SessionImpl> sess;
  const std::uint32_t id;
  const protocol::OpenMetadata meta;
  const bool datagram;

  // What the peer sent, on its way to the stream's reader.
  ReceiveQueue rx;
  bool terminal = false;
  base::Error termErr = ErrStreamClosed;
  bool localWriteClosed = false;
  bool remoteWriteClosed = false;
  // The user closed it (or the last handle went away).
  bool userClosed = false;
  // Closed locally with code 0 while data was still queued: that data goes
  // out before the close frame.
  bool flushBeforeClose = false;

 private:
  // The stream table's marks, kept by the table alone (here, beside the
  // other flags, where they take no room of their own).
  friend class StreamTable;
  bool owned_ = false;
  bool inAcceptQueue_ = false;

 public:
  detail::Waiters credit;  // writers: send credit, terminal

  // Credit both ways and the stream's share of the receive budget.
  FlowControl flow;
  bool grantDeferred = false; // waiting in the session's deferred grants
  bool windowQueued = false;
  bool openUnsent = false;  // opened here, and its open frame is not written yet

  int pendingData = 0;  // data requests of this stream in the outbound queue

  // Holds a share of the receive budget until the table lets it go.
  bool owned() const { return owned_; }
};

}  // namespace korvane::mux
