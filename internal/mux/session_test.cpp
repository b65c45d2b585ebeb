#include "internal/mux/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/mux/test_util.hpp"

namespace korvane::mux {
namespace {

using protocol::FrameType;
using testing::Eventually;
using testing::Fixture;
using testing::HoldCarrier;
using testing::kStalledPipe;
using testing::Loop;
using testing::QuietConfig;
using testing::RawPeer;
using testing::TCPMeta;
using testing::UDPMeta;

TEST(Session, NewRefusesBadInput) {
  Loop loop;
  EXPECT_EQ(NewSession(nullptr, SideDialer, QuietConfig()).error().Message(), "mux: nil carrier");
  auto pipe = NewPipe(loop.io.get_executor());
  EXPECT_TRUE(base::Is(NewSession(pipe.a, Side{3}, QuietConfig()).error(), ErrInvalidSide));
  Config bad = QuietConfig();
  bad.MaxStreams = -5;
  EXPECT_EQ(NewSession(pipe.a, SideDialer, bad).error().Message(), "mux: max streams must be in [1,65536]");
}

TEST(Session, OwnIdsFollowSide) {
  for (auto [side, first] : {std::pair{SideListener, 2u}, std::pair{SideDialer, 1u}}) {
    Fixture f(side);
    auto a = f.Open();
    auto b = f.Open();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ID(), first);
    EXPECT_EQ(b->ID(), first + 2);
    auto f1 = f.peer->Next();
    auto f2 = f.peer->Next();
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(f1->Type, FrameType::Open);
    EXPECT_EQ(f1->StreamID, first);
    EXPECT_EQ(f2->StreamID, first + 2);
    EXPECT_EQ(*protocol::DecodeOpenMetadata(f1->Payload), TCPMeta());
  }
}

// Frames from the peer that end the session, with the terminal error.
TEST(Session, PeerFaultsEndTheSession) {
  auto open = [](RawPeer& p, std::uint32_t id) { p.SendOpen(id, TCPMeta()); };
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    std::string want;
  } cases[] = {
      {"wrong parity", [&](RawPeer& p) { open(p, 2); }, "mux: peer used invalid stream id parity: 2"},
      {"reordered id",
       [&](RawPeer& p) {
         open(p, 5);
         open(p, 3);
       },
       "mux: peer reused or reordered stream id 3"},
      {"bad metadata",
       [](RawPeer& p) { p.Send(FrameType::Open, 1, base::AsBytes(R"({"network":"sctp"})")); },
       "mux: invalid open metadata: protocol: unsupported network \"sctp\""},
      {"datagram on a tcp stream",
       [&](RawPeer& p) {
         open(p, 1);
         p.Send(FrameType::Datagram, 1, base::AsBytes("x"));
       },
       "mux: invalid frame for stream 1: mux: operation does not preserve the selected network semantics"},
      {"data after half-close",
       [&](RawPeer& p) {
         open(p, 1);
         p.SendClose(FrameType::Close, 1, 6, "");
         p.Send(FrameType::Data, 1, base::AsBytes("x"));
       },
       "mux: invalid frame for stream 1: mux: stream closed"},
      {"half-close of a datagram stream",
       [&](RawPeer& p) {
         p.SendOpen(1, UDPMeta());
         p.SendClose(FrameType::Close, 1, 6, "");
       },
       "mux: invalid half-close for stream 1: mux: operation does not preserve the selected network semantics"},
      {"session close code 0", [](RawPeer& p) { p.SendClose(FrameType::Close, 0, 0, ""); }, "EOF"},
      {"session close code 7", [](RawPeer& p) { p.SendClose(FrameType::Close, 0, 7, "bye"); },
       "mux: peer closed with code 7: bye"},
      {"session close code 6 is no half-close", [](RawPeer& p) { p.SendClose(FrameType::Close, 0, 6, ""); },
       "mux: peer closed with code 6"},
      {"session error frame", [](RawPeer& p) { p.SendClose(FrameType::Error, 0, 0, ""); },
       "mux: peer closed with code 0"},
      {"bad close payload", [](RawPeer& p) { p.Send(FrameType::Close, 0, base::Bytes{0, 0, 0x01}); },
       "protocol: close message contains control characters"},
      {"clean carrier end", [](RawPeer& p) { p.end().Close(); }, "mux: session closed"},
      {"frame error",
       [](RawPeer& p) { p.SendRaw(FrameType::Ping, 3, base::Bytes(16)); },
       "mux: carrier read: protocol: invalid stream id: heartbeat frame uses non-zero stream"},
  };
  for (const auto& c : cases) {
    Fixture f(SideListener);
    c.send(*f.peer);
    ASSERT_TRUE(f.Ended()) << c.name;
    EXPECT_EQ(f.session->Err()->Message(), c.want) << c.name;
    auto h = f.session->Health();
    EXPECT_TRUE(h.Closed);
    EXPECT_FALSE(h.Healthy);
  }
}

