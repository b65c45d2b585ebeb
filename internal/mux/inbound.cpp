// The session's reader: the only code that reads the carrier. It decides
// from each header where the payload goes, then dispatches frames in arrival
// order to the stream table, the streams, the writer and the heartbeat.
#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/mux/session_impl.hpp"

namespace korvane::mux {

using protocol::FrameType;

// Where the reader puts each payload: where routeFor says, or else into a
// buffer of its own, charged to the shared receive budget.
struct SessionImpl::PayloadSink {
  SessionImpl& s;
  ReceiveAllocator& budget;

  protocol::PayloadDestination Route(const protocol::Header& h) { return s.routeFor(h.Type, h.StreamID, h.Length); }
  base::Result<base::Bytes> Allocate(std::uint32_t n) {
    auto charge = receiveAllocationCharge(n);
    if (!charge) return base::Fail(charge.error());
    if (!budget.tryCharge(*charge)) return base::Fail(ErrReceiveBudgetExhausted);
    return s.takeBuffer(n);
  }
  void Release(std::uint32_t n) { budget.releasePayload(n); }
  // The peer is heard from as its bytes come, not only when a frame is
  // whole: across a slow path one data frame may take longer to arrive than
  // the heartbeat waits.
  void Arrived() { s.lastReceive = s.monoNow(); }
};

asio::awaitable<void> SessionImpl::readLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto budget = cfg.ReceiveAllocator;
  PayloadSink sink{*this, *budget};
  while (!ended) {
    auto f = co_await protocol::ReadFrame(*carrier, reader, sink);
    if (filling) finishPlacing(f ? &*f : nullptr);
    if (!f) {
      if (base::Is(f.error(), ErrReceiveBudgetExhausted)) queueDrops.fetch_add(1);
      if (base::Is(f.error(), base::ErrEOF) && !base::Is(f.error(), base::ErrUnexpectedEOF)) {
        terminate(ErrSessionClosed);
      } else {
        terminate(base::Wrapf(f.error(), "mux: carrier read: {}", f.error()));
      }
      co_return;
    }
    framesReceived.fetch_add(1);
    if (f->Placed > 0 || f->Discarded > 0) {
      bytesReceived.fetch_add(f->Placed + f->Discarded);
      if (headerCause) {
        terminate(*headerCause);
        co_return;
      }
      continue;
    }
    const auto len = static_cast<std::uint32_t>(f->Payload.size());
    bytesReceived.fetch_add(len);
    bool kept = false;
    auto cause = handleFrame(*f, kept);
    if (!kept) {
      budget->releasePayload(len);
      recycle(std::move(f->Payload));
    }
    if (cause) {
      terminate(*cause);
      co_return;
    }
  }
}

protocol::PayloadDestination SessionImpl::routeFor(FrameType type, std::uint32_t id, std::uint32_t n) {
  using Kind = protocol::PayloadDestination::Kind;
  if (type != FrameType::Data && type != FrameType::Datagram) return {};
  auto st = lookupStream(id);
  if (!st) return {Kind::Discard, {}};
  if ((type == FrameType::Data) == st->datagram) {
    headerCause = base::Wrapf(ErrNetworkSemantics, "mux: invalid frame for stream {}: {}", id, ErrNetworkSemantics);
    return {Kind::Discard, {}};
  }
  if (st->terminal) return {Kind::Discard, {}};
  if (type == FrameType::Datagram) {
    if (!st->rx.HasRoom(static_cast<std::int64_t>(n), cfg.StreamReceiveQueue, cfg.StreamReceiveBuffer)) {
      queueDrops.fetch_add(1);
      return {Kind::Discard, {}};
    }
    return {};
  }
  if (st->remoteWriteClosed) {
    headerCause = base::Wrapf(ErrStreamClosed, "mux: invalid frame for stream {}: {}", id, ErrStreamClosed);
    return {Kind::Discard, {}};
  }
  if (!st->flow.Fits(n)) {
    refuseOverflow(id);
    return {Kind::Discard, {}};
  }
  const auto place = st->rx.StartFilling(n);
  if (place.empty()) return {};
  filling = st;
  return {Kind::Place, place};
}

void SessionImpl::refuseOverflow(std::uint32_t id) {
  queueDrops.fetch_add(1);
  if (auto info = protocol::EncodeCloseInfo(kCodeLimit, "receive buffer full")) {
    queueControl(FrameType::Error, id, std::move(*info), /*refusal=*/true);
  }
  removeStream(id, ErrReceiveBufferFull);
}

// The frame offered a place is read (f) or the read failed (null).
void SessionImpl::finishPlacing(const protocol::Frame* f) {
  auto st = std::move(filling);
  filling.reset();
  const bool placed = f != nullptr && f->Placed > 0 && !st->terminal;
  st->rx.EndFilling(placed ? f->Placed : 0);
  if (placed) st->flow.Charge(f->Placed);
  st->rx.Notify();
}

