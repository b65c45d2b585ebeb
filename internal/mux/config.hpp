// Session settings, the process-wide receive budget and the close-code error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/protocol/frame.hpp"

namespace korvane::mux {

// Every stream starts with this much send credit in each direction, without
// any window frame: no valid configuration buffers less per stream (the
// smallest per-stream share of a receive budget is 1 KiB). Each side grants
// the rest of its window as soon as the stream exists.
inline constexpr std::uint32_t kInitialStreamWindow = 1024;
// The window a stream starts with (at most its configured buffer). It grows
// while the consumer keeps up, so a busy stream soon has its whole buffer,
// while an idle one holds little of the shared budget.
inline constexpr std::int64_t kStartStreamWindow = 65536;
// Largest window a stream grows to while its consumer keeps up.
inline constexpr std::int64_t kMaxStreamWindow = 16777216;
// The smallest control payload ceiling a session can work with: its own
// control frames (a 16-byte ping or pong, a 4-byte window, a refusal with
// code and message, the longest being "stream limit reached") must fit.
inline constexpr std::uint32_t kMinControlPayload = 22;
// Fixed cost charged to the budget for every buffer held.
inline constexpr std::int64_t kReceiveChargeOverhead = 64;
inline constexpr std::int64_t kMinReceiveBudget = 64;
inline constexpr std::int64_t kMaxReceiveBudget = 536870912;
inline constexpr std::int64_t kDefaultReceiveBudget = 67108864;

extern const base::Error ErrReceiveBudgetExhausted;  // "mux: process receive budget is exhausted"

// The receive budget: bounds how much received payload all sessions that
// share it may hold at once. Lock-free; safe from any thread.
class ReceiveAllocator {
 public:
  explicit ReceiveAllocator(std::int64_t limit) : limit_(limit) {}

  std::int64_t Limit() const { return limit_; }
  std::int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::int64_t Peak() const { return peak_.load(std::memory_order_relaxed); }

  // Reserves n + 64 bytes and returns a zero-filled buffer of n bytes.
  base::Result<base::Bytes> allocatePayload(std::uint32_t n);
  // Gives back what one allocatePayload(n) reserved.
  void releasePayload(std::uint32_t n);

  // Raw charges, for buffers whose contents were merged: the total a holder
  // releases always equals what it reserved.
  bool tryCharge(std::int64_t bytes);
  void uncharge(std::int64_t bytes);

  // Window growth beyond each stream's configured buffer is drawn from a
  // separate allowance of half the limit, so that grown windows together can
  // never promise more than the budget holds.
  bool tryGrowWindow(std::int64_t bytes);
  void shrinkWindow(std::int64_t bytes);
  std::int64_t WindowGrowth() const { return grown_.load(std::memory_order_relaxed); }

  // What the sessions sharing the budget may have to hold: the credit their
  // peers were granted and the bytes received and not yet read. Credit is
  // granted only while the promises stay within three quarters of the limit,
  // datagrams are kept only while they stay within seven eighths (so open
  // byte streams can never starve datagram streams), and the last eighth
  // covers per-buffer overhead and frames in passing. Peers that keep to
  // their credit thus never exhaust the budget, however many sessions and
  // slow readers share it. A grant that does not fit waits.
  bool tryPromise(std::int64_t bytes, bool datagram = false);
  // Room left before windows stop growing: the line is half of what byte
  // streams may be promised. A stream whose reader took a window fast and
  // then stopped keeps the window it grew to, so streams that do not read
  // never hold more than that line by growing; the rest stays for the
  // windows new streams start with. Negative past the line.
  std::int64_t GrowthRoom() const { return (limit_ - limit_ / 4) / 2 - Promised(); }
  // Unconditional: the fixed credit every stream starts with.
  void forcePromise(std::int64_t bytes);
  void unpromise(std::int64_t bytes);
  std::int64_t Promised() const { return promised_.load(std::memory_order_relaxed); }
  // Calls `wake` once, on the thread that next gives promised room back (so
  // keep it short: post to where the work is done). A caller that registers
  // after a failed tryPromise must try again once registered: room given back
  // in between wakes it anyway, so no release is missed.
  void WhenUnpromised(std::function<void()> wake);

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> used_{0};
  std::atomic<std::int64_t> peak_{0};
  std::atomic<std::int64_t> grown_{0};
  std::atomic<std::int64_t> promised_{0};
  std::atomic<int> waiting_{0};
  std::mutex wakeMu_;
  std::vector<std::function<void()>> wakes_;
};

// "mux: process receive budget must be in [64,536870912] bytes" outside the bounds.
base::Result<std::shared_ptr<ReceiveAllocator>> NewReceiveAllocator(std::int64_t limit);
// The process default budget of 64 MiB, created on first use.
std::shared_ptr<ReceiveAllocator> DefaultReceiveAllocator();

// "mux: invalid receive allocation size %d" above 16 MiB; otherwise n + 64.
base::Result<std::int64_t> receiveAllocationCharge(std::int64_t n);

struct Config {
  std::int64_t MaxStreams = 0;
  std::int64_t WriteQueue = 0;
  std::int64_t StreamReceiveBuffer = 0;
  std::int64_t StreamReceiveQueue = 0;
  // Shared, not owned by the session; null means the process default.
  std::shared_ptr<mux::ReceiveAllocator> ReceiveAllocator;
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds CloseTimeout{0};
  std::chrono::nanoseconds HeartbeatInterval{0};
  std::chrono::nanoseconds HeartbeatTimeout{0};
  bool DisableHeartbeat = false;
  protocol::Limits ProtocolLimits;
  // Streams the peer opens are refused at once (error code 5) instead of
  // queued for AcceptStream: for a side that never accepts any, so that a
  // peer cannot park streams there.
  bool RefuseIncomingStreams = false;

  // Zero fields take their defaults, then every bound is checked.
  base::Result<Config> normalized() const;
};

// 256 streams, 128 queued frames, 256 KiB and 64 frames per stream, the
// process budget, 10 s write, 1 s close, 15 s ping interval, 45 s timeout.
Config DefaultConfig();

// A close code and message, received from the peer or used to close locally.
// Its text is "mux: peer closed with code %d[: %s]".
class RemoteError {
 public:
  RemoteError(std::uint16_t code, std::string message) : Code(code), Message(std::move(message)) {}
  std::uint16_t Code;
  std::string Message;
  std::string Error() const;
  // As an error value: sentinel ErrRemote is its cause, so Is(err, ErrRemote)
  // recognises it and AsRemoteError gets the code and message back.
  base::Error AsError() const;
};
extern const base::Error ErrRemote;  // "mux: remote error" (identity only)
// The code and message of the first RemoteError in err's chain, if any.
std::optional<RemoteError> AsRemoteError(const base::Error& err);

}  // namespace korvane::mux
