/*
 * Turns the forwarding section into a list of servers and manages the sockets that must exist
 * before serving starts. buildForwarders picks a builder by mode; each builder creates the
 * forwarder objects on the shared pool and metrics and wraps them behind ListenAndServe and Info.
 * Port maps go into forwardingServerFunc, whose function binds the socket when it is called. The
 * two full-port servers need Prepare first: it stores an open socket under a mutex, and
 * ListenAndServe picks that socket up later, perhaps on another thread. prepareForwarders and
 * closePreparedForwarders find those two kinds in a mixed list by dynamic_cast and leave the rest
 * alone.
 */
#include "internal/app/hub/forwarders.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/base/text.hpp"
#include "internal/forwarder/full_port.hpp"
#include "internal/forwarder/port_range.hpp"
#include "internal/forwarder/tcp_map.hpp"
#include "internal/forwarder/udp_map.hpp"

namespace korvane::app::hub {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Homes = std::vector<asio::any_io_executor>;
using ServeFunc = std::function<asio::awaitable<base::Result<void>>(base::Context, Homes)>;

// A forwarder that is one function: the range ports, which open their own
// IPv4 socket, and the explicit maps, which listen as their address says.
class forwardingServerFunc final : public forwardingServer {
 public:
  forwardingServerFunc(forwarderInfo info, ServeFunc fn) : info_(std::move(info)), fn_(std::move(fn)) {}
  asio::awaitable<base::Result<void>> ListenAndServe(base::Context ctx, Homes homes) override {
    // Not a coroutine itself: it passes on the awaitable that fn_ returns. The object still has to
    // outlive serving, because the maps behind fn_ are owned by its captures.
    return fn_(std::move(ctx), std::move(homes));
  }
  forwarderInfo Info() const override { return info_; }

