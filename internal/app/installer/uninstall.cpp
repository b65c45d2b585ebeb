// korvane-uninstall: takes an installed korvane off this host. The network
// state a full-port hub installed goes first whatever the role (`network
// remove`, exact and journaled), then the units, then the programs; while
// the other role stays enabled only this role's own program and units go.
// Configuration and state stay unless --purge. --dry-run lists the same
// actions and runs none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/common/private_files.hpp"
#include "internal/app/installer/files.hpp"
#include "internal/app/installer/host.hpp"
#include "internal/app/installer/layout.hpp"
#include "internal/app/installer/programs.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/config/config.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::app::installer {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUninstallUsage = R"(Usage: korvane-uninstall --role hub|edge [--dry-run] [--purge]

Removes what korvane-install and cmake --install put on this host. Run it as
root. A full-port network change (nft table, policy rule, route), committed
or pending, is removed first with korvane-hub network remove, whatever the
role, once korvane-hub.service is stopped (network remove refuses under a
running serve); then the services are stopped and disabled, the unit files, the
programs and the configuration templates under /usr/local are removed, and
the directories cmake --install made there, once they are empty. While
the other role's service is enabled, only this role's program and units go
(and a full-port change of an enabled hub is not removed with --role edge:
that is refused, changing nothing). Where the other role is installed and
systemctl cannot tell whether its service is enabled, nothing is changed.
Without a running systemd the units are disabled but not stopped. When a
unit cannot be stopped or disabled, nothing after it is removed: the error
names the unit and the command that stops it, and once it is stopped the
same korvane-uninstall finishes the job.

  --role hub|edge   the program this host serves
  --dry-run         list what would be removed, and change nothing
  --purge           also remove the configuration /etc/korvane and the state
                    /var/lib/korvane (kept otherwise), with the 6to4 plans
                    and journals in /var/lib/korvane/6to4: a 6to4 tunnel
                    stays up until ip tunnel del removes it
  -h, --help        this text
)";


struct UninstallOptions {
  std::string Role;
  bool DryRun = false;
  bool Purge = false;
  bool Help = false;
};

base::Result<UninstallOptions> parseUninstall(const std::vector<std::string>& args) {
  UninstallOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "help") {
      o.Help = true;
    } else if (a == "--dry-run") {
      o.DryRun = true;
    } else if (a == "--purge") {
      o.Purge = true;
    } else if (a == "--role" || a.starts_with("--role=")) {
      std::string v;
      if (a == "--role") {
        if (i + 1 >= args.size()) return base::Fail(base::Error("--role needs a value"));
        v = args[++i];
      } else {
        v = a.substr(7);
      }
      if (v != "hub" && v != "edge")
        return base::Fail(base::Errorf("--role must be hub or edge, not {}", base::Quote(v)));
      o.Role = v;
    } else {
      return base::Fail(base::Errorf("unknown argument {}", base::Quote(a)));
    }
  }
  if (!o.Help && o.Role.empty()) return base::Fail(base::Error("--role hub|edge is required"));
  return o;
}

// The hub instances this host knows: the node name of its configuration,
// and every journal and activation left under the state directory.
std::set<std::string> hubNodes() {
  std::set<std::string> nodes;
  if (auto bytes = common::ReadRegularBounded(configPath("hub"), 1 << 20)) {
    if (auto cfg = config::Decode(*bytes); cfg && firewall::isInstanceName(cfg->Node.Name))
      nodes.insert(cfg->Node.Name);
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::string(kNetworkJournalDir), ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".json") && firewall::isInstanceName(name.substr(0, name.size() - 5))) {
      nodes.insert(name.substr(0, name.size() - 5));
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(std::string(kTransactionsDir), ec)) {
    if (firewall::isInstanceName(e.path().filename().string())) nodes.insert(e.path().filename().string());
  }
  return nodes;
}

