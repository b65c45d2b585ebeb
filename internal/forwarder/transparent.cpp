/*
 * Opens the sockets that take traffic addressed to other ports and recovers where each connection
 * or datagram was headed. A listener starts as a plain descriptor with no executor: the TCP one
 * becomes an acceptor through AdoptListener, the UDP one joins an io_context at its first
 * ReadOriginal. For TCP the original destination is the accepted socket's own local address; for
 * UDP it arrives as a control message beside each datagram. Answers to UDP clients leave through
 * separate send-only sockets from DialUDPReply, bound to the address the client wrote to.
 */
#include "internal/forwarder/transparent.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/ip_address.hpp"
#include "internal/base/socket_io.hpp"
#include "internal/forwarder/async_util.hpp"

namespace korvane::forwarder {

const base::Error ErrReplySendOnly("forwarder: UDP reply socket is send-only");
const base::Error ErrNoOriginalDestination("forwarder: original UDP destination was not provided by the kernel");
// Returned by ReadOriginal once Close has run, also to a read that was waiting at that moment.
const base::Error ErrPacketConnClosed("forwarder: transparent UDP socket is closed");
// Wraps ENOBUFS and ENOMEM from recvmsg, so that a reader can tell a passing shortage from other
// failures; the socket stays open after it.
const base::Error ErrReceiveShortage("forwarder: short of buffers or memory");

namespace {

using asio::ip::tcp;
using asio::ip::udp;

std::string errnoText(int e) { return std::strerror(e); }

// host:port with a numeric host (empty: the family's unspecified address).
std::optional<asio::ip::address> parseListenAddress(std::string_view address, bool v6, std::uint16_t& port) {
  std::string host, portText;
  if (!detail::splitHostPort(address, host, portText) || portText.empty()) return std::nullopt;
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = std::stoul(portText, &used);
    // The whole text must be digits that fit a port: "80x" stops at 2 of 3 characters and "70000"
    // exceeds 65535, so both are refused. Text with no number, or one too large for unsigned long,
    // makes stoul throw and ends in the catch below.
    if (used != portText.size() || p > 65535) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  port = static_cast<std::uint16_t>(p);
  if (host.empty()) return v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  // The literal must match the family of the socket about to be opened; otherwise the address
  // would be read below in the wrong form.
  if (ec || a.is_v6() != v6) return std::nullopt;
  return a;
}

// One on/off option, switched on with an int of 1. The label is the step named in the error text
// when setting it fails.
struct sockOption {
  int level, name;
  const char* label;
};

// Opens, sets the options in order, binds and (for a stream) listens. The
// cause of a failure reads "listen <network> <address>: <step>: <reason>".
base::Result<base::UniqueFd> openSocket(std::string_view network, std::string_view address, int type, bool v6,
                                        std::initializer_list<sockOption> options) {
  // Takes errno by value at the call, before formatting the message can change it.
  auto fail = [&](std::string_view step, int e) {
    return base::Fail(base::Errorf("listen {} {}: {}: {}", network, address, step, errnoText(e)));
  };
  std::uint16_t port = 0;
  auto addr = parseListenAddress(address, v6, port);
  if (!addr) return base::Fail(base::Errorf("listen {} {}: invalid address", network, address));
  // Close-on-exec is set in the same call that creates the socket, so a fork and exec on another
  // thread cannot inherit it in between.
  base::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return fail("socket", errno);
  const int one = 1;
  // Keeps IPv4 traffic off an IPv6 listener, so that one listener of each family can hold the same
  // port. It has to be set before bind.
  if (v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail("setsockopt", errno);
  // All options go on before bind: the kernel looks at address reuse and at the transparent flag
  // when it decides whether the bind is allowed.
  for (const auto& o : options) {
    if (::setsockopt(fd.get(), o.level, o.name, &one, sizeof one) != 0) return fail(o.label, errno);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    // The bytes are already in network order and are copied as they are; only the port needs
    // htons.
    const auto bytes = addr->to_v6().to_bytes();
    std::memcpy(&s6->sin6_addr, bytes.data(), bytes.size());
    // A link-local address is ambiguous without its interface, so the scope travels into the bind.
    s6->sin6_scope_id = addr->to_v6().scope_id();
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    const auto bytes = addr->to_v4().to_bytes();
    std::memcpy(&s4->sin_addr, bytes.data(), bytes.size());
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

// The type alone is not enough, since Unix and ICMP sockets can be datagram sockets too; the
// protocol settles it. A bad descriptor fails the first getsockopt and gives false.
bool isUDPSocket(int fd) {
  int type = 0, proto = 0;
  socklen_t l1 = sizeof type, l2 = sizeof proto;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l1) == 0 && type == SOCK_DGRAM &&
         ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &l2) == 0 && proto == IPPROTO_UDP;
}

// Gives -1 when the descriptor has no readable local address, which AdoptListener refuses like any
// other family that is not IP.
int socketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family;
}

// Anything other than AF_INET is read as IPv6, so the caller must make sure of the family first.
udp::endpoint endpointOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s4->sin_addr, b.size());
    return udp::endpoint(asio::ip::address_v4(b), ntohs(s4->sin_port));
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &s6->sin6_addr, b.size());
  return udp::endpoint(asio::ip::address_v6(b, s6->sin6_scope_id), ntohs(s6->sin6_port));
}

