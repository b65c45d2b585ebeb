/*
 * Carries TCP connections and UDP datagrams that were meant for other addresses to one configured
 * target host, keeping the destination port they were sent to. For TCP, Serve runs handleTCP per
 * accepted connection, which finds the original destination, refuses protected ports, opens a
 * stream through the session pool and relays until both sides are closed. For UDP, one loop on a
 * strand reads datagrams and queues them on flows keyed by sender and destination. Both kinds are
 * made by New, which checks the configuration and replaces unset limits, so the serving code
 * relies on usable values.
 */
#include "internal/forwarder/full_port.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/accept_retry.hpp"
#include "internal/forwarder/tcp_map.hpp"
#include "internal/forwarder/tcp_proxy.hpp"
#include "internal/forwarder/tcp_slots.hpp"
#include "internal/forwarder/udp_flows.hpp"
#include "internal/forwarder/udp_map.hpp"

namespace korvane::forwarder {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

const std::map<std::string, std::string>& fullPortMetadata() {
  static const std::map<std::string, std::string> m{{"mode", "full_port"}};
  return m;
}

// One zero fails the whole list, while duplicates merge: {53, 53, 443} gives {53, 443} and {53, 0}
// gives the error. An empty list is valid and protects nothing.
base::Result<std::set<std::uint16_t>> protectedSet(const std::vector<std::uint16_t>& ports) {
  std::set<std::uint16_t> out;
  for (auto p : ports) {
    if (p == 0) return base::Fail(base::Error("forwarder: protected port cannot be zero"));
    out.insert(p);
  }
  return out;
}

}  // namespace

// Both ends are in the key, so one sender talking to ports 53 and 123 of the same address gets two
// flows, each with its own target port and reply connection.
std::string fullPortFlowKey(const udp::endpoint& sender, const udp::endpoint& destination) {
  return endpointText(sender) + "->" + endpointText(destination);
}

base::Result<std::shared_ptr<FullPortTCP>> FullPortTCP::New(FullPortTCPConfig cfg, std::shared_ptr<SessionPool> pool,
                                                            std::shared_ptr<Metrics> metrics) {
  if (!pool || cfg.MapID.empty() || cfg.TargetHost.empty()) {
    return base::Fail(base::Error("forwarder: incomplete full-port TCP configuration"));
  }
  auto prot = protectedSet(cfg.ProtectedPorts);
  if (!prot) return base::Fail(prot.error());
  // Zero or less selects the default, so the open timeout cannot be switched off by setting it to
  // 0.
  if (cfg.OpenTimeout <= std::chrono::nanoseconds::zero()) cfg.OpenTimeout = kDefaultOpenTimeout;
  if (cfg.MaxConcurrent < 1) cfg.MaxConcurrent = kDefaultMaxConcurrent;
  if (!metrics) metrics = std::make_shared<Metrics>();
  return std::shared_ptr<FullPortTCP>(new FullPortTCP(std::move(cfg), std::move(pool), std::move(metrics), *prot));
}

asio::awaitable<base::Result<void>> FullPortTCP::Serve(base::Context ctx, tcp::acceptor listener,
                                                       OriginalDestination resolver) {
  if (!listener.is_open() || !resolver) {
    co_return base::Fail(base::Error("forwarder: full-port TCP listener and resolver are required"));
  }
  // Needs the object to be owned by a shared_ptr, as New returns it. The copy held by the task
  // keeps the forwarder alive for connections still being handled.
  auto self = shared_from_this();
  // (GCC 12 mishandles temporaries of class type inside co_await
  // expressions: the task is a named value.)
  detail::ConnectionTask task = [self, ctx, resolver](tcp::socket conn) {
    // The lambda is not a coroutine itself: it passes its captures on as arguments, which
    // handleTCP's own frame then holds.
    return self->handleTCP(ctx, std::move(conn), resolver);
  };
  // The relays end with ctx themselves.
  detail::DrainBound noDrain;
  // The session its stream will go to holds this forwarder's map.
  detail::Placement place = [pool = pool_, mapID = cfg_.MapID](const asio::any_io_executor& here) {
    return pool->NextExecutor(here, mapID);
  };
  std::vector<tcp::acceptor> listeners;
  listeners.push_back(std::move(listener));
  co_await detail::serveSlots(ctx, std::move(listeners), cfg_.MaxConcurrent, metrics_, std::move(task),
                              std::move(noDrain), std::move(place));
  // Success is returned however the serving ended; the error above is for a missing listener or
  // resolver.
  co_return base::Result<void>{};
}

