// Test helper: a hostile crowd without any credential, for the listeners
// that share their slots among unproven connections. Plain sockets, one
// thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace korvane::base::testing {

// Connections from the given loopback source addresses (one per member) to
// 127.0.0.1:`port`, each of which sends its opening (nothing, for a silent
// crowd) and then says nothing more, dropping whatever the listener sends;
// with an `afterUpgrade`, the opening is an HTTP upgrade and `spacing` after
// the listener's answer the member sends `afterUpgrade`. A connection the
// listener cuts comes back after a short pause, as a crowd that means to
// keep its hold does. A connection that fails comes back after the same
// pause.
class HoldingCrowd {
 public:
  using Clock = std::chrono::steady_clock;

  struct Opening {
    std::string first;
    std::chrono::milliseconds spacing{0};
    std::string afterUpgrade;  // sent `spacing` after the listener's answer
  };

  // `perSource` members from each of `sources` addresses `prefix`1,
  // `prefix`2, ...
  static std::vector<std::string> Sources(const std::string& prefix, int sources, int perSource) {
    std::vector<std::string> all;
    for (int s = 0; s < sources; ++s) {
      for (int i = 0; i < perSource; ++i) all.push_back(prefix + std::to_string(1 + s));
    }
    return all;
  }

  // `pause`: how long a member that was cut waits before it comes back.
  HoldingCrowd(std::uint16_t port, const std::vector<std::string>& sources, Opening opening,
               std::chrono::milliseconds pause = std::chrono::milliseconds(50))
      : port_(port), opening_(std::move(opening)), pause_(pause) {
    for (const auto& source : sources) {
      member m;
      m.source = source;
      members_.push_back(std::move(m));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingCrowd() {
    stop_ = true;
    thread_.join();
    for (auto& m : members_) {
      if (m.fd >= 0) ::close(m.fd);
    }
  }
  HoldingCrowd(const HoldingCrowd&) = delete;
  HoldingCrowd& operator=(const HoldingCrowd&) = delete;

  // Whether every member has connected and sent its opening once, within
  // `limit`.
  bool Started(Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    while (opened_ < static_cast<int>(members_.size())) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // How often the listener has cut a member.
  int Cuts() const { return cuts_; }

 private:
  enum class phase { Idle, Connecting, Upgrading, Spacing, Holding };
  struct member {
    std::string source;
    int fd = -1;
    phase at = phase::Idle;
    Clock::time_point next{};  // Idle: when to connect; Spacing: when to send
    std::string answer;
    bool opened = false;
  };

  void cut(member& m) {
    ::close(m.fd);
    m.fd = -1;
    m.at = phase::Idle;
    m.next = Clock::now() + pause_;
    ++cuts_;
  }
  void connect(member& m) {
    m.next = Clock::now() + pause_;
    m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, m.source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port_);
    if (m.fd < 0 || ::bind(m.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(m.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      if (m.fd >= 0) ::close(m.fd);
      m.fd = -1;
      return;
    }
    m.at = phase::Connecting;
  }
  bool send(member& m, const std::string& bytes) {
    return bytes.empty() ||
           ::send(m.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void ready(member& m, short events) {
    if (m.at == phase::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || !send(m, opening_.first)) return cut(m);
      if (!m.opened) {
        m.opened = true;
        ++opened_;
      }
      m.answer.clear();
      m.at = opening_.afterUpgrade.empty() ? phase::Holding : phase::Upgrading;
      return;
    }
    if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    const ssize_t n = ::recv(m.fd, buf, sizeof buf, 0);
    if (n <= 0) return cut(m);
    if (m.at == phase::Upgrading) {
      m.answer.append(buf, static_cast<std::size_t>(n));
      if (m.answer.find("\r\n\r\n") != std::string::npos) {
        m.at = phase::Spacing;
        m.next = Clock::now() + opening_.spacing;
      }
    }
  }
  void run() {
    std::vector<pollfd> fds;
    std::vector<member*> polled;
    while (!stop_) {
      const auto now = Clock::now();
      for (auto& m : members_) {
        if (m.at == phase::Idle && now >= m.next) connect(m);
        if (m.at == phase::Spacing && now >= m.next) {
          if (!send(m, opening_.afterUpgrade)) {
            cut(m);
          } else {
            m.at = phase::Holding;
          }
        }
      }
      fds.clear();
      polled.clear();
      for (auto& m : members_) {
        if (m.fd < 0) continue;
        fds.push_back(pollfd{m.fd, static_cast<short>(m.at == phase::Connecting ? POLLOUT : POLLIN), 0});
        polled.push_back(&m);
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0) ready(*polled[i], fds[i].revents);
      }
    }
  }

  const std::uint16_t port_;
  const Opening opening_;
  const std::chrono::milliseconds pause_;
  std::vector<member> members_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0}, cuts_{0};
  std::thread thread_;
};

}  // namespace korvane::base::testing
