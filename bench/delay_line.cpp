// A TCP delay line for benchmarks: accepts connections, connects each to the
// target and forwards the bytes of both directions after a fixed one-way
// delay. The kernel here has no netem, so this stands in for a long link.
//
//   delay_line --listen HOST:PORT --target HOST:PORT --delay-ms N [--window BYTES]
//              [--pace-up BYTES_PER_S] [--pace-down BYTES_PER_S]
//
// It prints "listening HOST:PORT" once it accepts (port 0 picks a free one)
// and runs until it is killed.
//
// A relay ends the TCP connection on each side, so the sender's kernel sees
// its acknowledgements at once, not a round trip later: without a bound, a
// sender would put any amount of data "on the wire" and the delay would cost
// it nothing. The link is therefore modelled as a TCP path would be: at most
// `--window` bytes of one direction are in flight, and a byte leaves the
// flight one delay after it was delivered (its acknowledgement travelling
// back). A sender then gets at most window / round trip, as over a real path
// whose TCP window is that size. There is no rate limit besides that: the
// bytes go out as fast as the receiving side takes them. 0 means no window.
// Connection set-up itself is not delayed.
//
// A pace makes a slow link instead: the direction from the connecting side to
// the target (up) or back (down) takes at most that many bytes a second from
// its sender, a twentieth of a second's worth at a time, and the socket it
// reads keeps a 16 KiB receive buffer, so what the sender sends beyond that
// waits in its own buffers, as behind a slow link.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_sockets.hpp"

namespace {

using bench_sockets::boundAddress;
using bench_sockets::noDelay;

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "delay_line: %s\n", what.c_str());
  std::exit(1);
}

struct HostPort {
  std::string host;
  std::string port;
};

HostPort splitHostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) die("address " + text + " has no port");
  return {text.substr(0, colon), text.substr(colon + 1)};
}

addrinfo* resolve(const HostPort& a, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &res); rc != 0) {
    die("resolve " + a.host + ":" + a.port + ": " + ::gai_strerror(rc));
  }
  return res;
}

// One direction of one connection: a reader that takes bytes in as long as
// the window allows and stamps them with their delivery time, and a writer
// that delivers them at that time and returns their window share one delay
// later.
class Direction {
 public:
  Direction(int in, int out, Clock::duration delay, std::size_t window, std::size_t pace)
      : in_(in), out_(out), delay_(delay), window_(window), pace_(pace) {}

  // Returns when the input has ended or failed.
  void ReadLoop() {
    std::vector<char> buf(256 * 1024);
    const auto start = Clock::now();
    std::size_t taken = 0;
    for (;;) {
      std::size_t room = buf.size();
      if (pace_ != 0) {
        // Not ahead of the pace: each read waits for its turn.
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(
                                                  static_cast<double>(taken) * 1e6 / static_cast<double>(pace_))));
        room = std::max<std::size_t>(pace_ / 20, 1);
      }
      if (window_ != 0) {
        std::unique_lock lock(mu_);
        for (;;) {
          settleCredits(Clock::now());
          if (aborted_ || inFlight_ < window_) break;
          if (credits_.empty()) {
            cv_.wait(lock);
          } else {
            cv_.wait_until(lock, credits_.front().first);
          }
        }
        if (aborted_) return;
        room = std::min(room, window_ - inFlight_);
      }
      ssize_t n = ::recv(in_, buf.data(), room, 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        queue_.push_back(Chunk{Clock::now() + delay_, {}, n == 0});
        if (n < 0) aborted_ = true;
        cv_.notify_all();
        return;
      }
      queue_.push_back(Chunk{Clock::now() + delay_, std::vector<char>(buf.data(), buf.data() + n), false});
      inFlight_ += static_cast<std::size_t>(n);
      taken += static_cast<std::size_t>(n);
      cv_.notify_all();
    }
  }

  // Returns true when the input ended cleanly and everything was delivered.
  bool WriteLoop() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return aborted_ || !queue_.empty(); });
        if (aborted_) return false;
        while (!aborted_ && Clock::now() < queue_.front().due) cv_.wait_until(lock, queue_.front().due);
        if (aborted_) return false;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      if (c.data.empty()) {
        if (!c.end) return false;
        ::shutdown(out_, SHUT_WR);
        return true;
      }
      std::size_t off = 0;
      while (off < c.data.size()) {
        ssize_t n = ::send(out_, c.data.data() + off, c.data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      if (window_ != 0) {
        std::lock_guard lock(mu_);
        credits_.emplace_back(Clock::now() + delay_, c.data.size());
        cv_.notify_all();
      }
    }
  }

  void Abort() {
    std::lock_guard lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::vector<char> data;  // empty: the input ended (end) or failed (!end)
    bool end = false;
  };

  void settleCredits(Clock::time_point now) {
    while (!credits_.empty() && credits_.front().first <= now) {
      inFlight_ -= credits_.front().second;
      credits_.pop_front();
    }
  }

  const int in_, out_;
  const Clock::duration delay_;
  const std::size_t window_;
  const std::size_t pace_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  std::deque<std::pair<Clock::time_point, std::size_t>> credits_;
  std::size_t inFlight_ = 0;
  bool aborted_ = false;
};

