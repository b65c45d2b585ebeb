// Running a child program with a time limit and bounded output capture.
//
// Every program the hub starts (nft, ip, systemctl, ssh, ...) goes through
// RunProcess, so that no caller can forget a time limit, leak a descriptor
// into the child, or let a chatty child grow memory without bound.
//
// The child:
//   - is started from an absolute path, never looked up on a search path;
//   - gets exactly the environment it is given, nothing inherited;
//   - runs in its own process group, so a time limit reaches whatever it
//     started too (SIGTERM to the group, SIGKILL a second later);
//   - has SIGPIPE and every other signal at its default disposition and an
//     empty signal mask, whatever the caller set;
//   - inherits no descriptor but its standard input, output and error;
//   - reads its standard input from the given bytes or from /dev/null.
// The caller blocks until the child has been reaped; reading its output
// stops a bounded time after that even if a grandchild still holds the
// pipes (the rest of the group is then killed).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace korvane::base {

// How long a child that ignores SIGTERM has before SIGKILL (unless its spec
// says otherwise), and how long the output is still read after the child
// itself has ended.
inline constexpr std::chrono::milliseconds kProcessKillGrace{1000};
inline constexpr std::chrono::milliseconds kProcessDrainAfterExit{250};

struct ProcessSpec {
  std::string Path;                   // absolute path, started as is
  std::vector<std::string> Args;      // arguments after the program name
  std::vector<std::string> Env;       // the child's whole environment, "NAME=value"
  std::optional<std::string> Stdin;   // written to standard input, then closed; nullopt: /dev/null
  std::chrono::milliseconds Timeout{0};  // > 0
  std::size_t StdoutLimit = 0;        // bytes of standard output kept (the rest is read and dropped)
  std::size_t StderrLimit = 0;        // bytes of standard error kept
  bool MergeOutput = false;           // both streams into Stdout in arrival order, each within its own limit
  std::chrono::milliseconds KillGrace = kProcessKillGrace;  // after SIGTERM, before SIGKILL
};

struct ProcessResult {
  int ExitCode = -1;      // -1 unless the child exited normally
  int Signal = 0;         // the signal that ended it, else 0
  bool TimedOut = false;  // ended by the time limit
  bool Canceled = false;  // ended because the context ended
  std::string Stdout, Stderr;                    // what was kept
  std::size_t StdoutBytes = 0, StderrBytes = 0;  // what the child wrote in all

  bool Succeeded() const { return ExitCode == 0 && !TimedOut && !Canceled; }
};

// Runs the program described by `spec` and waits for it. Fails only when the
// spec is invalid or the child could not be started ("start <path>: <reason>");
// a non-zero exit, a signal, the time limit and the context's end are all
// reported in the result.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec);

}  // namespace korvane::base
