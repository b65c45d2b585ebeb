/*
 * Moves bytes between two joined ends through two ring buffers, one per direction, held in a core
 * that both ends share. An end reads from its own ring and writes into the other's. Reads, writes
 * and closes run on the core's strand, so the rings and close flags need no lock; the atomics
 * serve callers on other threads. Both operations loop: test the close flags, copy what fits and
 * wake the opposite side, or wait and test again.
 */
#include "internal/mux/pipe_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <boost/asio/post.hpp>

#include "internal/mux/session_impl.hpp"
#include "internal/mux/strand_wait.hpp"

namespace korvane::mux {

namespace {

namespace asio = boost::asio;

// One direction: a ring buffer and the waiters on either side of it.
struct Direction {
  // The unread bytes are the `size` slots from `head` on, wrapping at the end; the ring's length
  // is the capacity and stays fixed after construction.
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  std::atomic<std::size_t> waiting{0};  // `size`, for other threads
  std::atomic<std::size_t> writes{0};   // WriteAll calls that carried bytes this way
  bool paused = false;
  detail::Waiters readers;
  detail::Waiters writers;
};

// Running reads and writes hold their own shared pointer to it, so the rings stay valid while one
// is suspended.
struct PipeCore {
  explicit PipeCore(asio::io_context& io, std::size_t capacity) : strand(asio::make_strand(io)) {
    dirs[0].ring.resize(capacity);
    dirs[1].ring.resize(capacity);
  }
  detail::Strand strand;
  Direction dirs[2];  // dirs[i] carries bytes toward end i
  // Set by an end's Close or by its timed-out write, and never cleared.
  bool closed[2] = {false, false};
  void wakeAll() {
    for (auto& d : dirs) {
      d.readers.NotifyAll();
      d.writers.NotifyAll();
    }
  }
};

const base::Error& errPipeTimeout() {
  static const base::Error e("pipe: write: i/o timeout");
  return e;
}

class PipeEnd final : public PipeStream {
 public:
  PipeEnd(std::shared_ptr<PipeCore> core, int me) : core_(std::move(core)), me_(me) {}
  ~PipeEnd() override { Close(); }

  // Returns the executor beneath the strand, not the strand, so a session over this end makes a
  // strand of its own instead of adopting this one.
  asio::any_io_executor GetExecutor() override { return core_->strand.get_inner_executor(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    co_return co_await OnStrand(core_->strand, readOp(core_, me_, buf));
  }

  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    // Fixed once, before the move to the strand, so it bounds the whole write and not each wait
    // for room. A timeout of zero or less means no deadline.
    auto deadline = timeoutNs_.load() > 0
                        ? std::optional(detail::Clock::now() + std::chrono::nanoseconds(timeoutNs_.load()))
                        : std::nullopt;
    co_return co_await OnStrand(core_->strand, writeOp(core_, me_, bufs, deadline));
  }

  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { timeoutNs_ = timeout.count(); }

  void Close() override {
    if (closeCalled_.exchange(true)) return;
    // The posted handler holds the core and not `this`, because the destructor also calls Close
    // and the end may be gone when the handler runs.
    auto core = core_;
    int me = me_;
    asio::post(core->strand, [core, me] {
      core->closed[me] = true;
      core->wakeAll();
    });
  }

  std::size_t Waiting() const override { return core_->dirs[me_].waiting.load(); }
  std::size_t Writes() const override { return core_->dirs[me_].writes.load(); }

  void PauseDelivery(bool paused) override {
    auto core = core_;
    int me = me_;
    asio::post(core->strand, [core, me, paused] {
      core->dirs[me].paused = paused;
      core->dirs[me].readers.NotifyAll();
    });
  }

 private:
  static asio::awaitable<base::Result<std::size_t>> readOp(std::shared_ptr<PipeCore> c, int me,
                                                           std::span<std::uint8_t> buf) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Direction& d = c->dirs[me];
    for (;;) {
      // The order of the tests matters: this end's own close beats queued bytes, but queued bytes
      // beat the other end's close, so what was written before that close is read before EOF.
      if (c->closed[me]) co_return base::Fail(base::ErrClosedPipe);
      if (buf.empty()) co_return 0;
      if (!d.paused && d.size > 0) {
        std::size_t n = std::min(buf.size(), d.size);
        // The copy wraps at the ring's end: with 10 slots, head 7 and 5 bytes to take, 3 come from
        // slots 7 to 9 and 2 from the start, leaving head at 2.
        std::size_t first = std::min(n, d.ring.size() - d.head);
        std::memcpy(buf.data(), d.ring.data() + d.head, first);
        std::memcpy(buf.data() + first, d.ring.data(), n - first);
        d.head = (d.head + n) % d.ring.size();
        d.size -= n;
        d.waiting = d.size;
        d.writers.NotifyAll();
        co_return n;
      }
      // A paused path delivers nothing, not even the other end's close.
      if (c->closed[1 - me] && d.size == 0 && !d.paused) co_return base::Fail(base::ErrEOF);
      if (co_await d.readers.Wait() == detail::WaitOutcome::Cancelled) co_return base::Fail(base::Canceled);
    }
  }

  static asio::awaitable<base::Result<void>> writeOp(std::shared_ptr<PipeCore> c, int me,
                                                     std::span<const asio::const_buffer> bufs,
                                                     std::optional<detail::Clock::time_point> deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Direction& d = c->dirs[1 - me];
    d.writes.fetch_add(1);
    for (const auto& b : bufs) {
      auto p = static_cast<const std::uint8_t*>(b.data());
      std::size_t left = b.size();
      while (left > 0) {
        if (c->closed[me] || (c->closed[1 - me] && !d.paused)) co_return base::Fail(base::ErrClosedPipe);
        std::size_t space = d.ring.size() - d.size;
        if (space == 0) {
          auto o = co_await d.writers.Wait(deadline);
          if (o == detail::WaitOutcome::TimedOut) {
            // Part of the data may already be in the ring, so this end is closed rather than left
            // to write on after a cut frame; its reads then fail too.
            c->closed[me] = true;
            c->wakeAll();
            co_return base::Fail(errPipeTimeout());
          }
          // A write is not cut short by the caller's cancellation (half a
          // frame would leave the stream unreadable): it waits on for room.
          continue;
        }
        // Writes whatever fits now, so a buffer larger than the ring crosses in pieces. With 10
        // slots, head 6 and size 2, the tail is 8: 4 bytes go to slots 8, 9, 0 and 1.
        std::size_t n = std::min(left, space);
        std::size_t tail = (d.head + d.size) % d.ring.size();
        std::size_t first = std::min(n, d.ring.size() - tail);
        std::memcpy(d.ring.data() + tail, p, first);
        std::memcpy(d.ring.data(), p + first, n - first);
        d.size += n;
        d.waiting = d.size;
        p += n;
        left -= n;
        d.readers.NotifyAll();
      }
    }
    co_return base::Result<void>{};
  }

  std::shared_ptr<PipeCore> core_;
  int me_;
  std::atomic<bool> closeCalled_{false};
  std::atomic<std::int64_t> timeoutNs_{0};
};

}  // namespace

PipePair NewPipe(asio::any_io_executor ex, std::size_t capacity) {
  auto* io = detail::IOContextOf(ex);
  if (io == nullptr) return {};
  // At least one slot: an empty ring would make the modulo divide by zero and leave writers
  // waiting for room forever.
  auto core = std::make_shared<PipeCore>(*io, std::max<std::size_t>(capacity, 1));
  return PipePair{std::make_shared<PipeEnd>(core, 0), std::make_shared<PipeEnd>(core, 1)};
}

}  // namespace korvane::mux
