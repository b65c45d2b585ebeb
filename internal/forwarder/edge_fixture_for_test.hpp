// Test and benchmark fixture: a hub/edge session pair over loopback TCP whose
// edge side runs the edge program's stream handler.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "internal/base/context.hpp"
#include "internal/forwarder/edge_handler.hpp"
#include "internal/forwarder/metrics.hpp"
#include "internal/forwarder/session_pool.hpp"
#include "internal/forwarder/tcp_map.hpp"
#include "internal/forwarder/tcp_proxy.hpp"
#include "internal/forwarder/udp_map.hpp"
#include "internal/mux/session.hpp"
#include "internal/mux/tcp_stream.hpp"

namespace korvane::forwarder::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// An io_context run by a few threads, as in the programs.
class IoThreads {
 public:
  explicit IoThreads(int n = 3) : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoThreads() { Stop(); }
  // Lets the work that is left run out (ended sessions finish their tasks),
  // and cuts it off only when it does not within a few seconds.
  void Stop() {
    guard_.reset();
    for (int i = 0; i < 500 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Runs a coroutine on the pool and blocks until it has finished.
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    return asio::co_spawn(asio::make_strand(io), std::move(aw), asio::use_future).get();
  }
  void Run(asio::awaitable<void> aw) { asio::co_spawn(asio::make_strand(io), std::move(aw), asio::use_future).get(); }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct SessionPair {
  std::shared_ptr<mux::Session> hub;   // SideListener: opens streams
  std::shared_ptr<mux::Session> edge;  // SideDialer: accepts them
};

// The hub's session runs on `hubIo`, the edge's on `edgeIo`.
inline SessionPair NewSessionPair(asio::io_context& hubIo, asio::io_context& edgeIo,
                                  mux::Config cfg = mux::DefaultConfig()) {
  tcp::acceptor acc(hubIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket dialer(edgeIo);
  dialer.connect(acc.local_endpoint());
  tcp::socket accepted = acc.accept();
  auto hub = mux::NewSession(mux::NewTCPStream(std::move(accepted)), mux::SideListener, cfg);
  auto edge = mux::NewSession(mux::NewTCPStream(std::move(dialer)), mux::SideDialer, cfg);
  if (!hub || !edge) throw std::runtime_error("session pair");
  return {*hub, *edge};
}

inline SessionPair NewSessionPair(asio::io_context& io, mux::Config cfg = mux::DefaultConfig()) {
  return NewSessionPair(io, io, std::move(cfg));
}

// The edge program's stream handler with a request policy that lets every
// open through: the target allow-list (loopback and localhost) still applies.
inline std::shared_ptr<EdgeHandler> NewTestEdgeHandler(std::shared_ptr<Metrics> metrics = nullptr) {
  auto h = std::make_shared<EdgeHandler>();
  h->RequestPolicy = [](const protocol::OpenMetadata&) -> base::Result<void> { return {}; };
  h->Metrics = std::move(metrics);
  return h;
}

// Serves the edge session with the handler until the session or ctx ends.
inline asio::awaitable<void> ServeEdge(std::shared_ptr<mux::Session> edge, base::Context ctx,
                                       std::shared_ptr<const EdgeHandler> handler = NewTestEdgeHandler()) {
  (void)co_await handler->ServeSession(std::move(ctx), std::move(edge));
}

// A hub pool holding one session whose far side runs ServeEdge, with the
// serve context of the maps under test.
// With edgeThreads > 0 the edge side runs on its own io_context, as it would
// in its own program.
struct Harness {
  explicit Harness(int threads = 3, mux::Config cfg = mux::DefaultConfig(), int edgeThreads = 0)
      : io(threads), edgeIo(edgeThreads > 0 ? std::make_unique<IoThreads>(edgeThreads) : nullptr) {
    asio::io_context& edge = edgeIo ? edgeIo->io : io.io;
    pair = NewSessionPair(io.io, edge, cfg);
    pool = SessionPool::New();
    (void)pool->Add(pair.hub);
    std::tie(ctx, stop) = base::WithCancel(base::Context::Background());
    // The edge is served under its own context, as in its own program: the
    // end of the maps' serving does not end it.
    std::tie(edgeCtx, edgeStop) = base::WithCancel(base::Context::Background());
    asio::co_spawn(asio::make_strand(edge), ServeEdge(pair.edge, edgeCtx, handler), asio::detached);
  }
  ~Harness() {
    stop();
    edgeStop();
    pair.hub->Abort();
    pair.edge->Abort();
    io.Stop();
    if (edgeIo) edgeIo->Stop();
  }

  // Serves the map on a fresh loopback listener; returns its port.
  std::uint16_t StartTCP(const std::shared_ptr<TCPMap>& m) {
    tcp::acceptor acc(io.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acc.local_endpoint().port();
    served.push_back(asio::co_spawn(asio::make_strand(io.io), m->Serve(ctx, std::move(acc)), asio::use_future));
    return port;
  }
  std::uint16_t StartUDP(const std::shared_ptr<UDPMap>& m) {
    udp::socket sock(io.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = sock.local_endpoint().port();
    served.push_back(asio::co_spawn(asio::make_strand(io.io), m->Serve(ctx, std::move(sock)), asio::use_future));
    return port;
  }

  IoThreads io;
  std::unique_ptr<IoThreads> edgeIo;
  std::shared_ptr<EdgeHandler> handler = NewTestEdgeHandler();
  SessionPair pair;
  std::shared_ptr<SessionPool> pool;
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  base::Context edgeCtx = base::Context::Background();
  base::CancelFunc edgeStop;
  std::vector<std::future<base::Result<void>>> served;
};

// A blocking target on loopback that runs `fn` for each of `conns` connections
// in turn.
class TargetServer {
 public:
  TargetServer(std::function<void(tcp::socket&)> fn, int conns = 1)
      : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acc_.local_endpoint().port();
    thread_ = std::thread([this, fn, conns] {
      for (int i = 0; i < conns; ++i) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acc_.accept(s, ec);
        if (ec) return;
        fn(s);
      }
    });
  }
  ~TargetServer() {
    ::shutdown(acc_.native_handle(), SHUT_RDWR);  // wakes a blocked accept
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
};

inline tcp::socket dial(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return s;
}

// Reads until the connection ends; the end is ok() for a clean EOF.
inline std::string readAll(tcp::socket& s, boost::system::error_code& end) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), end);
    out.append(buf, n);
    if (end) break;
  }
  if (end == asio::error::eof) end = {};
  return out;
}

