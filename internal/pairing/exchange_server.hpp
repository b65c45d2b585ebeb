// The hub's temporary pairing listener: TLS 1.3 with the temporary pairing
// certificate chosen per server name, ALPN "korvane-pair/2", and one short
// framed exchange per connection in which the edge proves the bundle secret
// and its node key and receives its pair ID and carrier certificate.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/exchange_messages.hpp"
#include "internal/pairing/token_store.hpp"

namespace korvane::pairing {

// The cause inside a listen failure when another socket holds the address
// ("address already in use").
extern const base::Error ErrListenAddressInUse;

inline constexpr int kDefaultExchangeConcurrency = 8;
inline constexpr int kMaxExchangeConcurrency = 32;
inline constexpr std::chrono::seconds kDefaultExchangeTimeout{45};
inline constexpr std::chrono::seconds kMinExchangeTimeout{1};
inline constexpr std::chrono::seconds kMaxExchangeTimeout{60};
// A connection has this long (or the exchange timeout, when shorter) to
// finish its TLS handshake and send its first message; only then does the
// whole exchange timeout apply. Idle sockets thus hold a slot only briefly.
inline constexpr std::chrono::seconds kExchangeFirstMessageTimeout{5};
// Exchanges at once from one source (an IPv4 address or an IPv6 /64), in
// front of the overall cap, so one source cannot take every slot.
inline constexpr int kMaxExchangesPerSource = 2;
// Accepted connections waiting for a slot (of their source, mostly) at
// once; beyond it, the one that has waited longest without sending its
// ClientHello goes, or when all have sent theirs, the source with the most
// waiting loses the one that has waited longest. Each waits at most the
// first-message timeout.
inline constexpr int kMaxQueuedConnections = 32;

// Issues the pair for a proven, already consumed token. Runs off the network
// threads; `ctx` ends at the connection's deadline or when the listener stops.
using IssueFunc = std::function<base::Result<ExchangeResult>(const base::Context& ctx, const Record& consumed,
                                                             const identity::PublicKey& edgePublicKey)>;

struct ExchangeServer {
  const pairing::Store* Store = nullptr;
  const identity::NodeIdentity* HubIdentity = nullptr;
  IssueFunc Issue;
  // Called once with the bound "host:port" before any connection is taken.
  std::function<base::Result<void>(const std::string& boundAddress)> Ready;
  std::string AllowedTokenID;
  std::string RecoveryPairID;
  int MaxConcurrent = 0;                  // 0 or less: 8; at most 32
  std::chrono::nanoseconds Timeout{0};    // 0 or less: 45 s; 1 s..60 s
  bool StopAfterSuccess = false;
  bool RequireSuccess = false;

  // A connection holds its slot unproven until its hello has named its
  // token and nonce; once it has held it past its budget, a waiting
  // connection may take it (the one rule of base/client_hello_gate.hpp).
  // While every slot is taken, further connections wait in the listen
  // backlog rather than being reset, and one whose source is at its cap
  // waits for that source's slot: a free one in the order it came, one
  // given up past its budget newest first; those that have sent their
  // ClientHello go before those that have sent nothing. Running out of
  // descriptors or memory pauses accepting for a moment instead of ending
  // the listener.
  //
  // Serves until `ctx` ends, a success with StopAfterSuccess, or a listener
  // failure; returns only after every exchange in progress has ended.
  //
  // With StopAfterSuccess the listener stops accepting after the first
  // success and aborts the exchanges that have not yet reached their token's
  // consumption; an exchange that has consumed (or is consuming) its token is
  // let finish, so its edge is not left with a spent token and no pair.
  base::Result<void> ListenAndServe(const base::Context& ctx, std::string_view address);
};

}  // namespace korvane::pairing
