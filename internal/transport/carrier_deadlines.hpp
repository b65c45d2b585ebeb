// The deadlines and the write timeout of a carrier that lives on a strand.
//
// A read or write started after its deadline fails at once and leaves the
// carrier open; a deadline that passes while the operation is pending, or a
// write that makes no progress for the write timeout, cuts the carrier (its
// records or messages cannot be resumed half way): the owner's `cut` runs.
// The write timeout measures progress, not the whole write: across a slow
// path one write may take far longer than the timeout and still be moving.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "internal/transport/carrier.hpp"
#include "internal/transport/tls_carrier.hpp"

namespace korvane::transport {

class carrierDeadlines : public std::enable_shared_from_this<carrierDeadlines> {
 public:
  // `cut` runs on the strand; it holds the owner weakly.
  carrierDeadlines(Strand strand, std::function<void()> cut);

  // From any thread.
  void SetReadDeadline(Deadline t);
  void SetWriteDeadline(Deadline t);
  void SetDeadline(Deadline t);
  void SetWriteTimeout(std::chrono::nanoseconds timeout);

  // On the strand, around one read (or write). Begin returns false when the
  // deadline has passed already: the operation fails with
  // ErrDeadlineExceeded without starting.
  bool BeginRead();
  void EndRead();
  bool BeginWrite();
  // The pending write has moved: some of its bytes went on their way.
  void Progress() { lastProgress_ = Clock::now(); }
  void EndWrite();
  // A count that grows while written bytes move on below the carrier (what
  // the socket's peer acknowledged), read by the watchdog on the strand:
  // its growth is progress of the pending write too. Set before first use.
  void WatchDelivered(std::function<std::uint64_t()> delivered) { delivered_ = std::move(delivered); }
  // Whether a deadline or the write timeout cut the pending operation.
  bool ReadTimedOut() const { return readTimedOut_; }
  bool WriteTimedOut() const { return writeTimedOut_; }

  // On the strand, when the carrier closes: no timer fires any more.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  Deadline readDeadline();
  Deadline writeDeadline();
  void arm(asio::steady_timer& timer, std::uint64_t& gen, Deadline d, bool read);
  void armWatchdog(std::chrono::nanoseconds timeout);
  void rearm();
  void notify();

  Strand strand_;
  std::function<void()> cut_;

  std::mutex mu_;  // guards the deadlines and the write timeout
  Deadline readDeadline_{};
  Deadline writeDeadline_{};
  std::chrono::nanoseconds writeTimeout_{0};

  // On the strand.
  asio::steady_timer readTimer_, writeTimer_;
  std::uint64_t readGen_ = 0, writeGen_ = 0;
  bool readPending_ = false, writePending_ = false;
  bool readTimedOut_ = false, writeTimedOut_ = false;
  bool stopped_ = false;
  // The write timeout is watched by one timer that wakes a few times per
  // timeout while writes go on, not armed and cancelled for every write.
  asio::steady_timer watchdog_;
  bool watchdogRunning_ = false;
  Clock::time_point lastProgress_{};  // of the pending write; from its start
  std::function<std::uint64_t()> delivered_;
  std::uint64_t lastDelivered_ = 0;
};

}  // namespace korvane::transport
