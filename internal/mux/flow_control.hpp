// Credit of one stream in both directions, and what the stream holds of the
// shared receive budget. The only code that changes these counters; touched
// on the session's strand only.
//
// Receive side, in cumulative byte counts: the peer may send up to `granted`;
// `received` of it has arrived and `consumed` has been read. A stream keeps
// what it was promised until it ends, so bytes its reader takes are granted
// again out of its own promise; only a larger window asks the budget.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "internal/mux/config.hpp"

namespace korvane::mux {

// Credit beyond any window a valid peer grants is a protocol violation.
inline constexpr std::int64_t kMaxSendCredit = 2 * kMaxStreamWindow;
// The smallest step in which credit goes back once a window is large.
inline constexpr std::int64_t kMinLargeGrantStep = 256 * 1024;

class FlowControl {
 public:
  using Clock = std::chrono::steady_clock;

  // A byte stream starts with kInitialStreamWindow of credit each way, which
  // its peer may use before any grant: promised without asking the budget.
  // Datagram streams carry no credit and promise per datagram held.
  FlowControl(ReceiveAllocator& budget, std::int64_t buffer, bool datagram, Clock::time_point now);
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // ---- receiving data ----
  // Whether n more data bytes stay within the credit granted.
  bool Fits(std::int64_t n) const { return received_ + n <= granted_; }
  // Counts n data bytes received; false (nothing counted) beyond the credit.
  bool Charge(std::int64_t n);
  // The reader took n bytes.
  void Consume(std::int64_t n) { consumed_ += n; }

  // ---- granting credit ----
  // True while the window reaches beyond what was granted (the initial grant
  // of a new stream).
  bool WindowBeyondGrant() const { return window_ > granted_; }
  // After a read: true when credit should go back to the peer. Credit goes
  // back in steps of GrantStep(), so the sender always holds the window less
  // one step: across a long round trip that is what the stream carries per
  // round trip. A whole window taken ends an epoch, in which the window may
  // grow (`now` is read only then).
  template <typename Now>
  bool GrantDue(Now&& now, std::chrono::nanoseconds rtt) {
    if (consumed_ + window_ - granted_ < GrantStep()) return false;
    if (consumed_ - epochBytes_ >= window_) grow(now(), rtt);
    return true;
  }
  // Grants credit up to consumed + window, out of the stream's own promise
  // first, then of what the budget can promise (under pressure a part of it,
  // halving down to the initial window). True when nothing is left to grant.
  bool Grant();
  // A quarter of a small window; a sixteenth of a large one, but never less
  // than kMinLargeGrantStep. A 16 MiB window then keeps 15/16 of itself in
  // flight (quarter steps kept three quarters: across a long round trip, a
  // quarter of the throughput lost), while a busy stream still sends at most
  // one window frame per kMinLargeGrantStep read.
  std::int64_t GrantStep() const {
    return std::max(window_ / 16, std::min(window_ / 4, kMinLargeGrantStep));
  }
  // Credit granted but not yet put in a window frame.
  std::int64_t PendingGrant() const { return pendingGrant_; }
  // A window frame carrying n bytes of the pending grant is in a write.
  void GrantSent(std::int64_t n) { pendingGrant_ -= n; }

  // ---- datagrams ----
  // Promises room for one held datagram; false when the budget cannot.
  bool PromiseDatagram(std::int64_t n);
  // A held datagram was read or discarded.
  void ReleaseDatagram(std::int64_t n) { unpromise(n); }

  // ---- giving the budget back ----
  // Nothing more can arrive and everything was read: the promise goes back.
  void Settle() { unpromise(promised_); }
  // The stream is gone: its promise and window growth go back. Repeatable.
  void Release();

  // ---- sending ----
  std::int64_t SendCredit() const { return sendCredit_; }
  void Spend(std::int64_t n) { sendCredit_ -= n; }
  void Refund(std::int64_t n) { sendCredit_ += n; }
  // A window frame from the peer; false when the credit would exceed
  // kMaxSendCredit.
  bool AddSendCredit(std::int64_t n);

  // For tests and diagnostics.
  std::int64_t Window() const { return window_; }
  std::int64_t Granted() const { return granted_; }
  std::int64_t Received() const { return received_; }
  std::int64_t Consumed() const { return consumed_; }
  std::int64_t Promised() const { return promised_; }
  std::int64_t GrownBy() const { return grownBy_; }

 private:
  // A whole window was read within `took`: within two round trips the window,
  // not the reader, limits the stream and it doubles (beyond the configured
  // buffer too, from the budget's growth allowance); within kBusyWindowTime
  // the stream is busy and grows up to its buffer only; a slower (interactive)
  // stream keeps its window. No window grows past the budget's growth line
  // (ReceiveAllocator::GrowthRoom).
  void grow(Clock::time_point now, std::chrono::nanoseconds rtt);
  void unpromise(std::int64_t n);

  ReceiveAllocator& budget_;
  const std::int64_t buffer_;  // the configured per-stream buffer
  std::int64_t window_ = 0;    // the window the reader currently grants
  std::int64_t granted_ = 0;   // credit given to the peer so far
  std::int64_t received_ = 0;  // data bytes received so far
  std::int64_t consumed_ = 0;  // data bytes read so far
  std::int64_t grownBy_ = 0;   // window growth drawn from the budget's allowance
  std::int64_t promised_ = 0;  // what this stream holds of the budget's promises
  std::int64_t pendingGrant_ = 0;
  Clock::time_point epochStart_{};
  std::int64_t epochBytes_ = 0;  // consumed at epochStart_
  std::int64_t sendCredit_ = 0;
};

}  // namespace korvane::mux
