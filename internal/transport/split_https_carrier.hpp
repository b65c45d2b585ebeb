// What the two ends of a split HTTPS carrier share: both keep their state on
// one HTTP/2 connection's strand, so a reader or writer from elsewhere hops
// onto it, and both wait for each other's progress there.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/carrier.hpp"
#include "internal/transport/carrier_deadlines.hpp"
#include "internal/transport/tls_carrier.hpp"

namespace korvane::transport {

// A condition on a strand: Wait returns after Notify (or at `until`).
class strandSignal {
 public:
  explicit strandSignal(const Strand& s) : timer_(s) {}
  // True when notified, false when `until` passed first.
  asio::awaitable<bool> Wait(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    timer_.expires_at(until);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::operation_aborted;
  }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The carrier over one end's state `End`, which offers GetStrand(), a
// `deadlines` member and the read and write coroutines that run on that
// strand. Closing and the addresses are each end's own.
template <typename End>
class splitCarrier : public Carrier {
 public:
  explicit splitCarrier(std::shared_ptr<End> end) : end_(std::move(end)) {}

  asio::any_io_executor GetExecutor() override { return end_->GetStrand(); }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (onStrand(ex)) co_return co_await end_->read(buf);
    co_return co_await asio::co_spawn(end_->GetStrand(), end_->read(buf), asio::use_awaitable);
  }
  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (onStrand(ex)) co_return co_await end_->write(bufs);
    // Not bound to the caller's cancellation: a write cut short would lose bytes.
    co_return co_await asio::co_spawn(end_->GetStrand(), end_->write(bufs),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { end_->deadlines->SetWriteTimeout(timeout); }
  transport::Kind Kind() const override { return KindSplitHTTPS; }
  base::Result<void> SetDeadline(Deadline t) override {
    end_->deadlines->SetDeadline(t);
    return {};
  }
  base::Result<void> SetReadDeadline(Deadline t) override {
    end_->deadlines->SetReadDeadline(t);
    return {};
  }
  base::Result<void> SetWriteDeadline(Deadline t) override {
    end_->deadlines->SetWriteDeadline(t);
    return {};
  }

 protected:
  std::shared_ptr<End> end_;

 private:
  bool onStrand(const asio::any_io_executor& ex) const {
    const auto* s = ex.target<Strand>();
    return s != nullptr && *s == end_->GetStrand();
  }
};

}  // namespace korvane::transport
