// Full-port forwarders: every TCP connection and UDP flow that the network
// plan steers to the transparent sockets goes to the same port on one target
// host behind the edge. The destination address is not sent; protected
// ports are refused here again, whatever the packet filter did.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/forwarder/metrics.hpp"
#include "internal/forwarder/session_pool.hpp"
#include "internal/forwarder/transparent.hpp"

namespace korvane::forwarder {

namespace detail {
class udpFlowTable;
}

// The close message of a stream whose connection is cut because serving ended.
inline constexpr std::string_view kFullPortTCPCancelled = "full-port TCP context cancelled";

struct FullPortTCPConfig {
  std::string MapID;
  std::string TargetHost;
  std::chrono::nanoseconds OpenTimeout{0};  // 10 s when not positive
  int MaxConcurrent = 0;                    // 4096 when below 1
  std::vector<std::uint16_t> ProtectedPorts;  // 0 is not allowed
};

class FullPortTCP : public std::enable_shared_from_this<FullPortTCP> {
 public:
  // Requires the pool, MapID and TargetHost; a missing metrics record is
  // replaced by a fresh one.
  static base::Result<std::shared_ptr<FullPortTCP>> New(FullPortTCPConfig cfg, std::shared_ptr<SessionPool> pool,
                                                        std::shared_ptr<Metrics> metrics);

  // Accepts until ctx ends or the listener is closed; each connection goes to
  // its original destination port behind the edge. When ctx ends, every
  // connection still proxied is cut. Returns no error once every connection
  // has ended.
  asio::awaitable<base::Result<void>> Serve(base::Context ctx, asio::ip::tcp::acceptor listener,
                                            OriginalDestination resolver);

  const FullPortTCPConfig& config() const { return cfg_; }
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }

 private:
  FullPortTCP(FullPortTCPConfig cfg, std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics,
              std::set<std::uint16_t> protectedPorts)
      : cfg_(std::move(cfg)), pool_(std::move(pool)), metrics_(std::move(metrics)), protected_(std::move(protectedPorts)) {}
  asio::awaitable<void> handleTCP(base::Context ctx, asio::ip::tcp::socket conn, OriginalDestination resolver);

  FullPortTCPConfig cfg_;
  std::shared_ptr<SessionPool> pool_;
  std::shared_ptr<Metrics> metrics_;
  std::set<std::uint16_t> protected_;
};

inline base::Result<std::shared_ptr<FullPortTCP>> NewFullPortTCP(FullPortTCPConfig cfg,
                                                                 std::shared_ptr<SessionPool> pool,
                                                                 std::shared_ptr<Metrics> metrics) {
  return FullPortTCP::New(std::move(cfg), std::move(pool), std::move(metrics));
}

struct FullPortUDPConfig {
  std::string MapID;
  std::string TargetHost;
  std::chrono::nanoseconds OpenTimeout{0};  // 10 s when not positive
  std::chrono::nanoseconds IdleTimeout{0};  // 120 s when not positive
  int MaxFlows = 0;                         // 8192 when below 1
  int BufferBytes = 0;                      // 65535 unless in 1..65535
  std::vector<std::uint16_t> ProtectedPorts;  // 0 is not allowed
};

class FullPortUDP : public std::enable_shared_from_this<FullPortUDP> {
 public:
  // Requires the pool, MapID and TargetHost.
  static base::Result<std::shared_ptr<FullPortUDP>> New(std::shared_ptr<SessionPool> pool,
                                                        std::shared_ptr<Metrics> metrics, FullPortUDPConfig cfg);

  // Reads datagrams until ctx ends or the socket is closed; one flow per
  // sender and original destination, answered from that destination. Then
  // closes every flow and the socket and returns no error.
  asio::awaitable<base::Result<void>> Serve(base::Context ctx, std::shared_ptr<OriginalPacketConn> conn);

  const FullPortUDPConfig& config() const { return cfg_; }
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }
  std::size_t FlowCount() const;

  ~FullPortUDP();

 private:
  FullPortUDP(std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics, FullPortUDPConfig cfg,
              std::set<std::uint16_t> protectedPorts);

  FullPortUDPConfig cfg_;
  std::shared_ptr<SessionPool> pool_;
  std::shared_ptr<Metrics> metrics_;
  std::set<std::uint16_t> protected_;
  std::unique_ptr<detail::udpFlowTable> flows_;
};

inline base::Result<std::shared_ptr<FullPortUDP>> NewFullPortUDP(std::shared_ptr<SessionPool> pool,
                                                                 std::shared_ptr<Metrics> metrics,
                                                                 FullPortUDPConfig cfg) {
  return FullPortUDP::New(std::move(pool), std::move(metrics), std::move(cfg));
}

// The key of a full-port UDP flow: "sender->destination".
std::string fullPortFlowKey(const asio::ip::udp::endpoint& sender, const asio::ip::udp::endpoint& destination);

}  // namespace korvane::forwarder
