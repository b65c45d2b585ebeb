// "host:port" texts as the carriers take them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/error.hpp"

namespace korvane::transport {

// base::SplitHostPort as a pair: host (without brackets) and port. Errors:
// "address <text>: missing port in address" and the like.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view text);

// The endpoint to listen on: an empty host means every address (IPv6 with
// IPv4 mapped); an IP literal is taken as it is; a name is resolved and its
// first address used. The port must be numeric.
base::Result<boost::asio::ip::tcp::endpoint> resolveListenAddress(std::string_view text);

// Opens `acceptor` and makes it listen on `address` (as resolveListenAddress
// takes it; every address means IPv6 with IPv4 mapped, or IPv4 alone on a
// host without IPv6). Errors read "listen tcp <address>: bind: <reason>" and
// the like.
base::Result<void> listenTCP(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address);

}  // namespace korvane::transport
