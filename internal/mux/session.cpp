#include "internal/mux/session.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/mux/session_impl.hpp"

namespace korvane::mux {

namespace {

using protocol::FrameType;

constexpr std::size_t kCoalesceBelow = 4096;     // smaller data frames are copied into the tail buffer
constexpr std::size_t kCoalesceTarget = 65536;   // ...while it holds no more than this
// Bytes per gathered carrier write: a ping or a window frame waits behind at
// most this much, which a slow carrier must still move within the write
// timeout.
constexpr std::size_t kMaxBatchBytes = 256 << 10;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }
void putBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
void putBE64(std::uint8_t* p, std::uint64_t v) {
  putBE32(p, std::uint32_t(v >> 32));
  putBE32(p + 4, std::uint32_t(v));
}

// A peer built with any valid configuration may send frames up to these
// ceilings; local limits bound only what this side sends and buffers.
protocol::Limits receiveLimits(const protocol::Limits& local) {
  protocol::Limits l;
  l.MaxPayload = protocol::kHardMaxPayload;
  l.MaxDataPayload = protocol::kHardMaxPayload;
  l.MaxDatagramPayload = protocol::kHardMaxPayload;
  l.MaxOpenPayload = std::max<std::uint32_t>(local.MaxOpenPayload, protocol::kMaxOpenMetadataBytes);
  // The largest control payload any peer writes is a close with the longest
  // message.
  l.MaxControlPayload =
      std::max<std::uint32_t>(local.MaxControlPayload, 2 + protocol::kMaxCloseMessageBytes);
  return l;
}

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

// A carrier that runs on a strand of its own lends it to the session: the
// reader and writer then call the carrier in place, with no hand-over to
// another strand and back for every frame.
detail::Strand adoptStrand(base::ByteStream& carrier, asio::io_context& io) {
  auto ex = carrier.GetExecutor();
  if (const auto* s = ex.target<detail::Strand>()) return *s;
  return asio::make_strand(io);
}

}  // namespace

SessionImpl::SessionImpl(std::shared_ptr<base::ByteStream> c, asio::io_context& io, Side s, Config config,
                         const protocol::Limits& recvLimits)
    : carrier(std::move(c)),
      strand(adoptStrand(*carrier, io)),
      side(s),
      cfg(std::move(config)),
      sendLimits(cfg.ProtocolLimits),
      decoder(carrier.get(), recvLimits),
      ctx(base::Context::Background()) {
  auto [c2, cancelFn] = base::WithCancel(base::Context::Background());
  ctx = c2;
  cancel = cancelFn;
  nextID = side == SideDialer ? 1 : 2;
  startedWall = std::chrono::system_clock::now();
  startedMono = detail::Clock::now();
  lastReceive = startedMono.time_since_epoch().count();
  lastPong = lastReceive.load();
}

std::int64_t SessionImpl::monoNow() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(detail::Clock::now().time_since_epoch()).count();
}

base::Error SessionImpl::sessionError() const {
  std::lock_guard lock(errMu);
  return termErr ? *termErr : ErrSessionClosed;
}

void SessionImpl::start() {
  auto self = shared_from_this();
  auto guard = [self](const char* what) {
    return [self, what](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        auto err = base::Errorf("mux: {} failed: {}", what, ex.what());
        asio::post(self->strand, [self, err] { self->terminate(err); });
      }
    };
  };
  asio::co_spawn(strand, [self]() { return self->readLoop(); }, guard("reader"));
  asio::co_spawn(strand, [self]() { return self->writeLoop(); }, guard("writer"));
  if (!cfg.DisableHeartbeat) {
    asio::co_spawn(strand, [self]() { return self->heartbeatLoop(); }, guard("heartbeat"));
  }
}

