// Error values of the multiplexer; each is an identity tested with base::Is.
#pragma once

#include "internal/base/error.hpp"

namespace korvane::mux {

extern const base::Error ErrSessionClosed;      // "mux: session closed"
extern const base::Error ErrStreamClosed;       // "mux: stream closed"
extern const base::Error ErrStreamLimit;        // "mux: concurrent stream limit reached"
extern const base::Error ErrQueueFull;          // "mux: bounded queue is full"
extern const base::Error ErrReceiveBufferFull;  // "mux: stream receive buffer is full"
extern const base::Error ErrHeartbeatTimeout;   // "mux: heartbeat timed out"
extern const base::Error ErrInvalidSide;        // "mux: invalid session side"
extern const base::Error ErrNetworkSemantics;   // "mux: operation does not preserve the selected network semantics"
// ErrReceiveBudgetExhausted lives in config.hpp beside the budget.

// Close codes carried by close and error frames.
inline constexpr std::uint16_t kCodeNormal = 0;
inline constexpr std::uint16_t kCodeLimit = 2;
inline constexpr std::uint16_t kCodeForwarderStopped = 3;
inline constexpr std::uint16_t kCodeTargetFailed = 4;
inline constexpr std::uint16_t kCodeRefused = 5;
inline constexpr std::uint16_t kCodeHalfClose = 6;

}  // namespace korvane::mux
