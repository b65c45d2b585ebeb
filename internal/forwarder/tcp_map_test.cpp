// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/forwarder/tcp_map.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "internal/base/fd_exhaustion_for_test.hpp"
#include "internal/forwarder/edge_fixture_for_test.hpp"
#include "internal/forwarder/tcp_slots.hpp"
#include "internal/forwarder/udp_map.hpp"

namespace korvane::forwarder {
namespace {

using testing::Eventually;
using testing::Harness;
using tcp = asio::ip::tcp;

using testing::dial;
using testing::echoUntilEOF;
using testing::readAll;
using testing::TargetServer;

TCPMapConfig baseConfig(std::uint16_t port) { return {"m1", "127.0.0.1:0", "127.0.0.1", port, {}, 0}; }

TEST(TCPMapTest, ConfigRequirementsAndDefaults) {
  auto pool = NewSessionPool();
  struct badCase {
    const char* name;
    std::function<void(TCPMapConfig&)> edit;
    bool noPool;
  };
  const std::vector<badCase> bad = {
      {"no pool", [](TCPMapConfig&) {}, true},
      {"no map id", [](TCPMapConfig& c) { c.MapID.clear(); }, false},
      {"no listen", [](TCPMapConfig& c) { c.Listen.clear(); }, false},
      {"no target host", [](TCPMapConfig& c) { c.TargetHost.clear(); }, false},
      {"target port 0", [](TCPMapConfig& c) { c.TargetPort = 0; }, false},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto cfg = baseConfig(80);
    c.edit(cfg);
    auto m = NewTCPMap(cfg, c.noPool ? nullptr : pool, nullptr);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), "forwarder: incomplete TCP map config");
  }
  auto m = NewTCPMap(baseConfig(80), pool, nullptr);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->config().OpenTimeout, std::chrono::seconds(10));
  EXPECT_EQ((*m)->config().MaxConcurrent, 4096);
  EXPECT_NE((*m)->metrics(), nullptr);
  auto cfg = baseConfig(80);
  cfg.OpenTimeout = std::chrono::seconds(-1);
  cfg.MaxConcurrent = -5;
  EXPECT_EQ((*NewTCPMap(cfg, pool, nullptr))->config().MaxConcurrent, 4096);
  cfg.OpenTimeout = std::chrono::seconds(3);
  cfg.MaxConcurrent = 7;
  EXPECT_EQ((*NewTCPMap(cfg, pool, nullptr))->config().OpenTimeout, std::chrono::seconds(3));
  EXPECT_EQ((*NewTCPMap(cfg, pool, nullptr))->config().MaxConcurrent, 7);
}

TEST(TCPMapTest, HalfCloseReplyAndCounters) {
  const std::string upload(300000, 'u');
  TargetServer target([&](tcp::socket& s) {
    boost::system::error_code end;
    std::string got = readAll(s, end);  // until the user's half-close arrives
    std::string reply = "got " + std::to_string(got.size());
    asio::write(s, asio::buffer(reply), end);
    s.shutdown(tcp::socket::shutdown_send, end);
  });
  Harness h;
  auto m = *NewTCPMap(baseConfig(target.port), h.pool, h.metrics);
  auto port = h.StartTCP(m);

  asio::io_context cio;
  auto user = dial(cio, port);
  asio::write(user, asio::buffer(upload));
  user.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code end;
  EXPECT_EQ(readAll(user, end), "got 300000");
  EXPECT_FALSE(end) << end.message();
  user.close();

  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0 && h.metrics->Snapshot().TotalFlows == 1; }));
  auto s = h.metrics->Snapshot();
  EXPECT_EQ(s.BytesUp, 300000u);
  EXPECT_EQ(s.BytesDown, 10u);
  EXPECT_EQ(s.Errors, 0u);
  EXPECT_EQ(s.Drops, 0u);
}