struct Action {
  std::string What;
  std::function<base::Result<void>()> Run;
  bool StopOnFailure = false;  // what follows must not run without it
  // Set for stopping or disabling a unit: when that fails, the other units
  // are still stopped, and then nothing more is removed, since the unit may
  // go on running the programs and files that would follow (the uninstaller
  // among them, which finishes the job once it is stopped).
  std::string Unit = {};
  std::string ByHand = {};  // the command that stops or disables it by hand
};

base::Result<void> removePath(const std::string& path, bool recursive) {
  std::error_code ec;
  if (recursive) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  if (ec) return base::Fail(base::Errorf("remove {}: {}", path, ec.message()));
  return {};
}

// What belongs to one role alone; every other installed file (the
// installer, the uninstaller, the six-four helper, the templates) serves
// both and goes only with the last role.
bool ownedByRole(std::string_view name, std::string_view role) {
  if (role == "edge") return name == "korvane-edge" || name == "korvane-edge.service";
  return name == "korvane-hub" || name == "korvane-hub.service" || name.starts_with("korvane-network-");
}

// The directories cmake --install recorded as made by it, deepest first,
// but for korvane's own share directory and what is in it, which go whole.
// Only the directories korvane's files go in, and those on the way to
// them, count: the record never names another directory to remove. No
// record (an install made before it was kept): nullopt.
base::Result<std::optional<std::vector<std::string>>> directoriesTheInstallMade() {
  const std::string record(kMadeDirectories);
  auto text = common::ReadRegularBounded(record, 65536);
  if (!text && base::Is(text.error(), common::ErrNotExist)) return std::optional<std::vector<std::string>>();
  if (!text) return base::Fail(base::Errorf("the record {} cannot be read ({})", record, text.error().Message()));
  std::set<std::string> ours;
  for (std::string_view dir : {kProgramDir, kUnitDir, kShareDir}) {
    for (std::filesystem::path p(dir); p.string().size() > kPrefix.size(); p = p.parent_path()) ours.insert(p.string());
  }
  ours.erase(std::string(kShareDir));
  std::vector<std::string> made;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const std::string path = std::string(kPrefix) + "/" + line;
    if (ours.contains(path) && std::find(made.begin(), made.end(), path) == made.end()) made.push_back(path);
  }
  std::sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return std::optional<std::vector<std::string>>(std::move(made));
}

// Why a directory the install made is left alone rather than removed: a
// symbolic link (whose owner chose where it leads) or a file stands at its
// place or on the way to it from the prefix. Empty when it is a directory
// reached without a link, or gone.
std::string notTheMadeDirectory(const std::string& dir) {
  std::filesystem::path at(kPrefix);
  for (const auto& part : std::filesystem::path(dir).lexically_relative(std::string(kPrefix))) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      return fmt::format("{}, a symbolic link where cmake --install made a directory: a link is left alone",
                         at.string());
    }
    if (!S_ISDIR(st.st_mode)) {
      return fmt::format("{}, which is not the directory cmake --install made there: left alone", at.string());
    }
  }
  return {};
}

