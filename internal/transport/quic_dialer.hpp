// The edge's "quic" carrier dialer.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/quic_config.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

class QUICTLSContext;

// Built per dial; holds the prepared client configuration and its key
// material, read when the dialer is made.
class QUICDialer {
 public:
  // Dials `address` ("host:port") over UDP from a socket of its own and
  // returns a carrier of kind "quic" once the handshake is confirmed (so a
  // hub that refuses this edge's certificate fails the dial), the stream is
  // open and the preface written. Waiting for the handshake and for the
  // hub's stream credit are each bounded by the handshake idle timeout as
  // well as by `ctx`. Awaited on any executor; the carrier runs on a strand
  // of that executor.
  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Dial(base::Context ctx, std::string address) const;

  const QUICConfig& Settings() const { return settings_; }

  QUICDialer(std::shared_ptr<QUICTLSContext> tls, QUICConfig settings)
      : tls_(std::move(tls)), settings_(std::move(settings)) {}

 private:
  std::shared_ptr<QUICTLSContext> tls_;
  QUICConfig settings_;
};

// `settings` may be null (every default).
base::Result<QUICDialer> NewQUICDialer(const TLSConfig& tlsConfig, std::span<const PeerPin> pins,
                                       const QUICConfig* settings);

}  // namespace korvane::transport
