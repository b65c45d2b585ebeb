/*
 * Holds received payloads as a row of buffers with their budget charges, and counts the unread
 * bytes. A reader's own buffer goes through steps: Park offers it, StartFilling lends its front to
 * one frame, and EndFilling marks the bytes as placed; these must be taken, requeued or cleared
 * before another Park succeeds.
 */
#include "internal/mux/receive_queue.hpp"

#include <utility>

namespace korvane::mux {

namespace {

constexpr std::size_t kCoalesceBelow = 4096;     // smaller data frames are copied into the tail buffer
constexpr std::size_t kCoalesceTarget = 65536;   // ...while it holds no more than this

}  // namespace

bool ReceiveQueue::PushData(base::Bytes& payload, std::int64_t charge, std::int64_t maxChunks) {
  const std::size_t n = payload.size();
  const bool merge = !chunks_.empty() &&
                     ((n < kCoalesceBelow && chunks_.back().data.size() + n <= kCoalesceTarget) ||
                      static_cast<std::int64_t>(chunks_.size()) >= maxChunks);
  bytes_ += static_cast<std::int64_t>(n);
  if (merge) {
    auto& tail = chunks_.back();
    tail.data.insert(tail.data.end(), payload.begin(), payload.end());
    // Only the bytes are added: a 100-byte tail charged 101 that takes in 200 bytes charged 201
    // ends at 301, and the caller returns the remaining 1.
    tail.charge += static_cast<std::int64_t>(n);
    return true;
  }
  chunks_.push_back(Chunk{std::move(payload), charge});
  return false;
}

void ReceiveQueue::PushDatagram(base::Bytes&& payload, std::int64_t charge) {
  bytes_ += static_cast<std::int64_t>(payload.size());
  chunks_.push_back(Chunk{std::move(payload), charge});
}

Chunk ReceiveQueue::PopFront() {
  Chunk c = std::move(chunks_.front());
  chunks_.pop_front();
  // Subtracts the buffer's full size, so it must not have been partly read by ReadInto.
  bytes_ -= static_cast<std::int64_t>(c.data.size());
  return c;
}

bool ReceiveQueue::Park(std::span<std::uint8_t> buf) {
  if (!parked_.empty() || placed_ > 0) return false;
  parked_ = buf;
  return true;
}

void ReceiveQueue::Unpark(const std::uint8_t* buf) {
  if (parked_.data() == buf) parked_ = {};
}

std::span<std::uint8_t> ReceiveQueue::StartFilling(std::size_t n) {
  // Only what would be queued as the next bytes for the waiting reader goes
  // straight into its buffer.
  if (filling_ || placed_ > 0 || !chunks_.empty() || parked_.size() < n) return {};
  filling_ = true;
  return parked_.first(n);
}

void ReceiveQueue::EndFilling(std::size_t n) {
  filling_ = false;
  // Nothing arrived, so the offer stays parked for a later frame.
  if (n == 0) return;
  placed_ = n;
  placedInto_ = parked_.data();
  parked_ = {};
}

void ReceiveQueue::Requeue(std::span<const std::uint8_t> buf, std::int64_t charge) {
  // Clearing the placed count first lets a new Park succeed; only the placed part of `buf` is
  // copied, not its unused rest.
  const auto placed = buf.first(std::exchange(placed_, 0));
  bytes_ += static_cast<std::int64_t>(placed.size());
  chunks_.push_front(Chunk{base::Bytes(placed.begin(), placed.end()), charge});
}

}  // namespace korvane::mux
