// The hub's dispatch table: one plain function per command name. A command
// that is not in the table answers ErrCommandNotImplemented.
#pragma once

#include <span>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"

namespace korvane::app::hub {

// "hub app: command is not implemented".
extern const base::Error ErrCommandNotImplemented;
// "hub doctor reported failed checks".
extern const base::Error ErrHubDoctorFailed;

// Every handler gets the root context, the normalised streams and the parsed
// command; handlers that must not watch the root context ignore it.
using Handler = base::Result<void> (*)(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);

struct Route {
  std::string_view name;
  Handler handler;
};

std::span<const Route> dispatchTable();
// The route of `name`, or nullptr.
const Route* findRoute(std::string_view name);

}  // namespace korvane::app::hub
