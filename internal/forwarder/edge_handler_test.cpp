// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/forwarder/edge_handler.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include "internal/forwarder/edge_fixture_for_test.hpp"

namespace korvane::forwarder {
namespace {

using testing::Eventually;
using testing::IoThreads;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

struct Closed {
  std::uint16_t code = 0;
  std::string message;
  bool clean = false;  // EOF rather than an error frame
};

// A hub/edge session pair whose edge side is served by `handler`.
class EdgeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler->RequestPolicy = [](const protocol::OpenMetadata&) -> base::Result<void> { return {}; };
    handler->Metrics = metrics;
  }
  void TearDown() override {
    stop();
    if (pair.hub) pair.hub->Abort();
    if (pair.edge) pair.edge->Abort();
    if (served.valid()) {
      EXPECT_TRUE(served.get());
    }
    io.Stop();
  }

  void serve() {
    pair = testing::NewSessionPair(io.io);
    std::tie(ctx, stop) = base::WithCancel(base::Context::Background());
    served = asio::co_spawn(asio::make_strand(io.io), handler->ServeSession(ctx, pair.edge), asio::use_future);
  }

  std::shared_ptr<mux::Stream> open(std::string network, std::string host, std::uint16_t port,
                                    std::string mapID = "m") {
    protocol::OpenMetadata meta{std::move(network), std::move(host), port, std::move(mapID), {}};
    auto st = io.Run(pair.hub->OpenStream(base::Context::Background(), meta));
    if (!st) throw std::runtime_error(st.error().Message());
    return *st;
  }

  // How the edge ended the stream, seen from the hub.
  Closed closedBy(const std::shared_ptr<mux::Stream>& st) {
    return io.Run([st]() -> asio::awaitable<Closed> {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        // Two co_awaits in one conditional expression are miscompiled by g++ 12.
        base::Result<std::size_t> r = base::Fail(base::ErrEOF);
        if (st->IsDatagram()) {
          r = co_await st->RecvDatagramInto(base::Context::Background(), buf);
        } else {
          r = co_await st->Read(buf);
        }
        if (r) continue;
        if (base::Is(r.error(), base::ErrEOF)) co_return Closed{0, "", true};
        auto remote = mux::AsRemoteError(r.error());
        if (!remote) co_return Closed{0, r.error().Message(), false};
        co_return Closed{remote->Code, remote->Message, false};
      }
    }());
  }

  IoThreads io{3};
  std::shared_ptr<EdgeHandler> handler = std::make_shared<EdgeHandler>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  testing::SessionPair pair;
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  std::future<base::Result<void>> served;
};

TEST_F(EdgeHandlerTest, RefusalsTravelAsCloseCodes) {
  handler->RequestPolicy = [](const protocol::OpenMetadata& m) -> base::Result<void> {
    if (m.MapID == "refused") return base::Fail(base::Error("edge app: forwarding request is not configured"));
    return {};
  };
  serve();
  struct Case {
    const char* network;
    const char* host;
    std::uint16_t port;
    const char* mapID;
    std::uint16_t code;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {"tcp", "127.0.0.1", 80, "refused", 5, "forwarding request rejected"},
           {"tcp", "LOCALHOST", 80, "m", 5, "target policy rejected request"},
           {"tcp", "10.0.0.5", 80, "m", 5, "target policy rejected request"},
           {"udp", "169.254.1.1", 53, "m", 5, "target policy rejected request"},
           // An l3 open carries no port, so the target allow-list refuses it
           // before the network is looked at; the pair's request policy
           // refuses it even earlier.
           {"l3", "127.0.0.1", 0, "m", 5, "target policy rejected request"},
           {"l3", "127.0.0.1", 0, "refused", 5, "forwarding request rejected"},
       }) {
    auto st = open(c.network, c.host, c.port, c.mapID);
    Closed got = closedBy(st);
    EXPECT_EQ(got.code, c.code) << c.host << " " << c.mapID;
    EXPECT_EQ(got.message, c.text) << c.host << " " << c.mapID;
  }
  // Refusals by a policy count as errors and no flow.
  auto snap = metrics->Snapshot();
  EXPECT_EQ(snap.Errors, 6u);
  EXPECT_EQ(snap.TotalFlows, 0u);
}

