// Every carrier kind over a real pair: deadlines, Close from another
// thread, gathered writes, write timeouts and writes whose caller gives up.
#include "internal/transport/tls_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/test_util_test.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using testing::IO;
using testing::PKI;
using Clock = std::chrono::steady_clock;

asio::awaitable<base::Result<std::size_t>> readSome(Carrier& c, std::size_t n = 64) {
  std::vector<std::uint8_t> buf(n);
  co_return co_await c.ReadSome(buf);
}

// readSome that signals `called` as it calls ReadSome, so a test that acts
// on a pending read waits for the read itself rather than for a guessed
// time. The carriers offer no view of a read that waits; what remains is the
// moment between the call and its wait, where a deadline or close ends the
// read the same way.
asio::awaitable<base::Result<std::size_t>> readSomeSignalled(Carrier& c, std::shared_ptr<std::promise<void>> called) {
  std::vector<std::uint8_t> buf(64);
  called->set_value();
  co_return co_await c.ReadSome(buf);
}

// Starts readSomeSignalled and returns once its ReadSome has been called and
// has not finished.
std::future<base::Result<std::size_t>> startPendingRead(IO& io, Carrier& c) {
  auto called = std::make_shared<std::promise<void>>();
  auto calledFuture = called->get_future();
  auto pending = io.Start(readSomeSignalled(c, called));
  calledFuture.wait();
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the read ended by itself";
  return pending;
}

asio::awaitable<base::Result<void>> writeBytes(Carrier& c, std::vector<std::string> pieces) {
  std::vector<asio::const_buffer> bufs;
  for (const auto& s : pieces) bufs.emplace_back(s.data(), s.size());
  co_return co_await c.WriteAll(bufs);
}

// Writes `block` `times` times in one gathered write, without copying it.
asio::awaitable<base::Result<void>> writeRepeated(Carrier& c, const std::string& block, int times) {
  std::vector<asio::const_buffer> bufs(static_cast<std::size_t>(times), asio::const_buffer(block.data(), block.size()));
  co_return co_await c.WriteAll(bufs);
}

asio::awaitable<std::string> readExactly(Carrier& c, std::size_t n) {
  std::string got;
  std::vector<std::uint8_t> buf(64 * 1024);
  while (got.size() < n) {
    auto r = co_await c.ReadSome(std::span(buf.data(), std::min(buf.size(), n - got.size())));
    if (!r) break;
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  co_return got;
}

class CarrierTest : public ::testing::TestWithParam<std::string> {
 protected:
  IO io;
  testing::Pair makePair() { return testing::makePair(io, GetParam()); }
};

TEST_P(CarrierTest, GatheredWritesArriveInOrder) {
  auto p = makePair();
  std::vector<std::string> pieces;
  std::string all;
  for (int i = 0; i < 300; ++i) {
    pieces.push_back(std::string(static_cast<std::size_t>(i % 7 == 0 ? 70000 : 16 + i), static_cast<char>('a' + i % 26)));
    all += pieces.back();
  }
  auto reader = io.Start(readExactly(*p.hub, all.size()));
  ASSERT_TRUE(io.Run(writeBytes(*p.edge, pieces)));
  EXPECT_TRUE(reader.get() == all);

  // Pieces around the record size, as frames (a 16-byte header, then the
  // payload) cut them: records are filled across pieces and runs of whole
  // records are taken in place.
  pieces.clear();
  all.clear();
  const std::size_t sizes[] = {16, 32768, 16, 32752, 0, 16383, 16384, 16385, 1, 65536, 16, 98304, 5, 49152, 3};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    pieces.push_back(std::string(sizes[i], static_cast<char>('A' + i)));
    all += pieces.back();
  }
  reader = io.Start(readExactly(*p.hub, all.size()));
  ASSERT_TRUE(io.Run(writeBytes(*p.edge, pieces)));
  EXPECT_TRUE(reader.get() == all);
}

