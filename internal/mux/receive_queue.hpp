// A stream's received bytes on their way to its reader, and the reader's
// wake-ups. Payload buffers arrive whole from the session's reader and leave
// in pieces as the stream's reader takes them. A reader that waits with
// nothing queued may offer its own buffer instead: the stream's next data
// frame is then read straight into it (one copy less). Touched only on the
// session's strand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/mux/strand_wait.hpp"

namespace korvane::mux {

// One received buffer (or several merged), with the budget it holds.
struct Chunk {
  base::Bytes data;
  std::int64_t charge = 0;
};

class ReceiveQueue {
 public:
  bool Empty() const { return chunks_.empty(); }
  std::size_t Chunks() const { return chunks_.size(); }
  std::int64_t Bytes() const { return bytes_; }
  // Whether one more datagram of n bytes stays within `maxChunks` held and
  // `maxBytes` in all.
  bool HasRoom(std::int64_t n, std::int64_t maxChunks, std::int64_t maxBytes) const {
    return static_cast<std::int64_t>(chunks_.size()) < maxChunks && bytes_ + n <= maxBytes;
  }
  // Nothing queued and nothing placed: the reader has taken every byte.
  bool Drained() const { return chunks_.empty() && placed_ == 0; }

  // Queues a data payload of `charge` budget. A small one is copied onto the
  // tail buffer while that stays small, and so is any once `maxChunks`
  // buffers are queued: true when it was, and the caller gives `payload`
  // back (and the part of its charge the merge saved).
  bool PushData(base::Bytes& payload, std::int64_t charge, std::int64_t maxChunks);
  // Queues one datagram, kept whole.
  void PushDatagram(base::Bytes&& payload, std::int64_t charge);

  // Copies queued bytes into `buf`, from as many buffers as it takes; each
  // buffer emptied goes to `drop(Chunk&&)`. Returns the count copied.
  template <typename Drop>
  std::size_t ReadInto(std::span<std::uint8_t> buf, Drop&& drop) {
    std::size_t n = 0;
    while (n < buf.size() && !chunks_.empty()) {
      auto& c = chunks_.front();
      const std::size_t k = std::min(buf.size() - n, c.data.size() - readOffset_);
      std::memcpy(buf.data() + n, c.data.data() + readOffset_, k);
      n += k;
      readOffset_ += k;
      if (readOffset_ == c.data.size()) {
        drop(std::move(c));
        chunks_.pop_front();
        readOffset_ = 0;
      }
    }
    bytes_ -= static_cast<std::int64_t>(n);
    return n;
  }
  // The first buffer (a datagram), whole; the queue must not be empty.
  const Chunk& Front() const { return chunks_.front(); }
  Chunk PopFront();
  // Drops everything queued and placed; each buffer goes to `drop`.
  template <typename Drop>
  void Clear(Drop&& drop) {
    placed_ = 0;
    for (auto& c : chunks_) drop(std::move(c));
    chunks_.clear();
    bytes_ = 0;
    readOffset_ = 0;
  }

  // ---- a reader's own buffer -----------------------------------------------
  // Offers `buf` for the next data frame, unless another reader's buffer is
  // offered or holds bytes already. True when it is offered.
  bool Park(std::span<std::uint8_t> buf);
  // Takes the offer of `buf` back (no effect once it was filled).
  void Unpark(const std::uint8_t* buf);
  // For a data frame of `n` bytes: the offered buffer's first n bytes, when
  // the frame is the next thing its reader would get; the buffer is then
  // being filled until EndFilling. Otherwise empty.
  std::span<std::uint8_t> StartFilling(std::size_t n);
  bool Filling() const { return filling_; }
  // The frame went into the offered buffer (`n` bytes, 0 when it did not).
  void EndFilling(std::size_t n);
  std::size_t Placed() const { return placed_; }
  // Bytes placed in `buf` for its reader.
  bool PlacedIn(const std::uint8_t* buf) const { return placed_ > 0 && placedInto_ == buf; }
  std::size_t TakePlaced() { return std::exchange(placed_, 0); }
  // Bytes placed in `buf` for a reader that gave up go back to the front of
  // the queue for the next read, as a buffer of `charge` budget.
  void Requeue(std::span<const std::uint8_t> buf, std::int64_t charge);

  // ---- wake-ups ---------------------------------------------------------------
  // Readers wait for bytes, a half-close or the stream's end.
  void Notify() { ready_.NotifyAll(); }
  boost::asio::awaitable<detail::WaitOutcome> Wait(std::optional<detail::Clock::time_point> deadline = std::nullopt) {
    return ready_.Wait(deadline);
  }
  bool ReaderWaiting() const { return !ready_.Empty(); }

 private:
  std::deque<Chunk> chunks_;
  std::int64_t bytes_ = 0;
  std::size_t readOffset_ = 0;  // into the first buffer
  detail::Waiters ready_;
  std::span<std::uint8_t> parked_;
  bool filling_ = false;                       // the session's reader writes into parked_
  std::size_t placed_ = 0;                     // bytes written there, not yet taken
  const std::uint8_t* placedInto_ = nullptr;   // whose buffer they are in
};

}  // namespace korvane::mux
