#include "internal/mux/tcp_stream.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>

#include <boost/asio/steady_timer.hpp>

#include "internal/base/socket_io.hpp"
#include "internal/base/tcp_acked.hpp"

namespace korvane::mux {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const base::Error& errClosedConn() {
  static const base::Error e("tcp: use of closed connection");
  return e;
}

class TCPStream final : public base::ByteStream, public std::enable_shared_from_this<TCPStream> {
 public:
  explicit TCPStream(tcp::socket s) : sock_(std::move(s)), watchdog_(sock_.get_executor()) {
    boost::system::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    // Reads and writes are first tried at once; only one that would block
    // waits in the reactor.
    sock_.non_blocking(true, ec);
  }
  ~TCPStream() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  asio::any_io_executor GetExecutor() override { return sock_.get_executor(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    co_return co_await read(asio::buffer(buf.data(), buf.size()));
  }

  asio::awaitable<base::Result<std::size_t>> ReadSomeTwo(std::span<std::uint8_t> first,
                                                         std::span<std::uint8_t> then) override {
    const std::array<asio::mutable_buffer, 2> bufs{asio::buffer(first.data(), first.size()),
                                                   asio::buffer(then.data(), then.size())};
    co_return co_await read(bufs);
  }

  // A write that makes no progress for the timeout (nothing of what was
  // sent is acknowledged meanwhile) closes the connection; one that keeps
  // moving may take as long as the path needs. One watchdog timer per
  // connection checks on writes in progress, instead of a timer raced
  // against every single write: a write costs nothing extra.
  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    if (closed_) co_return base::Fail(errClosedConn());
    if (timeoutNs_.load() > 0) {
      lastProgress_ = now();
      startWatchdog();
    }
    // Not cancellable: half a frame on the wire would leave the stream
    // unreadable. Close and the timeout end it.
    auto [ec, n] = co_await base::WriteAllSoon(sock_, bufs, writes_, /*cancellable=*/false);
    lastProgress_ = 0;
    if (timedOut_) co_return base::Fail(base::WrapPrefix("tcp: write", base::ErrIOTimeout));
    if (ec) co_return base::Fail(closed_ ? errClosedConn() : base::Errorf("tcp: write: {}", ec.message()));
    co_return base::Result<void>{};
  }

  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { timeoutNs_ = timeout.count(); }

  // The descriptor stays this connection's until the destructor closes it.
  int Descriptor() { return sock_.native_handle(); }

  // Shutting the socket down wakes pending reads and writes on any thread
  // without touching Asio's per-socket state; the descriptor itself is
  // closed by the destructor.
  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Runs while writes happen, waking a few times per timeout; it stops
  // once the connection is closed or gone.
  void startWatchdog() {
    if (watchdogRunning_.exchange(true)) return;
    armWatchdog();
  }
  static std::int64_t now() { return Clock::now().time_since_epoch().count(); }
  void armWatchdog() {
    const auto timeout = std::chrono::nanoseconds(timeoutNs_.load());
    watchdog_.expires_after(std::max<Clock::duration>(timeout / 4, std::chrono::milliseconds(1)));
    watchdog_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || self->closed_) return;
      const auto timeout = std::chrono::nanoseconds(self->timeoutNs_.load());
      std::int64_t last = self->lastProgress_.load();
      if (const auto acked = base::TCPBytesAcked(self->sock_.native_handle()); acked != self->acked_) {
        self->acked_ = acked;
        // Only while the same write is under way: one that has ended set 0.
        const std::int64_t at = now();
        if (last != 0 && self->lastProgress_.compare_exchange_strong(last, at)) last = at;
      }
      if (last != 0 && timeout.count() > 0 && Clock::now() - Clock::time_point(Clock::duration(last)) >= timeout) {
        self->timedOut_ = true;
        self->Close();
        return;
      }
      self->armWatchdog();
    });
  }

  template <typename Buffers>
  asio::awaitable<base::Result<std::size_t>> read(const Buffers& bufs) {
    if (closed_) co_return base::Fail(errClosedConn());
    auto [ec, n] = co_await base::ReadSomeSoon(sock_, bufs, reads_);
    if (closed_) co_return base::Fail(errClosedConn());
    if (ec == asio::error::eof) co_return base::Fail(base::ErrEOF);
    if (ec) co_return base::Fail(base::Errorf("tcp: read: {}", ec.message()));
    co_return n;
  }

  tcp::socket sock_;
  base::InlineRun reads_;   // touched only by the one reader
  base::InlineRun writes_;  // touched only by the one writer
  asio::steady_timer watchdog_;  // touched only by the watchdog chain once started
  std::atomic<bool> watchdogRunning_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> timedOut_{false};
  std::atomic<std::int64_t> timeoutNs_{0};
  // When the write in progress last moved (steady clock ticks); 0: none.
  std::atomic<std::int64_t> lastProgress_{0};
  std::uint64_t acked_ = 0;  // the watchdog's last reading
};

}  // namespace

std::shared_ptr<base::ByteStream> NewTCPStream(tcp::socket socket) {
  return std::make_shared<TCPStream>(std::move(socket));
}

std::uint64_t TCPStreamBytesAcked(base::ByteStream& stream) {
  auto* s = dynamic_cast<TCPStream*>(&stream);
  return s == nullptr ? 0 : base::TCPBytesAcked(s->Descriptor());
}

std::chrono::nanoseconds TCPStreamRoundTrip(base::ByteStream& stream) {
  auto* s = dynamic_cast<TCPStream*>(&stream);
  return s == nullptr ? std::chrono::nanoseconds::zero() : base::TCPRoundTrip(s->Descriptor());
}

std::function<std::uint64_t()> TCPStreamAckedCount(const std::shared_ptr<base::ByteStream>& stream) {
  return [weak = std::weak_ptr<base::ByteStream>(stream)]() -> std::uint64_t {
    const auto s = weak.lock();
    return s ? TCPStreamBytesAcked(*s) : 0;
  };
}

}  // namespace korvane::mux
