// Sessions under outbound pressure: full queues, a stalled carrier, and
// callers that give up while their frames wait or are being written.
#include "internal/mux/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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

// A ping that arrives while the outbound queue is full is answered later;
// the session lives on.
TEST(Session, FullOutboundQueueKeepsSessionAlive) {
  Config cfg = QuietConfig();
  cfg.WriteQueue = 1;
  Fixture f(SideListener, cfg, 4096);
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.peer->Next());  // the open
  f.peer->SendWindow(2, 1 << 20);
  f.peer->end().PauseDelivery(true);
  // Two writers: one stuck in the carrier write, one filling the queue.
  base::Bytes chunk(60000, 0x5a);
  auto w1 = std::async(std::launch::async, [&] { return f.loop.Run(s->Write(chunk)); });
  auto w2 = std::async(std::launch::async, [&] { return f.loop.Run(s->Write(chunk)); });
  // A queued piece means the writer holds the one before it in the carrier
  // write: its wake-up is ahead of any ping on the session's strand.
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().WriteQueueDepth >= 1; }));
  base::Bytes ping(16, 0);
  ping[7] = 1;
  for (int i = 0; i < 3; i++) f.peer->Send(FrameType::Ping, 0, ping);
  f.peer->SendOpen(1, TCPMeta());
  f.peer->SendOpen(3, TCPMeta());
  // The window, three pings and two opens, all handled before delivery
  // resumes: the frame after them is counted only once they are.
  f.peer->SendWindow(99, 1);  // no such stream: ignored
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().FramesReceived >= 7; }));
  EXPECT_FALSE(f.session->Err());
  f.peer->end().PauseDelivery(false);
  int pongs = 0;
  std::size_t data = 0;
  while (data < 2 * chunk.size() || pongs == 0) {
    auto fr = f.peer->Next();
    ASSERT_TRUE(fr) << fr.error().Message();
    if (fr->Type == FrameType::Pong) pongs++;
    if (fr->Type == FrameType::Data) data += fr->Payload.size();
  }
  EXPECT_EQ(pongs, 1);  // only the newest pong was kept
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_FALSE(f.session->Err());
}

// Writes `data` until it is done or `after` has passed; the bytes written so
// far and whether the write was cut off.
struct TimedWrite {
  std::size_t written = 0;
  bool cancelled = false;
};
// `fired`, when given, is set once the time is up.
asio::awaitable<TimedWrite> writeFor(std::shared_ptr<Stream> s, std::span<const std::uint8_t> data,
                                     std::chrono::milliseconds after, std::atomic<bool>* fired = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  TimedWrite out;
  auto write = [](std::shared_ptr<Stream> s, std::span<const std::uint8_t> data,
                  std::size_t* written) -> asio::awaitable<bool> {
    co_return static_cast<bool>(co_await s->Write(data, written));
  };
  auto timer = [](std::chrono::milliseconds after, std::atomic<bool>* fired) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    co_await t.async_wait(asio::use_awaitable);
    if (fired) *fired = true;
  };
  auto r = co_await (write(s, data, &out.written) || timer(after, fired));
  out.cancelled = r.index() == 1 || !std::get<0>(r);
  co_return out;
}

// Reads frames until a data frame of stream `id` carrying `marker`; the data
// bytes of that stream before it.
base::Bytes dataUntil(RawPeer& peer, std::uint32_t id, const base::Bytes& marker) {
  base::Bytes got;
  for (;;) {
    auto fr = peer.Next();
    if (!fr) {
      ADD_FAILURE() << fr.error().Message();
      return got;
    }
    if (fr->Type != FrameType::Data || fr->StreamID != id) continue;
    if (fr->Payload == marker) return got;
    got.insert(got.end(), fr->Payload.begin(), fr->Payload.end());
  }
}

