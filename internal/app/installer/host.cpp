/*
 * Runs the system tools for the installer, judges from systemd's answers whether a unit stays up,
 * and checks what the host must offer. runProgram starts a tool and reports how it ended;
 * runChecked turns a bad ending into an error, and readUnitState parses what runChecked returns.
 * watchStartedUnit reads a unit's state and hands it to watchUnitRun, which waits, reads again and
 * compares the two. The require functions change nothing on the host: they return success or an
 * error that tells the operator what was found.
 */
#include "internal/app/installer/host.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/common/routed_address.hpp"
#include "internal/app/installer/layout.hpp"
#include "internal/base/ip_address.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/runner.hpp"

namespace korvane::app::installer {

namespace {

// This is 4,194,304, applied to standard output and standard error separately.
constexpr std::size_t kOutputLimit = 4 << 20;

// The result of the write is dropped, so a closed or full output does not stop the work being
// announced.
void writeLine(cli::Writer& w, std::string_view prefix, std::string_view text) {
  (void)w.Write(fmt::format("{}{}\n", prefix, text));
}

std::string basename(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void Console::Step(std::string_view text) { writeLine(out_, "==> ", text); }
void Console::Detail(std::string_view text) { writeLine(out_, "    ", text); }
void Console::Warn(std::string_view text) { writeLine(err_, "warning: ", text); }
void Console::Error(std::string_view text) { writeLine(err_, "error: ", text); }

namespace {

// Uses lstat, so a link at `path` is judged as a link and refused even when it points to a
// suitable file. A failure of lstat is reported as not installed, whatever its cause.
base::Result<std::string> rootInstalled(std::string_view path, bool executable) {
  struct stat st {};
  const std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("{} is not installed (run cmake --install first)", path));
  }
  // The mask 022 covers the write bits of group and others: mode 0755 passes, 0775 is refused.
  // Only the owner's execute bit is required, as the owner is root by then.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 022) != 0 ||
      (executable && (st.st_mode & 0100) == 0)) {
    return base::Fail(base::Errorf("{} is not a root-owned {} that only root can change", path,
                                   executable ? "executable" : "file"));
  }
  return p;
}

}  // namespace

base::Result<std::string> trustedProgram(std::string_view path) { return rootInstalled(path, true); }
base::Result<std::string> trustedFile(std::string_view path) { return rootInstalled(path, false); }

base::Result<std::string> trustedSystemctl() {
  auto p = firewall::trustedToolPath("systemctl");
  if (!p) return base::Fail(base::Error("systemctl is not available at a trusted path: this host has no systemd"));
  return p;
}

base::Result<std::string> trustedSystemdRun() {
  auto p = firewall::trustedToolPath("systemd-run");
  if (!p) return base::Fail(base::Error("systemd-run is not available at a trusted path: this host has no systemd"));
  return p;
}

base::Result<base::ProcessResult> runProgram(const base::Context& ctx, const std::string& path,
                                             const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  base::ProcessSpec spec;
  spec.Path = path;
  spec.Args = args;
  // The child gets this fixed environment and not the installer's own, so the caller's variables
  // do not affect what the tool does.
  spec.Env = firewall::trustedToolEnvironment();
  spec.Timeout = timeout;
  spec.StdoutLimit = kOutputLimit;
  spec.StderrLimit = kOutputLimit;
  return base::RunProcess(ctx, spec);
}

std::string describeEnding(const base::ProcessResult& r) {
  // The order decides which cause is named: a time limit or an interruption is reported as such
  // even if the result also carries a signal or an exit code.
  if (r.TimedOut) return "timed out";
  if (r.Canceled) return "interrupted";
  if (r.Signal != 0) return fmt::format("killed by signal {}", r.Signal);
  return fmt::format("exit status {}", r.ExitCode);
}

base::Result<std::string> runChecked(const base::Context& ctx, const std::string& path,
                                     const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto r = runProgram(ctx, path, args, timeout);
  if (!r) return base::Fail(r.error());
  if (r->Succeeded()) return std::move(r->Stdout);
  std::string what = basename(path);
  // Only the first argument is named, which for systemctl is the verb, so the message starts like
  // "systemctl show".
  if (!args.empty()) what += " " + args.front();
  std::string said(base::TrimSpace(r->Stderr));
  // Some tools explain a failure on standard output, so that is used when standard error is blank.
  if (said.empty()) said = std::string(base::TrimSpace(r->Stdout));
  if (said.empty()) return base::Fail(base::Errorf("{}: {}", what, describeEnding(*r)));
  return base::Fail(base::Errorf("{}: {}: {}", what, describeEnding(*r), said));
}

bool pause(const base::Context& ctx, std::chrono::milliseconds d) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.Err()) return false;
    // Sleeps in slices of at most 50 ms so that a cancelled context is noticed soon: a wait of 3 s
    // looks at it about 60 times. A wait shorter than a slice sleeps only its own length.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 50ms));
  }
  return !ctx.Err();
}

std::string whereToLook(std::string_view unit) {
  return fmt::format("see systemctl status {} and journalctl -u {}", unit, unit);
}

