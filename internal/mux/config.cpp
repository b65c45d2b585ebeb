/*
 * Checks session settings, keeps the receive budget that sessions can share, and carries a peer's
 * close code through error values. ReceiveAllocator holds separate atomic counters for bytes in
 * use, window growth and promised credit, each with its own ceiling and each returned by its own
 * call. Config::normalized fills in defaults and then rejects combinations that could use too much
 * memory or never work. RemoteError is written as text and read back from that text by
 * AsRemoteError.
 */
#include "internal/mux/config.hpp"

#include <charconv>

#include <fmt/format.h>

#include "internal/mux/errors.hpp"

namespace korvane::mux {

const base::Error ErrSessionClosed("mux: session closed");
const base::Error ErrStreamClosed("mux: stream closed");
const base::Error ErrStreamLimit("mux: concurrent stream limit reached");
const base::Error ErrQueueFull("mux: bounded queue is full");
const base::Error ErrReceiveBufferFull("mux: stream receive buffer is full");
const base::Error ErrHeartbeatTimeout("mux: heartbeat timed out");
const base::Error ErrInvalidSide("mux: invalid session side");
const base::Error ErrNetworkSemantics("mux: operation does not preserve the selected network semantics");
const base::Error ErrReceiveBudgetExhausted("mux: process receive budget is exhausted");
const base::Error ErrRemote("mux: remote error");

namespace {

constexpr std::int64_t kMaxAllocation = protocol::kHardMaxPayload;
constexpr std::int64_t kMaxStreamsBound = 65536;
constexpr std::int64_t kMaxWriteQueue = 65536;
constexpr std::int64_t kMaxStreamReceiveQueue = 1048576;
constexpr std::int64_t kMaxAggregateReceive = 536870912;
constexpr std::int64_t kMaxAggregateFrames = 1048576;
constexpr std::int64_t kMaxAggregateWriteQueue = 67108864;

}  // namespace

// Charging and releasing both go through this sum, so a payload gives back exactly what it took,
// overhead included, as long as both calls get the same n.
base::Result<std::int64_t> receiveAllocationCharge(std::int64_t n) {
  if (n < 0 || n > kMaxAllocation) return base::Fail(base::Errorf("mux: invalid receive allocation size {}", n));
  return n + kReceiveChargeOverhead;
}

base::Result<base::Bytes> ReceiveAllocator::allocatePayload(std::uint32_t n) {
  auto charge = receiveAllocationCharge(n);
  if (!charge) return base::Fail(charge.error());
  // Charged before the buffer is allocated, so a refusal costs no memory. The caller owes one
  // releasePayload with the same n.
  if (!tryCharge(*charge)) return base::Fail(ErrReceiveBudgetExhausted);
  return base::Bytes(n);
}

void ReceiveAllocator::releasePayload(std::uint32_t n) {
  auto charge = receiveAllocationCharge(n);
  // A size out of range was never charged, so there is nothing to give back.
  if (charge) uncharge(*charge);
}

bool ReceiveAllocator::tryCharge(std::int64_t bytes) {
  std::int64_t used = used_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    // Written as a subtraction so that a large request cannot overflow the sum. A failed exchange
    // reloads used, and the check runs again on the new value.
    if (limit_ - used < bytes) return false;
    next = used + bytes;
  } while (!used_.compare_exchange_weak(used, next, std::memory_order_relaxed));
  std::int64_t peak = peak_.load(std::memory_order_relaxed);
  // Ends as soon as the stored peak is at least next, so a higher peak recorded by another thread
  // is never lowered.
  while (peak < next && !peak_.compare_exchange_weak(peak, next, std::memory_order_relaxed)) {
  }
  return true;
}

void ReceiveAllocator::uncharge(std::int64_t bytes) {
  std::int64_t used = used_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    // A release larger than what is held is an accounting fault of ours;
    // clamp rather than let the budget go negative and admit more later.
    next = used >= bytes ? used - bytes : 0;
  } while (!used_.compare_exchange_weak(used, next, std::memory_order_relaxed));
}

bool ReceiveAllocator::tryGrowWindow(std::int64_t bytes) {
  std::int64_t grown = grown_.load(std::memory_order_relaxed);
  do {
    // Growth beyond the starting windows is held to half the budget in all: 524288 bytes for a
    // limit of 1 MiB.
    if (grown + bytes > limit_ / 2) return false;
  } while (!grown_.compare_exchange_weak(grown, grown + bytes, std::memory_order_relaxed));
  return true;
}

// Not clamped, unlike uncharge: bytes must come from an earlier tryGrowWindow that succeeded.
void ReceiveAllocator::shrinkWindow(std::int64_t bytes) { grown_.fetch_sub(bytes, std::memory_order_relaxed); }