TEST(Session, StreamLimitRefusesPeerOpenWithCode2) {
  Config cfg = QuietConfig();
  cfg.MaxStreams = 1;
  Fixture f(SideListener, cfg);
  f.peer->SendOpen(1, TCPMeta());
  f.peer->SendOpen(3, TCPMeta());
  auto fr = f.peer->Next();
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->Type, FrameType::Error);
  EXPECT_EQ(fr->StreamID, 3u);
  auto info = protocol::DecodeCloseInfo(fr->Payload);
  EXPECT_EQ(info->Code, 2);
  EXPECT_EQ(info->Message, "stream limit reached");
  EXPECT_EQ(f.session->Stats().RejectedStreams, 1u);
  EXPECT_FALSE(f.session->Err());
  // Ids must keep rising after a refusal.
  f.peer->SendOpen(3, TCPMeta());
  ASSERT_TRUE(f.Ended());
  EXPECT_EQ(f.session->Err()->Message(), "mux: peer reused or reordered stream id 3");
}

// The header of a frame, without its payload: what a peer sends before it
// commits to the payload's bytes.
base::Bytes frameHeader(FrameType type, std::uint32_t id, std::uint32_t length) {
  base::Bytes b{'K', 'V', 1, static_cast<std::uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  base::StoreBE32(&b[6], id);
  base::StoreBE32(&b[10], length);
  return b;
}

std::optional<protocol::CloseInfo> nextRefusal(RawPeer& peer) {
  auto fr = peer.Next();
  if (!fr || fr->Type != FrameType::Error) return std::nullopt;
  auto info = protocol::DecodeCloseInfo(fr->Payload);
  if (!info) return std::nullopt;
  return *info;
}

// A data frame beyond its stream's credit is refused from its header: the
// error goes out before the payload arrives, the payload is never charged to
// the budget, and a session sharing that budget is not starved by it.
TEST(Session, OverrunIsRefusedAtTheHeader) {
  constexpr std::uint32_t kBudget = 4 << 20;
  Config cfg = QuietConfig();
  cfg.ReceiveAllocator = *NewReceiveAllocator(kBudget);
  Fixture hostile(SideListener, cfg);
  Fixture other(SideListener, cfg);

  hostile.peer->SendOpen(1, TCPMeta());
  const std::uint32_t announced = kBudget - 1000;
  hostile.peer->SendBytes(frameHeader(FrameType::Data, 1, announced));
  auto refusal = nextRefusal(*hostile.peer);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Code, 2);
  EXPECT_EQ(refusal->Message, "receive buffer full");

  // While the hostile payload is still announced, the other session takes
  // a full window of data.
  other.peer->SendOpen(1, TCPMeta());
  other.peer->Send(FrameType::Data, 1, base::Bytes(32768, 7));
  other.peer->Send(FrameType::Data, 1, base::Bytes(32768, 8));
  auto st = other.Accept();
  ASSERT_TRUE(st);
  std::array<std::uint8_t, 65536> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = other.loop.Run(st->Read(std::span(buf).subspan(got)));
    ASSERT_TRUE(n) << n.error().Message();
    got += *n;
  }
  EXPECT_FALSE(other.session->Err());

  // The payload is read and dropped; the session goes on.
  for (std::uint32_t sent = 0; sent < announced; sent += 1 << 20) {
    hostile.peer->SendBytes(base::Bytes(std::min<std::uint32_t>(1 << 20, announced - sent), 9));
  }
  hostile.peer->SendOpen(3, TCPMeta());
  hostile.peer->Send(FrameType::Data, 3, base::AsBytes("after"));
  // Stream 1 left the accept queue when it was refused.
  auto st3 = hostile.Accept();
  ASSERT_TRUE(st3);
  EXPECT_EQ(st3->ID(), 3u);
  std::array<std::uint8_t, 16> small{};
  auto n = hostile.loop.Run(st3->Read(small));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(*n)), "after");
  EXPECT_FALSE(hostile.session->Err());
  EXPECT_LT(cfg.ReceiveAllocator->Peak(), 1 << 20);
}

