// The outbound scheduler: what the session's writer puts on the carrier
// next. A pong, credit (window frames) and other control frames go first;
// data follows in queue order, gathered into carrier writes of at most
// kMaxBatchFrames frames and kMaxBatchBytes bytes. A request whose caller
// gave up before the writer took it is abandoned, never written.
//
// It writes nothing itself: the writer writes the batch Next builds. Touched
// on the session's strand only, but for the depth that statistics read.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/mux/frames.hpp"
#include "internal/mux/stream_state.hpp"
#include "internal/mux/strand_wait.hpp"

namespace korvane::mux {

// One frame (or, for data, one run of frames) waiting for the writer.
struct OutRequest {
  protocol::FrameType type{};
  std::uint32_t streamID = 0;
  base::Bytes payload;
  // A large write's bytes, read in place from the caller's buffer instead of
  // `payload`: the caller waits until the writer is done with them.
  std::span<const std::uint8_t> borrowed;
  std::shared_ptr<StreamState> stream;  // data and half-close: skipped once the stream is closed
  // An open: the stream it starts, whose first window may follow it in the
  // same write.
  std::shared_ptr<StreamState> opens;
  std::size_t frames = 1;
  bool control = false;
  // A close already made locally: it goes out even if its caller stops
  // waiting, since no later call could send it.
  bool keep = false;
  enum class State { Queued, Writing, Done, Abandoned } state = State::Queued;
  std::optional<base::Error> err;
  detail::Waiters done;

  std::span<const std::uint8_t> bytes() const { return borrowed.empty() ? std::span<const std::uint8_t>(payload) : borrowed; }
  // The writer is done with it.
  void Finish() {
    state = State::Done;
    done.NotifyAll();
  }
  // It failed, or was never written.
  void Finish(const base::Error& e) {
    err = e;
    Finish();
  }
};
using RequestPtr = std::shared_ptr<OutRequest>;

class OutboundQueue {
 public:
  // `writeQueue` bounds the data frames queued at once.
  explicit OutboundQueue(std::size_t writeQueue) : limit_(writeQueue) { windows_.reserve(kMaxBatchFrames + 8); }

  bool Empty() const { return !pong_ && windowQueue_.empty() && control_.empty() && data_.empty(); }
  bool HasData() const { return !data_.empty(); }
  std::size_t ControlQueued() const { return control_.size(); }
  // Whether `frames` more data frames fit; a request always fits an empty queue.
  bool HasRoomFor(std::size_t frames) const { return dataFrames_ == 0 || dataFrames_ + frames <= limit_; }
  // Frames queued in all, for statistics; safe from any thread.
  std::uint64_t Depth() const { return depth_.load(); }

  // Each wakes the writer.
  void PushControl(RequestPtr r);
  // Counts the request against its stream's queued pieces; wakes the next
  // caller waiting for room while there is some.
  void PushData(RequestPtr r);
  // The stream has credit to grant; one window frame per stream is queued.
  void QueueWindow(const std::shared_ptr<StreamState>& st);
  // Only the newest pong matters; an older one waiting is replaced.
  void SetPong(const HeartbeatPayload& p);

  // Takes out a request whose caller gave up, unless the writer already has
  // it or it must go out anyway (`keep`).
  void Abandon(const RequestPtr& r);

  // Builds the next carrier write into `out` and the requests it carries
  // into `batch` (marked Writing). Requests that need no write (their stream
  // has closed) or that the encoder refuses are finished here. `ended`: the
  // session is ending, so no data flushed before a close goes out.
  void Next(GatheredFrames& out, std::vector<RequestPtr>& batch, bool ended, const protocol::Limits& limits);

  // The session ended: every queued request fails with `cause`.
  void FailAll(const base::Error& cause);

  // The writer waits here for work; callers wait in `room` for room in the
  // data queue.
  detail::Waiters writerWake;
  detail::Waiters room;

 private:
  // Adds the queued window frames that may go out now.
  void addWindows(GatheredFrames& out, const protocol::Limits& limits);

  const std::size_t limit_;
  std::deque<RequestPtr> data_;
  std::size_t dataFrames_ = 0;
  std::deque<RequestPtr> control_;
  std::optional<HeartbeatPayload> pong_;
  std::deque<std::shared_ptr<StreamState>> windowQueue_;
  std::atomic<std::uint64_t> depth_{0};
  // The payloads of the batch being written: they live until the next one.
  HeartbeatPayload pongOut_{};
  std::vector<WindowPayload> windows_;
};

}  // namespace korvane::mux
