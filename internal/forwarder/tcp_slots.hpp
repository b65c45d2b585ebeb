// The accept loop that the TCP forwarders share (internal: included by .cpp
// files).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/context.hpp"
#include "internal/forwarder/metrics.hpp"

namespace korvane::forwarder::detail {

namespace asio = boost::asio;

// The task that serves one accepted connection.
using ConnectionTask = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
// Where the next connection's bytes will be moved (the executor of the
// session expected to carry it), or none.
using Placement = std::function<asio::any_io_executor()>;

// For connection tasks that may outlive the end of serving: `stop` ends them
// once `grace` has passed after it (unset: the tasks end by themselves).
struct DrainBound {
  std::chrono::nanoseconds grace{0};
  base::CancelFunc stop;
};

// Accepts until ctx ends or the listener is closed, running `task` for each
// connection while fewer than maxConcurrent run; a connection beyond that is
// closed and counted in drops. A connection is accepted onto the executor
// that `place` names and its task runs there; without one, on the listener's
// io_context and a strand of its own. Failed accepts count in errors;
// running out of descriptors or memory pauses the loop instead of spinning
// it. Returns once every task has ended, with the listener closed.
asio::awaitable<void> serveSlots(base::Context ctx, asio::ip::tcp::acceptor listener, int maxConcurrent,
                                 std::shared_ptr<Metrics> metrics, ConnectionTask task, DrainBound drain,
                                 Placement place = {});

}  // namespace korvane::forwarder::detail