// A datagram larger than its stream may hold is dropped from its header.
TEST(Session, OversizedDatagramIsDroppedAtTheHeader) {
  Fixture f(SideListener);
  f.peer->SendOpen(1, UDPMeta());
  f.peer->Send(FrameType::Datagram, 1, base::Bytes(1 << 20, 1));
  f.peer->Send(FrameType::Datagram, 1, base::AsBytes("fits"));
  auto st = f.Accept();
  ASSERT_TRUE(st);
  std::array<std::uint8_t, 64> buf{};
  auto n = f.loop.Run(st->RecvDatagramInto(base::Context::Background(), buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(f.session->Stats().QueueDrops, 1u);
  EXPECT_LT(f.budget->Peak(), 1 << 20);
  EXPECT_FALSE(f.session->Err());
}

// Refusals are what free the peer's streams: a full control queue does not
// drop them. A peer that makes the session refuse more and more while it
// reads nothing ends the session instead of growing its queue.
TEST(Session, RefusalsGoOutWhenTheControlQueueIsFull) {
  struct Case {
    int refused;
    bool ends;
  };
  for (const Case c : {Case{100, false}, Case{200, true}}) {
    SCOPED_TRACE(c.refused);
    Config cfg = QuietConfig();
    cfg.MaxStreams = 1;  // a control queue bound of 65
    Fixture f(SideListener, cfg, 64);
    f.peer->end().PauseDelivery(true);
    const auto open = *protocol::EncodeOpenMetadata(TCPMeta());
    f.peer->SendOpen(1, TCPMeta());
    for (int i = 0; i < c.refused; i++) {
      if (!f.peer->TrySend(FrameType::Open, static_cast<std::uint32_t>(3 + 2 * i), open)) break;
    }
    if (c.ends) {
      ASSERT_TRUE(f.Ended());
      EXPECT_EQ(f.session->Err()->Message(), "mux: peer made 130 stream refusals wait unread");
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return f.session->Stats().FramesReceived >= static_cast<std::uint64_t>(c.refused + 1); }));
    f.peer->end().PauseDelivery(false);
    for (int i = 0; i < c.refused; i++) {
      auto refusal = nextRefusal(*f.peer);
      ASSERT_TRUE(refusal) << i;
      EXPECT_EQ(refusal->Message, "stream limit reached");
    }
    EXPECT_FALSE(f.session->Err());
  }
}

// A side that never accepts streams (the hub) refuses every one the peer
// opens at once: nothing is queued, and the peer's data for it is dropped.
TEST(Session, RefusedIncomingStreamsAreNeverQueued) {
  Config cfg = QuietConfig();
  cfg.RefuseIncomingStreams = true;
  Fixture f(SideListener, cfg);
  for (std::uint32_t id : {1u, 3u, 5u}) {
    f.peer->SendOpen(id, TCPMeta());
    f.peer->Send(FrameType::Data, id, base::Bytes(1000, 7));
    auto fr = f.peer->Next();
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->Type, FrameType::Error);
    EXPECT_EQ(fr->StreamID, id);
    auto info = protocol::DecodeCloseInfo(fr->Payload);
    EXPECT_EQ(info->Code, 5);
    EXPECT_EQ(info->Message, "stream opening refused");
  }
  EXPECT_EQ(f.session->Stats().RejectedStreams, 3u);
  EXPECT_EQ(f.session->Stats().ActiveStreams, 0);
  EXPECT_TRUE(Eventually([&] { return f.budget->Used() == 0; }));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto accepted = f.loop.Run(f.session->AcceptStream(ctx));
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), base::DeadlineExceeded));
  // Its own streams work as ever.
  auto s = f.Open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(f.session->Err());
}