TEST_P(CarrierTest, ReadDeadlines) {
  auto p = makePair();
  // Already passed: fails at once and leaves the carrier open.
  ASSERT_TRUE(p.hub->SetReadDeadline(Clock::now() - 1ms));
  auto r = io.Run(readSome(*p.hub));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrDeadlineExceeded));
  ASSERT_TRUE(p.hub->SetReadDeadline({}));
  auto pending = io.Start(readSome(*p.hub));
  ASSERT_TRUE(io.Run(writeBytes(*p.edge, {"x"})));
  EXPECT_EQ(pending.get().value_or(0), 1u);

  // Passing while a read waits: the read fails. A cut TLS record ends the
  // carrier (and a WebSocket over it); a QUIC stream read loses nothing and
  // the carrier goes on.
  auto start = Clock::now();  // before the deadline is set
  ASSERT_TRUE(p.hub->SetDeadline(start + 150ms));
  r = io.Run(readSome(*p.hub));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_LT(Clock::now() - start, 2s);
  if (GetParam() != "quic") {
    r = io.Run(readSome(*p.edge));  // the peer sees the end
    ASSERT_FALSE(r);
    return;
  }
  ASSERT_TRUE(p.hub->SetDeadline({}));
  pending = io.Start(readSome(*p.hub));
  ASSERT_TRUE(io.Run(writeBytes(*p.edge, {"y"})));
  EXPECT_EQ(pending.get().value_or(0), 1u);
}

TEST_P(CarrierTest, MovingTheDeadlineReachesAPendingRead) {
  auto p = makePair();
  auto pending = startPendingRead(io, *p.hub);
  ASSERT_TRUE(p.hub->SetReadDeadline(Clock::now()));
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrDeadlineExceeded));
}

TEST_P(CarrierTest, CloseFromAnotherThreadEndsPendingOperations) {
  auto p = makePair();
  auto pending = startPendingRead(io, *p.hub);
  std::thread([&] { p.hub->Close(); }).join();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrClosed)) << r.error().Message();
  p.hub->Close();  // again: nothing happens
  auto w = io.Run(writeBytes(*p.hub, {"late"}));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().SameAs(ErrClosed));
}

