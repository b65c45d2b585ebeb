// `korvane-edge six-to-four <phase>`: the edge as participant of the six-four
// transaction. It reports its pair context, verifies the hub's Prepare and
// Decision, signs its PreparedYes vote and, from the final receipt of the
// local six-four helper, its Ack. Every token it accepts or signs is made
// durable before its output is written; a vote or Ack already durable is
// printed again, never signed a second time.
#pragma once

#include <functional>
#include <optional>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/sixfour/values.hpp"
#include "internal/transport/carrier.hpp"

namespace korvane::app::edge {

// What a phase takes from its surroundings; tests replace them.
struct edgeSixFourEnvironment {
  // The local address of the route toward the outside; empty: the probe.
  std::function<base::Result<transport::NetAddr>()> Source;
  std::optional<sixfour::Time> Now;  // the phase's one current time; empty: the clock
};

// Runs the phase named by `cmd.Name` ("sixfour-context", ...). `ctx` ends a
// phase that waits for the journal lock.
base::Result<void> runEdgeSixFour(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                  const edgeSixFourEnvironment& env = {});

}  // namespace korvane::app::edge
