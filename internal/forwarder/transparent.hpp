// Transparent sockets of full-port forwarding, and the original destinations
// they report.
//
// The network plan hands user traffic for any port to one TCP and one UDP
// proxy port without rewriting its destination. The transparent TCP
// listener's connections carry their original destination as their local
// address; the transparent UDP socket reports it with every datagram. Each
// UDP flow answers its client from a reply socket bound to that original
// destination, so answers come from the address and port the client sent to.
//
// Opening a transparent socket needs network capabilities that serve drops
// before its network threads start: the sockets are opened as plain
// descriptors and handed to an io_context only when served.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace korvane::forwarder {

namespace asio = boost::asio;

// "forwarder: UDP reply socket is send-only"
extern const base::Error ErrReplySendOnly;
// "forwarder: original UDP destination was not provided by the kernel"
extern const base::Error ErrNoOriginalDestination;
// ReadOriginal after Close: "forwarder: transparent UDP socket is closed"
extern const base::Error ErrPacketConnClosed;
// Wrapped by a receive failure for want of buffers or memory, which a read
// loop waits out instead of retrying at once.
extern const base::Error ErrReceiveShortage;

// ListenTransparentTCP: a listening TCP socket that accepts connections for
// any local destination the packet filter steers to it, with SO_REUSEADDR
// (its accepted connections leave no TIME-WAIT that keeps a later listener
// off their ports). network is "tcp4" or "tcp6", address "host:port".
base::Result<base::UniqueFd> ListenTransparentTCP(const base::Context& ctx, std::string_view network,
                                                  std::string_view address);
// A listening descriptor (from ListenTransparentTCP) as an acceptor served
// by `ex`. The descriptor is closed when it cannot be adopted.
base::Result<asio::ip::tcp::acceptor> AdoptListener(const asio::any_io_executor& ex, base::UniqueFd fd);

// The original destination of an accepted connection.
using OriginalDestination = std::function<base::Result<asio::ip::tcp::endpoint>(const asio::ip::tcp::socket&)>;
// The connection's local address, which the transparent listener leaves as
// the destination the client connected to.
base::Result<asio::ip::tcp::endpoint> OriginalTCPDestination(const asio::ip::tcp::socket& conn);

// A flow's reply socket: bound to the original destination, it sends every
// datagram to the one client. It stays unconnected: a connected one would
// capture the client's next datagrams from the transparent socket.
class linuxUDPReplyConn {
 public:
  linuxUDPReplyConn(asio::ip::udp::socket socket, asio::ip::udp::endpoint client)
      : socket_(std::move(socket)), client_(std::move(client)) {}

  // Sends `data` as one datagram to the client; the count sent.
  asio::awaitable<base::Result<std::size_t>> Write(std::span<const std::uint8_t> data);
  // Always ErrReplySendOnly.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  asio::ip::udp::endpoint RemoteAddr() const { return client_; }
  asio::ip::udp::endpoint LocalAddr() const;
  base::Result<void> Close();

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint client_;
};

// One datagram read from a transparent UDP socket.
struct OriginalDatagram {
  // The datagram's real length, which exceeds the buffer when it did not fit
  // (the buffer then holds only its beginning).
  std::size_t N = 0;
  asio::ip::udp::endpoint Source;
  // IPv4 destinations in their IPv4-mapped form.
  asio::ip::udp::endpoint Destination;
};

class OriginalPacketConn {
 public:
  virtual ~OriginalPacketConn() = default;
  // Closes the socket; a pending ReadOriginal ends. Run it where the reads
  // run. Repeatable.
  virtual base::Result<void> Close() = 0;
  // Opens the reply socket of one flow on `ex`: bound to `local` (the
  // original destination), sending to `client`.
  virtual base::Result<std::shared_ptr<linuxUDPReplyConn>> DialReply(const asio::any_io_executor& ex,
                                                                     const base::Context& ctx,
                                                                     const asio::ip::udp::endpoint& local,
                                                                     const asio::ip::udp::endpoint& client) = 0;
  // Receives one datagram, served by the calling coroutine's executor (the
  // first call decides it).
  virtual asio::awaitable<base::Result<OriginalDatagram>> ReadOriginal(std::span<std::uint8_t> buf) = 0;
};

// ListenTransparentUDP: a UDP socket that receives datagrams for any local
// destination and reports each one's original destination. network is
// "udp4" or "udp6", address "host:port".
base::Result<std::shared_ptr<OriginalPacketConn>> ListenTransparentUDP(const base::Context& ctx,
                                                                       std::string_view network,
                                                                       std::string_view address);
// The original-destination reader over an already opened UDP socket, which
// must have asked for original destinations to get them.
base::Result<std::shared_ptr<OriginalPacketConn>> NewOriginalPacketConn(base::UniqueFd udpSocket);

// The reply socket of DialReply: SO_REUSEADDR and SO_REUSEPORT, so that
// every client of one destination has its own, bound to `local`.
base::Result<std::shared_ptr<linuxUDPReplyConn>> DialUDPReply(const asio::any_io_executor& ex,
                                                              const base::Context& ctx,
                                                              const asio::ip::udp::endpoint& local,
                                                              const asio::ip::udp::endpoint& client);

// True for an address a flow may use: an IP address, and for a destination
// neither unspecified nor multicast.
bool usableFlowAddress(const asio::ip::udp::endpoint& ep, bool destination);
// An IPv4-mapped address as plain IPv4; anything else as it is.
asio::ip::address unmapped(const asio::ip::address& a);
// "203.0.113.1:53" or "[2001:db8::1]:53", IPv4-mapped addresses in dotted form.
std::string endpointText(const asio::ip::udp::endpoint& ep);

}  // namespace korvane::forwarder
