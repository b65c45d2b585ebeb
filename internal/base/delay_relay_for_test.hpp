// A relay that stands for a long path in tests (there is no netem here).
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
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::base::testing {

// A TCP relay on 127.0.0.1 that stands for a long path (there is no netem
// here): it takes each connection at once and dials `port` of 127.0.0.1
// `delay` later, and holds every byte, and the end of each direction, for
// `delay` before it passes it on. A client's round trip through it is
// 2 x `delay`; the listener behind it sees a loopback peer (its kernel's
// round-trip estimate stays that of loopback). With `inFlight` each
// direction holds at most that many bytes at once: a slow path, at most
// `inFlight` per `delay`, before which what a sender sends waits in its own
// buffers. One thread drives it.
class DelayRelay {
 public:
  DelayRelay(std::uint16_t port, std::chrono::milliseconds delay, std::size_t inFlight = 0)
      : target_(port), delay_(delay), inFlight_(inFlight) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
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
    std::vector<piece> queue;  // in the order due
    std::size_t held = 0;      // bytes in the queue
    bool ended = false;        // the end has been passed on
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

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Reads what `from` has; false once it has ended (the end is queued).
  void pull(int from, direction& d, bool& ended) {
    char buf[16384];
    for (;;) {
      std::size_t room = sizeof buf;
      if (inFlight_ > 0) room = std::min(room, inFlight_ - std::min(inFlight_, d.held));
      if (room == 0) return;
      const ssize_t n = ::recv(from, buf, room, MSG_DONTWAIT);
      if (n > 0) {
        d.queue.push_back(piece{Clock::now() + delay_, std::string(buf, static_cast<std::size_t>(n))});
        d.held += static_cast<std::size_t>(n);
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
      d.queue.erase(d.queue.begin());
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
          sockaddr_in to = loopback(target_);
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
        if (!l.readEnded[0]) pull(l.client, l.toUpstream, l.readEnded[0]);
        if (l.connected && !l.readEnded[1]) pull(l.upstream, l.toClient, l.readEnded[1]);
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
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::vector<link> links_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvane::base::testing
