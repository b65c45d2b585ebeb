/*
 * Moves QUIC datagrams between memory and Linux UDP sockets in batches. openUDP makes a listening
 * or a connected socket; after sharePort on a listener, peerSocket adds connected sockets on its
 * port, and both creators take their common options from newUDP. receiveBatch records from control
 * messages how a coalesced run splits and which address it was sent to, while sendRuns attaches
 * the segment size and the source address on the way out. Senders on one socket share its gso
 * flag, which newUDP sets and sendRuns clears when segmentation fails. The caller's txCursor
 * carries progress between sendRuns calls.
 */
#include "internal/transport/udp_io.hpp"

#include <errno.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <vector>

#ifndef UDP_SEGMENT
// For system headers that lack the constant. Whether the running kernel knows the option is found
// out separately, in newUDP.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace korvane::transport {

namespace ip = boost::asio::ip;

sockAddr sockAddr::From(const ip::udp::endpoint& ep) {
  sockAddr a;
  std::memcpy(&a.ss, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

// An empty address yields a default endpoint, which is IPv4 with address and port zero.
ip::udp::endpoint sockAddr::Endpoint() const {
  ip::udp::endpoint ep;
  if (len > 0 && len <= sizeof(sockaddr_storage)) {
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
  }
  return ep;
}

// Also works across families, because the port is read through the layout of the address that
// holds it. Both ports are in network order, so no conversion is needed. An address of another
// family comes back unchanged.
sockAddr sockAddr::WithPortOf(const sockAddr& other) const {
  sockAddr a = *this;
  const bool sameFamily = a.ss.ss_family == other.ss.ss_family;
  if (a.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port =
        sameFamily ? reinterpret_cast<const sockaddr_in*>(&other.ss)->sin_port
                   : reinterpret_cast<const sockaddr_in6*>(&other.ss)->sin6_port;
  } else if (a.ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port =
        sameFamily ? reinterpret_cast<const sockaddr_in6*>(&other.ss)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&other.ss)->sin_port;
  }
  return a;
}

bool sameAddress(const sockAddr& a, const sockAddr& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  // A shortcut only: different bytes do not prove different addresses, since the IPv4 and the
  // mapped form differ in family and length. Such pairs go on to the comparison below.
  if (a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0) return true;
  const auto x = a.Endpoint(), y = b.Endpoint();
  if (x.port() != y.port()) return false;
  // Reduces a mapped address to its IPv4 form, so that both sides are compared in the same shape.
  auto plain = [](const ip::address& addr) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, addr.to_v6()));
    return addr;
  };
  return plain(x.address()) == plain(y.address());
}

NetAddr sockAddr::Net() const {
  if (len == 0) return {};
  auto ep = Endpoint();
  return NetAddr::IP("udp", ep.address(), ep.port());
}

namespace {

// The result is ignored on purpose of use: an option the kernel refuses leaves the socket working
// without it.
void setInt(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// Socket buffers large enough for a window's worth of datagrams; beyond the
// system's limits only where the process may (as root).
void setBuffer(int fd, int force, int plain, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

constexpr int kSocketBufferBytes = 8 * 1024 * 1024;
// Room for what a receive can carry: the segment size, and the destination
// address, which an IPv6 socket reports twice for an IPv4 datagram (as
// IPv4-mapped IPv6 and as IPv4).
constexpr std::size_t kCmsgSpace =
    CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));
// The kernel takes at most this many segments in one segmented send.
constexpr std::size_t kMaxSegments = 64;

// Judges by the traffic, not by the structure: a mapped address in a sockaddr_in6 counts as IPv4,
// because the kernel sends it as IPv4 and takes its source from IP_PKTINFO.
bool isV4(const sockAddr& a) {
  if (a.ss.ss_family == AF_INET) return true;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  return a.ss.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
}

// Writes the source-address control message for `local` into `buf`.
std::size_t putSource(const sockAddr& local, std::uint8_t* buf) {
  // The caller provides aligned, sufficient room. The return value is the padded size, so a
  // further message can follow directly behind.
  auto* cm = reinterpret_cast<cmsghdr*>(buf);
  if (isV4(local)) {
    // Zeroing matters: an interface index of 0 leaves the choice of interface to routing, so only
    // the source address is fixed.
    in_pktinfo pi{};
    if (local.ss.ss_family == AF_INET) {
      pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local.ss)->sin_addr;
    } else {
      // The last four of the sixteen bytes of a mapped address are the IPv4 address.
      std::memcpy(&pi.ipi_spec_dst, reinterpret_cast<const sockaddr_in6*>(&local.ss)->sin6_addr.s6_addr + 12, 4);
    }
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
  }
  in6_pktinfo pi{};
  pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&local.ss)->sin6_addr;
  cm->cmsg_level = IPPROTO_IPV6;
  cm->cmsg_type = IPV6_PKTINFO;
  cm->cmsg_len = CMSG_LEN(sizeof pi);
  std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
  return CMSG_SPACE(sizeof pi);
}

