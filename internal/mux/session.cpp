#include "internal/mux/session.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/mux/session_impl.hpp"

namespace korvane::mux {

namespace {

using protocol::FrameType;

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
    : strand(adoptStrand(*c, io)),
      side(s),
      cfg(std::move(config)),
      sendLimits(cfg.ProtocolLimits),
      carrier(std::move(c)),
      reader(recvLimits),
      ctx(base::Context::Background()),
      outq(static_cast<std::size_t>(cfg.WriteQueue)),
      streams(side == SideDialer) {
  auto [c2, cancelFn] = base::WithCancel(base::Context::Background());
  ctx = c2;
  cancel = cancelFn;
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

  auto left = streams.Clear();
  for (const auto& st : left.owned) {
    st->flow.Release();
    abort(st, cause);
  }
  for (const auto& st : deferredGrants) st->grantDeferred = false;
  deferredGrants.clear();
  for (const auto& st : left.queued) abort(st, cause);
  outq.FailAll(cause);
  acceptWake.NotifyAll();
  heartbeatWake.NotifyAll();
}

// ---- heartbeat -------------------------------------------------------------

// The peer is heard from while its pongs come, and also while any other
// byte of its comes, whole frame or not: across a slow path its pong waits
// behind the data it sent first, which is arriving, and one data frame may
// take longer than the timeout to cross. A direction that stops is noticed
// by the end that reads it, and that end's close reaches the other. The
// check runs at each tick, so a silent peer is given up at the first tick
// past the timeout: up to one interval after it.
std::int64_t SessionImpl::lastHeard() const { return std::max(lastPong.load(), lastReceive.load()); }

asio::awaitable<void> SessionImpl::heartbeatLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto interval = cfg.HeartbeatInterval;
  auto next = detail::Clock::now();
  bool first = true;
  RequestPtr ping;  // the last one queued
  while (!ended) {
    if (!first) {
      while (!ended && detail::Clock::now() < next) co_await heartbeatWake.Wait(next);
      if (ended) co_return;
      const std::int64_t tick = monoNow();
      if (tick - lastHeard() > cfg.HeartbeatTimeout.count()) {
        terminate(ErrHeartbeatTimeout);
        co_return;
      }
    }
    // The first ping goes out at once so the round trip (which tunes the
    // stream windows) is known early; after that one per interval.
    first = false;
    next += interval;
    // The ping is queued ahead of data and not waited for: a carrier write
    // under way may take longer than an interval across a slow path, and
    // its progress is the carrier's to judge (its write timeout). One that
    // the writer has not taken yet is not doubled.
    if (ping && ping->state == OutRequest::State::Queued) continue;
    ping = std::make_shared<OutRequest>();
    ping->type = FrameType::Ping;
    ping->control = true;
    const auto payload = PingPayload(pingSeq.fetch_add(1) + 1, static_cast<std::uint64_t>(monoNow()));
    ping->payload.assign(payload.begin(), payload.end());
    outq.PushControl(ping);
  }
}


// ---- public session --------------------------------------------------------

asio::awaitable<base::Result<std::shared_ptr<Stream>>> SessionImpl::openOp(std::shared_ptr<SessionImpl> s,
                                                                           base::Context ctx,
                                                                           protocol::OpenMetadata meta) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto payload = protocol::EncodeOpenMetadata(meta);
  if (!payload) co_return base::Fail(payload.error());
  // A frame our own encoder would refuse fails this call, not the session.
  if (auto h = protocol::EncodeHeader(protocol::kVersion, FrameType::Open, 0, 1, payload->size(), s->sendLimits); !h) {
    co_return base::Fail(h.error());
  }
  if (s->ended) co_return base::Fail(s->sessionError());
  if (static_cast<std::int64_t>(s->streams.Size()) >= s->cfg.MaxStreams) {
    s->rejectedStreams.fetch_add(1);
    co_return base::Fail(ErrStreamLimit);
  }
  const auto next = s->streams.NextLocalID();
  if (!next) co_return base::Fail(base::Error("mux: stream id space exhausted"));
  const std::uint32_t id = *next;
  auto st = s->newStream(id, meta);
  auto req = std::make_shared<OutRequest>();
  req->type = FrameType::Open;
  req->streamID = id;
  req->payload = std::move(*payload);
  // The first window is queued now and leaves in the open's own write, right
  // behind it: one carrier write and one record for the peer to read, not two.
  st->openUnsent = true;
  req->opens = st;
  s->grantInitialWindow(st);
  // The open joins the queue in the same step that took its id, never after
  // a wait for room: an opener woken later than another that took a higher
  // id would put its open behind that one's, and a peer must end a session
  // whose ids go backwards. Opens need no room of their own; the stream
  // limit bounds how many can wait.
  s->outq.PushData(req);
  auto res = co_await s->sendRequest(req, ctx, detail::Clock::now() + s->cfg.WriteTimeout,
                                     /*waitWritten=*/true, /*alreadyQueued=*/true);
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
  co_return std::make_shared<Stream>(st);
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> SessionImpl::acceptOp(std::shared_ptr<SessionImpl> s,
                                                                             base::Context ctx) {
  co_await asio::this_coro::throw_if_cancelled(false);
  base::ScopedHook hook(ctx, [s] { asio::post(s->strand, [s] { s->acceptWake.NotifyAll(); }); });
  for (;;) {
    if (s->ended) co_return base::Fail(s->sessionError());
    if (auto st = s->streams.TakeAccepted()) co_return std::make_shared<Stream>(st);
    if (auto e = ctx.Err()) co_return base::Fail(*e);
    auto o = co_await s->acceptWake.Wait(ctx.Deadline());
    if (o == detail::WaitOutcome::TimedOut) co_return base::Fail(base::DeadlineExceeded);
    if (o == detail::WaitOutcome::Cancelled) co_return base::Fail(base::Canceled);
  }
}

asio::awaitable<base::Result<void>> SessionImpl::closeOp(std::shared_ptr<SessionImpl> s, std::uint16_t code,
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
    bool behindData = s->outq.HasData();
    if (behindData) {
      req->control = false;
      s->outq.PushData(req);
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

SessionStats SessionImpl::stats() const {
  SessionStats r;
  r.ActiveStreams = streams.Active();
  r.OpenedStreams = openedStreams.load();
  r.AcceptedStreams = acceptedStreams.load();
  r.RejectedStreams = rejectedStreams.load();
  r.FramesSent = framesSent.load();
  r.FramesReceived = framesReceived.load();
  r.BytesSent = bytesSent.load();
  r.BytesReceived = bytesReceived.load();
  r.QueueDrops = queueDrops.load();
  r.WriteQueueDepth = outq.Depth();
  r.ReceiveBudgetLimit = cfg.ReceiveAllocator->Limit();
  r.ReceiveBudgetUsed = cfg.ReceiveAllocator->Used();
  r.ReceiveBudgetPeak = cfg.ReceiveAllocator->Peak();
  return r;
}

SessionHealth SessionImpl::health() const {
  SessionHealth h;
  const std::int64_t started = startedMono.time_since_epoch().count();
  auto wall = [&](std::int64_t mono) {
    return startedWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(mono - started));
  };
  const std::int64_t pong = lastPong.load();
  h.LastReceive = wall(lastReceive.load());
  h.LastPong = wall(pong);
  h.RTT = std::chrono::nanoseconds(rttNanos.load());
  if (auto e = err()) {
    h.Closed = true;
    h.Healthy = false;
    h.Err = std::move(e);
    return h;
  }
  h.Healthy = cfg.DisableHeartbeat || monoNow() - lastHeard() <= cfg.HeartbeatTimeout.count();
  return h;
}

std::chrono::nanoseconds SessionImpl::silence() const {
  return std::chrono::nanoseconds(monoNow() - lastReceive.load());
}

std::optional<base::Error> SessionImpl::err() const {
  // The cause, not `ended`: between the two a caller on another thread
  // would otherwise read the generic "session closed" for a session that
  // ended for a reason of its own.
  std::lock_guard lock(errMu);
  return termErr;
}

base::Result<std::shared_ptr<Session>> Session::New(std::shared_ptr<base::ByteStream> carrier, Side side,
                                                    const Config& cfg) {
  if (!carrier) return base::Fail(base::Error("mux: nil carrier"));
  if (side != SideDialer && side != SideListener) return base::Fail(ErrInvalidSide);
  auto n = cfg.normalized();
  if (!n) return base::Fail(n.error());
  auto* io = detail::IOContextOf(carrier->GetExecutor());
  if (io == nullptr) return base::Fail(base::Error("mux: carrier executor must belong to an io_context"));
  auto recv = ReceiveLimits(n->ProtocolLimits);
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
  co_return co_await OnStrand(impl_->strand, SessionImpl::openOp(impl_, ctx, meta));
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Session::AcceptStream(const base::Context& ctx) {
  co_return co_await OnStrand(impl_->strand, SessionImpl::acceptOp(impl_, ctx));
}

std::int64_t Session::MaxStreams() const { return impl_->cfg.MaxStreams; }
asio::any_io_executor Session::Executor() const { return impl_->strand; }
Side Session::side() const { return impl_->side; }

SessionStats Session::Stats() const { return impl_->stats(); }
SessionHealth Session::Health() const { return impl_->health(); }
std::chrono::nanoseconds Session::Silence() const { return impl_->silence(); }
base::Context Session::Done() const { return impl_->done(); }
std::optional<base::Error> Session::Err() const { return impl_->err(); }

asio::awaitable<base::Result<void>> Session::Close() { co_return co_await CloseWithError(0, ""); }

asio::awaitable<base::Result<void>> Session::CloseWithError(std::uint16_t code, std::string_view message) {
  auto info = protocol::EncodeCloseInfo(code, message);
  if (!info) co_return base::Fail(info.error());
  if (auto h = protocol::EncodeHeader(protocol::kVersion, FrameType::Close, 0, 0, info->size(), impl_->sendLimits);
      !h) {
    co_return base::Fail(h.error());
  }
  co_return co_await OnStrand(impl_->strand, SessionImpl::closeOp(impl_, code, std::move(*info), std::string(message)));
}

void Session::Abort() {
  auto s = impl_;
  asio::post(s->strand, [s] { s->terminate(ErrSessionClosed); });
}

}  // namespace korvane::mux
