// A multiplexer session: many streams over one carrier between hub and edge.
//
// A session runs three tasks on a strand of the carrier's executor: the
// writer (the only code that writes the carrier), the reader (the only code
// that reads it and handles frames, in arrival order) and the heartbeat.
// The session owns the carrier and closes it when it ends.
//
// Thread safety: every member may be called from any thread or coroutine at
// the same time. Awaitable members run on the session's strand and resume
// the caller on its own executor; the plain members read atomics or
// immutable state. Keep the session alive through the shared_ptr that
// NewSession returns; its tasks hold it until it has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/mux/config.hpp"
#include "internal/mux/errors.hpp"
#include "internal/mux/stream.hpp"
#include "internal/protocol/metadata.hpp"

namespace korvane::mux {

namespace asio = boost::asio;

// The node that dialed the carrier (the edge) opens odd stream ids; the node
// that accepted it (the hub) even ones.
enum class Side : std::uint8_t {};
inline constexpr Side SideDialer{1};
inline constexpr Side SideListener{2};

struct SessionStats {
  std::int64_t ActiveStreams = 0;
  std::uint64_t OpenedStreams = 0;
  std::uint64_t AcceptedStreams = 0;
  std::uint64_t RejectedStreams = 0;
  std::uint64_t FramesSent = 0;
  std::uint64_t FramesReceived = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesReceived = 0;
  std::uint64_t QueueDrops = 0;
  std::uint64_t WriteQueueDepth = 0;
  std::int64_t ReceiveBudgetLimit = 0;
  std::int64_t ReceiveBudgetUsed = 0;
  std::int64_t ReceiveBudgetPeak = 0;
};

struct SessionHealth {
  bool Healthy = false;
  bool Closed = false;
  // Wall-clock times (the zero time_point when never set). Liveness itself is
  // judged on a monotonic clock; these are for display. LastReceive is when
  // the carrier last brought bytes, a whole frame or a part of one.
  std::chrono::system_clock::time_point LastReceive{};
  std::chrono::system_clock::time_point LastPong{};
  std::chrono::nanoseconds RTT{0};
  std::optional<base::Error> Err;
};

struct SessionImpl;

class Session {
 public:
  // Normalises cfg and starts the tasks. "mux: nil carrier", ErrInvalidSide
  // or the settings' error; in those cases the carrier is left to the caller.
  // The carrier's executor must belong to an io_context (the session runs on
  // a strand of it).
  static base::Result<std::shared_ptr<Session>> New(std::shared_ptr<base::ByteStream> carrier, Side side,
                                                    const Config& cfg);

  // Opens a stream toward the peer; returns once the open frame has reached
  // the carrier (bounded by ctx and WriteTimeout). The peer accepts silently;
  // a refusal shows up on the stream's next operation.
  asio::awaitable<base::Result<std::shared_ptr<Stream>>> OpenStream(const base::Context& ctx,
                                                                    const protocol::OpenMetadata& meta);
  // Takes the next stream the peer opened, in arrival order. Waits until one
  // is queued, the session ends (its terminal error) or ctx ends (ctx's error).
  asio::awaitable<base::Result<std::shared_ptr<Stream>>> AcceptStream(const base::Context& ctx);

  std::int64_t MaxStreams() const;
  Side side() const;
  // The strand the session runs on (its streams' Executor()).
  asio::any_io_executor Executor() const;
  SessionStats Stats() const;
  SessionHealth Health() const;
  // How long the session has read nothing from its carrier (counted from its
  // start until the first bytes), on the monotonic clock: a step of the
  // system clock never makes a live session look silent.
  std::chrono::nanoseconds Silence() const;
  // A context that ends when the session ends; wait on it, hook it, poll it.
  base::Context Done() const;
  // The terminal error once ended, nullopt while open.
  std::optional<base::Error> Err() const;

  // Sends a session close frame (bounded by CloseTimeout), then ends the
  // session: ErrSessionClosed for code 0, else a RemoteError. Closing an ended
  // session returns nothing (or the cause it ended with, unless that is
  // ErrSessionClosed).
  asio::awaitable<base::Result<void>> Close();
  asio::awaitable<base::Result<void>> CloseWithError(std::uint16_t code, std::string_view message);
  // Ends the session at once without a close frame (for destructors and
  // signal paths that cannot wait). Safe from any thread.
  void Abort();

  explicit Session(std::shared_ptr<SessionImpl> impl);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  // Lets the multiplexer's own tests wait on its internal events.
  friend struct SessionTestAccess;
  std::shared_ptr<SessionImpl> impl_;
};

// NewSession(carrier, side, cfg): the same as Session::New.
base::Result<std::shared_ptr<Session>> NewSession(std::shared_ptr<base::ByteStream> carrier, Side side,
                                                  const Config& cfg);

}  // namespace korvane::mux
