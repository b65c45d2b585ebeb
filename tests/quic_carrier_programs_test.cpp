// The real programs over the QUIC carrier against what an unauthenticated
// sender can do to the hub: a few hundred handshakes left half done from as
// many addresses, renewed, must not stop the hub serving its edge and users,
// and what they made the hub hold goes once their handshakes time out.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/tools_for_test.hpp"
#include "tests/quic_half_handshake_for_test.hpp"
#include "tests/road_for_test.hpp"

namespace {

using namespace korvane::tests;

int descriptorsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Resident memory of `pid`, in KiB.
long residentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Running, and not a zombie waiting to be reaped.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(QUICCarrierProgramsTest, HalfDoneHandshakesLeaveTheHubServing) {
  EchoTarget target;
  PairedPrograms nodes(target.port, "primary = \"quic\"");
  ASSERT_EQ(nodes.Pair(), "");
  // Freed memory goes back to the system soon, so that memory at rest can be
  // compared.
  Child hub(kHub, {"serve", "--config", nodes.Hub()},
            {{"ASAN_OPTIONS",
              "detect_leaks=1:abort_on_error=1:handle_abort=1:quarantine_size_mb=1:allocator_release_to_os_interval_ms=200"}});
  ASSERT_TRUE(holdsWithin(30s, [&] { return socketsOf(hub.pid(), nodes.carrierPort, true).udp > 0; }));
  Child edge(kEdge, {"serve", "--config", nodes.Edge()});
  ASSERT_TRUE(holdsWithin(30s, [&] { return userEchoes(nodes.mapPort, "first") == ""; }));
  ASSERT_TRUE(holdsWithin(30s, [&] { return carrierSocketsOf(edge.pid(), nodes.carrierPort).udp == 2; }));
  // At rest: a user comes and goes, then the hub's descriptors and memory.
  ASSERT_EQ(userEchoes(nodes.mapPort, korvane::testing::randomBytes(256 << 10, 1)), "");
  std::this_thread::sleep_for(500ms);
  const int restFds = descriptorsOf(hub.pid());
  const long restKiB = residentOf(hub.pid());

  {
    // 300 clients, more than the hub holds half-done handshakes at once,
    // starting one after another and each starting again from a new address
    // every 2 s, for 20 s and on until the hub has answered 200 of them: the
    // hub keeps setting up connections as earlier handshakes time out, while
    // Initials keep arriving. Meanwhile users come and go through the hub's
    // map.
    HalfHandshakes attack(nodes.carrierPort, 300, 2s, 10, 200);
    int users = 0;
    while (!attack.Done() && alive(hub.pid())) {
      ASSERT_EQ(userEchoes(nodes.mapPort, korvane::testing::randomBytes(64 << 10, static_cast<unsigned>(users))), "")
          << "user " << users;
      ++users;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(alive(hub.pid())) << hub.finish().err;
    attack.Wait();
    EXPECT_GE(attack.Flights(), 200) << attack.Retries() << " retries";
  }

  // The handshakes time out (10 s) and everything they held goes. Each of
  // the edge's two carriers may have gained one descriptor, its waiter for a
  // full socket, which it keeps for its life.
  EXPECT_TRUE(holdsWithin(20s, [&] { return descriptorsOf(hub.pid()) <= restFds + 2; }))
      << descriptorsOf(hub.pid()) << " descriptors, " << restFds << " at rest";
  // The sanitizer's allocator keeps part of what was freed; a connection
  // kept would hold far more.
  EXPECT_LT(residentOf(hub.pid()), restKiB + 96 * 1024) << restKiB << " KiB at rest";
  EXPECT_EQ(userEchoes(nodes.mapPort, korvane::testing::randomBytes(1 << 20, 2)), "");
  EXPECT_EQ(carrierSocketsOf(edge.pid(), nodes.carrierPort).udp, 2) << "the edge kept its carriers";

  edge.signal(SIGTERM);
  auto edgeEnded = edge.finish();
  EXPECT_EQ(edgeEnded.code, 0) << edgeEnded.err;
  hub.signal(SIGTERM);
  auto hubEnded = hub.finish();
  EXPECT_EQ(hubEnded.code, 0) << hubEnded.err;
}

}  // namespace