// Removes each of `dirs` that is still the empty directory the install
// made. Each is reached from the prefix by descriptor without following a
// link, so that no directory elsewhere is removed; one that holds something
// stays, and so does one where a link or a file now stands (or on the way
// to it), each said in `kept`.
base::Result<void> removeMadeDirectories(const std::vector<std::string>& dirs, std::vector<std::string>& kept) {
  for (const std::string& dir : dirs) {
    const std::filesystem::path rel = std::filesystem::path(dir).lexically_relative(std::string(kPrefix));
    base::UniqueFd at(::open(std::string(kPrefix).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.ok()) return base::Fail(base::Errorf("open {}: {}", kPrefix, std::strerror(errno)));
    const std::string last = std::prev(rel.end())->string();
    int err = 0;
    for (auto it = rel.begin(); it != std::prev(rel.end()) && err == 0; ++it) {
      at.reset(::openat(at.get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!at.ok()) err = errno;
    }
    struct stat st {};
    if (err == 0 && ::fstatat(at.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    if (err == 0 && S_ISDIR(st.st_mode) && ::unlinkat(at.get(), last.c_str(), AT_REMOVEDIR) != 0) err = errno;
    if (err == 0 && !S_ISDIR(st.st_mode)) err = ENOTDIR;
    if (err == 0 || err == ENOENT) continue;
    if (err == ENOTEMPTY || err == EEXIST) {
      kept.push_back(dir + ", which the install made: it is not empty");
    } else if (const std::string why = notTheMadeDirectory(dir); !why.empty()) {
      if (std::find(kept.begin(), kept.end(), why) == kept.end()) kept.push_back(why);
    } else {
      return base::Fail(base::Errorf("remove {}: {}", dir, std::strerror(err)));
    }
  }
  return {};
}

// How the uninstaller may work with systemd on this host.
struct Systemd {
  std::string Systemctl;  // empty: not at a trusted path, so never run
  bool Running = false;   // the service manager runs: units can be stopped and reloaded
};

// Whether the other role's serve unit is enabled, as systemctl answers it;
// an answer other than enabled, disabled or not found is no answer.
base::Result<bool> enabledAtBoot(const base::Context& ctx, const Systemd& systemd, const std::string& unit) {
  if (systemd.Systemctl.empty()) return base::Fail(base::Error("systemctl is not available at a trusted path"));
  auto r = runProgram(ctx, systemd.Systemctl, {"is-enabled", unit}, kToolTime);
  if (!r) return base::Fail(r.error());
  if (r->Succeeded()) return true;
  const std::string_view answer = base::TrimSpace(r->Stdout);
  if (r->ExitCode > 0 && (answer == "disabled" || answer == "not-found")) return false;
  std::string said(base::TrimSpace(r->Stderr));
  if (said.empty()) said = std::string(answer);
  return base::Fail(
      base::Errorf("systemctl is-enabled {}: {}{}", unit, describeEnding(*r), said.empty() ? "" : ": " + said));
}

base::Result<std::vector<Action>> plan(const base::Context& ctx, const UninstallOptions& o, const Systemd& systemd,
                                       std::vector<std::string>& kept) {
  const std::string& systemctl = systemd.Systemctl;
  std::vector<Action> actions;
  const std::string hub = programPath("korvane-hub");
  auto unitCommand = [&](std::vector<std::string> args) {
    return [&ctx, systemctl, args]() -> base::Result<void> {
      auto r = runChecked(ctx, systemctl, args, kToolTime);
      if (!r) return base::Fail(r.error());
      return {};
    };
  };
  auto unitFile = [](std::string_view unit) { return std::string(kUnitDir) + "/" + std::string(unit); };

  // The other role stays while it is installed and enabled: its program, its
  // units and what both roles use are kept.
  const std::string other = o.Role == "hub" ? "edge" : "hub";
  const std::string otherUnit = serveUnit(other);
  bool otherStays = false;
  if (pathExists(programPath("korvane-" + other)) && pathExists(unitFile(otherUnit))) {
    // Taken for disabled, an enabled other role would lose its program,
    // its units or its network change.
    auto enabled = enabledAtBoot(ctx, systemd, otherUnit);
    if (!enabled) {
      return base::Fail(base::Errorf("korvane-{} is installed, and whether {} is enabled cannot be established ({}): "
                                     "what it needs would be removed with it; nothing was changed",
                                     other, otherUnit, enabled.error().Message()));
    }
    otherStays = *enabled;
  }
  if (otherStays && o.Purge) {
    return base::Fail(base::Errorf("--purge would remove the configuration and state of korvane-{}, which stays "
                                   "installed and enabled ({}); nothing was changed",
                                   other, otherUnit));
  }

  // A full-port network change in the kernel goes first, whatever the role:
  // once korvane-hub is gone nothing could remove it.
  const std::set<std::string> nodes = hubNodes();
  std::vector<std::string> changed;
  for (const std::string& node : nodes) {
    if (pathExists(journalPath(node))) changed.push_back(node);
  }
  if (!changed.empty()) {
    const std::string which = fmt::format("{}", fmt::join(changed, ", "));
    if (o.Role == "edge" && otherStays) {
      return base::Fail(base::Errorf(
          "the full-port network change of {} is in place and belongs to the hub, which stays installed and enabled "
          "({}): korvane-uninstall --role hub removes it; nothing was changed",
          which, otherUnit));
    }
    if (auto trusted = trustedProgram(hub); !trusted) {
      return base::Fail(base::Errorf(
          "the full-port network change of {} is in place, and korvane-hub, which removes it, is not usable ({}); "
          "nothing was changed",
          which, trusted.error().Message()));
    }
  }
  // network remove refuses while the hub's serve runs on the change: the
  // serve unit is stopped first. One that does not stop keeps everything,
  // the change included, and the error names the command that stops it.
  if (!changed.empty() && systemd.Running && !systemctl.empty()) {
    const std::string hubUnit = serveUnit("hub");
    actions.push_back({"stop " + hubUnit + " (network remove takes the full-port change away only from under a "
                                           "stopped serve)",
                       unitCommand({"stop", hubUnit}), false, hubUnit, "systemctl stop " + hubUnit});
  }
  for (const std::string& node : changed) {
    actions.push_back(
        {fmt::format("remove the network state of {} (korvane-hub network remove --instance {})", node, node),
         [&ctx, hub, node]() -> base::Result<void> {
           auto r = runChecked(ctx, hub, {"network", "remove", "--instance", node}, kToolTime);
           if (!r) return base::Fail(r.error());
           // Gone from the kernel only once its journal is gone.
           if (pathExists(journalPath(node))) {
             return base::Fail(base::Errorf("{} is still there after the removal", journalPath(node)));
           }
           return {};
         },
         true});
  }

  auto removed = [&](std::string_view name) { return !otherStays || ownedByRole(name, o.Role); };
  std::vector<std::string> units{serveUnit(o.Role)};
  if (!otherStays && pathExists(unitFile(otherUnit))) units.push_back(otherUnit);
  if (removed("korvane-network-")) {
    for (const std::string& node : nodes) {
      units.push_back(watchdogTimer(node));
      if (node.starts_with("hub-") && node.size() > 4) units.push_back(restoreUnit(node));
    }
  }
  if (!systemctl.empty()) {
    for (const std::string& unit : units) {
      // The watchdog timer is only ever started, never enabled; without a
      // running service manager nothing runs to be stopped, and disabling
      // works on the unit files alone.
      if (!systemd.Running && unit.ends_with(".timer")) continue;
      const std::vector<std::string> args = !systemd.Running        ? std::vector<std::string>{"disable", unit}
                                            : unit.ends_with(".timer") ? std::vector<std::string>{"stop", unit}
                                                                       : std::vector<std::string>{"disable", "--now", unit};
      const std::string what = args.size() == 3 ? "stop and disable" : args[0];
      actions.push_back({what + " " + unit, unitCommand(args), false, unit,
                         fmt::format("systemctl {}", fmt::join(args, " "))});
    }
  }
  bool unitFiles = false;
  for (std::string_view f : kUnitFiles) {
    const std::string path = unitFile(f);
    if (!pathExists(path) || !removed(f)) continue;
    unitFiles = true;
    actions.push_back({"remove " + path, [path] { return removePath(path, false); }});
  }
  if (unitFiles && !systemctl.empty() && systemd.Running)
    actions.push_back({"reload systemd's unit files", unitCommand({"daemon-reload"})});
  auto removeProgram = [&](std::string_view p) {
    const std::string path = programPath(p);
    if (pathExists(path) && removed(p)) actions.push_back({"remove " + path, [path] { return removePath(path, false); }});
  };
  // The uninstaller itself goes last of the programs (it goes only with
  // the last role): killed before, it is there to be run again.
  constexpr std::string_view self = "korvane-uninstall";
  for (std::string_view p : kPrograms) {
    if (p != self) removeProgram(p);
  }
  if (otherStays) {
    kept.push_back(fmt::format("korvane-{}, its units and the programs both roles use ({} is enabled)", other,
                               otherUnit));
  } else {
    // The record of the directories the install made lies in korvane's
    // share directory: those directories go before it, but for the ones
    // that hold it, which can only go after it (and those that hold the
    // uninstaller, after it). An uninstall stopped on the way thus leaves
    // the record while any other of them is left, and the next one removes
    // them.
    auto made = directoriesTheInstallMade();
    std::vector<std::string> before, beside, after;
    if (!made) {
      kept.push_back(fmt::format("the directories under {}: {}", kPrefix, made.error().Message()));
    } else if (!*made) {
      kept.push_back(fmt::format(
          "the directories under {}: {} is not there to say which of them cmake --install made (an install from "
          "before that record was kept has none; on Debian such an install made {} and {}, which rmdir removes "
          "once they are empty)",
          kPrefix, kMadeDirectories, kUnitDir, std::filesystem::path(kUnitDir).parent_path().string()));
    } else {
      for (const std::string& dir : **made) {
        if (const std::string why = notTheMadeDirectory(dir); !why.empty()) {
          if (std::find(kept.begin(), kept.end(), why) == kept.end()) kept.push_back(why);
        } else if (std::string(kShareDir).starts_with(dir + "/")) {
          after.push_back(dir);
        } else {
          (kProgramDir == dir || kProgramDir.starts_with(dir + "/") ? beside : before).push_back(dir);
        }
      }
    }
    auto removeDirs = [&](const std::vector<std::string>& dirs, std::string_view which) {
      if (dirs.empty()) return;
      actions.push_back({fmt::format("remove the directories cmake --install made{}, those of them that are empty: {}",
                                     which, fmt::join(dirs, ", ")),
                         [dirs, &kept] { return removeMadeDirectories(dirs, kept); }});
    };
    removeDirs(before, "");
    removeProgram(self);
    removeDirs(beside, " for the programs");
    if (const std::string share(kShareDir); pathExists(share)) {
      // Only cmake --install writes there (the configuration templates).
      actions.push_back({"remove " + share + " and everything in it", [share] { return removePath(share, true); }});
    }
    removeDirs(after, " on the way to " + std::string(kShareDir));
  }
  // The helper's 6to4 plans and journals go with the state; a tunnel it set
  // up is the kernel's, and no program of korvane removes it once they are gone.
  if (const std::string sixfour = std::string(kStateDir) + "/6to4"; o.Purge && pathExists(sixfour)) {
    actions.push_back({"remove " + sixfour + " (the 6to4 plans and journals; a 6to4 tunnel set up from them stays "
                       "up until ip tunnel del removes it)",
                       [sixfour] { return removePath(sixfour, true); }});
  }
  for (const std::string& dir : {std::string(kConfigDir), std::string(kStateDir)}) {
    if (!pathExists(dir)) continue;
    if (o.Purge) {
      actions.push_back({"remove " + dir + " and everything in it", [dir] { return removePath(dir, true); }});
    } else {
      // The uninstaller goes with the last role, so no later --purge could
      // take what it keeps.
      kept.push_back(otherStays ? fmt::format("{} (korvane-{} uses it)", dir, other)
                                : fmt::format("{} (rm -r {} removes it)", dir, dir));
    }
  }
  return actions;
}

// What a unit that could not be stopped or disabled is doing now, and the
// command that stops or disables it by hand.
std::string leftRunning(const base::Context& ctx, const Systemd& systemd, const Action& a) {
  const std::string query = systemd.Running ? "is-active" : "is-enabled";
  auto r = runProgram(ctx, systemd.Systemctl, {query, a.Unit}, kToolTime);
  const std::string state = r ? std::string(base::TrimSpace(r->Stdout)) : std::string();
  if (state == "active" || state == "activating" || state == "deactivating" || state == "reloading" ||
      state == "refreshing") {
    return fmt::format("{} is still running ({}): {} stops it", a.Unit, state, a.ByHand);
  }
  if (!systemd.Running && r && r->Succeeded()) {
    return fmt::format("{} is still enabled ({}): {} disables it", a.Unit, state, a.ByHand);
  }
  return fmt::format("could not {}{}: {}", a.What, state.empty() ? "" : " (systemctl " + query + " says " + state + ")",
                     a.ByHand);
}

base::Result<void> uninstall(const base::Context& ctx, Console& con, const UninstallOptions& o) {
  if (!o.DryRun) {
    if (auto r = requireRoot("korvane-uninstall"); !r) return r;
  }
  Systemd systemd;
  systemd.Running = systemdRunning();
  if (auto s = trustedSystemctl()) {
    systemd.Systemctl = *s;
    if (!systemd.Running) {
      con.Warn(fmt::format("systemd is not running on this host ({} is missing): the units are disabled, but "
                           "nothing is stopped and systemd's unit files are not reloaded",
                           kRunningSystemd));
    }
  } else if (systemd.Running) {
    // Nothing could stop korvane's units, and a serve left running must
    // keep its program and unit files.
    return base::Fail(base::Errorf(
        "systemd runs on this host ({} is there), but systemctl is not a root-owned program at a trusted path "
        "(/usr/bin/systemctl, mode 0755, one link): no unit could be stopped, and nothing that may still run is "
        "removed; nothing was changed",
        kRunningSystemd));
  } else {
    con.Warn(s.error().Message() + "; no unit is stopped or disabled");
  }
  std::vector<std::string> kept;
  auto actions = plan(ctx, o, systemd, kept);
  if (!actions) return base::Fail(actions.error());
  if (o.DryRun) {
    (void)con.Out().Write(actions->empty() ? "Nothing to remove.\n" : "Would do, in this order:\n");
    for (const Action& a : *actions) con.Detail(a.What);
  } else {
    std::vector<std::string> failed, unstopped;
    auto keepTheRest = [&] {
      return base::Fail(base::Errorf(
          "{}; nothing more was removed, since what may still run needs its program, its unit files and the rest: "
          "once {} stopped, korvane-uninstall --role {}{} finishes the job",
          fmt::join(unstopped, "; "), unstopped.size() == 1 ? "it is" : "they are", o.Role, o.Purge ? " --purge" : ""));
    };
    for (const Action& a : *actions) {
      if (!unstopped.empty() && a.Unit.empty()) return keepTheRest();
      std::string step = a.What;
      step[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(step[0])));
      con.Step(step);
      if (auto r = a.Run(); !r) {
        con.Error(r.error().Message());
        if (!a.Unit.empty()) {
          unstopped.push_back(leftRunning(ctx, systemd, a));
          continue;
        }
        failed.push_back(a.What);
        if (a.StopOnFailure) {
          return base::Fail(
              base::Errorf("could not {}; nothing after it was removed (run again once it is mended)", a.What));
        }
      }
    }
    if (!unstopped.empty()) return keepTheRest();
    if (!failed.empty())
      return base::Fail(base::Errorf("{} step(s) failed: {}", failed.size(), fmt::join(failed, "; ")));
  }
  for (const std::string& what : kept) con.Detail("kept " + what);
  return {};
}

}  // namespace

int RunUninstall(const base::Context& ctx, const std::vector<std::string>& args, cli::Writer& out, cli::Writer& err) {
  auto o = parseUninstall(args);
  if (!o) {
    (void)err.Write(fmt::format("korvane-uninstall: {}\n\n{}", o.error().Message(), kUninstallUsage));
    return 2;
  }
  if (o->Help) return out.Write(kUninstallUsage) ? 0 : 1;
  Console con(out, err);
  if (auto r = uninstall(ctx, con, *o); !r) {
    (void)err.Write(fmt::format("korvane-uninstall: {}\n", r.error().Message()));
    return 1;
  }
  return 0;
}

}  // namespace korvane::app::installer
