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
//   echo_probe check --target HOST:PORT [--seconds S] [--workers W] [--bytes N] [--report R]
//       each worker sends a known byte sequence through one connection at a
//       time (between 1 KiB and N bytes, log-uniform), reads the echo back
//       and compares every byte, then closes and dials again; prints
//       "t T checked_bytes B conns C failures F mismatches M" every R
//       seconds and at the end (after --seconds, or at SIGTERM), and exits 1
//       when any byte differed or nothing was checked. A failure is a
//       connection refused, reset or silent for 30 s; a mismatch is a byte
//       that came back wrong.
//   echo_probe hold --target HOST:PORT --count N [--seconds S] [--source IP]
//       keeps N connections open that send nothing, dialling again whenever
//       the other side closes one; prints "held N reopened K" at the end.
//   echo_probe garbage --target HOST:PORT [--seconds S] [--workers W] [--source IP]
//       each worker connects, sends 1 to 4096 random bytes, waits up to a
//       second for the other side to close, closes and goes again; prints
//       "garbage_conns K" at the end.
//   echo_probe stall --target HOST:PORT --count N [--bytes B] [--seconds S]
//       users who do not read: opens N connections with a 4 KiB receive
//       buffer, sends B bytes (1 MiB) on each as far as the far side takes
//       them, and reads one byte a second from each; prints "stalling N"
//       once all are open, and "still open K of N" after S seconds (an hour)
//       or at SIGTERM.
//   echo_probe transfer --target HOST:PORT [--bytes N] [--patience S]
//       sends N bytes (16 MiB) through one connection while reading the echo
//       back, compares it, and prints "mbytes_per_s X" (N over the time
//       from connect to the last byte back); exits 1 when a byte differed,
//       the connection failed, or nothing came for S seconds (60).
//   echo_probe burst --target HOST:PORT --count N [--bytes B] [--patience S]
//       N users arrive at once: all N connections are dialled together
//       (none waits for another), and each sends its own B bytes (64 KiB)
//       while reading its echo back as fast as it comes, and compares it;
//       prints "whole W of N ms T refused A reset R closed C silent S
//       changed X first_failure WHAT" (T from the first dial to the last
//       user's end; refused: the connection was not made; reset: an error
//       on it; closed: it ended before the echo was whole; silent: nothing
//       moved on it for S seconds (60); changed: a byte came back wrong;
//       WHAT: the earliest failure, or "none") and exits 1 unless every
//       echo came back whole.
// --source binds the connections to that local address (another loopback
// address keeps them apart from a program's own connections).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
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

// The local address connections are bound to (--source); none binds nothing.
struct Source {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Source parseSource(const std::string& ip) {
  Source src;
  if (!ip.empty()) src.ss = parseAddress(ip.find(':') == std::string::npos ? ip + ":0" : "[" + ip + "]:0", src.len);
  return src;
}

// A blocking connection (connect and every read and write limited to 10 s)
// from `from`, or -1.
int dial(const sockaddr_storage& ss, socklen_t len, const Source& from = {}) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (from.len > 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from.ss), from.len) != 0) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

