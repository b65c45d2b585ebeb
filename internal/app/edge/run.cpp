/*
 * Takes one edge command line from its arguments to an exit code: parse, find the route, call its
 * handler. Each path, success included, ends in WriteCommandError, whose return value is the exit
 * code.
 */
#include "internal/app/edge/run.hpp"

#include "internal/app/common/commands.hpp"
#include "internal/app/edge/dispatch.hpp"
#include "internal/cli/command.hpp"

namespace korvane::app::edge {

int Run(const base::Context& ctx, std::span<const std::string> args, cli::Reader* in, cli::Writer* out,
        cli::Writer* err) {
  const cli::IO io = cli::IO{in, out, err}.Normalize();
  auto cmd = cli::Parse(cli::kRoleEdge, args);
  if (!cmd) {
    // No language has been parsed yet, so misuse is answered in English.
    return common::WriteCommandError(cli::kRoleEdge, io, cmd.error(), true, "en", common::CancelPolicy::Failure);
  }
  const Route* route = findRoute(cmd->Name);
  if (route == nullptr) {
    return common::WriteCommandError(cli::kRoleEdge, io, ErrCommandNotImplemented, false, cmd->Lang,
                                     common::CancelPolicy::Failure);
  }
  auto result = route->handler(ctx, io, *cmd);
  std::optional<base::Error> failure;
  // Left empty on success, so the writer is called either way. Only here does the cancel policy
  // depend on the command.
  if (!result) failure = result.error();
  return common::WriteCommandError(cli::kRoleEdge, io, failure, false, cmd->Lang,
                                   common::CancelPolicyFor(cmd->Name));
}

}  // namespace korvane::app::edge
