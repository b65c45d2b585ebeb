// The "ws_inner_tls" carrier: a plain HTTP/1.1 WebSocket at a fixed path and
// subprotocol whose binary messages carry a TLS 1.3 session of our own (ALPN
// "korvane-ws-inner/1", client certificates, exactly one pin). The hub
// writes a readiness banner inside the session; the multiplexer follows it.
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

inline constexpr std::string_view kWSInnerPath = "/korvane-ws-inner/v1";
inline constexpr std::string_view kWSInnerSubprotocol = "korvane-ws-inner.v1";
inline constexpr std::string_view kWSInnerALPN = "korvane-ws-inner/1";
inline constexpr std::string_view kWSInnerBanner = "KORVANE-WS-INNER-1\n";

// Shared by the listener and the dialer; zero fields take their defaults.
struct WSInnerTLSOptions {
  std::vector<PeerPin> PeerPins;                 // exactly one
  std::string Host;                              // one exact host, or host:port
  std::int64_t MaxMessageBytes = 0;              // 131072; 32 KiB..1 MiB
  int AcceptQueue = 0;                           // 64; 1..1024
  int MaxConnectionsPerIP = 0;                   // min(AcceptQueue, 16); 1..AcceptQueue
  std::chrono::nanoseconds HandshakeTimeout{0};  // 10 s; at most 30 s

  // The options with defaults filled in, bounds checked and their own copy
  // of the pin list.
  base::Result<WSInnerTLSOptions> normalized() const;
};

class WSInnerTLSListener final : public httpCoreListener {
 public:
  using httpCoreListener::httpCoreListener;
  transport::Kind Kind() const override { return KindWSInnerTLS; }

  struct Impl;
};

base::Result<std::unique_ptr<WSInnerTLSListener>> ListenWSInnerTLS(ExecutorSource executors,
                                                                   const base::Context& ctx, std::string_view address,
                                                                   const TLSConfig& tlsConfig,
                                                                   WSInnerTLSOptions options);

class TLSContext;

// Built per dial. Never uses a proxy.
class WSInnerTLSDialer {
 public:
  // Dials `url` ("ws://host:port/korvane-ws-inner/v1"; the host may be an
  // address standing in for Host), upgrades with Host as the Host field (with
  // the URL's port), runs the inner TLS handshake for Host and waits for the
  // banner, all within HandshakeTimeout.
  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Dial(base::Context ctx, std::string url) const;

  const WSInnerTLSOptions& Options() const { return options_; }
  WSInnerTLSDialer(std::shared_ptr<TLSContext> tls, WSInnerTLSOptions options)
      : tls_(std::move(tls)), options_(std::move(options)) {}

 private:
  std::shared_ptr<TLSContext> tls_;
  WSInnerTLSOptions options_;
};

base::Result<WSInnerTLSDialer> NewWSInnerTLSDialer(const TLSConfig& tlsConfig, WSInnerTLSOptions options);

}  // namespace korvane::transport
