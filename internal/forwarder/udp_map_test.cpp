// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/forwarder/udp_map.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>

#include "internal/forwarder/edge_fixture_for_test.hpp"

namespace korvane::forwarder {
namespace {

using testing::Eventually;
using testing::Harness;
using udp = asio::ip::udp;

using testing::UDPTarget;

struct client {
  asio::io_context io;
  udp::socket sock{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::endpoint to;
  explicit client(std::uint16_t port) : to(asio::ip::address_v4::loopback(), port) {}
  void send(const std::string& d) { sock.send_to(asio::buffer(d), to); }
  // The next datagram, or nullopt after `wait` without one.
  std::optional<std::string> recv(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    pollfd p{sock.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::string buf(70000, '\0');
    auto n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
};

UDPMapConfig udpMapConfig(std::uint16_t port) { return {"u1", "127.0.0.1:0", "127.0.0.1", port, {}, {}, 0, 0}; }

TEST(UDPMapTest, ConfigRequirementsAndDefaults) {
  auto pool = NewSessionPool();
  const std::vector<std::pair<const char*, std::function<void(UDPMapConfig&)>>> bad = {
      {"no map id", [](UDPMapConfig& c) { c.MapID.clear(); }},
      {"no listen", [](UDPMapConfig& c) { c.Listen.clear(); }},
      {"no target host", [](UDPMapConfig& c) { c.TargetHost.clear(); }},
      {"target port 0", [](UDPMapConfig& c) { c.TargetPort = 0; }},
  };
  for (const auto& [name, edit] : bad) {
    SCOPED_TRACE(name);
    auto cfg = udpMapConfig(53);
    edit(cfg);
    auto m = NewUDPMap(pool, nullptr, cfg);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), "forwarder: incomplete UDP map config");
  }
  EXPECT_EQ(NewUDPMap(nullptr, nullptr, udpMapConfig(53)).error().Message(), "forwarder: incomplete UDP map config");

  auto m = *NewUDPMap(pool, nullptr, udpMapConfig(53));
  EXPECT_EQ(m->config().OpenTimeout, std::chrono::seconds(10));
  EXPECT_EQ(m->config().IdleTimeout, std::chrono::seconds(120));
  EXPECT_EQ(m->config().MaxFlows, 8192);
  EXPECT_NE(m->metrics(), nullptr);
  for (auto [given, want] : std::vector<std::pair<int, int>>{{100000, 65535}, {0, 65535}, {-1, 65535}, {1200, 1200}, {1, 1}, {65535, 65535}}) {
    auto cfg = udpMapConfig(53);
    cfg.BufferBytes = given;
    EXPECT_EQ((*NewUDPMap(pool, nullptr, cfg))->config().BufferBytes, want) << given;
  }
}

TEST(UDPMapTest, FlowPerClientInOrder) {
  UDPTarget target;
  Harness h;
  auto m = *NewUDPMap(h.pool, h.metrics, udpMapConfig(target.port));
  auto port = h.StartUDP(m);
  client a(port), b(port);
  for (int i = 0; i < 20; ++i) {
    a.send("a" + std::to_string(i));
    b.send("b" + std::to_string(i));
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a.recv(), "a" + std::to_string(i));
    EXPECT_EQ(b.recv(), "b" + std::to_string(i));
  }
  EXPECT_EQ(m->FlowCount(), 2u);
  // A reply is counted once its send has completed, which may be just after
  // the client has it.
  EXPECT_TRUE(Eventually([&] {
    auto now = h.metrics->Snapshot();
    return now.BytesDown >= now.BytesUp;
  }));
  auto s = h.metrics->Snapshot();
  EXPECT_EQ(s.TotalFlows, 2u);
  EXPECT_EQ(s.ActiveFlows, 2);
  EXPECT_EQ(s.BytesUp, s.BytesDown);
  EXPECT_EQ(h.pool->Stats().ActiveStreams, 2);

