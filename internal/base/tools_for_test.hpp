// Test helpers for real outside tools: a child process with its output in a
// file, a private temporary directory, random payloads and free loopback
// ports.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

extern char** environ;

namespace korvane::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-fwd-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// A child process with stdout and stderr in one file. It inherits no other
// descriptor (Asio opens its sockets without close-on-exec): a listener of
// the test must not stay open in a tool that outlives it. It leads a process
// group of its own, and the end of the Child kills that group: a tool that
// forks (socat's fork option) leaves no process behind.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out) : out_(out) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(-pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }
  // The exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit) {
    if (done_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string Output() const { return readFile(out_); }
  bool Started() const { return pid_ > 0; }
  void Signal(int sig) {
    if (pid_ > 0 && !done_) ::kill(pid_, sig);
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  bool done_ = false;
  int status_ = -1;
};

enum PortKinds { kTCPPort = 1, kUDPPort = 2 };

// Whether a socket of `type` could bind `port` on every IPv4 address now.
inline bool portBindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Holds, for this process's life, a claim on `port` against every other test
// process: an exclusive lock on a file named for the port in a directory all
// test processes share. The lock goes with the process, however it ends.
inline bool claimPortAcrossProcesses(std::uint16_t port) {
  // One fixed directory whatever TMPDIR a test sets, so that every test
  // process meets every other's claims.
  const fs::path dir = "/tmp/korvane-test-ports";
  ::mkdir(dir.c_str(), 0700);
  const auto file = dir / std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;  // no claims to be had here: this process's own draws stay distinct
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: it is the claim
}

// A port that no socket of `kinds` held a moment ago, released for a program
// to bind. It is drawn at random from below the kernel's ephemeral range:
// connect() and bind() to port 0 never hand those out. Every port drawn is
// distinct from every other drawn in this process and in every test process
// running beside it (each claims its ports, above), so a test that draws
// several gets several, and while the caller gets round to binding one, no
// other test can be handed it.
inline std::uint16_t unusedPort(int kinds) {
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  constexpr int kFrom = 10000;
  // No room below the ephemeral range: any port, checked all the same.
  const int kTo = ephemeralLow > kFrom + 1000 ? ephemeralLow - 1 : 65535;
  static std::mutex mu;
  static std::set<std::uint16_t> drawn;
  const std::lock_guard lock(mu);
  thread_local std::mt19937 rng(std::random_device{}());
  for (;;) {
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(kFrom, kTo)(rng));
    if (drawn.contains(port)) continue;
    if ((kinds & kTCPPort) != 0 && !portBindable(SOCK_STREAM, port)) continue;
    if ((kinds & kUDPPort) != 0 && !portBindable(SOCK_DGRAM, port)) continue;
    if (!claimPortAcrossProcesses(port)) continue;
    drawn.insert(port);
    return port;
  }
}

// An unused port of the kind given (see unusedPort).
template <typename Proto>
std::uint16_t freePort(Proto proto) {
  return unusedPort(proto.type() == SOCK_STREAM ? kTCPPort : kUDPPort);
}

}  // namespace korvane::testing