void SessionImpl::terminate(const base::Error& given) {
  const base::Error cause = closingCause ? *closingCause : given;
  {
    // The cause is in place before anyone can see the session as ended.
    std::lock_guard lock(errMu);
    if (termErr) return;
    termErr = cause;
  }
  ended = true;
  cancel();
  carrier->Close();

  auto owned = std::move(ownedSet);
  ownedSet.clear();
  for (auto& [id, st] : table) st->inTable = false;
  table.clear();
  activeStreams = 0;
  for (const auto& st : owned) {
    st->owned = false;
    st->flow.Release();
    abort(st, cause);
  }
  for (const auto& st : deferredGrants) st->grantDeferred = false;
  deferredGrants.clear();
  auto queued = std::move(acceptQueue);
  acceptQueue.clear();
  for (const auto& st : queued) {
    st->inAcceptQueue = false;
    abort(st, cause);
  }
  windowQueue.clear();
  pendingPong.reset();
  for (auto* q : {&controlQueue, &dataQueue}) {
    for (auto& r : *q) {
      r->state = OutRequest::State::Done;
      r->err = cause;
      r->done.NotifyAll();
    }
    q->clear();
  }
  dataFrames = 0;
  writeQueueDepth = 0;
  writerWake.NotifyAll();
  queueRoom.NotifyAll();
  acceptWake.NotifyAll();
  heartbeatWake.NotifyAll();
}

// ---- stream table -------------------------------------------------------

std::shared_ptr<StreamState> SessionImpl::newStream(std::uint32_t id, const protocol::OpenMetadata& meta) {
  auto st = std::make_shared<StreamState>(shared_from_this(), id, meta, meta.Network != "tcp", *cfg.ReceiveAllocator,
                                         cfg.StreamReceiveBuffer);
  st->inTable = true;
  st->owned = true;
  table.emplace(id, st);
  ownedSet.insert(st);
  activeStreams.fetch_add(1);
  return st;
}

std::shared_ptr<StreamState> SessionImpl::lookupStream(std::uint32_t id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

void SessionImpl::removeStream(std::uint32_t id, const base::Error& cause) {
  auto it = table.find(id);
  if (it == table.end()) return;
  auto st = it->second;
  table.erase(it);
  st->inTable = false;
  activeStreams.fetch_sub(1);
  setTerminal(st, cause);
}

void SessionImpl::releaseStream(const std::shared_ptr<StreamState>& st) {
  if (!st->owned) return;
  st->owned = false;
  ownedSet.erase(st);
  st->flow.Release();
}

void SessionImpl::settleReceive(StreamState& st) {
  // The peer has sent its last byte and the reader has taken it: nothing
  // more can arrive, so the stream's promise goes back to the budget.
  if (!st.datagram && st.remoteWriteClosed && st.queue.empty() && st.placed == 0) st.flow.Settle();
}

void SessionImpl::completeHalfClosedStream(const std::shared_ptr<StreamState>& st) {
  auto it = table.find(st->id);
  if (it != table.end() && it->second == st) {
    table.erase(it);
    st->inTable = false;
    activeStreams.fetch_sub(1);
  }
  releaseStream(st);
}

// ---- stream state changes on the session's word --------------------------

void SessionImpl::discardQueued(StreamState& st) {
  st.placed = 0;
  for (auto& c : st.queue) {
    cfg.ReceiveAllocator->uncharge(c.charge);
    recycle(std::move(c.data));
  }
  st.queue.clear();
  st.queueBytes = 0;
  st.readOffset = 0;
}

bool SessionImpl::setTerminal(const std::shared_ptr<StreamState>& st, const base::Error& cause) {
  if (st->terminal) return false;
  st->terminal = true;
  st->termErr = cause;
  st->ready.NotifyAll();
  st->credit.NotifyAll();
  if (st->queue.empty()) {
    releaseStream(st);
    // Nothing to read and nobody has taken it yet: it would only fill the
    // accept queue.
    if (st->inAcceptQueue) {
      st->inAcceptQueue = false;
      std::erase(acceptQueue, st);
    }
  }
  return true;
}

void SessionImpl::abort(const std::shared_ptr<StreamState>& st, const base::Error& cause) {
  if (!st->terminal) {
    st->terminal = true;
    st->termErr = cause;
  }
  discardQueued(*st);
  st->ready.NotifyAll();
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
    bool merge = !st->queue.empty() &&
                 ((static_cast<std::size_t>(n) < kCoalesceBelow &&
                   st->queue.back().data.size() + static_cast<std::size_t>(n) <= kCoalesceTarget) ||
                  static_cast<std::int64_t>(st->queue.size()) >= cfg.StreamReceiveQueue);
    if (merge) {
      auto& tail = st->queue.back();
      tail.data.insert(tail.data.end(), payload.begin(), payload.end());
      tail.charge += n;
      cfg.ReceiveAllocator->uncharge(kReceiveChargeOverhead);
      recycle(std::move(payload));
    } else {
      st->queue.push_back(Chunk{std::move(payload), n + kReceiveChargeOverhead});
    }
  } else {
    // Datagrams carry no credit: one the budget cannot promise room for is
    // dropped like one that overflows the stream's buffer.
    if (static_cast<std::int64_t>(st->queue.size()) >= cfg.StreamReceiveQueue ||
        st->queueBytes + n > cfg.StreamReceiveBuffer || !st->flow.PromiseDatagram(n)) {
      return Delivery::Overflow;
    }
    st->queue.push_back(Chunk{std::move(payload), n + kReceiveChargeOverhead});
  }
  st->queueBytes += n;
  st->ready.NotifyAll();
  return Delivery::Kept;
}

