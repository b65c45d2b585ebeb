// Slow paths with both real programs on loopback: a carrier whose
// edge-to-hub direction crawls keeps carrying.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/delay_relay_for_test.hpp"
#include "tests/road_for_test.hpp"

namespace {

using namespace korvane::tests;

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The edge dials `port` instead of the carrier port it paired with.
void edgeDials(const PairedPrograms& nodes, std::uint16_t port) {
  std::stringstream text;
  text << std::ifstream(nodes.Edge()).rdbuf();
  std::string s = text.str();
  const std::string from = loopbackAddress(nodes.carrierPort);
  const auto at = s.find("address = \"" + from + "\"");
  ASSERT_NE(at, std::string::npos) << s;
  s.replace(s.find(from, at), from.size(), loopbackAddress(port));
  std::ofstream(nodes.Edge()) << s;
}

// The edge's bytes cross a line that takes 8 kB a second from it, the hub's
// go at full speed. With the 1 s heartbeat (given up after 3 s of silence),
// one 32 KiB data frame takes four seconds to cross: the hub hears the edge
// as the frame's bytes come, so the carrier lives and 64 KiB echoed through
// the map come back whole, in about eight seconds.
TEST(SlowPathPrograms, ACarrierWhoseOneDirectionCrawlsKeepsCarrying) {
  EchoTarget target;
  PairedPrograms nodes(target.port, "primary = \"tls\"");
  ASSERT_EQ(nodes.Pair(), "");
  korvane::base::testing::DelayRelay line(nodes.carrierPort, std::chrono::milliseconds(0), 0, {.toUpstream = 8000});
  edgeDials(nodes, line.Port());
  Child hub(kHub, {"serve", "--config", nodes.Hub()});
  Child edge(kEdge, {"serve", "--config", nodes.Edge()});
  ASSERT_TRUE(holdsWithin(30s, [&] { return userEchoes(nodes.mapPort, "up") == ""; }));

  const auto start = Clock::now();
  EXPECT_EQ(userEchoes(nodes.mapPort, randomBytes(64 << 10), 60s), "");
  const auto took = Clock::now() - start;
  // The line is that slow whatever the machine: the echo outlasted the
  // heartbeat's timeout twice over.
  EXPECT_GT(took, 6s);
  std::printf("64 KiB echoed across the 8 kB/s line in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  hub.signal(SIGTERM);
  edge.signal(SIGTERM);
  EXPECT_EQ(edge.finish().code, 0);
  EXPECT_EQ(hub.finish().code, 0);
}

}  // namespace
