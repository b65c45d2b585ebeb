#include "internal/mux/flow_control.hpp"

#include <algorithm>

namespace korvane::mux {

namespace {

// A stream whose reader takes a whole window within this time is busy, and
// grows up to its configured buffer however long the round trip.
constexpr std::chrono::milliseconds kBusyWindowTime{250};
// Round trip assumed until the heartbeat has measured one.
constexpr std::chrono::nanoseconds kAssumedRTT = std::chrono::milliseconds(1);

}  // namespace

FlowControl::FlowControl(ReceiveAllocator& budget, std::int64_t buffer, bool datagram, Clock::time_point now)
    : budget_(budget),
      buffer_(buffer),
      window_(std::min<std::int64_t>(buffer, kStartStreamWindow)),
      granted_(kInitialStreamWindow),
      epochStart_(now),
      sendCredit_(kInitialStreamWindow) {
  if (!datagram) {
    budget_.forcePromise(kInitialStreamWindow);
    promised_ = kInitialStreamWindow;
  }
}

bool FlowControl::Charge(std::int64_t n) {
  if (!Fits(n)) return false;
  received_ += n;
  return true;
}

bool FlowControl::Grant() {
  const std::int64_t want = consumed_ + window_ - granted_;
  if (want <= 0) return true;
  const std::int64_t own = promised_ - (granted_ - consumed_);
  std::int64_t give = std::min(want, std::max<std::int64_t>(own, 0));
  for (std::int64_t more = want - give;
       more > 0 && more >= std::min<std::int64_t>(want - give, kInitialStreamWindow); more /= 2) {
    if (budget_.tryPromise(more)) {
      promised_ += more;
      give += more;
      break;
    }
  }
  if (give > 0) {
    pendingGrant_ += give;
    granted_ += give;
  }
  return give == want;
}

void FlowControl::grow(Clock::time_point now, std::chrono::nanoseconds rtt) {
  if (rtt.count() <= 0) rtt = kAssumedRTT;
  const auto took = now - epochStart_;
  std::int64_t grow = 0;
  if (took < 2 * rtt) {
    grow = std::min(window_, kMaxStreamWindow - window_);
  } else if (took < kBusyWindowTime) {
    grow = std::clamp<std::int64_t>(buffer_ - window_, 0, window_);
  }
  // Never past the budget's growth line: a reader that took a window fast
  // and then stopped keeps the window it grew to, so once windows hold half
  // of what may be promised, none grows any more.
  grow = std::clamp<std::int64_t>(budget_.GrowthRoom(), 0, grow);
  // Up to the configured buffer a stream grows freely; beyond it, from the
  // budget's allowance, or only up to the buffer when that is spent.
  std::int64_t beyond = grow - std::clamp<std::int64_t>(buffer_ - window_, 0, grow);
  if (beyond > 0 && !budget_.tryGrowWindow(beyond)) {
    grow -= beyond;
    beyond = 0;
  }
  if (grow > 0) {
    window_ += grow;
    grownBy_ += beyond;
  }
  epochStart_ = now;
  epochBytes_ = consumed_;
}

bool FlowControl::PromiseDatagram(std::int64_t n) {
  if (!budget_.tryPromise(n, /*datagram=*/true)) return false;
  promised_ += n;
  return true;
}

void FlowControl::Release() {
  if (grownBy_ > 0) {
    budget_.shrinkWindow(grownBy_);
    grownBy_ = 0;
  }
  unpromise(promised_);
}

bool FlowControl::AddSendCredit(std::int64_t n) {
  sendCredit_ += n;
  return sendCredit_ <= kMaxSendCredit;
}

void FlowControl::unpromise(std::int64_t n) {
  n = std::min(n, promised_);
  if (n <= 0) return;
  promised_ -= n;
  budget_.unpromise(n);
}

}  // namespace korvane::mux
