/*
 * Checks RootContext against real signals and the kernel's own view of the process. The tests
 * raise SIGTERM and SIGINT in the test process itself, so a signal that came while no RootContext
 * lived would meet the previous handling. Threads are watched through /proc, which ties these
 * tests to Linux.
 */
#include "internal/cli/root_context.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::cli {
namespace {

using namespace std::chrono_literals;

// CapEff of every thread of this process, by thread id.
std::vector<std::pair<std::string, std::string>> effectiveCapabilities() {
  std::vector<std::pair<std::string, std::string>> out;
  DIR* dir = ::opendir("/proc/self/task");
  // An unreadable directory gives an empty list, which the capability test then reports as a
  // missing watcher.
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
      // 7 is the length of "CapEff:", so the value starts at the first character after the blanks
      // that follow it.
      if (line.rfind("CapEff:", 0) == 0) out.emplace_back(tid, line.substr(line.find_first_not_of(" \t", 7)));
    }
  }
  ::closedir(dir);
  return out;
}

TEST(RootContextTest, EndsOnSignalAndAbsorbsRepeats) {
  for (int sig : {SIGTERM, SIGINT}) {
    RootContext root;
    EXPECT_FALSE(root.Context().Done());
    ASSERT_EQ(::raise(sig), 0);
    // raise returns once the handler has run, but the cancellation comes later from the watcher
    // thread, so the test has to wait.
    ASSERT_TRUE(root.Context().WaitFor(5s)) << strsignal(sig);
    EXPECT_TRUE(base::Is(*root.Context().Err(), base::Canceled));
    ASSERT_EQ(::raise(sig), 0);  // a second one is absorbed, not fatal
  }
}

TEST(RootContextTest, RestoresPreviousHandlers) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  { RootContext root; }
  // The inner scope has ended, so the destructor has already run.
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(RootContextTest, WatcherHoldsNoCapabilities) {
  auto before = effectiveCapabilities();
  RootContext root;
  // The watcher drops its set as its first step; give it a moment.
  std::vector<std::pair<std::string, std::string>> during;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    during = effectiveCapabilities();
    bool settled = true;
    for (const auto& [tid, caps] : during) {
      bool known = std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.first == tid; });
      if (!known && caps != "0000000000000000") settled = false;
    }
    // An unchanged thread count means the watcher has not shown up yet, so a settled result counts
    // only together with a longer list.
    if (settled && during.size() > before.size()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(during.size(), before.size()) << "no watcher thread";
  for (const auto& [tid, caps] : during) {
    bool known = std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.first == tid; });
    if (!known) {
      EXPECT_EQ(caps, "0000000000000000") << "watcher thread " << tid;
    }
  }
}

}  // namespace
}  // namespace korvane::cli
