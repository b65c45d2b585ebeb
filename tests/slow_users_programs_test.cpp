// Slow paths, slow readers and crowds with both real programs on loopback: a
// carrier whose edge-to-hub direction crawls keeps carrying, users of a map
// who do not read what their targets send leave another user of the same
// map most of its throughput, and hundreds of users arriving at once are
// each carried without touching users already carried.
#include <netinet/in.h>
#include <sys/resource.h>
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

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Users of `port` who all connect at once, each sending its own `bytes` and
// reading them back at full speed, as the users of a busy map do: how many
// came back whole, and what the first few that did not met.
struct Burst {
  int whole = 0;
  std::vector<std::string> failures;
};

Burst burstOfUsers(std::uint16_t port, int users, std::size_t bytes, Clock::duration patience) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  struct User {
    explicit User(asio::io_context& io) : s(io) {}
    tcp::socket s;
    std::string out, in;
    int pending = 2;  // the write and the read
    std::string err;
  };
  asio::io_context io;
  std::vector<std::unique_ptr<User>> all;
  Burst result;
  auto finish = [&](User& u, const std::string& what, const boost::system::error_code& ec) {
    if (ec && u.err.empty()) u.err = what + ": " + ec.message();
    if (--u.pending > 0) return;
    boost::system::error_code ignored;
    u.s.close(ignored);
    if (u.err.empty() && u.in != u.out) u.err = "the bytes came back changed";
    if (u.err.empty()) {
      ++result.whole;
    } else if (result.failures.size() < 5) {
      result.failures.push_back(u.err);
    }
  };
  const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  for (int i = 0; i < users; ++i) {
    auto u = std::make_unique<User>(io);
    u->out = randomBytes(bytes + static_cast<std::size_t>(i));  // each user's own bytes
    u->in.resize(u->out.size());
    User& user = *u;
    user.s.async_connect(to, [&user, &finish](const boost::system::error_code& ec) {
      if (ec) {
        user.pending = 1;
        finish(user, "connect", ec);
        return;
      }
      asio::async_write(user.s, asio::buffer(user.out),
                        [&user, &finish](const boost::system::error_code& e, std::size_t) { finish(user, "write", e); });
      asio::async_read(user.s, asio::buffer(user.in),
                       [&user, &finish](const boost::system::error_code& e, std::size_t) { finish(user, "read", e); });
    });
    all.push_back(std::move(u));
  }
  // Users still waiting when patience runs out are cut off and counted.
  asio::steady_timer limit(io, patience);
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    for (auto& u : all) {
      if (u->pending > 0 && u->err.empty()) u->err = "no echo in time";
      boost::system::error_code ignored;
      u->s.close(ignored);
    }
  });
  asio::post(io, [] {});
  // The timer is cancelled once every user has finished.
  while (io.run_one() > 0) {
    bool left = false;
    for (auto& u : all) left = left || u->pending > 0;
    if (!left) limit.cancel();
  }
  return result;
}

// Enough descriptors for a crowd: the users', the echo target's, and those
// the programs, started from here, inherit.
bool raiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

struct CrowdKind {
  const char* name;
  const char* transport;
};

class CrowdPrograms : public ::testing::TestWithParam<CrowdKind> {};

// 600 users of one map arrive at once (the examples' limits: 1024 streams a
// carrier, a 256 MiB budget) and each echo 64 KiB at full speed: the hub
// opens their streams in the order of their ids whatever order their
// openers run in, so the edge keeps every carrier, every echo comes back
// whole, and users of another map, carried before the crowd came, keep
// their connections.
TEST_P(CrowdPrograms, AUsersBurstIsCarriedAndLeavesOtherUsersBe) {
  constexpr int kUsers = 600;
  ASSERT_TRUE(raiseDescriptorLimit(8192)) << "a crowd needs 8192 descriptors";
  EchoTarget target;
  PairedPrograms nodes(target.port, GetParam().transport);
  const std::uint16_t otherPort = korvane::testing::unusedPort(korvane::testing::kTCPPort);
  nodes.edit = [&](std::string& text, bool hub) {
    const std::string from = "max_streams = 256\n", to = "max_streams = 1024\n";
    text.replace(text.find(from), from.size(), to);
    const std::string budget = "queue_bytes = 67108864\n";
    text.replace(text.find(budget), budget.size(), "queue_bytes = 268435456\n");
    if (std::string(GetParam().name) == "split_https") {
      const std::string at = "[[transport.endpoints]]";
      text.insert(text.find(at), "[transport.enabled_capabilities]\nsplit_https = true\n");
    }
    if (hub) {
      text += fmt::format("[[forwarding.maps]]\nname = \"other\"\nnetwork = \"tcp\"\nlisten = \"127.0.0.1:{}\"\n"
                          "target_host = \"127.0.0.1\"\ntarget_port = {}\n",
                          otherPort, target.port);
    }
  };
  ASSERT_EQ(nodes.Pair(), "");
  Child hub(kHub, {"serve", "--config", nodes.Hub()});
  Child edge(kEdge, {"serve", "--config", nodes.Edge()});
  ASSERT_TRUE(holdsWithin(30s, [&] { return userEchoes(nodes.mapPort, "up") == ""; }));

  // Users of the other map, each with a connection it keeps through the
  // crowd and echoes on before and after: a carrier that ended would have
  // taken their streams with it.
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> steady;
  auto echoOn = [](asio::ip::tcp::socket& s, const std::string& data) -> std::string {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
    if (ec) return "write: " + ec.message();
    std::string back(data.size(), '\0');
    asio::read(s, asio::buffer(back), ec);
    if (ec) return "read: " + ec.message();
    return back == data ? "" : "the bytes came back changed";
  };
  for (int i = 0; i < 4; ++i) {
    steady.emplace_back(io);
    boost::system::error_code ec;
    steady.back().connect({asio::ip::address_v4::loopback(), otherPort}, ec);
    ASSERT_FALSE(ec) << ec.message();
    timeval patience{30, 0};
    ::setsockopt(steady.back().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ASSERT_EQ(echoOn(steady.back(), "before " + std::to_string(i)), "");
  }

  const auto start = Clock::now();
  const Burst burst = burstOfUsers(nodes.mapPort, kUsers, 64 << 10, 120s);
  std::printf("%s: %d of %d users echoed 64 KiB in %lld ms\n", GetParam().name, burst.whole, kUsers,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  EXPECT_EQ(burst.whole, kUsers);
  for (const auto& f : burst.failures) ADD_FAILURE() << f;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(echoOn(steady[i], "after " + std::to_string(i)), "") << "user " << i;
  for (auto& s : steady) s.close();

  hub.signal(SIGTERM);
  edge.signal(SIGTERM);
  EXPECT_EQ(edge.finish().code, 0);
  EXPECT_EQ(hub.finish().code, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrowdPrograms,
                         ::testing::Values(CrowdKind{"tls", "primary = \"tls\""},
                                           CrowdKind{"wss", "primary = \"wss\""},
                                           CrowdKind{"split_https", "primary = \"split_https\""},
                                           CrowdKind{"quic", "primary = \"quic\""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
