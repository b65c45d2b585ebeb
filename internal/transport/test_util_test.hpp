// Test helpers: a throwaway PKI made with the openssl command, an io_context
// with a few threads, and child processes (openssl s_client / s_server).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "internal/base/delay_relay_for_test.hpp"
#include "internal/base/error.hpp"
#include "internal/base/tools_for_test.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport::testing {

namespace fs = std::filesystem;

inline int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Keys and certificates:
//   ca.pem / ca.key      the hub's self-signed carrier CA, also its server
//                        certificate (hub.test, 127.0.0.1)
//   hub.key              ca.key relabelled as our node key
//   edge.pem / edge.key  an edge client certificate under the CA (edge.nkey relabelled)
//   hub2.pem             a server certificate under the CA with another key (hub2.key/.nkey)
//   other.pem            another CA; rogue.pem / rogue.key a client under it (rogue.nkey)
class PKI {
 public:
  static const PKI& Get() {
    static PKI pki;
    return pki;
  }
  ~PKI() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  fs::path Path(const std::string& name) const { return dir / name; }

  TLSConfig Hub() const {
    TLSConfig c;
    c.CertificateFile = Path("ca.pem");
    c.PrivateKeyFile = Path("hub.nkey");
    c.CAFile = Path("ca.pem");
    return c;
  }
  TLSConfig Edge() const {
    TLSConfig c;
    c.CertificateFile = Path("edge.pem");
    c.PrivateKeyFile = Path("edge.nkey");
    c.CAFile = Path("ca.pem");
    c.ServerName = "hub.test";
    return c;
  }
  TLSConfig Rogue() const {
    TLSConfig c = Edge();
    c.CertificateFile = Path("rogue.pem");
    c.PrivateKeyFile = Path("rogue.nkey");
    return c;
  }
  // Dials running at once ask for the same pin: the DER file is written
  // once, under the lock, and its pin kept.
  PeerPin PinOf(const std::string& certPEM) const {
    std::lock_guard lock(pinsMu_);
    if (auto it = pins_.find(certPEM); it != pins_.end()) return it->second;
    std::string der = Path(certPEM + ".der");
    EXPECT_EQ(sh("openssl x509 -in " + Path(certPEM).string() + " -outform DER -out " + der), 0);
    auto bytes = readFile(der);
    auto pin = PinOfCertificate(base::AsBytes(bytes));
    EXPECT_TRUE(pin.has_value());
    pins_.emplace(certPEM, *pin);
    return *pin;
  }

 private:
  mutable std::mutex pinsMu_;
  mutable std::map<std::string, PeerPin> pins_;

  PKI() {
    char tmpl[] = "/tmp/korvane-transport-pki-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string d = dir.string();
    auto key = [&](const std::string& name) {
      EXPECT_EQ(sh("openssl genpkey -algorithm ed25519 -out " + d + "/" + name + ".key"), 0);
      std::string pem = readFile(dir / (name + ".key"));
      for (auto label : {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----"}) {
        std::string l = label;
        auto at = pem.find(l);
        if (at != std::string::npos) pem.replace(at, l.size(), l.substr(0, l.size() - 16) + "KORVANE ED25519 PRIVATE KEY-----");
      }
      writeFile(dir / (name + ".nkey"), pem);
    };
    auto selfSigned = [&](const std::string& name, const std::string& cn) {
      key(name);
      EXPECT_EQ(sh("openssl req -x509 -new -key " + d + "/" + name + ".key -subj /CN=" + cn +
                   " -days 30 -addext subjectAltName=DNS:hub.test,IP:127.0.0.1"
                   " -addext basicConstraints=critical,CA:TRUE,pathlen:0"
                   " -addext keyUsage=critical,digitalSignature,keyCertSign"
                   " -addext extendedKeyUsage=serverAuth,clientAuth -out " + d + "/" + name + ".pem"),
                0);
    };
    auto issued = [&](const std::string& name, const std::string& ca, const std::string& ext) {
      key(name);
      writeFile(dir / (name + ".ext"), ext);
      EXPECT_EQ(sh("openssl req -new -key " + d + "/" + name + ".key -subj /CN=" + name + " -out " + d + "/" + name +
                   ".csr"),
                0);
      EXPECT_EQ(sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" +
                   ca + ".key -set_serial 7 -days 30 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name +
                   ".pem"),
                0);
    };
    const std::string client =
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n"
        "subjectAltName=URI:korvane://pair/p1/edge\n";
    const std::string server =
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:hub.test,IP:127.0.0.1\n";
    selfSigned("ca", "hub");
    fs::copy_file(dir / "ca.nkey", dir / "hub.nkey");
    issued("edge", "ca", client);
    issued("hub2", "ca", server);
    selfSigned("other", "other");
    issued("rogue", "other", client);
  }
};