// Large writes go out from the caller's buffer. A caller that gives up while
// its bytes are in a carrier write still leaves whole frames behind: the
// write ends after the piece under way, and the session goes on.
TEST(Session, CancelledWriteLeavesWholeFrames) {
  Fixture f(SideListener, QuietConfig(), 4096);
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.peer->Next());
  f.peer->SendWindow(2, 4 << 20);
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().FramesReceived >= 1; }));
  f.peer->end().PauseDelivery(true);
  auto big = std::make_unique<base::Bytes>(600000, 0x33);
  std::atomic<bool> fired{false};
  auto w = std::async(std::launch::async,
                      [&] { return f.loop.Run(writeFor(s, *big, std::chrono::milliseconds(50), &fired)); });
  ASSERT_TRUE(Eventually([&] { return f.peer->end().Waiting() == 4096; }));
  ASSERT_TRUE(Eventually([&] { return fired.load(); }));  // the caller gave up mid-write
  f.peer->end().PauseDelivery(false);
  const base::Bytes marker{'e', 'n', 'd'};
  auto got = std::async(std::launch::async, [&] { return dataUntil(*f.peer, 2, marker); });
  auto r = w.get();
  big.reset();  // a writer that still read the buffer would fail under ASan
  EXPECT_TRUE(r.cancelled);
  EXPECT_GT(r.written, 0u);
  EXPECT_LT(r.written, 600000u);
  EXPECT_TRUE(f.loop.Run(s->Write(marker)));
  auto bytes = got.get();
  EXPECT_EQ(bytes.size(), r.written);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x33), static_cast<std::ptrdiff_t>(bytes.size()));
  EXPECT_FALSE(f.session->Err());
}

// A large write whose caller gives up while it waits for the writer is never
// sent, and its buffer is not read after the call returns.
TEST(Session, AbandonedLargeWriteIsNotSent) {
  Fixture f(SideListener, QuietConfig(), 4096);
  auto a = f.Open();
  ASSERT_TRUE(a);
  ASSERT_TRUE(f.peer->Next());
  auto b = f.Open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(f.peer->Next());
  f.peer->SendWindow(2, 1 << 20);
  f.peer->SendWindow(4, 1 << 20);
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().FramesReceived >= 2; }));
  f.peer->end().PauseDelivery(true);
  base::Bytes first(40000, 0x11);
  auto w1 = std::async(std::launch::async, [&] { return f.loop.Run(a->Write(first)); });
  ASSERT_TRUE(Eventually([&] { return f.peer->end().Waiting() == 4096; }));
  auto second = std::make_unique<base::Bytes>(40000, 0x77);
  auto r = f.loop.Run(writeFor(b, *second, std::chrono::milliseconds(50)));
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.written, 0u);
  second.reset();
  EXPECT_EQ(f.session->Stats().WriteQueueDepth, 0u);
  f.peer->end().PauseDelivery(false);
  const base::Bytes marker{'e', 'n', 'd'};
  auto got = std::async(std::launch::async, [&] { return dataUntil(*f.peer, 4, marker); });
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(f.loop.Run(b->Write(marker)));
  EXPECT_TRUE(got.get().empty());
  EXPECT_FALSE(f.session->Err());
}

