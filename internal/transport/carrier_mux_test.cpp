// A multiplexer session over each carrier pair, dialer to listener.
#include "internal/mux/session.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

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

// A stream the edge opens toward a target that the test's hub side stands
// for.
asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> openToTarget(std::shared_ptr<mux::Session> edge) {
  protocol::OpenMetadata meta;
  meta.Network = "tcp";
  meta.TargetHost = "127.0.0.1";
  meta.TargetPort = 80;
  co_return co_await edge->OpenStream(base::Context::Background(), meta);
}

asio::awaitable<std::string> sendOneWay(std::shared_ptr<mux::Session> edge, int i) {
  auto s = co_await openToTarget(edge);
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

// A multiplexer session at each end of a `kind` carrier that crosses a
// DelayRelay (`delay` each way, `inFlight`, `receiveBuffer` and `pace` as
// there), both at `interval` (unless given, the shortest an operator may
// set: 1 s), with the programs' timeout of three intervals.
struct PathSessions {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<testing::DelayRelay> path;
  std::shared_ptr<mux::Session> edge, hub;
  mux::Config cfg;
};
void openAcrossPath(IO& io, const std::string& kind, std::chrono::milliseconds delay, std::size_t inFlight,
                    int receiveBuffer, PathSessions& out, testing::DelayRelay::Pace pace = {},
                    std::chrono::seconds interval = std::chrono::seconds(1)) {
  out.listener = testing::listenKind(io, kind);
  ASSERT_TRUE(out.listener);
  out.path = std::make_unique<testing::DelayRelay>(out.listener->Addr().port, delay, inFlight, pace, receiveBuffer);
  auto accepted = io.Start(testing::acceptOne(*out.listener));
  auto e = io.Run(testing::startDialKind(kind, out.path->Port(), PKI::Get().Edge()));
  ASSERT_TRUE(e) << e.error().Message();
  auto h = accepted.get();
  ASSERT_TRUE(h) << h.error().Message();
  out.cfg = mux::DefaultConfig();
  out.cfg.HeartbeatInterval = interval;
  out.cfg.HeartbeatTimeout = 3 * interval;
  auto edge = mux::NewSession(std::shared_ptr<base::ByteStream>(std::move(*e)), mux::SideDialer, out.cfg);
  ASSERT_TRUE(edge) << edge.error().Message();
  auto hub = mux::NewSession(std::shared_ptr<base::ByteStream>(std::move(*h)), mux::SideListener, out.cfg);
  ASSERT_TRUE(hub) << hub.error().Message();
  out.edge = *edge;
  out.hub = *hub;
}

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
  PathSessions s;
  ASSERT_NO_FATAL_FAILURE(openAcrossPath(io, GetParam().kind, GetParam().delay, GetParam().inFlight, 0, s));
  auto& edge = s.edge;
  auto& hub = s.hub;
  const auto& cfg = s.cfg;

  const auto start = std::chrono::steady_clock::now();
  io.Start(judge(hub, GetParam().payload));
  auto sent = io.Start(sendOneWay(edge, GetParam().payload));
  // A guard against a hang only: the path moves the bytes in 9-15 s.
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(sent.get(), "intact");
  const auto took = std::chrono::steady_clock::now() - start;
  // The path is that slow whatever the machine: the transfer outlasted the
  // heartbeat's timeout.
  EXPECT_GT(took, 2 * cfg.HeartbeatTimeout);
  EXPECT_FALSE(edge->Err()) << edge->Err()->Message();
  EXPECT_FALSE(hub->Err()) << hub->Err()->Message();
  EXPECT_TRUE(edge->Health().Healthy);
  EXPECT_TRUE(hub->Health().Healthy);
  std::printf("%s: %d bytes across the slow path in %lld ms\n", GetParam().kind.c_str(),
              static_cast<int>(payloadFor(GetParam().payload).size()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  edge->Abort();
  hub->Abort();
}

// Each payload takes longer than twice the timeout on any machine, by what
// the path lets through. split_https: uploads of at most 64 KiB, one at a
// time, each answered a path delay after it has crossed, on a path that
// passes at most 32 KiB per 150 ms: at least 225 ms per 32 KiB, 7.2 s for
// 1 MiB (about 15 s as measured); wss: 16 KB/s, so that a stream's first
// window (64 KiB) takes four seconds.
INSTANTIATE_TEST_SUITE_P(Kinds, LongPathTest,
                         ::testing::Values(SlowPath{"split_https", std::chrono::milliseconds(150), 32 * 1024,
                                                    1024 * 1024 / 997},
                                           SlowPath{"wss", std::chrono::milliseconds(150), 2400, 128 * 1024 / 997}),
                         [](const auto& info) { return info.param.kind; });

// Both ends of one stream at once: `out` bytes written (then the write side
// closed) while everything that comes is read to its end; the read is
// compared with payloadFor(in).
asio::awaitable<std::string> writeAndClose(std::shared_ptr<mux::Stream> s, int out) {
  const std::string data = payloadFor(out);
  if (auto w = co_await s->Write(base::AsBytes(data)); !w) co_return "write: " + w.error().Message();
  if (auto c = co_await s->CloseWrite(); !c) co_return "close write: " + c.error().Message();
  co_return "";
}

asio::awaitable<std::string> sendAndCheck(std::shared_ptr<mux::Stream> s, int out, int in) {
  using namespace asio::experimental::awaitable_operators;
  auto [wrote, got] = co_await (writeAndClose(s, out) && readToEnd(s));
  if (!wrote.empty()) co_return wrote;
  if (got.starts_with("read: ")) co_return got;
  if (got != payloadFor(in)) co_return fmt::format("{} bytes, not as sent ({})", got.size(), got.substr(0, 60));
  co_return "intact";
}

asio::awaitable<std::string> acceptAndCheck(std::shared_ptr<mux::Session> hub, int out, int in) {
  auto s = co_await hub->AcceptStream(base::Context::Background());
  if (!s) co_return "accept: " + s.error().Message();
  co_return co_await sendAndCheck(*s, out, in);
}

asio::awaitable<std::string> openAndCheck(std::shared_ptr<mux::Session> edge, int out, int in) {
  auto s = co_await openToTarget(edge);
  if (!s) co_return "open: " + s.error().Message();
  co_return co_await sendAndCheck(*s, out, in);
}

class SplitLongPathTest : public ::testing::TestWithParam<std::string> {};

// split_https across a 1,500 ms round trip at the shortest interval (1 s:
// three seconds of silence allowed), megabytes toward the edge while the
// edge's uploads go on. The edge sends its next upload, which brings all the
// hub hears from it, only once the last one is answered: an answer that
// went out behind a download queued megabytes deep in the hub's socket (a
// session's streams start with 64 KiB of credit each) would keep the edge
// silent for several seconds and the hub would give the carrier up. The
// edge's carrier keeps its uploads and their answers on a connection of
// their own; an edge of the release before, which keeps them on the
// download's, is carried too, the hub's socket holding little of the
// download ahead of an answer. The path carries at most 512 KiB each way
// per 750 ms (about 700 KB/s) and queues little in front of that. Both
// sessions live on and every byte arrives.
TEST_P(SplitLongPathTest, ATransferBothWaysAcrossALongPathGoesOn) {
  IO io(4);
  PathSessions s;
  ASSERT_NO_FATAL_FAILURE(openAcrossPath(io, GetParam(), std::chrono::milliseconds(750), 512 * 1024, 32 * 1024, s));
  auto& edge = s.edge;
  auto& hub = s.hub;

  // 128 streams of 31 KB down and 1 KB up each (4 MB in all, some six
  // seconds of this path), alike: the hub takes them in whichever order
  // they open.
  constexpr int kStreams = 128, kDown = 30, kUp = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> hubSide, edgeSide;
  for (int i = 0; i < kStreams; ++i) {
    hubSide.push_back(io.Start(acceptAndCheck(hub, kDown, kUp)));
    edgeSide.push_back(io.Start(openAndCheck(edge, kUp, kDown)));
  }
  // The longest either side went without hearing from the other, as seen
  // every 50 ms (for the record; the sessions judge it themselves).
  std::chrono::nanoseconds hubSilence{0}, edgeSilence{0};
  while (edgeSide.back().wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && !hub->Err()) {
    hubSilence = std::max(hubSilence, hub->Silence());
    edgeSilence = std::max(edgeSilence, edge->Silence());
  }
  for (int i = 0; i < kStreams; ++i) {
    // Guards against a hang only.
    ASSERT_EQ(edgeSide[static_cast<std::size_t>(i)].wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(edgeSide[static_cast<std::size_t>(i)].get(), "intact") << "edge, stream " << i;
    ASSERT_EQ(hubSide[static_cast<std::size_t>(i)].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(hubSide[static_cast<std::size_t>(i)].get(), "intact") << "hub, stream " << i;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(edge->Err()) << edge->Err()->Message();
  EXPECT_FALSE(hub->Err()) << hub->Err()->Message();
  EXPECT_TRUE(edge->Health().Healthy);
  EXPECT_TRUE(hub->Health().Healthy);
  const auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("%s: 4 MB down, 128 KB up across 1,500 ms in %lld ms; silent at most %lld ms (hub), %lld ms (edge)\n",
              GetParam().c_str(), ms(took), ms(hubSilence), ms(edgeSilence));
  edge->Abort();
  hub->Abort();
}

INSTANTIATE_TEST_SUITE_P(Clients, SplitLongPathTest,
                         ::testing::Values(std::string(KindSplitHTTPS), std::string(testing::kSplitHTTPSOneConnection)),
                         [](const auto& info) {
                           return info.param == KindSplitHTTPS ? std::string("uploads_apart")
                                                               : std::string("uploads_with_the_download");
                         });

// A slow link rather than a long one: one direction passes a fixed number
// of bytes a second, the other runs at full speed.
struct SlowLink {
  std::string name;
  std::string kind;
  std::chrono::seconds interval;
  testing::DelayRelay::Pace pace;
  int payload;  // payloadFor(payload), sent the paced way
};

void PrintTo(const SlowLink& l, std::ostream* os) { *os << l.name; }

class SlowLinkTest : public ::testing::TestWithParam<SlowLink> {};

// A transfer across a slow link goes on for as long as it moves, down to a
// floor that the TCP kinds share: the other side hears each TLS record (up
// to 16 KiB) as it comes, within the allowed silence, and a write is cut
// only once nothing of it moves for the write timeout. split_https hands an
// upload (up to 64 KiB) on only once it is whole, and the hub hears the
// edge while its body comes; one upload, or one download piece, that takes
// longer than the write timeout to cross is still moving. Both sessions
// live on and every byte arrives.
TEST_P(SlowLinkTest, ATransferAtTheLinksPaceGoesOn) {
  const auto& p = GetParam();
  IO io(4);
  PathSessions s;
  ASSERT_NO_FATAL_FAILURE(openAcrossPath(io, p.kind, std::chrono::milliseconds(0), 0, 0, s, p.pace, p.interval));
  auto& edge = s.edge;
  auto& hub = s.hub;
  const bool up = p.pace.toUpstream > 0;
  const auto start = std::chrono::steady_clock::now();
  auto hubSide = io.Start(acceptAndCheck(hub, up ? 0 : p.payload, up ? p.payload : 0));
  auto edgeSide = io.Start(openAndCheck(edge, up ? p.payload : 0, up ? 0 : p.payload));
  // Guards against a hang only.
  ASSERT_EQ(edgeSide.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(hubSide.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(edgeSide.get(), "intact");
  EXPECT_EQ(hubSide.get(), "intact");
  const auto took = std::chrono::steady_clock::now() - start;
  // The link is that slow whatever the machine: the transfer outlasted the
  // heartbeat's timeout.
  EXPECT_GT(took, s.cfg.HeartbeatTimeout);
  EXPECT_FALSE(edge->Err()) << edge->Err()->Message();
  EXPECT_FALSE(hub->Err()) << hub->Err()->Message();
  std::printf("%s: %d bytes at the link's pace in %lld ms\n", p.name.c_str(),
              static_cast<int>(payloadFor(p.payload).size()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  edge->Abort();
  hub->Abort();
}

// 64 KiB at 8 kB/s (8 s against a 3 s timeout) each way at 1 s, also from an
// edge that sends its uploads on the download's connection; 48 KiB at
// 3 kB/s (16 s against a 15 s timeout, one upload or a few download pieces
// longer than the 10 s write timeout) each way at 5 s.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SlowLinkTest,
    ::testing::Values(
        SlowLink{"split_https_edge_to_hub_1s", std::string(KindSplitHTTPS), std::chrono::seconds(1), {8000, 0},
                 64 * 1024 / 997},
        SlowLink{"split_https_one_connection_edge_to_hub_1s", std::string(testing::kSplitHTTPSOneConnection),
                 std::chrono::seconds(1), {8000, 0}, 64 * 1024 / 997},
        SlowLink{"split_https_hub_to_edge_1s", std::string(KindSplitHTTPS), std::chrono::seconds(1), {0, 8000},
                 64 * 1024 / 997},
        SlowLink{"split_https_edge_to_hub_5s", std::string(KindSplitHTTPS), std::chrono::seconds(5), {3000, 0},
                 48 * 1024 / 997},
        SlowLink{"split_https_hub_to_edge_5s", std::string(KindSplitHTTPS), std::chrono::seconds(5), {0, 3000},
                 48 * 1024 / 997}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::transport
