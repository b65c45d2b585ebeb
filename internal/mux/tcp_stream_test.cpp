#include "internal/mux/tcp_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/tcp_acked.hpp"
#include "internal/mux/test_util.hpp"

namespace korvane::mux {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Loop;

std::pair<tcp::socket, tcp::socket> Connected(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  client.connect(acc.local_endpoint());
  acc.accept(server);
  return {std::move(client), std::move(server)};
}

asio::awaitable<base::Result<void>> WriteBytes(std::shared_ptr<base::ByteStream> s, std::size_t n) {
  std::vector<std::uint8_t> buf(n, 7);
  std::array<asio::const_buffer, 1> bufs{asio::buffer(buf)};
  co_return co_await s->WriteAll(bufs);
}

asio::awaitable<std::size_t> ReadBytes(std::shared_ptr<base::ByteStream> s, std::size_t n) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s->ReadSome(buf);
    if (!r) break;
    got += *r;
  }
  co_return got;
}

// A peer that reads nothing holds a large write; the write timeout ends it
// and the connection, while writes that keep moving never trip it.
TEST(TCPStream, WriteTimeoutEndsOnlyAStuckWrite) {
  Loop loop;
  {
    auto [a, b] = Connected(loop.io);
    auto writer = NewTCPStream(std::move(a));
    auto reader = NewTCPStream(std::move(b));
    writer->SetWriteTimeout(std::chrono::milliseconds(100));
    // The peer reads while each piece is written (socket buffers alone need
    // not hold a piece): longer than the timeout in all, but every piece
    // keeps moving.
    auto piece = [](std::shared_ptr<base::ByteStream> w, std::shared_ptr<base::ByteStream> r,
                    std::string* failure) -> asio::awaitable<std::size_t> {
      using namespace asio::experimental::awaitable_operators;
      auto write = [](std::shared_ptr<base::ByteStream> w, std::string* failure) -> asio::awaitable<void> {
        auto done = co_await WriteBytes(w, 1 << 20);
        if (!done) *failure = done.error().Message();
      };
      co_return co_await (write(w, failure) && ReadBytes(r, 1 << 20));
    };
    for (int i = 0; i < 6; i++) {
      std::string failure;
      EXPECT_EQ(loop.Run(piece(writer, reader, &failure)), std::size_t{1} << 20);
      ASSERT_EQ(failure, "");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  {
    auto [a, b] = Connected(loop.io);
    auto writer = NewTCPStream(std::move(a));
    tcp::socket silent = std::move(b);
    writer->SetWriteTimeout(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    auto w = loop.Run(WriteBytes(writer, 32 << 20));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "tcp: write: i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(200));
    // The write ends on the timeout rather than never; the time also covers
    // building the buffer and filling the socket buffers, which a loaded
    // ThreadSanitizer build takes seconds to do.
    EXPECT_LT(took, std::chrono::seconds(20));
    auto again = loop.Run(WriteBytes(writer, 1));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "tcp: use of closed connection");
  }
}

// A gathered write of more pieces and bytes than the socket takes at once:
// the part that did not go out at first follows from exactly where it
// stopped, whichever piece that was in.
TEST(TCPStream, LargeGatheredWriteArrivesWhole) {
  Loop loop;
  auto [a, b] = Connected(loop.io);
  // Small socket buffers: the first attempt stops inside a piece.
  a.set_option(asio::socket_base::send_buffer_size(16384));
  b.set_option(asio::socket_base::receive_buffer_size(16384));
  auto writer = NewTCPStream(std::move(a));
  auto reader = NewTCPStream(std::move(b));
  std::vector<std::vector<std::uint8_t>> pieces;
  std::vector<std::uint8_t> want;
  for (int i = 0; i < 300; i++) {
    const std::size_t n = 1 + (static_cast<std::size_t>(i) * 7919) % 40000;
    std::vector<std::uint8_t> p(n);
    for (std::size_t k = 0; k < n; k++) p[k] = static_cast<std::uint8_t>(i * 31 + k);
    want.insert(want.end(), p.begin(), p.end());
    pieces.push_back(std::move(p));
  }
  std::vector<asio::const_buffer> bufs;
  for (const auto& p : pieces) bufs.push_back(asio::buffer(p));
  auto written = std::async(std::launch::async, [&] { return loop.Run(writer->WriteAll(bufs)); });
  std::vector<std::uint8_t> got;
  auto readAll = [&]() -> asio::awaitable<bool> {
    std::vector<std::uint8_t> buf(3000);
    while (got.size() < want.size()) {
      auto n = co_await reader->ReadSome(buf);
      if (!n) co_return false;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return true;
  };
  // Let the write fill the socket before anything is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(loop.Run(readAll()));
  ASSERT_TRUE(written.get());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// Reads that always find bytes waiting, and writes that always find room,
// still let the other work of their thread run every few calls.
TEST(TCPStream, CallsThatNeverWaitStillYield) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reads" : "writes");
    Loop loop(1);
    auto [a, b] = Connected(loop.io);
    auto writer = NewTCPStream(std::move(a));
    auto reader = NewTCPStream(std::move(b));
    if (reads) {
      ASSERT_TRUE(loop.Run(WriteBytes(writer, 4096)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::atomic<int> calls{0}, seenAt{-1};
    auto byBytes = [&]() -> asio::awaitable<int> {
      std::array<std::uint8_t, 1> one{};
      const std::array<asio::const_buffer, 1> bufs{asio::buffer(one)};
      // The other work is queued behind this task, on its only thread.
      asio::post(loop.io, [&] { seenAt = calls.load(); });
      for (int i = 0; i < 4096; i++) {
        const bool ok = reads ? (co_await reader->ReadSome(one)).has_value() : (co_await writer->WriteAll(bufs)).has_value();
        if (!ok) co_return -1;
        calls++;
      }
      co_return calls.load();
    };
    EXPECT_EQ(loop.Run(byBytes()), 4096);
    EXPECT_GE(seenAt.load(), 0);
    EXPECT_LT(seenAt.load(), 64);
  }
}

// A caller that gives up on a write does not cut it short: the peer gets
// every byte of it, then the next write's.
TEST(TCPStream, CancelledWriteIsNotCutShort) {
  using namespace asio::experimental::awaitable_operators;
  Loop loop;
  auto [a, b] = Connected(loop.io);
  auto writer = NewTCPStream(std::move(a));
  auto reader = NewTCPStream(std::move(b));
  constexpr std::size_t kBig = 32 << 20;
  auto got = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return loop.Run(ReadBytes(reader, kBig + 3));
  });
  auto raced = [](std::shared_ptr<base::ByteStream> w) -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // The result stays in here: g++ 12 warns falsely when an error value
    // travels through the race in the sanitizer builds.
    auto write = [](std::shared_ptr<base::ByteStream> w) -> asio::awaitable<void> {
      (void)co_await WriteBytes(w, kBig);
    };
    auto r = co_await (write(w) || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(loop.Run(raced(writer)), 1);  // the timer won
  auto w = loop.Run(WriteBytes(writer, 3));
  EXPECT_TRUE(w) << w.error().Message();
  EXPECT_EQ(got.get(), kBig + 3);
}

// A count of what the peer acknowledged is read from the stream's own
// connection: once the stream is gone it reads nothing, although a
// connection opened since has taken the descriptor's number and has bytes
// acknowledged of its own.
TEST(TCPStream, AckedCountReadsOnlyItsOwnConnection) {
  Loop loop;
  auto [a, b] = Connected(loop.io);
  const int number = a.native_handle();
  auto stream = NewTCPStream(std::move(a));
  auto peer = NewTCPStream(std::move(b));
  const auto count = TCPStreamAckedCount(stream);
  ASSERT_TRUE(loop.Run(WriteBytes(stream, 65536)));
  EXPECT_EQ(loop.Run(ReadBytes(peer, 65536)), 65536u);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() < 65536 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(count(), 65536u);
  EXPECT_EQ(TCPStreamBytesAcked(*stream), count());
  stream.reset();
  peer.reset();

  // The lowest free number goes to the next descriptor opened.
  std::vector<std::pair<tcp::socket, tcp::socket>> others;
  others.reserve(64);
  tcp::socket* taker = nullptr;
  tcp::socket* other = nullptr;
  for (int i = 0; i < 64 && taker == nullptr; i++) {
    auto& [first, second] = others.emplace_back(Connected(loop.io));
    if (first.native_handle() == number) {
      taker = &first;
      other = &second;
    } else if (second.native_handle() == number) {
      taker = &second;
      other = &first;
    }
  }
  ASSERT_NE(taker, nullptr) << "no new connection took descriptor " << number;
  const std::string bytes(1000, 'x');
  ASSERT_EQ(asio::write(*taker, asio::buffer(bytes)), bytes.size());
  std::string got(bytes.size(), '\0');
  ASSERT_EQ(asio::read(*other, asio::buffer(got)), bytes.size());
  while (base::TCPBytesAcked(number) == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The bare number now names the new connection; the count does not.
  ASSERT_GT(base::TCPBytesAcked(number), 0u);
  EXPECT_EQ(count(), 0u);
}

}  // namespace
}  // namespace korvane::mux
