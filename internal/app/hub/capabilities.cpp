/*
 * Checks and reduces the Linux capabilities of the running process. The checks parse the text of a
 * /proc status file into capability masks, either to require CAP_NET_RAW up front or to name what
 * a task holds beyond CAP_NET_BIND_SERVICE. The drop computes one target, applies it to the
 * calling thread, then signals the other threads so that each applies it to itself through a
 * handler. Handler and broadcaster share one request, reached through a global pointer and built
 * on atomics. Afterwards the result is read back from the kernel, because calls that succeeded are
 * not taken as proof for every thread.
 */
#include "internal/app/hub/capabilities.hpp"

#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/app/common/private_files.hpp"

namespace korvane::app::hub {

namespace {

constexpr std::uint32_t kBindServiceMask = 1u << kCapNetBindService;
// Bits 12 and 13 give 0x3000, and bit 10 above gives 0x400. All three lie below 32, so they belong
// to the first 32-bit word of a capability set.
constexpr std::uint32_t kSetupMask = (1u << kCapNetAdmin) | (1u << kCapNetRaw);
constexpr std::int64_t kStatusLimit = 65536;

// The fields of one line split at runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  // The views point into the text behind `line`, so that text must outlive the result.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    std::size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    // Trailing white space leaves i == start at the end of the line, and no empty field is stored
    // for it.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> parseHex(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  // The whole field must be hexadecimal digits that fit 64 bits: "0x400" stops at the x and is
  // refused, and seventeen digits starting with 1 overflow and are refused too.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of the first "<key> <hex>" line, or nullopt (absent or malformed: `malformed` says which).
std::optional<std::uint64_t> capabilityLine(std::string_view status, std::string_view key, bool& malformed) {
  malformed = false;
  std::size_t pos = 0;
  while (pos <= status.size()) {
    std::size_t nl = status.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes size + 1, which
    // ends the loop.
    if (nl == std::string_view::npos) nl = status.size();
    auto f = fields(status.substr(pos, nl - pos));
    // A line with the key but another number of fields is passed over and the search goes on,
    // while a two-field line with a bad value ends it as malformed.
    if (f.size() == 2 && f[0] == key) {
      auto v = parseHex(f[1]);
      if (!v) malformed = true;
      return v;
    }
    pos = nl + 1;
  }
  return std::nullopt;
}

base::Error errnoError(int err) { return base::Error(std::strerror(err)); }

// Word 0 holds capabilities 0 to 31 and word 1 those from 32 up. Both start as zero, meaning
// nothing held.
struct capabilitySets {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

base::Result<capabilitySets> readOwnCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  capabilitySets sets;
  if (::syscall(SYS_capget, &header, sets.data) != 0) return base::Fail(errnoError(errno));
  return sets;
}

// ---- the per-thread drop ----------------------------------------------------

// What every thread applies to itself. Written before any signal is sent;
// the handlers only read it and count.
struct dropRequest {
  capabilitySets target;
  // Counts handler runs that have finished, whether or not their calls succeeded; the broadcaster
  // watches it to learn that a thread is done.
  std::atomic<int> answered{0};
  // This and the next field keep the first errno any thread met, with 0 for none.
  std::atomic<int> ambientErrno{0};
  std::atomic<int> capsetErrno{0};
};
// A signal handler receives no context argument, so the request reaches it through this pointer.
// It is null except while a broadcast runs.
std::atomic<dropRequest*> gDropRequest{nullptr};

// Ambient capabilities first: they may not outlive the permitted ones.
void applyDrop(dropRequest& req) {
  // EINVAL is what a kernel without ambient capabilities answers, and then there is nothing to
  // clear. Any other error is recorded, and the capset below is still attempted.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    int expected = 0;
    req.ambientErrno.compare_exchange_strong(expected, errno);
  }
  // A thread that gave up more already (the signal watcher holds nothing)
  // keeps what it has: a drop never asks for a capability back.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  capabilitySets sets;
  if (::syscall(SYS_capget, &header, sets.data) != 0) {
    int expected = 0;
    req.capsetErrno.compare_exchange_strong(expected, errno);
    return;
  }
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
    // Intersecting can only take away: a thread with 0x3400 against a target of 0x400 ends with
    // 0x400, and one with 0 stays at 0. Masking effective by the new permitted set keeps it a
    // subset, which capset demands.
    const std::uint32_t permitted = sets.data[i].permitted & req.target.data[i].permitted;
    sets.data[i].permitted = permitted;
    sets.data[i].effective = permitted & req.target.data[i].effective;
    sets.data[i].inheritable = 0;
  }
  header = {_LINUX_CAPABILITY_VERSION_3, 0};
  if (::syscall(SYS_capset, &header, sets.data) != 0) {
    int expected = 0;
    req.capsetErrno.compare_exchange_strong(expected, errno);
  }
}