TEST_P(CarrierTest, WriteTimeoutEndsAStuckWrite) {
  auto p = makePair();
  p.edge->SetWriteTimeout(200ms);
  // Nobody reads on the hub side: the write fills the socket buffers (or
  // the peer's flow-control windows) and stalls. (64 MiB: more than either
  // can take.)
  const std::string block(1 << 20, 'z');
  auto start = Clock::now();
  auto w = io.Run(writeRepeated(*p.edge, block, 64));
  ASSERT_FALSE(w);
  // (A split HTTPS upload wraps it in its own text.)
  EXPECT_TRUE(base::Is(w.error(), ErrDeadlineExceeded)) << w.error().Message();
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_LT(Clock::now() - start, 5s);
  auto again = io.Run(writeBytes(*p.edge, {"x"}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(ErrClosed));
}

// Reads `n` bytes, at most 64 KiB every 20 ms: a slow path's pace.
asio::awaitable<std::string> readSlowly(Carrier& c, std::size_t n) {
  std::string got;
  std::vector<std::uint8_t> buf(64 * 1024);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (got.size() < n) {
    auto r = co_await c.ReadSome(std::span(buf.data(), std::min(buf.size(), n - got.size())));
    if (!r) break;
    got.append(reinterpret_cast<char*>(buf.data()), *r);
    pause.expires_after(20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return got;
}

// A write that keeps moving is not cut by the write timeout however long it
// takes in all (a long write across a slow path): only one that stops
// moving is (above). The peer reads 3.2 MB/s; the write, 16 MiB at once, is
// more than the buffers on the way hold, and the kernel wakes a writer that
// waits on a full socket buffer only once much of it has drained.
TEST_P(CarrierTest, WriteTimeoutSparesASlowWriteThatMoves) {
  auto p = makePair();
  p.edge->SetWriteTimeout(500ms);
  const std::string block(16 << 20, 'm');
  auto reader = io.Start(readSlowly(*p.hub, block.size()));
  const auto start = Clock::now();
  auto w = io.Run(writeBytes(*p.edge, {block}));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_GT(took, 1s);  // twice the timeout, and more
  EXPECT_TRUE(reader.get() == block);
}

asio::awaitable<std::string> readLater(Carrier& c, std::size_t n, std::chrono::milliseconds after) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  co_await t.async_wait(asio::use_awaitable);
  co_return co_await readExactly(c, n);
}

// 1 if the timer won the race.
asio::awaitable<int> writeRacedAgainstTimer(Carrier& c, const std::string& block, int times) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
  // The result stays in here: g++ 12 warns falsely when an error value
  // travels through the race in the sanitizer builds.
  auto write = [](Carrier& c, const std::string& block, int times) -> asio::awaitable<void> {
    (void)co_await writeRepeated(c, block, times);
  };
  auto r = co_await (write(c, block, times) || t.async_wait(asio::use_awaitable));
  co_return static_cast<int>(r.index());
}

// A caller that gives up on a write from another executor does not cut it
// short: every byte arrives, and the carrier goes on.
TEST_P(CarrierTest, CancelledWriteIsNotCutShort) {
  auto p = makePair();
  const std::string block(1 << 20, 'q');
  const int times = 32;
  const std::size_t total = block.size() * times + 3;
  auto reader = io.Start(readLater(*p.hub, total, 300ms));
  auto raced = io.Start(writeRacedAgainstTimer(*p.edge, block, times));
  // The race ends only once the write it gave up on has ended, that is once
  // all 32 MiB are through, which takes a sanitized carrier on a busy
  // machine many times as long as a plain one: these are only hang guards.
  ASSERT_EQ(raced.wait_for(60s), std::future_status::ready);
  int winner = -1;
  try {
    winner = raced.get();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the raced write threw: " << e.what();
  }
  EXPECT_EQ(winner, 1);
  auto after = io.Start(writeBytes(*p.edge, {"end"}));
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  auto w = after.get();
  EXPECT_TRUE(w) << w.error().Message();
  if (reader.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "bytes were lost";
    p.hub->Close();
  }
  EXPECT_EQ(reader.get().size(), total);
}

asio::awaitable<int> nothing() { co_return 0; }

// Whether nothing holds `port` of 127.0.0.1 any more: a TCP connection to it
// is refused, or (quic) a UDP socket without SO_REUSEPORT can bind it.
bool portGivenBack(const std::string& kind, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool udp = kind == "quic";
  const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto* sa = reinterpret_cast<const sockaddr*>(&at);
  const bool free = udp ? ::bind(fd, sa, sizeof at) == 0 : ::connect(fd, sa, sizeof at) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return free;
}

// A listener dropped at once, before its own work has first run (its
// io_context busy elsewhere), is not touched by that work afterwards: the
// work holds what it uses, and once it has run the listener's socket is
// closed and its port given back. A work that read the freed listener
// instead is seen only by the sanitizers (it may well still close the port
// in a plain build); the port check holds in every build.
TEST_P(CarrierTest, AListenerDroppedBeforeItsWorkRunsIsLeftAlone) {
  IO local(1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  asio::post(local.Executor(), [opened] { opened.wait(); });
  auto l = testing::listenKind(local, GetParam());
  ASSERT_TRUE(l);
  const auto port = l->Addr().port;
  EXPECT_FALSE(portGivenBack(GetParam(), port));
  l.reset();
  gate.set_value();
  // One thread runs the handlers in the order they were queued: the
  // listener's first steps come before this.
  EXPECT_EQ(local.Run(nothing()), 0);
  EXPECT_TRUE(testing::eventually([&] { return portGivenBack(GetParam(), port); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CarrierTest, ::testing::Values("tls", "quic", "wss", "ws_inner_tls", "split_https"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace korvane::transport