std::string UnitState::Describe() const {
  std::string text = ActiveState.empty() ? "in no known state" : ActiveState;
  if (!SubState.empty()) text += " (" + SubState + ")";
  // The status field holds an exit status or a signal number depending on the code, hence the two
  // wordings: code 1 with status 1 gives "exited with status 1", code 2 with status 9 gives
  // "killed by signal 9". With another code, or none, nothing is added.
  if (ExecMainCode == "1") {
    text += ", its main process exited with status " + ExecMainStatus;
  } else if (ExecMainCode == "2" || ExecMainCode == "3") {
    text += ", its main process was killed by signal " + ExecMainStatus;
  }
  return text;
}

base::Result<UnitState> readUnitState(const base::Context& ctx, const std::string& systemctl, const std::string& unit) {
  auto shown = runChecked(
      ctx, systemctl,
      {"show", "--property=ActiveState,SubState,InvocationID,NRestarts,ExecMainCode,ExecMainStatus", unit}, kToolTime);
  if (!shown) return base::Fail(shown.error());
  // One "Name=value" line per property, in systemd's own order.
  std::map<std::string, std::string, std::less<>> values;
  std::istringstream lines(*shown);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may contain further ones. Lines without '=' are skipped.
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Values are looked up by name, so the order of the lines does not matter. A property that was
  // not printed becomes an empty string.
  UnitState state{values["ActiveState"], values["SubState"],    values["InvocationID"],
                  values["NRestarts"],   values["ExecMainCode"], values["ExecMainStatus"]};
  // Without this check an unreadable answer would look like a unit that is merely not active.
  if (state.ActiveState.empty()) {
    return base::Fail(base::Errorf("systemctl show {} gave no ActiveState: {}", unit, base::TrimSpace(*shown)));
  }
  return state;
}

std::chrono::milliseconds serveSettle() {
  const std::chrono::milliseconds longest = kServeSettle;
  const char* asked = std::getenv("KORVANE_INSTALL_SERVE_SETTLE_MS");
  if (asked == nullptr) return longest;
  std::int64_t ms = 0;
  const std::string_view text(asked);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text has to be a number: "500ms" stops at the 'm' and is ignored, as are an empty
  // value and a negative one. With the limit of 3000, "0" and "3000" are accepted and "3001" is
  // not, so the variable can shorten the watch but not lengthen it.
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0 || ms > longest.count()) return longest;
  return std::chrono::milliseconds(ms);
}

std::string describeSettle(std::chrono::milliseconds settle) {
  // The general format drops trailing zeros: 3000 gives "3 s" and 1500 gives "1.5 s".
  return fmt::format("{:g} s", static_cast<double>(settle.count()) / 1000.0);
}

base::Result<void> watchStartedUnit(const base::Context& ctx, const std::string& systemctl, const std::string& unit,
                                    std::chrono::milliseconds settle) {
  auto started = readUnitState(ctx, systemctl, unit);
  if (!started) return base::Fail(started.error());
  // Anything but "active" fails at once, "activating" included, so a unit that is still coming up
  // is not waited for here.
  if (!started->Active()) {
    return base::Fail(
        base::Errorf("{} is {} right after its start; {}", unit, started->Describe(), whereToLook(unit)));
  }
  return watchUnitRun(ctx, systemctl, unit, *started, settle);
}

base::Result<void> watchUnitRun(const base::Context& ctx, const std::string& systemctl, const std::string& unit,
                                const UnitState& started, std::chrono::milliseconds settle) {
  // An interrupted wait proves nothing about the unit, so it is an error and the state is not read
  // again.
  if (!pause(ctx, settle)) return base::Fail(base::Error("interrupted"));
  auto later = readUnitState(ctx, systemctl, unit);
  if (!later) return base::Fail(later.error());
  // Tested before the comparison of runs, so a unit that is down is reported with its state and
  // the way its process ended.
  if (!later->Active()) {
    return base::Fail(base::Errorf("{} stopped within {} of its start: it is {}; {}", unit, describeSettle(settle),
                                   later->Describe(), whereToLook(unit)));
  }
  // Being active is not enough: a service that died and was restarted during the wait is active
  // again, but its invocation ID or restart count differs from that in `started`.
  if (!later->SameRun(started)) {
    return base::Fail(base::Errorf("{} stopped within {} of its start, and systemd started it again; {}", unit,
                                   describeSettle(settle), whereToLook(unit)));
  }
  return {};
}

namespace {

// The public IPv4 addresses assigned on this host's interfaces, as
// "address (on interface)".
std::vector<std::string> assignedPublicIPv4() {
  std::vector<std::string> found;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return found;
  for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer has to be tested before
    // the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    base::IPAddress ip;
    ip.v4 = true;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // s_addr is in network byte order, so its four bytes can be copied as they are, first octet
    // first.
    std::memcpy(ip.bytes.data(), &in->sin_addr.s_addr, 4);
    if (!base::IsSafePublicIPv4(ip, true)) continue;
    const std::string entry = fmt::format("{} (on {})", ip.String(), a->ifa_name);
    // The entry includes the interface name, so one address on two interfaces is listed twice,
    // while an exact repeat is dropped.
    if (std::find(found.begin(), found.end(), entry) == found.end()) found.push_back(entry);
  }
  ::freeifaddrs(all);
  return found;
}

