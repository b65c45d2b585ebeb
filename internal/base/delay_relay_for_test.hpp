// Relays that stand for a long path in tests (there is no netem here).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::base::testing {

namespace relay {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket of `type` on a free port of 127.0.0.1 (set in `port`).
inline int bound(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace relay

// Bytes per second each way of a DelayRelay; 0 is unpaced.
struct RelayPace {
  std::size_t toUpstream = 0;
  std::size_t toClient = 0;
};

// A TCP relay on 127.0.0.1 that stands for a long path (there is no netem
// here): it takes each connection at once and dials `port` of 127.0.0.1
// `delay` later, and holds every byte, and the end of each direction, for
// `delay` before it passes it on. A client's round trip through it is
// 2 x `delay`; the listener behind it sees a loopback peer (its kernel's
// round-trip estimate stays that of loopback). With `inFlight` each
// direction holds at most that many bytes at once: a slow path, at most
// `inFlight` per `delay`, before which what a sender sends waits in its own
// buffers. With a pace, a direction takes at most that many bytes a second
// from its sender (never more than a quarter of a second's worth at once),
// and the rest waits in the sender's own buffers (the relay's socket takes
// about 16 KiB): a slow link rather than a long one. The relay's own sockets
// otherwise take in what their receive buffers hold, a queue on the path in
// front of its slow part: `receiveBuffer`, when set, is their SO_RCVBUF (the
// kernel doubles it), a path with little such queue. One thread drives it.
class DelayRelay {
 public:
  using Pace = RelayPace;

  DelayRelay(std::uint16_t port, std::chrono::milliseconds delay, std::size_t inFlight = 0, Pace pace = {},
             int receiveBuffer = 0)
      : target_(port), delay_(delay), inFlight_(inFlight), pace_(pace), receiveBuffer_(receiveBuffer) {
    listen_ = relay::bound(SOCK_STREAM, port_);
    // Accepted sockets take the listener's buffer size.
    limitReceive(listen_, pace_.toUpstream);
    EXPECT_EQ(::listen(listen_, 64), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
    for (auto& l : links_) l.closeAll();
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Bytes due at the far side at `due`; an empty piece with `end` ends
  // the direction.
  struct piece {
    Clock::time_point due;
    std::string bytes;
    bool end = false;
  };
  struct direction {
    std::deque<piece> queue;   // in the order due
    std::size_t held = 0;      // bytes in the queue
    bool ended = false;        // the end has been passed on
    // A paced direction: bytes it may still take now, and when that was
    // last topped up.
    std::size_t allowance = 0;
    Clock::time_point toppedUp{};
  };
  struct link {
    int client = -1, upstream = -1;
    Clock::time_point dialAt;
    bool connecting = false, connected = false, readEnded[2] = {false, false};
    direction toUpstream, toClient;
    bool done() const { return toUpstream.ended && toClient.ended; }
    void closeAll() {
      if (client >= 0) ::close(client);
      if (upstream >= 0) ::close(upstream);
      client = upstream = -1;
    }
  };

  // Set before the connection exists, so that the window it announces fits:
  // the size asked for, or a small one in front of a paced direction.
  void limitReceive(int fd, std::size_t paced) const {
    const int size = receiveBuffer_ > 0 ? receiveBuffer_ : paced > 0 ? 16384 : 0;
    if (size > 0) {
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    }
  }
  // Adds what `rate` allows since the last top-up, up to a quarter of a
  // second's worth: an idle direction saves up no larger burst, and a relay
  // thread that a busy machine runs late still keeps the pace.
  static void topUp(direction& d, std::size_t rate, Clock::time_point now) {
    if (d.toppedUp == Clock::time_point{}) d.toppedUp = now;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - d.toppedUp).count();
    const auto earned = static_cast<std::size_t>(static_cast<double>(rate) * static_cast<double>(us) / 1e6);
    if (earned == 0) return;
    d.allowance = std::min(std::max<std::size_t>(rate / 4, 1), d.allowance + earned);
    d.toppedUp = now;
  }
  // Reads what `from` has (at most what a pace allows); false once it has
  // ended (the end is queued).
  void pull(int from, direction& d, bool& ended, std::size_t rate = 0) {
    char buf[16384];
    // A turn takes at most this much, so a sender that keeps one direction
    // full cannot keep the relay from the other directions and links.
    constexpr std::size_t kTurn = 256 << 10;
    // Topped up once a turn: topped up before every read, a direction whose
    // sender keeps it full would earn a few bytes at a time and take them in
    // pieces of that size, thousands a turn, each passed on by a system call
    // of its own: passing them on held the relay, and every other link, for
    // seconds, and the far side heard a trickle where the pace allows more.
    if (rate > 0) topUp(d, rate, Clock::now());
    for (std::size_t taken = 0; taken < kTurn;) {
      std::size_t room = sizeof buf;
      if (inFlight_ > 0) room = std::min(room, inFlight_ - std::min(inFlight_, d.held));
      if (rate > 0) room = std::min(room, d.allowance);
      if (room == 0) return;
      const ssize_t n = ::recv(from, buf, room, MSG_DONTWAIT);
      if (n > 0) {
        d.queue.push_back(piece{Clock::now() + delay_, std::string(buf, static_cast<std::size_t>(n))});
        d.held += static_cast<std::size_t>(n);
        taken += static_cast<std::size_t>(n);
        if (rate > 0) d.allowance -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      ended = true;
      d.queue.push_back(piece{Clock::now() + delay_, {}, true});
      return;
    }
  }
  // Passes on what is due; a failed write ends the direction.
  void push(int to, direction& d, Clock::time_point now) {
    while (!d.queue.empty() && !d.ended && d.queue.front().due <= now) {
      piece& p = d.queue.front();
      if (p.end) {
        ::shutdown(to, SHUT_WR);
        d.ended = true;
        break;
      }
      const ssize_t n = ::send(to, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        d.ended = true;
        break;
      }
      p.bytes.erase(0, static_cast<std::size_t>(n));
      d.held -= static_cast<std::size_t>(n);
      if (!p.bytes.empty()) return;
      d.queue.pop_front();
    }
  }
  void run() {
    while (!stop_) {
      const auto now = Clock::now();
      for (;;) {
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        link l;
        l.client = c;
        l.dialAt = now + delay_;
        links_.push_back(std::move(l));
      }
      for (auto& l : links_) {
        if (!l.connecting && !l.connected && now >= l.dialAt) {
          l.upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          limitReceive(l.upstream, pace_.toClient);
          sockaddr_in to = relay::loopback(target_);
          ::connect(l.upstream, reinterpret_cast<sockaddr*>(&to), sizeof to);
          l.connecting = true;
        }
        if (l.connecting) {
          pollfd p{l.upstream, POLLOUT, 0};
          if (::poll(&p, 1, 0) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(l.upstream, SOL_SOCKET, SO_ERROR, &err, &len);
            l.connecting = false;
            l.connected = err == 0;
            if (!l.connected) l.toUpstream.ended = l.toClient.ended = true;
          }
        }
        if (!l.readEnded[0]) pull(l.client, l.toUpstream, l.readEnded[0], pace_.toUpstream);
        if (l.connected && !l.readEnded[1]) pull(l.upstream, l.toClient, l.readEnded[1], pace_.toClient);
        if (l.connected) push(l.upstream, l.toUpstream, now);
        push(l.client, l.toClient, now);
      }
      for (auto it = links_.begin(); it != links_.end();) {
        if (it->done()) {
          it->closeAll();
          it = links_.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const std::uint16_t target_;
  const std::chrono::milliseconds delay_;
  const std::size_t inFlight_;
  const Pace pace_;
  const int receiveBuffer_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::vector<link> links_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The same for datagrams: a UDP relay on 127.0.0.1 that gives each client
// address a socket of its own toward `port` of 127.0.0.1 and passes every
// datagram on, either way, `delay` after it came. One thread drives it.
class UDPDelayRelay {
 public:
  UDPDelayRelay(std::uint16_t port, std::chrono::milliseconds delay) : target_(port), delay_(delay) {
    front_ = relay::bound(SOCK_DGRAM, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~UDPDelayRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    for (const auto& c : clients_) ::close(c.upstream);
  }
  UDPDelayRelay(const UDPDelayRelay&) = delete;
  UDPDelayRelay& operator=(const UDPDelayRelay&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct client {
    sockaddr_in addr{};
    int upstream = -1;  // connected to the target
  };
  struct datagram {
    Clock::time_point due;
    std::string bytes;
    int via = -1;
    sockaddr_in to{};  // toward a client; the target's socket is connected
  };

  int upstreamFor(const sockaddr_in& from) {
    for (const auto& c : clients_) {
      if (c.addr.sin_addr.s_addr == from.sin_addr.s_addr && c.addr.sin_port == from.sin_port) return c.upstream;
    }
    client c{from, ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    sockaddr_in to = relay::loopback(target_);
    ::connect(c.upstream, reinterpret_cast<sockaddr*>(&to), sizeof to);
    clients_.push_back(c);
    return c.upstream;
  }
  void run() {
    char buf[65536];
    while (!stop_) {
      const auto due = Clock::now() + delay_;
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        queue_.push_back(datagram{due, std::string(buf, static_cast<std::size_t>(n)), upstreamFor(from), {}});
      }
      for (const auto& c : clients_) {
        for (;;) {
          const ssize_t n = ::recv(c.upstream, buf, sizeof buf, MSG_DONTWAIT);
          if (n < 0) break;
          queue_.push_back(datagram{due, std::string(buf, static_cast<std::size_t>(n)), front_, c.addr});
        }
      }
      const auto now = Clock::now();
      while (!queue_.empty() && queue_.front().due <= now) {
        const datagram& d = queue_.front();
        if (d.via == front_) {
          ::sendto(front_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
        } else {
          ::send(d.via, d.bytes.data(), d.bytes.size(), 0);
        }
        queue_.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const std::uint16_t target_;
  const std::chrono::milliseconds delay_;
  int front_ = -1;
  std::uint16_t port_ = 0;
  std::vector<client> clients_;
  std::deque<datagram> queue_;  // in the order due: every datagram waits as long
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvane::base::testing