// The kernel expects exactly 16 bits here, whereas the UDP_GRO message on the receiving side
// carries an int.
std::size_t putSegment(std::uint16_t segment, std::uint8_t* buf) {
  auto* cm = reinterpret_cast<cmsghdr*>(buf);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  return CMSG_SPACE(sizeof(std::uint16_t));
}

// A non-blocking socket of `family` with the options every QUIC socket has.
base::Result<std::shared_ptr<udpSocket>> newUDP(int family) {
  auto owned = std::make_shared<udpSocket>();
  udpSocket& s = *owned;
  s.fd.reset(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!s.fd.ok()) return base::Fail(base::Errorf("socket: {}", std::strerror(errno)));
  const int fd = s.fd.get();
  // Lets one IPv6 socket carry IPv4 peers too, which then appear as IPv4-mapped addresses.
  if (family == AF_INET6) setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kSocketBufferBytes);
  setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSocketBufferBytes);
  setInt(fd, SOL_UDP, UDP_GRO, 1);
  // Datagrams are never fragmented: path MTU discovery probes and learns.
  setInt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  // Set in addition to the IPv4 option, since a dual-stack socket sends packets of both kinds.
  if (family == AF_INET6) setInt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
  // The value is of no interest: that the kernel answers the query at all shows that it knows
  // segmented sends. A device can still refuse them later, which sendRuns handles.
  int segment = 0;
  socklen_t sl = sizeof segment;
  s.gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &sl) == 0;
  return owned;
}

// Call it after the bind and any connect, when the kernel has settled the actual port and, for a
// connected socket, the source address. On failure the address is left empty.
void readLocal(udpSocket& s) {
  s.local.len = sizeof s.local.ss;
  if (::getsockname(s.fd.get(), s.local.sa(), &s.local.len) != 0) s.local.len = 0;
}

// `a` in `family`: an IPv4 address becomes IPv4-mapped for an IPv6 socket.
sockAddr inFamily(const sockAddr& a, int family) {
  // Converts only from IPv4 to IPv6. Every other combination comes back as it was.
  if (family != AF_INET6 || a.ss.ss_family != AF_INET) return a;
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&a.ss);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = in4->sin_port;
  // The first ten bytes are already zero; two bytes of 0xff and the four IPv4 bytes complete the
  // mapped form.
  in6.sin6_addr.s6_addr[10] = 0xff;
  in6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(in6.sin6_addr.s6_addr + 12, &in4->sin_addr, 4);
  sockAddr m;
  std::memcpy(&m.ss, &in6, sizeof in6);
  m.len = sizeof in6;
  return m;
}

}  // namespace