void SessionImpl::grantInitialWindow(const std::shared_ptr<StreamState>& st) {
  if (st->datagram || st->terminal || ended || !st->flow.WindowBeyondGrant()) return;
  grantOrDefer(st);
}

bool SessionImpl::tryGrant(const std::shared_ptr<StreamState>& st) {
  if (st->terminal || st->remoteWriteClosed || ended || !st->owned) return true;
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

// ---- outbound ------------------------------------------------------------

bool SessionImpl::queueControl(FrameType type, std::uint32_t id, base::Bytes payload, bool refusal) {
  if (ended) return false;
  if (!protocol::EncodeHeader(protocol::kVersion, type, 0, id, payload.size(), sendLimits)) {
    queueDrops.fetch_add(1);
    return false;
  }
  const auto bound = cfg.MaxStreams + 64;
  const auto queued = static_cast<std::int64_t>(controlQueue.size());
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
  controlQueue.push_back(std::move(r));
  writeQueueDepth.fetch_add(1);
  writerWake.NotifyAll();
  return true;
}

void SessionImpl::queueClose(const std::shared_ptr<StreamState>& st, RequestPtr req) {
  if (ended) return;
  req->control = st->pendingData == 0;
  if (req->control) {
    controlQueue.push_back(std::move(req));
  } else {
    req->stream = st;
    dataQueue.push_back(std::move(req));
    dataFrames += 1;
    st->pendingData++;
  }
  writeQueueDepth.fetch_add(1);
  writerWake.NotifyAll();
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
  if (st->windowQueued || ended) return;
  st->windowQueued = true;
  windowQueue.push_back(st);
  writerWake.NotifyAll();
}

namespace {

void abandon(SessionImpl& s, const RequestPtr& r) {
  if (r->state != OutRequest::State::Queued || r->keep) return;
  r->state = OutRequest::State::Abandoned;
  if (r->control) {
    std::erase(s.controlQueue, r);
  } else {
    std::erase(s.dataQueue, r);
    s.dataFrames -= r->frames;
    if (r->stream) {
      r->stream->pendingData--;
      r->stream->credit.NotifyAll();  // writers bounded by pendingData
    }
    s.queueRoom.NotifyAll();
  }
  s.writeQueueDepth.fetch_sub(r->frames);
}

}  // namespace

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
      self->queueRoom.NotifyAll();
      req->done.NotifyAll();
    });
  });
  if (alreadyQueued) {
    // queueClose put it in place.
  } else if (!req->control) {
    while (dataFrames > 0 && dataFrames + req->frames > static_cast<std::size_t>(cfg.WriteQueue)) {
      if (ctx.Done()) {
        queueRoom.NotifyOne();  // pass on a wake-up this call may have taken
        co_return base::Fail(waitFailure("enqueue frame", detail::WaitOutcome::Cancelled, ctx));
      }
      auto o = co_await queueRoom.Wait(deadline);
      if (ended) co_return base::Fail(sessionError());
      if (o != detail::WaitOutcome::Notified) {
        queueRoom.NotifyOne();
        co_return base::Fail(waitFailure("enqueue frame", o, ctx));
      }
    }
    // A write that waited for room must not follow its stream's end onto
    // the wire: the peer would take that for a protocol violation.
    if (req->type == FrameType::Data && req->stream) {
      if (req->stream->terminal) co_return base::Fail(req->stream->termErr);
      if (req->stream->localWriteClosed) co_return base::Fail(base::ErrClosedPipe);
    }
    dataQueue.push_back(req);
    dataFrames += req->frames;
    if (dataFrames < static_cast<std::size_t>(cfg.WriteQueue)) queueRoom.NotifyOne();
    if (req->stream) req->stream->pendingData++;
    writeQueueDepth.fetch_add(req->frames);
    writerWake.NotifyAll();
  } else {
    controlQueue.push_back(req);
    writeQueueDepth.fetch_add(req->frames);
    writerWake.NotifyAll();
  }
  if (!waitWritten) co_return base::Result<void>{};
  while (req->state != OutRequest::State::Done) {
    if (ended) co_return base::Fail(sessionError());
    if (ctx.Done()) {
      abandon(*this, req);
      co_return base::Fail(waitFailure("write frame", detail::WaitOutcome::Cancelled, ctx));
    }
    auto o = co_await req->done.Wait(deadline);
    if (req->state == OutRequest::State::Done) break;
    if (o != detail::WaitOutcome::Notified) {
      if (ended) co_return base::Fail(sessionError());
      // The caller gives up: a request the writer has not taken is never
      // written.
      abandon(*this, req);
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
      abandon(*this, req);
      co_return base::Fail(base::Canceled);
    }
  }
  if (req->err) co_return base::Fail(*req->err);
  co_return base::Result<void>{};
}

