/*
 * Tests the status parsing on literal texts and the drop on real processes. Because a drop cannot
 * be undone, each drop test runs in a forked child with its own idle helper threads, which keeps
 * the test runner's capabilities as they were. The child reports through a pipe and its exit
 * status: an empty message means success. The helpers stand for threads that the drop must reach
 * by signal, and one test has its helper block signals to force a failure.
 */
#include "internal/app/hub/capabilities.hpp"

#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::app::hub {
namespace {

// CAP_NET_RAW is bit 13, so 0x2000 alone passes and 0x400, bit 10, does not. The value of
// seventeen digits overflows 64 bits and counts as malformed, while a key without a value has one
// field and counts as absent.
TEST(RequireNetRawTest, CapEffDecides) {
  struct Case {
    std::string status;
    std::string want;  // "" for success
  } cases[] = {
      {"Name:\tkorvane-hub\nCapInh:\t0000000000000000\nCapEff:\t0000003fffffffff\n", ""},
      {"CapEff:  0000000000002000\n", ""},
      {"CapEff:\t0000000000000400\n", "hub app: full-port requires temporary Linux CAP_NET_RAW before carrier activation"},
      {"CapEff:\tnot-hex\n", "hub app: full-port capability preflight could not parse CapEff"},
      {"CapEff:\t\n", "hub app: full-port capability preflight found no CapEff entry"},
      {"CapEff:\t1 2\nCapEff:\t0000000000002000\n", ""},  // only a two-field line decides
      {"CapPrm:\t0000003fffffffff\n", "hub app: full-port capability preflight found no CapEff entry"},
      {"", "hub app: full-port capability preflight found no CapEff entry"},
      {"CapEff:\t10000000000000000\n", "hub app: full-port capability preflight could not parse CapEff"},
  };
  for (const auto& c : cases) {
    auto r = requireNetRawCapability(c.status);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << c.status << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().Message(), c.want) << c.status;
    }
  }
}

TEST(PreflightHubServeTest, OnlyFullPortLooks) {
  config::Config cfg;
  for (const char* mode : {"explicit", "range", "disabled"}) {
    cfg.Forwarding.Mode = mode;
    EXPECT_TRUE(preflightHubServe(cfg)) << mode;
  }
  cfg.Forwarding.Mode = "full_port";
  auto r = preflightHubServe(cfg);
  std::ifstream in("/proc/self/status");
  std::stringstream status;
  status << in.rdbuf();
  // The expected answer is worked out from the process's own status, so the test holds with or
  // without CAP_NET_RAW.
  const bool hasRaw = requireNetRawCapability(status.str()).has_value();
  EXPECT_EQ(r.has_value(), hasRaw);
}

// 0x3400 is bits 10, 12 and 13, of which only bit 10 is allowed, and only in CapEff and CapPrm.
// Findings come in the order CapEff, CapPrm, CapInh, CapAmb, whatever the order of the lines, and
// CapBnd is not looked at.
TEST(CapabilitiesBeyondBindServiceTest, Cases) {
  EXPECT_EQ(capabilitiesBeyondBindService("CapInh:\t0000000000000000\nCapPrm:\t0000000000000400\n"
                                          "CapEff:\t0000000000000400\nCapBnd:\t000001ffffffffff\n"
                                          "CapAmb:\t0000000000000000\n"),
            "");
  EXPECT_EQ(capabilitiesBeyondBindService("CapInh:\t0\nCapPrm:\t0\nCapEff:\t0\n"), "") << "no ambient line: old kernel";
  EXPECT_EQ(capabilitiesBeyondBindService("CapInh:\t0000000000003400\nCapPrm:\t0000000000003400\n"
                                          "CapEff:\t0000000000000400\nCapAmb:\t0000000000001000\n"),
            "CapPrm: 0000000000003400, CapInh: 0000000000003400, CapAmb: 0000000000001000");
  EXPECT_EQ(capabilitiesBeyondBindService("CapEff:\t0000000000000400\n"), "no CapPrm:, no CapInh:");
}

// Runs `body` in a child process with a few idle helper threads, as serve
// has before its drop (the signal watcher, a timer thread), and returns its
// exit status and what it wrote.
std::pair<int, std::string> inChild(const std::function<std::string()>& body) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  // fork copies only the calling thread, so a body that needs helper threads has to start them
  // itself, in the child.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string msg = body();
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::_exit(msg.empty() ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // Reads until the child's end of the pipe closes, which works only because the parent has closed
  // its own write end. Reading before waitpid also keeps a long message from filling the pipe and
  // blocking the child.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 marks a child that did not exit normally, for example one killed by a signal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, got};
}

