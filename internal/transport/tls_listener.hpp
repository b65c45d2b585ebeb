// The hub's "tls" carrier listener: TLS 1.3 over TCP with ALPN "korvane-mux/1".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "internal/base/client_hello_gate.hpp"
#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/peer_limiter.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

// Zero fields take their defaults.
struct TLSOptions {
  std::vector<PeerPin> PeerPins;                     // at most 16
  std::chrono::nanoseconds HandshakeTimeout{0};      // 10 s: bound on one handshake
  std::chrono::nanoseconds DialTimeout{0};           // 10 s: the dialer's TCP connect
  std::chrono::nanoseconds KeepAlive{0};             // 30 s: the dialer's TCP keep-alive period
  // 1: handshakes in progress per remote IP, 1..1024; a newcomer from an
  // address at its cap takes the slot of that address's handshake longest
  // past its budget, or is closed at once while there is none (see
  // connection_cap_listener.hpp). An edge dials every carrier of its
  // session pool at once: a hub serving a pool of P gives each address
  // P + 2, as its HTTP-based listeners do.
  int MaxHandshakesPerIP = 0;
  // Listener only. Handshakes in progress across all addresses (1..4096);
  // while they are all taken, a newcomer takes the slot of the unfinished
  // handshake that has held its slot longest past its budget, or waits for
  // one (see base/client_hello_gate.hpp).
  int MaxHandshakes = 0;  // 256
  // Listener only. Carriers that finished their handshake and wait for
  // Accept (1..1024); handshakes that finish while it is full wait for room.
  int AcceptQueue = 0;  // 64
};

inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
// A listener's connection must send its first complete TLS record (the
// ClientHello) within this (or the handshake timeout, when shorter); an idle
// socket then costs a slot only briefly.
inline constexpr auto kClientHelloTimeout = base::kClientHelloTimeout;
inline constexpr std::chrono::seconds kDefaultDialTimeout{10};
inline constexpr std::chrono::seconds kDefaultKeepAlive{30};
inline constexpr int kDefaultMaxHandshakesPerIP = 1;
inline constexpr int kMaxHandshakesPerIPLimit = 1024;
inline constexpr int kDefaultMaxHandshakes = 256;
inline constexpr int kDefaultAcceptQueue = 64;

// The options with defaults applied, or an error naming what is out of range.
base::Result<TLSOptions> normalizeListenerOptions(TLSOptions options);

class TLSListener;

// Opens the listener on `address` ("host:port"; an empty host listens on
// every address, IPv4 and IPv6). Every handshake runs in a task of its own
// on the executor `executors` gives for its connection, so a slow or silent
// client holds only its own handshake slot, never an Accept. `ctx` bounds the
// opening only; the listener lives until Close. Accepting goes on through
// temporary failures (see base/accept_retry.hpp); only Close, or a failure of
// the listening socket itself, ends it.
base::Result<std::unique_ptr<TLSListener>> ListenTLS(ExecutorSource executors, const base::Context& ctx,
                                                     std::string_view address, const TLSConfig& tlsConfig,
                                                     TLSOptions options);

class TLSListener final : public Listener {
 public:
  ~TLSListener() override;

  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Accept(base::Context ctx) override;
  NetAddr Addr() const override;
  base::Result<void> Close() override;
  transport::Kind Kind() const override { return KindTLS; }

  const TLSOptions& Options() const;
  // Handshakes in progress (for tests and metrics).
  int Handshakes() const;

  // The state the handshake tasks share; it outlives the listener object
  // until the last task has ended.
  struct Impl;
  explicit TLSListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::transport
