#include "internal/mux/stream.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/mux/session.hpp"
#include "internal/mux/test_util.hpp"

namespace korvane::mux {
namespace {

using protocol::FrameType;
using testing::Eventually;
using testing::Loop;
using testing::QuietConfig;
using testing::RawPeer;
using testing::TCPMeta;
using testing::UDPMeta;

// Two sessions over an in-memory pipe: the hub side opens, the edge accepts.
struct Pair {
  explicit Pair(Config cfg = QuietConfig()) {
    hubBudget = *NewReceiveAllocator(64 << 20);
    edgeBudget = *NewReceiveAllocator(64 << 20);
    auto pipe = NewPipe(loop.io.get_executor());
    cfg.ReceiveAllocator = hubBudget;
    hub = loop.Track(NewSession(pipe.a, SideListener, cfg));
    cfg.ReceiveAllocator = edgeBudget;
    edge = loop.Track(NewSession(pipe.b, SideDialer, cfg));
  }
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> Streams(const protocol::OpenMetadata& m = TCPMeta()) {
    auto a = loop.Run(hub->OpenStream(base::Context::Background(), m));
    EXPECT_TRUE(a);
    auto b = loop.Run(edge->AcceptStream(base::Context::Background()));
    EXPECT_TRUE(b);
    return {*a, *b};
  }
  std::string ReadAll(Stream& s, base::Error* end = nullptr) {
    std::string out;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = loop.Run(s.Read(buf));
      if (!n) {
        if (end) *end = n.error();
        return out;
      }
      out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  Loop loop;
  std::shared_ptr<ReceiveAllocator> hubBudget, edgeBudget;
  std::shared_ptr<Session> hub, edge;
};

TEST(Stream, NetworkSemantics) {
  Pair p;
  auto [t, te] = p.Streams(TCPMeta());
  auto [u, ue] = p.Streams(UDPMeta());
  std::array<std::uint8_t, 8> buf{};
  EXPECT_TRUE(base::Is(p.loop.Run(u->Read(buf)).error(), ErrNetworkSemantics));
  EXPECT_TRUE(base::Is(p.loop.Run(u->Write(buf)).error(), ErrNetworkSemantics));
  EXPECT_TRUE(base::Is(p.loop.Run(u->CloseWrite()).error(), ErrNetworkSemantics));
  EXPECT_TRUE(base::Is(p.loop.Run(t->SendDatagram(base::Context::Background(), buf)).error(), ErrNetworkSemantics));
  EXPECT_TRUE(
      base::Is(p.loop.Run(t->RecvDatagramInto(base::Context::Background(), buf)).error(), ErrNetworkSemantics));
  // An empty read returns at once, whatever the state.
  EXPECT_EQ(*p.loop.Run(t->Read(std::span<std::uint8_t>())), 0u);
  EXPECT_TRUE(p.loop.Run(t->Close()));
  EXPECT_EQ(*p.loop.Run(t->Read(std::span<std::uint8_t>())), 0u);
  EXPECT_EQ(te->Metadata(), TCPMeta());
  EXPECT_TRUE(ue->IsDatagram());
}

TEST(Stream, Datagrams) {
  Pair p;
  auto [u, ue] = p.Streams(UDPMeta());
  auto ctx = base::Context::Background();
  EXPECT_TRUE(p.loop.Run(u->SendDatagram(ctx, {})));
  base::Bytes d200(200, 9);
  EXPECT_TRUE(p.loop.Run(u->SendDatagram(ctx, d200)));
  base::Bytes tooBig(65537);
  auto big = p.loop.Run(u->SendDatagram(ctx, tooBig));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().SameAs(protocol::ErrPayloadTooLarge));
  std::array<std::uint8_t, 100> small{};
  auto n = p.loop.Run(ue->RecvDatagramInto(ctx, small));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto s = p.loop.Run(ue->RecvDatagramInto(ctx, small));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrShortBuffer));
  std::array<std::uint8_t, 200> right{};
  n = p.loop.Run(ue->RecvDatagramInto(ctx, right));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 200u);
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(30));
  EXPECT_TRUE(base::Is(p.loop.Run(ue->RecvDatagramInto(tctx, right)).error(), base::DeadlineExceeded));
  EXPECT_TRUE(Eventually([&] { return p.edgeBudget->Used() == 0; }));
}

