// Every carrier that reaches the hub passes through here: taken from its
// listener, admitted (the carrier admission handshake) under a per-address
// limit, given a session slot without waiting, turned into a multiplexer
// session on the listening side, and handed to the session pool (from which
// the forwarders open streams) and to the session registry (which closes
// every session at shutdown and gives its slot back when it ends).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/app/common/serve_tasks.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/forwarder/session_pool.hpp"
#include "internal/mux/config.hpp"
#include "internal/mux/session.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/peer_limiter.hpp"

namespace korvane::app::hub {

namespace asio = boost::asio;

// What admission found out about an admitted carrier: the pair the edge
// proved itself for, and the streams the pair's edge accepts (shared by the
// sessions of every pair that holds the same; none when not known).
struct admittedPair {
  std::string PairID;
  std::shared_ptr<const forwarder::HeldMaps> Maps;
};

// The hub side of carrier admission on one accepted carrier. It reads and
// writes the carrier; the caller closes the carrier when it fails.
using AdmitPairCarrierFunc =
    std::function<asio::awaitable<base::Result<admittedPair>>(base::Context, transport::Carrier&)>;

// "hub app: carrier admission verifier is required".
extern const base::Error ErrAdmissionVerifierRequired;
// "hub app: carrier admission already active for remote peer".
extern const base::Error ErrAdmissionAlreadyActive;

// Admissions in progress per remote address (the IP for TCP and UDP
// carriers, IPv4-mapped IPv6 as IPv4). A carrier without a usable remote
// address is never admitted.
using carrierAdmissionLimiter = transport::peerLimiter;
// The limiter's key of a carrier's remote address.
inline std::string carrierPeerKey(const transport::NetAddr& address) { return transport::peerAddressKey(address); }

// The admission function of the serve run, with the per-address limit
// applied: a refused carrier fails with ErrAdmissionAlreadyActive before a
// byte is read or written.
AdmitPairCarrierFunc boundCarrierAdmission(std::shared_ptr<carrierAdmissionLimiter> limiter,
                                           AdmitPairCarrierFunc verifier);

// Live sessions of the run: at most `capacity` (transport.session_pool).
// A slot is taken before a session starts and given back when it ends.
class sessionSlots {
 public:
  explicit sessionSlots(int capacity) : capacity_(capacity) {}
  // Takes a slot without waiting; false when all are in use.
  bool TryTake();
  void Give();
  int InUse() const { return used_.load(); }

 private:
  const int capacity_;
  std::atomic<int> used_{0};
};

using common::sessionRegistry;
using common::taskGroup;

// Where workers report the error that ends serving: bounded, never waited
// on by a worker; the serve task takes at most one.
class errorQueue {
 public:
  explicit errorQueue(std::size_t capacity) : capacity_(capacity) {}
  // Dropped when the queue is full.
  void TryPut(base::Error err);
  std::optional<base::Error> TryTake();
  // Wakes the waiter (for example when the serve context ends).
  void Wake();
  // Waits until an error is queued, Wake is called or `until` passes.
  void WaitUntil(std::chrono::steady_clock::time_point until);

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> errors_;
  bool woken_ = false;
};

// What every acceptor of a run shares.
struct acceptorShared {
  std::shared_ptr<forwarder::SessionPool> pool;
  std::shared_ptr<sessionRegistry> registry;
  std::shared_ptr<sessionSlots> slots;
  AdmitPairCarrierFunc admission;  // bound
  std::shared_ptr<errorQueue> errors;
  mux::Config muxConfig;
  // Admissions running at once across the run: each runs in a task of its
  // own, so a silent peer holds only its own admission, never an acceptor;
  // a carrier beyond the cap is closed at once.
  std::shared_ptr<std::atomic<int>> admissions;
  int maxAdmissions = 0;
  // Counts the admission tasks, so shutdown waits for them.
  std::shared_ptr<taskGroup> workers;
  // With every slot taken, a newly admitted carrier takes the place of a
  // session of its own pair that has read nothing for longer than this:
  // an edge killed outright leaves its sessions behind without a word, and
  // the edge started again must not wait until the heartbeat gives up on
  // them. A live edge answers each heartbeat ping within a round trip, so
  // two heartbeat intervals of silence leave a round trip of up to one
  // interval before its session could be mistaken for dead. Zero: never
  // (no heartbeat).
  std::chrono::nanoseconds displaceSilentAfter{0};
};

// How long a session of the run may stay silent before an admitted carrier of
// its own pair may take its place: two heartbeat intervals; never without a
// heartbeat.
std::chrono::nanoseconds silentSessionLimit(const mux::Config& muxConfig);

// Admissions in progress at once for a session pool of P: max(64, 2P + 4),
// the accept queue the HTTP-based listeners get.
int maxConcurrentAdmissions(std::int64_t sessionPool);

// Takes carriers from `listener` until it stops giving them. A failure it
// marks recoverable is skipped; any other ends this acceptor and, unless
// serving is already ending, is reported as "hub app: accept carrier: %w".
asio::awaitable<void> acceptSessions(base::Context ctx, std::shared_ptr<transport::Listener> listener,
                                     std::shared_ptr<acceptorShared> shared);

// One accepted carrier, in its own task on the carrier's io_context:
// admission, a slot, the session, the pool and the registry.
asio::awaitable<void> admitCarrier(base::Context ctx, std::unique_ptr<transport::Carrier> carrier,
                                   std::shared_ptr<acceptorShared> shared);

}  // namespace korvane::app::hub
