#include "internal/app/common/network_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

namespace korvane::app::common {

NetworkThreads::NetworkThreads(int count) {
  count = std::max(count, 1);
  for (int i = 0; i < count; ++i) {
    // One thread runs each io_context: it may skip the locking that several
    // threads on one io_context would need.
    contexts_.push_back(std::make_unique<OwnedContext>(1));
    // An io_context opens its event loop's descriptors (epoll, its wake-up
    // and timer descriptors) with its first socket or timer. Opened now, they
    // cannot fail later when users have taken every descriptor: a connection
    // accepted onto an io_context that had served nothing yet would
    // otherwise throw out of the accept loop and end the program.
    asio::steady_timer open(*contexts_.back());
  }
}

NetworkThreads::~NetworkThreads() {
  Stop();
  for (auto& io : contexts_) io->shutdown();
}

namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::optional<long long> parseCount(std::string_view text) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// The CPUs one "cpu.max" grants ("<quota> <period>", or "max <period>" for
// none), rounded up: a quota of 1.5 CPUs keeps two threads busy part-time.
std::optional<int> quotaCPUs(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = parseCount(text.substr(0, blank));
  const auto period = parseCount(text.substr(blank + 1));
  if (!quota || !period) return std::nullopt;  // "max", or nothing we understand
  const long long cpus = (*quota + *period - 1) / *period;
  return static_cast<int>(std::min<long long>(cpus, 1 << 20));
}

// The process's cgroup v2 path from its membership file ("0::/a/b").
std::optional<std::string> unifiedPath(const std::string& membership) {
  auto text = readSmallFile(membership);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("0::/")) continue;
    std::string path = line.substr(3);
    // Outside its cgroup namespace a process may see "/../x": nothing under
    // the mount names that.
    if (path.find("/..") != std::string::npos) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace

int NetworkThreads::AllowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

int NetworkThreads::CountFor(int cpus, const std::string& cgroupRoot, const std::string& membership) {
  if (auto path = unifiedPath(membership)) {
    // The tightest quota on the way up to the root of the mount.
    for (;;) {
      if (auto text = readSmallFile(cgroupRoot + *path + (path->ends_with('/') ? "" : "/") + "cpu.max")) {
        if (auto q = quotaCPUs(*text)) cpus = std::min(cpus, *q);
      }
      if (*path == "/") break;
      const auto slash = path->find_last_of('/');
      *path = slash == 0 ? "/" : path->substr(0, slash);
    }
  }
  return std::clamp(cpus, 2, 16);
}

int NetworkThreads::DefaultCount() {
  return CountFor(AllowedCPUs(), "/sys/fs/cgroup", "/proc/self/cgroup");
}

void NetworkThreads::Start() {
  if (!threads_.empty()) return;
  for (auto& io : contexts_) {
    guards_.push_back(asio::make_work_guard(*io));
    asio::io_context* ctx = io.get();
    threads_.emplace_back([ctx] { ctx->run(); });
  }
}

void NetworkThreads::Stop(std::chrono::milliseconds grace) {
  guards_.clear();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& io : contexts_) {
    while (!threads_.empty() && !io->stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io->stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

asio::any_io_executor NetworkThreads::Next() {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(contexts_.size());
  return contexts_[i]->get_executor();
}

std::vector<asio::any_io_executor> NetworkThreads::Executors() {
  std::vector<asio::any_io_executor> out;
  for (auto& io : contexts_) out.push_back(io->get_executor());
  return out;
}

transport::ExecutorSource NetworkThreads::Source() {
  return transport::ExecutorSource([this] { return Next(); });
}

}  // namespace korvane::app::common