// Blocks `sig` in this thread and the threads it starts from now on, so
// that it waits for sigwait; returns the set holding it.
sigset_t blockSignal(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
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
  const sigset_t usr1 = blockSignal(SIGUSR1);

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

// ---- soak loads ----

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The byte sequence of checked connections: random bytes whose period is a
// prime, read from a starting point of each connection's own, so that bytes
// shifted, repeated or taken from another connection do not compare equal.
// The table repeats its first kCheckReadBytes at its end, so that any read
// starting within the period compares against one contiguous range.
constexpr std::size_t kPatternPeriod = 1048573;
constexpr std::size_t kCheckReadBytes = 256 * 1024;
constexpr std::size_t kCheckWriteBytes = 64 * 1024;

std::vector<std::uint8_t> makePattern() {
  std::vector<std::uint8_t> p(kPatternPeriod + kCheckReadBytes);
  std::mt19937_64 rng(0x6b6f7276616e65ULL);
  for (std::size_t i = 0; i < kPatternPeriod; ++i) p[i] = static_cast<std::uint8_t>(rng());
  std::copy_n(p.begin(), kCheckReadBytes, p.begin() + kPatternPeriod);
  return p;
}

struct CheckTotals {
  std::atomic<long long> bytes{0};
  std::atomic<long> conns{0}, failures{0}, mismatches{0};
};

enum class CheckEnd { Done, Failed, Mismatch, Stopped };

// One checked connection of n bytes starting at `start` of the pattern.
CheckEnd checkOne(int fd, const std::vector<std::uint8_t>& pattern, std::size_t start, std::size_t n,
                  std::mt19937_64& rng, std::vector<std::uint8_t>& buf, CheckTotals& totals,
                  const std::atomic<bool>& stop) {
  std::size_t sent = 0, got = 0;
  auto lastProgress = Clock::now();
  while (got < n) {
    if (stop.load(std::memory_order_relaxed)) return CheckEnd::Stopped;
    pollfd p{fd, static_cast<short>(POLLIN | (sent < n ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 500) < 0 && errno != EINTR) return CheckEnd::Failed;
    if (p.revents == 0) {
      if (Clock::now() - lastProgress > std::chrono::seconds(30)) return CheckEnd::Failed;
      continue;
    }
    if ((p.revents & POLLOUT) != 0 && sent < n) {
      // Writes of varied sizes give the tunnel frames of every size.
      const std::size_t want = std::min<std::size_t>(n - sent, 1 + rng() % kCheckWriteBytes);
      const ssize_t w = ::send(fd, pattern.data() + (start + sent) % kPatternPeriod, want, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return CheckEnd::Failed;
      if (w > 0) sent += static_cast<std::size_t>(w);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - got), 0);
      if (r == 0) return CheckEnd::Failed;  // closed before every byte came back
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return CheckEnd::Failed;
      }
      const auto k = static_cast<std::size_t>(r);
      const std::uint8_t* want = pattern.data() + (start + got) % kPatternPeriod;
      if (std::memcmp(buf.data(), want, k) != 0) {
        std::size_t at = 0;
        while (buf[at] == want[at]) ++at;
        if (totals.mismatches.load() < 10) {
          std::fprintf(stderr, "echo_probe: byte %zu of a %zu-byte connection came back as %u, not %u\n", got + at,
                       n, buf[at], want[at]);
        }
        return CheckEnd::Mismatch;
      }
      got += k;
      totals.bytes.fetch_add(static_cast<long long>(k), std::memory_order_relaxed);
      lastProgress = Clock::now();
    }
  }
  return CheckEnd::Done;
}

int check(const std::string& target, double seconds, int workers, std::size_t maxBytes, double report) {
  // SIGTERM ends the run early, as the end of --seconds does; it is taken
  // with sigtimedwait, so it is blocked before any worker exists.
  const sigset_t term = blockSignal(SIGTERM);
  socklen_t len = 0;
  auto ss = parseAddress(target, len);
  const auto pattern = makePattern();
  maxBytes = std::max<std::size_t>(maxBytes, 1024);
  CheckTotals totals;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&, w] {
      std::mt19937_64 rng(std::random_device{}() ^ (static_cast<std::uint64_t>(w) << 32));
      std::vector<std::uint8_t> buf(kCheckReadBytes);
      // Sizes spread evenly over the orders of magnitude: many short
      // connections and some long transfers.
      std::uniform_real_distribution<double> logSize(std::log(1024.0), std::log(static_cast<double>(maxBytes)));
      while (!stop.load(std::memory_order_relaxed)) {
        const auto n = static_cast<std::size_t>(std::exp(logSize(rng)));
        const std::size_t start = rng() % kPatternPeriod;
        int fd = dial(ss, len);
        if (fd < 0) {
          totals.failures.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        switch (checkOne(fd, pattern, start, n, rng, buf, totals, stop)) {
          case CheckEnd::Done: totals.conns.fetch_add(1, std::memory_order_relaxed); break;
          case CheckEnd::Failed: totals.failures.fetch_add(1, std::memory_order_relaxed); break;
          case CheckEnd::Mismatch: totals.mismatches.fetch_add(1, std::memory_order_relaxed); break;
          case CheckEnd::Stopped: break;
        }
        ::close(fd);
      }
    });
  }
  const auto start = Clock::now();
  const auto end = after(seconds);
  auto print = [&] {
    std::printf("t %.0f checked_bytes %lld conns %ld failures %ld mismatches %ld\n",
                std::chrono::duration<double>(Clock::now() - start).count(), totals.bytes.load(), totals.conns.load(),
                totals.failures.load(), totals.mismatches.load());
    std::fflush(stdout);
  };
  for (auto next = after(report); Clock::now() < end; next = after(report)) {
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(next, end) - Clock::now());
    const timespec ts{static_cast<time_t>(std::max<long long>(wait.count(), 0) / 1000000000),
                      static_cast<long>(std::max<long long>(wait.count(), 0) % 1000000000)};
    if (::sigtimedwait(&term, nullptr, &ts) == SIGTERM) break;
    if (Clock::now() < end) print();
  }
  stop = true;
  for (auto& t : ts) t.join();
  print();
  return totals.mismatches.load() == 0 && totals.bytes.load() > 0 ? 0 : 1;
}

