// The flow table that the UDP forwarders share (internal: included by .cpp
// files): one "udp" stream per flow, opened in the background on the flow's
// first datagram, the datagrams that wait for it, the task that carries the
// answers back, and the sweeper that ends idle flows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "internal/base/context.hpp"
#include "internal/forwarder/metrics.hpp"
#include "internal/forwarder/session_pool.hpp"

namespace korvane::forwarder {
class linuxUDPReplyConn;
}

namespace korvane::forwarder::detail {

namespace asio = boost::asio;

struct udpFlowSettings {
  std::string TargetHost;
  std::string MapID;
  std::map<std::string, std::string> Metadata;  // free metadata of every stream
  std::chrono::nanoseconds OpenTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  int MaxFlows = 0;
  int BufferBytes = 0;
};

// One flow. Everything but the atomics lives on the table's strand.
struct udpFlow {
  explicit udpFlow(const asio::any_io_executor& strand);
  asio::ip::udp::endpoint client;
  std::uint16_t targetPort = 0;
  // The flow's own socket for its answers; absent, they leave through the
  // table's shared socket.
  std::shared_ptr<linuxUDPReplyConn> reply;
  std::shared_ptr<mux::Stream> stream;  // set once opened
  std::atomic<std::int64_t> lastSeen{0};
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<bool> closed{false};
  // Datagrams from the client waiting for the stream: the forwarder's read
  // loop only queues them, so one flow whose stream is slow to open or to
  // take datagrams never holds up the others.
  std::deque<std::vector<std::uint8_t>> pending;
  asio::steady_timer wake;  // cancelled when `pending` grows or the flow closes
};

// Monotonic time in nanoseconds: a wall-clock step must not expire (or keep
// alive) every flow.
std::int64_t flowClock();

class udpFlowTable {
 public:
  udpFlowTable(std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics, udpFlowSettings settings);
  ~udpFlowTable();
  udpFlowTable(const udpFlowTable&) = delete;
  udpFlowTable& operator=(const udpFlowTable&) = delete;

  std::size_t Size() const;

  // Starts a serve run on `strand`: flows live under ctx and the sweeper
  // runs. Answers of flows without a reply socket leave through `shared`,
  // which must outlive the run. Everything below runs on `strand`.
  void Begin(asio::strand<asio::any_io_executor> strand, const base::Context& ctx, asio::ip::udp::socket* shared);
  // The flow of `key`, or null.
  std::shared_ptr<udpFlow> Find(const std::string& key) const;
  // True when one more flow would exceed MaxFlows.
  bool Full() const;
  // The flow that serves `key` from now on: one stored meanwhile, or a new one
  // whose stream starts opening now; null when the table is full. A reply
  // socket that ends up unused is closed.
  std::shared_ptr<udpFlow> Add(const std::string& key, const asio::ip::udp::endpoint& client,
                               std::uint16_t targetPort, std::shared_ptr<linuxUDPReplyConn> reply);
  // Queues one datagram for the flow's stream; false (nothing queued) when
  // the flow already has too many waiting, or has ended (its stream could
  // not be opened, for one: the opening may fail before the flow's first
  // datagram is queued).
  bool Enqueue(udpFlow& flow, std::span<const std::uint8_t> datagram);
  // Ends the run: closes every flow, then waits for the sweeper and every
  // flow task.
  asio::awaitable<void> End();

  // Closes the flows idle at `now`; their number.
  asio::awaitable<std::size_t> Sweep(std::int64_t now);

 private:
  struct run;
  asio::awaitable<void> uplink(std::shared_ptr<run> r, std::string key, std::shared_ptr<udpFlow> flow);
  asio::awaitable<void> downlink(std::shared_ptr<run> r, std::string key, std::shared_ptr<udpFlow> flow);
  asio::awaitable<void> sweeper(std::shared_ptr<run> r);
  // Only when the table still holds this very flow: takes it out, closes it
  // and counts it out, so each flow is counted out once.
  asio::awaitable<void> removeFlow(std::string key, std::shared_ptr<udpFlow> flow);

  std::shared_ptr<SessionPool> pool_;
  std::shared_ptr<Metrics> metrics_;
  udpFlowSettings settings_;
  std::shared_ptr<run> run_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<udpFlow>> flows_;
};

}  // namespace korvane::forwarder::detail
