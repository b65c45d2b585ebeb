// What the HTTP-based carrier listeners (WSS, WS-inner-TLS, split HTTPS)
// share: a core that takes connections from a connection-capped listener
// (connection_cap_listener.hpp), serves them with a lifetime of its own,
// hands finished carriers to Accept through a bounded queue, and closes
// every carrier it made when it closes. Failures of single connections
// never reach Accept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/connection_cap_listener.hpp"
#include "internal/transport/http_core_listener.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

// Closes `conn` after a plain answer, once the client has had half a second
// to read it: a close with unread bytes (a body the client is still
// sending) resets the connection, and the reset would overtake the answer.
// Nothing more is read meanwhile. The end of `life` cuts the wait short.
asio::awaitable<void> closeAfterAnswer(Strand strand, base::ByteStream& conn, const base::Context& life);

// The core of an HTTP-based listener.
class httpListenerCore : public std::enable_shared_from_this<httpListenerCore> {
 public:
  // Serves one connection, on its own strand, holding its slot; the
  // connection is handed over still unproven, in its place, and the handler
  // lets it go (Place::Leave) once its handshake has completed. An eviction
  // runs what the handler sets with Place::OnEvict.
  using ConnectionHandler = std::function<asio::awaitable<void>(Strand, asio::ip::tcp::socket, connSlot,
                                                                std::shared_ptr<UnprovenPlace>)>;

  // Listens on `address` with `queue` slots for the connections that have
  // not yet proven themselves (at most `perIP` of them from one address) and
  // as many for the proven ones, and a carrier queue that holds them all,
  // so that it never refuses a carrier while the listener is open; errors
  // are wrapped as "<listenPrefix>: %w".
  // Each connection is served on an executor `executors` gives; the core's
  // own work runs on the first it gives.
  static base::Result<std::shared_ptr<httpListenerCore>> Open(ExecutorSource executors, std::string_view address,
                                                              int queue, int perIP, std::string_view listenPrefix);
  // Starts the one task that takes connections and hands each to `handler`
  // once its first TLS record (or, for a kind that opens with plain HTTP,
  // its first bytes) has come, within the ClientHello deadline or
  // `handshakeTimeout`, whichever is shorter; a connection that sends none
  // in time, or gives its slot to a waiting one, is closed.
  void Serve(ConnectionHandler handler, std::chrono::nanoseconds handshakeTimeout);

  asio::any_io_executor Executor() const { return executor_; }
  // Ends when the listener closes; independent of any caller's context.
  const base::Context& Lifetime() const { return life_; }

  // Registers a live carrier (or one being made) with the operation that
  // closes it. Nothing is registered once the listener has closed: the
  // caller closes the carrier itself. The id removes it again.
  std::optional<std::uint64_t> Track(std::function<void()> closer);
  void Untrack(std::uint64_t id);
  // Hands a finished carrier to Accept without waiting. Refused (false) once
  // the listener has closed or when the queue is full (never while the
  // carrier holds a slot): the caller closes it.
  bool Deliver(std::unique_ptr<Carrier>& carrier);

  // The next carrier, the end of `ctx` (its error), or the end of the
  // listener (ErrClosed, or the accept failure that ended serving).
  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Accept(base::Context ctx);
  NetAddr Addr() const { return tcp_->Addr(); }
  // Runs once: ends the lifetime, stops taking connections, and closes every
  // tracked carrier, handed over or not.
  void Close();

  // `queue`: the carrier queue's capacity.
  httpListenerCore(ExecutorSource executors, std::shared_ptr<connectionCapListener> tcp, int queue);

 private:
  using Queue =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<std::unique_ptr<Carrier>>)>;

  struct acceptWait;
  static asio::awaitable<base::Result<std::unique_ptr<Carrier>>> acceptOn(std::shared_ptr<httpListenerCore> self,
                                                                          Strand strand, base::Context ctx);
  // Each takes the core it works for: a spawned coroutine first runs later,
  // when whoever spawned it may have dropped the core.
  static asio::awaitable<void> serveLoop(std::shared_ptr<httpListenerCore> self, ConnectionHandler handler,
                                         std::chrono::nanoseconds helloLimit);
  static asio::awaitable<void> serveConnection(std::shared_ptr<httpListenerCore> self, ConnectionHandler handler,
                                               Strand strand, cappedConnection conn,
                                               std::chrono::nanoseconds helloLimit);
  base::Error endError();
  void drain();

  ExecutorSource executors_;
  asio::any_io_executor executor_;
  std::shared_ptr<connectionCapListener> tcp_;
  Queue queue_;
  base::Context life_;
  base::CancelFunc stop_;

  std::mutex mu_;  // guards what follows; no carrier is closed under it
  bool closed_ = false;
  std::optional<base::Error> terminal_;  // why serving ended
  std::uint64_t nextID_ = 1;
  std::map<std::uint64_t, std::function<void()>> live_;
};

class TLSContext;

// What an HTTP-based listener opens before it serves: the server side of our
// TLS for `alpn` (at most TLS 1.3 when `tls13Only`), then the core on
// `address`. Errors from the end of `ctx` and from listening are wrapped as
// "<listenPrefix>: %w".
struct httpListenerOpening {
  std::shared_ptr<TLSContext> tls;
  std::shared_ptr<httpListenerCore> core;
};
base::Result<httpListenerOpening> openHTTPListener(ExecutorSource executors, const base::Context& ctx,
                                                   std::string_view address, const TLSConfig& tlsConfig,
                                                   std::span<const PeerPin> pins, std::string_view alpn,
                                                   bool tls13Only, int queue, int perIP,
                                                   std::string_view listenPrefix);

}  // namespace korvane::transport
