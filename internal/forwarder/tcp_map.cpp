#include "internal/forwarder/tcp_map.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/accept_retry.hpp"
#include "internal/base/socket_io.hpp"
#include "internal/forwarder/async_util.hpp"
#include "internal/forwarder/tcp_slots.hpp"
#include "internal/forwarder/tcp_proxy.hpp"

namespace korvane::forwarder {

const base::Error ErrIncompleteTCPMap("forwarder: incomplete TCP map config");

base::Result<std::shared_ptr<TCPMap>> TCPMap::New(TCPMapConfig cfg, std::shared_ptr<SessionPool> pool,
                                                  std::shared_ptr<Metrics> metrics) {
  if (!pool || cfg.MapID.empty() || cfg.Listen.empty() || cfg.TargetHost.empty() || cfg.TargetPort == 0) {
    return base::Fail(ErrIncompleteTCPMap);
  }
  if (cfg.OpenTimeout <= std::chrono::nanoseconds::zero()) cfg.OpenTimeout = kDefaultOpenTimeout;
  if (cfg.MaxConcurrent < 1) cfg.MaxConcurrent = kDefaultMaxConcurrent;
  if (!metrics) metrics = std::make_shared<Metrics>();
  return std::shared_ptr<TCPMap>(new TCPMap(std::move(cfg), std::move(pool), std::move(metrics)));
}

asio::awaitable<base::Result<asio::ip::tcp::acceptor>> listenTCP(std::string address) {
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!detail::splitHostPort(address, host, port)) {
    const std::string why = "missing port in address";
    co_return base::Fail(base::Errorf("listen tcp {}: {}", address, why));
  }

  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints = {tcp::endpoint(tcp::v6(), 0), tcp::endpoint(tcp::v4(), 0)};
    tcp::resolver r(ex);
    // (GCC 12 mishandles structured bindings of class type in coroutines.)
    auto resolved = co_await r.async_resolve("", port, tcp::resolver::passive | tcp::resolver::numeric_service,
                                             asio::as_tuple(asio::use_awaitable));
    const auto& ec = std::get<0>(resolved);
    const auto& res = std::get<1>(resolved);
    if (ec || res.empty()) {
      const std::string why = "invalid port " + port;
      co_return base::Fail(base::Errorf("listen tcp {}: {}", address, why));
    }
    for (auto& e : endpoints) e.port(res.begin()->endpoint().port());
  } else {
    tcp::resolver r(ex);
    auto resolved = co_await r.async_resolve(host, port, tcp::resolver::passive, asio::as_tuple(asio::use_awaitable));
    const auto& ec = std::get<0>(resolved);
    const auto& res = std::get<1>(resolved);
    if (ec) {
      const std::string why = ec.message();
      co_return base::Fail(base::Errorf("listen tcp {}: {}", address, why));
    }
    for (const auto& e : res) endpoints.push_back(e.endpoint());
  }
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    tcp::acceptor acc(ex);
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec && ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acc);
    last = ec;
  }
  const std::string why = last.message();
  co_return base::Fail(base::Errorf("listen tcp {}: {}", address, why));
}

