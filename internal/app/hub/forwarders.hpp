// The forwarders of one serve run, built from the forwarding section: one
// port map per explicit map, one per port of the TCP and UDP ranges, or the
// two full-port transparent proxies. All
// of them open streams on the run's session pool and count in its metrics.
//
// Forwarders that need privileged sockets (the full-port transparent
// proxies) are prepared before serve drops its capabilities and served
// afterwards; port maps open their sockets only when served.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/forwarder/metrics.hpp"
#include "internal/forwarder/session_pool.hpp"

namespace korvane::app::hub {

namespace asio = boost::asio;

// What a forwarder serves, for tests and diagnostics.
struct forwarderInfo {
  std::string MapID;
  std::string Network;  // "tcp" or "udp"
  std::string Listen;   // host:port
  std::string TargetHost;
  std::uint16_t TargetPort = 0;  // 0: the original destination port
  int Limit = 0;                 // concurrent connections or flows
};

// One forwarder: serves until ctx ends (no error) or it fails (for example
// when it cannot listen on its port). `homes` are the network threads'
// executors, one each: an explicit TCP map accepts on every one of them.
class forwardingServer {
 public:
  virtual ~forwardingServer() = default;
  virtual asio::awaitable<base::Result<void>> ListenAndServe(base::Context ctx,
                                                             std::vector<asio::any_io_executor> homes) = 0;
  virtual forwarderInfo Info() const = 0;
};

// A forwarder whose sockets must be opened while the process still holds its
// network capabilities.
class preparedForwardingServer : public forwardingServer {
 public:
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> Prepare(const base::Context& ctx) = 0;
};

using forwarderList = std::vector<std::shared_ptr<forwardingServer>>;

inline constexpr std::chrono::seconds kForwardOpenTimeout{10};
inline constexpr std::chrono::seconds kForwardUDPIdleTimeout{120};
inline constexpr int kForwardUDPBuffer = 65535;

// By forwarding.mode: none for "disabled", the explicit maps, the range
// forwarders, or the full-port TCP and UDP proxies (prepared forwarders, in
// this order). Nothing is opened here.
base::Result<forwarderList> buildForwarders(const std::shared_ptr<forwarder::SessionPool>& pool,
                                            const std::shared_ptr<forwarder::Metrics>& metrics,
                                            const config::Config& cfg);
base::Result<forwarderList> buildRangeForwarders(const std::shared_ptr<forwarder::SessionPool>& pool,
                                                 const std::shared_ptr<forwarder::Metrics>& metrics,
                                                 const config::Config& cfg);

// Prepares every prepared forwarder in order; on the first failure closes
// the ones prepared before it (latest first) and returns
// "hub app: prepare full-port ingress: %w".
base::Result<void> prepareForwarders(const base::Context& ctx, const forwarderList& list);
// Closes every prepared forwarder in order; results are ignored.
void closePreparedForwarders(const forwarderList& list);

}  // namespace korvane::app::hub