 private:
  forwarderInfo info_;
  ServeFunc fn_;
};

// The overload is chosen by the config type, so serverFunc can stay one template for both
// protocols. The braces fill forwarderInfo by position, so the order here must follow the order of
// its fields.
forwarderInfo infoOf(const forwarder::TCPMapConfig& c) {
  return {c.MapID, "tcp", c.Listen, c.TargetHost, c.TargetPort, c.MaxConcurrent};
}
forwarderInfo infoOf(const forwarder::UDPMapConfig& c) {
  return {c.MapID, "udp", c.Listen, c.TargetHost, c.TargetPort, c.MaxFlows};
}

template <typename Map>
std::shared_ptr<forwardingServer> serverFunc(const std::shared_ptr<Map>& m, ServeFunc fn) {
  // The info is taken from the map's own config once, at build time; Info then returns copies of
  // that snapshot.
  return std::make_shared<forwardingServerFunc>(infoOf(m->config()), std::move(fn));
}

// Shared by range ports and explicit maps, so both get the same open timeout. A config that
// NewTCPMap refuses, such as one with target port 0, comes back as an error and no map exists.
base::Result<std::shared_ptr<forwarder::TCPMap>> tcpMap(const std::shared_ptr<forwarder::SessionPool>& pool,
                                                        const std::shared_ptr<forwarder::Metrics>& metrics,
                                                        std::string id, std::string listen, std::string targetHost,
                                                        std::uint16_t targetPort, int limit) {
  forwarder::TCPMapConfig c;
  c.MapID = std::move(id);
  c.Listen = std::move(listen);
  c.TargetHost = std::move(targetHost);
  c.TargetPort = targetPort;
  c.OpenTimeout = kForwardOpenTimeout;
  c.MaxConcurrent = limit;
  return forwarder::NewTCPMap(std::move(c), pool, metrics);
}

// The UDP counterpart of tcpMap. Here the limit counts flows instead of connections, and an idle
// timeout and a buffer size are set as well.
base::Result<std::shared_ptr<forwarder::UDPMap>> udpMap(const std::shared_ptr<forwarder::SessionPool>& pool,
                                                        const std::shared_ptr<forwarder::Metrics>& metrics,
                                                        std::string id, std::string listen, std::string targetHost,
                                                        std::uint16_t targetPort, int limit) {
  forwarder::UDPMapConfig c;
  c.MapID = std::move(id);
  c.Listen = std::move(listen);
  c.TargetHost = std::move(targetHost);
  c.TargetPort = targetPort;
  c.OpenTimeout = kForwardOpenTimeout;
  c.IdleTimeout = kForwardUDPIdleTimeout;
  c.MaxFlows = limit;
  c.BufferBytes = kForwardUDPBuffer;
  return forwarder::NewUDPMap(pool, metrics, std::move(c));
}

// A TCP listener restricted to IPv4 on 0.0.0.0:port.
base::Result<tcp::acceptor> listenTCP4(asio::any_io_executor ex, std::uint16_t port) {
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // it is checked at the end. The address reuse option has to be set before bind to have an
  // effect; it lets a restart bind the port while old connections are still in TIME_WAIT. On an
  // error the local acceptor is destroyed, which closes its descriptor.
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(tcp::v4(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(tcp::endpoint(tcp::v4(), port), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen tcp4 0.0.0.0:{}: {}", port, ec.message()));
  return acc;
}

// A UDP socket restricted to IPv4 on 0.0.0.0:port.
base::Result<udp::socket> listenUDP4(asio::any_io_executor ex, std::uint16_t port) {
  // Same chain of steps as listenTCP4, but UDP has no listen step, and address reuse is not
  // requested, so a port that another socket has bound is reported as an error.
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) return base::Fail(base::Errorf("listen udp4 0.0.0.0:{}: {}", port, ec.message()));
  return sock;
}

// The map and the context are taken by value so that they live in the coroutine frame for as long
// as serving is suspended.
asio::awaitable<base::Result<void>> serveTCPPort(std::shared_ptr<forwarder::TCPMap> m, std::uint16_t port,
                                                 base::Context ctx) {
  // The socket is opened on the executor that runs this coroutine, and only once it is awaited. A
  // port that is taken therefore shows up as the result of serving, not as a build error.
  auto acc = listenTCP4(co_await asio::this_coro::executor, port);
  if (!acc) co_return base::Fail(acc.error());
  co_return co_await m->Serve(std::move(ctx), std::move(*acc));
}

asio::awaitable<base::Result<void>> serveUDPPort(std::shared_ptr<forwarder::UDPMap> m, std::uint16_t port,
                                                 base::Context ctx) {
  auto sock = listenUDP4(co_await asio::this_coro::executor, port);
  if (!sock) co_return base::Fail(sock.error());
  co_return co_await m->Serve(std::move(ctx), std::move(*sock));
}

// The full-port TCP proxy: its transparent listener is opened by Prepare,
// while serve still holds its network capabilities, and served on whichever
// network thread runs ListenAndServe. It stays one acceptor: further
// transparent sockets sharing its port would have to be made here too,
// before the network threads exist; its connections still start on their
// sessions' threads, at the cost of one hand-off each.
class fullPortTCPServer final : public preparedForwardingServer {
 public:
  fullPortTCPServer(std::shared_ptr<forwarder::FullPortTCP> f, std::string address)
      : forwarder_(std::move(f)), address_(std::move(address)) {}

  base::Result<void> Prepare(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    // Preparation happens once per object: Close does not reset prepared_, so a closed server
    // cannot be prepared again and a new list has to be built.
    if (prepared_) return base::Fail(base::Error("hub app: transparent TCP listener was already prepared"));
    auto fd = forwarder::ListenTransparentTCP(ctx, "tcp4", address_);
    if (!fd) return base::Fail(fd.error());
    listener_ = std::move(*fd);
    // Set only after the listener is open. A failed attempt leaves the flag false, so Prepare may
    // be called again.
    prepared_ = true;
    return {};
  }
  asio::awaitable<base::Result<void>> ListenAndServe(base::Context ctx, Homes) override {
    base::UniqueFd fd;
    {
      // The lock ends with this block, before the first co_await. A coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it. Moving the
      // descriptor out also passes its ownership to this coroutine, so a later Close no longer
      // acts on it.
      std::lock_guard lock(mu_);
      if (!prepared_) co_return base::Fail(base::Error("hub app: transparent TCP listener was not prepared"));
      fd = std::move(listener_);
    }
    auto acc = forwarder::AdoptListener(co_await asio::this_coro::executor, std::move(fd));
    if (!acc) co_return base::Fail(acc.error());
    // The callback gives Serve the address each client first dialled, which a transparent listener
    // needs because it takes connections meant for many ports.
    co_return co_await forwarder_->Serve(std::move(ctx), std::move(*acc), forwarder::OriginalTCPDestination);
  }
  // Serving closes the listener itself when it ends.
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    // The ok() test makes Close harmless before Prepare, after serving has taken the descriptor,
    // and on a second call. errno is read straight after the failed close, before another call can
    // change it.
    if (listener_.ok() && listener_.Close() != 0) {
      return base::Fail(base::Errorf("close transparent TCP listener: {}", std::strerror(errno)));
    }
    return {};
  }
  forwarderInfo Info() const override {
    const auto& c = forwarder_->config();
    // Target port 0 stands for the original destination port, since one listener covers many
    // ports.
    return {c.MapID, "tcp", address_, c.TargetHost, 0, c.MaxConcurrent};
  }

 private:
  std::shared_ptr<forwarder::FullPortTCP> forwarder_;
  std::string address_;
  std::mutex mu_;
  bool prepared_ = false;
  base::UniqueFd listener_;
};

// The UDP half of full-port mode. It needs no separate flag: conn_ is set by a successful Prepare
// and never cleared, so a null pointer means not prepared. Unlike the TCP server, which gives its
// descriptor away, serving shares the socket object, so Close can still reach it afterwards.
class fullPortUDPServer final : public preparedForwardingServer {
 public:
  fullPortUDPServer(std::shared_ptr<forwarder::FullPortUDP> f, std::string address)
      : forwarder_(std::move(f)), address_(std::move(address)) {}

  base::Result<void> Prepare(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    if (conn_) return base::Fail(base::Error("hub app: transparent UDP listener was already prepared"));
    auto conn = forwarder::ListenTransparentUDP(ctx, "udp4", address_);
    if (!conn) return base::Fail(conn.error());
    conn_ = std::move(*conn);
    return {};
  }
  asio::awaitable<base::Result<void>> ListenAndServe(base::Context ctx, Homes) override {
    std::shared_ptr<forwarder::OriginalPacketConn> conn;
    {
      std::lock_guard lock(mu_);
      // Copies the pointer under the lock and lets go of the lock before awaiting, for the same
      // reason as in the TCP server.
      conn = conn_;
    }
    if (!conn) co_return base::Fail(base::Error("hub app: transparent UDP listener was not prepared"));
    co_return co_await forwarder_->Serve(std::move(ctx), std::move(conn));
  }
  // Run when serving has ended (or never started): closing a socket that
  // serving already closed does nothing.
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    // Without a prepared socket there is nothing to close, and that counts as success.
    return conn_ ? conn_->Close() : base::Result<void>{};
  }
  forwarderInfo Info() const override {
    const auto& c = forwarder_->config();
    return {c.MapID, "udp", address_, c.TargetHost, 0, c.MaxFlows};
  }

 private:
  std::shared_ptr<forwarder::FullPortUDP> forwarder_;
  std::string address_;
  std::mutex mu_;
  std::shared_ptr<forwarder::OriginalPacketConn> conn_;
};

base::Result<forwarderList> buildFullPortForwarders(const std::shared_ptr<forwarder::SessionPool>& pool,
                                                    const std::shared_ptr<forwarder::Metrics>& metrics,
                                                    const config::Config& cfg) {
  const auto& f = cfg.Forwarding;
  // The proxy ports themselves are never forwarded.
  auto protectedTCP = f.ProtectedTCPPorts;
  // Works on a copy, so the config stays as it was. With protected port 22 and proxy port 15001
  // the forwarder gets 22 and 15001. A proxy port of 0 lands in this list too and is refused when
  // the forwarder is created.
  protectedTCP.push_back(f.FullPortTCPProxy);
  auto protectedUDP = f.ProtectedUDPPorts;
  protectedUDP.push_back(f.FullPortUDPProxy);
  // MaxStreams is 64 bits wide and the limit is an int, so larger values are capped: 3000000000
  // becomes 2147483647 instead of wrapping. TCP and UDP each get the full limit.
  const int limit = static_cast<int>(std::min<std::int64_t>(cfg.Transport.MaxStreams, std::numeric_limits<int>::max()));
  const std::string target = f.EffectiveFullPortTargetHost();

  forwarder::FullPortTCPConfig tc;
  tc.MapID = "full-port-tcp";
  tc.TargetHost = target;
  tc.OpenTimeout = kForwardOpenTimeout;
  tc.MaxConcurrent = limit;
  tc.ProtectedPorts = std::move(protectedTCP);
  auto tcpForwarder = forwarder::NewFullPortTCP(std::move(tc), pool, metrics);
  if (!tcpForwarder) return base::Fail(tcpForwarder.error());

  forwarder::FullPortUDPConfig uc;
  uc.MapID = "full-port-udp";
  uc.TargetHost = target;
  uc.OpenTimeout = kForwardOpenTimeout;
  uc.IdleTimeout = kForwardUDPIdleTimeout;
  uc.MaxFlows = limit;
  uc.BufferBytes = kForwardUDPBuffer;
  uc.ProtectedPorts = std::move(protectedUDP);
  auto udpForwarder = forwarder::NewFullPortUDP(pool, metrics, std::move(uc));
  if (!udpForwarder) return base::Fail(udpForwarder.error());

  // The same address string is what Prepare listens on and what Info reports.
  return forwarderList{
      std::make_shared<fullPortTCPServer>(*tcpForwarder, fmt::format("0.0.0.0:{}", f.FullPortTCPProxy)),
      std::make_shared<fullPortUDPServer>(*udpForwarder, fmt::format("0.0.0.0:{}", f.FullPortUDPProxy))};
}

// The per-port limit when `total` concurrent streams are shared by `ports` ports.
int perPortLimit(std::int64_t total, std::size_t ports) {
  // Guards the division below. A protocol without ports gets 1, which goes unused because its loop
  // never runs.
  if (ports == 0 || total < 1) return 1;
  // Integer division rounds down: 100 streams over 10 ports give 10 each, while 100 over 300 give
  // 0, which is raised to 1 so that every port can carry a stream.
  return static_cast<int>(std::max<std::int64_t>(1, total / static_cast<std::int64_t>(ports)));
}

}  // namespace

