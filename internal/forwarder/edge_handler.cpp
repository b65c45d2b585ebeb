#include "internal/forwarder/edge_handler.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/forwarder/async_util.hpp"
#include "internal/forwarder/tcp_proxy.hpp"
#include "internal/mux/errors.hpp"

namespace korvane::forwarder {

const base::Error ErrNilEdgeSession("forwarder: nil Edge session");

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

// Datagrams larger than this end the relay: a UDP payload never is.
constexpr std::size_t kDatagramBuffer = 65535;

forwarder::Metrics& counters(const std::shared_ptr<forwarder::Metrics>& m) {
  // Counts of a handler without counters go nowhere anyone reads.
  static forwarder::Metrics sink;
  return m ? *m : sink;
}

// Decrements active_flows on every way out of a counted flow.
class activeFlow {
 public:
  explicit activeFlow(forwarder::Metrics& m) : m_(m) {
    m_.AddActiveFlows(1);
    m_.AddTotalFlows(1);
  }
  ~activeFlow() { m_.AddActiveFlows(-1); }
  activeFlow(const activeFlow&) = delete;
  activeFlow& operator=(const activeFlow&) = delete;

 private:
  forwarder::Metrics& m_;
};

void setKeepAlive(tcp::socket& sock, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) return;
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Resolves the target ("localhost" or an IP literal) and connects a socket
// to the first address that answers, until ctx ends. The lookup and the
// socket are shared with the context hook, which may still be running when
// the connection is done.
template <typename Protocol>
asio::awaitable<std::optional<typename Protocol::socket>> connectTarget(const base::Context& ctx,
                                                                        const protocol::OpenMetadata& open) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<typename Protocol::resolver>(ex);
  auto sock = std::make_shared<typename Protocol::socket>(ex);
  base::ScopedHook abort(ctx, [ex, resolver, sock] {
    asio::post(ex, [resolver, sock] {
      resolver->cancel();
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  });
  boost::system::error_code cec;
  // An address needs no lookup: the resolver's lookups run on a thread of
  // their own, and the trip there and back would cost every connection two
  // thread wake-ups before its connect.
  boost::system::error_code notLiteral;
  const auto literal = asio::ip::make_address(open.TargetHost, notLiteral);
  if (!notLiteral) {
    std::tie(cec) = co_await sock->async_connect(typename Protocol::endpoint(literal, open.TargetPort), tupled);
  } else {
    auto [rec, results] = co_await resolver->async_resolve(open.TargetHost, std::to_string(open.TargetPort),
                                                           asio::ip::resolver_base::numeric_service, tupled);
    if (rec || ctx.Done()) co_return std::nullopt;
    auto [ec, ep] = co_await asio::async_connect(*sock, results, tupled);
    (void)ep;
    cec = ec;
  }
  abort.Release();
  if (cec || ctx.Done()) co_return std::nullopt;
  co_return std::move(*sock);
}

// A plain executor of the io_context behind `ex` (which may be a strand), so
// that each stream task gets a strand of its own on the same threads.
asio::any_io_executor contextExecutor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return contextExecutor(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

// A new strand on `ex`'s threads. Over the io_context's own executor it fits
// inside any_io_executor, without the reference-counted heap copy that a
// strand over any_io_executor needs (whose fence-based release
// ThreadSanitizer cannot follow, so that every copy a stream's hooks keep
// would read as a race).
asio::any_io_executor newStrand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace

asio::awaitable<base::Result<void>> EdgeHandler::ServeSession(base::Context ctx,
                                                              std::shared_ptr<mux::Session> session) const {
  if (!session) co_return base::Fail(ErrNilEdgeSession);
  const std::int64_t maxConcurrent = MaxConcurrent > 0 ? MaxConcurrent : kDefaultEdgeFlowsPerSession;
  // g++ 12 destroys some temporaries of a co_await expression twice: the
  // executor and the loop below are named before they are awaited on.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor ioex = contextExecutor(caller);
  // The accept loop, the slot count and the task group live on one strand.
  const asio::any_io_executor strand = newStrand(ioex);
  // A stream's task ends with the session as well as with serving: a target
  // that keeps its half of a connection open must not outlive either.
  const auto streams = base::WithCancel(ctx);
  const base::Context streamsCtx = streams.first;
  base::ScopedHook sessionEnded(session->Done(), streams.second);
  auto acceptLoop = [this, ctx, streamsCtx, session, maxConcurrent, strand,
                     ioex]() -> asio::awaitable<base::Result<void>> {
    detail::TaskGroup group(strand);
    std::int64_t inUse = 0;
    std::optional<base::Error> acceptError;
    for (;;) {
      auto accepted = co_await session->AcceptStream(ctx);
      if (!accepted) {
        acceptError = accepted.error();
        break;
      }
      std::shared_ptr<mux::Stream> stream = std::move(*accepted);
      if (!stream) continue;
      if (inUse >= maxConcurrent) {
        counters(Metrics).AddDrops(1);
        (void)co_await stream->CloseWithError(mux::kCodeLimit, kFlowLimitReached);
        continue;
      }
      ++inUse;
      group.Add();
      asio::co_spawn(
          newStrand(ioex),
          [this, streamsCtx, stream]() -> asio::awaitable<void> {
            co_await handle(streamsCtx, stream);
            (void)co_await stream->Close();
          },
          [strand, &group, &inUse](std::exception_ptr) {
            asio::post(strand, [&group, &inUse] {
              --inUse;
              group.Done();
            });
          });
    }
    co_await group.Wait();
    if (ctx.Done() || session->Done().Done()) co_return base::Result<void>{};
    co_return base::Fail(*acceptError);
  };
  base::Result<void> result = co_await asio::co_spawn(strand, std::move(acceptLoop), asio::use_awaitable);
  co_return result;
}

asio::awaitable<void> EdgeHandler::handle(base::Context ctx, std::shared_ptr<mux::Stream> stream) const {
  forwarder::Metrics& m = counters(Metrics);
  const protocol::OpenMetadata open = stream->Metadata();
  if (!RequestPolicy || !RequestPolicy(open)) {
    m.AddErrors(1);
    (void)co_await stream->CloseWithError(mux::kCodeRefused, kForwardingRequestRejected);
    co_return;
  }
  if (!Policy.Check(open.TargetHost, open.TargetPort)) {
    m.AddErrors(1);
    (void)co_await stream->CloseWithError(mux::kCodeRefused, kTargetPolicyRejected);
    co_return;
  }
  activeFlow flow(m);

  if (open.Network == "tcp") {
    std::optional<tcp::socket> connected;
    {
      auto timeout = DialTimeout > std::chrono::nanoseconds::zero() ? DialTimeout : kDefaultTargetDialTimeout;
      if (Dialer.ConnectTimeout > std::chrono::nanoseconds::zero()) timeout = std::min(timeout, Dialer.ConnectTimeout);
      auto [dctx, release] = base::WithTimeout(ctx, timeout);
      connected = co_await connectTarget<tcp>(dctx, open);
      release();
    }
    if (!connected) {
      m.AddErrors(1);
      (void)co_await stream->CloseWithError(mux::kCodeTargetFailed, kTargetTCPFailed);
      co_return;
    }
    tcp::socket& conn = *connected;
    boost::system::error_code ec;
    conn.set_option(tcp::no_delay(true), ec);
    setKeepAlive(conn, Dialer.KeepAlive);
    // The relay closes both the connection and the stream.
    auto counts = co_await proxyTCP(ctx, conn, stream);
    // From the target into the stream travels down to the user.
    m.AddBytesDown(counts.up);
    m.AddBytesUp(counts.down);
    co_return;
  }
  if (open.Network == "udp") {
    co_await proxyUDP(ctx, stream, open);
    co_return;
  }
  (void)co_await stream->CloseWithError(mux::kCodeRefused, kUnsupportedNetwork);
}

asio::awaitable<void> EdgeHandler::proxyUDP(base::Context ctx, std::shared_ptr<mux::Stream> stream,
                                            const protocol::OpenMetadata& open) const {
  forwarder::Metrics& m = counters(Metrics);
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<udp::socket> connected;
  {
    // Connecting a UDP socket sends nothing; only the lookup can wait.
    auto timeout = Dialer.ConnectTimeout > std::chrono::nanoseconds::zero() ? Dialer.ConnectTimeout
                                                                             : kDefaultTargetDialTimeout;
    auto [dctx, release] = base::WithTimeout(ctx, timeout);
    auto made = co_await connectTarget<udp>(dctx, open);
    release();
    if (made) connected = std::make_shared<udp::socket>(std::move(*made));
  }
  if (!connected) {
    m.AddErrors(1);
    (void)co_await stream->CloseWithError(mux::kCodeTargetFailed, kTargetUDPFailed);
    co_return;
  }
  udp::socket& sock = *connected;

  auto [rctx, cancelRelay] = base::WithCancel(ctx);
  const base::Context& relay = rctx;
  // The end of the stream task's context ends the socket's pending read.
  base::ScopedHook closer(relay, [ex, connected] {
    asio::post(ex, [connected] {
      boost::system::error_code ignored;
      connected->cancel(ignored);
    });
  });
  auto toHub = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kDatagramBuffer);
    for (;;) {
      auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), tupled);
      if (ec) co_return;
      m.AddBytesDown(n);
      if (!co_await stream->SendDatagram(relay, std::span<const std::uint8_t>(buf.data(), n))) co_return;
    }
  };
  auto toTarget = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kDatagramBuffer);
    for (;;) {
      auto n = co_await stream->RecvDatagramInto(relay, buf);
      if (!n) co_return;
      auto [ec, sent] = co_await sock.async_send(asio::buffer(buf.data(), *n), tupled);
      if (ec || sent != *n) co_return;
      m.AddBytesUp(sent);
    }
  };
  // The first to end ends the other: through the relay context (the stream
  // side) and by cancelling the socket, not by Asio's cancellation of a
  // stream operation in flight, which may still be posting when the
  // operation has completed.
  detail::Signal firstEnded(ex);
  detail::TaskGroup relaying(ex);
  auto ended = [&firstEnded, &relaying](std::exception_ptr) {
    if (!firstEnded.Fired()) firstEnded.Fire();
    relaying.Done();
  };
  relaying.Add();
  asio::co_spawn(ex, toHub(), ended);
  relaying.Add();
  asio::co_spawn(ex, toTarget(), ended);
  co_await firstEnded.Wait();
  cancelRelay();
  boost::system::error_code ignored;
  sock.cancel(ignored);
  (void)co_await stream->Close();
  sock.close(ignored);
  co_await relaying.Wait();
}

}  // namespace korvane::forwarder
