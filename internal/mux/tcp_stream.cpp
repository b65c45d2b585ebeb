#include "internal/mux/tcp_stream.hpp"

#include <sys/socket.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace korvane::mux {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const base::Error& errClosedConn() {
  static const base::Error e("tcp: use of closed connection");
  return e;
}

class TCPStream final : public base::ByteStream {
 public:
  explicit TCPStream(tcp::socket s) : sock_(std::move(s)) {
    boost::system::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
  }
  ~TCPStream() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  asio::any_io_executor GetExecutor() override { return sock_.get_executor(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    if (closed_) co_return base::Fail(errClosedConn());
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return base::Fail(errClosedConn());
    if (ec == asio::error::eof) co_return base::Fail(base::ErrEOF);
    if (ec) co_return base::Fail(base::Errorf("tcp: read: {}", ec.message()));
    co_return n;
  }

  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    using namespace asio::experimental::awaitable_operators;
    if (closed_) co_return base::Fail(errClosedConn());
    const auto timeout = std::chrono::nanoseconds(timeoutNs_.load());
    boost::system::error_code ec;
    if (timeout.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(timeout);
      auto r = co_await (asio::async_write(sock_, bufs, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) {
        Close();
        co_return base::Fail(base::Error("tcp: write: i/o timeout"));
      }
      ec = std::get<0>(std::get<0>(r));
    } else {
      auto [e, n] = co_await asio::async_write(sock_, bufs, asio::as_tuple(asio::use_awaitable));
      ec = e;
    }
    if (ec) co_return base::Fail(closed_ ? errClosedConn() : base::Errorf("tcp: write: {}", ec.message()));
    co_return base::Result<void>{};
  }

  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { timeoutNs_ = timeout.count(); }

  // Shutting the socket down wakes pending reads and writes on any thread
  // without touching Asio's per-socket state; the descriptor itself is
  // closed by the destructor.
  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
  }

 private:
  tcp::socket sock_;
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> timeoutNs_{0};
};

}  // namespace

std::shared_ptr<base::ByteStream> NewTCPStream(tcp::socket socket) {
  return std::make_shared<TCPStream>(std::move(socket));
}

}  // namespace korvane::mux