// Threads that do nothing but wait until the destructor releases them. The constructor returns
// only when all of them are running, so they are in the task list before a drop begins.
struct helperThreads {
  explicit helperThreads(int n, bool blockDropSignal = false) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, blockDropSignal] {
        if (blockDropSignal) {
          sigset_t all;
          sigfillset(&all);
          // Set before `started` is raised, so the signal is already blocked when the constructor
          // returns. A drop signal then stays pending and its handler does not run in this thread.
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        // The predicate sends the thread back to waiting after a spurious wakeup, so it stays
        // alive until `stop` is set.
        cv.wait(lock, [&] { return stop; });
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == n; });
  }
  ~helperThreads() {
    {
      // `stop` is changed under the mutex so that a thread between testing it and going to sleep
      // cannot miss the wakeup.
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool stop = false;
  std::vector<std::thread> threads;
};

std::uint64_t capField(const std::string& status, const std::string& key) {
  auto pos = status.find(key);
  // All ones equals neither 0x400 nor 0, the values the caller expects, so a missing line shows up
  // as a problem.
  if (pos == std::string::npos) return ~0ull;
  return std::stoull(status.substr(pos + key.size()), nullptr, 16);
}

std::string taskStatus(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process holding CAP_NET_BIND_SERVICE, CAP_NET_ADMIN and CAP_NET_RAW
// (here: root) ends with CAP_NET_BIND_SERVICE alone, on every thread.
TEST(DropCapabilitiesTest, EveryThreadKeepsOnlyBindService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start with network capabilities";
  auto [code, msg] = inChild([] {
    helperThreads helpers(3);
    auto r = dropRuntimeNetworkCapabilities();
    if (!r) return "drop: " + r.error().Message();
    std::string problems;
    // Every task of the process, the helpers included.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      // The entries of this directory are named by thread id. Were the status unreadable, the text
      // would be empty and each key would be reported.
      const std::string status = taskStatus(std::stoi(entry.path().filename()));
      for (auto [key, want] : {std::pair{"CapEff:\t", 0x400ull}, std::pair{"CapPrm:\t", 0x400ull},
                               std::pair{"CapInh:\t", 0ull}, std::pair{"CapAmb:\t", 0ull}}) {
        if (capField(status, key) != want) problems += entry.path().filename().string() + " " + key + "; ";
      }
    }
    // The drop is final: the sets cannot be raised again.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Asks for 0x3400 as effective and permitted while only 0x400 is still permitted. The kernel
    // refuses to add to the permitted set, so success here would mean the drop was incomplete.
    __user_cap_data_struct data[2] = {{0x3400, 0x3400, 0}, {0, 0, 0}};
    if (::syscall(SYS_capset, &header, data) == 0) problems += "capabilities could be raised again; ";
    return problems;
  });
  EXPECT_EQ(code, 0) << msg;
  EXPECT_EQ(msg, "");
}

// Without any capability the drop has nothing to take and passes.
TEST(DropCapabilitiesTest, NothingToDropPasses) {
  auto [code, msg] = inChild([] {
    helperThreads helpers(2);
    if (::geteuid() == 0) {
      // Give up everything first, as an unprivileged process starts.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      // This empties only the calling thread; the helpers, already started, keep their sets. The
      // drop then computes a target of 0 from the caller and brings the helpers down to it.
      if (::syscall(SYS_capset, &header, data) != 0) return std::string("capset failed");
    }
    auto r = dropRuntimeNetworkCapabilities();
    return r ? std::string() : r.error().Message();
  });
  EXPECT_EQ(code, 0) << msg;
}

// A thread that never takes the drop fails it: serving must not go on with
// a thread that may still hold network capabilities.
TEST(DropCapabilitiesTest, AThreadThatCannotBeReachedFailsTheDrop) {
  auto [code, msg] = inChild([] {
    // The helper blocks the signal, so the broadcast waits out its one second, finds the thread
    // still alive and fails.
    helperThreads helpers(1, /*blockDropSignal=*/true);
    auto r = dropRuntimeNetworkCapabilities();
    return r ? std::string("the drop passed") : r.error().Message();
  });
  EXPECT_EQ(code, 1);
  // The thread id in the middle differs from run to run, so only the text around it is compared.
  EXPECT_TRUE(msg.starts_with("drop Linux network capabilities on every runtime thread: thread ")) << msg;
  EXPECT_TRUE(msg.ends_with(" did not change its capabilities")) << msg;
}

}  // namespace
}  // namespace korvane::app::hub
