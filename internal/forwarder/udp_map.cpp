#include "internal/forwarder/udp_map.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/accept_retry.hpp"
#include "internal/forwarder/async_util.hpp"
#include "internal/forwarder/tcp_map.hpp"

namespace korvane::forwarder {

const base::Error ErrIncompleteUDPMap("forwarder: incomplete UDP map config");
const base::Error ErrUDPFlowLimit("forwarder: UDP flow limit reached");

namespace {

std::int64_t nowNanos() {
  // Monotonic: a wall-clock step must not expire (or keep alive) every flow.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string flowKey(const asio::ip::udp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return "udp:" + addr + ":" + std::to_string(ep.port());
}

}  // namespace

// One client address. Everything but the atomics lives on the map's strand.
struct udpFlow {
  explicit udpFlow(const asio::any_io_executor& strand) : wake(strand) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  asio::ip::udp::endpoint client;
  std::shared_ptr<mux::Stream> stream;  // set once opened
  std::atomic<std::int64_t> lastSeen{0};
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<bool> closed{false};
  // Datagrams from the client waiting for the stream: the map's receive loop
  // only queues them, so one flow whose stream is slow to open or to take
  // datagrams never holds up the others.
  std::deque<std::vector<std::uint8_t>> pending;
  asio::steady_timer wake;  // cancelled when `pending` grows or the flow closes
};

namespace {

// Datagrams one flow may have waiting for its stream; more are dropped.
constexpr std::size_t kFlowQueueDatagrams = 64;

// Ends the flow's context (which stops its tasks) and closes its stream
// normally; only the first call does anything.
asio::awaitable<void> closeFlow(std::shared_ptr<udpFlow> f) {
  if (f->closed.exchange(true)) co_return;
  f->cancel();
  f->wake.cancel();
  if (f->stream) (void)co_await f->stream->Close();
}

}  // namespace

struct UDPMap::serveState {
  serveState(asio::ip::udp::socket s, asio::strand<asio::any_io_executor> st, base::Context c, base::CancelFunc cf)
      : socket(std::move(s)), strand(st), ctx(std::move(c)), cancel(std::move(cf)), tasks(st), sweeperStopped(st),
        tick(st), pause(st) {}
  asio::ip::udp::socket socket;
  asio::strand<asio::any_io_executor> strand;
  base::Context ctx;  // ends with the caller's context or when the read loop ends
  base::CancelFunc cancel;
  detail::TaskGroup tasks;  // receive tasks of the flows
  detail::Signal sweeperStopped;
  asio::steady_timer tick;
  asio::steady_timer pause;  // after a temporary receive failure
};

UDPMap::~UDPMap() = default;

base::Result<std::shared_ptr<UDPMap>> UDPMap::New(std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics,
                                                  UDPMapConfig cfg) {
  if (!pool || cfg.MapID.empty() || cfg.Listen.empty() || cfg.TargetHost.empty() || cfg.TargetPort == 0) {
    return base::Fail(ErrIncompleteUDPMap);
  }
  if (cfg.OpenTimeout <= std::chrono::nanoseconds::zero()) cfg.OpenTimeout = kDefaultOpenTimeout;
  if (cfg.IdleTimeout <= std::chrono::nanoseconds::zero()) cfg.IdleTimeout = kDefaultIdleTimeout;
  if (cfg.MaxFlows < 1) cfg.MaxFlows = kDefaultMaxFlows;
  if (cfg.BufferBytes < 1 || cfg.BufferBytes > kDefaultUDPBuffer) cfg.BufferBytes = kDefaultUDPBuffer;
  if (!metrics) metrics = std::make_shared<Metrics>();
  return std::shared_ptr<UDPMap>(new UDPMap(std::move(pool), std::move(metrics), std::move(cfg)));
}

std::size_t UDPMap::FlowCount() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

asio::awaitable<base::Result<asio::ip::udp::socket>> listenUDP(std::string address) {
  using asio::ip::udp;
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!detail::splitHostPort(address, host, port)) {
    const std::string why = "missing port in address";
    co_return base::Fail(base::Errorf("listen udp {}: {}", address, why));
  }
  std::vector<udp::endpoint> endpoints;
  udp::resolver r(ex);
  // (GCC 12 mishandles temporaries of a conditional and structured bindings
  // of class type inside coroutines: keep both out of co_await expressions.)
  const std::string resolveHost = host.empty() ? std::string("::") : host;
  auto resolved =
      co_await r.async_resolve(resolveHost, port, udp::resolver::passive, asio::as_tuple(asio::use_awaitable));
  const auto& ec = std::get<0>(resolved);
  const auto& res = std::get<1>(resolved);
  if (ec) {
    const std::string why = ec.message();
    co_return base::Fail(base::Errorf("listen udp {}: {}", address, why));
  }
  for (const auto& e : res) endpoints.push_back(e.endpoint());
  if (host.empty() && !endpoints.empty()) endpoints.emplace_back(udp::v4(), endpoints.front().port());
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    udp::socket sock(ex);
    boost::system::error_code e2;
    sock.open(ep.protocol(), e2);
    if (!e2 && ep.protocol() == udp::v6() && host.empty()) sock.set_option(asio::ip::v6_only(false), e2);
    if (!e2) sock.bind(ep, e2);
    if (!e2) co_return std::move(sock);
    last = e2;
  }
  const std::string why = last.message();
  co_return base::Fail(base::Errorf("listen udp {}: {}", address, why));
}