bool GatheredFrames::Add(FrameType type, std::uint32_t id, std::span<const std::uint8_t> payload,
                         const protocol::Limits& limits) {
  if (headers.size() == headers.capacity()) return false;
  auto h = protocol::EncodeHeader(protocol::kVersion, type, 0, id, payload.size(), limits);
  if (!h) return false;
  headers.push_back(*h);
  bufs.push_back(asio::buffer(headers.back()));
  if (!payload.empty()) bufs.push_back(asio::buffer(payload.data(), payload.size()));
  bytes += protocol::kHeaderSize + payload.size();
  payloadBytes += payload.size();
  return true;
}

bool GatheredFrames::AddData(std::uint32_t id, std::span<const std::uint8_t> data, const protocol::Limits& limits) {
  const std::size_t frames = headers.size(), pieces = bufs.size(), total = bytes, payload = payloadBytes;
  for (std::size_t off = 0; off < data.size(); off += limits.MaxDataPayload) {
    if (!Add(FrameType::Data, id, data.subspan(off, std::min<std::size_t>(limits.MaxDataPayload, data.size() - off)),
             limits)) {
      headers.resize(frames);
      bufs.resize(pieces);
      bytes = total;
      payloadBytes = payload;
      return false;
    }
  }
  return true;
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
  if (!canWriteDirect() && !ended) writerWake.NotifyAll();
  co_return base::Result<void>{};
}

