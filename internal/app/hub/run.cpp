/*
 * Takes one hub command line from arguments to exit code: parse, look up the route, run its
 * handler. All three ways out pass through WriteCommandError, which gets the language and cancel
 * policy that are known by then.
 */
#include "internal/app/hub/run.hpp"

#include "internal/app/common/commands.hpp"
#include "internal/app/hub/dispatch.hpp"
#include "internal/cli/command.hpp"

namespace korvane::app::hub {

int Run(const base::Context& ctx, std::span<const std::string> args, cli::Reader* in, cli::Writer* out,
        cli::Writer* err) {
  const cli::IO io = cli::IO{in, out, err}.Normalize();
  auto cmd = cli::Parse(cli::kRoleHub, args);
  if (!cmd) {
    // No language has been parsed yet, so misuse is answered in English.
    return common::WriteCommandError(cli::kRoleHub, io, cmd.error(), true, "en", common::CancelPolicy::Failure);
  }
  const Route* route = findRoute(cmd->Name);
  // The grammar accepted the command but the table has no entry for it, so this is not reported as
  // misuse.
  if (route == nullptr) {
    return common::WriteCommandError(cli::kRoleHub, io, ErrCommandNotImplemented, false, cmd->Lang,
                                     common::CancelPolicy::Failure);
  }
  auto result = route->handler(ctx, io, *cmd);
  std::optional<base::Error> failure;
  if (!result) failure = result.error();
  // An empty failure means success.
  return common::WriteCommandError(cli::kRoleHub, io, failure, false, cmd->Lang,
                                   common::CancelPolicyFor(cmd->Name));
}

}  // namespace korvane::app::hub
