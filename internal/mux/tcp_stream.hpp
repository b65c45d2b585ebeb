// A TCP socket as a multiplexer carrier.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "internal/base/byte_stream.hpp"

namespace korvane::mux {

// Takes ownership of a connected socket and sets TCP_NODELAY. Reads and
// writes may run at the same time; Close is safe from any thread.
std::shared_ptr<base::ByteStream> NewTCPStream(boost::asio::ip::tcp::socket socket);

// What the kernel counts for the connection under a stream NewTCPStream
// made (base::TCPBytesAcked, base::TCPRoundTrip), read from that stream's
// own socket: the stream closes its descriptor only when it is destroyed, so
// while the stream is held the number names its connection and no other.
// Zero for any other stream.
std::uint64_t TCPStreamBytesAcked(base::ByteStream& stream);
std::chrono::nanoseconds TCPStreamRoundTrip(base::ByteStream& stream);

// TCPStreamBytesAcked of `stream` for as long as the stream lives, 0 once it
// is gone: the count holds the stream weakly, never its descriptor's number,
// which a connection opened later may take.
std::function<std::uint64_t()> TCPStreamAckedCount(const std::shared_ptr<base::ByteStream>& stream);

}  // namespace korvane::mux