base::Result<forwarderList> buildRangeForwarders(const std::shared_ptr<forwarder::SessionPool>& pool,
                                                 const std::shared_ptr<forwarder::Metrics>& metrics,
                                                 const config::Config& cfg) {
  const auto& f = cfg.Forwarding;
  if (!f.Maps.empty()) return base::Fail(base::Error("hub app: range forwarding cannot contain explicit maps"));
  // A range that covers a protected port or the proxy port is an error, not a gap: 15000-15010
  // with proxy port 15001 fails the whole build.
  auto tcpPorts = forwarder::ExpandRanges(f.TCPRanges, f.ProtectedTCPPorts, f.FullPortTCPProxy);
  if (!tcpPorts) return base::Fail(base::WrapPrefix("hub app: TCP range forwarding", tcpPorts.error()));
  auto udpPorts = forwarder::ExpandRanges(f.UDPRanges, f.ProtectedUDPPorts, f.FullPortUDPProxy);
  if (!udpPorts) return base::Fail(base::WrapPrefix("hub app: UDP range forwarding", udpPorts.error()));
  // One protocol may be empty, but not both.
  if (tcpPorts->empty() && udpPorts->empty()) {
    return base::Fail(base::Error("hub app: range forwarding requires at least one TCP or UDP port"));
  }
  // Each protocol divides the full MaxStreams on its own. With 100 streams, 2 TCP and 4 UDP ports
  // the limits are 50 and 25, which add up to 200 across both.
  const int tcpLimit = perPortLimit(cfg.Transport.MaxStreams, tcpPorts->size());
  const int udpLimit = perPortLimit(cfg.Transport.MaxStreams, udpPorts->size());

  forwarderList list;
  // One acceptor per range port: a listener on every network thread of each
  // of thousands of ports would multiply the descriptors held at rest.
  for (std::uint16_t port : *tcpPorts) {
    // Each port forwards to the same port number on the loopback address. The listen string goes
    // into the map's config and so into Info; the socket itself is bound from port in
    // serveTCPPort.
    auto m = tcpMap(pool, metrics, fmt::format("range-tcp-{}", port), fmt::format("0.0.0.0:{}", port), "127.0.0.1",
                    port, tcpLimit);
    if (!m) return base::Fail(m.error());
    // The capture shares ownership of the map and keeps it alive after this loop. The lambda is a
    // plain function that calls a coroutine taking its arguments by value, so no suspended frame
    // refers back to the captures.
    list.push_back(serverFunc(*m, [m = *m, port](base::Context ctx, Homes) {
      return serveTCPPort(m, port, std::move(ctx));
    }));
  }
  for (std::uint16_t port : *udpPorts) {
    auto m = udpMap(pool, metrics, fmt::format("range-udp-{}", port), fmt::format("0.0.0.0:{}", port), "127.0.0.1",
                    port, udpLimit);
    if (!m) return base::Fail(m.error());
    list.push_back(serverFunc(*m, [m = *m, port](base::Context ctx, Homes) {
      return serveUDPPort(m, port, std::move(ctx));
    }));
  }
  return list;
}

