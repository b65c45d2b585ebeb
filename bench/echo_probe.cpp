// The echo target and the probes of the end-to-end benchmark (bench/e2e).
//
//   echo_probe serve --listen HOST:PORT [--threads N]
//       echoes every byte back; prints "listening HOST:PORT" once it accepts.
//   echo_probe rtt --target HOST:PORT [--count N]
//       1-byte round trips on one open connection: "median_us X p99_us Y".
//   echo_probe rate --target HOST:PORT [--seconds S] [--workers W]
//       connect, 1-byte echo, close, as often as it goes: "conns_per_s X failures F".
//   echo_probe idle --target HOST:PORT --count N
//       opens N connections, each checked with a 1-byte echo, prints
//       "opened N", holds them until SIGUSR1, checks every one echoes again,
//       prints "echoed M of N" and exits 0 only when M == N.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/plain_sockets.hpp"

namespace {

using bench_sockets::boundAddress;
using bench_sockets::noDelay;

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "echo_probe: %s\n", what.c_str());
  std::exit(1);
}

sockaddr_storage parseAddress(const std::string& text, socklen_t& len) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) die("address " + text + " has no port");
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) die("address " + text + " is not numeric");
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return ss;
}

void raiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// A blocking connection with a receive time limit, or -1.
int dial(const sockaddr_storage& ss, socklen_t len) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

bool echoOnce(int fd) {
  char c = 'x';
  if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
  char r = 0;
  return ::recv(fd, &r, 1, 0) == 1 && r == c;
}

// ---- serve ----

void serveLoop(int lfd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = lfd}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  // Bytes read but not yet written back, per connection; a connection with
  // some waits for room to write before it reads again.
  std::unordered_map<int, std::string> pending;
  std::vector<epoll_event> events(256);
  std::vector<char> buf(64 * 1024);
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    pending.erase(fd);
    ::close(fd);
  };
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) {
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            break;
          }
          noDelay(c);
          epoll_event cev{EPOLLIN | EPOLLRDHUP, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      std::string& out = pending[fd];
      if (!out.empty()) {  // writable again
        ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          drop(fd);
          continue;
        }
        if (w > 0) out.erase(0, static_cast<std::size_t>(w));
        if (out.empty()) {
          epoll_event cev{EPOLLIN | EPOLLRDHUP, {.fd = fd}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
        }
        continue;
      }
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r == 0 || (r < 0 && errno != EAGAIN)) {
        drop(fd);
        continue;
      }
      if (r < 0) continue;
      ssize_t w = ::send(fd, buf.data(), static_cast<std::size_t>(r), MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN) {
        drop(fd);
        continue;
      }
      if (w < r) {
        out.assign(buf.data() + std::max<ssize_t>(w, 0), buf.data() + r);
        epoll_event cev{EPOLLOUT, {.fd = fd}};
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      } else {
        pending.erase(fd);
      }
    }
  }
}

int serve(const std::string& listen, int threads) {
  socklen_t len = 0;
  sockaddr_storage ss = parseAddress(listen, len);
  std::vector<int> listeners;
  for (int i = 0; i < threads; ++i) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4096) != 0) {
      die("listen on " + listen + ": " + std::strerror(errno));
    }
    if (i == 0) ss = parseAddress(boundAddress(fd), len);  // the others join the port the first one got
    listeners.push_back(fd);
  }
  std::printf("listening %s\n", boundAddress(listeners[0]).c_str());
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (int fd : listeners) workers.emplace_back(serveLoop, fd);
  for (auto& t : workers) t.join();
  return 0;
}

// ---- probes ----

int rtt(const std::string& target, int count) {
  socklen_t len = 0;
  auto ss = parseAddress(target, len);
  int fd = dial(ss, len);
  if (fd < 0) die("connect " + target + ": " + std::strerror(errno));
  for (int i = 0; i < 200; ++i) {
    if (!echoOnce(fd)) die("echo through " + target + " failed");
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    if (!echoOnce(fd)) die("echo through " + target + " failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
  std::printf("median_us %.1f p99_us %.1f\n", at(0.5), at(0.99));
  return 0;
}

int rate(const std::string& target, double seconds, int workers) {
  socklen_t len = 0;
  auto ss = parseAddress(target, len);
  std::atomic<long> done{0}, failed{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&] {
      while (Clock::now() < end) {
        int fd = dial(ss, len);
        bool ok = fd >= 0 && echoOnce(fd);
        if (fd >= 0) ::close(fd);
        (ok ? done : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("conns_per_s %.0f failures %ld\n", static_cast<double>(done.load()) / took, failed.load());
  return done.load() > 0 ? 0 : 1;
}

int idle(const std::string& target, int count) {
  raiseDescriptorLimit();
  // SIGUSR1 is taken with sigwait, so it must be blocked before it can arrive.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, nullptr);

  socklen_t len = 0;
  auto ss = parseAddress(target, len);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = dial(ss, len);
    if (fd < 0 || !echoOnce(fd)) {
      std::printf("opened %d of %d: connection %d failed: %s\n", i, count, i + 1, std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("opened %d\n", count);
  std::fflush(stdout);
  int sig = 0;
  ::sigwait(&usr1, &sig);

  // Every connection is asked at once, then every answer is read.
  int echoed = 0;
  std::vector<bool> sent(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    char c = 'y';
    sent[i] = ::send(fds[i], &c, 1, MSG_NOSIGNAL) == 1;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    char r = 0;
    if (sent[i] && ::recv(fds[i], &r, 1, 0) == 1 && r == 'y') ++echoed;
    ::close(fds[i]);
  }
  std::printf("echoed %d of %d\n", echoed, count);
  return echoed == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: echo_probe serve|rtt|rate|idle --OPTION VALUE ...");
  std::string mode = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (argc % 2 != 0) die("every option takes a value");
  auto get = [&](const std::string& k, const std::string& def) { return opt.count(k) ? opt[k] : def; };
  ::signal(SIGPIPE, SIG_IGN);
  if (mode == "serve") return serve(get("--listen", "127.0.0.1:0"), std::stoi(get("--threads", "1")));
  std::string target = get("--target", "");
  if (target.empty()) die(mode + " needs --target HOST:PORT");
  if (mode == "rtt") return rtt(target, std::stoi(get("--count", "5000")));
  if (mode == "rate") return rate(target, std::stod(get("--seconds", "3")), std::stoi(get("--workers", "4")));
  if (mode == "idle") return idle(target, std::stoi(get("--count", "10000")));
  die("unknown mode " + mode);
}