// Datagram streams carry no credit: what does not fit is dropped and
// counted, and the stream goes on.
TEST(Stream, DatagramOverflowIsDropped) {
  Config cfg = QuietConfig();
  cfg.StreamReceiveQueue = 4;
  Pair p(cfg);
  auto [u, ue] = p.Streams(UDPMeta());
  base::Bytes d(1000, 3);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(p.loop.Run(u->SendDatagram(base::Context::Background(), d)));
  ASSERT_TRUE(Eventually([&] { return p.edge->Stats().QueueDrops == 6; }));
  std::array<std::uint8_t, 2000> buf{};
  for (int i = 0; i < 4; i++) EXPECT_TRUE(p.loop.Run(ue->RecvDatagramInto(base::Context::Background(), buf)));
  ASSERT_TRUE(p.loop.Run(u->SendDatagram(base::Context::Background(), d)));
  EXPECT_EQ(*p.loop.Run(ue->RecvDatagramInto(base::Context::Background(), buf)), 1000u);
  EXPECT_FALSE(p.edge->Err());
}

TEST(Stream, WriteSplitsIntoDataFramesWithinCredit) {
  Loop loop;
  auto pipe = NewPipe(loop.io.get_executor());
  auto s = loop.Track(NewSession(pipe.a, SideListener, QuietConfig()));
  RawPeer peer(loop, pipe.b);
  auto st = *loop.Run(s->OpenStream(base::Context::Background(), TCPMeta()));
  ASSERT_TRUE(peer.Next());
  base::Bytes data(100000, 1);
  auto w = std::async(std::launch::async, [&] { return loop.Run(st->Write(data)); });
  // Only the initial credit goes out before the peer grants more.
  auto f1 = peer.Next();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->Payload.size(), kInitialStreamWindow);
  // The credit is spent, so the write waits for a grant.
  ASSERT_TRUE(Eventually([&] { return SessionTestAccess::CreditOf(*s, st->ID()).send == 0; }));
  EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  peer.SendWindow(st->ID(), 100000);
  std::vector<std::size_t> sizes{f1->Payload.size()};
  while (sizes.size() < 5) {
    auto f = peer.Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, FrameType::Data);
    sizes.push_back(f->Payload.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 32768, 32768, 32768, 672}));
  EXPECT_EQ(*w.get(), 100000u);
}

// More data than the granted credit is a violation: code 2 on the wire, the
// stream ends after its queued bytes, the session goes on.
TEST(Stream, CreditOverrunEndsOnlyTheStream) {
  Loop loop;
  auto budget = *NewReceiveAllocator(1 << 20);
  Config cfg = QuietConfig();
  cfg.ReceiveAllocator = budget;
  auto pipe = NewPipe(loop.io.get_executor());
  auto s = loop.Track(NewSession(pipe.a, SideListener, cfg));
  RawPeer peer(loop, pipe.b);
  peer.SendOpen(1, TCPMeta());
  // The session grants its whole window at once; the peer uses all of it
  // and one byte more.
  auto grant = peer.Next(/*windows=*/true);
  ASSERT_TRUE(grant);
  ASSERT_EQ(grant->Type, FrameType::Window);
  ASSERT_EQ(grant->StreamID, 1u);
  ASSERT_EQ(grant->Payload.size(), protocol::kWindowPayload);
  const std::size_t credit = kInitialStreamWindow + base::LoadBE32(grant->Payload.data());
  // The starting window: the configured buffer or less.
  EXPECT_EQ(credit, static_cast<std::size_t>(std::min<std::int64_t>(cfg.StreamReceiveBuffer, kStartStreamWindow)));
  for (std::size_t sent = 0; sent < credit; sent += 32768) {
    peer.Send(FrameType::Data, 1, base::Bytes(std::min<std::size_t>(32768, credit - sent), 4));
  }
  peer.Send(FrameType::Data, 1, base::Bytes(1, 5));
  auto f = peer.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, FrameType::Error);
  EXPECT_EQ(f->StreamID, 1u);
  auto info = protocol::DecodeCloseInfo(f->Payload);
  EXPECT_EQ(info->Code, 2);
  EXPECT_EQ(info->Message, "receive buffer full");
  auto st = *loop.Run(s->AcceptStream(base::Context::Background()));
  std::size_t got = 0;
  std::array<std::uint8_t, 10000> buf{};
  for (;;) {
    auto n = loop.Run(st->Read(buf));
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), ErrReceiveBufferFull));
      break;
    }
    got += *n;
  }
  EXPECT_EQ(got, credit);
  EXPECT_FALSE(s->Err());
  EXPECT_GE(s->Stats().QueueDrops, 1u);
  EXPECT_TRUE(Eventually([&] { return budget->Used() == 0; }));
}