TEST(TCPMapTest, SlotLimitDropsAndRecovers) {
  TargetServer target(echoUntilEOF, 2);
  Harness h;
  auto cfg = baseConfig(target.port);
  cfg.MaxConcurrent = 1;
  auto m = *NewTCPMap(cfg, h.pool, h.metrics);
  auto port = h.StartTCP(m);

  asio::io_context cio;
  auto first = dial(cio, port);
  asio::write(first, asio::buffer("a", 1));
  char c = 0;
  asio::read(first, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'a');

  auto second = dial(cio, port);
  boost::system::error_code end;
  EXPECT_EQ(readAll(second, end), "");  // closed at once, no stream
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().Drops == 1; }));

  first.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(first, end), "");
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0; }));

  // The slot returns just after the flow count, at a moment the test cannot
  // see: a connection that comes too early is dropped like the second one.
  // Retry until one is proxied; each early one must be counted as a drop.
  std::string got;
  std::uint64_t early = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       got.empty() && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    auto third = dial(cio, port);
    boost::system::error_code ec;
    asio::write(third, asio::buffer("b", 1), ec);
    third.shutdown(tcp::socket::shutdown_send, ec);
    got = readAll(third, ec);
    if (got.empty()) ++early;
  }
  EXPECT_EQ(got, "b");
  EXPECT_TRUE(Eventually([&] { return h.metrics->Snapshot().Drops == 1 + early; })) << early;
  EXPECT_EQ(h.metrics->Snapshot().TotalFlows, 2u);
}

// Users who exhaust the descriptors make accepting fail; the loop pauses
// (doubling from 5 ms) instead of spinning, and serves again once it can.
TEST(TCPMapTest, RunningOutOfDescriptorsPausesAccepting) {
  TargetServer target(echoUntilEOF);
  Harness h;
  auto m = *NewTCPMap(baseConfig(target.port), h.pool, h.metrics);
  auto port = h.StartTCP(m);
  asio::io_context cio;
  tcp::socket user(cio);
  user.open(tcp::v4());
  {
    base::testing::DescriptorExhaustion full;
    ASSERT_TRUE(full.Exhausted());
    boost::system::error_code ec;
    user.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().Errors >= 3; }));
    // A loop that retried at once would have failed thousands of times by now.
    EXPECT_LE(h.metrics->Snapshot().Errors, 6u);
  }
  asio::write(user, asio::buffer("x", 1));
  char c = 0;
  asio::read(user, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(h.metrics->Snapshot().TotalFlows, 1u);
}

// A connection moves onto the io_context of the session its stream opened
// on: once proxied, it no longer needs the thread of the map that accepted it.
TEST(TCPMapTest, ConnectionMovesToItsSessionsThread) {
  TargetServer target(echoUntilEOF);
  Harness h;
  testing::IoThreads mapIo(1);
  auto m = *NewTCPMap(baseConfig(target.port), h.pool, h.metrics);
  tcp::acceptor acc(mapIo.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acc.local_endpoint().port();
  auto served = asio::co_spawn(asio::make_strand(mapIo.io), m->Serve(h.ctx, std::move(acc)), asio::use_future);

  asio::io_context cio;
  auto user = dial(cio, port);
  asio::write(user, asio::buffer("a", 1));
  char c = 0;
  asio::read(user, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'a');

  // The map's only thread is held: bytes still flow.
  std::promise<void> release;
  std::promise<void> held;
  asio::post(mapIo.io, [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  asio::write(user, asio::buffer("b", 1));
  asio::read(user, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'b');
  release.set_value();

  user.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code end;
  readAll(user, end);
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0; }));
  h.stop();
  EXPECT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The map's end of a user connection writes what the tunnel delivers at
// once: Nagle's rule would hold the tail of each write until the user had
// acknowledged the one before.
TEST(TCPMapTest, UserConnectionSendsWithoutDelay) {
  TargetServer target(echoUntilEOF);
  Harness h;
  auto m = *NewTCPMap(baseConfig(target.port), h.pool, h.metrics);
  auto port = h.StartTCP(m);
  asio::io_context cio;
  auto user = dial(cio, port);
  asio::write(user, asio::buffer("a", 1));
  char c = 0;
  asio::read(user, asio::buffer(&c, 1));
  ASSERT_EQ(c, 'a');

  // The map's end is the descriptor of this process whose peer is the user.
  int noDelay = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    if (ntohs(in->sin_port) != user.local_endpoint().port()) continue;
    int v = 0;
    socklen_t vlen = sizeof v;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &vlen), 0);
    noDelay = v;
  }
  EXPECT_EQ(noDelay, 1);
  user.close();
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0; }));
}