// Both directions of one accepted connection; the sockets close when the
// last of its four threads is done.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(int client, int target, Clock::duration delay, std::size_t window, std::size_t paceUp, std::size_t paceDown)
      : client_(client),
        target_(target),
        up_(client, target, delay, window, paceUp),
        down_(target, client, delay, window, paceDown) {}
  ~Link() {
    ::close(client_);
    ::close(target_);
  }

  void Start() {
    auto self = shared_from_this();
    std::thread([self] { self->up_.ReadLoop(); }).detach();
    std::thread([self] { self->down_.ReadLoop(); }).detach();
    std::thread([self] { self->finish(self->up_.WriteLoop()); }).detach();
    std::thread([self] { self->finish(self->down_.WriteLoop()); }).detach();
  }

 private:
  // A direction that failed takes the whole connection down, as a reset would.
  void finish(bool clean) {
    if (clean) return;
    up_.Abort();
    down_.Abort();
    ::shutdown(client_, SHUT_RDWR);
    ::shutdown(target_, SHUT_RDWR);
  }

  const int client_, target_;
  Direction up_, down_;
};

// What a paced direction reads from stays small, so that its sender waits.
void smallReceiveBuffer(int fd) {
  const int size = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int connectTo(addrinfo* target, bool paced) {
  for (addrinfo* a = target; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (paced) smallReceiveBuffer(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, target;
  long delayMs = -1;
  long long window = 0, paceUp = 0, paceDown = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") {
      listen = v;
    } else if (k == "--target") {
      target = v;
    } else if (k == "--delay-ms") {
      delayMs = std::strtol(v.c_str(), nullptr, 10);
    } else if (k == "--window") {
      window = std::strtoll(v.c_str(), nullptr, 10);
    } else if (k == "--pace-up") {
      paceUp = std::strtoll(v.c_str(), nullptr, 10);
    } else if (k == "--pace-down") {
      paceDown = std::strtoll(v.c_str(), nullptr, 10);
    } else {
      die("unknown option " + k);
    }
  }
  if (listen.empty() || target.empty() || delayMs < 0 || window < 0 || paceUp < 0 || paceDown < 0 || argc % 2 == 0) {
    die("usage: delay_line --listen HOST:PORT --target HOST:PORT --delay-ms N [--window BYTES] "
        "[--pace-up BYTES_PER_S] [--pace-down BYTES_PER_S]");
  }
  ::signal(SIGPIPE, SIG_IGN);

  addrinfo* la = resolve(splitHostPort(listen), true);
  int lfd = ::socket(la->ai_family, la->ai_socktype | SOCK_CLOEXEC, la->ai_protocol);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (paceUp != 0) smallReceiveBuffer(lfd);  // accepted sockets take it
  if (lfd < 0 || ::bind(lfd, la->ai_addr, la->ai_addrlen) != 0 || ::listen(lfd, 1024) != 0) {
    die("listen on " + listen + ": " + std::strerror(errno));
  }
  ::freeaddrinfo(la);
  addrinfo* ta = resolve(splitHostPort(target), false);

  std::printf("listening %s\n", boundAddress(lfd).c_str());
  std::fflush(stdout);

  const auto delay = std::chrono::milliseconds(delayMs);
  for (;;) {
    int client = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      die(std::string("accept: ") + std::strerror(errno));
    }
    std::thread([client, ta, delay, window, paceUp, paceDown] {
      int t = connectTo(ta, paceDown != 0);
      if (t < 0) {
        ::close(client);
        return;
      }
      noDelay(client);
      noDelay(t);
      std::make_shared<Link>(client, t, delay, static_cast<std::size_t>(window), static_cast<std::size_t>(paceUp),
                             static_cast<std::size_t>(paceDown))
          ->Start();
    }).detach();
  }
}
