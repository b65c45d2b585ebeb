// The bounded queue between a listener's connection tasks and its Accept
// callers: carriers that finished their handshake and checks, and reports of
// single connections that failed. Internal to the transport component.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/transport/carrier.hpp"

namespace korvane::transport {

class acceptQueue {
 public:
  acceptQueue(asio::any_io_executor executor, std::size_t size);
  ~acceptQueue();
  acceptQueue(const acceptQueue&) = delete;
  acceptQueue& operator=(const acceptQueue&) = delete;

  // A carrier, waiting for room: a full queue pushes back on the connection
  // tasks instead of piling up carriers. False (the carrier dropped and
  // closed) once the queue is closed.
  asio::awaitable<bool> Put(std::unique_ptr<Carrier> carrier);
  // A failed connection's report (made recoverable here), only when there is
  // room: one failed client must not hold back good ones.
  void Report(const base::Error& err);

  // The next carrier or report, the end of `ctx` (its own error), or the end
  // of the queue (the error it was closed with). Awaited on any executor, by
  // several tasks at once.
  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Take(base::Context ctx);

  // Ends pending and later Takes (with `why`, ErrClosed by default) and
  // Puts; carriers still queued are closed. The first close decides why.
  void Close(std::optional<base::Error> why = std::nullopt);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace korvane::transport
