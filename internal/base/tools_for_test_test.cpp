// The test helpers' port draw: ports one test draws, and ports tests running
// beside each other draw, are never the same.
#include "internal/base/tools_for_test.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace korvane::testing {
namespace {

// Many draws in one process are all distinct, of every kind.
TEST(UnusedPort, DrawsInOneProcessAreDistinct) {
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 300; ++i) {
    const int kinds = i % 3 == 0 ? kTCPPort : i % 3 == 1 ? kUDPPort : kTCPPort | kUDPPort;
    EXPECT_TRUE(seen.insert(unusedPort(kinds)).second) << "draw " << i;
  }
}

// Processes drawing side by side never get the same port. Each child draws
// its share and holds it (its claims live as long as it does) until the
// parent has read every child's ports; a child inherits the parent's record
// of its own draws, so between siblings only the claims keep them apart.
TEST(UnusedPort, DrawsOfProcessesSideBySideAreDistinct) {
  constexpr int kChildren = 4, kEach = 150;
  std::set<std::uint16_t> seen;
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(seen.insert(unusedPort(kTCPPort)).second);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::vector<int> readEnds;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::close(release[1]);
      for (int i = 0; i < kEach; ++i) {
        const std::uint16_t p = unusedPort(kTCPPort);
        if (::write(fds[1], &p, sizeof p) != sizeof p) ::_exit(2);
      }
      char byte = 0;
      (void)::read(release[0], &byte, 1);  // returns once the parent closes its end
      ::_exit(0);
    }
    ::close(fds[1]);
    readEnds.push_back(fds[0]);
    pids.push_back(pid);
  }
  ::close(release[0]);
  for (const int fd : readEnds) {
    for (int i = 0; i < kEach; ++i) {
      std::uint16_t p = 0;
      ASSERT_EQ(::read(fd, &p, sizeof p), static_cast<ssize_t>(sizeof p));
      EXPECT_TRUE(seen.insert(p).second) << "port " << p << " drawn twice";
    }
    ::close(fd);
  }
  ::close(release[1]);
  for (const pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

}  // namespace
}  // namespace korvane::testing
