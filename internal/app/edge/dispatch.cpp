/*
 * Maps each edge command name to the function that runs it. The handlers share one signature
 * (context, streams, parsed command), so a caller looks a name up with findRoute and calls what it
 * finds without knowing the command. A handler does no work of its own beyond picking fields from
 * the command, adding the edge role or another fixed argument, and passing the callee's result
 * back unchanged. The table is a compile-time constant with static storage, so the pointers and
 * spans handed out stay valid for the whole run and need no lock.
 */
#include "internal/app/edge/dispatch.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "internal/app/common/commands.hpp"
#include "internal/app/common/full_port_plan.hpp"
#include "internal/app/common/menu.hpp"
#include "internal/app/common/runtime_status.hpp"
#include "internal/app/edge/doctor.hpp"
#include "internal/app/edge/pair_command.hpp"
#include "internal/app/edge/sixfour_commands.hpp"
#include "internal/app/edge/pair_recovery.hpp"
#include "internal/app/edge/serve.hpp"
#include "internal/cli/text.hpp"

namespace korvane::app::edge {

const base::Error ErrCommandNotImplemented("edge app: command is not implemented");

namespace {

// Handed to the shared commands, which take the role as an argument and so learn here which side
// they run for.
constexpr cli::Role kRole = cli::kRoleEdge;

base::Result<void> runHelp(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  return io.Out->Write(cli::Usage(kRole, cmd.Lang));
}

base::Result<void> runVersion(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  return common::PrintVersion(kRole, cmd.JSON, *io.Out);
}

base::Result<void> runConfigValidate(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  return common::ValidateConfig(cmd.ConfigPath, kRole, cmd.Lang, cmd.JSON, *io.Out);
}

base::Result<void> runPlanFullPort(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  // The clock is read once here and passed down as an argument. The cast is needed because the
  // tick of system_clock differs between standard libraries, while the plan takes nanoseconds
  // since the epoch.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return common::PrintFullPortPlan(cmd.ConfigPath, kRole, cmd.IPv6, cmd.JSON, *io.Out, firewall::Time(now.time_since_epoch()));
}

base::Result<void> runStatus(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  return common::PrintStatus(cmd.ConfigPath, kRole, cmd.Lang, cmd.JSON, *io.Out);
}

base::Result<void> runDoctorCommand(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  // Binds the loader that reads the real state directory; runDoctor takes it as a parameter so
  // that a test can pass another.
  return runDoctor(io, cmd, loadCompletedPairForDoctor);
}

// EASY runs only on the hub: the edge's menu gets no entry, so its first
// choice points the operator there.
base::Result<void> runInteractive(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  return common::Interactive(kRole, io, cmd.Lang, nullptr);
}

base::Result<void> runServeCommand(const base::Context& ctx, const cli::IO&, const cli::Command& cmd) {
  return runServe(ctx, cmd);
}

base::Result<void> runJoin(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  return runPairJoin(ctx, io, cmd);
}

base::Result<void> runInspect(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  return runPairInspect(io, cmd);
}

// The six-four phases get the root context so that an interrupt ends one
// waiting for another phase's journal lock.
base::Result<void> runSixFour(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  return runEdgeSixFour(ctx, io, cmd);
}

// The array's size is deduced, so a new command needs one more entry and nothing else here. The
// six sixfour names share one handler, which does not receive the route name: the phase can be
// told only from the command itself.
constexpr std::array kRoutes = {
    Route{"help", runHelp},
    Route{"serve", runServeCommand},
    Route{"version", runVersion},
    Route{"config-validate", runConfigValidate},
    Route{"plan-full-port", runPlanFullPort},
    Route{"status", runStatus},
    Route{"doctor", runDoctorCommand},
    Route{"interactive", runInteractive},
    Route{"pair-join", runJoin},
    Route{"pair-inspect", runInspect},
    Route{"sixfour-context", runSixFour},
    Route{"sixfour-verify-prepare", runSixFour},
    Route{"sixfour-sign-prepared", runSixFour},
    Route{"sixfour-verify-decision", runSixFour},
    Route{"sixfour-sign-ack", runSixFour},
    Route{"sixfour-recovery-decision", runSixFour},
    Route{"pair-recover", runPairRecover},
    Route{"pair-recovery-join", runPairRecoveryJoin},
};

}  // namespace

std::span<const Route> dispatchTable() { return kRoutes; }

// Exact, case-sensitive search in table order: "status" finds its route, "Status" gives null.
// Callers must test for null before using the result.
const Route* findRoute(std::string_view name) {
  auto it = std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.name == name; });
  return it == kRoutes.end() ? nullptr : &*it;
}

}  // namespace korvane::app::edge
