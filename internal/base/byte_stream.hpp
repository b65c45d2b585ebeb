// The byte-stream seam between the multiplexer and what carries it: a TCP
// socket, a TLS session, a WebSocket, an in-memory pipe in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "internal/base/error.hpp"

namespace korvane::base {

namespace asio = boost::asio;

// A reliable, ordered, full-duplex byte stream. One task reads and one task
// writes at a time; Close may be called from any thread at any time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual asio::any_io_executor GetExecutor() = 0;

  // Reads at least one byte into `buf`. A clean end of stream is ErrEOF; a
  // closed stream fails with an error. A stream that hands its bytes on only
  // in whole units (a split HTTPS upload) may instead complete with none
  // while part of a unit has arrived: the peer was heard, and the caller
  // reads again.
  virtual asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) = 0;

  // As ReadSome into `first`; once `first` is full, bytes that have already
  // arrived may go on into `then` without waiting. Lets a reader take a large
  // payload in place and the start of what follows in one call. The total
  // is returned. This default never touches `then`.
  virtual asio::awaitable<Result<std::size_t>> ReadSomeTwo(std::span<std::uint8_t> first, std::span<std::uint8_t> then) {
    (void)then;
    co_return co_await ReadSome(first);
  }

  // Writes every byte of `bufs`, in order, or fails. With a write timeout set,
  // a write that has not finished within it fails and the stream is closed.
  // The caller's cancellation does not cut a write short (the bytes are a
  // run of frames or records that must arrive whole): Close ends it.
  virtual asio::awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) = 0;

  // Applies to every later WriteAll; zero means no timeout.
  virtual void SetWriteTimeout(std::chrono::nanoseconds timeout) = 0;

  // Closes both directions; pending and later operations fail. Runs once;
  // repeated calls do nothing.
  virtual void Close() = 0;
};

}  // namespace korvane::base