asio::awaitable<void> SessionImpl::writeLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  carrier->SetWriteTimeout(cfg.WriteTimeout);
  std::vector<std::array<std::uint8_t, protocol::kWindowPayload>> windows;
  std::vector<RequestPtr> batch;
  windows.reserve(kMaxBatchFrames + 8);
  std::array<std::uint8_t, protocol::kHeartbeatPayload> pong{};

  while (!ended) {
    if (carrierBusy || (!pendingPong && windowQueue.empty() && controlQueue.empty() && dataQueue.empty())) {
      co_await writerWake.Wait();
      continue;
    }
    out.Clear();
    windows.clear();
    batch.clear();
    // Control first: a pong, credit and closes never wait behind bulk data.
    if (pendingPong) {
      pong = *pendingPong;
      pendingPong.reset();
      out.Add(FrameType::Pong, 0, pong, sendLimits);
    }
    while (!windowQueue.empty() && out.Frames() < kMaxBatchFrames) {
      auto& st = windowQueue.front();
      if (st->terminal || st->flow.PendingGrant() <= 0) {
        st->windowQueued = false;
        windowQueue.pop_front();
        continue;
      }
      auto inc = static_cast<std::uint32_t>(
          std::min<std::int64_t>(st->flow.PendingGrant(), std::numeric_limits<std::uint32_t>::max()));
      windows.emplace_back();
      putBE32(windows.back().data(), inc);
      // A grant counts as given only once its frame is in the write; one
      // that does not fit stays queued for the next.
      if (!out.Add(FrameType::Window, st->id, windows.back(), sendLimits)) {
        windows.pop_back();
        break;
      }
      st->flow.GrantSent(inc);
      st->windowQueued = false;
      windowQueue.pop_front();
    }
    while (!controlQueue.empty() && out.Frames() < kMaxBatchFrames) {
      auto r = std::move(controlQueue.front());
      controlQueue.pop_front();
      writeQueueDepth.fetch_sub(1);
      if (r->stream && r->stream->terminal) {
        r->state = OutRequest::State::Done;
        r->done.NotifyAll();
        continue;
      }
      if (!out.Add(r->type, r->streamID, r->payload, sendLimits)) {
        r->state = OutRequest::State::Done;
        r->err = base::Error("mux: control frame refused by the encoder");
        r->done.NotifyAll();
        continue;
      }
      r->state = OutRequest::State::Writing;
      batch.push_back(std::move(r));
    }
    while (!dataQueue.empty() && out.bytes < kMaxBatchBytes &&
           (out.Frames() == 0 || out.Frames() + dataQueue.front()->frames <= kMaxBatchFrames)) {
      auto r = std::move(dataQueue.front());
      dataQueue.pop_front();
      dataFrames -= r->frames;
      writeQueueDepth.fetch_sub(r->frames);
      queueRoom.NotifyOne();
      if (r->stream) {
        r->stream->pendingData--;
        r->stream->credit.NotifyAll();  // writers bounded by pendingData
      }
      if (r->stream && r->stream->terminal && !(r->stream->flushBeforeClose && !ended)) {
        // Closed while queued: the peer has dropped (or will drop) it.
        r->state = OutRequest::State::Done;
        r->err = r->stream->termErr;
        r->done.NotifyAll();
        continue;
      }
      const bool ok = r->type == FrameType::Data ? out.AddData(r->streamID, r->bytes(), sendLimits)
                                                 : out.Add(r->type, r->streamID, r->payload, sendLimits);
      if (!ok) {
        // Checked when queued, so this is not expected; fail only this call.
        r->state = OutRequest::State::Done;
        r->err = base::Error("mux: frame refused by the encoder");
        r->done.NotifyAll();
        continue;
      }
      r->state = OutRequest::State::Writing;
      batch.push_back(std::move(r));
    }
    if (out.bufs.empty()) continue;
    carrierBusy = true;
    auto res = co_await carrier->WriteAll(out.bufs);
    carrierBusy = false;
    if (!res) {
      auto err = base::Wrapf(res.error(), "mux: carrier write: {}", res.error());
      for (auto& r : batch) {
        r->state = OutRequest::State::Done;
        r->err = err;
        r->done.NotifyAll();
      }
      terminate(err);
      co_return;
    }
    framesSent.fetch_add(out.Frames());
    bytesSent.fetch_add(out.payloadBytes);
    for (auto& r : batch) {
      r->state = OutRequest::State::Done;
      r->done.NotifyAll();
      if (r->type == FrameType::Data) recycle(std::move(r->payload));
    }
  }
}

// ---- inbound -------------------------------------------------------------