// A transparent UDP listener. The descriptor has one owner at a time: fd_ until the first read,
// socket_ from then on. No lock guards the members, so once reading has begun Close must run where
// the reader runs, and the object must outlive a pending read, which looks at closed_ when it
// resumes.
class linuxOriginalPacketConn final : public OriginalPacketConn {
 public:
  explicit linuxOriginalPacketConn(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::Result<void> Close() override {
    // Set before the socket goes away, because closing it wakes a waiting reader, which must find
    // the flag instead of touching the emptied socket_. A second Close finds nothing to release
    // and succeeds.
    closed_ = true;
    boost::system::error_code ec;
    if (socket_) {
      socket_->close(ec);
      // Gone with its io_context's thread still there: the owner of this
      // connection may outlive the io_context.
      socket_.reset();
    }
    // Closes the descriptor when no read ever handed it to socket_; otherwise it is already empty.
    fd_.reset();
    if (ec) return base::Fail(base::Error(ec.message()));
    return {};
  }

  // Uses nothing of this listener, so reply sockets have a life of their own and can outlast it.
  base::Result<std::shared_ptr<linuxUDPReplyConn>> DialReply(const asio::any_io_executor& ex, const base::Context& ctx,
                                                             const udp::endpoint& local,
                                                             const udp::endpoint& client) override {
    return DialUDPReply(ex, ctx, local, client);
  }

  // Calls recvmsg directly, because Asio's receive calls do not hand out control messages, and
  // uses Asio only to wait for readiness. Failures after a successful recvmsg consume the
  // datagram: the next call reads the following one.
  asio::awaitable<base::Result<OriginalDatagram>> ReadOriginal(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return base::Fail(base::Error("forwarder: transparent UDP buffer is empty"));
    if (closed_) co_return base::Fail(ErrPacketConnClosed);
    if (!socket_) {
      // The socket joins the reader's io_context on the first read: it was
      // opened before any network thread existed.
      const int family = socketFamily(fd_.get());
      // Binds the socket to the executor of whichever coroutine reads first; later waits complete
      // through that io_context.
      socket_.emplace(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      socket_->assign(family == AF_INET6 ? udp::v6() : udp::v4(), fd_.release(), ec);
      if (ec) co_return base::Fail(base::Errorf("forwarder: transparent UDP socket: {}", ec.message()));
    }
    for (;;) {
      if (closed_ || !socket_) co_return base::Fail(ErrPacketConnClosed);
      sockaddr_storage from{};
      // Room for one address message of the larger, IPv6 kind, which also fits the IPv4 one. The
      // alignment lets the CMSG macros read headers in place.
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(sockaddr_in6))];
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // MSG_TRUNC: the datagram's real length comes back even when it did
      // not fit, so that a cut datagram is never taken for a whole one.
      const ssize_t n = ::recvmsg(socket_->native_handle(), &msg, MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          // Waits for readiness only and leaves the datagram in the kernel, so the loop must call
          // recvmsg again, which may still find nothing.
          auto [ec] = co_await socket_->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
          // Checked before ec, so that a Close during the wait is reported as ErrPacketConnClosed
          // and not as a cancelled operation.
          if (closed_ || !socket_ || !socket_->is_open()) co_return base::Fail(ErrPacketConnClosed);
          if (ec) co_return base::Fail(base::Error(ec.message()));
          continue;
        }
        if (e == EBADF) co_return base::Fail(ErrPacketConnClosed);
        if (e == ENOBUFS || e == ENOMEM) co_return base::Fail(base::Wrap(ErrReceiveShortage, errnoText(e)));
        co_return base::Fail(base::Error(errnoText(e)));
      }
      // A cut control message may hold only part of the destination, so the datagram is given up
      // rather than sent to a wrong address.
      if ((msg.msg_flags & MSG_CTRUNC) != 0) {
        co_return base::Fail(base::Error("forwarder: original UDP destination control message was truncated"));
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_ORIGDSTADDR;
        const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR;
        if (!v4 && !v6) continue;
        sockaddr_storage dst{};
        // The payload is the message length less its header: on 64-bit Linux an IPv4 message of 32
        // bytes leaves 16, one sockaddr_in. Copying into dst also avoids reading an address from
        // unsuitably aligned memory.
        std::memcpy(&dst, CMSG_DATA(c), std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof dst));
        if (dst.ss_family != AF_INET && dst.ss_family != AF_INET6) {
          co_return base::Fail(base::Error("forwarder: unsupported original UDP destination family"));
        }
        OriginalDatagram d;
        // May exceed the buffer: a 2000-byte datagram read into 1500 bytes gives N = 2000 with
        // 1500 bytes filled. The caller must compare N with its buffer size before using the data.
        d.N = static_cast<std::size_t>(n);
        d.Source = endpointOf(from);
        d.Destination = endpointOf(dst);
        // Destinations leave here in IPv6 form for both families, IPv4 ones as v4-mapped; Source
        // keeps its own form. Code that needs the plain IPv4 address goes through unmapped.
        if (d.Destination.address().is_v4()) {
          d.Destination = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, d.Destination.address().to_v4()),
                                        d.Destination.port());
        }
        co_return d;
      }
      // Reached when the socket was not set to report original destinations, which
      // NewOriginalPacketConn does not check.
      co_return base::Fail(ErrNoOriginalDestination);
    }
  }

 private:
  base::UniqueFd fd_;
  std::optional<udp::socket> socket_;
  bool closed_ = false;
};

}  // namespace

