/*
 * Cuts reads and writes that outlast their deadline, and writes that stall. Setters store the new
 * values under a mutex and post to the strand, where the timers of pending operations are armed
 * again. Each operation is bracketed by its Begin and End calls, and an expired timer sets a
 * timed-out flag and then calls cut_. Handlers keep the object alive through shared_from_this, so
 * a shared_ptr must own it.
 */
#include "internal/transport/carrier_deadlines.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace korvane::transport {

carrierDeadlines::carrierDeadlines(Strand strand, std::function<void()> cut)
    : strand_(strand), cut_(std::move(cut)), readTimer_(strand), writeTimer_(strand), watchdog_(strand) {}

void carrierDeadlines::SetReadDeadline(Deadline t) {
  {
    std::lock_guard lock(mu_);
    readDeadline_ = t;
  }
  notify();
}

void carrierDeadlines::SetWriteDeadline(Deadline t) {
  {
    std::lock_guard lock(mu_);
    writeDeadline_ = t;
  }
  notify();
}

void carrierDeadlines::SetDeadline(Deadline t) {
  {
    std::lock_guard lock(mu_);
    readDeadline_ = t;
    writeDeadline_ = t;
  }
  notify();
}

// Nothing is re-armed here: a running watchdog reads the new value at its next check, and
// otherwise the next BeginWrite starts one.
void carrierDeadlines::SetWriteTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  writeTimeout_ = timeout;
}

Deadline carrierDeadlines::readDeadline() {
  std::lock_guard lock(mu_);
  return readDeadline_;
}

Deadline carrierDeadlines::writeDeadline() {
  std::lock_guard lock(mu_);
  return writeDeadline_;
}

bool carrierDeadlines::BeginRead() {
  Deadline d = readDeadline();
  // The zero time point means no deadline. On false nothing is pending or armed, so the operation
  // must not start.
  if (d != Deadline{} && d <= Clock::now()) return false;
  readPending_ = true;
  arm(readTimer_, readGen_, d, true);
  return true;
}

void carrierDeadlines::EndRead() {
  readPending_ = false;
  // Cancel cannot recall a handler that is already queued. If arm made the generation 1, this
  // makes it 2, and the late handler holding 1 does nothing.
  ++readGen_;
  readTimer_.cancel();
}

bool carrierDeadlines::BeginWrite() {
  Deadline d;
  {
    std::lock_guard lock(mu_);
    if (writeTimeout_ > std::chrono::nanoseconds::zero()) {
      // Restarting the clock keeps idle time before this write from counting as a stall.
      lastProgress_ = Clock::now();
      if (!watchdogRunning_) {
        watchdogRunning_ = true;
        // Called with mu_ held: armWatchdog takes no lock itself, only its later handler does.
        armWatchdog(writeTimeout_);
      }
    }
    d = writeDeadline_;
  }
  if (d != Deadline{} && d <= Clock::now()) return false;
  writePending_ = true;
  arm(writeTimer_, writeGen_, d, false);
  return true;
}

void carrierDeadlines::EndWrite() {
  writePending_ = false;
  ++writeGen_;
  writeTimer_.cancel();
}

void carrierDeadlines::Stop() {
  stopped_ = true;
  readTimer_.cancel();
  writeTimer_.cancel();
  watchdog_.cancel();
}

// Cuts a write that has made no progress for the write timeout; it notices
// within a quarter of the timeout.
void carrierDeadlines::armWatchdog(std::chrono::nanoseconds timeout) {
  // With a timeout of 8 s it checks every 2 s, so a stall is cut after roughly 8 to 10 s. The 1 ms
  // floor keeps tiny timeouts from spinning.
  watchdog_.expires_after(std::max<std::chrono::nanoseconds>(timeout / 4, std::chrono::milliseconds(1)));
  watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped_) {
      self->watchdogRunning_ = false;
      return;
    }
    std::chrono::nanoseconds timeout;
    {
      std::lock_guard lock(self->mu_);
      timeout = self->writeTimeout_;
    }
    if (timeout <= std::chrono::nanoseconds::zero()) {
      self->watchdogRunning_ = false;
      return;
    }
    if (self->delivered_) {
      // Must come before the stall check, so that a changed count is reported as progress first.
      if (const auto n = self->delivered_(); n != self->lastDelivered_) {
        self->lastDelivered_ = n;
        self->Progress();
      }
    }
    if (self->writePending_ && Clock::now() - self->lastProgress_ >= timeout) {
      self->writeTimedOut_ = true;
      self->watchdogRunning_ = false;
      self->cut_();
      return;
    }
    self->armWatchdog(timeout);
  });
}

// Arms (or disarms) the timer that cuts a pending operation at its deadline.
void carrierDeadlines::arm(asio::steady_timer& timer, std::uint64_t& gen, Deadline d, bool read) {
  ++gen;
  timer.cancel();
  if (d == Deadline{}) return;
  timer.expires_at(d);
  timer.async_wait([self = shared_from_this(), g = gen, read](const boost::system::error_code& ec) {
    if (ec || self->stopped_) return;
    if (read) {
      if (g != self->readGen_ || !self->readPending_) return;
      self->readTimedOut_ = true;
    } else {
      if (g != self->writeGen_ || !self->writePending_) return;
      self->writeTimedOut_ = true;
    }
    self->cut_();
  });
}

// The deadline of a pending operation changed: re-arm its timer.
void carrierDeadlines::rearm() {
  // A new deadline already in the past expires at once and cuts the operation. Idle directions are
  // skipped, as their next Begin reads the stored deadline.
  if (readPending_) arm(readTimer_, readGen_, readDeadline(), true);
  if (writePending_) arm(writeTimer_, writeGen_, writeDeadline(), false);
}

void carrierDeadlines::notify() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->stopped_) self->rearm();
  });
}

}  // namespace korvane::transport
