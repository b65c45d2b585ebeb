// A UDP port map: one local UDP listen address of the hub forwarded to one
// fixed target behind the edge, one "udp" datagram stream per client address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/forwarder/metrics.hpp"
#include "internal/forwarder/session_pool.hpp"

namespace korvane::forwarder {

namespace asio = boost::asio;

extern const base::Error ErrIncompleteUDPMap;  // "forwarder: incomplete UDP map config"
extern const base::Error ErrUDPFlowLimit;      // "forwarder: UDP flow limit reached"

inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};
inline constexpr int kDefaultMaxFlows = 8192;
inline constexpr int kDefaultUDPBuffer = 65535;

struct UDPMapConfig {
  std::string MapID;
  std::string Listen;  // host:port
  std::string TargetHost;
  std::uint16_t TargetPort = 0;
  std::chrono::nanoseconds OpenTimeout{0};  // 10 s when not positive
  std::chrono::nanoseconds IdleTimeout{0};  // 120 s when not positive
  int MaxFlows = 0;                         // 8192 when below 1
  int BufferBytes = 0;                      // 65535 unless in 1..65535
};

namespace detail {
class udpFlowTable;
}

class UDPMap : public std::enable_shared_from_this<UDPMap> {
 public:
  // Requires the pool, MapID, Listen, TargetHost and a non-zero TargetPort.
  static base::Result<std::shared_ptr<UDPMap>> New(std::shared_ptr<SessionPool> pool,
                                                   std::shared_ptr<Metrics> metrics, UDPMapConfig cfg);

  // Binds a UDP socket on cfg.Listen (failures returned as they are) and serves.
  asio::awaitable<base::Result<void>> ListenAndServe(base::Context ctx);
  // Reads datagrams until ctx ends or the socket is closed; then closes every
  // flow and returns no error.
  asio::awaitable<base::Result<void>> Serve(base::Context ctx, asio::ip::udp::socket socket);

  const UDPMapConfig& config() const { return cfg_; }
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }
  std::size_t FlowCount() const;

  ~UDPMap();

 private:
  UDPMap(std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics, UDPMapConfig cfg);

  UDPMapConfig cfg_;
  std::shared_ptr<SessionPool> pool_;
  std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<detail::udpFlowTable> flows_;
};

inline base::Result<std::shared_ptr<UDPMap>> NewUDPMap(std::shared_ptr<SessionPool> pool,
                                                       std::shared_ptr<Metrics> metrics, UDPMapConfig cfg) {
  return UDPMap::New(std::move(pool), std::move(metrics), std::move(cfg));
}

// Opens a UDP socket bound to "host:port". Errors read "listen udp <address>: <reason>".
asio::awaitable<base::Result<asio::ip::udp::socket>> listenUDP(std::string address);

}  // namespace korvane::forwarder
