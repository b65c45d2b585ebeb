// Test helpers: a throwaway PKI made with the openssl command, an io_context
// with a few threads, and child processes (openssl s_client / s_server).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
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

#include "internal/base/error.hpp"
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
  PeerPin PinOf(const std::string& certPEM) const {
    std::string der = Path(certPEM + ".der");
    EXPECT_EQ(sh("openssl x509 -in " + Path(certPEM).string() + " -outform DER -out " + der), 0);
    auto bytes = readFile(der);
    auto pin = PinOfCertificate(base::AsBytes(bytes));
    EXPECT_TRUE(pin.has_value());
    return *pin;
  }

 private:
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

// Polls `cond` until it holds or `limit` passes.
template <typename F>
bool eventually(F cond, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A listener of `kind` ("tls" or "quic") on 127.0.0.1 with the hub's
// material and `pins`, and a dial to it with `edge` and its pins.
std::unique_ptr<Listener> listenKind(IO& io, const std::string& kind, std::vector<PeerPin> pins = {});
base::Result<std::unique_ptr<Carrier>> dialKind(IO& io, const std::string& kind, const Listener& l,
                                                const TLSConfig& edge, std::vector<PeerPin> pins = {});

// A carrier pair of `kind`: the edge's dialed, the hub's accepted.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Carrier> edge, hub;
};
Pair makePair(IO& io, const std::string& kind);

}  // namespace korvane::transport::testing
