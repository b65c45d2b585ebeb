// The checks that bind the hub's network commands to root and to the service
// manager's units that the installer sets up around them: an independent
// rollback watchdog timer, a bounded apply service per activation generation
// and a restore service per hub instance. They read only kernel process
// files, INVOCATION_ID and the answers of /usr/bin/systemctl; nothing is
// changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace korvane::app::hub {

// How long one systemctl run may take; a run that is still going then is
// stopped and counts as that check's failure.
inline constexpr std::chrono::seconds kSystemctlTimeLimit{10};

// The effective user must be root: "hub app: network transaction commands require root".
base::Result<void> requireNetworkRoot();

// "/usr/bin/systemctl" when it is a root:root regular file (not a link), not
// group- or other-writable, with one hard link.
base::Result<std::string> trustedSystemctlPath();

// The watchdog timer korvane-network-watch@<node>.timer must be active; with
// `apply`, also the apply unit korvane-network-apply-<generation>.service,
// INVOCATION_ID must be well formed and this process must run in that unit's
// control group.
base::Result<void> requireActiveNetworkWatchdog(std::string_view nodeName, std::string_view generation, bool apply);

// `network restore` must run in korvane-network-restore@<instance>.service
// (instance = node name without "hub-"), whose InvocationID is ours.
base::Result<void> requireNetworkRestoreInvocation(std::string_view nodeName);

// Whether process `pid` is alive and started at `start` (field 22 of its stat
// line, compared as text).
bool installerProcessMatches(std::int64_t pid, std::string_view start);

// INVOCATION_ID trimmed and lower-cased, when it is 32 hexadecimal characters.
std::optional<std::string> invocationID();

// Whether a /proc/<pid>/cgroup text places the process exactly in `group`.
bool cgroupTextMatches(std::string_view text, std::string_view group);

// A systemctl run: succeeded (started, exited 0 within the time limit) and
// what it printed on standard output (standard error is discarded).
struct SystemctlRun {
  bool Succeeded = false;
  std::string Stdout;
};
SystemctlRun runSystemctl(const std::string& path, const std::vector<std::string>& args);

}  // namespace korvane::app::hub
