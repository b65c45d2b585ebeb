// The command runner of korvane-hub: parses the command line with the hub
// grammar, dispatches the command and turns its result into the exit code.
#pragma once

#include <span>
#include <string>

#include "internal/base/context.hpp"
#include "internal/cli/io.hpp"

namespace korvane::app::hub {

// `ctx` is the root context (ended by SIGINT/SIGTERM); `args` are the
// arguments after the program name. Missing streams are replaced (empty
// input, discarded output). Returns 0, 1 or 2.
int Run(const base::Context& ctx, std::span<const std::string> args, cli::Reader* in, cli::Writer* out,
        cli::Writer* err);

}  // namespace korvane::app::hub