base::Result<std::shared_ptr<udpSocket>> openUDP(const ip::udp::endpoint& local, const ip::udp::endpoint* remote) {
  const int family = local.address().is_v6() ? AF_INET6 : AF_INET;
  auto owned = newUDP(family);
  if (!owned) return owned;
  udpSocket& s = **owned;
  const int fd = s.fd.get();
  // A connected socket does not need the per-datagram address, because connecting fixes its local
  // one.
  s.wildcard = remote == nullptr && local.address().is_unspecified();
  if (s.wildcard) {
    // Switched on before the bind, so that it is in force before the first datagram can arrive. An
    // IPv6 socket asks for both kinds because it may receive both.
    setInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
    if (family == AF_INET6) setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  }
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    return base::Fail(base::Errorf("bind udp {}: {}", sockAddr::From(local).Net().String(), std::strerror(errno)));
  }
  if (remote != nullptr && ::connect(fd, remote->data(), static_cast<socklen_t>(remote->size())) != 0) {
    return base::Fail(base::Errorf("dial udp {}: {}", sockAddr::From(*remote).Net().String(), std::strerror(errno)));
  }
  s.connected = remote != nullptr;
  if (remote != nullptr) s.remote = sockAddr::From(*remote);
  // Comes last so that a requested port 0 is recorded as the port the kernel picked.
  readLocal(s);
  return owned;
}

void sharePort(udpSocket& sock) {
  // Set after the bind: the listener's own bind stays exclusive.
  setInt(sock.fd.get(), SOL_SOCKET, SO_REUSEPORT, 1);
}

base::Result<std::shared_ptr<udpSocket>> peerSocket(const udpSocket& listener, const sockAddr& local,
                                                    const sockAddr& remote) {
  const int family = listener.local.ss.ss_family;
  auto owned = newUDP(family);
  if (!owned) return owned;
  udpSocket& s = **owned;
  const int fd = s.fd.get();
  // Must precede the bind, which would otherwise fail on the listener's port. The listener needs
  // the option as well, through sharePort.
  setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  // `local` has to carry the listener's port already: with port 0 the kernel would choose some
  // other one. Both addresses are brought into the listener's family, since an IPv6 socket cannot
  // bind or connect to a plain sockaddr_in.
  const sockAddr at = inFamily(local, family);
  if (::bind(fd, at.sa(), at.len) != 0) {
    return base::Fail(base::Errorf("bind udp {}: {}", at.Net().String(), std::strerror(errno)));
  }
  const sockAddr to = inFamily(remote, family);
  if (::connect(fd, to.sa(), to.len) != 0) {
    return base::Fail(base::Errorf("dial udp {}: {}", to.Net().String(), std::strerror(errno)));
  }
  s.connected = true;
  s.remote = to;
  readLocal(s);
  return owned;
}

std::ptrdiff_t receiveBatch(int fd, std::span<rxDatagram> slots) {
  constexpr std::size_t kMax = 64;
  // Slots beyond the 64th stay untouched in this call.
  const std::size_t n = std::min(slots.size(), kMax);
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  alignas(cmsghdr) std::uint8_t control[kMax][kCmsgSpace];
  for (std::size_t i = 0; i < n; ++i) {
    auto& slot = slots[i];
    // Allocated once and kept with the slot for later calls. The bytes stay uninitialized, so only
    // the first `len` may be read.
    if (!slot.data) slot.data = std::make_unique_for_overwrite<std::uint8_t[]>(kRxBufferBytes);
    iovs[i] = {slot.data.get(), kRxBufferBytes};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &slot.remote.ss;
    msgs[i].msg_hdr.msg_namelen = sizeof slot.remote.ss;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    // Nothing waiting is a normal outcome, not an error. Other failures come back negative, so
    // they cannot be mistaken for a count.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
  for (int i = 0; i < got; ++i) {
    auto& slot = slots[static_cast<std::size_t>(i)];
    const msghdr& h = msgs[i].msg_hdr;
    slot.len = msgs[i].msg_len;
    // The default is a single datagram. A UDP_GRO message overrides it: len 2500 with segment 1000
    // means datagrams of 1000, 1000 and 500 bytes.
    slot.segment = slot.len;
    slot.remote.len = h.msg_namelen;
    // Slots are reused, so an address from an earlier datagram must not survive when this one
    // brings none.
    slot.local.len = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        if (seg > 0) slot.segment = static_cast<std::size_t>(seg);
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO &&
                 cm->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        // The port stays 0, as the control message has none; WithPortOf can supply it. If an IPv6
        // socket reports both forms, the one read last is kept.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = pi.ipi_addr;
        std::memcpy(&slot.local.ss, &a, sizeof a);
        slot.local.len = sizeof a;
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
                 cm->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = pi.ipi6_addr;
        std::memcpy(&slot.local.ss, &a, sizeof a);
        slot.local.len = sizeof a;
      }
    }
  }
  return got;
}

