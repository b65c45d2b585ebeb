// The edge's "tls" carrier dialer.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/tls_listener.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

class TLSContext;

// Built per dial; holds the prepared client configuration and its key
// material, read from the configured files when the dialer is made.
class TLSDialer {
 public:
  // Connects to `address` ("host:port") within DialTimeout, runs the TLS
  // client handshake within HandshakeTimeout (both also ended by `ctx`) and
  // returns a carrier of kind "tls". Awaited on any executor; the carrier
  // runs on a strand of that executor. Under TLS 1.3 the client finishes its
  // handshake before the hub has judged the client certificate: a hub that
  // refuses it shows up as a failure of the carrier's first read.
  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Dial(base::Context ctx, std::string address) const;

  const TLSOptions& Options() const { return options_; }

  TLSDialer(std::shared_ptr<TLSContext> tls, TLSOptions options) : tls_(std::move(tls)), options_(std::move(options)) {}

 private:
  std::shared_ptr<TLSContext> tls_;
  TLSOptions options_;
};

base::Result<TLSDialer> NewTLSDialer(const TLSConfig& tlsConfig, TLSOptions options);

}  // namespace korvane::transport
