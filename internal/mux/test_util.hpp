// Test scaffolding: an io_context on a few threads, a way to run awaitables
// from a test body, and a raw frame peer for wire-level checks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "internal/base/big_endian.hpp"
#include "internal/mux/pipe_stream.hpp"
#include "internal/mux/session.hpp"
#include "internal/mux/session_impl.hpp"
#include "internal/protocol/frame.hpp"
#include "internal/protocol/metadata.hpp"

namespace korvane::mux::testing {

namespace asio = boost::asio;

class Loop {
 public:
  explicit Loop(int threads = 3) : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    // Sessions end before the pool stops, so no task is left suspended.
    for (auto& s : sessions_) s->Abort();
    for (auto& s : sessions_) {
      for (int i = 0; i < 500 && !s->Err(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sessions_.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs an awaitable on the pool and blocks the test thread for its result.
  template <typename T>
  T Run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(io, std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) {
        p->set_exception(e);
      } else {
        p->set_value(std::move(v));
      }
    });
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish in time";
      std::abort();
    }
    return f.get();
  }

  // Keeps a new session to be ended when the loop goes.
  std::shared_ptr<Session> Track(base::Result<std::shared_ptr<Session>> r) {
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return nullptr;
    sessions_.push_back(*r);
    return *r;
  }

  asio::io_context io;

 private:
  std::vector<std::shared_ptr<Session>> sessions_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline Config QuietConfig() {
  Config c = DefaultConfig();
  c.DisableHeartbeat = true;
  return c;
}

inline protocol::OpenMetadata TCPMeta() {
  protocol::OpenMetadata m;
  m.Network = "tcp";
  m.TargetHost = "10.0.0.5";
  m.TargetPort = 443;
  return m;
}
inline protocol::OpenMetadata UDPMeta() {
  protocol::OpenMetadata m = TCPMeta();
  m.Network = "udp";
  return m;
}

// The far end of a session's carrier, speaking raw frames.
class RawPeer {
 public:
  RawPeer(Loop& loop, std::shared_ptr<PipeStream> end)
      : loop_(loop), end_(std::move(end)), enc_(end_.get(), wide()), dec_(end_.get(), wide()) {}