TEST(Session, LocalOpenFailuresKeepTheSession) {
  Config cfg = QuietConfig();
  cfg.MaxStreams = 1;
  cfg.ProtocolLimits.MaxOpenPayload = 64;
  Fixture f(SideListener, cfg);
  protocol::OpenMetadata bad = TCPMeta();
  bad.TargetPort = 0;
  auto r = f.loop.Run(f.session->OpenStream(base::Context::Background(), bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "protocol: tcp/udp stream requires target_host and target_port");
  // Metadata our own encoder refuses fails the call only.
  protocol::OpenMetadata big = TCPMeta();
  big.MapID = std::string(100, 'm');
  r = f.loop.Run(f.session->OpenStream(base::Context::Background(), big));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), protocol::ErrPayloadTooLarge));
  EXPECT_FALSE(f.session->Err());
  auto s = f.Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID(), 2u);  // the refused opens used no id
  r = f.loop.Run(f.session->OpenStream(base::Context::Background(), TCPMeta()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStreamLimit));
  EXPECT_EQ(f.session->Stats().RejectedStreams, 1u);
  auto fr = f.peer->Next();
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->StreamID, 2u);
}

TEST(Session, DataForUnknownStreamIsDroppedAndReleased) {
  Fixture f(SideListener);
  f.peer->Send(FrameType::Data, 9, base::Bytes(1000, 1));
  f.peer->SendOpen(1, TCPMeta());
  auto s = f.Accept();
  ASSERT_TRUE(s);
  EXPECT_FALSE(f.session->Err());
  EXPECT_TRUE(Eventually([&] { return f.budget->Used() == 0; }));
}

TEST(Session, CloseTwiceAndBadMessage) {
  Fixture f(SideListener);
  auto bad = f.loop.Run(f.session->CloseWithError(1, std::string(1025, 'x')));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(f.session->Err());
  EXPECT_TRUE(f.loop.Run(f.session->Close()));
  EXPECT_TRUE(f.loop.Run(f.session->Close()));
  EXPECT_TRUE(base::Is(*f.session->Err(), ErrSessionClosed));
  auto fr = f.peer->Next();
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->Type, FrameType::Close);
  EXPECT_EQ(fr->StreamID, 0u);
  EXPECT_TRUE(f.session->Done().Done());
}

TEST(Session, CloseWithCodeEndsWithRemoteError) {
  Fixture f(SideListener);
  EXPECT_TRUE(f.loop.Run(f.session->CloseWithError(3, "stop")));
  EXPECT_EQ(f.session->Err()->Message(), "mux: peer closed with code 3: stop");
  auto fr = f.peer->Next();
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->Type, FrameType::Close);
  EXPECT_EQ(protocol::DecodeCloseInfo(fr->Payload)->Code, 3);
}

TEST(Session, AcceptAfterEndGivesTerminalError) {
  Fixture f(SideListener);
  f.peer->SendOpen(1, TCPMeta());
  f.peer->Send(FrameType::Data, 1, base::Bytes(100, 7));
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().AcceptedStreams == 1; }));
  f.peer->SendClose(FrameType::Close, 0, 9, "gone");
  ASSERT_TRUE(f.Ended());
  auto r = f.loop.Run(f.session->AcceptStream(base::Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mux: peer closed with code 9: gone");
  EXPECT_TRUE(Eventually([&] { return f.budget->Used() == 0; }));
  EXPECT_EQ(f.session->Stats().ActiveStreams, 0);
}

TEST(Session, AcceptHonoursContext) {
  Fixture f(SideListener);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto r = f.loop.Run(f.session->AcceptStream(ctx));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&] { return f.loop.Run(f.session->AcceptStream(ctx2)); });
  ASSERT_TRUE(Eventually([&] { return SessionTestAccess::AcceptWaiting(*f.session); }));
  cancel2();
  r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
}

// Streams the peer opened and closed before anyone accepted them never fill
// the accept queue.
TEST(Session, PeerClosedStreamsDoNotOverflowAcceptQueue) {
  Config cfg = QuietConfig();
  cfg.MaxStreams = 2;
  Fixture f(SideListener, cfg);
  for (std::uint32_t id = 1; id <= 21; id += 2) {
    f.peer->SendOpen(id, TCPMeta());
    f.peer->SendClose(FrameType::Close, id, 0, "");
  }
  f.peer->SendOpen(23, TCPMeta());
  f.peer->Send(FrameType::Data, 23, base::AsBytes("hello"));
  f.peer->SendClose(FrameType::Close, 23, 0, "");
  f.peer->SendOpen(25, TCPMeta());
  // Accept only once every frame has been handled: earlier, stream 1 may
  // still be waiting with its close not yet read.
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().FramesReceived >= 26; }));
  auto s = f.Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID(), 23u);
  std::array<std::uint8_t, 16> buf{};
  auto n = f.loop.Run(s->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "hello");
  EXPECT_TRUE(base::Is(f.loop.Run(s->Read(buf)).error(), base::ErrEOF));
  auto s2 = f.Accept();
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->ID(), 25u);
  EXPECT_FALSE(f.session->Err());
}