bool ReceiveAllocator::tryPromise(std::int64_t bytes, bool datagram) {
  // With a limit of 1 MiB, byte streams stop at 786432 and datagram streams at 917504, so full
  // byte streams still leave 131072 bytes for datagrams. The last eighth is refused to both and
  // can be reached only through forcePromise.
  const std::int64_t ceiling = datagram ? limit_ - limit_ / 8 : limit_ - limit_ / 4;
  std::int64_t promised = promised_.load(std::memory_order_relaxed);
  do {
    if (promised + bytes > ceiling) return false;
  } while (!promised_.compare_exchange_weak(promised, promised + bytes, std::memory_order_relaxed));
  return true;
}

// Ignores the ceilings. The total may end up above them, and tryPromise then refuses until enough
// has been given back.
void ReceiveAllocator::forcePromise(std::int64_t bytes) { promised_.fetch_add(bytes, std::memory_order_relaxed); }

void ReceiveAllocator::unpromise(std::int64_t bytes) {
  promised_.fetch_sub(bytes, std::memory_order_relaxed);
  // Pairs with the fence in WhenUnpromised: either this release sees the
  // waiter, or the waiter's retry sees this release.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(wakeMu_);
    // The callbacks are taken out under the lock but run after it is released, on the releasing
    // thread, so one of them may register again. Each runs once per registration.
    wakes.swap(wakes_);
    waiting_.store(0, std::memory_order_relaxed);
  }
  for (auto& w : wakes) w();
}

