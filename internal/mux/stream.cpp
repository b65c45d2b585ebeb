#include "internal/mux/stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/mux/session_impl.hpp"

namespace korvane::mux {

namespace {

using protocol::FrameType;

// Frames one Write hands to the writer at once: enough to keep the carrier
// busy, few enough that one stream cannot crowd the outbound queue.
constexpr std::size_t kFramesPerWrite = 8;

// After a read took bytes: wake the next reader, or finish the stream.
void afterRead(SessionImpl& s, const std::shared_ptr<StreamState>& st) {
  if (!st->rx.Empty()) {
    st->rx.Notify();
  } else if (st->terminal) {
    s.releaseStream(st);
  } else if (st->localWriteClosed && st->remoteWriteClosed) {
    s.completeHalfClosedStream(st);
  }
}

asio::awaitable<base::Result<std::size_t>> readOp(std::shared_ptr<StreamState> st, std::span<std::uint8_t> buf) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& s = *st->sess;
  for (;;) {
    if (st->rx.PlacedIn(buf.data())) {
      // The session's reader put a frame straight into `buf`.
      const std::size_t n = st->rx.TakePlaced();
      s.consumed(st, n);
      afterRead(s, st);
      co_return n;
    }
    if (!st->rx.Empty() && st->rx.Placed() == 0) {
      // Fill the caller's buffer from as many queued buffers as it takes:
      // fewer round trips through the strand for small frames.
      const std::size_t n = st->rx.ReadInto(buf, [&s](Chunk&& c) { s.dropChunk(std::move(c)); });
      s.consumed(st, n);
      afterRead(s, st);
      co_return n;
    }
    if (st->rx.Placed() == 0) {
      if (st->terminal) co_return base::Fail(st->termErr);
      if (st->remoteWriteClosed) {
        if (st->localWriteClosed) s.completeHalfClosedStream(st);
        co_return base::Fail(base::ErrEOF);
      }
    }
    // One waiting reader at a time offers its buffer.
    const bool parks = st->rx.Park(buf);
    auto o = co_await st->rx.Wait();
    // Whatever woke this read, the session's reader may be writing into
    // `buf`: the read cannot leave before it is done.
    while (parks && st->rx.Filling()) co_await st->rx.Wait();
    if (parks) st->rx.Unpark(buf.data());
    // A cancellation that came just after the wake-up was already on its
    // way still counts: the caller has gone and would drop what it got.
    if (o == detail::WaitOutcome::Notified &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      o = detail::WaitOutcome::Cancelled;
    }
    if (o == detail::WaitOutcome::Cancelled) {
      if (st->rx.PlacedIn(buf.data())) {
        // Taken for a caller that gave up: back to the front of the queue
        // for the next read.
        const std::int64_t charge = static_cast<std::int64_t>(st->rx.Placed()) + kReceiveChargeOverhead;
        st->rx.Requeue(buf, s.cfg.ReceiveAllocator->tryCharge(charge) ? charge : 0);
        st->rx.Notify();  // another reader of the stream may take them
      }
      co_return base::Fail(base::Canceled);
    }
  }
}

// A write piece at least this large is sent from the caller's buffer (the
// write then returns once the carrier has it); smaller ones are copied, so
// that many small writes gather into one carrier write.
constexpr std::size_t kBorrowBytes = 16 * 1024;

// Frames of one stream that may wait for the writer at once. Write returns
// once its bytes are queued, so the writer always finds the next piece
// ready; a slow carrier still slows the writer down at this bound.
constexpr int kQueuedPiecesPerStream = 2;

asio::awaitable<base::Result<std::size_t>> writeOp(std::shared_ptr<StreamState> st,
                                                   std::span<const std::uint8_t> data, std::size_t* written) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& s = *st->sess;
  const std::size_t maxData = s.sendLimits.MaxDataPayload;
  const std::size_t maxPiece =
      maxData * std::min<std::size_t>(kFramesPerWrite, static_cast<std::size_t>(s.cfg.WriteQueue));
  std::size_t done = 0;
  auto fail = [&](base::Error e) -> base::Result<std::size_t> {
    if (written) *written = done;
    return base::Fail(std::move(e));
  };
  while (done < data.size()) {
    // A direct write never waits, so a cancelled caller is noticed here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return fail(base::Canceled);
    }
    if (st->terminal) co_return fail(st->termErr);
    if (st->localWriteClosed) co_return fail(base::ErrClosedPipe);
    if (s.isEnded()) co_return fail(s.sessionError());
    if (st->flow.SendCredit() <= 0 || st->pendingData >= kQueuedPiecesPerStream) {
      // The peer's reader is behind (no credit; wait however long it takes)
      // or the carrier is (queued pieces).
      if (co_await st->credit.Wait() == detail::WaitOutcome::Cancelled) co_return fail(base::Canceled);
      continue;
    }
    const std::size_t piece =
        std::min({data.size() - done, static_cast<std::size_t>(st->flow.SendCredit()), maxPiece});
    if (s.canWriteDirect()) {
      st->flow.Spend(static_cast<std::int64_t>(piece));
      if (auto res = co_await s.writeDirect(st->id, data.subspan(done, piece)); !res) co_return fail(res.error());
      done += piece;
      continue;
    }
    auto req = std::make_shared<OutRequest>();
    req->type = FrameType::Data;
    req->streamID = st->id;
    req->stream = st;
    const bool borrow = piece >= kBorrowBytes;
    if (borrow) {
      req->borrowed = data.subspan(done, piece);
    } else {
      req->payload = s.takeBuffer(piece);
      std::memcpy(req->payload.data(), data.data() + done, piece);
    }
    req->frames = (piece + maxData - 1) / maxData;
    st->flow.Spend(static_cast<std::int64_t>(piece));
    auto res = co_await s.sendRequest(req, base::Context::Background(), detail::Clock::now() + s.cfg.WriteTimeout,
                                      /*waitWritten=*/false);
    if (res && borrow) res = co_await s.waitBorrowed(req);
    if (!res) {
      if (req->state != OutRequest::State::Writing && req->state != OutRequest::State::Done) {
        st->flow.Refund(static_cast<std::int64_t>(piece));
      }
      co_return fail(res.error());
    }
    done += piece;
  }
  if (written) *written = done;
  co_return done;
}