// A stream whose reader takes whole windows grows up to its configured
// buffer (and no further) when it reads slower than the round trip but is
// busy; a stream whose reader takes a window over a long time keeps its
// starting window. The peer's credit after each round of "send all the
// credit, wait, read it all" is the window.
TEST(Stream, BusyStreamGrowsToItsBuffer) {
  constexpr std::size_t kW = kStartStreamWindow;
  struct Case {
    std::int64_t buffer;
    std::chrono::milliseconds wait;  // before each round's reads
    std::vector<std::size_t> windows;
  };
  const Case cases[] = {
      {4 * kW, std::chrono::milliseconds(20), {2 * kW, 4 * kW, 4 * kW}},
      {3 * kW, std::chrono::milliseconds(20), {2 * kW, 3 * kW, 3 * kW}},
      {4 * kW, std::chrono::milliseconds(400), {kW, kW}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "buffer " << c.buffer << ", wait " << c.wait.count() << " ms");
    Loop loop;
    Config cfg = QuietConfig();
    cfg.ReceiveAllocator = *NewReceiveAllocator(8 << 20);
    cfg.StreamReceiveBuffer = c.buffer;
    auto pipe = NewPipe(loop.io.get_executor());
    auto s = loop.Track(NewSession(pipe.a, SideListener, cfg));
    RawPeer peer(loop, pipe.b);
    peer.SendOpen(1, TCPMeta());
    auto st = *loop.Run(s->AcceptStream(base::Context::Background()));
    auto grant = [&]() -> std::size_t {
      auto f = peer.Next(/*windows=*/true);
      EXPECT_TRUE(f && f->Type == FrameType::Window && f->StreamID == 1u);
      if (!f || f->Payload.size() != 4) return 0;
      return base::LoadBE32(f->Payload.data());
    };
    std::size_t credit = kInitialStreamWindow + grant();
    EXPECT_EQ(credit, kW);
    constexpr std::size_t kPiece = 32768;
    std::vector<std::size_t> windows;
    for (std::size_t round = 0; round < c.windows.size(); round++) {
      for (std::size_t sent = 0; sent < credit; sent += kPiece) peer.Send(FrameType::Data, 1, base::Bytes(kPiece, 7));
      const std::size_t held = credit;
      credit = 0;
      // Far slower than the assumed round trip: never the fast rule.
      std::this_thread::sleep_for(c.wait);
      std::array<std::uint8_t, kPiece> buf{};
      for (std::size_t got = 0; got < held;) {
        auto n = loop.Run(st->Read(buf));
        ASSERT_TRUE(n);
        got += *n;
      }
      // Credit comes back in quarters of the window, so the number of grants
      // depends on the window: every grant queued by the reads comes before
      // the answer to a ping sent after them.
      peer.Send(FrameType::Ping, 0, base::Bytes(16, 0));
      for (;;) {
        auto f = peer.Next(/*windows=*/true);
        ASSERT_TRUE(f);
        if (f->Type == FrameType::Pong) break;
        ASSERT_TRUE(f->Type == FrameType::Window && f->StreamID == 1u && f->Payload.size() == 4);
        credit += base::LoadBE32(f->Payload.data());
      }
      windows.push_back(credit);
    }
    EXPECT_EQ(windows, c.windows);
    EXPECT_FALSE(s->Err());
  }
}

