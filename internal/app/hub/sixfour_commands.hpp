// `korvane-hub six-to-four <phase>`: the hub as coordinator of the six-four
// transaction. It signs the Prepare and the Decision and verifies the edge's
// PreparedYes vote and Ack; every token it accepts or signs is made durable
// in the phase store before its output file is written, and a rerun with the
// same inputs re-issues the durable token instead of signing again.
#pragma once

#include <optional>

#include "internal/app/hub/local_ipv4.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::app::hub {

// What a phase takes from its surroundings; tests replace them.
struct hubSixFourEnvironment {
  AddressSource Source = routedLocalIPv4;  // the routed local address
  std::optional<sixfour::Time> Now;        // the phase's one current time; empty: the clock
};

// Runs the phase named by `cmd.Name` ("sixfour-context", ...). `ctx` ends a
// phase that waits for the journal lock.
base::Result<void> runHubSixFour(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                 const hubSixFourEnvironment& env = {});

}  // namespace korvane::app::hub
