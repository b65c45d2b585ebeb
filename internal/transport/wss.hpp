// The "wss" carrier: a WebSocket over mutually authenticated TLS 1.3 (ALPN
// "http/1.1"), upgraded at a fixed path with a fixed subprotocol, whose
// binary messages carry the carrier's bytes. The hub's listener and the
// edge's dialer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/http_core_listener.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

inline constexpr std::string_view kWSSALPN = "http/1.1";

// Shared by the listener and the dialer; zero fields take their defaults.
struct WSSOptions {
  std::vector<PeerPin> PeerPins;
  std::string Path;         // "/korvane/v1"
  std::string Host;         // none; the listener requires one
  std::string Subprotocol;  // "korvane.v1"
  // Origins allowed besides the request's own host: file-name patterns
  // over the origin's host, or scheme://host for a pattern with "://".
  std::vector<std::string> OriginPatterns;
  std::int64_t MaxMessageBytes = 0;              // 131072; 1 KiB..16 MiB
  int AcceptQueue = 0;                           // 64; 1..1024
  int MaxConnectionsPerIP = 0;                   // min(AcceptQueue, 16); 1..AcceptQueue
  std::chrono::nanoseconds HandshakeTimeout{0};  // 10 s

  // The options with defaults filled in and bounds checked.
  base::Result<WSSOptions> normalized() const;
};

// Whether a request's Origin is allowed: absent, the request's own Host, or
// matching a pattern (case-insensitive).
bool wssOriginAllowed(std::string_view origin, std::string_view requestHost,
                      const std::vector<std::string>& patterns);

class WSSListener final : public httpCoreListener {
 public:
  using httpCoreListener::httpCoreListener;
  transport::Kind Kind() const override { return KindWSS; }

  struct Impl;
};

// Listens on `address`; each connection, and the carrier made of it, lives
// on an executor `executors` gives. `ctx` bounds the opening only: the
// listener lives until Close.
base::Result<std::unique_ptr<WSSListener>> ListenWSS(ExecutorSource executors, const base::Context& ctx,
                                                     std::string_view address, const TLSConfig& tlsConfig,
                                                     WSSOptions options);

class TLSContext;

// Built per dial.
class WSSDialer {
 public:
  // Dials `url` ("wss://host:port/path"), through the proxy that
  // HTTPS_PROXY names unless NO_PROXY exempts the host, and upgrades. The
  // whole dial is bounded by HandshakeTimeout as well as by `ctx`.
  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Dial(base::Context ctx, std::string url) const;

  const WSSOptions& Options() const { return options_; }
  WSSDialer(std::shared_ptr<TLSContext> tls, WSSOptions options) : tls_(std::move(tls)), options_(std::move(options)) {}

 private:
  std::shared_ptr<TLSContext> tls_;
  WSSOptions options_;
};

base::Result<WSSDialer> NewWSSDialer(const TLSConfig& tlsConfig, WSSOptions options);

}  // namespace korvane::transport
