// The edge's half of the pairing exchange: dial the hub's temporary pairing
// listener named in the bundle, pin its temporary certificate and hub key,
// prove the bundle secret and the edge node key, and take home the issued
// pair ID and edge carrier certificate.
#pragma once

#include <chrono>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/bundle.hpp"
#include "internal/pairing/exchange_messages.hpp"
#include "internal/pairing/proof.hpp"
#include "internal/pairing/recovery.hpp"

namespace korvane::app::edge {

inline constexpr std::chrono::seconds kDefaultJoinTimeout{45};

// A plain join. `timeout` 0 or less means 45 s; else 1 s..60 s. It bounds
// the dial and the whole exchange.
base::Result<pairing::ExchangeResult> Join(const base::Context& ctx, const identity::NodeIdentity* node,
                                           const pairing::BundleClaims& claims, std::chrono::nanoseconds timeout);

// A recovery join: the node must be the edge the recovery claims name.
base::Result<pairing::ExchangeResult> JoinRecovery(const base::Context& ctx, const identity::NodeIdentity* node,
                                                   const pairing::RecoveryClaims& claims,
                                                   std::chrono::nanoseconds timeout);

}  // namespace korvane::app::edge