asio::awaitable<base::Result<void>> closeWriteOp(std::shared_ptr<StreamState> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& s = *st->sess;
  if (st->terminal) co_return base::Fail(st->termErr);
  if (st->localWriteClosed) co_return base::Result<void>{};
  auto info = protocol::EncodeCloseInfo(kCodeHalfClose, "");
  if (!info) co_return base::Fail(info.error());
  st->localWriteClosed = true;
  const bool complete = st->remoteWriteClosed && st->rx.Empty();
  auto req = std::make_shared<OutRequest>();
  req->type = FrameType::Close;
  req->streamID = st->id;
  req->stream = st;
  req->payload = std::move(*info);
  req->keep = true;
  st->credit.NotifyAll();
  // Behind this stream's queued data, if any, so the peer sees every byte
  // before the end; never bounded by the queue's size.
  s.queueClose(st, req);
  auto res = co_await s.sendRequest(req, base::Context::Background(), detail::Clock::now() + s.cfg.WriteTimeout,
                                    /*waitWritten=*/true, /*alreadyQueued=*/true);
  // The frame stays queued even if this call gave up waiting for it.
  if (complete) s.completeHalfClosedStream(st);
  co_return res;
}

asio::awaitable<base::Result<void>> sendDatagramOp(std::shared_ptr<StreamState> st, base::Context ctx,
                                                   std::span<const std::uint8_t> payload) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& s = *st->sess;
  if (st->terminal) co_return base::Fail(st->termErr);
  auto req = std::make_shared<OutRequest>();
  req->type = FrameType::Datagram;
  req->streamID = st->id;
  req->stream = st;
  req->payload.assign(payload.begin(), payload.end());
  co_return co_await s.sendRequest(req, ctx, detail::Clock::now() + s.cfg.WriteTimeout);
}

asio::awaitable<base::Result<std::size_t>> recvDatagramOp(std::shared_ptr<StreamState> st, base::Context ctx,
                                                          std::span<std::uint8_t> buf) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& s = *st->sess;
  base::ScopedHook hook(ctx, [st] { asio::post(st->sess->strand, [st] { st->rx.Notify(); }); });
  for (;;) {
    if (!st->rx.Empty()) {
      if (buf.size() < st->rx.Front().data.size()) co_return base::Fail(base::ErrShortBuffer);
      Chunk c = st->rx.PopFront();
      const std::size_t n = c.data.size();
      if (n > 0) std::memcpy(buf.data(), c.data.data(), n);
      s.dropChunk(std::move(c));
      st->flow.ReleaseDatagram(static_cast<std::int64_t>(n));
      if (!st->rx.Empty()) {
        st->rx.Notify();
      } else if (st->terminal) {
        s.releaseStream(st);
      }
      co_return n;
    }
    if (st->terminal) co_return base::Fail(st->termErr);
    if (auto e = ctx.Err()) co_return base::Fail(*e);
    auto o = co_await st->rx.Wait(ctx.Deadline());
    if (o == detail::WaitOutcome::TimedOut) co_return base::Fail(base::DeadlineExceeded);
    if (o == detail::WaitOutcome::Cancelled) co_return base::Fail(base::Canceled);
  }
}

