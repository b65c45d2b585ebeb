// The changes the session makes to its streams' state: delivery of received
// frames, their ends, and the credit their readers give back.
#include <boost/asio/post.hpp>

#include "internal/mux/session_impl.hpp"

namespace korvane::mux {

using protocol::FrameType;

void SessionImpl::dropChunk(Chunk&& c) {
  cfg.ReceiveAllocator->uncharge(c.charge);
  recycle(std::move(c.data));
}

void SessionImpl::discardQueued(StreamState& st) {
  st.rx.Clear([this](Chunk&& c) { dropChunk(std::move(c)); });
}

bool SessionImpl::setTerminal(const std::shared_ptr<StreamState>& st, const base::Error& cause) {
  if (st->terminal) return false;
  st->terminal = true;
  st->termErr = cause;
  st->rx.Notify();
  st->credit.NotifyAll();
  if (st->rx.Empty()) {
    releaseStream(st);
    // Nothing to read and nobody has taken it yet: it would only fill the
    // accept queue.
    streams.Unqueue(st);
  }
  return true;
}

void SessionImpl::abort(const std::shared_ptr<StreamState>& st, const base::Error& cause) {
  if (!st->terminal) {
    st->terminal = true;
    st->termErr = cause;
  }
  discardQueued(*st);
  st->rx.Notify();
  st->credit.NotifyAll();
}

SessionImpl::Delivery SessionImpl::deliver(const std::shared_ptr<StreamState>& st, FrameType type,
                                           base::Bytes& payload, base::Error& why) {
  if ((type == FrameType::Data) == st->datagram) {
    why = ErrNetworkSemantics;
    return Delivery::Invalid;
  }
  if (st->terminal) return Delivery::Dropped;
  const std::int64_t n = static_cast<std::int64_t>(payload.size());
  if (type == FrameType::Data) {
    if (st->remoteWriteClosed) {
      why = ErrStreamClosed;
      return Delivery::Invalid;
    }
    if (!st->flow.Charge(n)) return Delivery::Overflow;
    if (st->rx.PushData(payload, n + kReceiveChargeOverhead, cfg.StreamReceiveQueue)) {
      cfg.ReceiveAllocator->uncharge(kReceiveChargeOverhead);
      recycle(std::move(payload));
    }
  } else {
    // Datagrams carry no credit: one the budget cannot promise room for is
    // dropped like one that overflows the stream's buffer.
    if (!st->rx.HasRoom(n, cfg.StreamReceiveQueue, cfg.StreamReceiveBuffer) || !st->flow.PromiseDatagram(n)) {
      return Delivery::Overflow;
    }
    st->rx.PushDatagram(std::move(payload), n + kReceiveChargeOverhead);
  }
  st->rx.Notify();
  return Delivery::Kept;
}

void SessionImpl::grantInitialWindow(const std::shared_ptr<StreamState>& st) {
  if (st->datagram || st->terminal || ended || !st->flow.WindowBeyondGrant()) return;
  grantOrDefer(st);
}

bool SessionImpl::tryGrant(const std::shared_ptr<StreamState>& st) {
  if (st->terminal || st->remoteWriteClosed || ended || !st->owned()) return true;
  const bool complete = st->flow.Grant();
  if (st->flow.PendingGrant() > 0) queueWindow(st);
  return complete;
}

void SessionImpl::grantOrDefer(const std::shared_ptr<StreamState>& st) {
  if (tryGrant(st) || st->grantDeferred) return;
  st->grantDeferred = true;
  deferredGrants.push_back(st);
  awaitBudget();
}

void SessionImpl::retryDeferredGrants() {
  std::erase_if(deferredGrants, [this](const std::shared_ptr<StreamState>& st) {
    if (!tryGrant(st)) return false;
    st->grantDeferred = false;
    return true;
  });
}

// The budget frees as readers anywhere catch up and streams end; each time
// it does, the session is woken to try its deferred grants again.
void SessionImpl::awaitBudget() {
  if (ended || deferredGrants.empty() || awaitingBudget) return;
  awaitingBudget = true;
  std::weak_ptr<SessionImpl> weak = shared_from_this();
  cfg.ReceiveAllocator->WhenUnpromised([weak] {
    if (auto self = weak.lock()) {
      asio::post(self->strand, [self] {
        self->awaitingBudget = false;
        self->retryDeferredGrants();
        self->awaitBudget();
      });
    }
  });
  // Room given back before the wake-up was in place.
  retryDeferredGrants();
}

void SessionImpl::consumed(const std::shared_ptr<StreamState>& st, std::size_t n) {
  st->flow.Consume(static_cast<std::int64_t>(n));
  settleReceive(*st);
  if (st->terminal || st->remoteWriteClosed || ended) return;
  if (st->grantDeferred) {
    // Crowded out: hand back at once what the reader took (the rest waits
    // for the budget).
    tryGrant(st);
    return;
  }
  if (st->flow.GrantDue([] { return detail::Clock::now(); }, std::chrono::nanoseconds(rttNanos.load()))) {
    grantOrDefer(st);
  }
}

}  // namespace korvane::mux
