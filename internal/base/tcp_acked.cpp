/*
 * Reads two figures from the kernel's TCP_INFO record of a socket, and gives zero when the call
 * fails.
 */
#include "internal/base/tcp_acked.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>

namespace korvane::base {

std::uint64_t TCPBytesAcked(int fd) {
  // Zeroed first, so a field that the kernel does not fill reads as zero.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  // A kernel older than the count fills less of the record.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return 0;
  return info.tcpi_bytes_acked;
}

std::chrono::nanoseconds TCPRoundTrip(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  // The kernel gives microseconds; the return type widens them to nanoseconds.
  return std::chrono::microseconds(info.tcpi_rtt);
}

}  // namespace korvane::base