asio::awaitable<void> FullPortTCP::handleTCP(base::Context ctx, tcp::socket conn, OriginalDestination resolver) {
  auto self = shared_from_this();
  boost::system::error_code ignored;
  auto dest = resolver(conn);
  if (!dest || dest->port() == 0) {
    metrics_->AddErrors(1);
    conn.close(ignored);
    co_return;
  }
  // Checked before a stream is opened, so a protected port costs the session nothing. It counts as
  // a drop, whereas an unknown destination counts as an error.
  if (protected_.contains(dest->port())) {
    metrics_->AddDrops(1);
    conn.close(ignored);
    co_return;
  }
  // Declared outside the block so that it outlives the opening context. The timeout covers the
  // opening alone: the relay below runs under ctx, so with a 10 s limit a stream opened after 2 s
  // may still run for hours.
  std::shared_ptr<mux::Stream> stream;
  {
    auto opening = base::WithTimeout(ctx, cfg_.OpenTimeout);
    const base::Context& octx = opening.first;
    const base::CancelFunc& cancel = opening.second;
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    auto opened =
        co_await pool_->OpenStream(octx, "tcp", cfg_.TargetHost, dest->port(), cfg_.MapID, fullPortMetadata(), here);
    // Called before the result is looked at, so success and failure both release the timeout.
    cancel();
    if (!opened) {
      metrics_->AddErrors(1);
      conn.close(ignored);
      co_return;
    }
    stream = std::move(*opened);
  }
  adoptOnExecutor(conn, stream->Executor());
  // Counted after the open has succeeded, so the failures above leave the flow counts alone and
  // this increment pairs with the decrement after the relay.
  metrics_->AddActiveFlows(1);
  metrics_->AddTotalFlows(1);
  // When serving ends, the connection is cut, whatever either side is
  // waiting for.
  auto counts = co_await proxyTCP(ctx, conn, stream, kFullPortTCPCancelled);
  // Bytes are added once the relay has ended; until then a long connection shows in the active
  // flows but not in the byte totals.
  metrics_->AddBytesUp(counts.up);
  metrics_->AddBytesDown(counts.down);
  // The relay has closed both the stream and the connection.
  metrics_->AddActiveFlows(-1);
}

FullPortUDP::FullPortUDP(std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics, FullPortUDPConfig cfg,
                         std::set<std::uint16_t> protectedPorts)
    : cfg_(std::move(cfg)), pool_(std::move(pool)), metrics_(std::move(metrics)), protected_(std::move(protectedPorts)) {
  // Built from the members, because the parameters have already been moved from.
  flows_ = std::make_unique<detail::udpFlowTable>(
      pool_, metrics_,
      detail::udpFlowSettings{cfg_.TargetHost, cfg_.MapID, fullPortMetadata(), cfg_.OpenTimeout, cfg_.IdleTimeout,
                              cfg_.MaxFlows, cfg_.BufferBytes});
}

FullPortUDP::~FullPortUDP() = default;

base::Result<std::shared_ptr<FullPortUDP>> FullPortUDP::New(std::shared_ptr<SessionPool> pool,
                                                            std::shared_ptr<Metrics> metrics, FullPortUDPConfig cfg) {
  if (!pool || cfg.MapID.empty() || cfg.TargetHost.empty()) {
    return base::Fail(base::Error("forwarder: incomplete full-port UDP configuration"));
  }
  auto prot = protectedSet(cfg.ProtectedPorts);
  if (!prot) return base::Fail(prot.error());
  if (cfg.OpenTimeout <= std::chrono::nanoseconds::zero()) cfg.OpenTimeout = kDefaultOpenTimeout;
  if (cfg.IdleTimeout <= std::chrono::nanoseconds::zero()) cfg.IdleTimeout = kDefaultIdleTimeout;
  if (cfg.MaxFlows < 1) cfg.MaxFlows = kDefaultMaxFlows;
  // The default is also the maximum: 0 and a value one above the default both end up as the
  // default.
  if (cfg.BufferBytes < 1 || cfg.BufferBytes > kDefaultUDPBuffer) cfg.BufferBytes = kDefaultUDPBuffer;
  if (!metrics) metrics = std::make_shared<Metrics>();
  return std::shared_ptr<FullPortUDP>(new FullPortUDP(std::move(pool), std::move(metrics), std::move(cfg), *prot));
}

