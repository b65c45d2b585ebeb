#include "internal/mux/tcp_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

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
    // Longer than the timeout in all, but every piece moves at once.
    for (int i = 0; i < 6; i++) {
      auto w = loop.Run(WriteBytes(writer, 1 << 20));
      ASSERT_TRUE(w) << w.error().Message();
      EXPECT_EQ(loop.Run(ReadBytes(reader, 1 << 20)), std::size_t{1} << 20);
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

}  // namespace
}  // namespace korvane::mux
