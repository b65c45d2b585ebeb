#include "internal/transport/tls_dialer.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/net_address.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tls_engine.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tupled = asio::as_tuple(use_awaitable);

base::Result<TLSDialer> NewTLSDialer(const TLSConfig& tlsConfig, TLSOptions o) {
  using std::chrono::nanoseconds;
  if (o.HandshakeTimeout == nanoseconds::zero()) o.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (o.DialTimeout == nanoseconds::zero()) o.DialTimeout = kDefaultDialTimeout;
  if (o.KeepAlive == nanoseconds::zero()) o.KeepAlive = kDefaultKeepAlive;
  if (o.MaxHandshakesPerIP == 0) o.MaxHandshakesPerIP = kDefaultMaxHandshakesPerIP;
  if (o.HandshakeTimeout < nanoseconds::zero() || o.DialTimeout < nanoseconds::zero() ||
      o.KeepAlive < nanoseconds::zero() || o.MaxHandshakesPerIP < 1 || o.MaxHandshakesPerIP > kMaxHandshakesPerIPLimit) {
    return base::Fail(base::Error("transport: TLS durations cannot be negative"));
  }
  auto prepared = prepareClientTLS(&tlsConfig, o.PeerPins, kTLSCarrierALPN);
  if (!prepared) return base::Fail(prepared.error());
  auto tls = TLSContext::New(*prepared, false);
  if (!tls) return base::Fail(tls.error());
  return TLSDialer(std::move(*tls), std::move(o));
}

namespace {

void setKeepAlive(tcp::socket& sock, std::chrono::nanoseconds period) {
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> dialOn(Strand strand, std::shared_ptr<TLSContext> tls,
                                                              TLSOptions options, base::Context ctx,
                                                              std::string address) {
  auto hp = splitHostPort(address);
  // The TCP connection.
  tcp::socket sock(strand);
  {
    if (!hp) co_return base::Fail(base::WrapPrefix("transport: TLS dial", hp.error()));
    auto [dctx, cancel] = withOptionalTimeout(ctx, options.DialTimeout);
    tcp::resolver resolver(strand);
    abortOnDone guard(dctx, strand, [&] {
      resolver.cancel();
      boost::system::error_code ec;
      sock.close(ec);
    });
    auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, tupled);
    std::optional<base::Error> err;
    if (auto fired = guard.Fired()) {
      err = *fired;
    } else if (rec) {
      err = base::Errorf("lookup {}: {}", hp->first, rec.message());
    } else {
      auto [cec, ep] = co_await asio::async_connect(sock, results, tupled);
      if (auto fired2 = guard.Fired()) {
        err = *fired2;
      } else if (cec) {
        err = base::Errorf("dial tcp {}: {}", address, cec.message());
      }
    }
    cancel();
    if (err) {
      boost::system::error_code ec;
      sock.close(ec);
      co_return base::Fail(base::WrapPrefix("transport: TLS dial", *err));
    }
  }
  setKeepAlive(sock, options.KeepAlive);
  sock.set_option(tcp::no_delay(true));

  std::string serverName = tls->Config().ServerName;
  if (serverName.empty()) serverName = hp->first;
  if (serverName.empty()) {
    boost::system::error_code ec;
    sock.close(ec);
    co_return base::Fail(base::WrapPrefix("transport: TLS address", base::Errorf("address {}: missing host", address)));
  }

  auto [hctx, cancel] = withOptionalTimeout(ctx, options.HandshakeTimeout);
  auto carrier = co_await tlsHandshake(strand, std::move(sock), tls, hctx, serverName);
  cancel();
  if (!carrier) co_return base::Fail(base::WrapPrefix("transport: TLS handshake", carrier.error()));
  co_return std::move(*carrier);
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> TLSDialer::Dial(base::Context ctx, std::string address) const {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = makeStrand(ex);
  co_return co_await asio::co_spawn(strand, dialOn(strand, tls_, options_, ctx, std::move(address)), use_awaitable);
}

}  // namespace korvane::transport