// Many small frames are merged, never hitting the frame-count limit.
TEST(Stream, SmallFramesCoalesce) {
  Loop loop;
  Config cfg = QuietConfig();
  cfg.StreamReceiveQueue = 2;
  auto budget = *NewReceiveAllocator(1 << 20);
  cfg.ReceiveAllocator = budget;
  auto pipe = NewPipe(loop.io.get_executor());
  auto s = loop.Track(NewSession(pipe.a, SideListener, cfg));
  RawPeer peer(loop, pipe.b);
  peer.SendOpen(1, TCPMeta());
  std::string want;
  for (int i = 0; i < 500; i++) {
    std::string piece = std::to_string(i) + ",";
    want += piece;
    peer.Send(FrameType::Data, 1, base::AsBytes(piece));
  }
  peer.SendClose(FrameType::Close, 1, 6, "");
  auto st = *loop.Run(s->AcceptStream(base::Context::Background()));
  std::string got;
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    auto n = loop.Run(st->Read(buf));
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
      break;
    }
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(s->Err());
  EXPECT_EQ(budget->Used(), 0);
}

TEST(Stream, HalfCloseBothWaysCompletesTheStream) {
  Pair p;
  auto [a, b] = p.Streams();
  EXPECT_TRUE(p.loop.Run(a->Write(base::AsBytes("ping"))));
  EXPECT_TRUE(p.loop.Run(a->CloseWrite()));
  EXPECT_TRUE(p.loop.Run(a->CloseWrite()));  // sends nothing more
  EXPECT_TRUE(base::Is(p.loop.Run(a->Write(base::AsBytes("x"))).error(), base::ErrClosedPipe));
  base::Error end = ErrStreamClosed;
  EXPECT_EQ(p.ReadAll(*b, &end), "ping");
  EXPECT_TRUE(end.SameAs(base::ErrEOF));
  EXPECT_TRUE(p.loop.Run(b->Write(base::AsBytes("pong"))));
  EXPECT_TRUE(p.loop.Run(b->CloseWrite()));
  EXPECT_EQ(p.ReadAll(*a, &end), "pong");
  EXPECT_TRUE(end.SameAs(base::ErrEOF));
  EXPECT_TRUE(Eventually([&] { return p.hub->Stats().ActiveStreams == 0 && p.edge->Stats().ActiveStreams == 0; }));
  std::array<std::uint8_t, 1> one{};
  EXPECT_TRUE(base::Is(p.loop.Run(a->Read(std::span<std::uint8_t>(one))).error(), base::ErrEOF));
}

TEST(Stream, CloseWithErrorReachesPeerAfterData) {
  Pair p;
  auto [a, b] = p.Streams();
  // The data has reached the edge before the error close is sent (an error
  // close drops what is still queued); the open frame's bytes count too.
  const auto before = p.edge->Stats().BytesReceived;
  ASSERT_TRUE(p.loop.Run(a->Write(base::AsBytes("queued"))));
  ASSERT_TRUE(Eventually([&] { return p.edge->Stats().BytesReceived >= before + 6; }));
  ASSERT_TRUE(p.loop.Run(a->CloseWithError(5, "target policy rejected request")));
  std::array<std::uint8_t, 4> buf{};
  auto own = p.loop.Run(a->Read(buf));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "mux: peer closed with code 5: target policy rejected request");
  base::Error end = ErrStreamClosed;
  EXPECT_EQ(p.ReadAll(*b, &end), "queued");
  auto re = AsRemoteError(end);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->Code, 5);
  EXPECT_EQ(re->Message, "target policy rejected request");
  // Closing a stream the peer closed sends nothing and succeeds.
  EXPECT_TRUE(p.loop.Run(b->Close()));
  EXPECT_TRUE(Eventually([&] { return p.hub->Stats().ActiveStreams == 0 && p.edge->Stats().ActiveStreams == 0; }));
}

