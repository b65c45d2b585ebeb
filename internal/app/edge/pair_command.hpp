// The edge's pair commands: `pair join` reads a bundle, runs the exchange
// and writes the completed pair; `pair inspect` shows what a bundle holds
// without touching anything.
#pragma once

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/config/config.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/bundle.hpp"
#include "internal/pairing/exchange_messages.hpp"

namespace korvane::app::edge {

// Loads the configuration, reads and verifies the bundle, adopts its signed
// forwarding policy, checks everything the join will need afterwards (the
// carrier layout, the signed endpoint, the removability of --token-file),
// creates the node key when absent, runs the exchange and finishes the pair.
base::Result<void> runPairJoin(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);

// Reads, verifies and prints a bundle; writes nothing, dials nothing.
base::Result<void> runPairInspect(const cli::IO& io, const cli::Command& cmd);

// The bundle from the private --token-file or from one hidden line of
// standard input, verified at the current time. Prints nothing.
base::Result<pairing::BundleClaims> readJoinBundle(const cli::IO& io, const cli::Command& cmd);

// Checks the exchange result against the bundle, then writes in this order:
// join receipt, edge certificate, hub CA, completed pair state; then removes
// --token-file and prints the outcome.
base::Result<void> finishPairJoin(const identity::NodeIdentity& node, const cli::IO& io, const config::Config& cfg,
                                  const pairing::BundleClaims& bundle, const pairing::ExchangeResult& result,
                                  const cli::Command& cmd);

}  // namespace korvane::app::edge
