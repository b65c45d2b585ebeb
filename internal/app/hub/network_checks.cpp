/*
 * Ties a hub network command to the systemd unit meant to run it, by comparing the INVOCATION_ID
 * variable, systemctl's answers and the process's own control group. Both unit checks resolve the
 * systemctl path before asking it about a unit and read /proc/self/cgroup last; the first step
 * that fails decides which error comes back. A further check pairs a pid with its start time, so
 * that a reused pid does not pass for the earlier process. No results are cached, so a repeated
 * call looks at the system afresh.
 */
#include "internal/app/hub/network_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/context.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/rollback_clock.hpp"
#include "internal/firewall/runner.hpp"

namespace korvane::app::hub {
namespace {

const base::Error ErrNotRoot("hub app: network transaction commands require root");
const base::Error ErrNoSystemctl("hub app: trusted systemctl is unavailable for network rollback ownership");
const base::Error ErrWatchdogInactive("hub app: independent network rollback watchdog is not active");
const base::Error ErrApplyInvocation("hub app: network apply is not running in a systemd-owned bounded invocation");
const base::Error ErrApplyUnitInactive("hub app: bounded network apply unit is not active");
const base::Error ErrApplyCgroupUnreadable("hub app: cannot verify bounded network apply cgroup");
const base::Error ErrApplyCgroup("hub app: network apply cgroup does not match its exact activation generation");
const base::Error ErrRestoreInstance("hub app: network restore requires a guided Hub instance");
const base::Error ErrRestoreInvocation("hub app: network restore is not running in a systemd-owned bounded invocation");
const base::Error ErrRestoreUnit("hub app: network restore does not match the active systemd service invocation");
const base::Error ErrRestoreCgroupUnreadable("hub app: cannot verify bounded network restore cgroup");
const base::Error ErrRestoreCgroup("hub app: network restore cgroup does not match its exact instance");

constexpr std::size_t kMaxProcFileBytes = 65536;

// A process file of 1..65536 bytes; nullopt when it cannot be read, is empty or is longer.
std::optional<std::string> readProcFile(const std::string& path) {
  auto text = firewall::readBoundedFile(path.c_str(), kMaxProcFileBytes);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<void> requireNetworkRoot() {
  if (::geteuid() != 0) return base::Fail(ErrNotRoot);
  return {};
}

base::Result<std::string> trustedSystemctlPath() {
  constexpr const char* path = "/usr/bin/systemctl";
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails S_ISREG even when its
  // target would pass. The mask 022 picks the write bits of group and others: 0755 & 022 is 0 and
  // passes, 0775 & 022 is 020 and is refused.
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 || st.st_uid != 0 || st.st_gid != 0 ||
      st.st_nlink != 1) {
    return base::Fail(ErrNoSystemctl);
  }
  return std::string(path);
}

SystemctlRun runSystemctl(const std::string& path, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.Path = path;
  spec.Args = args;
  spec.Env = firewall::trustedToolEnvironment();
  // A service manager that does not answer must not hold the command (and
  // the network mutation lock it may hold) forever.
  spec.Timeout = kSystemctlTimeLimit;
  spec.StdoutLimit = 4096;
  spec.StderrLimit = 0;
  // The background context means that cancelling the command does not reach this run; the time
  // limit set above is what bounds it.
  auto r = base::RunProcess(base::Context::Background(), spec);
  // A run that yields no result looks the same to callers as one that exited non-zero, so they
  // need to test Succeeded alone.
  if (!r) return {};
  return SystemctlRun{r->Succeeded(), r->Stdout};
}

std::optional<std::string> invocationID() {
  const char* raw = std::getenv("INVOCATION_ID");
  if (raw == nullptr) return std::nullopt;
  // Lower-casing comes before the hexadecimal test, so upper-case digits are accepted, and the
  // restore check can compare the result with systemctl's answer after lower-casing that too.
  std::string id = base::ToLowerASCII(base::TrimSpace(raw));
  if (id.size() != 32 || !isLowerHex(id)) return std::nullopt;
  return id;
}

// Splits a line at its first two colons and compares the whole remainder. In
// "1:name=systemd:/system.slice/x.service" the colons are at 1 and 14, which leaves
// "/system.slice/x.service". Equality rather than a prefix test keeps a child group such as
// ".../x.service/sub" from matching. One matching line is enough; lines with fewer than two colons
// are skipped.
bool cgroupTextMatches(std::string_view text, std::string_view group) {
  text = base::TrimSpace(text);
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    auto first = line.find(':');
    if (first != std::string_view::npos) {
      auto second = line.find(':', first + 1);
      if (second != std::string_view::npos && line.substr(second + 1) == group) return true;
    }
    if (nl == std::string_view::npos) return false;
    text.remove_prefix(nl + 1);
  }
}

base::Result<void> requireActiveNetworkWatchdog(std::string_view nodeName, std::string_view generation, bool apply) {
  auto systemctl = trustedSystemctlPath();
  if (!systemctl) return base::Fail(systemctl.error());
  const std::string watchdog = "korvane-network-watch@" + std::string(nodeName) + ".timer";
  if (!runSystemctl(*systemctl, {"is-active", "--quiet", watchdog}).Succeeded) return base::Fail(ErrWatchdogInactive);
  // Without `apply` the timer is the whole check, and `generation` is not looked at.
  if (!apply) return {};
  if (!invocationID()) return base::Fail(ErrApplyInvocation);
  const std::string unit = "korvane-network-apply-" + std::string(generation) + ".service";
  if (!runSystemctl(*systemctl, {"is-active", "--quiet", unit}).Succeeded) return base::Fail(ErrApplyUnitInactive);
  auto cgroup = readProcFile("/proc/self/cgroup");
  if (!cgroup) return base::Fail(ErrApplyCgroupUnreadable);
  // is-active shows that the unit runs, not that this process belongs to it; the control group
  // supplies that link.
  if (!cgroupTextMatches(*cgroup, "/system.slice/" + unit)) return base::Fail(ErrApplyCgroup);
  return {};
}

base::Result<void> requireNetworkRestoreInvocation(std::string_view nodeName) {
  if (!nodeName.starts_with("hub-") || nodeName.size() <= 4) return base::Fail(ErrRestoreInstance);
  auto id = invocationID();
  if (!id) return base::Fail(ErrRestoreInvocation);
  const std::string unit = "korvane-network-restore@" + std::string(nodeName.substr(4)) + ".service";
  auto systemctl = trustedSystemctlPath();
  if (!systemctl) return base::Fail(systemctl.error());
  auto shown = runSystemctl(*systemctl, {"show", "--property=InvocationID", "--value", unit});
  // An empty answer cannot match, because the id is known to have 32 characters here.
  if (!shown.Succeeded || base::ToLowerASCII(base::TrimSpace(shown.Stdout)) != *id) return base::Fail(ErrRestoreUnit);
  auto cgroup = readProcFile("/proc/self/cgroup");
  if (!cgroup) return base::Fail(ErrRestoreCgroupUnreadable);
  if (!cgroupTextMatches(*cgroup, "/system.slice/" + unit)) return base::Fail(ErrRestoreCgroup);
  return {};
}

bool installerProcessMatches(std::int64_t pid, std::string_view start) {
  if (pid <= 0 || start.empty()) return false;
  auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name stands in parentheses and may itself contain spaces and ')', so parsing
  // starts after the last one.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSpace(rest[i])) ++i;
    std::size_t b = i;
    while (i < rest.size() && !isSpace(rest[i])) ++i;
    if (i > b) fields.push_back(rest.substr(b, i - b));
  }
  // The first token after the name is field 3 of the stat line, so field 22 is at index 19 and 20
  // tokens are needed. UINT64_MAX has 20 digits, hence the limit on `start`.
  if (fields.size() < 20 || start.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : start) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly UINT64_MAX and passes; for 6 the limit drops to 1844674407370955160 and the
    // text is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // The parsed number serves only to validate `start`. The comparison is on text, so a leading
  // zero makes an equal number differ.
  return fields[19] == start;
}

}  // namespace korvane::app::hub