TEST(TCPMapTest, NoHealthySessionClosesAndCountsError) {
  Harness h;
  auto empty = NewSessionPool();
  auto m = *NewTCPMap(baseConfig(9), empty, h.metrics);
  auto port = h.StartTCP(m);
  asio::io_context cio;
  auto user = dial(cio, port);
  boost::system::error_code end;
  EXPECT_EQ(readAll(user, end), "");
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().Errors == 1; }));
  EXPECT_EQ(h.metrics->Snapshot().TotalFlows, 0u);
  EXPECT_EQ(h.metrics->Snapshot().ActiveFlows, 0);
}

TEST(TCPMapTest, ContextEndStopsAcceptingButNotActiveConnections) {
  TargetServer target(echoUntilEOF);
  Harness h;
  auto m = *NewTCPMap(baseConfig(target.port), h.pool, h.metrics);
  auto port = h.StartTCP(m);
  asio::io_context cio;
  auto user = dial(cio, port);
  asio::write(user, asio::buffer("x", 1));
  char c = 0;
  asio::read(user, asio::buffer(&c, 1));

  h.stop();
  ASSERT_TRUE(Eventually([&] {
    tcp::socket s(cio);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::connection_refused;
  }));
  auto& served = h.served.front();
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  asio::write(user, asio::buffer("y", 1));  // still proxied
  asio::read(user, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'y');
  user.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code end;
  readAll(user, end);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
}

// A user connection that breaks part-way must reach the target as a broken
// connection, never as a clean end of a complete upload.
TEST(TCPMapTest, UserResetIsNotReportedAsCleanEnd) {
  std::promise<std::pair<std::size_t, boost::system::error_code>> outcome;
  std::atomic<std::size_t> received{0};
  TargetServer target([&](tcp::socket& s) {
    boost::system::error_code ec;
    char buf[65536];
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      received += n;
      if (ec) break;
    }
    outcome.set_value({received.load(), ec});
  });
  Harness h;
  auto m = *NewTCPMap(baseConfig(target.port), h.pool, h.metrics);
  auto port = h.StartTCP(m);
  asio::io_context cio;
  auto user = dial(cio, port);
  asio::write(user, asio::buffer(std::string(65536, 'p')));
  ASSERT_TRUE(Eventually([&] { return received.load() == 65536; }));
  user.set_option(asio::socket_base::linger(true, 0));
  user.close();  // reset

  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [n, ec] = fut.get();
  EXPECT_EQ(n, 65536u);
  EXPECT_NE(ec, asio::error::eof) << "the target saw a clean end";
  EXPECT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0; }));
}

// And a target that breaks part-way reaches the user as a reset.
TEST(TCPMapTest, TargetResetReachesUserAsReset) {
  TargetServer target([&](tcp::socket& s) {
    asio::write(s, asio::buffer(std::string(65536, 'd')));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  });
  Harness h;
  auto m = *NewTCPMap(baseConfig(target.port), h.pool, h.metrics);
  auto port = h.StartTCP(m);
  asio::io_context cio;
  auto user = dial(cio, port);
  boost::system::error_code end;
  std::string got = readAll(user, end);
  EXPECT_LE(got.size(), 65536u);
  EXPECT_TRUE(end) << "the user saw a clean end after " << got.size() << " bytes";
}

