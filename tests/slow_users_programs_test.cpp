// Slow paths and slow readers with both real programs on loopback: a
// carrier whose edge-to-hub direction crawls keeps carrying, and users of a
// map who do not read what their targets send leave another user of the
// same map most of its throughput.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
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

// A target behind the edge that sends bytes to every connection, as fast as
// it is taken, until the connection ends; it counts what it has sent.
class SourceTarget {
 public:
  std::atomic<std::uint64_t> sent{0};
  LoopbackTarget server{[this](boost::asio::ip::tcp::socket& s) {
    const std::string block(64 << 10, 's');
    boost::system::error_code ec;
    for (;;) {
      const auto n = s.write_some(boost::asio::buffer(block), ec);
      if (ec) return;
      sent += n;
    }
  }};
};

int connectTo(std::uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Seconds one user of `port` takes to read `bytes` of what its target
// sends; negative when the connection failed first.
double secondsToRead(std::uint16_t port, std::size_t bytes) {
  const auto start = Clock::now();
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  timeval patience{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::vector<char> buf(256 << 10);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), bytes - got), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < bytes) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fastest of three reads: a busy machine only ever slows one down, so
// the fastest is the closest to what the programs themselves allow.
double fastestSecondsToRead(std::uint16_t port, std::size_t bytes) {
  double fastest = -1;
  for (int i = 0; i < 3; ++i) {
    const double s = secondsToRead(port, bytes);
    if (s < 0) return -1;
    if (fastest < 0 || s < fastest) fastest = s;
  }
  return fastest;
}

// 200 users of a map take nothing of what their target sends (a 4 KiB
// receive buffer, never read): each stream fills its window in the hub,
// together most of the hub's receive budget (64 MiB, 256 KiB a stream).
// Another user of the same map still reads 16 MiB at least a quarter as
// fast as it did alone, measured in the same run, and the users who do not
// read keep their connections.
TEST(SlowReadersPrograms, UsersWhoDoNotReadLeaveAnotherUserItsShare) {
  SourceTarget target;
  PairedPrograms nodes(target.server.port, "primary = \"tls\"");
  ASSERT_EQ(nodes.Pair(), "");
  Child hub(kHub, {"serve", "--config", nodes.Hub()});
  Child edge(kEdge, {"serve", "--config", nodes.Edge()});
  ASSERT_TRUE(holdsWithin(30s, [&] { return secondsToRead(nodes.mapPort, 1) >= 0; }));

  const std::size_t bytes = 16 << 20;
  const double alone = fastestSecondsToRead(nodes.mapPort, bytes);
  ASSERT_GT(alone, 0);

  std::vector<int> stalled;
  for (int i = 0; i < 200; ++i) {
    const int fd = connectTo(nodes.mapPort, 4096);
    ASSERT_GE(fd, 0) << "user " << i;
    stalled.push_back(fd);
  }
  // Their streams have filled once the target's sending stops moving.
  std::uint64_t last = target.sent.load();
  int still = 0;
  for (auto end = Clock::now() + 120s; still < 10 && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    const std::uint64_t now = target.sent.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  ASSERT_EQ(still, 10) << "the target was still sending to the users who do not read";

  const double crowded = fastestSecondsToRead(nodes.mapPort, bytes);
  std::printf("16 MiB alone in %.3f s, beside 200 users who do not read in %.3f s\n", alone, crowded);
  ASSERT_GT(crowded, 0);
  EXPECT_LE(crowded, 4 * alone);

  int open = 0;
  for (int fd : stalled) {
    char c = 0;
    if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 200);
  hub.signal(SIGTERM);
  edge.signal(SIGTERM);
  EXPECT_EQ(edge.finish().code, 0);
  EXPECT_EQ(hub.finish().code, 0);
}

}  // namespace