std::vector<asio::ip::tcp::acceptor> listenAlongside(asio::ip::tcp::acceptor first,
                                                     const std::vector<asio::any_io_executor>& homes) {
  using asio::ip::tcp;
  using reusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  std::vector<tcp::acceptor> out;
  boost::system::error_code ec;
  const tcp::endpoint local = first.local_endpoint(ec);
  const bool v6 = !ec && local.protocol() == tcp::v6();
  asio::ip::v6_only v6only(false);
  if (v6) first.get_option(v6only, ec);
  std::vector<const asio::execution_context*> seen{&asio::query(first.get_executor(), asio::execution::context)};
  bool joinable = false;
  for (const auto& home : homes) {
    if (ec) break;
    const auto* io = &asio::query(home, asio::execution::context);
    if (std::find(seen.begin(), seen.end(), io) != seen.end()) continue;
    seen.push_back(io);
    // Set only now, with the port held and listened on: until here no other
    // socket could share it, and from here on the kernel lets in only sockets
    // of this effective user.
    if (!joinable) first.set_option(reusePort(true), ec);
    joinable = !ec;
    tcp::acceptor acc(home);
    if (!ec) acc.open(local.protocol(), ec);
    if (!ec && v6) acc.set_option(v6only, ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.set_option(reusePort(true), ec);
    if (!ec) acc.bind(local, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) out.push_back(std::move(acc));
  }
  if (ec) {
    // Served alone, the port is ours only again.
    out.clear();
    boost::system::error_code ignored;
    first.set_option(reusePort(false), ignored);
  }
  out.insert(out.begin(), std::move(first));
  return out;
}

asio::awaitable<base::Result<void>> TCPMap::ListenAndServe(base::Context ctx,
                                                           std::vector<asio::any_io_executor> homes) {
  auto acc = co_await listenTCP(cfg_.Listen);
  if (!acc) co_return base::Fail(acc.error());
  co_return co_await Serve(std::move(ctx), listenAlongside(std::move(*acc), homes));
}

asio::awaitable<base::Result<void>> TCPMap::Serve(base::Context ctx, asio::ip::tcp::acceptor listener) {
  std::vector<asio::ip::tcp::acceptor> one;
  one.push_back(std::move(listener));
  co_return co_await Serve(std::move(ctx), std::move(one));
}

asio::awaitable<base::Result<void>> TCPMap::Serve(base::Context ctx, std::vector<asio::ip::tcp::acceptor> listeners) {
  auto self = shared_from_this();
  // (GCC 12 mishandles temporaries of class type inside co_await
  // expressions: the task is a named value.)
  // Connections in progress outlive the end of serving, which only stops
  // accepting: they end with their user, their target or their session, and
  // whatever is left a short grace later is cut.
  auto relaying = base::WithCancel(base::Context::Background());
  const base::Context relays = relaying.first;
  detail::ConnectionTask task = [self, ctx, relays](asio::ip::tcp::socket conn) {
    return self->handle(ctx, relays, std::move(conn));
  };
  detail::DrainBound drain{kRelayStopGrace, relaying.second};
  // The session this map's next stream would go to: only sessions that may
  // carry the map count.
  detail::Placement place = [pool = pool_, mapID = cfg_.MapID](const asio::any_io_executor& here) {
    return pool->NextExecutor(here, mapID);
  };
  co_await detail::serveSlots(ctx, std::move(listeners), cfg_.MaxConcurrent, metrics_, std::move(task),
                              std::move(drain), std::move(place));
  relaying.second();
  co_return base::Result<void>{};
}

namespace detail {

namespace {

// The count of connections in progress, shared by the acceptors of one map
// so that its limit holds across all of them, and the wake-up of the end of
// serving once that count is zero. Taking and returning a slot are atomic:
// a connection ending on a session's thread tells no other thread.
class slotCount : public std::enable_shared_from_this<slotCount> {
 public:
  slotCount(asio::any_io_executor strand, int max) : strand_(strand), idle_(strand), max_(max) {
    idle_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  // False when max connections are already in progress.
  bool Take() {
    int n = inUse_.load();
    do {
      if (n >= max_) return false;
    } while (!inUse_.compare_exchange_weak(n, n + 1));
    return true;
  }
  void Return() {
    if (inUse_.fetch_sub(1) == 1 && draining_.load()) {
      asio::post(strand_, [self = shared_from_this()] { self->idle_.cancel(); });
    }
  }
  // On the strand, once accepting has ended: returns when no slot is taken.
  // (Either Return sees draining_ or this loop sees the count it left.)
  asio::awaitable<void> WaitIdle() {
    draining_.store(true);
    while (inUse_.load() > 0) co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer idle_;
  const int max_;
  std::atomic<int> inUse_{0};
  std::atomic<bool> draining_{false};
};

struct acceptShared {
  base::Context ctx;
  std::shared_ptr<Metrics> metrics;
  ConnectionTask task;
  Placement place;
  std::shared_ptr<slotCount> slots;
};

// One listener's accept loop, on a strand of the listener's io_context.
asio::awaitable<void> acceptLoop(std::shared_ptr<const acceptShared> shared,
                                 std::shared_ptr<asio::ip::tcp::acceptor> acc, asio::any_io_executor strand) {
  const base::Context& ctx = shared->ctx;
  const auto& metrics = shared->metrics;
  const asio::any_io_executor ioex = acc->get_executor();
  auto pause = std::make_shared<asio::steady_timer>(strand);
  // Closing the listener is what ends a pending accept (or a pause).
  base::ScopedHook closer(ctx, [strand, acc, pause] {
    asio::post(strand, [acc, pause] {
      boost::system::error_code ec;
      acc->close(ec);
      pause->cancel();
    });
  });
  base::AcceptBackoff backoff;
  // Accepts are tried at once and waited for only when none is pending, so
  // that the session for a connection is chosen as it is taken (the
  // choice made before a wait would be stale by the time a user comes).
  boost::system::error_code nbec;
  acc->non_blocking(true, nbec);
  base::InlineRun run;
  for (;;) {
    // Accepted straight onto the thread that will move its bytes, the
    // connection is registered with one reactor only, and its task opens
    // its stream on the session's strand in place: no thread hand-off
    // between the user's connect and the open frame.
    const asio::any_io_executor home = shared->place ? shared->place(ioex) : asio::any_io_executor{};
    boost::system::error_code ec = asio::error::would_block;
    asio::ip::tcp::socket conn(home ? home : ioex);
    if (run.left > 0) {
      --run.left;
      acc->accept(conn, ec);
    }
    if (base::WouldBlock(ec)) {
      run.left = base::kInlineRun;
      auto [werr] = co_await acc->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (!werr) continue;
      ec = werr;
    }
    if (ec) {
      if (ctx.Done() || !acc->is_open() || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor) {
        break;
      }
      metrics->AddErrors(1);
      // Users who exhaust the descriptors must not make this loop spin:
      // anything but a connection that went away pauses it.
      if (base::ClassifyAcceptError(ec) != base::AcceptFailure::ConnectionGone) {
        co_await base::PauseAccepting(*pause, backoff.Next());
      }
      continue;
    }
    backoff.Reset();
    if (!shared->slots->Take()) {
      metrics->AddDrops(1);
      boost::system::error_code ignored;
      conn.close(ignored);
      continue;
    }
    // What comes down the tunnel is written as it arrives: with Nagle's
    // rule the tail of each write would wait for the user's acknowledgement
    // of the one before (the edge's target connections do the same).
    boost::system::error_code nodelay;
    conn.set_option(asio::ip::tcp::no_delay(true), nodelay);
    auto connEx = home ? home : asio::any_io_executor(asio::make_strand(ioex));
    asio::co_spawn(connEx, shared->task(std::move(conn)),
                   [slots = shared->slots](std::exception_ptr) { slots->Return(); });
  }
  closer.Release();
  boost::system::error_code ignored;
  acc->close(ignored);
}

}  // namespace

asio::awaitable<void> serveSlots(base::Context ctx, std::vector<asio::ip::tcp::acceptor> listeners,
                                 int maxConcurrent, std::shared_ptr<Metrics> metrics, ConnectionTask task,
                                 DrainBound drain, Placement place) {
  if (listeners.empty()) co_return;
  auto strand = asio::make_strand(listeners.front().get_executor());
  auto shared = std::make_shared<acceptShared>(
      acceptShared{ctx, std::move(metrics), std::move(task), std::move(place),
                   std::make_shared<slotCount>(strand, maxConcurrent)});
  auto run = [shared, strand, drain = std::move(drain),
              listeners = std::move(listeners)]() mutable -> asio::awaitable<void> {
    auto loops = std::make_shared<TaskGroup>(strand);
    for (auto& l : listeners) {
      auto acc = std::make_shared<asio::ip::tcp::acceptor>(std::move(l));
      auto loopStrand = asio::any_io_executor(asio::make_strand(acc->get_executor()));
      loops->Add();
      asio::co_spawn(loopStrand, acceptLoop(shared, acc, loopStrand),
                     [loops](std::exception_ptr) { TaskGroup::DoneFrom(loops); });
    }
    co_await loops->Wait();
    // A user who neither reads nor closes must not hold serving up for ever.
    asio::steady_timer grace(strand, drain.grace);
    grace.async_wait([stop = drain.stop](boost::system::error_code ec) {
      if (!ec) stop();
    });
    co_await shared->slots->WaitIdle();
    grace.cancel();
  };
  co_await asio::co_spawn(strand, run(), asio::use_awaitable);
}

}  // namespace detail

asio::awaitable<void> TCPMap::handle(base::Context ctx, base::Context relays, asio::ip::tcp::socket conn) {
  auto self = shared_from_this();
  std::shared_ptr<mux::Stream> stream;
  {
    auto opening = base::WithTimeout(ctx, cfg_.OpenTimeout);
    const base::Context& octx = opening.first;
    const base::CancelFunc& cancel = opening.second;
    // A session on this thread, where the connection was accepted.
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    auto opened = co_await pool_->OpenStream(octx, "tcp", cfg_.TargetHost, cfg_.TargetPort, cfg_.MapID, {}, here);
    cancel();
    if (!opened) {
      metrics_->AddErrors(1);
      boost::system::error_code ec;
      conn.close(ec);
      co_return;
    }
    stream = std::move(*opened);
  }
  // The connection's bytes go to and from the stream's session: moved onto
  // that session's io_context, they never hop between threads.
  adoptOnExecutor(conn, stream->Executor());
  metrics_->AddActiveFlows(1);
  metrics_->AddTotalFlows(1);
  // The end of serving stops accepting but lets this connection drain for a
  // moment: it ends with its user, its target or its session, or when the
  // grace is over.
  auto counts = co_await proxyTCP(relays, conn, stream);
  metrics_->AddBytesUp(counts.up);
  metrics_->AddBytesDown(counts.down);
  // The relay has closed both the stream and the connection.
  metrics_->AddActiveFlows(-1);
}

}  // namespace korvane::forwarder
