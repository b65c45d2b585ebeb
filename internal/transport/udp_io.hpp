// Batched UDP for the QUIC carrier: several datagrams per system call in
// both directions (recvmmsg, sendmmsg), runs of equal-sized datagrams handed
// to the kernel as one segmented send (UDP GSO) and taken back as one
// coalesced receive (UDP GRO) where the kernel offers them. Internal to the
// transport component.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/transport/carrier.hpp"

namespace korvane::transport {

// A socket address of either family.
struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  bool empty() const { return len == 0; }
  static sockAddr From(const boost::asio::ip::udp::endpoint& ep);
  // This address with the port of `other` (of the same family).
  sockAddr WithPortOf(const sockAddr& other) const;
  boost::asio::ip::udp::endpoint Endpoint() const;
  NetAddr Net() const;
};

// One received datagram, or a run of equal-sized datagrams the kernel
// coalesced: `segment` bytes each, the last one possibly shorter.
struct rxDatagram {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t len = 0;
  std::size_t segment = 0;
  sockAddr remote;
  sockAddr local;  // the address it was sent to (a socket bound to every address)
};

// The room one receive slot offers: a coalesced run is at most this long.
inline constexpr std::size_t kRxBufferBytes = 65536;

// A non-blocking UDP socket set up for QUIC.
struct udpSocket {
  base::UniqueFd fd;
  std::atomic<bool> gso{false};  // segmented sends work; several senders may share the socket
  bool wildcard = false;  // bound to every address: the local address travels with each datagram
  bool connected = false;  // to one peer: sends name no address
  sockAddr local;
  sockAddr remote;  // the peer of a connected socket
};

// Whether `a` and `b` are the same address and port (an IPv4 address and
// its IPv4-mapped IPv6 form count as the same).
bool sameAddress(const sockAddr& a, const sockAddr& b);

// Opens a socket bound to `local` (any port when 0) and, when `remote` is
// set, connected to it. Never sets SO_REUSEADDR: a second socket on a
// carrier's port is an error, not a shared port.
base::Result<std::shared_ptr<udpSocket>> openUDP(const boost::asio::ip::udp::endpoint& local,
                                const boost::asio::ip::udp::endpoint* remote);

// Lets peerSocket open sockets on the port of `sock`, a listener's. Only
// sockets that ask for the port's sharing themselves get it, and only within
// this user: openUDP on the port still fails.
void sharePort(udpSocket& sock);

// A socket of its own for one peer of `listener`: bound to the listener's
// port at `local` (the address the peer sent to) and connected to `remote`,
// so that the kernel delivers that peer's datagrams to it rather than to
// the listener, on whichever thread reads it.
base::Result<std::shared_ptr<udpSocket>> peerSocket(const udpSocket& listener, const sockAddr& local,
                                                    const sockAddr& remote);

// Fills as many of `slots` as datagrams are waiting, without blocking; each
// slot gets a buffer when it has none. Returns the count (0: none waiting),
// or minus the errno of a failed receive.
std::ptrdiff_t receiveBatch(int fd, std::span<rxDatagram> slots);

// A run of packets of `segment` bytes each (the last may be shorter), back
// to back in memory.
struct txRun {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t segment = 0;
};

// How far a sequence of runs has gone out.
struct txCursor {
  std::size_t run = 0;
  std::size_t offset = 0;  // bytes of runs[run] already sent
};

// Sends the runs from `at` on to `remote` (nullptr on a connected socket)
// from `local` (nullptr: the socket's own address), advancing `at`. Returns
// 0 when every run went out, EAGAIN when the socket is full (the rest waits
// at `at`), or the errno of a failure the caller must hear of (a refused
// connected peer). A datagram too large for the path is dropped like a lost
// one; a failed segmented send switches `sock.gso` off and the run goes out
// datagram by datagram.
int sendRuns(udpSocket& sock, const sockAddr* remote, const sockAddr* local, std::span<const txRun> runs,
             txCursor& at);

}  // namespace korvane::transport
