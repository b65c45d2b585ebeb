// The edge's serve engine: one dial worker per session slot keeps a carrier
// to the hub, proves it in carrier admission, runs a multiplexer session on
// it and serves the streams the hub opens; after a failure or the end of a
// session it waits its reconnect backoff and dials again. The serve task
// keeps the runtime status current until it is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/mux/session.hpp"
#include "internal/transport/carrier.hpp"

namespace korvane::app::edge {

namespace asio = boost::asio;

// Runs the edge side of carrier admission on one freshly dialled carrier.
using ProveCarrierFunc =
    std::function<asio::awaitable<base::Result<void>>(base::Context ctx, transport::Carrier* carrier)>;

struct ServeOptions {
  std::string EndpointName;   // --endpoint; empty: the only endpoint
  std::string Transport;      // --transport; empty: the configured chain
  ProveCarrierFunc ProveCarrier;  // required
};

// The reconnect delay of one worker.
struct Backoff {
  std::chrono::nanoseconds InitialDelay{0};
  std::chrono::nanoseconds MaxDelay{0};
  std::int64_t JitterPercent = 0;

  // InitialDelay × 2^attempt (attempt limited to 0..30), at most MaxDelay
  // (computed in double precision and compared before it is converted, so a
  // product too large for 64 bits is MaxDelay), then ± JitterPercent per cent
  // of it at random (never below 0; it may exceed MaxDelay by the jitter).
  std::chrono::nanoseconds Duration(std::int64_t attempt) const;
  // The same with the jitter's uniform draw in [0, 1) given.
  std::chrono::nanoseconds DurationWith(std::int64_t attempt, double uniform) const;
};

// The worker's backoff from transport.reconnect: max_attempts_per_minute M
// above 0 raises the initial delay to at least 60 s / M and the maximum to at
// least the initial delay.
Backoff backoffFor(const config::ReconnectConfig& reconnect);

// Waits `delay` (1 s when it is 0 or less) or until ctx ends; true when the
// whole delay passed.
asio::awaitable<bool> waitRetry(base::Context ctx, std::chrono::nanoseconds delay);

// How far apart the first dials of one pool's workers start, so that the
// hub's per-address limits see them one after another (worker i waits i
// steps before its first dial and before each redial after a session).
inline constexpr std::chrono::milliseconds kWorkerStagger{100};

// How soon the serve task notices that the workers' sessions went from none
// to some or back, and writes the new state.
inline constexpr std::chrono::milliseconds kStatusCheckInterval{100};

// The serve engine's checks for forwarding mode "range".
base::Result<void> validateRangeForwarding(const config::Config& cfg);

class Service {
 public:
  // Null: the production factory.
  std::shared_ptr<common::CarrierFactory> Factory;

  // Checks the configuration, starts the workers and keeps the runtime
  // status current until ctx ends; then closes every session, waits for the
  // workers and writes "stopped". Returns only a start-up failure, or
  // success once ctx has ended and shutdown has finished.
  base::Result<void> Serve(const base::Context& ctx, const config::Config& cfg, const ServeOptions& options) const;
};

}  // namespace korvane::app::edge
