/*
 * Makes a QUIC client dialer and uses it to turn a "host:port" address into a carrier ready for
 * use. Making the dialer checks and prepares the TLS and QUIC settings once; each dial then
 * resolves the host, opens a connected socket and drives a new connection through handshake,
 * stream and preface, in that order. A dial runs on a strand of its own, so concurrent dials from
 * one dialer share its TLS context but no connection. A failure at any step ends the dial with an
 * error naming that step.
 */
#include "internal/transport/quic_dialer.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/net_address.hpp"
#include "internal/transport/quic_conn.hpp"
#include "internal/transport/quic_tls.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tupled.hpp"
#include "internal/transport/udp_io.hpp"

namespace korvane::transport {

namespace ip = asio::ip;
using asio::use_awaitable;

// Configuration errors surface here, before any network traffic, and are returned without the
// "transport: QUIC" prefixes that dial errors carry.
base::Result<QUICDialer> NewQUICDialer(const TLSConfig& tlsConfig, std::span<const PeerPin> pins,
                                       const QUICConfig* settings) {
  auto prepared = prepareClientTLS(&tlsConfig, pins, kQUICCarrierALPN);
  if (!prepared) return base::Fail(prepared.error());
  auto config = prepareQUICConfig(settings);
  if (!config) return base::Fail(config.error());
  auto tls = QUICTLSContext::New(*prepared, false);
  if (!tls) return base::Fail(tls.error());
  return QUICDialer(std::move(*tls), std::move(*config));
}

namespace {

// Must run on `strand`, since it calls the connection's strand-bound methods directly. The
// parameters are taken by value because the coroutine suspends and reads them afterwards.
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> dialOn(Strand strand, std::shared_ptr<QUICTLSContext> tls,
                                                              QUICConfig config, base::Context ctx,
                                                              std::string address) {
  auto hp = splitHostPort(address);
  if (!hp) co_return base::Fail(base::WrapPrefix("transport: QUIC address", hp.error()));
  std::string serverName = tls->Config().ServerName;
  // A configured name wins over the host dialled; with none, dialling "hub.example:443" checks the
  // certificate against "hub.example", and ":443" is refused for want of a name.
  if (serverName.empty()) serverName = hp->first;
  if (serverName.empty()) {
    co_return base::Fail(base::WrapPrefix("transport: QUIC address", base::Errorf("address {}: missing host", address)));
  }

  // The hub's address, under the caller's context.
  ip::udp::endpoint remote;
  {
    ip::udp::resolver resolver(strand);
    abortOnDone guard(ctx, strand, [&] { resolver.cancel(); });
    auto [ec, results] = co_await resolver.async_resolve(hp->first, hp->second, tupled);
    // Checked before `ec`: when the context ends, the resolver is cancelled, and the caller should
    // see the context's error rather than a failed lookup.
    if (auto fired = guard.Fired()) co_return base::Fail(base::WrapPrefix("transport: QUIC dial", *fired));
    if (ec || results.empty()) {
      co_return base::Fail(base::WrapPrefix("transport: QUIC dial",
                                            base::Errorf("lookup {}: {}", hp->first, ec ? ec.message() : "no address")));
    }
    // Only the first address is tried; there is no fallback to the others.
    remote = results.begin()->endpoint();
  }
  // The local end must be of the hub's address family; port 0 lets the system pick a free one.
  const ip::udp::endpoint any(remote.address().is_v6() ? ip::udp::v6() : ip::udp::v4(), 0);
  auto sock = openUDP(any, &remote);
  if (!sock) co_return base::Fail(base::WrapPrefix("transport: QUIC dial", sock.error()));

  // Initialised by position, so the order must follow quicConnSetup's fields. The null and the two
  // empty values are the server-only listener socket, router and reset secret.
  quicConnSetup setup{strand, tls, config, *sock, nullptr, (*sock)->local, sockAddr::From(remote), {}, {}, serverName};
  auto made = quicConn::NewClient(std::move(setup));
  if (!made) co_return base::Fail(base::WrapPrefix("transport: QUIC dial", made.error()));
  std::shared_ptr<quicConn> conn = std::move(*made);
  conn->Start();

  // The handshake, and then the hub's credit for our stream, each within the
  // handshake idle timeout: the caller's context may have no deadline at all.
  {
    auto [hctx, cancel] = withOptionalTimeout(ctx, config.HandshakeIdleTimeout);
    if (auto r = co_await conn->AwaitEstablished(hctx); !r) {
      conn->CloseWith(kQUICCloseNormal, "");
      co_return base::Fail(base::WrapPrefix("transport: QUIC dial", r.error()));
    }
  }
  {
    // A fresh timeout, not the handshake's remainder: at 10 s each, the two waits may take nearly
    // 20 s together.
    auto [sctx, cancel] = withOptionalTimeout(ctx, config.HandshakeIdleTimeout);
    if (auto r = co_await conn->OpenStream(sctx); !r) {
      conn->CloseWith(kQUICCloseCarrier, kQUICReasonStreamUnavailable);
      co_return base::Fail(base::WrapPrefix("transport: QUIC open carrier stream", r.error()));
    }
  }
  auto carrier = conn->MakeCarrier();
  // WriteAll takes no context, so the caller's deadline is set on the carrier instead. It is
  // cleared after the preface, or it would go on limiting writes on the returned carrier.
  if (auto d = ctx.Deadline()) (void)carrier->SetWriteDeadline(*d);
  asio::const_buffer preface(kQUICCarrierPreface.data(), kQUICCarrierPreface.size());
  if (auto r = co_await carrier->WriteAll(std::span(&preface, 1)); !r) {
    conn->CloseWith(kQUICCloseCarrier, kQUICReasonInvalidPreface);
    co_return base::Fail(base::WrapPrefix("transport: QUIC carrier preface", r.error()));
  }
  (void)carrier->SetWriteDeadline(Deadline{});
  co_return std::move(carrier);
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> QUICDialer::Dial(base::Context ctx, std::string address) const {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = makeStrand(ex);
  // Dial's body starts only when awaited, so the dialer must still exist then; dialOn gets its own
  // copies of the members.
  co_return co_await asio::co_spawn(strand, dialOn(strand, tls_, settings_, ctx, std::move(address)), use_awaitable);
}

}  // namespace korvane::transport
