/*
 * Opens an outgoing TLS carrier in two timed steps, a TCP connect and then a client handshake.
 * NewTLSDialer fills in defaults and loads the certificates and key into one TLSContext, which the
 * dials of that dialer then share. Dial makes a fresh strand and runs dialOn there, so the socket,
 * the handshake and the carrier stay on one strand. Failures come back as a Result whose prefix
 * names the step.
 */
#include "internal/transport/tls_dialer.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/net_address.hpp"
#include "internal/transport/tcp_dial.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tls_engine.hpp"
#include "internal/transport/tupled.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;
using asio::use_awaitable;

base::Result<TLSDialer> NewTLSDialer(const TLSConfig& tlsConfig, TLSOptions o) {
  using std::chrono::nanoseconds;
  // Zero means "not set", so the defaults go in before the range check below; otherwise a
  // MaxHandshakesPerIP left at 0 would be refused.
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

// The parameters are taken by value because the coroutine frame must own them across its
// suspensions; the shared_ptr keeps the TLSContext alive until the handshake is over.
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> dialOn(Strand strand, std::shared_ptr<TLSContext> tls,
                                                              TLSOptions options, base::Context ctx,
                                                              std::string address) {
  auto hp = splitHostPort(address);
  if (!hp) co_return base::Fail(base::WrapPrefix("transport: TLS dial", hp.error()));
  tcp::socket sock(strand);
  {
    // Connect and handshake have separate budgets: with 5 s and 10 s set, a dial may take about 15
    // s unless `ctx` ends it sooner.
    auto [dctx, cancel] = withOptionalTimeout(ctx, options.DialTimeout);
    auto conn = co_await dialTCP(strand, dctx, hp->first, hp->second);
    cancel();
    if (!conn) co_return base::Fail(base::WrapPrefix("transport: TLS dial", conn.error()));
    sock = std::move(*conn);
  }
  setKeepAlive(sock, options.KeepAlive);

  std::string serverName = tls->Config().ServerName;
  // A configured ServerName wins over the host of the address. An address without a host, such as
  // ":443", therefore gets past this point only if ServerName is set.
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
  // The caller resumes on its own executor once dialOn has finished on the strand.
  co_return co_await asio::co_spawn(strand, dialOn(strand, tls_, options_, ctx, std::move(address)), use_awaitable);
}

}  // namespace korvane::transport