extern "C" void onDropSignal(int) {
  // The handler may interrupt a thread between a failed call and its reading of errno, so the
  // value is put back before returning.
  const int saved = errno;
  if (auto* req = gDropRequest.load()) {
    applyDrop(*req);
    // Must come after applyDrop: the broadcaster takes the new count to mean that this thread's
    // attempt is over and its errors are recorded.
    req->answered.fetch_add(1);
  }
  errno = saved;
}

// SIGRTMIN is a run-time value in the C library, so this cannot be a constant.
int dropSignal() { return SIGRTMIN + 3; }

std::vector<pid_t> listTasks() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (auto* e = ::readdir(dir)) {
    pid_t tid = 0;
    auto name = std::string_view(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // Skips "." and "..", which are not numbers.
    if (ec == std::errc() && end == name.data() + name.size() && tid > 0) tids.push_back(tid);
  }
  ::closedir(dir);
  return tids;
}

// Has every other thread apply `req` to itself, one at a time, each within a
// second. A thread created meanwhile by a thread not yet changed is found by
// the next pass; one created by a changed thread inherits the new sets.
base::Result<void> broadcastDrop(dropRequest& req) {
  struct sigaction sa {}, old {};
  sa.sa_handler = onDropSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets restartable system calls that the signal interrupts in other threads resume
  // instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(dropSignal(), &sa, &old) != 0) return base::Fail(errnoError(errno));
  // Published after the handler is installed and before the first signal, so a handler started by
  // this broadcast finds the request.
  gDropRequest.store(&req);

  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const pid_t pid = ::getpid();
  // The calling thread counts as done because the caller has already applied the drop to it
  // directly.
  std::set<pid_t> done{self};
  std::optional<base::Error> failure;
  // A pass that finds no new thread ends the loop. If new ones still appear in the sixteenth, no
  // failure is set here and the caller's check of the listed tasks decides.
  for (int pass = 0; pass < 16 && !failure; ++pass) {
    bool found = false;
    for (pid_t tid : listTasks()) {
      if (!done.insert(tid).second) continue;
      found = true;
      // Read before the signal goes out; taken later, it could already include the answer, and the
      // wait would run to its deadline.
      const int before = req.answered.load();
      // tgkill aims at one thread. A signal sent to the process could be handled by any thread
      // that does not block it.
      if (::syscall(SYS_tgkill, pid, tid, dropSignal()) != 0) {
        if (errno == ESRCH) continue;  // it has ended
        failure = base::Errorf("signal thread {}: {}", tid, std::strerror(errno));
        break;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (req.answered.load() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // Signal 0 delivers nothing and only tests that the thread exists, so one that ended during
      // the wait is not a failure.
      if (req.answered.load() == before && ::syscall(SYS_tgkill, pid, tid, 0) == 0) {
        failure = base::Errorf("thread {} did not change its capabilities", tid);
        break;
      }
    }
    if (!found) break;
  }
  // The request lives on the caller's stack, so the pointer must not outlast this call.
  gDropRequest.store(nullptr);
  ::sigaction(dropSignal(), &old, nullptr);
  if (failure) return base::Fail(*failure);
  return {};
}

}  // namespace

base::Result<void> requireNetRawCapability(std::string_view status) {
  bool malformed = false;
  auto eff = capabilityLine(status, "CapEff:", malformed);
  // A malformed value also comes back as nullopt, so this test must precede the one for a missing
  // entry.
  if (malformed) return base::Fail(base::Error("hub app: full-port capability preflight could not parse CapEff"));
  if (!eff) return base::Fail(base::Error("hub app: full-port capability preflight found no CapEff entry"));
  if ((*eff & (std::uint64_t{1} << kCapNetRaw)) != 0) return {};
  return base::Fail(base::Error("hub app: full-port requires temporary Linux CAP_NET_RAW before carrier activation"));
}

base::Result<void> preflightHubServe(const config::Config& cfg) {
  if (cfg.Forwarding.Mode != "full_port") return {};
  auto status = common::ReadRegularBounded("/proc/self/status", kStatusLimit);
  if (!status) return base::Fail(base::WrapPrefix("hub app: full-port capability preflight", status.error()));
  return requireNetRawCapability(*status);
}

std::string capabilitiesBeyondBindService(std::string_view status) {
  std::string held;
  auto note = [&](std::string_view what) {
    if (!held.empty()) held += ", ";
    held += what;
  };
  struct Want {
    std::string_view key;
    std::uint64_t allowed;
  };
  for (const auto& w : {Want{"CapEff:", kBindServiceMask}, Want{"CapPrm:", kBindServiceMask}, Want{"CapInh:", 0},
                        Want{"CapAmb:", 0}}) {
    bool malformed = false;
    auto v = capabilityLine(status, w.key, malformed);
    if (malformed) {
      note(fmt::format("unreadable {}", w.key));
    } else if (v && (*v & ~w.allowed) != 0) {
      // Prints the whole value, not just the excess: 0x3400 with 0x400 allowed leaves 0x3000, and
      // the note reads "CapPrm: 0000000000003400".
      note(fmt::format("{} {:016x}", w.key, *v));
    } else if (!v && w.key != "CapAmb:") {
      // Kernels without ambient capabilities have no CapAmb line.
      note(fmt::format("no {}", w.key));
    }
  }
  return held;
}

base::Result<void> dropRuntimeNetworkCapabilities() {
  auto old = readOwnCapabilities();
  if (!old) return base::Fail(base::WrapPrefix("read Linux capabilities", old.error()));

  dropRequest req;
  // With 0x3400 permitted this keeps 0x400. Without CAP_NET_BIND_SERVICE it is 0, and the drop
  // then leaves nothing.
  const std::uint32_t keep = old->data[0].permitted & kBindServiceMask;
  req.target.data[0].effective = keep;
  req.target.data[0].permitted = keep;
  req.target.data[0].inheritable = 0;
  req.target.data[1] = {};

  // The calling thread goes first, so threads it starts from here on inherit the reduced sets.
  applyDrop(req);
  auto broadcast = broadcastDrop(req);
  // Recorded errno values are reported ahead of the broadcast's own failure, since they name the
  // call that failed in some thread.
  if (const int err = req.ambientErrno.load(); err != 0) {
    return base::Fail(base::WrapPrefix("clear ambient Linux capabilities", errnoError(err)));
  }
  if (const int err = req.capsetErrno.load(); err != 0) {
    return base::Fail(base::WrapPrefix("drop Linux network capabilities on every runtime thread", errnoError(err)));
  }
  if (!broadcast) {
    return base::Fail(base::WrapPrefix("drop Linux network capabilities on every runtime thread", broadcast.error()));
  }

  auto now = readOwnCapabilities();
  if (!now) return base::Fail(base::WrapPrefix("verify Linux capability drop", now.error()));
  const auto& w0 = now->data[0];
  const auto& w1 = now->data[1];
  const base::Error remained("Linux network setup capabilities remained after the mandatory drop");
  // CAP_NET_BIND_SERVICE may remain in the first word; the inheritable set and the whole second
  // word must be zero.
  if ((w0.effective & kSetupMask) != 0 || (w0.permitted & kSetupMask) != 0 || w0.inheritable != 0 ||
      w1.effective != 0 || w1.permitted != 0 || w1.inheritable != 0) {
    return base::Fail(remained);
  }
  // Capabilities are per thread: every thread is checked, not only this one.
  for (pid_t tid : listTasks()) {
    auto status = common::ReadRegularBounded(fmt::format("/proc/self/task/{}/status", tid), kStatusLimit);
    if (!status) {
      if (base::Is(status.error(), common::ErrNotExist)) continue;  // the thread has ended
      return base::Fail(base::WrapPrefix("verify Linux capability drop", status.error()));
    }
    if (auto held = capabilitiesBeyondBindService(*status); !held.empty()) {
      return base::Fail(base::Wrap(remained, fmt::format("{}: thread {} holds {}", remained.Message(), tid, held)));
    }
  }
  return {};
}

}  // namespace korvane::app::hub
