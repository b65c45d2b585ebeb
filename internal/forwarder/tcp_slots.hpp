// The accept loop that the TCP forwarders share (internal: included by .cpp
// files).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/context.hpp"
#include "internal/forwarder/metrics.hpp"

namespace korvane::forwarder::detail {

namespace asio = boost::asio;

// The task that serves one accepted connection.
using ConnectionTask = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
// Where the next connection taken by the acceptor on `here` will be moved
// (the executor of the session expected to carry it), or none.
using Placement = std::function<asio::any_io_executor(const asio::any_io_executor& here)>;

// For connection tasks that may outlive the end of serving: `stop` ends them
// once `grace` has passed after it (unset: the tasks end by themselves).
struct DrainBound {
  std::chrono::nanoseconds grace{0};
  base::CancelFunc stop;
};

// Accepts on every listener (at least one; each on its own io_context, all
// on one address) until ctx ends or the listeners are closed, running `task`
// for each connection while fewer than maxConcurrent run, counted across all
// of them; a connection beyond that is closed and counted in drops. A
// connection is accepted onto the executor that `place` names for its
// listener and its task runs there; without one, on the listener's
// io_context and a strand of its own. Failed accepts count in errors;
// running out of descriptors or memory pauses that listener's loop instead
// of spinning it. Returns once every task has ended, with every listener
// closed.
asio::awaitable<void> serveSlots(base::Context ctx, std::vector<asio::ip::tcp::acceptor> listeners,
                                 int maxConcurrent, std::shared_ptr<Metrics> metrics, ConnectionTask task,
                                 DrainBound drain, Placement place = {});

}  // namespace korvane::forwarder::detail
