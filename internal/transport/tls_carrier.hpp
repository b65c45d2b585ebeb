// The "tls" carrier: a TLS 1.3 session over TCP, and the handshake that makes
// one. Internal to the transport component.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/tls_engine.hpp"

namespace korvane::transport {

// Strands over the io_context's own executor. A multiplexer session over a
// carrier adopts the carrier's strand as its own, so that its reader and
// writer call the carrier in place instead of handing over to it.
using Strand = asio::strand<asio::io_context::executor_type>;
// A new strand on the io_context behind `ex`.
Strand makeStrand(const asio::any_io_executor& ex);

// A child of `ctx` that ends after `timeout` when it is positive, else one
// that is merely cancellable.
std::pair<base::Context, base::CancelFunc> withOptionalTimeout(const base::Context& ctx,
                                                               std::chrono::nanoseconds timeout);

// Runs `abort` on `strand` once when `ctx` ends before this guard is
// destroyed. Create and destroy it on the strand.
class abortOnDone {
 public:
  abortOnDone(const base::Context& ctx, Strand strand, std::function<void()> abort);
  ~abortOnDone();
  abortOnDone(const abortOnDone&) = delete;
  abortOnDone& operator=(const abortOnDone&) = delete;
  // The context's error when the abort ran.
  std::optional<base::Error> Fired() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::optional<base::ScopedHook> hook_;
};

// Runs the TLS handshake on `sock`, whose executor must be `strand`, until it
// ends or `ctx` ends. Must be awaited on `strand`. `serverName` is used by the
// client side only. The returned carrier reports kind "tls".
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> tlsHandshake(Strand strand, asio::ip::tcp::socket sock,
                                                                    std::shared_ptr<TLSContext> tls,
                                                                    base::Context ctx, std::string serverName);

NetAddr tcpAddr(const asio::ip::tcp::endpoint& ep);

}  // namespace korvane::transport
