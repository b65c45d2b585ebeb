// Socket reads and writes that are tried at once.
//
// An Asio read or write that could complete at once still goes through the
// scheduler: its completion is queued, the reactor is polled, and only then
// does the coroutine go on. On a busy connection that costs more than the
// system call itself. These helpers make the system call first, on a socket
// in non-blocking mode, and wait in the reactor only when it would block.
// After kInlineRun calls in a row that did not wait, one waits anyway, so
// that a connection that always has bytes ready still lets the other work
// of its thread run.
#pragma once

#include <cstddef>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

namespace korvane::base {

namespace asio = boost::asio;

inline constexpr int kInlineRun = 16;

// One per direction of a socket, used by the one task that reads (or
// writes) it. Only a socket in non-blocking mode (non_blocking(true)) is
// tried at once; any other always waits in the reactor, as plain Asio would.
struct InlineRun {
  int left = kInlineRun;
};

inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// As socket.async_read_some.
template <typename Socket, typename Buffers>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSomeSoon(Socket& sock, const Buffers& bufs,
                                                                                  InlineRun& run) {
  boost::system::error_code ec = asio::error::would_block;
  std::size_t n = 0;
  if (run.left > 0 && sock.non_blocking()) {
    --run.left;
    n = sock.read_some(bufs, ec);
  }
  if (WouldBlock(ec)) {
    run.left = kInlineRun;
    std::tie(ec, n) = co_await sock.async_read_some(bufs, asio::as_tuple(asio::use_awaitable));
  }
  co_return std::tuple{ec, n};
}

// As asio::async_write of every byte. With `cancellable` false the caller's
// cancellation cannot cut it short (half a frame or record on the wire would
// leave the stream unreadable); closing the socket still ends it.
template <typename Socket, typename Buffers>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> WriteAllSoon(Socket& sock, const Buffers& bufs,
                                                                                  InlineRun& run, bool cancellable) {
  const std::size_t total = asio::buffer_size(bufs);
  boost::system::error_code ec = asio::error::would_block;
  std::size_t sent = 0;
  if (run.left > 0 && sock.non_blocking()) {
    --run.left;
    sent = sock.write_some(bufs, ec);
    if (WouldBlock(ec)) sent = 0;
  }
  if (!ec && sent == total) co_return std::tuple{ec, sent};
  if (ec && !WouldBlock(ec)) co_return std::tuple{ec, sent};
  run.left = kInlineRun;
  // What is left after a partial write.
  std::vector<asio::const_buffer> rest;
  std::size_t skip = sent;
  for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
    const asio::const_buffer b(*it);
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  std::size_t more = 0;
  if (cancellable) {
    std::tie(ec, more) = co_await asio::async_write(sock, rest, asio::as_tuple(asio::use_awaitable));
  } else {
    // Nor may a cancelled caller make the await itself throw, with part of
    // the bytes already sent.
    const bool prior = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    std::tie(ec, more) = co_await asio::async_write(
        sock, rest, asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    co_await asio::this_coro::throw_if_cancelled(prior);
  }
  co_return std::tuple{ec, sent + more};
}

}  // namespace korvane::base
