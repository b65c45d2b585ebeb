// One QUIC connection carrying one carrier: the ngtcp2 state machine, its
// GnuTLS session, its timer and the single bidirectional stream, all
// confined to the connection's strand. Used by the hub's listener (server
// side: a socket of its own connected to the edge, or packets handed over by
// the listener's receive loop) and the edge's dialer (client side, with a
// socket of its own). Internal to the transport component.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <ngtcp2/ngtcp2.h>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/quic_config.hpp"
#include "internal/transport/quic_tls.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/udp_io.hpp"

namespace korvane::transport {

class quicConn;

// ngtcp2's clock: nanoseconds of the steady clock.
inline ngtcp2_tstamp quicNow() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Connection IDs of our own are this long, so a short-header packet's
// destination ID can be read without state.
inline constexpr std::size_t kQUICCIDLen = 16;

// What the listener keeps for its connections: the table that routes
// connection IDs (the first ones, new ones, and not the retired ones) to
// them, and the news that one has ended.
class quicRouter {
 public:
  virtual ~quicRouter() = default;
  virtual void AddCID(const ngtcp2_cid& cid, const std::shared_ptr<quicConn>& conn) = 0;
  virtual void RemoveCID(const ngtcp2_cid& cid) = 0;
  virtual void Ended(const quicConn* conn) = 0;
  // A datagram that reached a connection's own socket but names another
  // connection (a new one from a peer address an old one still holds):
  // routed as the listener routes what its socket receives.
  virtual void Reroute(rxDatagram d) = 0;
};

struct quicConnSetup {
  Strand strand;
  std::shared_ptr<QUICTLSContext> tls;
  QUICConfig config;  // prepared
  // A connected socket is the connection's own: it reads it itself. The
  // server side may instead share the listener's, which hands it datagrams.
  std::shared_ptr<udpSocket> socket;
  // Server side: the listener's socket. A peer that moved to another
  // address (a NAT's new mapping) is answered through it until the new path
  // is validated, and a socket of the connection's own for the new address
  // shares its port.
  std::shared_ptr<udpSocket> listenerSocket;
  sockAddr local, remote;
  // Server side: the listener, and the secret its stateless reset tokens
  // come from.
  std::weak_ptr<quicRouter> router;
  std::array<std::uint8_t, 32> resetSecret{};
  // Client side: the name or address the hub's certificate must match.
  std::string serverName;
};

class quicConn : public std::enable_shared_from_this<quicConn> {
 public:
  // The server side of a client's Initial `hd` whose address a Retry token
  // proved; `odcid` is the destination ID of the client's first Initial.
  static base::Result<std::shared_ptr<quicConn>> NewServer(quicConnSetup setup, const ngtcp2_pkt_hd& hd,
                                                           const ngtcp2_cid& odcid);
  // The client side; Start sends the first Initial and starts reading the
  // socket (which must be connected to the hub).
  static base::Result<std::shared_ptr<quicConn>> NewClient(quicConnSetup setup);
  virtual ~quicConn() = default;

  // The rest runs on the strand, unless said otherwise.
  // The client sends its first Initial and starts reading its socket. The
  // server first reads `initial`, the client's Initial the listener
  // accepted: a server connection has no keys to read or send anything else
  // with until then, so it reads its own socket only afterwards, and ends
  // when that Initial gives it none.
  virtual void Start(std::optional<rxDatagram> initial = std::nullopt) = 0;
  // Datagrams the listener received for this connection; those that come
  // before Start wait for it, and a connection with a socket of its own
  // reads them only once it has read that socket empty.
  virtual void Deliver(std::vector<rxDatagram> batch) = 0;

  // Until the handshake is confirmed (the client's certificate judged on the
  // server; HANDSHAKE_DONE received on the client), the connection ends, or
  // `ctx` ends. A server connection confirmed before it ended counts as
  // established.
  virtual asio::awaitable<base::Result<void>> AwaitEstablished(base::Context ctx) = 0;
  // Server: until the peer has opened its stream.
  virtual asio::awaitable<base::Result<void>> AwaitStream(base::Context ctx) = 0;
  // Client: opens the stream, waiting for the peer's stream credit.
  virtual asio::awaitable<base::Result<void>> OpenStream(base::Context ctx) = 0;
  // Closes the connection at once with an application code and reason.
  virtual void CloseWith(std::uint64_t code, std::string_view reason) = 0;
  // Server: ends a handshake that has not completed, telling the client
  // that its connection is refused (transport error CONNECTION_REFUSED with
  // `reason`), so that it need not wait for its handshake timeout.
  virtual void Refuse(std::string_view reason) = 0;

  // The carrier over the stream; call once the stream exists. Any thread.
  virtual std::unique_ptr<Carrier> MakeCarrier() = 0;
  virtual Strand GetStrand() const = 0;
  // Whether the connection has ended (for tests and metrics). Any thread.
  virtual bool Ended() const = 0;
};

}  // namespace korvane::transport
