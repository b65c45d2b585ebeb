// The two-way copy between a TCP connection and a "tcp" stream, with
// half-close in both directions. Used by the hub's TCP forwarders and by the
// edge between a stream and its target connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/context.hpp"
#include "internal/mux/errors.hpp"
#include "internal/mux/stream.hpp"

namespace korvane::forwarder {

namespace asio = boost::asio;

// The close code and message a stream gets when a copy fails part-way, so
// that the far side sees a broken transfer instead of a clean end.
inline constexpr std::uint16_t kProxyFailureCode = mux::kCodeTargetFailed;
inline constexpr std::string_view kProxyFailureMessage = "TCP relay failed";
// The message a stream gets when the relay is stopped from outside (serving
// ends), with mux::kCodeForwarderStopped.
inline constexpr std::string_view kProxyStoppedMessage = "TCP relay stopped";

struct ProxyCounts {
  std::uint64_t up = 0;    // from the connection into the stream
  std::uint64_t down = 0;  // from the stream into the connection
};

// Copies both ways until both directions have ended. A clean end of one side
// half-closes the other (CloseWrite on the stream, shutdown(send) on the
// connection) and the other direction runs on. The first failure ends both:
// the connection is reset (unless everything toward it had already arrived
// and was half-closed cleanly) and the stream is closed with
// kProxyFailureCode. Returns with the connection closed and the stream closed
// (code 0 when nothing failed). Copy errors are not reported.
//
// The end of `ctx` ends both directions at once, whatever they are waiting
// for (a half-open peer that never sends again included): the connection is
// reset unless everything toward it had arrived, and the stream is closed
// with mux::kCodeForwarderStopped and `stopMessage`. The end of the stream's
// session does the same (as a failure), even while both directions wait on
// the connection.
//
// Every operation on `conn` runs on a strand of its own executor; the caller
// must not use `conn` until this returns.
asio::awaitable<ProxyCounts> proxyTCP(const base::Context& ctx, asio::ip::tcp::socket& conn,
                                      std::shared_ptr<mux::Stream> stream,
                                      std::string_view stopMessage = kProxyStoppedMessage);

// Re-wraps the connection's descriptor on the io_context of `executor` (a
// session's strand), so that the connection is served by the same thread as
// the session its bytes travel on. A connection already there, or one that
// cannot be moved, stays as it is. No operation may be pending on `conn`.
void adoptOnExecutor(asio::ip::tcp::socket& conn, const asio::any_io_executor& executor);

}  // namespace korvane::forwarder
