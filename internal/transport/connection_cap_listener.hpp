// The TCP listener that every carrier listener over TCP takes its
// connections from: it caps the connections it has taken, in total and per
// remote address, and shares its slots among those that have not yet
// proven themselves by the one rule of base/client_hello_gate.hpp (the TLS
// listener counts handshakes with it, the HTTP-based ones open
// connections, keeping the proven ones apart).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/client_hello_gate.hpp"
#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/peer_limiter.hpp"
#include "internal/transport/tls_carrier.hpp"

namespace korvane::transport {

class connectionCapListener;

// One connection's share of a connection-capped listener: its count for its
// remote address and its slot, from its accept one of those the unproven
// connections share and, once it has proven itself, one of the proven
// connections' when the listener keeps those apart. Given back once: at the
// first Release, or when the last holder lets go of it. Safe from any
// thread.
class connSlot {
 public:
  connSlot() = default;
  connSlot(connSlot&&) noexcept = default;
  connSlot& operator=(connSlot&& o) noexcept {
    if (this != &o) {
      Release();
      share_ = std::move(o.share_);
    }
    return *this;
  }
  connSlot(const connSlot&) = delete;
  connSlot& operator=(const connSlot&) = delete;
  ~connSlot() { Release(); }

  // The per-address count first, then the slot.
  void Release();
  // The per-address count alone, ahead of the slot.
  void ReleaseAddress();

  // A release operation for a carrier's close hook; runs the release once.
  static std::function<void()> Releaser(connSlot slot) {
    auto held = std::make_shared<connSlot>(std::move(slot));
    return [held] { held->Release(); };
  }

 private:
  friend class connectionCapListener;
  struct share;
  explicit connSlot(std::shared_ptr<share> s) : share_(std::move(s)) {}
  std::shared_ptr<share> share_;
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

// A TCP listener whose connections share `cap` slots while they have not
// yet proven themselves, at most `perIP` of them from one remote address,
// by the one rule of base/client_hello_gate.hpp:
// - while every slot is held, a newcomer takes the slot of the unproven
//   connection that has held its slot longest past its budget; while every
//   holder is proven or within its budget, the newcomer waits for a free
//   slot or for a budget to run out, and those after it wait in the
//   kernel's backlog, in the order they came;
// - a newcomer from an address at its cap takes the slot of that address's
//   unproven connection longest past its budget, and is closed at once,
//   without a word, while every one of them is within its budget. The
//   newcomer is whichever of the address's connections comes first: a
//   crowd that shares the edge's address and reconnects the moment it is
//   closed takes those slots ahead of the edge (see "What it cannot do" in
//   base/client_hello_gate.hpp).
// A connection that proves itself no longer counts against its address,
// and with `provenCap` above 0 it trades its slot for one of `provenCap`
// kept for proven connections, so that carriers do not shrink the room
// the unproven share; while those are all taken, it keeps the slot it has.
class connectionCapListener : public std::enable_shared_from_this<connectionCapListener> {
 public:
  connectionCapListener(asio::any_io_executor ex, int cap, int perIP, int provenCap = 0);

  // Opens the listening socket; errors as listenTCP gives them.
  base::Result<void> Listen(std::string_view address);
  // Waits for a connection that may have a slot, then for its slot, and
  // returns it on `strand`, in its place among the unproven connections (an
  // eviction runs on `strand`). Running short of descriptors or memory
  // pauses accepting (with a growing back-off) instead of failing. After
  // Close: ErrClosed; any other accept failure is returned as it is.
  // Awaited by one task at a time, on AcceptStrand.
  asio::awaitable<base::Result<cappedConnection>> Accept(Strand strand);
  NetAddr Addr() const { return addr_; }
  Strand AcceptStrand() const { return strand_; }
  // Runs once; ends a pending Accept.
  void Close();
  // Slots held by connections that have not proven themselves, or have
  // and found no proven slot free (for tests).
  int Held() const { return held_.load(); }
  // Proven slots held (for tests).
  int Proven() const { return provenCap_ - provenFree_.load(); }
  // The connections that hold a slot and have not yet proven themselves.
  base::ClientHelloGate& Unproven() { return unproven_; }

 private:
  friend class connSlot;
  using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // With every slot held: makes room, or waits for it. `coming`: a slot is
  // on its way back already (its holder was evicted for this newcomer), so
  // none is taken from another. False once closed.
  asio::awaitable<bool> waitForSlot(bool coming);
  // Gives back a slot of the unproven connections' / of the proven ones'.
  void slotBack();
  void provenBack();
  // Takes a proven slot, when one is free.
  bool takeProven();

  Strand strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer acceptPause_;
  asio::steady_timer budgetWait_;  // the next budget to run out
  Slots slots_;
  peerLimiter peers_;
  base::ClientHelloGate unproven_;
  NetAddr addr_;
  const int provenCap_;
  std::atomic<int> provenFree_;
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

}  // namespace korvane::transport
