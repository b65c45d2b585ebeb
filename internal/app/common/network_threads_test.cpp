#include "internal/app/common/network_threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace korvane::app::common {
namespace {

// Work left on one io_context that holds a strand of another: the threads
// end without running it, and whichever io_context goes first, dropping the
// work later does not reach into a destroyed one.
TEST(NetworkThreads, WorkLeftAcrossContextsIsDroppedSafely) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started);
    auto threads = std::make_unique<NetworkThreads>(2);
    if (started) threads->Start();
    auto dropped = std::make_shared<int>(0);
    for (int from = 0; from < 2; ++from) {
      auto other = asio::make_strand(threads->Context(1 - from).get_executor());
      // Stops the thread before the work is reached, so the work stays queued.
      asio::post(threads->Context(from), [&io = threads->Context(from)] { io.stop(); });
      asio::post(threads->Context(from), [other, dropped] { ++*dropped; });
    }
    threads.reset();
    EXPECT_EQ(*dropped, 0);
    EXPECT_EQ(dropped.use_count(), 1);
  }
}

// The count follows the CPUs the process may use: its affinity mask, and the
// tightest cgroup v2 quota on the way from its own group to the root.
TEST(NetworkThreads, CountFollowsTheQuotaOfTheGroupAndItsAncestors) {
  struct Case {
    const char* name;
    int cpus;
    std::string membership;
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, cpu.max
    int want;
  };
  const std::vector<Case> cases = {
      {"no quota anywhere", 8, "0::/svc\n", {{"svc", "max 100000\n"}}, 8},
      {"own quota of three", 8, "0::/svc\n", {{"svc", "300000 100000\n"}}, 3},
      {"a part CPU rounds up", 8, "0::/svc\n", {{"svc", "250000 100000\n"}}, 3},
      {"an ancestor's tighter quota", 8, "0::/a/b\n", {{"a", "400000 100000"}, {"a/b", "max 100000"}}, 4},
      {"the mount's own root (a namespaced container)", 12, "0::/\n", {{"", "600000 100000\n"}}, 6},
      {"affinity tighter than the quota", 3, "0::/svc\n", {{"svc", "800000 100000\n"}}, 3},
      {"never below two", 8, "0::/svc\n", {{"svc", "50000 100000\n"}}, 2},
      {"never above sixteen", 64, "0::/svc\n", {{"svc", "max 100000\n"}}, 16},
      {"only v1 lines", 8, "4:cpu,cpuacct:/svc\n", {{"svc", "100000 100000"}}, 8},
      {"an unreadable quota is ignored", 8, "0::/svc\n", {{"svc", "lots 100000"}}, 8},
      {"a path outside the namespace", 8, "0::/../svc\n", {{"", "100000 100000"}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = std::filesystem::temp_directory_path() /
                      ("korvane-cgroup-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases.data()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& [dir, max] : c.files) {
      std::filesystem::create_directories(root / dir);
      std::ofstream(root / dir / "cpu.max") << max;
    }
    std::ofstream(root / "membership") << c.membership;
    EXPECT_EQ(NetworkThreads::CountFor(c.cpus, root.string(), (root / "membership").string()), c.want);
    std::filesystem::remove_all(root);
  }
  EXPECT_EQ(NetworkThreads::CountFor(5, "/nonexistent", "/nonexistent/cgroup"), 5);
}

// Pinned to three CPUs (what taskset does), a thread counts three.
TEST(NetworkThreads, CountFollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 4) GTEST_SKIP() << "needs at least four CPUs to pin to three";
  int allowed = 0, count = 0;
  std::thread pinned([&] {
    cpu_set_t three;
    CPU_ZERO(&three);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &three);
        ++taken;
      }
    }
    if (::sched_setaffinity(0, sizeof three, &three) != 0) return;
    allowed = NetworkThreads::AllowedCPUs();
    count = NetworkThreads::DefaultCount();
  });
  pinned.join();
  EXPECT_EQ(allowed, 3);
  EXPECT_GE(count, 2);
  EXPECT_LE(count, 3);
}

}  // namespace
}  // namespace korvane::app::common
