// The session's writer: queues requests for the outbound scheduler, waits
// for their writes, and is the only code that writes the carrier.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/mux/session_impl.hpp"

namespace korvane::mux {

namespace {

using protocol::FrameType;

base::Error waitFailure(std::string_view what, detail::WaitOutcome o, const base::Context& ctx) {
  std::string reason;
  if (auto e = ctx.Err()) {
    reason = e->Message();
  } else if (o == detail::WaitOutcome::Cancelled) {
    reason = base::Canceled.Message();
  } else {
    reason = base::DeadlineExceeded.Message();
  }
  return base::WithDetail(ErrQueueFull, fmt::format("{}: {}", what, reason));
}

}  // namespace

bool SessionImpl::queueControl(FrameType type, std::uint32_t id, base::Bytes payload, bool refusal) {
  if (ended) return false;
  if (!protocol::EncodeHeader(protocol::kVersion, type, 0, id, payload.size(), sendLimits)) {
    queueDrops.fetch_add(1);
    return false;
  }
  const auto bound = cfg.MaxStreams + 64;
  const auto queued = static_cast<std::int64_t>(outq.ControlQueued());
  if (refusal && queued >= 2 * bound) {
    // Each refusal answers a stream the peer opened or overran; one that
    // keeps doing so while it reads nothing is not a peer to serve.
    terminate(base::Errorf("mux: peer made {} stream refusals wait unread", queued));
    return false;
  }
  if (!refusal && queued >= bound) {
    queueDrops.fetch_add(1);
    return false;
  }
  auto r = std::make_shared<OutRequest>();
  r->type = type;
  r->streamID = id;
  r->payload = std::move(payload);
  r->control = true;
  outq.PushControl(std::move(r));
  return true;
}

void SessionImpl::queueClose(const std::shared_ptr<StreamState>& st, RequestPtr req) {
  if (ended) return;
  req->control = st->pendingData == 0;
  if (req->control) {
    outq.PushControl(std::move(req));
  } else {
    req->stream = st;
    outq.PushData(std::move(req));
  }
}

base::Bytes SessionImpl::takeBuffer(std::size_t n) {
  if (!freeBuffers.empty() && freeBuffers.back().capacity() >= n) {
    base::Bytes b = std::move(freeBuffers.back());
    freeBuffers.pop_back();
    b.resize(n);
    return b;
  }
  return base::Bytes(n);
}

void SessionImpl::recycle(base::Bytes&& b) {
  constexpr std::size_t kKeep = 64;
  if (b.capacity() < 4096 || b.capacity() > (1u << 20) || freeBuffers.size() >= kKeep) return;
  freeBuffers.push_back(std::move(b));
}

void SessionImpl::queueWindow(const std::shared_ptr<StreamState>& st) {
  if (ended) return;
  outq.QueueWindow(st);
}

asio::awaitable<base::Result<void>> SessionImpl::sendRequest(RequestPtr req, const base::Context& ctx,
                                                             std::optional<detail::Clock::time_point> bound,
                                                             bool waitWritten, bool alreadyQueued) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto deadline = detail::EarlierDeadline(ctx, bound);
  if (ended) co_return base::Fail(sessionError());
  auto self = shared_from_this();
  // A cancelled context wakes the waits below, which then see ctx.Done().
  base::ScopedHook hook(ctx, [self, req] {
    asio::post(self->strand, [self, req] {
      self->outq.room.NotifyAll();
      req->done.NotifyAll();
    });
  });
  if (alreadyQueued) {
    // queueClose put it in place.
  } else if (!req->control) {
    while (!outq.HasRoomFor(req->frames)) {
      if (ctx.Done()) {
        outq.room.NotifyOne();  // pass on a wake-up this call may have taken
        co_return base::Fail(waitFailure("enqueue frame", detail::WaitOutcome::Cancelled, ctx));
      }
      auto o = co_await outq.room.Wait(deadline);
      if (ended) co_return base::Fail(sessionError());
      if (o != detail::WaitOutcome::Notified) {
        outq.room.NotifyOne();
        co_return base::Fail(waitFailure("enqueue frame", o, ctx));
      }
    }
    // A write that waited for room must not follow its stream's end onto
    // the wire: the peer would take that for a protocol violation.
    if (req->type == FrameType::Data && req->stream) {
      if (req->stream->terminal) co_return base::Fail(req->stream->termErr);
      if (req->stream->localWriteClosed) co_return base::Fail(base::ErrClosedPipe);
    }
    outq.PushData(req);
  } else {
    outq.PushControl(req);
  }
  if (!waitWritten) co_return base::Result<void>{};
  while (req->state != OutRequest::State::Done) {
    if (ended) co_return base::Fail(sessionError());
    if (ctx.Done()) {
      outq.Abandon(req);
      co_return base::Fail(waitFailure("write frame", detail::WaitOutcome::Cancelled, ctx));
    }
    auto o = co_await req->done.Wait(deadline);
    if (req->state == OutRequest::State::Done) break;
    if (o != detail::WaitOutcome::Notified) {
      if (ended) co_return base::Fail(sessionError());
      // The caller gives up: a request the writer has not taken is never
      // written.
      outq.Abandon(req);
      co_return base::Fail(waitFailure("write frame", o, ctx));
    }
  }
  if (req->err) co_return base::Fail(*req->err);
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> SessionImpl::waitBorrowed(RequestPtr req) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (req->state != OutRequest::State::Done) {
    auto o = co_await req->done.Wait();
    if (o == detail::WaitOutcome::Cancelled && req->state == OutRequest::State::Queued) {
      outq.Abandon(req);
      co_return base::Fail(base::Canceled);
    }
  }
  if (req->err) co_return base::Fail(*req->err);
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> SessionImpl::writeDirect(std::uint32_t id, std::span<const std::uint8_t> data) {
  out.Clear();
  if (!out.AddData(id, data, sendLimits)) co_return base::Fail(base::Error("mux: frame refused by the encoder"));
  carrierBusy = true;
  auto res = co_await carrier->WriteAll(out.bufs);
  carrierBusy = false;
  if (!res) {
    auto err = base::Wrapf(res.error(), "mux: carrier write: {}", res.error());
    terminate(err);
    co_return base::Fail(sessionError());
  }
  framesSent.fetch_add(out.Frames());
  bytesSent.fetch_add(out.payloadBytes);
  // Whatever was queued meanwhile is the writer's.
  if (!canWriteDirect() && !ended) outq.writerWake.NotifyAll();
  co_return base::Result<void>{};
}

asio::awaitable<void> SessionImpl::writeLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  carrier->SetWriteTimeout(cfg.WriteTimeout);
  std::vector<RequestPtr> batch;
  while (!ended) {
    if (carrierBusy || outq.Empty()) {
      co_await outq.writerWake.Wait();
      continue;
    }
    outq.Next(out, batch, ended, sendLimits);
    if (out.bufs.empty()) {
      // Only windows whose opens are still to come are left: the open's
      // arrival wakes the writer.
      if (!outq.Empty()) co_await outq.writerWake.Wait();
      continue;
    }
    carrierBusy = true;
    auto res = co_await carrier->WriteAll(out.bufs);
    carrierBusy = false;
    if (!res) {
      auto err = base::Wrapf(res.error(), "mux: carrier write: {}", res.error());
      for (auto& r : batch) r->Finish(err);
      terminate(err);
      co_return;
    }
    framesSent.fetch_add(out.Frames());
    bytesSent.fetch_add(out.payloadBytes);
    for (auto& r : batch) {
      r->Finish();
      if (r->type == FrameType::Data) recycle(std::move(r->payload));
    }
  }
}


}  // namespace korvane::mux
