/*
 * Finds the local IPv4 address by connecting a datagram socket toward the probe address and
 * reading back the name the kernel bound to it.
 */
#include "internal/app/common/routed_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/base/unique_fd.hpp"

namespace korvane::app::common {

namespace {

// The error number comes in as an argument, so errno is read before the formatting here can change
// it.
base::Error socketError(std::string_view op, int err) {
  return base::Errorf("{} udp4 {}:9: {}", op, kRoutedProbeAddress, std::strerror(err));
}

}  // namespace

base::Result<transport::NetAddr> routedLocalIPv4() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return base::Fail(socketError("socket", errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, std::string(kRoutedProbeAddress).c_str(), &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return base::Fail(socketError("dial", errno));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return base::Fail(socketError("getsockname", errno));
  }
  const auto ip = boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
  return transport::NetAddr::IP("udp", ip, ntohs(local.sin_port));
}

}  // namespace korvane::app::common