TEST_F(EdgeHandlerTest, NoRequestPolicyRefusesEveryStream) {
  handler->RequestPolicy = nullptr;
  serve();
  Closed got = closedBy(open("tcp", "127.0.0.1", 80));
  EXPECT_EQ(got.code, 5);
  EXPECT_EQ(got.message, "forwarding request rejected");
}

TEST_F(EdgeHandlerTest, ClosedTargetPortGivesTargetFailure) {
  serve();
  tcp::acceptor probe(io.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  Closed got = closedBy(open("tcp", "127.0.0.1", port));
  EXPECT_EQ(got.code, 4);
  EXPECT_EQ(got.message, "target TCP connection failed");
  EXPECT_TRUE(Eventually([&] { return metrics->Snapshot().ActiveFlows == 0; }));
  auto snap = metrics->Snapshot();
  EXPECT_EQ(snap.TotalFlows, 1u);
  EXPECT_EQ(snap.Errors, 1u);
}

TEST_F(EdgeHandlerTest, TCPRelayWithHalfCloseAndCounts) {
  serve();
  tcp::acceptor target(io.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto echo = std::async(std::launch::async, [&] {
    tcp::socket s = target.accept();
    std::string got;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
    // The hub's half-close arrived as EOF; answer after it.
    asio::write(s, asio::buffer("reply:" + got), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    return got;
  });
  auto st = open("tcp", "localhost", target.local_endpoint().port());
  auto reply = io.Run([st]() -> asio::awaitable<std::string> {
    std::string hello = "hello";
    (void)co_await st->Write(base::AsBytes(hello));
    (void)co_await st->CloseWrite();
    std::string out;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }());
  EXPECT_EQ(echo.get(), "hello");
  EXPECT_EQ(reply, "reply:hello");
  EXPECT_TRUE(Eventually([&] { return metrics->Snapshot().ActiveFlows == 0; }));
  auto snap = metrics->Snapshot();
  EXPECT_EQ(snap.BytesUp, 5u);
  EXPECT_EQ(snap.BytesDown, 11u);
  EXPECT_EQ(snap.Errors, 0u);
}

// One datagram for `target` within ten seconds (a lost one fails the test
// instead of hanging it), with its sender.
std::string receiveWithin(udp::socket& target, udp::endpoint* from = nullptr) {
  pollfd p{target.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return "<nothing within 10 s>";
  char buf[65536];
  udp::endpoint sender;
  const auto n = target.receive_from(asio::buffer(buf), sender);
  if (from != nullptr) *from = sender;
  return std::string(buf, n);
}

TEST_F(EdgeHandlerTest, UDPRelayAndOversizedDatagram) {
  serve();
  udp::socket target(io.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto st = open("udp", "127.0.0.1", target.local_endpoint().port());
  std::string ping = "ping";
  ASSERT_TRUE(io.Run(st->SendDatagram(base::Context::Background(), base::AsBytes(ping))));
  udp::endpoint from;
  EXPECT_EQ(receiveWithin(target, &from), "ping");
  target.send_to(asio::buffer(std::string("pong")), from);
  std::vector<std::uint8_t> in(65536);
  auto got = io.Run(st->RecvDatagramInto(base::Context::Background(), in));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data()), *got), "pong");
  // A datagram longer than 65,535 bytes does not fit the relay's buffer: the relay ends.
  std::vector<std::uint8_t> big(65536, 'x');
  ASSERT_TRUE(io.Run(st->SendDatagram(base::Context::Background(), big)));
  Closed closed = closedBy(st);
  EXPECT_TRUE(closed.clean) << closed.code << " " << closed.message;
  EXPECT_TRUE(Eventually([&] { return metrics->Snapshot().ActiveFlows == 0; }));
  auto snap = metrics->Snapshot();
  EXPECT_EQ(snap.BytesUp, 4u);
  EXPECT_EQ(snap.BytesDown, 4u);
}

TEST_F(EdgeHandlerTest, FlowLimitPerSession) {
  handler->MaxConcurrent = 1;
  serve();
  udp::socket target(io.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto first = open("udp", "127.0.0.1", target.local_endpoint().port());
  EXPECT_TRUE(Eventually([&] { return metrics->Snapshot().ActiveFlows == 1; }));
  auto second = open("udp", "127.0.0.1", target.local_endpoint().port());
  Closed refused = closedBy(second);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.message, "edge flow limit reached");
  EXPECT_EQ(metrics->Snapshot().Drops, 1u);
  // Once the first stream's task has ended, the next stream is served. The
  // task ends with the edge's close of the stream, a moment after its flow.
  ASSERT_TRUE(io.Run(first->Close()));
  EXPECT_TRUE(Eventually([&] { return metrics->Snapshot().ActiveFlows == 0; }));
  Closed ended = closedBy(first);
  EXPECT_TRUE(ended.clean) << ended.code << " " << ended.message;
  auto third = open("udp", "127.0.0.1", target.local_endpoint().port());
  std::string ping = "third";
  ASSERT_TRUE(io.Run(third->SendDatagram(base::Context::Background(), base::AsBytes(ping))));
  EXPECT_EQ(receiveWithin(target), "third");
  EXPECT_EQ(metrics->Snapshot().Drops, 1u);
}

// A target that has read everything and keeps its own half open, silent:
// the stream's task still ends when serving ends or the session ends, and
// the target sees its connection closed.
TEST_F(EdgeHandlerTest, ASilentHalfOpenTargetEndsWithTheContextOrTheSession) {
  const std::vector<std::pair<const char*, std::function<void()>>> ends = {
      {"the serve context ends", [this] { stop(); }},
      {"the session ends", [this] { io.Run(pair.hub->Close()); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    serve();
    tcp::acceptor target(io.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::promise<void> sawEOF;
    auto held = std::async(std::launch::async, [&] {
      tcp::socket s = target.accept();
      boost::system::error_code ec;
      char buf[4096];
      while (!ec) s.read_some(asio::buffer(buf), ec);
      sawEOF.set_value();
      // Holds its half open until the edge closes the connection.
      s.read_some(asio::buffer(buf), ec);
      return ec;
    });
    auto st = open("tcp", "127.0.0.1", target.local_endpoint().port());
    io.Run([st]() -> asio::awaitable<void> {
      std::string hello = "hello";
      (void)co_await st->Write(base::AsBytes(hello));
      (void)co_await st->CloseWrite();
    }());
    ASSERT_EQ(sawEOF.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    end();
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(served.get());
    ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(held.get()) << "the target's connection was closed";
    EXPECT_EQ(metrics->Snapshot().ActiveFlows, 0);
    pair.hub->Abort();
    pair.edge->Abort();
  }
}

TEST_F(EdgeHandlerTest, EndsWithTheSessionOrTheContext) {
  serve();
  udp::socket target(io.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto st = open("udp", "127.0.0.1", target.local_endpoint().port());
  EXPECT_TRUE(Eventually([&] { return metrics->Snapshot().ActiveFlows == 1; }));
  // The serve context ends: the UDP stream (which has no idle timer) ends too,
  // and ServeSession returns success once its stream task has finished.
  stop();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(metrics->Snapshot().ActiveFlows, 0);

  // A session that ends is a normal end too.
  serve();
  io.Run(pair.hub->Close());
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(io.Run(handler->ServeSession(base::Context::Background(), nullptr)).error().Message(),
            "forwarder: nil Edge session");
}

}  // namespace
}  // namespace korvane::forwarder
