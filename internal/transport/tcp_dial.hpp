// The TCP connection every carrier dialer starts with.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/transport/tls_carrier.hpp"

namespace korvane::transport {

// Resolves `host` and connects to the first address of it that answers on
// `port`, until `ctx` ends. Awaited on `strand`, which the socket runs on.
// Errors: "lookup <host>: <reason>", "dial tcp <host>:<port>: <reason>", or
// the context's own error.
asio::awaitable<base::Result<asio::ip::tcp::socket>> dialTCP(Strand strand, base::Context ctx, std::string host,
                                                             std::string port);

// TCP keep-alive with `period` as idle time and probe interval.
void setKeepAlive(asio::ip::tcp::socket& sock, std::chrono::nanoseconds period);

}  // namespace korvane::transport