int sendRuns(udpSocket& sock, const sockAddr* remote, const sockAddr* local, std::span<const txRun> runs,
             txCursor& at) {
  constexpr std::size_t kBatch = 64;
  while (at.run < runs.size()) {
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    alignas(cmsghdr) std::uint8_t control[kBatch][kCmsgSpace];
    // What each message covers: a whole (rest of a) run, or one datagram.
    std::size_t covers[kBatch];
    std::size_t n = 0;
    // A scratch cursor for building the batch. `at` moves only by what the kernel has taken, so a
    // partial send resumes at the right byte.
    txCursor c = at;
    while (n < kBatch && c.run < runs.size()) {
      const txRun& r = runs[c.run];
      const std::uint8_t* p = r.data + c.offset;
      const std::size_t left = r.len - c.offset;
      std::size_t take = left;
      // A rest that fits into one segment goes out as a plain datagram, without the control
      // message.
      const bool segmented = sock.gso && left > r.segment;
      if (segmented) {
        // With segments of 1000 bytes, a run of 70000 goes out as messages of 64000 and 6000
        // bytes. Without segmentation each message is one datagram of at most 1000. The segment
        // must be above 0, or the cursor would not move.
        take = std::min(left, r.segment * kMaxSegments);
      } else {
        take = std::min(left, r.segment);
      }
      iovs[n] = {const_cast<std::uint8_t*>(p), take};
      msgs[n] = {};
      if (remote != nullptr) {
        // The const_cast serves the msghdr type only; sending does not write through it. The same
        // holds for the data pointer above.
        msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(remote->sa());
        msgs[n].msg_hdr.msg_namelen = remote->len;
      }
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      std::size_t cl = 0;
      if (segmented) cl += putSegment(static_cast<std::uint16_t>(r.segment), control[n] + cl);
      if (local != nullptr && !local->empty()) cl += putSource(*local, control[n] + cl);
      // The control pointer is left null when there is nothing to attach.
      if (cl > 0) {
        msgs[n].msg_hdr.msg_control = control[n];
        msgs[n].msg_hdr.msg_controllen = cl;
      }
      covers[n] = take;
      ++n;
      c.offset += take;
      if (c.offset == r.len) {
        ++c.run;
        c.offset = 0;
      }
    }
    // sendmmsg reports an error only if the first message fails; a later failure shortens the
    // count and surfaces on the next round. So an error here concerns covers[0] at `at`.
    int sent = ::sendmmsg(sock.fd.get(), msgs, static_cast<unsigned>(n), 0);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // `at` already counts what went out in earlier rounds, so the caller can wait for
      // writability and call again with the same cursor.
      if (err == EAGAIN || err == EWOULDBLOCK) return EAGAIN;
      const txRun& r = runs[at.run];
      // Covering more than one segment identifies a segmented send; control data alone would not,
      // as it may hold just the source address.
      const bool wasSegmented = msgs[0].msg_hdr.msg_controllen > 0 && covers[0] > r.segment;
      if (wasSegmented && (err == EIO || err == EINVAL)) {
        sock.gso = false;  // the device cannot segment: one datagram at a time from here on
        continue;
      }
      // `at` stays on the refused datagram, since these errors concern the peer or the route and
      // are the caller's to handle.
      if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) return err;
      // Too large for the path (a probe) or refused for another reason: the
      // datagram is lost, as on the wire, and loss recovery takes over.
      at.offset += covers[0];
      if (at.offset >= r.len) {
        ++at.run;
        at.offset = 0;
      }
      continue;
    }
    // No message spans two runs, so one check per message is enough to step to the next run.
    for (int i = 0; i < sent; ++i) {
      at.offset += covers[i];
      if (at.offset >= runs[at.run].len) {
        ++at.run;
        at.offset = 0;
      }
    }
  }
  return 0;
}

}  // namespace korvane::transport
