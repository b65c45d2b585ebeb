#include "internal/forwarder/tcp_proxy.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/error.hpp"
#include "internal/base/socket_io.hpp"

namespace korvane::forwarder {

namespace {

using namespace asio::experimental::awaitable_operators;

// Large enough that a stream write carries several frames per hop to the
// session's strand.
constexpr std::size_t kCopyBuffer = 128 * 1024;
// What a stream waits with while nothing arrives for its connection.
constexpr std::size_t kIdleReadBuffer = 4 * 1024;
// Copy buffers kept per thread for the next relay.
constexpr std::size_t kSpareCopyBuffers = 8;

// A copy buffer held only while bytes are moving, so that an idle relay holds
// none. Blocks come from a small per-thread stock instead of the allocator: a
// fresh block of this size is a fresh mapping, faulted in page by page and
// unmapped again (with a TLB shoot-down across threads) when it is freed.
class copyBuffer {
 public:
  copyBuffer() = default;
  copyBuffer(const copyBuffer&) = delete;
  copyBuffer& operator=(const copyBuffer&) = delete;
  ~copyBuffer() { Release(); }

  std::span<std::uint8_t> Span() {
    if (!block_) block_ = take();
    return {block_.get(), kCopyBuffer};
  }
  void Release() {
    if (!block_) return;
    auto& spare = stock();
    if (spare.size() < kSpareCopyBuffers) spare.push_back(std::move(block_));
    block_.reset();
  }