// A relay must end with its session, and at the latest a grace after the
// end of serving, whatever its user does: here a user who never reads while
// the target streams (the relay is stuck writing to him), and one who keeps
// his half open after the target has ended its own. Without that, neither
// end of the session nor the end of serving reached these relays, and Serve
// never returned.
TEST(TCPMapTest, SessionEndAndServingEndEndARelayWhoseUserHolds) {
  enum class Ender { Session, Serving };
  struct userCase {
    const char* name;
    bool targetStreams;  // else the target says "bye" and ends its side
  };
  for (const Ender ender : {Ender::Session, Ender::Serving}) {
    for (const userCase& c : {userCase{"a user who does not read", true},
                              userCase{"a user who keeps his half open", false}}) {
      SCOPED_TRACE(std::string(ender == Ender::Session ? "session end, " : "serving end, ") + c.name);
      std::atomic<std::size_t> written{0};
      TargetServer target([&](tcp::socket& s) {
        boost::system::error_code ec;
        if (c.targetStreams) {
          const std::string chunk(65536, 'd');
          while (!ec) written += asio::write(s, asio::buffer(chunk), ec);
          return;
        }
        asio::write(s, asio::buffer("bye", 3), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
        readAll(s, ec);  // until the relay lets go
      });
      Harness h;
      auto m = *NewTCPMap(baseConfig(target.port), h.pool, h.metrics);
      auto port = h.StartTCP(m);
      asio::io_context cio;
      auto user = dial(cio, port);
      ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 1; }));
      if (c.targetStreams) {
        // Once every buffer on the way is full, the target's writes stop
        // growing: the relay then waits on its write to the user.
        ASSERT_TRUE(Eventually(
            [&] {
              const std::size_t before = written.load();
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              return before > 0 && written.load() == before;
            },
            std::chrono::seconds(30)));
      } else {
        boost::system::error_code end;
        EXPECT_EQ(readAll(user, end), "bye");
        EXPECT_FALSE(end) << end.message();
      }

      const auto started = std::chrono::steady_clock::now();
      if (ender == Ender::Session) {
        h.pair.edge->Abort();  // the edge goes away
      } else {
        h.stop();
      }
      ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0; }, std::chrono::seconds(30)));
      if (ender == Ender::Serving) {
        ASSERT_EQ(h.served.front().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(h.served.front().get().has_value());
        // Not before the grace: connections in progress get it.
        EXPECT_GE(std::chrono::steady_clock::now() - started, kRelayStopGrace);
      }
      if (c.targetStreams) {
        // A cut transfer reaches the user as a reset, not as a clean end.
        boost::system::error_code end;
        readAll(user, end);
        EXPECT_TRUE(end);
      }
    }
  }
}

// What the connections served by spread acceptors saw.
struct landings {
  std::mutex mu;
  std::set<const asio::execution_context*> contexts;  // of the served sockets
  int served = 0;
  int offThread = 0;  // tasks that ran off their socket's io_context
};

// Holds the connection until its user closes it.
asio::awaitable<void> holdUntilEOF(std::shared_ptr<landings> seen, tcp::socket conn) {
  const auto* io = conn.get_executor().target<asio::io_context::executor_type>();
  {
    std::lock_guard lock(seen->mu);
    ++seen->served;
    seen->contexts.insert(&asio::query(conn.get_executor(), asio::execution::context));
    if (io == nullptr || !io->running_in_this_thread()) ++seen->offThread;
  }
  char buf[64];
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

// One acceptor per single-threaded io_context, all on one port: each takes
// its connections onto its own thread, and the limit counts across them.
// The kernel spreads the users over the acceptors by their addresses, about
// a quarter each, but one acceptor's thread may run alone for a while and
// take all it holds: with the limit at three quarters of the users, the
// served ones came through one acceptor only if the kernel gave it three
// times its share, which it does not.
TEST(TCPMapTest, SpreadAcceptorsShareOneLimitAndKeepTheirThreads) {
  constexpr int kThreads = 4;
  constexpr int kLimit = 48;
  constexpr int kUsers = 64;
  std::vector<std::unique_ptr<testing::IoThreads>> threads;
  std::vector<asio::any_io_executor> homes;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(std::make_unique<testing::IoThreads>(1));
    homes.push_back(threads.back()->io.get_executor());
  }
  auto listeners =
      listenAlongside(tcp::acceptor(threads[0]->io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), homes);
  ASSERT_EQ(listeners.size(), static_cast<std::size_t>(kThreads));
  const auto port = listeners[0].local_endpoint().port();

  auto seen = std::make_shared<landings>();
  auto metrics = std::make_shared<Metrics>();
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  detail::ConnectionTask task = [seen](tcp::socket conn) { return holdUntilEOF(seen, std::move(conn)); };
  detail::Placement place = [](const asio::any_io_executor& here) { return here; };
  auto served = asio::co_spawn(threads[0]->io,
                               detail::serveSlots(ctx, std::move(listeners), kLimit, metrics, std::move(task),
                                                  detail::DrainBound{}, std::move(place)),
                               asio::use_future);

  asio::io_context cio;
  std::vector<tcp::socket> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(dial(cio, port));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->served + static_cast<int>(metrics->Snapshot().Drops) == kUsers;
  }));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->served, kLimit);
    EXPECT_EQ(seen->offThread, 0);
    EXPECT_GE(seen->contexts.size(), 2u);
  }
  EXPECT_EQ(metrics->Snapshot().Drops, static_cast<std::uint64_t>(kUsers - kLimit));
  EXPECT_EQ(metrics->Snapshot().Errors, 0u);

  // The end of serving closes every acceptor and waits for the connections
  // in progress.
  stop();
  ASSERT_TRUE(Eventually([&] {
    tcp::socket s(cio);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::connection_refused;
  }));
  EXPECT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  users.clear();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  served.get();
  EXPECT_EQ(metrics->Snapshot().Drops, static_cast<std::uint64_t>(kUsers - kLimit));
}

}  // namespace
}  // namespace korvane::forwarder

