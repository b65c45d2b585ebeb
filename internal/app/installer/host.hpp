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