// A waiting read offers its buffer for the next data frame. A caller that
// gives up while that frame is still arriving does not get its buffer back
// until the frame is in, and the bytes go to the next read.
TEST(Session, ReadCancelledWhileItsFrameArrivesKeepsTheBytes) {
  using namespace asio::experimental::awaitable_operators;
  Fixture f(SideListener);
  f.peer->SendOpen(1, TCPMeta());
  auto s = f.Accept();
  ASSERT_TRUE(s);
  for (;;) {  // the session's grant: the peer may now send 10000 bytes
    auto fr = f.peer->Next(true);
    ASSERT_TRUE(fr);
    if (fr->Type == FrameType::Window && fr->StreamID == 1) break;
  }
  base::Bytes payload(10000);
  for (std::size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<std::uint8_t>(i * 7);
  base::Bytes frame{'K', 'V', 1, static_cast<std::uint8_t>(FrameType::Data), 0, 0, 0, 0, 0, 1, 0, 0, 0x27, 0x10, 0, 0};
  frame.insert(frame.end(), payload.begin(), payload.end());

  auto buf = std::make_unique<std::array<std::uint8_t, 65536>>();
  std::atomic<bool> fired{false};
  // The bytes the raced read returned, if it won after all (under load its
  // frame may complete before the timer's result is taken).
  std::size_t first = 0;
  auto readFor = [](std::shared_ptr<Stream> s, std::span<std::uint8_t> b, std::atomic<bool>* fired,
                    std::size_t* got) -> asio::awaitable<bool> {
    auto read = [](std::shared_ptr<Stream> s, std::span<std::uint8_t> b, std::size_t* got) -> asio::awaitable<void> {
      if (auto n = co_await s->Read(b)) *got = *n;
    };
    auto timer = [](std::atomic<bool>* fired) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
      co_await t.async_wait(asio::use_awaitable);
      *fired = true;
    };
    co_await (read(s, b, got) || timer(fired));
    co_return true;
  };
  auto raced = std::async(std::launch::async, [&] { return f.loop.Run(readFor(s, *buf, &fired, &first)); });
  ASSERT_TRUE(Eventually([&] { return SessionTestAccess::ReadWaiting(*f.session, 1); }));
  f.peer->SendBytes(base::ByteView(frame.data(), 16 + 5000));
  ASSERT_TRUE(Eventually([&] { return fired.load(); }));
  f.peer->SendBytes(base::ByteView(frame.data() + 16 + 5000, 5000));
  raced.get();
  base::Bytes got(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(first));
  buf.reset();  // a frame still written into it would fail under ASan

  // Every byte reaches a read exactly once, in order.
  while (got.size() < payload.size()) {
    base::Bytes more(65536);
    auto n = f.loop.Run(s->Read(more));
    ASSERT_TRUE(n) << n.error().Message();
    got.insert(got.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_TRUE(got == payload);
  EXPECT_FALSE(f.session->Err());
}

// An open whose caller gave up before it was written never reaches the wire.
TEST(Session, AbandonedOpenIsNotSent) {
  Config cfg = QuietConfig();
  cfg.WriteQueue = 2;
  Fixture f(SideListener, cfg, kStalledPipe);
  // The write fills the stalled pipe and its carrier write cannot finish, so
  // the open below waits in the queue instead of joining that write.
  std::shared_ptr<Stream> s;
  base::Bytes chunk(40000, 1);
  auto w = HoldCarrier(f, s, chunk);
  ASSERT_TRUE(w.valid());
  EXPECT_EQ(f.session->Stats().WriteQueueDepth, 0u);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto r = f.loop.Run(f.session->OpenStream(ctx, TCPMeta()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrQueueFull));
  EXPECT_EQ(r.error().Message(), "mux: bounded queue is full: write frame: context deadline exceeded");
  f.peer->end().PauseDelivery(false);
  auto frames = std::async(std::launch::async, [&] {
    std::vector<std::uint32_t> ids;
    for (;;) {
      auto fr = f.peer->Next(/*windows=*/true);  // nor may its first window go out
      if (!fr) return ids;
      ids.push_back(fr->StreamID);
      if (fr->Type == FrameType::Open && fr->StreamID == 6) return ids;
    }
  });
  auto next = f.Open();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID(), 6u);  // the abandoned open used id 4
  auto ids = frames.get();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 6u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 4u), 0);
  EXPECT_TRUE(w.get());
}

// A stream's open and its first window leave in one carrier write, the
// open first.
TEST(Session, OpenAndItsFirstWindowShareOneWrite) {
  Fixture f(SideListener);
  const std::size_t before = f.peer->end().Writes();
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto open = f.peer->Next(/*windows=*/true);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Type, FrameType::Open);
  auto window = f.peer->Next(/*windows=*/true);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->Type, FrameType::Window);
  EXPECT_EQ(window->StreamID, s->ID());
  EXPECT_EQ(f.peer->end().Writes() - before, 1u);
}

