// A multiplexer session over each carrier pair, dialer to listener.
#include "internal/mux/session.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/transport/test_util_test.hpp"

namespace korvane::transport {
namespace {

using testing::IO;
using testing::PKI;


std::string payloadFor(int i) {
  std::string s(static_cast<std::size_t>(1000 + i * 997), '\0');
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

asio::awaitable<std::string> readToEnd(std::shared_ptr<mux::Stream> s) {
  std::string got;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      if (!base::Is(r.error(), base::ErrEOF)) co_return "read: " + r.error().Message();
      co_return got;
    }
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
}

// The hub side: every stream's bytes go back to the edge unchanged.
asio::awaitable<void> echo(std::shared_ptr<mux::Stream> s) {
  std::string got = co_await readToEnd(s);
  co_await s->Write(base::AsBytes(got));
  co_await s->CloseWrite();
}

asio::awaitable<bool> serve(std::shared_ptr<mux::Session> hub, int n) {
  for (int i = 0; i < n; ++i) {
    auto s = co_await hub->AcceptStream(base::Context::Background());
    if (!s) co_return false;
    asio::co_spawn(co_await asio::this_coro::executor, echo(*s), asio::detached);
  }
  co_return true;
}

asio::awaitable<std::string> roundTrip(std::shared_ptr<mux::Session> edge, int i) {
  protocol::OpenMetadata meta;
  meta.Network = "tcp";
  meta.TargetHost = "127.0.0.1";
  meta.TargetPort = static_cast<std::uint16_t>(1000 + i);
  auto s = co_await edge->OpenStream(base::Context::Background(), meta);
  if (!s) co_return "open: " + s.error().Message();
  std::string data = payloadFor(i);
  if (auto w = co_await (*s)->Write(base::AsBytes(data)); !w) co_return "write: " + w.error().Message();
  if (auto c = co_await (*s)->CloseWrite(); !c) co_return "close write: " + c.error().Message();
  co_return co_await readToEnd(*s);
}

class CarrierMuxTest : public ::testing::TestWithParam<std::string> {};

// Sixty-four streams at once, and one stream whose 3 MiB go out in a single
// write: the session gathers frames into carrier writes far larger than one
// WebSocket message may be.
TEST_P(CarrierMuxTest, ManyStreamsAndOneLargeWriteCrossIntact) {
  IO io(4);
  auto pair = testing::makePair(io, GetParam());
  ASSERT_TRUE(pair.edge && pair.hub);

  mux::Config cfg = mux::DefaultConfig();
  cfg.DisableHeartbeat = true;
  auto edge = mux::NewSession(std::shared_ptr<base::ByteStream>(std::move(pair.edge)), mux::SideDialer, cfg);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = mux::NewSession(std::shared_ptr<base::ByteStream>(std::move(pair.hub)), mux::SideListener, cfg);
  ASSERT_TRUE(hub) << hub.error().Message();

  constexpr int kStreams = 64;
  auto served = io.Start(serve(*hub, kStreams + 1));
  std::vector<std::future<std::string>> trips;
  for (int i = 0; i < kStreams; ++i) trips.push_back(io.Start(roundTrip(*edge, i)));
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(trips[static_cast<std::size_t>(i)].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::string back = trips[static_cast<std::size_t>(i)].get();
    EXPECT_TRUE(back == payloadFor(i)) << "stream " << i << ": " << back.substr(0, 80);
  }
  constexpr int kLarge = 3 * 1024 * 1024 / 997;
  auto large = io.Start(roundTrip(*edge, kLarge));
  ASSERT_EQ(large.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(large.get() == payloadFor(kLarge));
  EXPECT_TRUE(served.get());
  EXPECT_EQ((*edge)->Stats().OpenedStreams, static_cast<std::uint64_t>(kStreams + 1));

  (*edge)->Abort();
  (*hub)->Abort();
  for (int i = 0; i < 500 && !((*edge)->Err() && (*hub)->Err()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CarrierMuxTest, ::testing::Values("tls", "quic", "wss", "ws_inner_tls", "split_https"),
                         [](const auto& info) { return info.param; });

// The hub side of a one-way transfer: reads the stream to its end and
// answers whether it is payloadFor(i).
asio::awaitable<bool> judge(std::shared_ptr<mux::Session> hub, int i) {
  auto s = co_await hub->AcceptStream(base::Context::Background());
  if (!s) co_return false;
  const std::string got = co_await readToEnd(*s);
  const std::string verdict = got == payloadFor(i) ? "intact" : fmt::format("{} bytes, not as sent", got.size());
  if (auto w = co_await (*s)->Write(base::AsBytes(verdict)); !w) co_return false;
  auto c = co_await (*s)->CloseWrite();
  co_return c.has_value();
}

asio::awaitable<std::string> sendOneWay(std::shared_ptr<mux::Session> edge, int i) {
  protocol::OpenMetadata meta;
  meta.Network = "tcp";
  meta.TargetHost = "127.0.0.1";
  meta.TargetPort = 80;
  auto s = co_await edge->OpenStream(base::Context::Background(), meta);
  if (!s) co_return "open: " + s.error().Message();
  const std::string data = payloadFor(i);
  if (auto w = co_await (*s)->Write(base::AsBytes(data)); !w) co_return "write: " + w.error().Message();
  if (auto c = co_await (*s)->CloseWrite(); !c) co_return "close write: " + c.error().Message();
  co_return co_await readToEnd(*s);
}

// A slow path: `inFlight` bytes on the way at most, each way, `delay` each
// way. What the edge sends beyond that waits in its own buffers.
struct SlowPath {
  std::string kind;
  std::chrono::milliseconds delay;
  std::size_t inFlight;
  int payload;  // payloadFor(payload): some seconds' worth on this path
};

class LongPathTest : public ::testing::TestWithParam<SlowPath> {};

// A transfer from the edge runs for several heartbeat intervals at the
// shortest interval an operator may set (1 s, with the programs' timeout of
// three intervals), and the edge's pings and pongs wait behind its bytes
// longer than an interval: behind the uploads of a carrier write, each
// answered a round trip later (split_https), or behind a stream window's
// worth of bytes in the kernel's buffers, which takes longer than the
// timeout to cross the path (wss). Both sessions live on and every byte
// arrives: the peer is heard from while its bytes keep coming, a ping is
// not bound to the carrier write it waits behind, and a carrier write is
// cut only when it stops moving.
TEST_P(LongPathTest, ATransferSlowerThanTheKeepaliveGoesOn) {
  IO io(4);
  auto listener = testing::listenKind(io, GetParam().kind);
  ASSERT_TRUE(listener);
  testing::DelayRelay path(listener->Addr().port, GetParam().delay, GetParam().inFlight);
  auto accepted = io.Start(testing::acceptOne(*listener));
  auto e = io.Run(testing::startDialKind(GetParam().kind, path.Port(), PKI::Get().Edge()));
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accepted.get();
  ASSERT_TRUE(h) << h.error().Message();

  mux::Config cfg = mux::DefaultConfig();
  cfg.HeartbeatInterval = std::chrono::seconds(1);
  cfg.HeartbeatTimeout = std::chrono::seconds(3);
  auto edge = mux::NewSession(std::shared_ptr<base::ByteStream>(std::move(*e)), mux::SideDialer, cfg);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = mux::NewSession(std::shared_ptr<base::ByteStream>(std::move(*h)), mux::SideListener, cfg);
  ASSERT_TRUE(hub) << hub.error().Message();

  const auto start = std::chrono::steady_clock::now();
  io.Start(judge(*hub, GetParam().payload));
  auto sent = io.Start(sendOneWay(*edge, GetParam().payload));
  // A guard against a hang only: the path moves the bytes in about 7 s.
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(sent.get(), "intact");
  const auto took = std::chrono::steady_clock::now() - start;
  // The path is that slow whatever the machine: the transfer outlasted the
  // heartbeat's timeout.
  EXPECT_GT(took, 2 * cfg.HeartbeatTimeout);
  EXPECT_FALSE((*edge)->Err()) << (*edge)->Err()->Message();
  EXPECT_FALSE((*hub)->Err()) << (*hub)->Err()->Message();
  EXPECT_TRUE((*edge)->Health().Healthy);
  EXPECT_TRUE((*hub)->Health().Healthy);
  std::printf("%s: %d bytes across the slow path in %lld ms\n", GetParam().kind.c_str(),
              static_cast<int>(payloadFor(GetParam().payload).size()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  (*edge)->Abort();
  (*hub)->Abort();
}

// split_https: 64 KiB uploads, each answered a few path delays later
// (about 60 KiB/s); wss: 16 KB/s, so that a stream's first window (64 KiB)
// takes four seconds.
INSTANTIATE_TEST_SUITE_P(Kinds, LongPathTest,
                         ::testing::Values(SlowPath{"split_https", std::chrono::milliseconds(150), 32 * 1024,
                                                    400 * 1024 / 997},
                                           SlowPath{"wss", std::chrono::milliseconds(150), 2400, 128 * 1024 / 997}),
                         [](const auto& info) { return info.param.kind; });

}  // namespace
}  // namespace korvane::transport