inline void echoUntilEOF(tcp::socket& s) {
  boost::system::error_code ec;
  char buf[65536];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    asio::write(s, asio::buffer(buf, n), ec);
    if (ec) break;
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// A blocking UDP target on loopback that counts the datagrams it gets and
// answers each with reply(datagram); without a reply function it answers
// nothing.
class UDPTarget {
 public:
  using Reply = std::function<std::string(const std::string&)>;
  explicit UDPTarget(Reply reply = [](const std::string& d) { return d; })
      : sock_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = sock_.local_endpoint().port();
    boost::system::error_code ignored;
    sock_.set_option(asio::socket_base::receive_buffer_size(8 << 20), ignored);
    thread_ = std::thread([this, reply] {
      std::vector<char> buf(65536);
      for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        auto n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        received.fetch_add(1);
        if (!reply) continue;
        auto out = reply(std::string(buf.data(), n));
        sock_.send_to(asio::buffer(out), from, 0, ec);
      }
    });
  }
  ~UDPTarget() {
    stop_ = true;
    udp::socket poke(io_, udp::v4());
    poke.send_to(asio::buffer("", 0), sock_.local_endpoint());
    thread_.join();
  }
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> received{0};

 private:
  asio::io_context io_;
  udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers "re:" and the datagram.
inline std::string Re(const std::string& d) { return "re:" + d; }

// Polls until pred holds or about five seconds have passed.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace korvane::forwarder::testing