// Write returns once its bytes are queued; a normal Close right after it
// still delivers every byte before the end.
TEST(Stream, WriteThenCloseDeliversEverything) {
  Pair p;
  auto [a, b] = p.Streams();
  std::string data(3 << 20, 'k');
  for (std::size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>(i);
  auto reader = std::async(std::launch::async, [&] {
    base::Error end = ErrStreamClosed;
    auto got = p.ReadAll(*b, &end);
    return std::pair(got, end);
  });
  ASSERT_TRUE(p.loop.Run(a->Write(base::AsBytes(data))));
  ASSERT_TRUE(p.loop.Run(a->Close()));
  auto [got, end] = reader.get();
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_TRUE(end.SameAs(base::ErrEOF)) << end.Message();
}

TEST(Stream, CloseReleasesUnreadCharges) {
  Pair p;
  auto [a, b] = p.Streams();
  ASSERT_TRUE(p.loop.Run(a->Write(base::Bytes(20000, 1))));
  ASSERT_TRUE(p.loop.Run(a->Close()));
  ASSERT_TRUE(Eventually([&] { return p.edge->Stats().ActiveStreams == 0; }));
  EXPECT_GT(p.edgeBudget->Used(), 0);  // still readable after the peer's close
  EXPECT_TRUE(p.loop.Run(b->Close()));
  EXPECT_EQ(p.edgeBudget->Used(), 0);
}

TEST(Stream, BlockedReadGetsSessionError) {
  Pair p;
  auto [a, b] = p.Streams();
  auto r = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 16> buf{};
    return p.loop.Run(b->Read(buf));
  });
  ASSERT_TRUE(Eventually([&] { return SessionTestAccess::ReadWaiting(*p.edge, b->ID()); }));
  ASSERT_TRUE(p.loop.Run(p.hub->CloseWithError(7, "shutting down")));
  auto res = r.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "mux: peer closed with code 7: shutting down");
  EXPECT_TRUE(base::Is(p.loop.Run(a->Write(base::AsBytes("x"))).error(), ErrRemote));
}

TEST(Stream, DroppedHandleClosesTheStream) {
  Pair p;
  {
    auto [a, b] = p.Streams();
    ASSERT_TRUE(p.loop.Run(a->Write(base::Bytes(1000, 1))));
    ASSERT_TRUE(Eventually([&] { return p.edge->Stats().BytesReceived >= 1000; }));
  }
  EXPECT_TRUE(Eventually([&] {
    return p.hub->Stats().ActiveStreams == 0 && p.edge->Stats().ActiveStreams == 0 && p.edgeBudget->Used() == 0;
  }));
}

// With different frame ceilings on each side, each sends within its own and
// accepts the other's.
TEST(Stream, DifferentFrameLimitsInterwork) {
  Loop loop;
  auto pipe = NewPipe(loop.io.get_executor());
  Config big = QuietConfig();
  big.ProtocolLimits.MaxPayload = 1 << 20;
  big.ProtocolLimits.MaxDataPayload = 1 << 20;
  big.ProtocolLimits.MaxDatagramPayload = 1 << 20;
  big.StreamReceiveBuffer = 4 << 20;
  big.WriteQueue = 32;
  big.MaxStreams = 64;
  Config small = QuietConfig();
  small.ProtocolLimits.MaxPayload = 4096;
  small.ProtocolLimits.MaxDataPayload = 4096;
  small.ProtocolLimits.MaxDatagramPayload = 4096;
  small.ProtocolLimits.MaxOpenPayload = 4096;
  small.ProtocolLimits.MaxControlPayload = 2048;
  small.ReceiveAllocator = *NewReceiveAllocator(64 << 20);
  auto hub = loop.Track(NewSession(pipe.a, SideListener, big));
  auto edge = loop.Track(NewSession(pipe.b, SideDialer, small));
  auto a = *loop.Run(hub->OpenStream(base::Context::Background(), TCPMeta()));
  auto b = *loop.Run(edge->AcceptStream(base::Context::Background()));
  base::Bytes data(3 << 20);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::uint8_t>(i * 7);
  auto w1 = std::async(std::launch::async, [&] { return loop.Run(a->Write(data)); });
  auto w2 = std::async(std::launch::async, [&] { return loop.Run(b->Write(data)); });
  auto readN = [&](Stream& s) {
    base::Bytes got;
    std::array<std::uint8_t, 65536> buf{};
    while (got.size() < data.size()) {
      auto n = loop.Run(s.Read(buf));
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return got;
  };
  auto r1 = std::async(std::launch::async, [&] { return readN(*b); });
  auto r2 = std::async(std::launch::async, [&] { return readN(*a); });
  EXPECT_TRUE(r1.get() == data);
  EXPECT_TRUE(r2.get() == data);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  base::Bytes dg(60000, 1);
  auto ua = *loop.Run(hub->OpenStream(base::Context::Background(), UDPMeta()));
  EXPECT_TRUE(loop.Run(ua->SendDatagram(base::Context::Background(), dg)));
  EXPECT_FALSE(hub->Err());
  EXPECT_FALSE(edge->Err());
}

}  // namespace
}  // namespace korvane::mux

