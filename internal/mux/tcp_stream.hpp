// A TCP socket as a multiplexer carrier.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "internal/base/byte_stream.hpp"

namespace korvane::mux {

// Takes ownership of a connected socket and sets TCP_NODELAY. Reads and
// writes may run at the same time; Close is safe from any thread.
std::shared_ptr<base::ByteStream> NewTCPStream(boost::asio::ip::tcp::socket socket);

}  // namespace korvane::mux