// An io_context run by a few threads for the life of the fixture.
class IO {
 public:
  explicit IO(int threads = 3) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IO() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }

  // Runs a coroutine on the pool and waits for its result.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io_, std::move(a), [&p](std::exception_ptr e, T v) {
      if (e) {
        p.set_exception(e);
      } else {
        p.set_value(std::move(v));
      }
    });
    return f.get();
  }
  // Starts a coroutine; its result arrives through the future.
  template <typename T>
  std::future<T> Start(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(io_, std::move(a), [p](std::exception_ptr e, T v) {
      if (e) {
        p->set_exception(e);
      } else {
        p->set_value(std::move(v));
      }
    });
    return f;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A child process with its standard input and output (stderr merged) on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    CloseStdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  void Write(const std::string& s) { EXPECT_EQ(::write(stdin_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Reads output until `needle` appears, end of output or the timeout; returns what was read.
  std::string ReadUntil(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(stdout_, &fds);
      timeval tv{0, 50000};
      if (::select(stdout_ + 1, &fds, nullptr, nullptr, &tv) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return out_;
  }
  // Waits for the exit status (-1 when killed).
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int status_ = -1;
  std::string out_;
};

// A plain TCP connection from `source` (an address of 127/8) that sends nothing.
inline int silentConnect(const std::string& source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  return fd;
}

// Polls `cond` until it holds or `limit` passes.
template <typename F>
inline bool eventually(F cond, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// How long until the peer closes `fd` (nullopt if it stays open for `limit`).
inline std::optional<std::chrono::steady_clock::duration> timeToClose(int fd, std::chrono::steady_clock::duration limit) {
  auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  if (::poll(&p, 1, ms) <= 0) return std::nullopt;
  char c;
  if (::recv(fd, &c, 1, 0) > 0) return std::nullopt;  // it spoke instead
  return std::chrono::steady_clock::now() - start;
}

// Whether the peer closes `fd` within `limit`, reading and dropping
// whatever it sends first.
inline bool closedWithin(int fd, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (char buf[4096];;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// A TCP listener on 127.0.0.1 whose connections the kernel completes and
// nobody ever answers: a silent hub or proxy.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Whether the listening TCP socket on `port` of 127.0.0.1 has taken every
// connection the kernel completed for it (its accept queue, the receive
// queue /proc/net/tcp shows for a listening socket, is empty).
inline bool acceptQueueEmpty(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues;
    f >> sl >> local >> remote >> state >> queues;
    const auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
  }
  return false;
}

// How many established connections have their local end on `port` of
// 127.0.0.1: a listener's side of the connections it took (/proc/net/tcp).
inline int establishedOn(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state;
    f >> sl >> local >> remote >> state;
    const auto colon = local.rfind(':');
    if (state == "01" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

// A long path for an edge: see base/delay_relay_for_test.hpp.
using base::testing::DelayRelay;

// A port of 127.0.0.1 that was free a moment ago, for a peer program that
// cannot listen on port 0 and report the port it got.
inline std::uint16_t freePort() { return korvane::testing::unusedPort(korvane::testing::kTCPPort); }

// Sets an environment variable for one scope (no other thread may read the
// environment meanwhile).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The independent WebSocket peer (python3-websockets) with `args`.
inline std::vector<std::string> wsPeer(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(KORVANE_SOURCE_DIR) +
                                                           "/internal/transport/testdata/ws_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs a command, standard error merged, and returns its exit status and output.
inline std::pair<int, std::string> run(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  Child c(argv);
  c.CloseStdin();
  std::string out = c.ReadUntil("\x01never\x01", timeout);
  return {c.Wait(), out};
}

// Reads until `n` bytes or the end; returns what arrived.
inline asio::awaitable<std::string> readN(Carrier& c, std::size_t n) {
  std::string got;
  std::uint8_t buf[4096];
  while (got.size() < n) {
    auto r = co_await c.ReadSome(std::span(buf, std::min(sizeof buf, n - got.size())));
    if (!r) break;
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  co_return got;
}

inline asio::awaitable<base::Result<void>> writeText(Carrier& c, std::string s) {
  asio::const_buffer b(s.data(), s.size());
  co_return co_await c.WriteAll(std::span(&b, 1));
}

// The next carrier `l` accepts, as a coroutine a test starts beside its dial.
template <class L>
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> acceptOne(
    L& l, base::Context ctx = base::Context::Background()) {
  co_return co_await l.Accept(ctx);
}

// How many connections a listener of a TCP kind takes: handshakes (tls) or
// open connections (the HTTP-based kinds) in all and from one address; 0
// keeps the kind's default.
struct KindLimits {
  int slots = 0;
  int perAddress = 0;
};

// A listener of `kind` ("tls", "quic", "wss", "ws_inner_tls" or
// "split_https") on 127.0.0.1 with the hub's material and `pins`, and a dial
// to it with `edge` and its pins (started, or run to its end).
// Not a kind of the system: split_https dialled as an edge of the release
// before dialled it, uploads on the download's connection.
inline constexpr std::string_view kSplitHTTPSOneConnection = "split_https/one_connection";
std::unique_ptr<Listener> listenKind(IO& io, const std::string& kind, std::vector<PeerPin> pins = {},
                                     KindLimits limits = {});
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> startDialKind(std::string kind, std::uint16_t port,
                                                                     TLSConfig edge, std::vector<PeerPin> pins = {});
base::Result<std::unique_ptr<Carrier>> dialKind(IO& io, const std::string& kind, const Listener& l,
                                                const TLSConfig& edge, std::vector<PeerPin> pins = {});

// The WebSocket upgrade an edge sends to a WS-inner-TLS listener.
std::string wsInnerUpgradeRequest();
// One binary WebSocket message from a client (masked, with a mask of zeros,
// which leaves the payload as it is).
std::string wsClientBinaryFrame(const std::string& payload);

// A carrier pair of `kind`: the edge's dialed, the hub's accepted.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Carrier> edge, hub;
};
Pair makePair(IO& io, const std::string& kind);

}  // namespace korvane::transport::testing