  // Ending the context closes every flow and the socket.
  h.stop();
  auto& served = h.served.front();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  EXPECT_EQ(m->FlowCount(), 0u);
  EXPECT_EQ(h.metrics->Snapshot().ActiveFlows, 0);
  EXPECT_TRUE(Eventually([&] { return h.pool->Stats().ActiveStreams == 0; }));
}

TEST(UDPMapTest, FlowLimitDrops) {
  UDPTarget target;
  Harness h;
  auto cfg = udpMapConfig(target.port);
  cfg.MaxFlows = 1;
  auto m = *NewUDPMap(h.pool, h.metrics, cfg);
  auto port = h.StartUDP(m);
  client a(port), b(port);
  a.send("first");
  EXPECT_EQ(a.recv(), "first");
  b.send("second");
  // Once the map has counted the drop, no answer may follow.
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().Drops >= 1; }));
  EXPECT_EQ(b.recv(std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(h.metrics->Snapshot().Drops, 1u);
  EXPECT_EQ(h.metrics->Snapshot().TotalFlows, 1u);
}

// With no session that may carry the map (none at all, or only sessions
// whose peer accepts other maps), each datagram is turned away at the hub
// and counted as a drop, also when the opening fails before the datagram
// was queued.
TEST(UDPMapTest, NoSessionForTheMapDropsEachDatagram) {
  UDPTarget target;
  Harness h;
  auto otherMapsOnly = NewSessionPool();
  ASSERT_TRUE(otherMapsOnly->Add(h.pair.hub, "pair", std::make_shared<const HeldMaps>(HeldMaps{.Every = false, .IDs = {"u2"}})).has_value());
  for (const auto& [name, pool] : {std::pair{"no session", NewSessionPool()}, std::pair{"other maps only", otherMapsOnly}}) {
    SCOPED_TRACE(name);
    auto metrics = std::make_shared<Metrics>();
    auto m = *NewUDPMap(pool, metrics, udpMapConfig(target.port));
    client a(h.StartUDP(m));
    constexpr std::uint64_t kSent = 3;
    for (std::uint64_t i = 1; i <= kSent; ++i) {
      a.send("refused " + std::to_string(i));
      ASSERT_TRUE(Eventually([&] { return metrics->Snapshot().Drops == i; })) << metrics->Snapshot().JSON();
    }
    EXPECT_EQ(a.recv(std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_EQ(metrics->Snapshot().Drops, kSent);
    EXPECT_EQ(m->FlowCount(), 0u);
    EXPECT_EQ(metrics->Snapshot().ActiveFlows, 0);
  }
}

TEST(UDPMapTest, IdleFlowExpiresAndComesBack) {
  UDPTarget target;
  Harness h;
  auto cfg = udpMapConfig(target.port);
  cfg.IdleTimeout = std::chrono::milliseconds(500);  // ticks every 1 s
  auto m = *NewUDPMap(h.pool, h.metrics, cfg);
  auto port = h.StartUDP(m);
  client a(port);
  a.send("one");
  EXPECT_EQ(a.recv(), "one");
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0; }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(m->FlowCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return h.pool->Stats().ActiveStreams == 0; }));
  a.send("two");
  EXPECT_EQ(a.recv(), "two");
  EXPECT_EQ(h.metrics->Snapshot().TotalFlows, 2u);
}

// A datagram longer than the read buffer is dropped and counted, never
// forwarded cut short.
TEST(UDPMapTest, OversizedDatagramIsDroppedNotTruncated) {
  std::atomic<int> seen{0};
  UDPTarget target([&](const std::string& d) {
    ++seen;
    return d;
  });
  Harness h;
  auto cfg = udpMapConfig(target.port);
  cfg.BufferBytes = 1200;
  auto m = *NewUDPMap(h.pool, h.metrics, cfg);
  auto port = h.StartUDP(m);
  client a(port);
  a.send(std::string(1500, 'x'));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().Drops >= 1; }));
  EXPECT_EQ(a.recv(std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(h.metrics->Snapshot().Drops, 1u);
  EXPECT_EQ(seen.load(), 0);
  const std::string fits(1200, 'y');
  a.send(fits);
  EXPECT_EQ(a.recv(), fits);
  EXPECT_EQ(h.metrics->Snapshot().BytesUp, 1200u);
}

// A reply longer than the buffer ends the flow without an error count.
TEST(UDPMapTest, OversizedReplyEndsFlow) {
  UDPTarget target([](const std::string&) { return std::string(1300, 'r'); });
  Harness h;
  auto cfg = udpMapConfig(target.port);
  cfg.BufferBytes = 1200;
  auto m = *NewUDPMap(h.pool, h.metrics, cfg);
  auto port = h.StartUDP(m);
  client a(port);
  a.send("hi");
  EXPECT_EQ(a.recv(std::chrono::milliseconds(300)), std::nullopt);
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0; }));
  EXPECT_EQ(h.metrics->Snapshot().Errors, 0u);
  EXPECT_EQ(m->FlowCount(), 0u);
}

// A session whose opens hang until their context ends, as on a carrier that
// has stopped moving.
class StuckSession : public PoolSession {
 public:
  mux::SessionHealth Health() const override {
    mux::SessionHealth h;
    h.Healthy = true;
    return h;
  }
  mux::SessionStats Stats() const override {
    mux::SessionStats s;
    s.ActiveStreams = opens.load();
    return s;
  }
  std::int64_t MaxStreams() const override { return 100; }
  base::Context Done() const override { return base::Context::Background(); }
  asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> OpenStream(const base::Context& ctx,
                                                                         const protocol::OpenMetadata&) override {
    ++opens;
    asio::steady_timer t(co_await asio::this_coro::executor, ctx.Remaining().value_or(std::chrono::hours(1)));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return base::Fail(base::DeadlineExceeded);
  }
  std::atomic<int> opens{0};
};

// One flow whose stream is slow to open holds up no other flow, and what
// waited for it is counted as dropped when the open fails.
TEST(UDPMapTest, SlowFlowHoldsUpNoOther) {
  UDPTarget target;
  Harness h;
  // The stuck session has the lower id: the first flow goes there, the
  // second (fewer streams) to the working one.
  auto pool = SessionPool::New();
  auto stuck = std::make_shared<StuckSession>();
  ASSERT_TRUE(pool->AddSession(stuck));
  ASSERT_TRUE(pool->Add(h.pair.hub));
  auto cfg = udpMapConfig(target.port);
  cfg.OpenTimeout = std::chrono::seconds(4);
  auto m = *NewUDPMap(pool, h.metrics, cfg);
  auto port = h.StartUDP(m);
  client slow(port), fast(port);
  slow.send("s1");
  ASSERT_TRUE(Eventually([&] { return stuck->opens == 1; }));
  slow.send("s2");
  for (int i = 0; i < 5; i++) {
    fast.send("f" + std::to_string(i));
    EXPECT_EQ(fast.recv(std::chrono::milliseconds(2000)), "f" + std::to_string(i));
  }
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().Drops == 2; }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(slow.recv(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_EQ(m->FlowCount(), 1u);
}

}  // namespace
}  // namespace korvane::forwarder
