// Internal state of a session. Everything below that is not an atomic or
// immutable is touched only on the session's strand.
//
// The session owns the carrier and runs the reader (inbound.cpp: frames in
// arrival order, dispatched to the stream table and the streams), the writer
// (writer.cpp: what the outbound scheduler builds) and the heartbeat
// (session.cpp). Its streams are in a StreamTable; the changes the session
// makes to their state are in stream_state.cpp; each stream's credit is its
// FlowControl.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/context.hpp"
#include "internal/mux/config.hpp"
#include "internal/mux/errors.hpp"
#include "internal/mux/frames.hpp"
#include "internal/mux/outbound.hpp"
#include "internal/mux/stream_state.hpp"
#include "internal/mux/stream_table.hpp"
#include "internal/mux/session.hpp"
#include "internal/mux/strand_wait.hpp"
#include "internal/protocol/frame.hpp"
#include "internal/protocol/metadata.hpp"

namespace korvane::mux {

struct SessionImpl : std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::shared_ptr<base::ByteStream> c, asio::io_context& io, Side s, Config config,
              const protocol::Limits& recvLimits);
  void start();

  // Fixed for the session's life.
  const detail::Strand strand;
  const Side side;
  const Config cfg;
  const protocol::Limits sendLimits;  // what this side writes

  // ---- for the public handle -----------------------------------------------
  // The session's operations, run on the strand.
  static asio::awaitable<base::Result<std::shared_ptr<Stream>>> openOp(std::shared_ptr<SessionImpl> s,
                                                                       base::Context ctx, protocol::OpenMetadata meta);
  static asio::awaitable<base::Result<std::shared_ptr<Stream>>> acceptOp(std::shared_ptr<SessionImpl> s,
                                                                         base::Context ctx);
  static asio::awaitable<base::Result<void>> closeOp(std::shared_ptr<SessionImpl> s, std::uint16_t code,
                                                     base::Bytes info, std::string message);
  // Safe from any thread.
  SessionStats stats() const;
  SessionHealth health() const;
  std::chrono::nanoseconds silence() const;
  std::optional<base::Error> err() const;
  base::Context done() const { return ctx; }

  // ---- for the streams (on the strand) -------------------------------------
  bool isEnded() const { return ended; }
  base::Error sessionError() const;
  void terminate(const base::Error& cause);

  // Queues a request and waits for its write. Control requests skip the
  // frame-count bound of the outbound queue.
  // With waitWritten false it returns once the request is queued.
  asio::awaitable<base::Result<void>> sendRequest(RequestPtr req, const base::Context& ctx,
                                                  std::optional<detail::Clock::time_point> bound,
                                                  bool waitWritten = true, bool alreadyQueued = false);
  // Waits until the writer is done with a queued request whose bytes are
  // borrowed. A caller cancelled before the writer took it leaves at once;
  // once the carrier holds the bytes, it waits for the write to end (the
  // carrier's write timeout bounds that).
  asio::awaitable<base::Result<void>> waitBorrowed(RequestPtr req);
  // A write may go straight to the carrier when nothing waits for the
  // writer and the carrier is idle: no hand-over to the writer and back.
  bool canWriteDirect() const { return !ended && !carrierBusy && outq.Empty(); }
  // Writes `data` as data frames of stream `id` from the caller's buffer.
  // A failed carrier write ends the session, as it does for the writer.
  asio::awaitable<base::Result<void>> writeDirect(std::uint32_t id, std::span<const std::uint8_t> data);
  // Queues without waiting and without the queue bound: a stream's close
  // behind its queued data, or on the control path when it has none.
  void queueClose(const std::shared_ptr<StreamState>& st, RequestPtr req);

  // Payload buffers are reused: allocating and faulting in fresh pages for
  // every frame costs more than the copy itself.
  base::Bytes takeBuffer(std::size_t n);
  void recycle(base::Bytes&& b);
  // Gives a received buffer the stream is done with back to the budget and
  // the buffer pool.
  void dropChunk(Chunk&& c);
  void discardQueued(StreamState& st);

  void removeStream(std::uint32_t id, const base::Error& cause);
  void releaseStream(const std::shared_ptr<StreamState>& st);
  void completeHalfClosedStream(const std::shared_ptr<StreamState>& st);
  // Takes a stream nobody accepted yet out of the accept queue.
  void unqueueAccept(const std::shared_ptr<StreamState>& st) { streams.Unqueue(st); }
  // After the consumer took bytes: grant more credit, growing the window
  // while the consumer keeps up.
  void consumed(const std::shared_ptr<StreamState>& st, std::size_t n);

 private:
  // Lets the multiplexer's own tests wait on its internal events.
  friend struct SessionTestAccess;
  // Where the carrier reader puts payloads (inbound.cpp).
  struct PayloadSink;

  std::shared_ptr<base::ByteStream> carrier;
  protocol::FrameReader reader;   // what the carrier brings, framed
  base::Context ctx;
  base::CancelFunc cancel;

  OutboundQueue outq;

  detail::Waiters acceptWake;
  detail::Waiters heartbeatWake;

  StreamTable streams;

  std::atomic<bool> ended{false};
  // Set while a local close is under way: the peer's reaction to our close
  // frame (it hangs up) must not replace the cause we close with.
  std::optional<base::Error> closingCause;
  mutable std::mutex errMu;
  std::optional<base::Error> termErr;

  std::atomic<std::uint64_t> openedStreams{0}, acceptedStreams{0}, rejectedStreams{0}, framesSent{0},
      framesReceived{0}, bytesSent{0}, bytesReceived{0}, queueDrops{0};

  std::chrono::system_clock::time_point startedWall;
  detail::Clock::time_point startedMono;
  std::atomic<std::int64_t> lastReceive{0};  // monotonic ns: when bytes last came
  std::atomic<std::int64_t> lastPong{0};     // monotonic ns
  std::atomic<std::int64_t> rttNanos{0};
  std::atomic<std::uint64_t> pingSeq{0};
  std::atomic<std::uint64_t> lastPongSeq{0};

  asio::awaitable<void> readLoop();
  // The stream whose parked buffer the frame being read goes into.
  std::shared_ptr<StreamState> filling;
  // Decides from a frame's header, before anything is charged to the budget
  // or allocated, where its payload goes. A payload the session would refuse
  // (beyond its stream's credit or buffer, for a stream that is gone, of the
  // wrong kind) is read and dropped, so no peer can hold budget that others
  // share by announcing frames it may not send.
  protocol::PayloadDestination routeFor(protocol::FrameType type, std::uint32_t id, std::uint32_t n);
  // Why the frame just routed ends the session, once it has been read.
  std::optional<base::Error> headerCause;
  // A stream whose peer sent beyond its limits: the error frame goes out at
  // once and the stream is removed; the session goes on.
  void refuseOverflow(std::uint32_t id);
  void finishPlacing(const protocol::Frame* f);
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> heartbeatLoop();
  // When the peer was last heard from (monotonic ns): a pong or any frame.
  std::int64_t lastHeard() const;
  std::optional<base::Error> handleFrame(protocol::Frame& f, bool& kept);
  std::optional<base::Error> handleOpen(protocol::Frame& f);

  // True while one carrier write is under way (the writer's or a direct one).
  bool carrierBusy = false;
  // The frames of the carrier write being built or under way.
  GatheredFrames out{kMaxBatchFrames + 8};

  std::vector<base::Bytes> freeBuffers;
  // Queues a control frame without waiting; false when the control queue is
  // full (the frame is dropped and counted). A refusal (`refusal` true) is
  // what frees the peer's stream and is never dropped for room: it may take
  // the queue up to twice its bound; a peer that makes it refuse more while
  // not reading ends the session.
  bool queueControl(protocol::FrameType type, std::uint32_t id, base::Bytes payload, bool refusal = false);
  void queueWindow(const std::shared_ptr<StreamState>& st);
  // Grants the peer the whole window beyond the initial credit, once the
  // peer knows the stream.
  void grantInitialWindow(const std::shared_ptr<StreamState>& st);
  // Grants the peer credit up to consumed + window when the budget can
  // promise it; otherwise the stream waits in deferredGrants, tried again
  // when room in the budget is given back.
  void grantOrDefer(const std::shared_ptr<StreamState>& st);
  // True when nothing is left to grant.
  bool tryGrant(const std::shared_ptr<StreamState>& st);
  void retryDeferredGrants();
  // While deferred grants are left, asks the budget to wake the session
  // when room is next given back.
  void awaitBudget();
  std::vector<std::shared_ptr<StreamState>> deferredGrants;
  bool awaitingBudget = false;
  void settleReceive(StreamState& st);

  std::shared_ptr<StreamState> newStream(std::uint32_t id, const protocol::OpenMetadata& meta);
  std::shared_ptr<StreamState> lookupStream(std::uint32_t id);

  // Stream operations that the session calls.
  enum class Delivery { Kept, Dropped, Overflow, Invalid };
  Delivery deliver(const std::shared_ptr<StreamState>& st, protocol::FrameType type, base::Bytes& payload,
                   base::Error& why);
  bool setTerminal(const std::shared_ptr<StreamState>& st, const base::Error& cause);
  void abort(const std::shared_ptr<StreamState>& st, const base::Error& cause);

  std::int64_t monoNow() const;
};

// Runs `aw` on the strand and resumes the caller on its own executor. A
// caller that already runs on the strand (a coroutine spawned on the
// session's executor) runs it in place: no hand-over to another thread and
// back, which is most of the cost of a small read or write.
template <typename T>
asio::awaitable<T> OnStrand(const detail::Strand& strand, asio::awaitable<T> aw) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (auto* s = ex.target<detail::Strand>(); s && *s == strand) {
    // The operations turn cancellation into error values; keep the caller's
    // own choice for its other awaits.
    const bool prior = co_await asio::this_coro::throw_if_cancelled();
    T r = co_await std::move(aw);
    co_await asio::this_coro::throw_if_cancelled(prior);
    co_return r;
  }
  co_return co_await asio::co_spawn(strand, std::move(aw), asio::use_awaitable);
}

}  // namespace korvane::mux