base::Result<forwarderList> buildForwarders(const std::shared_ptr<forwarder::SessionPool>& pool,
                                            const std::shared_ptr<forwarder::Metrics>& metrics,
                                            const config::Config& cfg) {
  const auto& f = cfg.Forwarding;
  // Modes are matched by exact name, and whatever matches none of the three is built as explicit
  // maps.
  if (f.Mode == "disabled") return forwarderList{};
  if (f.Mode == "range") return buildRangeForwarders(pool, metrics, cfg);
  if (f.Mode == "full_port") return buildFullPortForwarders(pool, metrics, cfg);

  forwarderList list;
  const int limit = static_cast<int>(std::min<std::int64_t>(cfg.Transport.MaxStreams, std::numeric_limits<int>::max()));
  // Each map gets the whole limit, unlike range ports, which split it. The first map that is
  // refused ends the build and drops those already built; without maps the result is an empty list
  // and no error.
  for (const auto& map : f.Maps) {
    if (map.Network == "tcp") {
      auto m = tcpMap(pool, metrics, map.Name, map.Listen, map.TargetHost, map.TargetPort, limit);
      if (!m) return base::Fail(m.error());
      // The only forwarder here that uses homes; the others ignore them and serve on the executor
      // that runs them.
      list.push_back(serverFunc(*m, [m = *m](base::Context ctx, Homes homes) {
        return m->ListenAndServe(std::move(ctx), std::move(homes));
      }));
    } else if (map.Network == "udp") {
      auto m = udpMap(pool, metrics, map.Name, map.Listen, map.TargetHost, map.TargetPort, limit);
      if (!m) return base::Fail(m.error());
      list.push_back(serverFunc(*m, [m = *m](base::Context ctx, Homes) { return m->ListenAndServe(std::move(ctx)); }));
    } else {
      return base::Fail(base::Errorf("hub app: unsupported forward map network {}", base::Quote(map.Network)));
    }
  }
  return list;
}

base::Result<void> prepareForwarders(const base::Context& ctx, const forwarderList& list) {
  // Borrowed pointers: the list owns the forwarders and outlives this call.
  std::vector<preparedForwardingServer*> prepared;
  for (const auto& f : list) {
    auto* p = dynamic_cast<preparedForwardingServer*>(f.get());
    if (p == nullptr) continue;
    if (auto r = p->Prepare(ctx); !r) {
      // The forwarder that failed is not in this list yet, so only earlier ones are closed. Close
      // results are dropped so that the caller sees the error that caused the rollback.
      for (auto it = prepared.rbegin(); it != prepared.rend(); ++it) (void)(*it)->Close();
      return base::Fail(base::WrapPrefix("hub app: prepare full-port ingress", r.error()));
    }
    prepared.push_back(p);
  }
  return {};
}

void closePreparedForwarders(const forwarderList& list) {
  for (const auto& f : list) {
    // Also reaches forwarders that were never prepared or were already closed, so Close has to
    // accept both, as the two full-port servers do.
    if (auto* p = dynamic_cast<preparedForwardingServer*>(f.get())) (void)p->Close();
  }
}

}  // namespace korvane::app::hub