// Register first and then retry tryPromise: a release that came before the registration wakes
// nobody, and only the retry notices it.
void ReceiveAllocator::WhenUnpromised(std::function<void()> wake) {
  {
    std::lock_guard lock(wakeMu_);
    wakes_.push_back(std::move(wake));
    waiting_.store(static_cast<int>(wakes_.size()), std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

base::Result<std::shared_ptr<ReceiveAllocator>> NewReceiveAllocator(std::int64_t limit) {
  if (limit < kMinReceiveBudget || limit > kMaxReceiveBudget) {
    return base::Fail(
        base::Errorf("mux: process receive budget must be in [{},{}] bytes", kMinReceiveBudget, kMaxReceiveBudget));
  }
  return std::make_shared<ReceiveAllocator>(limit);
}

std::shared_ptr<ReceiveAllocator> DefaultReceiveAllocator() {
  // Created on first use and shared by all sessions configured without an allocator of their own,
  // so they compete for one budget.
  static const std::shared_ptr<ReceiveAllocator> budget = std::make_shared<ReceiveAllocator>(kDefaultReceiveBudget);
  return budget;
}

// These values have to pass normalized themselves. For example, 256 streams of 262144 bytes make
// 67108864, well under the aggregate bound, and 45 seconds exceeds the 15-second interval.
Config DefaultConfig() {
  Config c;
  c.MaxStreams = 256;
  c.WriteQueue = 128;
  c.StreamReceiveBuffer = 262144;
  c.StreamReceiveQueue = 64;
  c.ReceiveAllocator = DefaultReceiveAllocator();
  c.WriteTimeout = std::chrono::seconds(10);
  c.CloseTimeout = std::chrono::seconds(1);
  c.HeartbeatInterval = std::chrono::seconds(15);
  c.HeartbeatTimeout = std::chrono::seconds(45);
  c.DisableHeartbeat = false;
  c.ProtocolLimits = protocol::DefaultLimits();
  return c;
}

// Works on a copy and returns either a complete configuration or the first error. Zero means "use
// the default", so a zero timeout cannot be asked for. Defaults go in before the checks, because
// those compare fields with each other.
base::Result<Config> Config::normalized() const {
  const Config d = DefaultConfig();
  Config c = *this;
  if (c.MaxStreams == 0) c.MaxStreams = d.MaxStreams;
  if (c.WriteQueue == 0) c.WriteQueue = d.WriteQueue;
  if (c.StreamReceiveBuffer == 0) c.StreamReceiveBuffer = d.StreamReceiveBuffer;
  if (c.StreamReceiveQueue == 0) c.StreamReceiveQueue = d.StreamReceiveQueue;
  if (!c.ReceiveAllocator) c.ReceiveAllocator = d.ReceiveAllocator;
  if (c.WriteTimeout.count() == 0) c.WriteTimeout = d.WriteTimeout;
  if (c.CloseTimeout.count() == 0) c.CloseTimeout = d.CloseTimeout;
  if (c.HeartbeatInterval.count() == 0) c.HeartbeatInterval = d.HeartbeatInterval;
  if (c.HeartbeatTimeout.count() == 0) c.HeartbeatTimeout = d.HeartbeatTimeout;
  auto limits = c.ProtocolLimits.normalized();
  if (!limits) return base::Fail(limits.error());
  c.ProtocolLimits = *limits;
  const auto& l = c.ProtocolLimits;
  // Window, heartbeat and refusal frames are control frames the session
  // writes on its own: an encoder that refused one would lose credit (and
  // stall a stream for good) or leave the peer's stream unanswered.
  if (l.MaxControlPayload < kMinControlPayload) {
    return base::Fail(base::Errorf("mux: control payload limit must be at least {} bytes", kMinControlPayload));
  }

  if (c.MaxStreams < 1 || c.MaxStreams > kMaxStreamsBound) {
    return base::Fail(base::Errorf("mux: max streams must be in [1,{}]", kMaxStreamsBound));
  }
  if (c.WriteQueue < 1 || c.WriteQueue > kMaxWriteQueue) {
    return base::Fail(base::Errorf("mux: write queue must be in [1,{}]", kMaxWriteQueue));
  }
  // Every stream starts with kInitialStreamWindow of credit granted to the
  // peer without asking, so no stream may buffer less than that, nor less
  // than one data frame.
  const std::int64_t minBuffer = std::max<std::int64_t>(l.MaxDataPayload, kInitialStreamWindow);
  if (c.StreamReceiveBuffer < minBuffer || c.StreamReceiveBuffer > kMaxAllocation) {
    return base::Fail(
        base::Errorf("mux: stream receive buffer must be between one data frame and {} bytes", kMaxAllocation));
  }
  if (c.StreamReceiveQueue < 1 || c.StreamReceiveQueue > kMaxStreamReceiveQueue) {
    return base::Fail(base::Errorf("mux: stream receive queue must be in [1,{}]", kMaxStreamReceiveQueue));
  }
  // Each setting can be in range while the product is not: 2048 streams of 262144 bytes come to
  // exactly the bound, and one more stream is refused.
  if (c.MaxStreams * c.StreamReceiveBuffer > kMaxAggregateReceive) {
    return base::Fail(base::Errorf("mux: aggregate receive budget exceeds {} bytes", kMaxAggregateReceive));
  }
  if (c.MaxStreams * c.StreamReceiveQueue > kMaxAggregateFrames) {
    return base::Fail(base::Errorf("mux: aggregate receive frame budget exceeds {}", kMaxAggregateFrames));
  }
  const std::int64_t largest =
      std::max({l.MaxDataPayload, l.MaxDatagramPayload, l.MaxOpenPayload, l.MaxControlPayload});
  // With a smaller budget, tryCharge would refuse the largest legal frame even when nothing else
  // is held.
  if (c.ReceiveAllocator->Limit() < largest + kReceiveChargeOverhead) {
    return base::Fail(base::Errorf("mux: process receive budget must hold one maximum frame ({} bytes)",
                                   largest + kReceiveChargeOverhead));
  }
  // The queue is counted in frames, so its worst case is every slot holding a payload of maximum
  // size.
  if (c.WriteQueue * static_cast<std::int64_t>(l.MaxPayload) > kMaxAggregateWriteQueue) {
    return base::Fail(base::Errorf("mux: aggregate write queue budget exceeds {} bytes", kMaxAggregateWriteQueue));
  }
  // Zeros have been replaced by now, so what passes is positive.
  if (c.WriteTimeout.count() < 0 || c.CloseTimeout.count() < 0) {
    return base::Fail(base::Error("mux: timeouts cannot be negative"));
  }
  if (!c.DisableHeartbeat && (c.HeartbeatInterval.count() <= 0 || c.HeartbeatTimeout <= c.HeartbeatInterval)) {
    return base::Fail(base::Error("mux: heartbeat timeout must exceed the positive heartbeat interval"));
  }
  return c;
}

// AsRemoteError parses this wording, so both formats and its prefix must change together.
std::string RemoteError::Error() const {
  if (Message.empty()) return fmt::format("mux: peer closed with code {}", Code);
  return fmt::format("mux: peer closed with code {}: {}", Code, Message);
}

base::Error RemoteError::AsError() const { return base::Wrap(ErrRemote, Error()); }

// Walks from the outermost error inwards until it finds one whose direct cause is ErrRemote, so
// context wrapped around it does not matter. A bare ErrRemote has no code to read and gives
// nullopt. For "mux: peer closed with code 7: bye" the result is code 7 with message "bye".
std::optional<RemoteError> AsRemoteError(const base::Error& err) {
  std::optional<base::Error> cur = err;
  while (cur) {
    auto cause = cur->Cause();
    if (cause && cause->SameAs(ErrRemote)) {
      // The text is "mux: peer closed with code N[: message]".
      std::string_view text = cur->Message();
      constexpr std::string_view prefix = "mux: peer closed with code ";
      if (!text.starts_with(prefix)) return std::nullopt;
      text.remove_prefix(prefix.size());
      unsigned code = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
      // Refuses 65536 and above, which the cast to 16 bits would otherwise turn into a different
      // code.
      if (ec != std::errc() || code > 0xffff) return std::nullopt;
      std::string_view rest(p, text.data() + text.size() - p);
      std::string msg;
      if (rest.starts_with(": ")) msg = std::string(rest.substr(2));
      return RemoteError(static_cast<std::uint16_t>(code), std::move(msg));
    }
    cur = cause;
  }
  return std::nullopt;
}

}  // namespace korvane::mux