namespace korvane::mux {
namespace {

// Coroutines spawned on the session's own executor run the operations in
// place. Both ends echo through such coroutines; a read on the strand that a
// timer wins over through || takes nothing, and the caller's own choice to
// throw on cancellation survives the operation.
TEST(Stream, OperationsOnTheSessionExecutorRunInPlace) {
  using namespace asio::experimental::awaitable_operators;
  Pair p;
  auto [a, b] = p.Streams();
  auto onExecutor = [&](std::shared_ptr<Stream> s, auto body) {
    auto pr = std::make_shared<std::promise<std::string>>();
    auto f = pr->get_future();
    asio::co_spawn(s->Executor(), body(s), [pr](std::exception_ptr e, std::string v) {
      pr->set_value(e ? std::string("exception") : std::move(v));
    });
    return f;
  };
  // The client starts only once the echo's first read has lost to its timer:
  // a client that ran first would let that read win.
  std::promise<void> raced;
  auto racedDone = raced.get_future();
  auto echoBody = [](std::shared_ptr<Stream> s, std::promise<void>* raced) -> asio::awaitable<std::string> {
    std::array<std::uint8_t, 64> buf{};
    // Nothing has been sent yet: the timer wins and the read is abandoned.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto readLength = [](std::shared_ptr<Stream> s, std::span<std::uint8_t> b) -> asio::awaitable<long> {
      auto n = co_await s->Read(b);
      co_return n ? static_cast<long>(*n) : -1;
    };
    auto first = co_await (readLength(s, buf) || t.async_wait(asio::use_awaitable));
    raced->set_value();
    if (first.index() != 1) co_return "read finished before anything was sent";
    if (!co_await asio::this_coro::throw_if_cancelled()) co_return "cancellation choice lost";
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) co_return base::Is(n.error(), base::ErrEOF) ? "" : n.error().Message();
      if (!co_await s->Write(std::span<const std::uint8_t>(buf.data(), *n))) co_return "write failed";
    }
  };
  auto echo = onExecutor(b, [&raced, echoBody](std::shared_ptr<Stream> s) { return echoBody(s, &raced); });
  ASSERT_EQ(racedDone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto client = onExecutor(a, [](std::shared_ptr<Stream> s) -> asio::awaitable<std::string> {
    std::string got;
    std::array<std::uint8_t, 64> buf{};
    for (std::string word : {"alpha", "beta", "gamma"}) {
      if (!co_await s->Write(base::AsBytes(word))) co_return "write failed";
      std::size_t want = word.size();
      while (want > 0) {
        auto n = co_await s->Read(buf);
        if (!n) co_return n.error().Message();
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        want -= *n;
      }
    }
    if (!co_await s->CloseWrite()) co_return "close write failed";
    co_return got;
  });
  EXPECT_EQ(client.get(), "alphabetagamma");
  EXPECT_EQ(echo.get(), "");
}

}  // namespace
}  // namespace korvane::mux