// An open that reached the wire before its caller gave up is followed by an
// error frame, so the peer drops the stream it has already made.
TEST(Session, AbandonedOpenOnTheWireIsFollowedByAnError) {
  // A carrier too small for the open frame: its write is under way, and
  // cannot finish, until the peer reads.
  Fixture f(SideListener, QuietConfig(), 1024);
  f.peer->end().PauseDelivery(true);
  protocol::OpenMetadata meta = TCPMeta();
  for (int i = 0; i < 7; i++) meta.Metadata["key" + std::to_string(i)] = std::string(250, 'v');
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto open = std::async(std::launch::async, [&] { return f.loop.Run(f.session->OpenStream(ctx, meta)); });
  ASSERT_TRUE(Eventually([&] { return f.peer->end().Waiting() == 1024; }));
  cancel();
  auto r = open.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrQueueFull)) << r.error().Message();
  EXPECT_EQ(f.session->Stats().ActiveStreams, 0);
  f.peer->end().PauseDelivery(false);
  auto frames = std::async(std::launch::async, [&] {
    std::vector<protocol::Frame> seen;
    for (;;) {
      auto fr = f.peer->Next();
      if (!fr || fr->Type == FrameType::Pong) return seen;
      seen.push_back(std::move(*fr));
    }
  });
  // Everything the session had to say is written before the pong of a ping
  // sent once its writer is idle.
  ASSERT_TRUE(Eventually([&] { return SessionTestAccess::WriterIdle(*f.session); }));
  base::Bytes ping(16, 0);
  ping[7] = 1;
  f.peer->Send(FrameType::Ping, 0, ping);
  auto seen = frames.get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Type, FrameType::Open);
  EXPECT_EQ(seen[0].StreamID, 2u);
  EXPECT_EQ(seen[1].Type, FrameType::Error);
  EXPECT_EQ(seen[1].StreamID, 2u);
  auto info = protocol::DecodeCloseInfo(seen[1].Payload);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Code, 0);
  EXPECT_EQ(info->Message, "open abandoned");
  EXPECT_FALSE(f.session->Err());
}

// Races `op` against a timer; true if the timer won (op was cancelled).
template <typename T>
asio::awaitable<bool> GivesUpAfter(asio::awaitable<T> op, std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  auto timer = [](std::chrono::milliseconds after) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    co_await t.async_wait(asio::use_awaitable);
  };
  // The result stays in here: g++ 12 warns falsely when an error value
  // travels through the race in the sanitizer builds.
  auto run = [](asio::awaitable<T> op) -> asio::awaitable<void> { (void)co_await std::move(op); };
  auto r = co_await (run(std::move(op)) || timer(after));
  co_return r.index() == 1;
}

// Frames for stream `id` the peer sees, read while `meanwhile` runs and
// until the pong of a ping sent after it: {data bytes, close or error frames}.
template <typename F>
std::pair<std::size_t, int> FramesUntilPong(Fixture& f, std::uint32_t id, F meanwhile) {
  auto frames = std::async(std::launch::async, [&] {
    std::pair<std::size_t, int> seen{0, 0};
    for (;;) {
      auto fr = f.peer->Next();
      if (!fr || fr->Type == FrameType::Pong) return seen;
      if (fr->StreamID != id) continue;
      if (fr->Type == FrameType::Data) seen.first += fr->Payload.size();
      if (fr->Type == FrameType::Close || fr->Type == FrameType::Error) seen.second++;
    }
  });
  meanwhile();
  // Once everything due is written, the pong comes after it.
  EXPECT_TRUE(Eventually([&] { return SessionTestAccess::WriterIdle(*f.session); }));
  base::Bytes ping(16, 0);
  ping[7] = 1;
  f.peer->Send(FrameType::Ping, 0, ping);
  return frames.get();
}

TEST(Session, CloseGoesOutEvenIfItsCallerStopsWaiting) {
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "CloseWrite" : "Close");
    Fixture f(SideListener, QuietConfig(), kStalledPipe);
    // A write holds the carrier, so the close waits for the writer.
    std::shared_ptr<Stream> s;
    base::Bytes first(40000, 0x11);
    auto w = HoldCarrier(f, s, first);
    ASSERT_TRUE(w.valid());
    auto close = [](std::shared_ptr<Stream> s, bool half) -> asio::awaitable<base::Result<void>> {
      // Not a conditional expression: g++ 12 mishandles co_await inside one.
      if (half) co_return co_await s->CloseWrite();
      co_return co_await s->Close();
    };
    EXPECT_TRUE(f.loop.Run(GivesUpAfter(close(s, half), std::chrono::milliseconds(50))));
    EXPECT_TRUE(f.loop.Run(close(s, half)));  // nothing left to do
    f.peer->end().PauseDelivery(false);
    auto [data, closes] = FramesUntilPong(f, 2, [&] { EXPECT_TRUE(w.get()); });
    EXPECT_EQ(data, first.size());
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(f.session->Err()) << f.session->Err()->Message();
  }
}

