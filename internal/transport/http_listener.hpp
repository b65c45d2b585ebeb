// What the carrier listeners over TCP share: a TCP listener that caps the
// connections it has taken, in total and per remote address, and shares its
// slots by the one rule of base/client_hello_gate.hpp (the TLS listener
// counts handshakes with it, the HTTP-based ones open connections); and for
// the HTTP-based carrier listeners (WSS, WS-inner-TLS, split HTTPS), a core
// that serves those connections with a lifetime of its own, hands finished
// carriers to Accept through a bounded queue, and closes every carrier it
// made when it closes. Failures of single connections never reach Accept.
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

#include "internal/base/client_hello_gate.hpp"
#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/http_core_listener.hpp"
#include "internal/transport/peer_limiter.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/tls_carrier.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

// One connection's share of a connection-capped listener: its count for its
// remote address and one slot. Given back once: at the first Release, or
// when the last holder lets go of it.
class connSlot {
 public:
  connSlot() = default;
  connSlot(peerLimiter::Release perAddress, std::function<void()> slotBack)
      : perAddress_(std::move(perAddress)), slotBack_(std::move(slotBack)) {}
  connSlot(connSlot&& o) noexcept : perAddress_(std::move(o.perAddress_)), slotBack_(std::exchange(o.slotBack_, {})) {}
  connSlot& operator=(connSlot&& o) noexcept {
    if (this != &o) {
      Release();
      perAddress_ = std::move(o.perAddress_);
      slotBack_ = std::exchange(o.slotBack_, {});
    }
    return *this;
  }
  connSlot(const connSlot&) = delete;
  connSlot& operator=(const connSlot&) = delete;
  ~connSlot() { Release(); }

  // The per-address count first, then the slot.
  void Release() {
    ReleaseAddress();
    if (auto back = std::exchange(slotBack_, {})) back();
  }
  // The per-address count alone, ahead of the slot.
  void ReleaseAddress() {
    if (perAddress_) perAddress_();
  }

  // A release operation for a carrier's close hook; runs the release once.
  static std::function<void()> Releaser(connSlot slot) {
    auto held = std::make_shared<connSlot>(std::move(slot));
    return [held] { held->Release(); };
  }

 private:
  peerLimiter::Release perAddress_;
  std::function<void()> slotBack_;
};

using UnprovenPlace = base::ClientHelloGate::Place;

// A connection the capped listener has taken: its socket, its slot, and its
// place among the unproven connections, which it leaves once it has proven
// itself (see base/client_hello_gate.hpp).
struct cappedConnection {
  asio::ip::tcp::socket sock;
  connSlot slot;
  std::shared_ptr<UnprovenPlace> place;
};

// A TCP listener with at most `cap` connections at once and at most `perIP`
// from one remote address. One over its address's cap is closed at once.
// While every slot is held, a newcomer takes the slot of the unproven
// connection that has held its slot longest past its budget; while every
// holder is proven or within its budget, the newcomer waits for a free slot
// or for a budget to run out, and those after it wait in the kernel's
// backlog, in the order they came.
class connectionCapListener : public std::enable_shared_from_this<connectionCapListener> {
 public:
  connectionCapListener(asio::any_io_executor ex, int cap, int perIP);

  // Opens the listening socket; errors as listenTCP gives them.
  base::Result<void> Listen(std::string_view address);
  // Waits for a connection from an address under its cap, then for its
  // slot, and returns it on `strand`, in its place among the unproven
  // connections (an eviction runs on `strand`). Running short of
  // descriptors or memory pauses accepting (with a growing back-off) instead
  // of failing. After Close: ErrClosed; any other accept failure is returned
  // as it is. Awaited by one task at a time, on AcceptStrand.
  asio::awaitable<base::Result<cappedConnection>> Accept(Strand strand);
  NetAddr Addr() const { return addr_; }
  Strand AcceptStrand() const { return strand_; }
  // Runs once; ends a pending Accept.
  void Close();
  // Slots held (for tests).
  int Held() const { return held_.load(); }
  // The connections that hold a slot and have not yet proven themselves.
  base::ClientHelloGate& Unproven() { return unproven_; }

 private:
  using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // With every slot held: makes room, or waits for it. False once closed.
  asio::awaitable<bool> waitForSlot();

  Strand strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer acceptPause_;
  asio::steady_timer budgetWait_;  // the next budget to run out
  Slots slots_;
  peerLimiter peers_;
  base::ClientHelloGate unproven_;
  NetAddr addr_;
  std::atomic<int> held_{0};
  std::atomic<bool> closed_{false};
};

// Runs the server side of a TLS handshake on a connection of a capped
// listener that has not yet proven itself: an eviction ends the handshake
// (with an error that says so), and a completed one takes the connection
// out of the eviction order. Must be awaited on `strand`.
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> tlsHandshakeUnproven(Strand strand,
                                                                            asio::ip::tcp::socket sock,
                                                                            std::shared_ptr<TLSContext> tls,
                                                                            base::Context ctx,
                                                                            tlsCarrierOptions options,
                                                                            UnprovenPlace& place);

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

  // Listens on `address` with the cap `queue` (which is also the capacity of
  // the carrier queue) and `perIP`; errors are wrapped as "<listenPrefix>: %w".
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
  // the listener has closed or when the queue is full: the caller closes it.
  bool Deliver(std::unique_ptr<Carrier>& carrier);

  // The next carrier, the end of `ctx` (its error), or the end of the
  // listener (ErrClosed, or the accept failure that ended serving).
  asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Accept(base::Context ctx);
  NetAddr Addr() const { return tcp_->Addr(); }
  // Runs once: ends the lifetime, stops taking connections, and closes every
  // tracked carrier, handed over or not.
  void Close();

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
