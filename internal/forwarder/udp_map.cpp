/*
 * Forwards the datagrams arriving at one UDP listen address to a fixed target, with one flow per
 * client address and port. New checks the configuration and fills in defaults, listenUDP binds the
 * socket, and Serve reads from it until the context ends. The read loop only finds or adds the
 * flow and queues the datagram; the flow table's tasks do the sending and return answers through
 * the same socket. Loop, flow tasks and socket closing share one strand, and the socket is kept
 * until the table has ended its run.
 */
#include "internal/forwarder/udp_map.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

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
#include "internal/base/ip_address.hpp"
#include "internal/forwarder/async_util.hpp"
#include "internal/forwarder/tcp_map.hpp"
#include "internal/forwarder/udp_flows.hpp"

namespace korvane::forwarder {

const base::Error ErrIncompleteUDPMap("forwarder: incomplete UDP map config");
const base::Error ErrUDPFlowLimit("forwarder: UDP flow limit reached");

namespace {

// Only the client goes into the key, since the target is the same for the whole map. Two ports on
// one client address, such as 5000 and 5001, are two flows.
std::string flowKey(const asio::ip::udp::endpoint& ep) {
  return "udp:" + base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

}  // namespace

UDPMap::UDPMap(std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics, UDPMapConfig cfg)
    : cfg_(std::move(cfg)), pool_(std::move(pool)), metrics_(std::move(metrics)) {
  // Built from the members, because the parameters have already been moved from.
  flows_ = std::make_unique<detail::udpFlowTable>(
      pool_, metrics_,
      detail::udpFlowSettings{cfg_.TargetHost, cfg_.MapID, {}, cfg_.OpenTimeout, cfg_.IdleTimeout, cfg_.MaxFlows,
                              cfg_.BufferBytes});
}

UDPMap::~UDPMap() = default;

// Missing essentials are refused, while limits out of range fall back to defaults. The flow table
// relies on this: with an IdleTimeout of 0 every sweep would close all flows, and with MaxFlows 0
// none could be added.
base::Result<std::shared_ptr<UDPMap>> UDPMap::New(std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics,
                                                  UDPMapConfig cfg) {
  if (!pool || cfg.MapID.empty() || cfg.Listen.empty() || cfg.TargetHost.empty() || cfg.TargetPort == 0) {
    return base::Fail(ErrIncompleteUDPMap);
  }
  if (cfg.OpenTimeout <= std::chrono::nanoseconds::zero()) cfg.OpenTimeout = kDefaultOpenTimeout;
  if (cfg.IdleTimeout <= std::chrono::nanoseconds::zero()) cfg.IdleTimeout = kDefaultIdleTimeout;
  if (cfg.MaxFlows < 1) cfg.MaxFlows = kDefaultMaxFlows;
  // Sizes above the default are lowered to it, so it is the upper bound as well.
  if (cfg.BufferBytes < 1 || cfg.BufferBytes > kDefaultUDPBuffer) cfg.BufferBytes = kDefaultUDPBuffer;
  if (!metrics) metrics = std::make_shared<Metrics>();
  return std::shared_ptr<UDPMap>(new UDPMap(std::move(pool), std::move(metrics), std::move(cfg)));
}

std::size_t UDPMap::FlowCount() const { return flows_->Size(); }

// Binds the first resolved endpoint that works and reports the last failure if none does. The
// address is taken by value because the coroutine needs it after suspending.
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
  // Reported as it is when resolving gave no endpoints to try.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    udp::socket sock(ex);
    boost::system::error_code e2;
    sock.open(ep.protocol(), e2);
    // Lets the single wildcard socket receive IPv4 datagrams as well. An address given explicitly
    // keeps the system's setting.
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

// Needs the map to be owned by a shared_ptr, as New returns it; `self` then keeps it alive while
// serving.
asio::awaitable<base::Result<void>> UDPMap::Serve(base::Context ctx, asio::ip::udp::socket socket) {
  auto self = shared_from_this();
  auto strand = asio::make_strand(socket.get_executor());
  struct serveState {
    serveState(asio::ip::udp::socket s, const asio::strand<asio::any_io_executor>& st)
        : sock(std::move(s)), pause(st) {}
    asio::ip::udp::socket sock;
    asio::steady_timer pause;  // after a temporary receive failure
  };
  // Shared with the context hook, whose posted close may run after the read loop has finished.
  auto s = std::make_shared<serveState>(std::move(socket), strand);
  auto run = [self, ctx, strand, s]() -> asio::awaitable<void> {
    auto& sock = s->sock;
    // The end of the context closes the socket, ending a pending read.
    base::ScopedHook closer(ctx, [strand, s] {
      // Posted, not called directly, so the socket and timer are touched only on the strand,
      // wherever the context is ended.
      asio::post(strand, [s] {
        boost::system::error_code ec;
        s->sock.close(ec);
        // Cuts a running pause short; the next receive then fails on the closed socket and the
        // loop ends.
        s->pause.cancel();
      });
    });
    self->flows_->Begin(strand, ctx, &sock);

    std::vector<std::uint8_t> buf(static_cast<std::size_t>(self->cfg_.BufferBytes));
    asio::ip::udp::endpoint client;
    base::AcceptBackoff backoff;
    for (;;) {
      // MSG_TRUNC makes the kernel report the datagram's full length, so a
      // datagram longer than the buffer is seen and dropped instead of being
      // forwarded cut short.
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), client, MSG_TRUNC,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // These are the signs of a closed socket or an ended context. Other errors are counted and
        // the loop goes on, so one failed receive does not stop the service.
        if (ctx.Done() || !sock.is_open() || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor) {
          break;
        }
        self->metrics_->AddErrors(1);
        // Short of memory or buffers: pause instead of spinning on the error.
        if (base::IsTemporaryAcceptError(ec)) co_await base::PauseAccepting(s->pause, backoff.Next());
        continue;
      }
      backoff.Reset();
      // With a 1500-byte buffer, a 2000-byte datagram gives n = 2000 and stops here. It neither
      // creates nor refreshes a flow, and the span built below stays within the buffer.
      if (n > buf.size()) {
        self->metrics_->AddDrops(1);
        continue;
      }
      const std::string key = flowKey(client);
      auto f = self->flows_->Find(key);
      // Without a reply socket the flow answers through the listening socket, so the client sees
      // answers come from the address it sent to.
      if (!f) f = self->flows_->Add(key, client, self->cfg_.TargetPort, nullptr);
      // Dropped when the table is full, the flow's queue is full or the flow has ended. The loop
      // waits for none of these, so one slow flow cannot delay other clients.
      if (!f || !self->flows_->Enqueue(*f, std::span<const std::uint8_t>(buf.data(), n))) {
        self->metrics_->AddDrops(1);
      }
    }
    // The hook may already be running: only once it is withdrawn (or has
    // posted its close) is the socket ours alone.
    closer.Release();
    // Comes before the close because downlink tasks may still be sending on this socket; End
    // returns once they have finished.
    co_await self->flows_->End();
    boost::system::error_code ignored;
    sock.close(ignored);
  };
  // The lambda's captures live in `run`, not in the coroutine it starts, so `run` must outlive
  // that coroutine; waiting here ensures it.
  co_await asio::co_spawn(strand, run(), asio::use_awaitable);
  // The end of the loop counts as success; receive failures show up in the metrics instead.
  co_return base::Result<void>{};
}

}  // namespace korvane::forwarder