int hold(const std::string& target, int count, double seconds, const Source& from) {
  raiseDescriptorLimit();
  socklen_t len = 0;
  auto ss = parseAddress(target, len);
  const auto end = after(seconds);
  std::vector<pollfd> fds(static_cast<std::size_t>(count), pollfd{-1, POLLIN, 0});
  long reopened = -count;  // the first opening of each is no reopening
  char sink[4096];
  while (Clock::now() < end) {
    bool missing = false;
    for (auto& p : fds) {
      if (p.fd >= 0) continue;
      p.fd = dial(ss, len, from);
      if (p.fd >= 0) ++reopened;
      missing = missing || p.fd < 0;
    }
    for (auto& p : fds) p.revents = 0;
    ::poll(fds.data(), fds.size(), 200);
    bool closed = false;
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      if (::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
      ::close(p.fd);
      p.fd = -1;
      closed = true;
    }
    // A listener that refuses or closes at once would otherwise be dialled
    // in a tight loop.
    if (missing || closed) std::this_thread::sleep_for(std::chrono::milliseconds(missing ? 100 : 20));
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  std::printf("held %d reopened %ld\n", count, std::max(reopened, 0L));
  return 0;
}

int garbage(const std::string& target, double seconds, int workers, const Source& from) {
  socklen_t len = 0;
  auto ss = parseAddress(target, len);
  const auto end = after(seconds);
  std::atomic<long> done{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&, w] {
      std::mt19937_64 rng(std::random_device{}() ^ (static_cast<std::uint64_t>(w) << 32));
      std::vector<char> junk(4096);
      while (Clock::now() < end) {
        int fd = dial(ss, len, from);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        const std::size_t n = 1 + rng() % junk.size();
        for (std::size_t i = 0; i < n; ++i) junk[i] = static_cast<char>(rng());
        if (::send(fd, junk.data(), n, MSG_NOSIGNAL) > 0) {
          pollfd p{fd, POLLIN, 0};
          char sink[4096];
          while (::poll(&p, 1, 1000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
          }
        }
        ::close(fd);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::printf("garbage_conns %ld\n", done.load());
  return 0;
}

// ---- slow readers ----

int stall(const std::string& target, int count, std::size_t bytes, double seconds) {
  raiseDescriptorLimit();
  const sigset_t term = blockSignal(SIGTERM);
  socklen_t len = 0;
  auto ss = parseAddress(target, len);
  std::vector<pollfd> fds;
  std::vector<std::size_t> sent(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // set before connect, so the window it offers stays small
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      die("stall: connection " + std::to_string(i + 1) + " to " + target + ": " + std::strerror(errno));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(pollfd{fd, POLLOUT, 0});
  }
  std::printf("stalling %d\n", count);
  std::fflush(stdout);
  const std::vector<char> junk(64 * 1024, 's');
  const auto end = after(seconds);
  auto nextRead = Clock::now();
  while (Clock::now() < end) {
    for (auto& p : fds) p.revents = 0;
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      auto& p = fds[i];
      if (p.fd < 0 || !(p.revents & POLLOUT)) continue;
      const ssize_t w = ::send(p.fd, junk.data(), std::min(junk.size(), bytes - sent[i]), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent[i] += static_cast<std::size_t>(w);
      if (sent[i] >= bytes) p.events = 0;
    }
    if (Clock::now() >= nextRead) {
      nextRead += std::chrono::seconds(1);
      for (auto& p : fds) {
        char c = 0;
        if (p.fd >= 0 && ::recv(p.fd, &c, 1, MSG_DONTWAIT) == 0) {
          ::close(p.fd);
          p.fd = -1;
        }
      }
    }
    const timespec now{0, 0};
    if (::sigtimedwait(&term, nullptr, &now) == SIGTERM) break;
  }
  int open = 0;
  for (auto& p : fds) {
    if (p.fd >= 0) {
      ++open;
      ::close(p.fd);
    }
  }
  std::printf("still open %d of %d\n", open, count);
  return 0;
}

int transfer(const std::string& target, std::size_t bytes, int patience) {
  socklen_t len = 0;
  auto ss = parseAddress(target, len);
  std::vector<std::uint8_t> data(bytes);
  std::mt19937_64 rng(bytes);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const auto start = Clock::now();
  int fd = dial(ss, len);
  if (fd < 0) die("transfer: connect " + target + ": " + std::strerror(errno));
  // A slow path may leave the echo silent for a while between its bursts.
  timeval tv{patience, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  });
  std::vector<std::uint8_t> back(bytes);
  std::size_t got = 0;
  std::string why = "the connection ended";
  while (got < bytes) {
    const ssize_t r = ::recv(fd, back.data() + got, bytes - got, 0);
    if (r < 0) why = std::strerror(errno);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::shutdown(fd, SHUT_RDWR);  // a writer the far side stopped reading ends too
  writer.join();
  ::close(fd);
  if (got < bytes) {
    die("transfer: " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes came back after " +
        std::to_string(static_cast<int>(took)) + " s: " + why);
  }
  if (back != data) die("transfer: the bytes came back changed");
  std::printf("mbytes_per_s %.2f\n", static_cast<double>(bytes) / 1e6 / took);
  return 0;
}

// ---- a burst of users ----

// How a user of a burst ended; every one but Whole is a failure.
enum class BurstEnd { Whole, Refused, Reset, Closed, Silent, Changed, Count };

struct BurstUser {
  int fd = -1;
  bool connected = false;
  std::size_t start = 0, sent = 0, got = 0;
  Clock::time_point lastProgress;
};

int burst(const std::string& target, int count, std::size_t bytes, int patience) {
  raiseDescriptorLimit();
  const auto n = static_cast<std::size_t>(std::max(count, 0));
  if (bytes == 0 || patience < 1) die("burst: --bytes and --patience must be at least 1");
  rlimit r{};
  // poll takes no more descriptors than the limit allows, and each user holds one.
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY && n + 16 > r.rlim_cur) {
    die("burst: " + std::to_string(n) + " users need as many descriptors; the limit is " + std::to_string(r.rlim_cur));
  }
  socklen_t len = 0;
  auto ss = parseAddress(target, len);
  const auto pattern = makePattern();
  std::vector<BurstUser> users(n);
  std::vector<pollfd> fds(n, pollfd{-1, 0, 0});
  // Each user's bytes start at a place of its own in the pattern, so that
  // another user's bytes do not compare equal.
  std::mt19937_64 rng(0x6275727374ULL);
  std::array<long, static_cast<std::size_t>(BurstEnd::Count)> ended{};
  std::string firstFailure = "none";
  const auto begin = Clock::now();
  auto msSince = [&] {
    return static_cast<long>(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  };
  std::size_t live = n;
  auto end = [&](std::size_t i, BurstEnd how, const std::string& why) {
    BurstUser& u = users[i];
    if (u.fd >= 0) ::close(u.fd);
    u.fd = -1;
    fds[i].fd = -1;
    --live;
    ++ended[static_cast<std::size_t>(how)];
    if (how != BurstEnd::Whole && firstFailure == "none") {
      firstFailure = "user " + std::to_string(i + 1) + " at " + std::to_string(msSince()) + " ms: " + why + " (" +
                     std::to_string(u.sent) + " bytes sent, " + std::to_string(u.got) + " back)";
    }
  };
  // Every connection is on its way before any is served.
  for (std::size_t i = 0; i < n; ++i) {
    BurstUser& u = users[i];
    u.start = rng() % kPatternPeriod;
    u.lastProgress = Clock::now();
    u.fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (u.fd < 0) {
      end(i, BurstEnd::Refused, std::string("socket: ") + std::strerror(errno));
      continue;
    }
    if (::connect(u.fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      end(i, BurstEnd::Refused, std::string("connect: ") + std::strerror(errno));
      continue;
    }
    noDelay(u.fd);
    fds[i] = pollfd{u.fd, POLLOUT, 0};
  }
  std::vector<std::uint8_t> buf(kCheckWriteBytes);
  while (live > 0) {
    for (auto& p : fds) p.revents = 0;
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
      const std::string why = std::string("poll: ") + std::strerror(errno);
      for (std::size_t i = 0; i < n; ++i) {
        if (users[i].fd >= 0) end(i, BurstEnd::Reset, why);
      }
      break;
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      BurstUser& u = users[i];
      const short ev = fds[i].revents;
      if (u.fd < 0) continue;
      if (ev == 0) {
        if (now - u.lastProgress > std::chrono::seconds(patience)) {
          end(i, BurstEnd::Silent, "nothing moved for " + std::to_string(patience) + " s");
        }
        continue;
      }
      if (!u.connected) {
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(u.fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err != 0) {
          end(i, BurstEnd::Refused, std::string("connect: ") + std::strerror(err));
          continue;
        }
        u.connected = true;
        u.lastProgress = now;
      }
      if ((ev & POLLOUT) != 0 && u.sent < bytes) {
        const std::size_t want = std::min(bytes - u.sent, kCheckWriteBytes);
        const ssize_t w = ::send(u.fd, pattern.data() + (u.start + u.sent) % kPatternPeriod, want, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          end(i, BurstEnd::Reset, std::string("send: ") + std::strerror(errno));
          continue;
        }
        if (w > 0) {
          u.sent += static_cast<std::size_t>(w);
          u.lastProgress = now;
        }
      }
      if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(u.fd, buf.data(), std::min(buf.size(), bytes - u.got), 0);
        if (got == 0) {
          end(i, BurstEnd::Closed, "the connection ended");
          continue;
        }
        if (got < 0) {
          if (errno != EAGAIN && errno != EINTR) end(i, BurstEnd::Reset, std::string("recv: ") + std::strerror(errno));
          continue;
        }
        const auto k = static_cast<std::size_t>(got);
        const std::uint8_t* want = pattern.data() + (u.start + u.got) % kPatternPeriod;
        if (std::memcmp(buf.data(), want, k) != 0) {
          std::size_t at = 0;
          while (buf[at] == want[at]) ++at;
          end(i, BurstEnd::Changed, "byte " + std::to_string(u.got + at) + " came back changed");
          continue;
        }
        u.got += k;
        u.lastProgress = now;
        if (u.got == bytes) {
          end(i, BurstEnd::Whole, "");
          continue;
        }
      }
      fds[i].events = static_cast<short>(POLLIN | (u.sent < bytes ? POLLOUT : 0));
    }
  }
  auto of = [&](BurstEnd how) { return ended[static_cast<std::size_t>(how)]; };
  std::printf("whole %ld of %zu ms %ld refused %ld reset %ld closed %ld silent %ld changed %ld first_failure %s\n",
              of(BurstEnd::Whole), n, msSince(), of(BurstEnd::Refused), of(BurstEnd::Reset), of(BurstEnd::Closed),
              of(BurstEnd::Silent), of(BurstEnd::Changed), firstFailure.c_str());
  return of(BurstEnd::Whole) == static_cast<long>(n) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: echo_probe serve|rtt|rate|idle|check|hold|garbage|stall|transfer|burst --OPTION VALUE ...");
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
  if (mode == "check") {
    return check(target, std::stod(get("--seconds", "10")), std::stoi(get("--workers", "4")),
                 std::stoull(get("--bytes", "67108864")), std::stod(get("--report", "10")));
  }
  if (mode == "stall") {
    return stall(target, std::stoi(get("--count", "256")), std::stoull(get("--bytes", "1048576")),
                 std::stod(get("--seconds", "3600")));
  }
  if (mode == "burst") {
    return burst(target, std::stoi(get("--count", "768")), std::stoull(get("--bytes", "65536")),
                 std::stoi(get("--patience", "60")));
  }
  if (mode == "transfer") {
    return transfer(target, std::stoull(get("--bytes", "16777216")), std::stoi(get("--patience", "60")));
  }
  const Source from = parseSource(get("--source", ""));
  if (mode == "hold") return hold(target, std::stoi(get("--count", "100")), std::stod(get("--seconds", "10")), from);
  if (mode == "garbage") {
    return garbage(target, std::stod(get("--seconds", "10")), std::stoi(get("--workers", "2")), from);
  }
  die("unknown mode " + mode);
}