std::size_t FullPortUDP::FlowCount() const { return flows_->Size(); }

asio::awaitable<base::Result<void>> FullPortUDP::Serve(base::Context ctx, std::shared_ptr<OriginalPacketConn> conn) {
  if (!conn) co_return base::Fail(base::Error("forwarder: full-port UDP connection is required"));
  auto self = shared_from_this();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The captures live in this lambda object, not in the coroutine's frame, so run must outlive the
  // coroutine. Serve ensures that by awaiting it to its end.
  auto run = [self, ctx, strand, conn]() -> asio::awaitable<void> {
    auto pause = std::make_shared<asio::steady_timer>(strand);  // after a temporary receive failure
    // The end of the context closes the socket, ending a pending read.
    base::ScopedHook closer(ctx, [strand, conn, pause] {
      // Posted to the strand because the context may end on another thread, while the loop uses
      // the socket and timer there. The handler shares ownership of both, so it may run after the
      // loop has gone.
      asio::post(strand, [conn, pause] {
        (void)conn->Close();
        // Wakes a loop that is pausing after a shortage, which would otherwise delay the end of
        // serving.
        pause->cancel();
      });
    });
    auto& flows = *self->flows_;
    flows.Begin(strand, ctx, nullptr);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(self->cfg_.BufferBytes));
    base::AcceptBackoff backoff;
    for (;;) {
      auto read = co_await conn->ReadOriginal(buf);
      if (!read) {
        // Once the context has ended, a failed read is expected and is not counted as an error.
        if (ctx.Done() || base::Is(read.error(), ErrPacketConnClosed)) break;
        self->metrics_->AddErrors(1);
        // Short of buffers or memory: pause instead of spinning on the error.
        if (base::Is(read.error(), ErrReceiveShortage)) co_await base::PauseAccepting(*pause, backoff.Next());
        continue;
      }
      backoff.Reset();
      const auto& d = *read;
      // Every drop ends the datagram's handling: nothing of a cut, protected
      // or unaddressable datagram is forwarded, and no flow is made for it.
      if (d.N > buf.size() || !usableFlowAddress(d.Source, false) || !usableFlowAddress(d.Destination, true) ||
          self->protected_.contains(d.Destination.port())) {
        self->metrics_->AddDrops(1);
        continue;
      }
      const std::string key = fullPortFlowKey(d.Source, d.Destination);
      auto f = flows.Find(key);
      if (!f) {
        // Reached for unknown keys alone, so existing flows go on receiving while the table is
        // full. Testing before DialReply avoids making a reply connection that no flow could take.
        if (flows.Full()) {
          self->metrics_->AddDrops(1);
          continue;
        }
        auto reply = conn->DialReply(strand, ctx, d.Destination, d.Source);
        if (!reply) {
          self->metrics_->AddDrops(1);
          continue;
        }
        f = flows.Add(key, d.Source, d.Destination.port(), std::move(*reply));
      }
      // The span points into the buffer that the next read overwrites. A flow that could not be
      // added and a refused datagram each count as one drop.
      if (!f || !flows.Enqueue(*f, std::span<const std::uint8_t>(buf.data(), d.N))) self->metrics_->AddDrops(1);
    }
    closer.Release();
    // The flows are ended before the connection is closed below. If the context ended serving, the
    // hook has closed it too, so Close must tolerate a second call.
    co_await flows.End();
    (void)conn->Close();
  };
  co_await asio::co_spawn(strand, run(), asio::use_awaitable);
  co_return base::Result<void>{};
}

}  // namespace korvane::forwarder