TEST(Session, HealthWithoutHeartbeatIsHealthy) {
  Fixture f(SideListener);
  auto h = f.session->Health();
  EXPECT_TRUE(h.Healthy);
  EXPECT_FALSE(h.Closed);
  EXPECT_EQ(h.RTT.count(), 0);
  EXPECT_FALSE(h.Err);
  auto now = std::chrono::system_clock::now();
  EXPECT_LE(h.LastPong, now);
  EXPECT_GT(h.LastPong, now - std::chrono::seconds(10));
}

// Settings with a heartbeat every `interval`, given up after `timeout`.
Config HeartbeatConfig(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout) {
  Config cfg = QuietConfig();
  cfg.DisableHeartbeat = false;
  cfg.HeartbeatInterval = interval;
  cfg.HeartbeatTimeout = timeout;
  return cfg;
}

// Pongs are accepted in rising order only and only for pings sent; a time
// field outside the session's life is not counted.
TEST(Session, PongRules) {
  Config cfg = QuietConfig();
  cfg.DisableHeartbeat = false;
  // Three pings take two intervals.
  cfg.HeartbeatInterval = std::chrono::seconds(1);
  cfg.HeartbeatTimeout = std::chrono::seconds(20);
  Fixture f(SideListener, cfg);
  // Collect three pings.
  std::vector<base::Bytes> pings;
  while (pings.size() < 3) {
    auto fr = f.peer->Next();
    ASSERT_TRUE(fr);
    if (fr->Type == FrameType::Ping) pings.push_back(fr->Payload);
  }
  EXPECT_EQ(pings[0][7], 1);
  EXPECT_EQ(pings[2][7], 3);
  // Pong 2 with a time before the session started: accepted but not counted.
  base::Bytes early = pings[1];
  std::fill(early.begin() + 8, early.end(), 0);
  f.peer->Send(FrameType::Pong, 0, early);
  // A window for no stream is ignored; once it is counted, every frame
  // before it has been handled.
  f.peer->SendWindow(99, 1);
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().FramesReceived >= 2; }));
  EXPECT_EQ(f.session->Health().RTT.count(), 0);
  // Pong 1 after 2: dropped. Pong 0 and a pong for an unsent ping: dropped.
  f.peer->Send(FrameType::Pong, 0, pings[0]);
  base::Bytes zero = pings[2];
  zero[7] = 0;
  f.peer->Send(FrameType::Pong, 0, zero);
  base::Bytes future = pings[2];
  future[6] = 1;
  f.peer->Send(FrameType::Pong, 0, future);
  f.peer->SendWindow(99, 1);
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().FramesReceived >= 6; }));
  EXPECT_EQ(f.session->Health().RTT.count(), 0);
  f.peer->Send(FrameType::Pong, 0, pings[2]);
  EXPECT_TRUE(Eventually([&] { return f.session->Health().RTT.count() > 0; }));
  EXPECT_TRUE(f.session->Health().Healthy);
}

// Silence counts from the session's start, then from the last frame read.
TEST(Session, SilenceCountsFromTheLastFrameRead) {
  const auto start = std::chrono::steady_clock::now();
  Fixture f(SideListener);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto silent = f.session->Silence();
  EXPECT_GE(silent, std::chrono::milliseconds(100));
  EXPECT_LE(silent, std::chrono::steady_clock::now() - start);

  const auto sent = std::chrono::steady_clock::now();
  f.peer->SendWindow(99, 1);  // for no stream: read, and otherwise ignored
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().FramesReceived >= 1; }));
  EXPECT_LE(f.session->Silence(), std::chrono::steady_clock::now() - sent);
}