asio::awaitable<base::Result<void>> UDPMap::ListenAndServe(base::Context ctx) {
  auto sock = co_await listenUDP(cfg_.Listen);
  if (!sock) co_return base::Fail(sock.error());
  co_return co_await Serve(std::move(ctx), std::move(*sock));
}

asio::awaitable<base::Result<void>> UDPMap::Serve(base::Context ctx, asio::ip::udp::socket socket) {
  auto self = shared_from_this();
  auto strand = asio::make_strand(socket.get_executor());
  auto serving = base::WithCancel(ctx);
  auto s = std::make_shared<serveState>(std::move(socket), strand, serving.first, serving.second);

  auto run = [self, s]() -> asio::awaitable<void> {
    // The end of the context closes the socket (ending a pending read) and
    // wakes the sweeper.
    base::ScopedHook closer(s->ctx, [s] {
      asio::post(s->strand, [s] {
        boost::system::error_code ec;
        s->socket.close(ec);
        s->tick.cancel();
        s->pause.cancel();
      });
    });
    asio::co_spawn(s->strand, self->sweeper(s), [s](std::exception_ptr) { s->sweeperStopped.Fire(); });

    std::vector<std::uint8_t> buf(static_cast<std::size_t>(self->cfg_.BufferBytes));
    asio::ip::udp::endpoint client;
    base::AcceptBackoff backoff;
    for (;;) {
      // MSG_TRUNC makes the kernel report the datagram's full length, so a
      // datagram longer than the buffer is seen and dropped instead of being
      // forwarded cut short.
      auto [ec, n] = co_await s->socket.async_receive_from(asio::buffer(buf), client, MSG_TRUNC,
                                                           asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (s->ctx.Done() || !s->socket.is_open() || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor) {
          break;
        }
        self->metrics_->AddErrors(1);
        // Short of memory or buffers: pause instead of spinning on the error.
        if (base::IsTemporaryAcceptError(ec)) {
          co_await base::PauseAccepting(s->pause, backoff.Next());
        }
        continue;
      }
      backoff.Reset();
      if (n > buf.size()) {
        self->metrics_->AddDrops(1);
        continue;
      }
      auto f = self->flowFor(s, client);
      if (!f || f->pending.size() >= kFlowQueueDatagrams) {
        self->metrics_->AddDrops(1);
        continue;
      }
      f->lastSeen.store(nowNanos());
      f->pending.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      f->wake.cancel();
    }
    closer.Release();
    s->cancel();  // stops the sweeper when the socket was closed by someone else
    boost::system::error_code ignored;
    s->tick.cancel();
    co_await self->closeAll();
    co_await s->sweeperStopped.Wait();
    co_await s->tasks.Wait();
    s->socket.close(ignored);
  };
  co_await asio::co_spawn(strand, run(), asio::use_awaitable);
  co_return base::Result<void>{};
}

