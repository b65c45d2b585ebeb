// A TCP port map: one local listen address of the hub forwarded to one fixed
// target behind the edge, one "tcp" stream per accepted connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/forwarder/metrics.hpp"
#include "internal/forwarder/session_pool.hpp"

namespace korvane::forwarder {

namespace asio = boost::asio;

extern const base::Error ErrIncompleteTCPMap;  // "forwarder: incomplete TCP map config"

inline constexpr std::chrono::seconds kDefaultOpenTimeout{10};
inline constexpr int kDefaultMaxConcurrent = 4096;
// How long connections in progress may go on after serving has ended, before
// they are cut (the session's end cuts them sooner).
inline constexpr std::chrono::seconds kRelayStopGrace{5};

struct TCPMapConfig {
  std::string MapID;
  std::string Listen;  // host:port
  std::string TargetHost;
  std::uint16_t TargetPort = 0;
  std::chrono::nanoseconds OpenTimeout{0};  // 10 s when not positive
  int MaxConcurrent = 0;                    // 4096 when below 1
};

class TCPMap : public std::enable_shared_from_this<TCPMap> {
 public:
  // Requires the pool, MapID, Listen, TargetHost and a non-zero TargetPort.
  // A missing metrics record is replaced by a fresh one.
  static base::Result<std::shared_ptr<TCPMap>> New(TCPMapConfig cfg, std::shared_ptr<SessionPool> pool,
                                                   std::shared_ptr<Metrics> metrics);

  // Listens on cfg.Listen (a listen failure is returned as it is) and serves,
  // with one acceptor on each io_context of `homes` (see listenAlongside).
  asio::awaitable<base::Result<void>> ListenAndServe(base::Context ctx, std::vector<asio::any_io_executor> homes = {});
  // Accepts until ctx ends or the listener is closed, then waits for the
  // connections in progress and returns no error. They are not cut at once:
  // each ends with its user, its target or its session, and those still
  // running kRelayStopGrace after the end of ctx are reset.
  asio::awaitable<base::Result<void>> Serve(base::Context ctx, asio::ip::tcp::acceptor listener);
  // The same over several listeners of one address, each accepting onto the
  // sessions of its own io_context; the limit counts across all of them.
  asio::awaitable<base::Result<void>> Serve(base::Context ctx, std::vector<asio::ip::tcp::acceptor> listeners);

  const TCPMapConfig& config() const { return cfg_; }
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }

 private:
  TCPMap(TCPMapConfig cfg, std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics)
      : cfg_(std::move(cfg)), pool_(std::move(pool)), metrics_(std::move(metrics)) {}
  // ctx bounds the opening; the end of `relays` stops the relay.
  asio::awaitable<void> handle(base::Context ctx, base::Context relays, asio::ip::tcp::socket conn);

  TCPMapConfig cfg_;
  std::shared_ptr<SessionPool> pool_;
  std::shared_ptr<Metrics> metrics_;
};

inline base::Result<std::shared_ptr<TCPMap>> NewTCPMap(TCPMapConfig cfg, std::shared_ptr<SessionPool> pool,
                                                       std::shared_ptr<Metrics> metrics) {
  return TCPMap::New(std::move(cfg), std::move(pool), std::move(metrics));
}

// Opens a listening TCP socket on "host:port" (":port" listens on every
// address, IPv6 and IPv4 where the system allows). Errors read
// "listen tcp <address>: <reason>".
asio::awaitable<base::Result<asio::ip::tcp::acceptor>> listenTCP(std::string address);

// `first` (bound and listening) and, for each io_context of `homes` other
// than first's, one more listener on its address, sharing its connections
// through SO_REUSEPORT: each io_context then accepts connections of its own.
// A port held by another program has already failed first's bind. The
// kernel admits to the group only SO_REUSEPORT sockets of the same effective
// user. When a further listener cannot be made, first is returned alone and
// holds its port as before.
std::vector<asio::ip::tcp::acceptor> listenAlongside(asio::ip::tcp::acceptor first,
                                                     const std::vector<asio::any_io_executor>& homes);

}  // namespace korvane::forwarder
