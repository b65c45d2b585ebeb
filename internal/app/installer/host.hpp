// The installer's and uninstaller's hands on the host: announced steps and
// the programs they run (systemctl, systemd-run, the installed korvane-hub).
// Every program is started by absolute path with the fixed tool environment
// and a time limit; its own words come back in the error when it fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/cli/io.hpp"

namespace korvane::app::installer {

// How long any one system tool the installer runs may take.
inline constexpr std::chrono::milliseconds kToolTime{std::chrono::seconds(60)};

// Step lines go to the output as each step starts ("==> ..."); details under
// them are indented; warnings and errors go to the error stream.
class Console {
 public:
  Console(cli::Writer& out, cli::Writer& err) : out_(out), err_(err) {}
  void Step(std::string_view text);
  void Detail(std::string_view text);
  void Warn(std::string_view text);
  void Error(std::string_view text);
  cli::Writer& Out() { return out_; }

 private:
  cli::Writer& out_;
  cli::Writer& err_;
};

// The program at `path` if it is one root installed: a regular file (not a
// link) owned by root:root and writable by nobody else.
base::Result<std::string> trustedProgram(std::string_view path);
// The same for a file that is read, not run (no execute bit needed).
base::Result<std::string> trustedFile(std::string_view path);
// systemctl and systemd-run at their trusted system paths.
base::Result<std::string> trustedSystemctl();
base::Result<std::string> trustedSystemdRun();

// Runs `path args...` and reports how it ended. A program that could not be
// started is the error; any ending (exit status, signal, time limit) is in
// the result.
base::Result<base::ProcessResult> runProgram(const base::Context& ctx, const std::string& path,
                                             const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// runProgram that must exit 0; otherwise "<program> <first arg>: <how it ended>: <its error output>".
base::Result<std::string> runChecked(const base::Context& ctx, const std::string& path,
                                     const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// How a finished program ended, for messages: "exit status 1", "killed by signal 9", "timed out".
std::string describeEnding(const base::ProcessResult& r);

// Waits `d` unless the context ends first; false when it ended.
bool pause(const base::Context& ctx, std::chrono::milliseconds d);

// Where an operator reads why a unit stopped.
std::string whereToLook(std::string_view unit);

// A unit as `systemctl show` reads it.
struct UnitState {
  std::string ActiveState, SubState;
  // Which run of the unit this is: systemd gives every start its own
  // invocation ID and counts the restarts it makes itself after a failure.
  std::string InvocationID, NRestarts;
  // How its main process ended, once one has: the kind (1 exited, 2 killed,
  // 3 dumped core) and the exit status or signal.
  std::string ExecMainCode, ExecMainStatus;

  bool Active() const { return ActiveState == "active"; }
  // No run of it goes on or is being started: ended, failed, or waiting to
  // be started again after its main process died.
  bool Stopped() const {
    return ActiveState == "inactive" || ActiveState == "failed" || ActiveState == "deactivating" ||
           (ActiveState == "activating" && SubState == "auto-restart");
  }
  bool SameRun(const UnitState& other) const {
    return InvocationID == other.InvocationID && NRestarts == other.NRestarts;
  }
  // "activating (auto-restart), its main process exited with status 1".
  std::string Describe() const;
};
base::Result<UnitState> readUnitState(const base::Context& ctx, const std::string& systemctl, const std::string& unit);

// How long a serve unit must keep running after its (re)start before it
// counts as started: its start-up checks fail well within it.
inline constexpr std::chrono::seconds kServeSettle{3};

// kServeSettle, or a shorter watch in milliseconds from
// KORVANE_INSTALL_SERVE_SETTLE_MS: the installer's own tests run hundreds of
// updates and rollbacks against a stand-in service manager whose serve dies
// on cue, not on a clock. A value that is not a number, or is longer than
// kServeSettle, is ignored.
std::chrono::milliseconds serveSettle();

// "3 s", "0.05 s".
std::string describeSettle(std::chrono::milliseconds settle);

// The unit, just (re)started, must be running and still be that same run
// `settle` later. systemctl restart returns as soon as a Type=simple service
// is forked, so is-active says "active" even for a serve that exits a moment
// later (and that systemd then restarts after RestartSec).
base::Result<void> watchStartedUnit(const base::Context& ctx, const std::string& systemctl, const std::string& unit,
                                    std::chrono::milliseconds settle);

// The run `started` (a state read while the unit was active) must still be
// the unit's run, active, `settle` from now: the second half of
// watchStartedUnit, for a caller that has already seen the run come up.
base::Result<void> watchUnitRun(const base::Context& ctx, const std::string& systemctl, const std::string& unit,
                                const UnitState& started, std::chrono::milliseconds settle);

// Full-port forwarding takes traffic on the address this host's route
// toward the internet leaves from, and korvane-hub refuses to apply it
// unless that address is a public IPv4: the same routed-address lookup and
// rule, run before anything is changed, with what was found (the address
// and the route) and what to change.
base::Result<void> requireRoutedPublicIPv4(const base::Context& ctx);

// The effective user must be root.
base::Result<void> requireRoot(std::string_view program);

// systemd must be running as the service manager: without it no unit can
// be started, and a mode that ends by starting one must not begin.
bool systemdRunning();
base::Result<void> requireRunningSystemd(std::string_view program);

// `path` may be trusted as root's: a directory that only root can change,
// or a regular file (not a link) owned by root and writable by nobody else.
base::Result<void> requireRootOnlyDirectory(std::string_view path);
base::Result<void> requireRootOnlyFile(std::string_view path);

}  // namespace korvane::app::installer