 private:
  using Block = std::unique_ptr<std::uint8_t[]>;
  static std::vector<Block>& stock() {
    thread_local std::vector<Block> spare;
    return spare;
  }
  static Block take() {
    auto& spare = stock();
    if (spare.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
    Block b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  Block block_;
};

struct proxyState {
  asio::ip::tcp::socket& conn;
  std::shared_ptr<mux::Stream> stream;
  ProxyCounts counts;
  bool failed = false;
  bool downClean = false;  // everything for the connection arrived and FIN was sent
  bool finished = false;   // both directions are over; `conn` may be gone
};

// Ends both directions after a failure, or when the relay is stopped. Runs
// once; all on the proxy strand.
asio::awaitable<void> failBoth(proxyState& s, std::uint16_t code = kProxyFailureCode,
                               std::string_view message = kProxyFailureMessage) {
  if (s.failed || s.finished) co_return;
  s.failed = true;
  boost::system::error_code ec;
  if (!s.downClean) {
    // A reset, not a FIN: the user must not take a cut-short reply for a
    // complete one.
    s.conn.set_option(asio::socket_base::linger(true, 0), ec);
  }
  s.conn.close(ec);
  (void)co_await s.stream->CloseWithError(code, message);
}

asio::awaitable<void> copyUp(proxyState& s) {
  copyBuffer buf;
  int inlineLeft = base::kInlineRun;
  bool ok = true;
  for (;;) {
    boost::system::error_code ec = asio::error::would_block;
    std::size_t n = 0;
    const bool yield = inlineLeft == 0;
    if (!yield) {
      --inlineLeft;
      auto into = buf.Span();
      n = s.conn.read_some(asio::buffer(into.data(), into.size()), ec);
    }
    if (base::WouldBlock(ec)) {
      // Nothing to read: wait for the connection without holding a buffer.
      // After a run of reads that never waited, wait anyway (keeping the
      // buffer) so that the strand's other work gets its turn.
      if (!yield) buf.Release();
      inlineLeft = base::kInlineRun;
      auto [werr] = co_await s.conn.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (werr) {
        ok = false;
        break;
      }
      continue;
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      ok = false;
      break;
    }
    std::size_t written = 0;
    auto w = co_await s.stream->Write(buf.Span().first(n), &written);
    s.counts.up += w ? *w : written;
    if (!w) {
      ok = false;
      break;
    }
  }
  if (ok && !s.failed) ok = (co_await s.stream->CloseWrite()).has_value();
  if (!ok) co_await failBoth(s);
}

asio::awaitable<void> copyDown(proxyState& s) {
  // A stream waits with a small buffer; the large one is taken while reads
  // keep filling what they are given, and given back when one does not.
  std::array<std::uint8_t, kIdleReadBuffer> small;
  copyBuffer big;
  bool useBig = false;
  base::InlineRun run;
  bool ok = true;
  for (;;) {
    const std::span<std::uint8_t> into = useBig ? big.Span() : std::span<std::uint8_t>(small);
    auto r = co_await s.stream->Read(into);
    if (!r) {
      ok = base::Is(r.error(), base::ErrEOF);
      break;
    }
    auto [ec, n] = co_await base::WriteAllSoon(s.conn, asio::buffer(into.data(), *r), run, /*cancellable=*/true);
    s.counts.down += n;
    if (ec) {
      ok = false;
      break;
    }
    useBig = *r == into.size();
    if (!useBig) big.Release();
  }
  big.Release();
  if (ok && !s.failed) {
    boost::system::error_code ec;
    s.conn.shutdown(asio::socket_base::shutdown_send, ec);
    ok = !ec;
    s.downClean = ok;
  }
  if (!ok) co_await failBoth(s);
}

asio::awaitable<ProxyCounts> proxyOnStrand(base::Context ctx, asio::ip::tcp::socket& conn,
                                           std::shared_ptr<mux::Stream> stream, std::string stopMessage) {
  // Shared with the stop hook, which may still be queued on the strand when
  // the relay is over: it then finds `finished` and leaves `conn` alone.
  auto s = std::make_shared<proxyState>(proxyState{conn, std::move(stream), {}});
  const auto ex = s->stream->Executor();
  base::ScopedHook stop(ctx, [ex, s, stopMessage] {
    asio::co_spawn(
        ex,
        [s, stopMessage]() -> asio::awaitable<void> {
          co_await failBoth(*s, mux::kCodeForwarderStopped, stopMessage);
        },
        asio::detached);
  });
  // The end of the session ends the stream, but a relay waiting only on the
  // connection (a user who neither reads nor sends) would never see it.
  base::ScopedHook sessionEnded(s->stream->SessionDone(), [ex, s] {
    asio::co_spawn(
        ex, [s]() -> asio::awaitable<void> { co_await failBoth(*s); }, asio::detached);
  });
  // Reads and writes on the connection are tried at once. This fails only
  // for a connection that is no longer open, on which every read and wait
  // fails at once too.
  boost::system::error_code ec;
  conn.non_blocking(true, ec);
  co_await (copyUp(*s) && copyDown(*s));
  s->finished = true;
  stop.Release();
  sessionEnded.Release();
  s->conn.close(ec);
  (void)co_await s->stream->Close();
  co_return s->counts;
}

}  // namespace

void adoptOnExecutor(asio::ip::tcp::socket& conn, const asio::any_io_executor& executor) {
  auto& from = asio::query(conn.get_executor(), asio::execution::context);
  auto& to = asio::query(executor, asio::execution::context);
  if (&from == &to || !conn.is_open()) return;
  boost::system::error_code ec;
  const auto protocol = conn.local_endpoint(ec).protocol();
  if (ec) return;
  const int fd = conn.release(ec);
  if (ec) return;
  asio::ip::tcp::socket moved(executor);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;  // the connection is lost; the proxy sees a closed socket
  }
  conn = std::move(moved);
}

asio::awaitable<ProxyCounts> proxyTCP(const base::Context& ctx, asio::ip::tcp::socket& conn,
                                      std::shared_ptr<mux::Stream> stream, std::string_view stopMessage) {
  // On the session's own strand the stream operations run in place; the
  // socket's completions come there too, so nothing here races.
  auto ex = stream->Executor();
  co_return co_await asio::co_spawn(ex, proxyOnStrand(ctx, conn, std::move(stream), std::string(stopMessage)),
                                    asio::use_awaitable);
}

}  // namespace korvane::forwarder