// Turns a v4-mapped IPv6 address back into IPv4 and returns any other unchanged.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string endpointText(const udp::endpoint& ep) {
  return base::JoinHostPort(unmapped(ep.address()).to_string(), std::to_string(ep.port()));
}

// A source needs only a port, while a destination must also name a single host. Unmapping comes
// first because a v4-mapped zero address does not count as unspecified in its IPv6 form.
bool usableFlowAddress(const udp::endpoint& ep, bool destination) {
  if (ep.port() == 0) return false;
  if (!destination) return true;
  const auto a = unmapped(ep.address());
  return !a.is_unspecified() && !a.is_multicast();
}

// Returns a bare listening descriptor, so it can be opened before there is an io_context to serve
// it. The kernel grants the transparent option only to a process with CAP_NET_ADMIN or
// CAP_NET_RAW; without either the call fails at the setsockopt step.
base::Result<base::UniqueFd> ListenTransparentTCP(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) {
  (void)ctx;  // opening a socket does not wait
  if (network != "tcp4" && network != "tcp6") {
    return base::Fail(base::Error("forwarder: transparent TCP network must be tcp4 or tcp6"));
  }
  const bool v6 = network == "tcp6";
  // The connections it accepts sit on the users' ports (the original
  // destinations), and the side that closes first leaves its port in
  // TIME-WAIT for a minute. The kernel lets a later listener bind over such
  // a socket only when both set SO_REUSEADDR, and the accepted ones take it
  // from here: without it a hub set back to its maps could not listen on a
  // port full-port forwarding carried until the minute is over.
  auto fd = v6 ? openSocket(network, address, SOCK_STREAM, true,
                            {{IPPROTO_IPV6, IPV6_TRANSPARENT, "setsockopt"}, {SOL_SOCKET, SO_REUSEADDR, "setsockopt"}})
               : openSocket(network, address, SOCK_STREAM, false,
                            {{IPPROTO_IP, IP_TRANSPARENT, "setsockopt"}, {SOL_SOCKET, SO_REUSEADDR, "setsockopt"}});
  if (!fd) return base::Fail(base::WrapPrefix("forwarder: listen transparent TCP", fd.error()));
  return fd;
}

base::Result<tcp::acceptor> AdoptListener(const asio::any_io_executor& ex, base::UniqueFd fd) {
  const int family = socketFamily(fd.get());
  if (family != AF_INET && family != AF_INET6) return base::Fail(base::Error("forwarder: not a listening TCP socket"));
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return base::Fail(base::Errorf("forwarder: adopt listener: {}", ec.message()));
  // Given up only after assign has succeeded: until then fd still owns the descriptor, and
  // afterwards keeping it would close the acceptor's socket a second time.
  fd.release();
  return acc;
}

// Under TPROXY the kernel accepts the connection on the address and port the client dialled, so
// the local endpoint is the original destination and no extra lookup is needed.
base::Result<tcp::endpoint> OriginalTCPDestination(const tcp::socket& conn) {
  if (!conn.is_open()) return base::Fail(base::Error("forwarder: nil transparent TCP connection"));
  boost::system::error_code ec;
  auto local = conn.local_endpoint(ec);
  if (ec || local.port() == 0) {
    return base::Fail(base::Error("forwarder: kernel did not expose a valid original TCP destination"));
  }
  return local;
}