std::optional<base::Error> SessionImpl::handleFrame(protocol::Frame& f, bool& kept) {
  switch (f.Type) {
    case FrameType::Open:
      return handleOpen(f);
    case FrameType::Data:
    case FrameType::Datagram: {
      auto st = lookupStream(f.StreamID);
      if (!st) return std::nullopt;
      base::Error why = ErrStreamClosed;
      switch (deliver(st, f.Type, f.Payload, why)) {
        case Delivery::Kept:
          kept = true;
          return std::nullopt;
        case Delivery::Dropped:
          return std::nullopt;
        case Delivery::Overflow:
          // A datagram that does not fit is dropped; the stream goes on.
          if (f.Type == FrameType::Datagram) {
            queueDrops.fetch_add(1);
            return std::nullopt;
          }
          refuseOverflow(f.StreamID);
          return std::nullopt;
        case Delivery::Invalid:
          return base::Wrapf(why, "mux: invalid frame for stream {}: {}", f.StreamID, why);
      }
      return std::nullopt;
    }
    case FrameType::Close:
    case FrameType::Error: {
      auto info = protocol::DecodeCloseInfo(f.Payload);
      if (!info) return info.error();
      if (f.Type == FrameType::Close && f.StreamID != 0 && info->Code == kCodeHalfClose && info->Message.empty()) {
        auto st = lookupStream(f.StreamID);
        if (!st) return std::nullopt;
        if (st->datagram) {
          return base::Wrapf(ErrNetworkSemantics, "mux: invalid half-close for stream {}: {}", f.StreamID,
                             ErrNetworkSemantics);
        }
        if (st->terminal) return std::nullopt;
        st->remoteWriteClosed = true;
        settleReceive(*st);
        bool complete = st->localWriteClosed && st->rx.Empty();
        st->rx.Notify();
        if (complete) completeHalfClosedStream(st);
        return std::nullopt;
      }
      base::Error cause = (info->Code != 0 || f.Type == FrameType::Error)
                              ? RemoteError(info->Code, info->Message).AsError()
                              : base::ErrEOF;
      if (f.StreamID == 0) return cause;
      removeStream(f.StreamID, cause);
      return std::nullopt;
    }
    case FrameType::Ping: {
      if (ended) return ErrSessionClosed;
      HeartbeatPayload p{};
      std::copy_n(f.Payload.begin(), p.size(), p.begin());
      outq.SetPong(p);
      return std::nullopt;
    }
    case FrameType::Pong: {
      const auto beat = ParseHeartbeat(f.Payload);
      const std::uint64_t seq = beat.Seq;
      std::uint64_t last = lastPongSeq.load();
      if (seq == 0 || seq > pingSeq.load() || seq <= last) return std::nullopt;
      if (!lastPongSeq.compare_exchange_strong(last, seq)) return std::nullopt;
      // The time field is our own monotonic clock, echoed by the peer.
      const auto t = static_cast<std::int64_t>(beat.MonoNanos);
      const std::int64_t now = monoNow();
      const std::int64_t started = startedMono.time_since_epoch().count();
      if (t >= started && t <= now) {
        rttNanos = now - t;
        lastPong = now;
      }
      return std::nullopt;
    }
    case FrameType::Window: {
      auto st = lookupStream(f.StreamID);
      if (!st || st->datagram || st->terminal) return std::nullopt;
      if (!st->flow.AddSendCredit(base::LoadBE32(f.Payload.data()))) {
        return base::Errorf("mux: window for stream {} exceeds {} bytes", f.StreamID, kMaxSendCredit);
      }
      st->credit.NotifyAll();
      return std::nullopt;
    }
  }
  return base::WithDetail(protocol::ErrInvalidFrameType, protocol::String(f.Type));
}

std::optional<base::Error> SessionImpl::handleOpen(protocol::Frame& f) {
  const std::uint32_t id = f.StreamID;
  const bool peerOdd = side == SideListener;
  if ((id % 2 == 1) != peerOdd) return base::Errorf("mux: peer used invalid stream id parity: {}", id);
  auto meta = protocol::DecodeOpenMetadata(f.Payload);
  if (!meta) return base::Wrapf(meta.error(), "mux: invalid open metadata: {}", meta.error());
  if (ended) return sessionError();
  if (!streams.TakePeerID(id)) return base::Errorf("mux: peer reused or reordered stream id {}", id);
  if (streams.Contains(id)) return base::Errorf("mux: duplicate stream id {}", id);
  if (cfg.RefuseIncomingStreams) {
    // Nothing here would ever accept it: refuse at once, so that no credit
    // or table entry is held for it.
    rejectedStreams.fetch_add(1);
    if (auto info = protocol::EncodeCloseInfo(kCodeRefused, "stream opening refused")) {
      queueControl(FrameType::Error, id, std::move(*info), /*refusal=*/true);
    }
    return std::nullopt;
  }
  // Streams waiting to be accepted count too, also those the peer has
  // closed already, so the accept queue can never overflow.
  if (static_cast<std::int64_t>(streams.Size()) >= cfg.MaxStreams ||
      static_cast<std::int64_t>(streams.AcceptQueued()) >= cfg.MaxStreams) {
    rejectedStreams.fetch_add(1);
    if (auto info = protocol::EncodeCloseInfo(kCodeLimit, "stream limit reached")) {
      queueControl(FrameType::Error, id, std::move(*info), /*refusal=*/true);
    }
    return std::nullopt;
  }
  auto st = newStream(id, *meta);
  grantInitialWindow(st);
  streams.QueueAccept(st);
  acceptedStreams.fetch_add(1);
  acceptWake.NotifyAll();
  return std::nullopt;
}

}  // namespace korvane::mux