  void Send(protocol::FrameType type, std::uint32_t id, base::ByteView payload) {
    auto r = loop_.Run(sendAw(type, id, base::Bytes(payload.begin(), payload.end())));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The same, for a session that may end meanwhile: false once the carrier is gone.
  bool TrySend(protocol::FrameType type, std::uint32_t id, base::ByteView payload) {
    return static_cast<bool>(loop_.Run(sendAw(type, id, base::Bytes(payload.begin(), payload.end()))));
  }
  void SendClose(protocol::FrameType type, std::uint32_t id, std::uint16_t code, std::string_view msg) {
    auto info = protocol::EncodeCloseInfo(code, msg);
    ASSERT_TRUE(info);
    Send(type, id, *info);
  }
  // Writes bytes as they are, for frames no encoder would build.
  void SendRaw(protocol::FrameType type, std::uint32_t id, base::ByteView payload) {
    base::Bytes b{'K', 'V', 1, static_cast<std::uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    base::StoreBE32(&b[6], id);
    base::StoreBE32(&b[10], static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    SendBytes(b);
  }
  // Writes bytes as they are: part of a frame, or several.
  void SendBytes(base::ByteView bytes) {
    auto r = loop_.Run(rawAw(base::Bytes(bytes.begin(), bytes.end())));
    ASSERT_TRUE(r) << r.error().Message();
  }
  void SendOpen(std::uint32_t id, const protocol::OpenMetadata& m) {
    auto p = protocol::EncodeOpenMetadata(m);
    ASSERT_TRUE(p);
    Send(protocol::FrameType::Open, id, *p);
  }
  void SendWindow(std::uint32_t id, std::uint32_t inc) {
    base::Bytes p(protocol::kWindowPayload);
    base::StoreBE32(p.data(), inc);
    Send(protocol::FrameType::Window, id, p);
  }
  // The next frame, skipping window frames unless asked for them.
  base::Result<protocol::Frame> Next(bool windows = false) {
    for (;;) {
      auto f = loop_.Run(readAw());
      if (!f || windows || f->Type != protocol::FrameType::Window) return f;
    }
  }
  PipeStream& end() { return *end_; }

 private:
  static protocol::Limits wide() {
    protocol::Limits l{protocol::kHardMaxPayload, protocol::kHardMaxPayload, protocol::kHardMaxPayload,
                       protocol::kHardMaxPayload, protocol::kHardMaxPayload};
    return l;
  }
  asio::awaitable<base::Result<void>> sendAw(protocol::FrameType type, std::uint32_t id, base::Bytes p) {
    co_return co_await enc_.WriteFrame(protocol::kVersion, type, 0, id, p);
  }
  asio::awaitable<base::Result<void>> rawAw(base::Bytes b) {
    std::array<asio::const_buffer, 1> bufs{asio::buffer(b)};
    co_return co_await end_->WriteAll(bufs);
  }
  asio::awaitable<base::Result<protocol::Frame>> readAw() {
    co_return co_await dec_.ReadFrameAllocated([](std::uint32_t n) -> base::Result<base::Bytes> { return base::Bytes(n); },
                                               [](std::uint32_t) {});
  }
  Loop& loop_;
  std::shared_ptr<PipeStream> end_;
  protocol::Encoder enc_;
  protocol::Decoder dec_;
};

// Polls `cond` until it holds or `limit` passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// A session on one end of a pipe and a raw frame peer on the other.
struct Fixture {
  explicit Fixture(Side side, Config cfg = QuietConfig(), std::size_t pipeCapacity = 1 << 20) {
    if (!cfg.ReceiveAllocator) cfg.ReceiveAllocator = *NewReceiveAllocator(64 << 20);
    budget = cfg.ReceiveAllocator;
    auto pipe = NewPipe(loop.io.get_executor(), pipeCapacity);
    session = loop.Track(NewSession(pipe.a, side, cfg));
    peer = std::make_unique<RawPeer>(loop, pipe.b);
  }
  std::shared_ptr<Stream> Open(const protocol::OpenMetadata& m = TCPMeta()) {
    auto r = loop.Run(session->OpenStream(base::Context::Background(), m));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  std::shared_ptr<Stream> Accept() {
    auto r = loop.Run(session->AcceptStream(base::Context::Background()));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  bool Ended() {
    return Eventually([&] { return session->Err().has_value(); });
  }
  Loop loop;
  std::shared_ptr<ReceiveAllocator> budget;
  std::shared_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

// The pipe capacity of the tests that stall the carrier.
inline constexpr std::size_t kStalledPipe = 4096;

// Opens a stream with ample credit, stalls the carrier, and starts a write
// of `bytes` that holds it, so that later frames wait for the writer. The
// future is invalid if the setup failed.
inline std::future<base::Result<std::size_t>> HoldCarrier(Fixture& f, std::shared_ptr<Stream>& s, const base::Bytes& bytes) {
  s = f.Open();
  if (!s || !f.peer->Next()) return {};
  f.peer->SendWindow(s->ID(), 1 << 20);
  if (!Eventually([&] { return f.session->Stats().FramesReceived >= 1; })) return {};
  f.peer->end().PauseDelivery(true);
  auto w = std::async(std::launch::async, [&f, s, &bytes] { return f.loop.Run(s->Write(bytes)); });
  if (!Eventually([&] { return f.peer->end().Waiting() == kStalledPipe; })) return {};
  return w;
}

}  // namespace korvane::mux::testing

namespace korvane::mux {

// What a session is doing, read on its strand: tests wait on these events
// instead of sleeping until they have probably happened.
struct SessionTestAccess {
  // Runs `f` with the session's state on its strand and returns its result.
  template <typename F>
  static auto OnStrand(Session& s, F f) {
    auto impl = s.impl_;
    std::promise<decltype(f(*impl))> p;
    auto fut = p.get_future();
    asio::post(impl->strand, [&] { p.set_value(f(*impl)); });
    return fut.get();
  }
  // A call waits in AcceptStream.
  static bool AcceptWaiting(Session& s) {
    return OnStrand(s, [](SessionImpl& i) { return !i.acceptWake.Empty(); });
  }
  // A read waits on stream `id`.
  static bool ReadWaiting(Session& s, std::uint32_t id) {
    return OnStrand(s, [id](SessionImpl& i) {
      auto st = i.lookupStream(id);
      return st && st->rx.ReaderWaiting();
    });
  }
  // A call waits for room in the outbound data queue.
  static bool RoomWaiting(Session& s) {
    return OnStrand(s, [](SessionImpl& i) { return !i.outq.room.Empty(); });
  }
  // Everything queued has been written to the carrier.
  static bool WriterIdle(Session& s) {
    return OnStrand(s, [](SessionImpl& i) { return i.outq.Empty() && !i.carrierBusy; });
  }
  // Stream `id`'s credit (all -1 when it is not in the table).
  struct Credit {
    std::int64_t send = -1, unread = -1, granted = -1, received = -1;
  };
  static Credit CreditOf(Session& s, std::uint32_t id) {
    return OnStrand(s, [id](SessionImpl& i) {
      auto st = i.lookupStream(id);
      if (!st) return Credit{};
      return Credit{st->flow.SendCredit(), st->flow.Received() - st->flow.Consumed(), st->flow.Granted(),
                    st->flow.Received()};
    });
  }
};

}  // namespace korvane::mux