base::Result<std::shared_ptr<OriginalPacketConn>> ListenTransparentUDP(const base::Context& ctx,
                                                                       std::string_view network,
                                                                       std::string_view address) {
  (void)ctx;  // opening a socket does not wait
  if (network != "udp4" && network != "udp6") {
    return base::Fail(base::Error("forwarder: transparent UDP network must be udp4 or udp6"));
  }
  const bool v6 = network == "udp6";
  // The second option makes the kernel attach the original destination to each datagram;
  // ReadOriginal cannot return a datagram without it.
  auto fd = v6 ? openSocket(network, address, SOCK_DGRAM, true,
                            {{IPPROTO_IPV6, IPV6_TRANSPARENT, "setsockopt"}, {IPPROTO_IPV6, IPV6_RECVORIGDSTADDR, "setsockopt"}})
               : openSocket(network, address, SOCK_DGRAM, false,
                            {{IPPROTO_IP, IP_TRANSPARENT, "setsockopt"}, {IPPROTO_IP, IP_RECVORIGDSTADDR, "setsockopt"}});
  if (!fd) return base::Fail(base::WrapPrefix("forwarder: listen transparent UDP", fd.error()));
  return NewOriginalPacketConn(std::move(*fd));
}

// Takes over a UDP socket opened elsewhere, which must already have the original-destination
// option of its family set.
base::Result<std::shared_ptr<OriginalPacketConn>> NewOriginalPacketConn(base::UniqueFd udpSocket) {
  if (!isUDPSocket(udpSocket.get())) {
    return base::Fail(base::Error("forwarder: transparent UDP listener is not a UDP socket"));
  }
  return std::make_shared<linuxOriginalPacketConn>(std::move(udpSocket));
}

// Opens a socket whose datagrams reach the client from the address it first wrote to; an answer
// from another address or port would not match its flow. Both addresses are unmapped first, so a
// mapped destination and a plain IPv4 client count as one family.
base::Result<std::shared_ptr<linuxUDPReplyConn>> DialUDPReply(const asio::any_io_executor& ex, const base::Context& ctx,
                                                              const udp::endpoint& local, const udp::endpoint& client) {
  (void)ctx;  // opening a socket does not wait
  if (local.port() == 0 || client.port() == 0 || !usableFlowAddress(local, true)) {
    return base::Fail(base::Error("forwarder: invalid transparent UDP reply addresses"));
  }
  const auto localAddr = unmapped(local.address());
  const auto clientAddr = unmapped(client.address());
  if (localAddr.is_v4() != clientAddr.is_v4()) {
    return base::Fail(base::Error("forwarder: transparent UDP address families do not match"));
  }
  const udp::endpoint bindTo(localAddr, local.port());
  udp::socket sock(ex);
  boost::system::error_code ec;
  std::string step = "socket";
  sock.open(bindTo.protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    // Several clients may write to the same destination, and each reply socket binds that same
    // address and port, so the binding has to be shareable. Both reuse options must be in place
    // before bind.
    sock.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    const int one = 1;
    if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
  }
  if (!ec) {
    step = "bind";
    sock.bind(bindTo, ec);
  }
  // Without this, Asio's synchronous send_to would itself wait for room and hold up the thread;
  // with it, Write sees would-block and suspends instead.
  if (!ec) sock.non_blocking(true, ec);
  if (ec) {
    const std::string net = localAddr.is_v4() ? "udp4" : "udp6";
    return base::Fail(base::Wrapf(base::Errorf("listen {} {}: {}: {}", net, endpointText(bindTo), step, ec.message()),
                                  "forwarder: bind UDP reply: listen {} {}: {}: {}", net, endpointText(bindTo), step,
                                  ec.message()));
  }
  return std::make_shared<linuxUDPReplyConn>(std::move(sock), udp::endpoint(clientAddr, client.port()));
}

// Sends one datagram to the fixed client. If the first attempt would block, the data and this
// object must stay alive until the coroutine resumes.
asio::awaitable<base::Result<std::size_t>> linuxUDPReplyConn::Write(std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  // Tried at once: a datagram socket rarely has to wait for room.
  std::size_t n = socket_.send_to(asio::buffer(data.data(), data.size()), client_, 0, ec);
  if (base::WouldBlock(ec)) {
    std::tie(ec, n) = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), client_,
                                                     asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return base::Fail(base::Errorf("write udp {}: {}", endpointText(client_), ec.message()));
  co_return n;
}

base::Result<std::size_t> linuxUDPReplyConn::Read(std::span<std::uint8_t>) { return base::Fail(ErrReplySendOnly); }

// Gives a default endpoint, with port 0, when the socket has no local address to report, as after
// Close.
udp::endpoint linuxUDPReplyConn::LocalAddr() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

// A Write still waiting for room is cancelled and returns an error.
base::Result<void> linuxUDPReplyConn::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  return {};
}

}  // namespace korvane::forwarder