// The kernel's route toward the probe address, as ip prints it, on one line.
struct RouteSeen {
  std::string Text;      // empty when ip could not show it
  std::string Via, Dev;  // its gateway and device, when it names them
};

RouteSeen routeTowardInternet(const base::Context& ctx) {
  RouteSeen seen;
  const auto shown = firewall::trustedOutput(ctx, "ip", {"-4", "route", "get", std::string(common::kRoutedProbeAddress)});
  // The route only enriches an error message, so a failing ip command leaves the fields empty and
  // is not an error itself.
  if (shown.Err) return seen;
  std::istringstream first(shown.Output.substr(0, shown.Output.find('\n')));
  std::vector<std::string> words;
  for (std::string w; first >> w;) words.push_back(w);
  // Each keyword is followed by its value: "via G dev eth0" sets Via to G and Dev to eth0. The
  // bound i + 1 keeps a keyword at the very end from reading past the list, and a directly
  // attached route has no "via", so Via stays empty.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "via") seen.Via = words[i + 1];
    if (words[i] == "dev") seen.Dev = words[i + 1];
  }
  seen.Text = fmt::format("{}", fmt::join(words, " "));
  return seen;
}

}  // namespace

base::Result<void> requireRoutedPublicIPv4(const base::Context& ctx) {
  constexpr std::string_view need =
      "full-port forwarding takes its traffic on the address this host's route toward the internet leaves from, "
      "and korvane-hub network apply refuses it unless that is a public IPv4 assigned on this host";
  auto routed = common::routedLocalIPv4();
  if (!routed) {
    return base::Fail(base::Errorf("{}; this host has no IPv4 route toward the internet ({}): add one that leaves "
                                   "from its public IPv4; nothing was changed",
                                   need, routed.error().Message()));
  }
  auto ip = base::ParseIP(routed->ip.to_string());
  // The check is decided here. What follows only collects details for the error, so the ip command
  // and the interface list are not needed on a host that passes.
  if (ip && base::IsSafePublicIPv4(ip->Unmap(), true)) return {};
  const std::string address = routed->ip.to_string();
  const RouteSeen route = routeTowardInternet(ctx);
  const std::string from =
      route.Text.empty()
          ? fmt::format("the route toward the internet leaves from {}", address)
          : fmt::format("the route toward the internet (ip -4 route get {}: {}) leaves from {}",
                        common::kRoutedProbeAddress, route.Text, address);
  const std::vector<std::string> assigned = assignedPublicIPv4();
  std::string change;
  if (assigned.empty()) {
    change = "no public IPv4 is assigned on this host: behind a 1:1 NAT or a provider's NAT the public address is "
             "not on the host, and full-port forwarding cannot work there (forwarding.mode \"explicit\" or \"range\" "
             "can)";
  } else {
    // Entries read "address (on interface)", so cutting at the first space leaves the bare
    // address. With several addresses the example uses the first, while the message lists them
    // all.
    const std::string first = assigned.front().substr(0, assigned.front().find(' '));
    std::string example = "ip route replace default";
    // Gateway and device are added only when known. With G and eth0 the advice reads "ip route
    // replace default via G dev eth0 src" and the address; without them it goes straight from
    // "default" to "src".
    if (!route.Via.empty()) example += " via " + route.Via;
    if (!route.Dev.empty()) example += " dev " + route.Dev;
    change = fmt::format("{} {} assigned on this host: make that route leave from it ({} src {}, and the same in the "
                         "host's network configuration so that it lasts)",
                         fmt::join(assigned, ", "), assigned.size() == 1 ? "is" : "are", example, first);
  }
  return base::Fail(base::Errorf("{}; {}, which is not a public IPv4; {}; nothing was changed", need, from, change));
}

base::Result<void> requireRoot(std::string_view program) {
  // Tests the effective user, so a program started through sudo passes.
  if (::geteuid() != 0) return base::Fail(base::Errorf("{} must run as root (sudo {})", program, program));
  return {};
}

bool systemdRunning() {
  struct stat st {};
  // lstat does not follow a link, so only a real directory at this path counts as a running
  // systemd.
  return ::lstat(std::string(kRunningSystemd).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<void> requireRunningSystemd(std::string_view program) {
  if (systemdRunning()) return {};
  return base::Fail(base::Errorf(
      "systemd is not running on this host ({} is missing), and {} works through it: nothing was changed",
      kRunningSystemd, program));
}

// A missing path, a link, another owner and a write bit for group or others all give the same
// error. The group itself is not compared, unlike in rootInstalled.
base::Result<void> requireRootOnlyDirectory(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return base::Fail(base::Errorf("{} is not a root-owned directory that only root can change", path));
  }
  return {};
}

// The same rule for a regular file: mode 0640 passes whatever the group, 0660 is refused because
// the group could write.
base::Result<void> requireRootOnlyFile(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return base::Fail(base::Errorf("{} is not a root-owned file that only root can change", path));
  }
  return {};
}

}  // namespace korvane::app::installer