asio::awaitable<void> SessionImpl::readLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto budget = cfg.ReceiveAllocator;
  protocol::Decoder::Allocate allocate = [this, budget](std::uint32_t n) -> base::Result<base::Bytes> {
    auto charge = receiveAllocationCharge(n);
    if (!charge) return base::Fail(charge.error());
    if (!budget->tryCharge(*charge)) return base::Fail(ErrReceiveBudgetExhausted);
    return takeBuffer(n);
  };
  protocol::Decoder::Release release = [budget](std::uint32_t n) { budget->releasePayload(n); };
  protocol::Decoder::Route route = [this](FrameType type, std::uint32_t id, std::uint32_t n) {
    return routeFor(type, id, n);
  };
  while (!ended) {
    auto f = co_await decoder.ReadFrameAllocated(allocate, release, route);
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
    lastReceive = monoNow();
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

protocol::Decoder::Destination SessionImpl::routeFor(FrameType type, std::uint32_t id, std::uint32_t n) {
  using Kind = protocol::Decoder::Destination::Kind;
  if (type != FrameType::Data && type != FrameType::Datagram) return {};
  auto st = lookupStream(id);
  if (!st) return {Kind::Discard, {}};
  if ((type == FrameType::Data) == st->datagram) {
    headerCause = base::Wrapf(ErrNetworkSemantics, "mux: invalid frame for stream {}: {}", id, ErrNetworkSemantics);
    return {Kind::Discard, {}};
  }
  if (st->terminal) return {Kind::Discard, {}};
  if (type == FrameType::Datagram) {
    if (static_cast<std::int64_t>(st->queue.size()) >= cfg.StreamReceiveQueue ||
        st->queueBytes + static_cast<std::int64_t>(n) > cfg.StreamReceiveBuffer) {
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
  // Only what deliver() would queue as the next bytes for a waiting reader
  // goes straight into the reader's buffer.
  if (st->filling || st->placed > 0 || !st->queue.empty() || st->parked.size() < n) return {};
  st->filling = true;
  filling = st;
  return {Kind::Place, st->parked.first(n)};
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
  st->filling = false;
  if (f != nullptr && f->Placed > 0 && !st->terminal) {
    st->placed = f->Placed;
    st->placedInto = st->parked.data();
    st->flow.Charge(f->Placed);
    st->parked = {};
  }
  st->ready.NotifyAll();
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
        bool complete = st->localWriteClosed && st->queue.empty();
        st->ready.NotifyAll();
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
      // Only the newest pong matters; an older one waiting is replaced.
      std::array<std::uint8_t, protocol::kHeartbeatPayload> p{};
      std::copy_n(f.Payload.begin(), p.size(), p.begin());
      pendingPong = p;
      writerWake.NotifyAll();
      return std::nullopt;
    }
    case FrameType::Pong: {
      const std::uint64_t seq = be64(f.Payload.data());
      std::uint64_t last = lastPongSeq.load();
      if (seq == 0 || seq > pingSeq.load() || seq <= last) return std::nullopt;
      if (!lastPongSeq.compare_exchange_strong(last, seq)) return std::nullopt;
      // The time field is our own monotonic clock, echoed by the peer.
      const auto t = static_cast<std::int64_t>(be64(f.Payload.data() + 8));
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
      if (!st->flow.AddSendCredit(be32(f.Payload.data()))) {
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
  if (id <= remoteMaxID) return base::Errorf("mux: peer reused or reordered stream id {}", id);
  remoteMaxID = id;
  if (table.contains(id)) return base::Errorf("mux: duplicate stream id {}", id);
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
  if (static_cast<std::int64_t>(table.size()) >= cfg.MaxStreams ||
      static_cast<std::int64_t>(acceptQueue.size()) >= cfg.MaxStreams) {
    rejectedStreams.fetch_add(1);
    if (auto info = protocol::EncodeCloseInfo(kCodeLimit, "stream limit reached")) {
      queueControl(FrameType::Error, id, std::move(*info), /*refusal=*/true);
    }
    return std::nullopt;
  }
  auto st = newStream(id, *meta);
  grantInitialWindow(st);
  st->inAcceptQueue = true;
  acceptQueue.push_back(st);
  acceptedStreams.fetch_add(1);
  acceptWake.NotifyAll();
  return std::nullopt;
}

// ---- heartbeat -------------------------------------------------------------

asio::awaitable<void> SessionImpl::heartbeatLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto interval = cfg.HeartbeatInterval;
  const auto sendBound = std::min(cfg.HeartbeatInterval, cfg.WriteTimeout);
  auto next = detail::Clock::now();
  bool first = true;
  while (!ended) {
    if (!first) {
      while (!ended && detail::Clock::now() < next) co_await heartbeatWake.Wait(next);
      if (ended) co_return;
      const std::int64_t tick = monoNow();
      if (tick - lastPong.load() > cfg.HeartbeatTimeout.count()) {
        terminate(ErrHeartbeatTimeout);
        co_return;
      }
    }
    // The first ping goes out at once so the round trip (which tunes the
    // stream windows) is known early; after that one per interval.
    first = false;
    next += interval;
    auto req = std::make_shared<OutRequest>();
    req->type = FrameType::Ping;
    req->control = true;
    req->payload.resize(protocol::kHeartbeatPayload);
    putBE64(req->payload.data(), pingSeq.fetch_add(1) + 1);
    putBE64(req->payload.data() + 8, static_cast<std::uint64_t>(monoNow()));
    auto res = co_await sendRequest(req, base::Context::Background(), detail::Clock::now() + sendBound);
    if (!res) {
      if (ended) co_return;
      terminate(base::Wrapf(res.error(), "mux: heartbeat write: {}", res.error()));
      co_return;
    }
  }
}

// ---- public session --------------------------------------------------------

namespace {

asio::awaitable<base::Result<std::shared_ptr<Stream>>> openOp(std::shared_ptr<SessionImpl> s, base::Context ctx,
                                                              protocol::OpenMetadata meta) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto payload = protocol::EncodeOpenMetadata(meta);
  if (!payload) co_return base::Fail(payload.error());
  // A frame our own encoder would refuse fails this call, not the session.
  if (auto h = protocol::EncodeHeader(protocol::kVersion, FrameType::Open, 0, 1, payload->size(), s->sendLimits); !h) {
    co_return base::Fail(h.error());
  }
  if (s->ended) co_return base::Fail(s->sessionError());
  if (static_cast<std::int64_t>(s->table.size()) >= s->cfg.MaxStreams) {
    s->rejectedStreams.fetch_add(1);
    co_return base::Fail(ErrStreamLimit);
  }
  if (s->nextID > std::numeric_limits<std::uint32_t>::max()) {
    co_return base::Fail(base::Error("mux: stream id space exhausted"));
  }
  const auto id = static_cast<std::uint32_t>(s->nextID);
  s->nextID += 2;
  auto st = s->newStream(id, meta);
  auto req = std::make_shared<OutRequest>();
  req->type = FrameType::Open;
  req->streamID = id;
  req->payload = std::move(*payload);
  auto res = co_await s->sendRequest(req, ctx, detail::Clock::now() + s->cfg.WriteTimeout);
  if (!res) {
    // The caller has given up. An open that reached (or is reaching) the
    // wire is followed by an error frame so the peer drops the stream.
    if (req->state == OutRequest::State::Writing || req->state == OutRequest::State::Done) {
      if (!s->ended) {
        if (auto info = protocol::EncodeCloseInfo(0, "open abandoned")) {
          s->queueControl(FrameType::Error, id, std::move(*info), /*refusal=*/true);
        }
      }
    }
    s->removeStream(id, res.error());
    s->releaseStream(st);
    co_return base::Fail(res.error());
  }
  s->openedStreams.fetch_add(1);
  // Only now: a window frame must not reach the peer before the open does.
  s->grantInitialWindow(st);
  co_return std::make_shared<Stream>(st);
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> acceptOp(std::shared_ptr<SessionImpl> s, base::Context ctx) {
  co_await asio::this_coro::throw_if_cancelled(false);
  base::ScopedHook hook(ctx, [s] { asio::post(s->strand, [s] { s->acceptWake.NotifyAll(); }); });
  for (;;) {
    if (s->ended) co_return base::Fail(s->sessionError());
    if (!s->acceptQueue.empty()) {
      auto st = std::move(s->acceptQueue.front());
      s->acceptQueue.pop_front();
      st->inAcceptQueue = false;
      co_return std::make_shared<Stream>(st);
    }
    if (auto e = ctx.Err()) co_return base::Fail(*e);
    auto o = co_await s->acceptWake.Wait(ctx.Deadline());
    if (o == detail::WaitOutcome::TimedOut) co_return base::Fail(base::DeadlineExceeded);
    if (o == detail::WaitOutcome::Cancelled) co_return base::Fail(base::Canceled);
  }
}

asio::awaitable<base::Result<void>> closeSessionOp(std::shared_ptr<SessionImpl> s, std::uint16_t code,
                                                   base::Bytes info, std::string message) {
  co_await asio::this_coro::throw_if_cancelled(false);
  base::Result<void> res;
  if (s->ended) {
    res = base::Fail(s->sessionError());
  } else {
    auto req = std::make_shared<OutRequest>();
    req->type = FrameType::Close;
    req->control = true;
    req->payload = std::move(info);
    s->closingCause = code == 0 ? ErrSessionClosed : RemoteError(code, std::move(message)).AsError();
    // Behind data that Writes have queued (still bounded by CloseTimeout),
    // so bytes a stream accepted are not cut off by the session's end.
    bool behindData = !s->dataQueue.empty();
    if (behindData) {
      req->control = false;
      s->dataQueue.push_back(req);
      s->dataFrames += 1;
      s->writeQueueDepth.fetch_add(1);
      s->writerWake.NotifyAll();
    }
    res = co_await s->sendRequest(req, base::Context::Background(), detail::Clock::now() + s->cfg.CloseTimeout,
                                  /*waitWritten=*/true, /*alreadyQueued=*/behindData);
    s->terminate(*s->closingCause);
    // The peer hanging up on our close frame ends the session with our own
    // cause; that is the close succeeding.
    if (!res && res.error().SameAs(*s->closingCause)) res = base::Result<void>{};
  }
  if (!res && !base::Is(res.error(), ErrSessionClosed)) co_return base::Fail(res.error());
  co_return base::Result<void>{};
}

}  // namespace

base::Result<std::shared_ptr<Session>> Session::New(std::shared_ptr<base::ByteStream> carrier, Side side,
                                                    const Config& cfg) {
  if (!carrier) return base::Fail(base::Error("mux: nil carrier"));
  if (side != SideDialer && side != SideListener) return base::Fail(ErrInvalidSide);
  auto n = cfg.normalized();
  if (!n) return base::Fail(n.error());
  auto* io = detail::IOContextOf(carrier->GetExecutor());
  if (io == nullptr) return base::Fail(base::Error("mux: carrier executor must belong to an io_context"));
  auto recv = receiveLimits(n->ProtocolLimits);
  auto impl = std::make_shared<SessionImpl>(std::move(carrier), *io, side, *n, recv);
  impl->start();
  return std::make_shared<Session>(impl);
}

base::Result<std::shared_ptr<Session>> NewSession(std::shared_ptr<base::ByteStream> carrier, Side side,
                                                  const Config& cfg) {
  return Session::New(std::move(carrier), side, cfg);
}

Session::Session(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}

Session::~Session() { Abort(); }

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Session::OpenStream(const base::Context& ctx,
                                                                           const protocol::OpenMetadata& meta) {
  co_return co_await OnStrand(impl_->strand, openOp(impl_, ctx, meta));
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Session::AcceptStream(const base::Context& ctx) {
  co_return co_await OnStrand(impl_->strand, acceptOp(impl_, ctx));
}

std::int64_t Session::MaxStreams() const { return impl_->cfg.MaxStreams; }
Side Session::side() const { return impl_->side; }

SessionStats Session::Stats() const {
  const auto& s = *impl_;
  SessionStats r;
  r.ActiveStreams = s.activeStreams.load();
  r.OpenedStreams = s.openedStreams.load();
  r.AcceptedStreams = s.acceptedStreams.load();
  r.RejectedStreams = s.rejectedStreams.load();
  r.FramesSent = s.framesSent.load();
  r.FramesReceived = s.framesReceived.load();
  r.BytesSent = s.bytesSent.load();
  r.BytesReceived = s.bytesReceived.load();
  r.QueueDrops = s.queueDrops.load();
  r.WriteQueueDepth = s.writeQueueDepth.load();
  r.ReceiveBudgetLimit = s.cfg.ReceiveAllocator->Limit();
  r.ReceiveBudgetUsed = s.cfg.ReceiveAllocator->Used();
  r.ReceiveBudgetPeak = s.cfg.ReceiveAllocator->Peak();
  return r;
}

SessionHealth Session::Health() const {
  const auto& s = *impl_;
  SessionHealth h;
  const std::int64_t started = s.startedMono.time_since_epoch().count();
  auto wall = [&](std::int64_t mono) {
    return s.startedWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::nanoseconds(mono - started));
  };
  const std::int64_t lastPong = s.lastPong.load();
  h.LastReceive = wall(s.lastReceive.load());
  h.LastPong = wall(lastPong);
  h.RTT = std::chrono::nanoseconds(s.rttNanos.load());
  if (auto err = Err()) {
    h.Closed = true;
    h.Healthy = false;
    h.Err = std::move(err);
    return h;
  }
  h.Healthy = s.cfg.DisableHeartbeat || s.monoNow() - lastPong <= s.cfg.HeartbeatTimeout.count();
  return h;
}

base::Context Session::Done() const { return impl_->ctx; }

std::optional<base::Error> Session::Err() const {
  // The cause, not `ended`: between the two a caller on another thread
  // would otherwise read the generic "session closed" for a session that
  // ended for a reason of its own.
  std::lock_guard lock(impl_->errMu);
  return impl_->termErr;
}

asio::awaitable<base::Result<void>> Session::Close() { co_return co_await CloseWithError(0, ""); }

asio::awaitable<base::Result<void>> Session::CloseWithError(std::uint16_t code, std::string_view message) {
  auto info = protocol::EncodeCloseInfo(code, message);
  if (!info) co_return base::Fail(info.error());
  if (auto h = protocol::EncodeHeader(protocol::kVersion, FrameType::Close, 0, 0, info->size(), impl_->sendLimits);
      !h) {
    co_return base::Fail(h.error());
  }
  co_return co_await OnStrand(impl_->strand, closeSessionOp(impl_, code, std::move(*info), std::string(message)));
}

void Session::Abort() {
  auto s = impl_;
  asio::post(s->strand, [s] { s->terminate(ErrSessionClosed); });
}

}  // namespace korvane::mux