TEST(Session, SilentPeerEndsWithHeartbeatTimeout) {
  Config cfg = QuietConfig();
  cfg.DisableHeartbeat = false;
  cfg.HeartbeatInterval = std::chrono::milliseconds(100);
  cfg.HeartbeatTimeout = std::chrono::milliseconds(300);
  // Read the clock before the session starts its heartbeat.
  auto start = std::chrono::steady_clock::now();
  Fixture f(SideListener, cfg);
  ASSERT_TRUE(f.Ended());
  EXPECT_TRUE(base::Is(*f.session->Err(), ErrHeartbeatTimeout)) << f.session->Err()->Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300) + std::chrono::seconds(2));
  EXPECT_FALSE(f.session->Health().Healthy);
}

// A carrier write that takes longer than the heartbeat's timeout (the
// carrier is stalled, as a slow path stalls it) does not end the session
// while the peer is heard from: the pings wait behind the write without a
// bound of their own, and the peer's frames, which keep coming, show it
// alive although no pong comes. Once it falls silent the heartbeat ends the
// session.
TEST(Session, APeerHeardFromBehindAStalledWriteKeepsTheSession) {
  using namespace std::chrono_literals;
  Fixture f(SideListener, HeartbeatConfig(100ms, 500ms), kStalledPipe);
  auto s = f.Open();
  ASSERT_TRUE(s);
  for (;;) {
    auto fr = f.peer->Next();
    ASSERT_TRUE(fr) << fr.error().Message();
    if (fr->Type == FrameType::Open) break;  // after the first ping, maybe
  }
  f.peer->SendWindow(s->ID(), 1 << 20);
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().FramesReceived >= 1; }));
  f.peer->end().PauseDelivery(true);
  const base::Bytes chunk(40000, 1);
  auto w = std::async(std::launch::async, [&] { return f.loop.Run(s->Write(chunk)); });
  ASSERT_TRUE(Eventually([&] { return f.peer->end().Waiting() == kStalledPipe; }));
  // Four timeouts' worth, heard from every 50 ms.
  for (int i = 0; i < 40 && !f.session->Err(); ++i) {
    f.peer->SendWindow(99, 1);  // for no stream: read, and otherwise ignored
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(f.session->Err()) << f.session->Err()->Message();
  EXPECT_TRUE(f.session->Health().Healthy);
  ASSERT_TRUE(f.Ended());
  EXPECT_TRUE(base::Is(*f.session->Err(), ErrHeartbeatTimeout)) << f.session->Err()->Message();
  f.peer->end().PauseDelivery(false);
  EXPECT_FALSE(w.get());
}

// Across a slow path one data frame takes longer to arrive than the
// heartbeat waits: the peer is heard from while its bytes come, not only
// when the frame is whole, so the session lives and the frame arrives
// intact. Once the bytes stop, mid-frame, the heartbeat ends the session.
TEST(Session, APeerHeardFromWhileOneFrameTrickles) {
  using namespace std::chrono_literals;
  const Config cfg = HeartbeatConfig(200ms, 1s);
  Fixture f(SideListener, cfg);
  f.peer->SendOpen(1, TCPMeta());
  auto s = f.Accept();
  ASSERT_TRUE(s);
  const std::size_t payload = 32 * 1024;
  base::Bytes frame = frameHeader(FrameType::Data, 1, payload);
  for (std::size_t i = 0; i < payload; i++) frame.push_back(static_cast<std::uint8_t>(i * 7));
  // Half a KiB every 50 ms: the frame takes over three timeouts to arrive.
  const std::size_t piece = 512;
  for (std::size_t off = 0; off < frame.size() && !f.session->Err(); off += piece) {
    f.peer->SendBytes(base::ByteView(frame).subspan(off, std::min(piece, frame.size() - off)));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(f.session->Err()) << f.session->Err()->Message();
  base::Bytes got(payload);
  std::size_t have = 0;
  while (have < payload) {
    auto n = f.loop.Run(s->Read(std::span(got).subspan(have)));
    ASSERT_TRUE(n) << n.error().Message();
    have += *n;
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), frame.begin() + 16));
  // A second frame stops half-way: nothing more comes.
  const auto stopped = std::chrono::steady_clock::now();
  f.peer->SendBytes(base::ByteView(frame).first(16 + payload / 2));
  ASSERT_TRUE(f.Ended());
  EXPECT_TRUE(base::Is(*f.session->Err(), ErrHeartbeatTimeout)) << f.session->Err()->Message();
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, cfg.HeartbeatTimeout);
}

}  // namespace
}  // namespace korvane::mux