namespace korvane::forwarder {
namespace {

// The port listened on, or the error text (futures need a default value).
asio::awaitable<std::pair<int, std::string>> probeTCP(std::string addr) {
  auto acc = co_await listenTCP(addr);
  if (!acc) co_return std::pair<int, std::string>{0, acc.error().Message()};
  co_return std::pair<int, std::string>{acc->local_endpoint().port(), ""};
}

TEST(TCPMapTest, ListenAddressesAndFailures) {
  testing::IoThreads io(1);
  for (std::string addr : {"127.0.0.1:0", ":0", "localhost:0", "[::1]:0"}) {
    SCOPED_TRACE(addr);
    auto [port, err] = io.Run(probeTCP(addr));
    if (addr == "[::1]:0" && port == 0) GTEST_SKIP() << "no IPv6 loopback: " << err;
    EXPECT_NE(port, 0) << err;
  }
  EXPECT_EQ(io.Run(probeTCP("127.0.0.1")).second, "listen tcp 127.0.0.1: missing port in address");

  // A listen failure comes back from ListenAndServe as it is, with one
  // acceptor or one per thread; a port that another socket holds is never
  // shared, even one that would share it (SO_REUSEPORT, same user).
  testing::IoThreads other(1);
  const std::vector<asio::any_io_executor> homes{io.io.get_executor(), other.io.get_executor()};
  for (bool sharing : {false, true}) {
    SCOPED_TRACE(sharing ? "held by a sharing socket" : "held by a plain socket");
    tcp::acceptor taken(io.io, tcp::v4());
    if (sharing) taken.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    taken.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    taken.listen();
    const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    auto m = *NewTCPMap({"m", busy, "127.0.0.1", 9, {}, 0}, NewSessionPool(), nullptr);
    for (const auto& h : {std::vector<asio::any_io_executor>{}, homes}) {
      auto r = io.Run(m->ListenAndServe(base::Context::Background(), h));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "listen tcp " + busy + ": Address already in use");
    }
  }

  asio::ip::udp::socket takenUDP(io.io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string busyUDP = "127.0.0.1:" + std::to_string(takenUDP.local_endpoint().port());
  auto um = *NewUDPMap(NewSessionPool(), nullptr, {"u", busyUDP, "127.0.0.1", 9, {}, {}, 0, 0});
  auto ur = io.Run(um->ListenAndServe(base::Context::Background()));
  ASSERT_FALSE(ur.has_value());
  EXPECT_EQ(ur.error().Message().rfind("listen udp " + busyUDP + ": ", 0), 0u) << ur.error().Message();
}

}  // namespace
}  // namespace korvane::forwarder
