// Small coroutine helpers of the forwarders (internal: included by .cpp files).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/error.hpp"

namespace korvane::forwarder::detail {

namespace asio = boost::asio;

// Counts running tasks; Wait returns once the count is zero. Every member
// runs on the one strand given at construction (tasks elsewhere post Done).
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor strand) : strand_(strand), timer_(strand) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  void Add() { ++count_; }
  void Done() {
    if (--count_ == 0) timer_.cancel();
  }
  // From any thread.
  static void DoneFrom(const std::shared_ptr<TaskGroup>& g) {
    asio::post(g->strand_, [g] { g->Done(); });
  }
  int Count() const { return count_; }
  asio::awaitable<void> Wait() {
    while (count_ > 0) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  int count_ = 0;
};

// A one-shot signal on a strand: Wait returns once Fire has run.
class Signal {
 public:
  explicit Signal(asio::any_io_executor strand) : timer_(strand) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  void Fire() {
    fired_ = true;
    timer_.cancel();
  }
  bool Fired() const { return fired_; }
  asio::awaitable<void> Wait() {
    while (!fired_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

// host and port of "host:port", "[v6]:port" or ":port"; false when malformed.
bool splitHostPort(std::string_view text, std::string& host, std::string& port);

}  // namespace korvane::forwarder::detail