std::shared_ptr<udpFlow> UDPMap::flowFor(const std::shared_ptr<serveState>& s, const asio::ip::udp::endpoint& client) {
  const std::string key = flowKey(client);
  auto f = std::make_shared<udpFlow>(s->strand);
  {
    std::lock_guard lock(mu_);
    if (auto it = flows_.find(key); it != flows_.end()) return it->second;
    if (flows_.size() >= static_cast<std::size_t>(cfg_.MaxFlows)) return nullptr;
    f->client = client;
    f->lastSeen.store(nowNanos());
    std::tie(f->ctx, f->cancel) = base::WithCancel(s->ctx);
    flows_.emplace(key, f);
  }
  metrics_->AddActiveFlows(1);
  metrics_->AddTotalFlows(1);
  s->tasks.Add();
  asio::co_spawn(s->strand, uplink(s, key, f), [s](std::exception_ptr) { s->tasks.Done(); });
  return f;
}

asio::awaitable<void> UDPMap::uplink(std::shared_ptr<serveState> s, std::string key, std::shared_ptr<udpFlow> flow) {
  auto self = shared_from_this();
  {
    auto opening = base::WithTimeout(flow->ctx, cfg_.OpenTimeout);
    const base::Context& octx = opening.first;
    const base::CancelFunc& ocancel = opening.second;
    auto opened = co_await pool_->OpenStream(octx, "udp", cfg_.TargetHost, cfg_.TargetPort, cfg_.MapID);
    ocancel();
    if (!opened) {
      // What waited for the stream is lost with it.
      metrics_->AddDrops(flow->pending.size());
      co_await removeFlow(key, flow);
      co_return;
    }
    flow->stream = std::move(*opened);
  }
  if (flow->closed) {
    // Closed (idle, or the map stopping) while it opened.
    (void)co_await flow->stream->Close();
    co_return;
  }
  s->tasks.Add();
  asio::co_spawn(s->strand, receiveLoop(s, key, flow), [s](std::exception_ptr) { s->tasks.Done(); });
  while (!flow->closed) {
    if (flow->pending.empty()) {
      co_await flow->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      flow->wake.expires_at(std::chrono::steady_clock::time_point::max());
      continue;
    }
    auto payload = std::move(flow->pending.front());
    flow->pending.pop_front();
    auto sent = co_await flow->stream->SendDatagram(flow->ctx, payload);
    if (!sent) {
      if (!flow->closed) metrics_->AddErrors(1);
      break;
    }
    metrics_->AddBytesUp(payload.size());
  }
  co_await removeFlow(key, flow);
}

asio::awaitable<void> UDPMap::receiveLoop(std::shared_ptr<serveState> s, std::string key,
                                          std::shared_ptr<udpFlow> flow) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(cfg_.BufferBytes));
  for (;;) {
    // A datagram that does not fit (ErrShortBuffer) ends the flow like the
    // end of the stream does, without an error count.
    auto n = co_await flow->stream->RecvDatagramInto(flow->ctx, buf);
    if (!n) break;
    auto [ec, sent] = co_await s->socket.async_send_to(asio::buffer(buf.data(), *n), flow->client,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec || sent != *n) {
      metrics_->AddErrors(1);
      break;
    }
    metrics_->AddBytesDown(sent);
    flow->lastSeen.store(nowNanos());
  }
  co_await removeFlow(key, flow);
}

asio::awaitable<void> UDPMap::sweeper(std::shared_ptr<serveState> s) {
  auto self = shared_from_this();
  const auto tick = std::max<std::chrono::nanoseconds>(cfg_.IdleTimeout / 4, std::chrono::seconds(1));
  while (!s->ctx.Done()) {
    s->tick.expires_after(tick);
    co_await s->tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (s->ctx.Done()) break;
    co_await sweep(nowNanos());
  }
}

asio::awaitable<std::size_t> UDPMap::sweep(std::int64_t now) {
  std::vector<std::shared_ptr<udpFlow>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (now - it->second->lastSeen.load() >= cfg_.IdleTimeout.count()) {
        idle.push_back(std::move(it->second));
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& f : idle) {
    co_await closeFlow(f);
    metrics_->AddActiveFlows(-1);
  }
  co_return idle.size();
}

asio::awaitable<void> UDPMap::removeFlow(std::string key, std::shared_ptr<udpFlow> flow) {
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(key);
    if (it == flows_.end() || it->second != flow) co_return;
    flows_.erase(it);
  }
  co_await closeFlow(flow);
  metrics_->AddActiveFlows(-1);
}

asio::awaitable<void> UDPMap::closeAll() {
  std::map<std::string, std::shared_ptr<udpFlow>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(flows_);
  }
  for (auto& [key, f] : old) {
    co_await closeFlow(f);
    metrics_->AddActiveFlows(-1);
  }
}

}  // namespace korvane::forwarder