// A Write that waits for room in the outbound queue while CloseWrite runs
// must not reach the wire after the half-close: the peer would end the
// whole session. It fails instead, as a Write after CloseWrite does.
TEST(Session, WriteWaitingForRoomDoesNotFollowTheHalfClose) {
  Loop loop;
  Config ca = QuietConfig();
  ca.WriteQueue = 1;
  ca.ReceiveAllocator = *NewReceiveAllocator(64 << 20);
  Config cb = QuietConfig();
  cb.ReceiveAllocator = *NewReceiveAllocator(64 << 20);
  auto pipe = NewPipe(loop.io.get_executor(), 4096);
  auto a = loop.Track(NewSession(pipe.a, SideDialer, ca));
  auto b = loop.Track(NewSession(pipe.b, SideListener, cb));
  auto s = *loop.Run(a->OpenStream(base::Context::Background(), TCPMeta()));
  auto other = *loop.Run(a->OpenStream(base::Context::Background(), TCPMeta()));
  auto bs = *loop.Run(b->AcceptStream(base::Context::Background()));
  auto bother = *loop.Run(b->AcceptStream(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return a->Stats().FramesReceived >= 2; }));  // both streams' credit
  pipe.b->PauseDelivery(true);
  base::Bytes chunk(8000, 0x42);
  // One write holds the carrier, a second fills the queue, a third waits.
  auto holds = std::async(std::launch::async, [&] { return loop.Run(other->Write(chunk)); });
  ASSERT_TRUE(Eventually([&] { return pipe.b->Waiting() == 4096; }));
  auto fills = std::async(std::launch::async, [&] { return loop.Run(other->Write(chunk)); });
  ASSERT_TRUE(Eventually([&] { return a->Stats().WriteQueueDepth == 1; }));
  auto waits = std::async(std::launch::async, [&] { return loop.Run(s->Write(chunk)); });
  ASSERT_TRUE(Eventually([&] { return SessionTestAccess::RoomWaiting(*a); }));
  auto closes = std::async(std::launch::async, [&] { return loop.Run(s->CloseWrite()); });
  // The half-close is queued behind the carrier's write, beside the queued piece.
  ASSERT_TRUE(Eventually([&] { return a->Stats().WriteQueueDepth == 2; }));
  pipe.b->PauseDelivery(false);
  EXPECT_TRUE(closes.get());
  auto w = waits.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrClosedPipe)) << w.error().Message();
  EXPECT_TRUE(holds.get());
  EXPECT_TRUE(fills.get());
  base::Bytes buf(64);
  auto r = loop.Run(bs->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Message();
  EXPECT_FALSE(b->Err());
  EXPECT_FALSE(a->Err());
}

// Writes given up while queued make room for the next write of their
// stream at once.
TEST(Session, AbandonedWritesWakeTheNextWriter) {
  Fixture f(SideListener, QuietConfig(), kStalledPipe);
  std::shared_ptr<Stream> s;
  base::Bytes big(40000, 0x11), piece(20000, 0x22);
  auto holds = HoldCarrier(f, s, big);
  ASSERT_TRUE(holds.valid());
  // Two queued pieces: the most one stream may have waiting.
  auto given1 = std::async(std::launch::async, [&] {
    return f.loop.Run(GivesUpAfter(s->Write(piece), std::chrono::milliseconds(300)));
  });
  auto given2 = std::async(std::launch::async, [&] {
    return f.loop.Run(GivesUpAfter(s->Write(piece), std::chrono::milliseconds(300)));
  });
  ASSERT_TRUE(Eventually([&] { return f.session->Stats().WriteQueueDepth == 2; }));
  auto next = std::async(std::launch::async, [&] { return f.loop.Run(s->Write(piece)); });
  EXPECT_TRUE(given1.get());
  EXPECT_TRUE(given2.get());
  // Only the third write is left in the queue.
  EXPECT_TRUE(Eventually([&] { return f.session->Stats().WriteQueueDepth == 1; }, std::chrono::seconds(2)));
  f.peer->end().PauseDelivery(false);
  auto seen = FramesUntilPong(f, 2, [&] {
    EXPECT_TRUE(holds.get());
    EXPECT_TRUE(next.get());
  });
  EXPECT_EQ(seen.first, big.size() + piece.size());
  EXPECT_FALSE(f.session->Err());
}

}  // namespace
}  // namespace korvane::mux
