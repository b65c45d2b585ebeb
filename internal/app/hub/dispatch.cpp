/*
 * Maps a command name to the hub function that runs it. findRoute gives the row for a name, and
 * its handler is called with the root context, the streams and the parsed command. Short wrappers
 * here add the hub role or leave out the context before they hand over to shared code, while other
 * rows point straight at the hub's own commands. The interactive menu comes back into the same
 * table to start its easy entry.
 */
#include "internal/app/hub/dispatch.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "internal/app/common/commands.hpp"
#include "internal/app/common/doctor.hpp"
#include "internal/app/common/full_port_plan.hpp"
#include "internal/app/common/menu.hpp"
#include "internal/app/common/runtime_status.hpp"
#include "internal/app/hub/doctor.hpp"
#include "internal/app/hub/easy.hpp"
#include "internal/app/hub/network_commands.hpp"
#include "internal/app/hub/pair_commands.hpp"
#include "internal/app/hub/pair_recovery.hpp"
#include "internal/app/hub/serve.hpp"
#include "internal/app/hub/sixfour_commands.hpp"
#include "internal/cli/text.hpp"

namespace korvane::app::hub {

const base::Error ErrCommandNotImplemented("hub app: command is not implemented");
const base::Error ErrHubDoctorFailed("hub doctor reported failed checks");

namespace {

constexpr cli::Role kRole = cli::kRoleHub;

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
  // The system clock's tick differs between platforms, so the time is brought to nanoseconds
  // before firewall::Time is built from it.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return common::PrintFullPortPlan(cmd.ConfigPath, kRole, cmd.IPv6, cmd.JSON, *io.Out, firewall::Time(now.time_since_epoch()));
}

base::Result<void> runStatus(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  return common::PrintStatus(cmd.ConfigPath, kRole, cmd.Lang, cmd.JSON, *io.Out);
}

// The hub's own checks need a loaded configuration, so they are added only when Diagnose returns
// one, and before printing so that the report shows them. A failed write is returned ahead of the
// health verdict; an unhealthy report is printed first and then becomes ErrHubDoctorFailed.
base::Result<void> runDoctor(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto d = common::Diagnose(cmd.ConfigPath, kRole);
  if (d.Config) {
    addPairPolicyCheck(d.Report, *d.Config);
    addFullPortChangeCheck(ctx, d.Report, *d.Config, kNetworkJournalDirectory);
  }
  if (auto printed = common::PrintDoctor(cmd.Lang, cmd.JSON, *io.Out, d.Report); !printed) return printed;
  if (!d.Report.Healthy) return base::Fail(ErrHubDoctorFailed);
  return {};
}

base::Result<void> runServeCommand(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  return runServe(ctx, io, cmd);
}

// The menu's first item: `easy --dry-run` in the menu's language, parsed
// like a command line so that it meets the same checks.
base::Result<void> runEasyEntry(const base::Context& ctx, const cli::IO& io, std::string_view lang) {
  const std::vector<std::string> args = {"easy", "--dry-run", "--lang", std::string(lang)};
  auto cmd = cli::Parse(kRole, args);
  if (!cmd) return base::Fail(cmd.error());
  // The header declares findRoute, which lets this function search a table that is defined further
  // down and that holds runInteractive itself.
  const Route* easy = findRoute(cmd->Name);
  if (easy == nullptr) return base::Fail(ErrCommandNotImplemented);
  return easy->handler(ctx, io, *cmd);
}

base::Result<void> runInteractive(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  // The callback holds ctx, io and cmd by reference, so it may be called only until runInteractive
  // returns.
  return common::Interactive(kRole, io, cmd.Lang, [&] { return runEasyEntry(ctx, io, cmd.Lang); });
}

// The six-four phases get the root context so that an interrupt ends one
// waiting for another phase's journal lock.
base::Result<void> runSixFour(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  return runHubSixFour(ctx, io, cmd);
}

// The first match wins, so each name must appear once. A handler is not told which row led to it:
// runSixFour serves six rows and runPairRecovery two, and only cmd can tell those commands apart.
constexpr std::array kRoutes = {
    Route{"help", runHelp},
    Route{"version", runVersion},
    Route{"config-validate", runConfigValidate},
    Route{"plan-full-port", runPlanFullPort},
    Route{"status", runStatus},
    Route{"doctor", runDoctor},
    Route{"serve", runServeCommand},
    Route{"network-apply", runNetworkApply},
    Route{"network-commit", runNetworkCommit},
    Route{"network-restore", runNetworkRestore},
    Route{"network-recover", runNetworkRecover},
    Route{"network-expire", runNetworkExpire},
    Route{"network-remove", runNetworkRemove},
    Route{"interactive", runInteractive},
    Route{"easy", runEasy},
    Route{"pair-create", runPairCreate},
    Route{"pair-listen", runPairListen},
    Route{"pair-revoke", runPairRevoke},
    Route{"sixfour-context", runSixFour},
    Route{"sixfour-sign-prepare", runSixFour},
    Route{"sixfour-verify-prepared", runSixFour},
    Route{"sixfour-sign-decision", runSixFour},
    Route{"sixfour-verify-ack", runSixFour},
    Route{"sixfour-recovery-decision", runSixFour},
    Route{"pair-recovery-create", runPairRecovery},
    Route{"pair-recovery-listen", runPairRecovery},
};

}  // namespace

std::span<const Route> dispatchTable() { return kRoutes; }

// The match is exact: "serve" gives its row, while "Serve" or an empty name gives nullptr. The
// pointer refers into kRoutes, which lives as long as the program, so a caller may keep it.
const Route* findRoute(std::string_view name) {
  auto it = std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.name == name; });
  return it == kRoutes.end() ? nullptr : &*it;
}

}  // namespace korvane::app::hub