// Ends the stream locally; returns the request to wait for, if this call
// made the stream terminal and a frame is due.
RequestPtr closeLocal(const std::shared_ptr<StreamState>& st, std::uint16_t code, std::string message,
                      base::Bytes info) {
  auto& s = *st->sess;
  st->userClosed = true;
  base::Error cause = code == 0 ? base::ErrEOF : RemoteError(code, std::move(message)).AsError();
  bool made = false;
  if (!st->terminal) {
    st->terminal = true;
    st->termErr = cause;
    made = true;
  }
  s.discardQueued(*st);
  st->rx.Notify();
  st->credit.NotifyAll();
  s.releaseStream(st);
  s.unqueueAccept(st);
  s.removeStream(st->id, cause);
  if (!made || s.isEnded()) return nullptr;
  // Bytes a Write has queued still go out before a normal close; an error
  // close drops them.
  st->flushBeforeClose = code == 0 && st->pendingData > 0;
  auto req = std::make_shared<OutRequest>();
  req->type = code == 0 ? FrameType::Close : FrameType::Error;
  req->streamID = st->id;
  req->payload = std::move(info);
  req->keep = true;
  req->control = !st->flushBeforeClose;
  if (st->flushBeforeClose) req->stream = st;
  return req;
}

asio::awaitable<base::Result<void>> closeOp(std::shared_ptr<StreamState> st, std::uint16_t code,
                                            std::string message, base::Bytes info) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& s = *st->sess;
  auto req = closeLocal(st, code, std::move(message), std::move(info));
  if (!req) co_return base::Result<void>{};
  if (!req->control) {
    // Behind this stream's queued data; not bounded by the queue's size.
    s.queueClose(st, req);
    co_return co_await s.sendRequest(req, base::Context::Background(), detail::Clock::now() + s.cfg.WriteTimeout,
                                     /*waitWritten=*/true, /*alreadyQueued=*/true);
  }
  co_return co_await s.sendRequest(req, base::Context::Background(), detail::Clock::now() + s.cfg.WriteTimeout);
}

}  // namespace

Stream::Stream(std::shared_ptr<StreamState> st) : st_(std::move(st)) {}

Stream::~Stream() {
  // The last handle is gone: close the stream if its user did not, so the
  // peer and the budget get it back.
  auto st = st_;
  asio::post(st->sess->strand, [st] {
    if (st->userClosed) return;
    auto info = protocol::EncodeCloseInfo(0, "");
    if (!info) return;
    if (auto req = closeLocal(st, 0, "", std::move(*info))) st->sess->queueClose(st, req);
  });
}

std::uint32_t Stream::ID() const { return st_->id; }
protocol::OpenMetadata Stream::Metadata() const { return st_->meta; }
bool Stream::IsDatagram() const { return st_->datagram; }
asio::any_io_executor Stream::Executor() const { return st_->sess->strand; }
base::Context Stream::SessionDone() const { return st_->sess->done(); }

asio::awaitable<base::Result<std::size_t>> Stream::Read(std::span<std::uint8_t> buf) {
  if (st_->datagram) co_return base::Fail(ErrNetworkSemantics);
  if (buf.empty()) co_return 0;
  co_return co_await OnStrand(st_->sess->strand, readOp(st_, buf));
}

asio::awaitable<base::Result<std::size_t>> Stream::Write(std::span<const std::uint8_t> data, std::size_t* written) {
  if (written) *written = 0;
  if (st_->datagram) co_return base::Fail(ErrNetworkSemantics);
  if (data.empty()) co_return 0;
  co_return co_await OnStrand(st_->sess->strand, writeOp(st_, data, written));
}

asio::awaitable<base::Result<void>> Stream::CloseWrite() {
  if (st_->datagram) co_return base::Fail(ErrNetworkSemantics);
  co_return co_await OnStrand(st_->sess->strand, closeWriteOp(st_));
}

asio::awaitable<base::Result<void>> Stream::SendDatagram(const base::Context& ctx,
                                                         std::span<const std::uint8_t> payload) {
  if (!st_->datagram) co_return base::Fail(ErrNetworkSemantics);
  if (payload.size() > st_->sess->sendLimits.MaxDatagramPayload) co_return base::Fail(protocol::ErrPayloadTooLarge);
  co_return co_await OnStrand(st_->sess->strand, sendDatagramOp(st_, ctx, payload));
}

asio::awaitable<base::Result<std::size_t>> Stream::RecvDatagramInto(const base::Context& ctx,
                                                                    std::span<std::uint8_t> buf) {
  if (!st_->datagram) co_return base::Fail(ErrNetworkSemantics);
  co_return co_await OnStrand(st_->sess->strand, recvDatagramOp(st_, ctx, buf));
}

asio::awaitable<base::Result<void>> Stream::Close() { co_return co_await CloseWithError(0, ""); }

asio::awaitable<base::Result<void>> Stream::CloseWithError(std::uint16_t code, std::string_view message) {
  auto info = protocol::EncodeCloseInfo(code, message);
  if (!info) co_return base::Fail(info.error());
  if (auto h = protocol::EncodeHeader(protocol::kVersion, code == 0 ? FrameType::Close : FrameType::Error, 0, st_->id,
                                      info->size(), st_->sess->sendLimits);
      !h) {
    co_return base::Fail(h.error());
  }
  co_return co_await OnStrand(st_->sess->strand, closeOp(st_, code, std::string(message), std::move(*info)));
}

}  // namespace korvane::mux
