// The hub's "quic" carrier listener: QUIC over one UDP port, TLS 1.3 with
// ALPN "korvane-quic/1", one bidirectional stream per connection that the
// edge opens and starts with the preface "KVQ1".
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/quic_config.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

class QUICListener;

// Opens the listener on the UDP address `address` ("host:port"; an empty
// host listens on every address). `settings` may be null (every default).
// Every connection runs on a strand of its own on the executor `executors`
// gives for it (the receive loop takes the first one), through its
// handshake, the wait for its stream and preface, and its wait for Accept;
// Accept only hands over what is ready. An Initial is answered with a
// stateless Retry until the client proves its address. While every
// handshake slot is taken (or every one of its address's), a proven Initial
// takes the slot of the unfinished handshake (of that address) that has
// held its slot longest past its budget (see base/client_hello_gate.hpp;
// the budget counts the client's round trip from the Retry to the Initial
// that answered it), which is refused; beyond that it is dropped before any
// state is made for it, and the client's resend of it comes later. `ctx`
// bounds the opening only.
base::Result<std::unique_ptr<QUICListener>> ListenQUIC(ExecutorSource executors, const base::Context& ctx,
                                                       std::string_view address, const TLSConfig& tlsConfig,
                                                       std::span<const PeerPin> pins, const QUICConfig* settings);

class QUICListener final : public Listener {
 public:
  ~QUICListener() override;

  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Accept(base::Context ctx) override;
  NetAddr Addr() const override;
  // Stops taking connections and ends those not yet handed over. Carriers
  // already accepted keep the socket until they close.
  base::Result<void> Close() override;
  transport::Kind Kind() const override { return KindQUIC; }

  const QUICConfig& Settings() const;
  // Handshake slots held: connections between their first packet and their
  // hand-over, but for those that gave their slot to a waiting one (for
  // tests and metrics); and connections alive in all.
  int Handshakes() const;
  int Connections() const;

  struct Impl;
  explicit QUICListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::transport
