#include "internal/mux/outbound.hpp"

#include <algorithm>
#include <limits>

namespace korvane::mux {

using protocol::FrameType;

void OutboundQueue::PushControl(RequestPtr r) {
  control_.push_back(std::move(r));
  depth_.fetch_add(1);
  writerWake.NotifyAll();
}

void OutboundQueue::PushData(RequestPtr r) {
  dataFrames_ += r->frames;
  depth_.fetch_add(r->frames);
  if (r->stream) r->stream->pendingData++;
  data_.push_back(std::move(r));
  if (dataFrames_ < limit_) room.NotifyOne();
  writerWake.NotifyAll();
}

void OutboundQueue::QueueWindow(const std::shared_ptr<StreamState>& st) {
  if (st->windowQueued) return;
  st->windowQueued = true;
  windowQueue_.push_back(st);
  writerWake.NotifyAll();
}

void OutboundQueue::SetPong(const HeartbeatPayload& p) {
  pong_ = p;
  writerWake.NotifyAll();
}

void OutboundQueue::Abandon(const RequestPtr& r) {
  if (r->state != OutRequest::State::Queued || r->keep) return;
  r->state = OutRequest::State::Abandoned;
  if (r->control) {
    std::erase(control_, r);
  } else {
    std::erase(data_, r);
    dataFrames_ -= r->frames;
    if (r->stream) {
      r->stream->pendingData--;
      r->stream->credit.NotifyAll();  // writers bounded by pendingData
    }
    room.NotifyAll();
  }
  depth_.fetch_sub(r->frames);
}

void OutboundQueue::Next(GatheredFrames& out, std::vector<RequestPtr>& batch, bool ended,
                         const protocol::Limits& limits) {
  out.Clear();
  batch.clear();
  windows_.clear();
  // Control first: a pong, credit and closes never wait behind bulk data.
  if (pong_) {
    pongOut_ = *pong_;
    pong_.reset();
    out.Add(FrameType::Pong, 0, pongOut_, limits);
  }
  addWindows(out, limits);
  while (!control_.empty() && out.Frames() < kMaxBatchFrames) {
    auto r = std::move(control_.front());
    control_.pop_front();
    depth_.fetch_sub(1);
    if (r->stream && r->stream->terminal) {
      r->Finish();
      continue;
    }
    if (!out.Add(r->type, r->streamID, r->payload, limits)) {
      r->Finish(base::Error("mux: control frame refused by the encoder"));
      continue;
    }
    r->state = OutRequest::State::Writing;
    batch.push_back(std::move(r));
  }
  while (!data_.empty() && out.bytes < kMaxBatchBytes &&
         (out.Frames() == 0 || out.Frames() + data_.front()->frames <= kMaxBatchFrames)) {
    auto r = std::move(data_.front());
    data_.pop_front();
    dataFrames_ -= r->frames;
    depth_.fetch_sub(r->frames);
    room.NotifyOne();
    if (r->stream) {
      r->stream->pendingData--;
      r->stream->credit.NotifyAll();  // writers bounded by pendingData
    }
    if (r->stream && r->stream->terminal && !(r->stream->flushBeforeClose && !ended)) {
      // Closed while queued: the peer has dropped (or will drop) it.
      r->Finish(r->stream->termErr);
      continue;
    }
    const bool ok = r->type == FrameType::Data ? out.AddData(r->streamID, r->bytes(), limits)
                                               : out.Add(r->type, r->streamID, r->payload, limits);
    if (!ok) {
      // Checked when queued, so this is not expected; fail only this call.
      r->Finish(base::Error("mux: frame refused by the encoder"));
      continue;
    }
    r->state = OutRequest::State::Writing;
    if (r->opens) {
      // The stream's first grant follows its open in this same write.
      r->opens->openUnsent = false;
      addWindows(out, limits);
    }
    batch.push_back(std::move(r));
  }
}

void OutboundQueue::addWindows(GatheredFrames& out, const protocol::Limits& limits) {
  // A stream whose open has not been written keeps its place: its window
  // must not reach the peer first.
  std::size_t held = 0;
  while (windowQueue_.size() > held && out.Frames() < kMaxBatchFrames) {
    auto& st = windowQueue_[held];
    if (st->terminal || st->flow.PendingGrant() <= 0) {
      st->windowQueued = false;
      windowQueue_.erase(windowQueue_.begin() + static_cast<std::ptrdiff_t>(held));
      continue;
    }
    if (st->openUnsent) {
      ++held;
      continue;
    }
    auto inc = static_cast<std::uint32_t>(
        std::min<std::int64_t>(st->flow.PendingGrant(), std::numeric_limits<std::uint32_t>::max()));
    windows_.emplace_back();
    base::StoreBE32(windows_.back().data(), inc);
    // A grant counts as given only once its frame is in the write; one that
    // does not fit stays queued for the next.
    if (!out.Add(protocol::FrameType::Window, st->id, windows_.back(), limits)) {
      windows_.pop_back();
      break;
    }
    st->flow.GrantSent(inc);
    st->windowQueued = false;
    windowQueue_.erase(windowQueue_.begin() + static_cast<std::ptrdiff_t>(held));
  }
}

void OutboundQueue::FailAll(const base::Error& cause) {
  windowQueue_.clear();
  pong_.reset();
  for (auto* q : {&control_, &data_}) {
    for (auto& r : *q) r->Finish(cause);
    q->clear();
  }
  dataFrames_ = 0;
  depth_ = 0;
  writerWake.NotifyAll();
  room.NotifyAll();
}

}  // namespace korvane::mux
