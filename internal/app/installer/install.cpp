// korvane-install: the serve unit of a hub or an edge, and for a full-port
// hub the whole network activation under an independent rollback.
//
// The activation, in order: plan, approval, capsule (the rollback is armed
// from here on), watchdog timer, `network apply` inside its own bounded
// unit, the installer's health checks, trial_started, `network commit` run
// by this process itself (the hub checks that its parent is the capsule's
// installer), watchdog stopped, capsule removed. Any failure after the
// capsule is written rolls the change back at once with `network recover`;
// if even that cannot run (this process killed, the network lock still
// held), the watchdog's `network expire` rolls it back at the deadline.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/common/doctor.hpp"
#include "internal/app/common/menu.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/runtime_status.hpp"
#include "internal/app/installer/files.hpp"
#include "internal/app/installer/host.hpp"
#include "internal/app/installer/layout.hpp"
#include "internal/app/installer/manifest.hpp"
#include "internal/app/installer/programs.hpp"
#include "internal/app/installer/release.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/ip_address.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/journal.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/firewall/rollback_clock.hpp"
#include "internal/firewall/runner.hpp"
#include "internal/firewall/transaction.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::installer {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInstallUsage =
    R"(Usage: korvane-install --role hub|edge [--plan-file FILE --approve PLAN-HASH]
       korvane-install --role hub|edge --update RELEASE-DIR
       korvane-install --role hub|edge --rollback
       korvane-install --sign-release RELEASE-DIR --key KEY-FILE --release-number N
       korvane-install --new-release-key KEY-FILE

Installs this host's serving program as a systemd service, from the programs
and unit files that cmake --install put under /usr/local, with the
configuration at /etc/korvane/<role>.toml. Run it as root. Where that file
is missing, the commented template from /usr/local/share/korvane/examples is
copied there (mode 0600) and nothing else is done: edit it, check it with
korvane-<role> config validate, and run korvane-install again. The
configuration must be root's alone: owned by root, writable by nobody else.
Installing, updating and rolling back need a running systemd.

  --role hub|edge       the program this host serves
  --plan-file FILE --approve PLAN-HASH
                        apply the full-port plan you reviewed (written by
                        korvane-hub plan full-port --json) and approve it by
                        its hash instead of answering the question; it must
                        still be this host's plan of its configuration and
                        valid for at least 200 more seconds (full-port hub
                        only)
  --update RELEASE-DIR  install the programs, units and templates of a signed
                        release (a cmake --install --prefix tree signed with
                        --sign-release) newer than the installed one, keeping
                        the installed ones as the backup generation, then
                        restart the serve unit
  --rollback            put the backup generation back, once every file of it
                        matches its manifest, and restart the serve unit
  --sign-release RELEASE-DIR
                        write the release's SHA-256 manifest, naming it
                        release N (--release-number, 1 to 999999999999,
                        higher than any release before it) of this
                        korvane-install's version, and its
                        Ed25519 signature made with --key KEY-FILE; the
                        directory, everything in it and every directory on
                        the way must be the signer's alone
  --new-release-key KEY-FILE
                        make a release signing key pair: KEY-FILE and
                        KEY-FILE.pub
  -h, --help            this text

First korvane-<role> doctor must pass (its checks of the serve that runs now,
runtime_status and full_port_change, aside): the node key and carrier files
that pairing makes, and on an edge the completed pair and node.pair_id;
otherwise nothing is changed.

A hub with forwarding.mode = "full_port" gets its network plan activated: the
plan is shown and must be approved, applied inside a bounded systemd unit
under an independent rollback watchdog, checked (the restarted serve must
report active and then keep running for 3 seconds), and committed only when
the checks pass; any failure rolls it back and leaves the serve unit stopped
and disabled. The route toward the internet must leave from a public IPv4
assigned on the host, which is checked before anything is changed. Any other hub, and an edge, get their serve unit
(re)started and, once it has kept running for 3 seconds, enabled at boot; a
unit that stops before is stopped and left disabled. A hub set back from
full-port to its maps is refused while the full-port change is still on the
host (korvane-hub network remove takes it out).

An update takes only a release whose manifest is signed by the key at
/etc/korvane/release.pub (the public key of --new-release-key, placed there
by root) and whose every file matches that manifest; otherwise nothing is
changed. It also refuses a release whose number is not higher than the
installed release's (nor older than the release a rollback went back from),
and one that does not replace every installed korvane file. The generation it
replaces is kept, with its SHA-256 manifest, in
/var/lib/korvane/installer/backup, only when the installed files are exactly
the generation recorded in /var/lib/korvane/installer/installed.sha256; a
rollback refuses a backup whose files do not match its manifest, or whose
manifest is not its release's signed one. Both restart the serve unit and
succeed only once it has kept running for 3 seconds. An update or a rollback
that was stopped half-way is finished by running the same update again, and undone
(or finished) by --rollback.
)";

// The hub accepts a deadline at most 180 s ahead; the apply, the checks and
// the commit must all fit before it, the commit with room to spare.
constexpr std::chrono::seconds kCapsuleLead{170};
// A plan handed in with --plan-file must outlive the activation's deadline,
// which is set a moment after it is read.
constexpr std::chrono::seconds kReviewedPlanLead{200};
constexpr std::chrono::seconds kCommitReserve{30};
constexpr std::chrono::seconds kServeWait{60};
constexpr std::chrono::milliseconds kPoll{250ms};

struct InstallOptions {
  std::string Role;
  std::string Approve, PlanFile;
  std::string Update, SignRelease, Key, NewReleaseKey;
  std::int64_t ReleaseNumber = 0;
  bool Rollback = false;
  bool Help = false;
};

base::Result<InstallOptions> parseInstall(const std::vector<std::string>& args) {
  InstallOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::optional<std::string> inlineValue;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      inlineValue = a.substr(eq + 1);
      a.resize(eq);
    }
    auto value = [&]() -> base::Result<std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("{} needs a value", a));
      return args[++i];
    };
    if ((a == "-h" || a == "--help" || a == "help") && !inlineValue) {
      o.Help = true;
    } else if (a == "--role") {
      auto v = value();
      if (!v) return base::Fail(v.error());
      if (*v != "hub" && *v != "edge")
        return base::Fail(base::Errorf("--role must be hub or edge, not {}", base::Quote(*v)));
      o.Role = *v;
    } else if (a == "--approve") {
      auto v = value();
      if (!v) return base::Fail(v.error());
      if (!firewall::isLowerHex64(*v))
        return base::Fail(base::Error("--approve takes a plan hash: 64 lower-case hex digits"));
      o.Approve = *v;
    } else if (a == "--update" || a == "--sign-release" || a == "--key" || a == "--new-release-key" ||
               a == "--plan-file") {
      auto v = value();
      if (!v) return base::Fail(v.error());
      if (v->empty()) return base::Fail(base::Errorf("{} needs a value", a));
      std::string& field = a == "--update"         ? o.Update
                           : a == "--sign-release" ? o.SignRelease
                           : a == "--key"          ? o.Key
                           : a == "--plan-file"    ? o.PlanFile
                                                   : o.NewReleaseKey;
      field = *v;
    } else if (a == "--release-number") {
      auto v = value();
      if (!v) return base::Fail(v.error());
      auto n = parseReleaseNumber(*v);
      if (!n) {
        return base::Fail(base::Errorf("--release-number takes a whole number from 1 to {}, not {}", kMaxReleaseNumber,
                                       base::Quote(*v)));
      }
      o.ReleaseNumber = *n;
    } else if (a == "--rollback" && !inlineValue) {
      o.Rollback = true;
    } else {
      return base::Fail(base::Errorf("unknown argument {}", base::Quote(args[i])));
    }
  }
  if (o.Help) return o;
  const bool signing = !o.SignRelease.empty() || !o.NewReleaseKey.empty();
  if (signing) {
    if (!o.Role.empty() || !o.Approve.empty() || !o.PlanFile.empty() || !o.Update.empty() || o.Rollback ||
        (!o.SignRelease.empty() && !o.NewReleaseKey.empty())) {
      return base::Fail(base::Error("--sign-release and --new-release-key each go alone (--sign-release with --key)"));
    }
    if (!o.SignRelease.empty() && o.Key.empty()) return base::Fail(base::Error("--sign-release needs --key KEY-FILE"));
    if (!o.SignRelease.empty() && o.ReleaseNumber == 0) {
      return base::Fail(base::Error("--sign-release needs --release-number N, higher than the last release's"));
    }
    if (o.SignRelease.empty() && o.ReleaseNumber != 0) {
      return base::Fail(base::Error("--release-number goes with --sign-release"));
    }
    if (!o.NewReleaseKey.empty() && !o.Key.empty()) return base::Fail(base::Error("--key goes with --sign-release"));
    return o;
  }
  if (!o.Key.empty()) return base::Fail(base::Error("--key goes with --sign-release"));
  if (o.ReleaseNumber != 0) return base::Fail(base::Error("--release-number goes with --sign-release"));
  if (!o.Update.empty() + o.Rollback + !o.Approve.empty() > 1) {
    return base::Fail(base::Error("--update, --rollback and --approve exclude each other"));
  }
  if (o.Role.empty()) return base::Fail(base::Error("--role hub|edge is required"));
  if (o.Role == "edge" && !o.Approve.empty()) return base::Fail(base::Error("--approve is for a full-port hub only"));
  if (o.Approve.empty() != o.PlanFile.empty()) {
    return base::Fail(base::Error(
        "--approve and --plan-file go together: the plan you reviewed (korvane-hub plan full-port --config "
        "/etc/korvane/hub.toml --json > FILE) and its hash"));
  }
  return o;
}

// The configuration is activated as root (validated, planned, applied to
// the network, served): only root may be able to change it.
base::Result<void> requireRootOnlyConfig(std::string_view role, bool file) {
  const std::string path = configPath(role);
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Errorf(
        "{}: korvane-install activates the configuration as root, so nobody else may be able to change it; nothing "
        "was changed",
        e.Message()));
  };
  if (auto r = requireRootOnlyDirectory(kConfigDir); !r) return fail(r.error());
  if (!file) return {};
  if (auto r = requireRootOnlyFile(path); !r) return fail(r.error());
  return {};
}

base::Result<config::Config> loadConfig(std::string_view role) {
  const std::string path = configPath(role);
  auto bytes = common::ReadRegularBounded(path, 1 << 20);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "read the {} configuration: {}", role, bytes.error()));
  auto cfg = config::Decode(*bytes);
  if (!cfg) return base::Fail(base::Wrapf(cfg.error(), "the configuration {} is not valid: {}", path, cfg.error()));
  return std::move(*cfg);
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// after boot. With the pid it names one process for good.
std::optional<std::string> processStartTicks(pid_t pid) {
  auto text = firewall::readBoundedFile(fmt::format("/proc/{}/stat", pid).c_str(), 65536);
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  return field;
}

class Activation {
 public:
  Activation(const base::Context& ctx, Console& con, cli::Reader& in, const config::Config& cfg, std::string hub,
             std::string systemctl, std::string approve, std::string reviewedPlan)
      : ctx_(ctx),
        con_(con),
        in_(in),
        cfg_(cfg),
        hub_(std::move(hub)),
        systemctl_(std::move(systemctl)),
        approve_(std::move(approve)),
        reviewedPlan_(std::move(reviewedPlan)),
        node_(cfg.Node.Name),
        dir_(transactionDir(node_)),
        capsule_(dir_ + "/activation.json"),
        planFile_(dir_ + "/plan.json"),
        approvalFile_(dir_ + "/approval"),
        timer_(watchdogTimer(node_)) {}

  base::Result<void> Run() {
    auto run = trustedSystemdRun();
    if (!run) return base::Fail(run.error());
    systemdRun_ = *run;
    if (auto r = lock(); !r) return r;
    removeStaleTemporaries();
    if (auto r = clearLeftovers(); !r) return r;
    auto planned = planAndApprove();
    if (!planned) {
      removeFiles();
      return base::Fail(base::Wrapf(planned.error(), "{}; nothing was changed", planned.error()));
    }
    auto changed = activate();
    if (!changed) return base::Fail(rollBack(changed.error()));
    finish();
    return {};
  }

 private:
  // One installer per hub instance at a time; the kernel lets go of the
  // lock when its holder dies, however it dies.
  base::Result<void> lock() {
    auto held = transactionlock::Acquire(std::string(kTransactionsDir) + "/" + node_ + ".lock");
    if (!held && base::Is(held.error(), transactionlock::ErrTransactionActive)) {
      return base::Fail(base::Errorf("another korvane-install is activating {}; nothing was changed", node_));
    }
    if (!held) return base::Fail(base::Wrapf(held.error(), "lock the activation of {}: {}", node_, held.error()));
    lock_ = std::move(*held);
    return {};
  }

  // Only an installer holding the lock writes in the activation's directory:
  // a temporary file there was left by one that died in a write.
  void removeStaleTemporaries() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      if (!entry.path().filename().string().starts_with(common::kPrivateTemporaryPrefix)) continue;
      con_.Detail("removing " + entry.path().string() + ", left by an installer that died while writing it");
      std::filesystem::remove(entry.path(), ec);
      if (ec) con_.Warn(fmt::format("remove {}: {}", entry.path().string(), ec.message()));
    }
  }

  // With the lock held, a capsule that is still there belongs to an
  // activation whose installer died: its uncommitted change is rolled back
  // now rather than at its deadline.
  base::Result<void> clearLeftovers() {
    struct stat st {};
    if (::lstat(capsule_.c_str(), &st) != 0) return {};
    con_.Step(fmt::format("Clearing an earlier activation of {} that did not finish", node_));
    auto recovered = runChecked(ctx_, hub_, {"network", "recover", "--instance", node_}, kToolTime);
    if (!recovered) {
      return base::Fail(base::Wrapf(recovered.error(), "roll back the earlier activation: {}; nothing was changed",
                                    recovered.error()));
    }
    con_.Detail(base::TrimSpace(*recovered));
    stopWatchdog();
    removeFiles();
    return {};
  }

  base::Result<void> planAndApprove() {
    con_.Step("Building the full-port plan (korvane-hub plan full-port)");
    auto json = runChecked(ctx_, hub_, {"plan", "full-port", "--config", configPath("hub"), "--json"}, kToolTime);
    if (!json) return base::Fail(json.error());
    auto parsed = base::ParseJSON(*json, base::RepeatedMembers::Refuse);
    if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "read the plan: {}", parsed.error()));
    auto plan = firewall::DecodePlan(*parsed);
    if (!plan) return base::Fail(base::Wrapf(plan.error(), "read the plan: {}", plan.error()));
    if (plan->Instance != node_)
      return base::Fail(base::Errorf("the plan is for {}, not for {}", plan->Instance, node_));
    if (!reviewedPlan_.empty()) {
      auto reviewed = readReviewedPlan(*plan);
      if (!reviewed) return base::Fail(reviewed.error());
      json = std::move(reviewed->second);
      plan = std::move(reviewed->first);
    }
    plan_ = std::move(*plan);
    if (auto w = common::WritePrivateBytesAtomic(planFile_, *json); !w) return base::Fail(w.error());

    con_.Step("The plan (what will change, and how it is undone):");
    (void)con_.Out().Write(plan_.Diff());
    if (!plan_.Diff().ends_with("\n")) (void)con_.Out().Write("\n");

    con_.Step("Taking the approval of plan " + plan_.Hash);
    if (!approve_.empty()) {
      con_.Detail("approved by --approve, for the plan in " + reviewedPlan_);
    } else {
      (void)con_.Out().Write("Type APPLY to apply this plan (anything else cancels): ");
      auto line = common::readInteractiveLine(in_, 64);
      if (!line) return base::Fail(base::Wrapf(line.error(), "read the approval: {}", line.error()));
      if (!cli::IsTerminal(in_)) (void)con_.Out().Write("\n");
      if (base::TrimSpace(*line) != "APPLY") return base::Fail(base::Error("the plan was not approved"));
    }
    return common::WritePrivateBytesAtomic(approvalFile_, "APPLY " + plan_.Hash + "\n");
  }

  // The plan the operator reviewed and approved by its hash, and its bytes,
  // once it is still what this host's configuration gives now (`fresh`, just
  // built): the same instance, configuration and operations, and valid for
  // the whole activation. The hub checks the same again before it applies.
  base::Result<std::pair<firewall::Plan, std::string>> readReviewedPlan(const firewall::Plan& fresh) {
    con_.Step("Reading the plan you reviewed, " + reviewedPlan_);
    auto refuse = [&](std::string_view why) {
      return base::Fail(base::Errorf("the plan in {} {}", reviewedPlan_, why));
    };
    auto bytes = common::ReadRegularBounded(reviewedPlan_, 2 << 20);
    if (!bytes) return base::Fail(bytes.error());
    auto parsed = base::ParseJSON(*bytes, base::RepeatedMembers::Refuse);
    if (!parsed) return refuse("is not a plan: " + parsed.error().Message());
    auto plan = firewall::DecodePlan(*parsed);
    if (!plan) return refuse("is not a plan: " + plan.error().Message());
    if (plan->Hash != approve_) {
      return refuse(fmt::format("has the hash {}, not the --approve hash {}", plan->Hash, approve_));
    }
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    if (auto valid = firewall::Validate(*plan, now); !valid) {
      return refuse("is not valid now: " + valid.error().Message());
    }
    if (plan->Instance != node_) return refuse(fmt::format("is for {}, not for {}", plan->Instance, node_));
    if (plan->ConfigHash != fresh.ConfigHash ||
        !firewall::networkOperationsEquivalent(plan->Operations, fresh.Operations)) {
      return refuse(fmt::format(
          "is not the plan of the configuration {} now (korvane-hub plan full-port makes another): review a new one",
          configPath("hub")));
    }
    if (plan->ExpiresAt < now + kReviewedPlanLead) {
      return refuse(fmt::format("expires at {}, too soon to be applied under a rollback deadline: review a new one",
                                firewall::FormatTime(plan->ExpiresAt)));
    }
    return std::pair{std::move(*plan), std::move(*bytes)};
  }

  // Everything that changes the host, up to and including the commit.
  base::Result<void> activate() {
    auto random = base::RandomBytes(32);
    if (!random) return base::Fail(random.error());
    const auto ticks = processStartTicks(::getpid());
    if (!ticks) return base::Fail(base::Error("read this process's start time from /proc/self/stat"));
    // Both deadlines come from one reading of the two clocks: the hub
    // refuses a capsule whose deadlines differ by more than the clocks may
    // drift, and a stall between two readings taken apart would look like
    // drift to it.
    auto clock = firewall::readClockPair(firewall::nowUTC);
    if (!clock) return base::Fail(base::Wrapf(clock.error(), "read the kernel boot clock: {}", clock.error()));
    generation_ = base::EncodeHex(*random);
    bootID_ = clock->Boot.BootID;
    start_ = *ticks;
    const std::int64_t nowNanos = clock->Wall.time_since_epoch().count();
    deadline_ = nowNanos / 1000000000 + kCapsuleLead.count();
    deadlineUptime_ = clock->Boot.UptimeNanos + (deadline_ * 1000000000 - nowNanos);
    con_.Step(fmt::format("Arming the rollback: activation capsule {} (deadline {})", capsule_,
                          firewall::FormatTime(firewall::Time(std::chrono::seconds(deadline_)))));
    armed_ = true;
    if (auto w = writeCapsule(false); !w) return w;

    con_.Step("Starting the rollback watchdog " + timer_);
    if (auto r = runChecked(ctx_, systemctl_, {"start", timer_}, kToolTime); !r) return base::Fail(r.error());

    const std::string unit = applyUnit(generation_);
    con_.Step("Applying the plan in " + unit);
    applyStarted_ = true;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(untilDeadline());
    auto applied = runChecked(
        ctx_, systemdRun_,
        {"--unit=" + unit, "--slice=system.slice", "--quiet", "--wait", "--pipe", "--collect", "--service-type=exec",
         fmt::format("--property=RuntimeMaxSec={}", std::max<std::int64_t>(left.count(), 1)), "--", hub_, "network",
         "apply", "--config", configPath("hub"), "--plan-file", planFile_, "--approval-file", approvalFile_,
         "--activation-capsule", capsule_},
        left + 30s);
    if (!applied) return base::Fail(applied.error());
    con_.Detail(base::TrimSpace(*applied));

    con_.Step("Checking that the plan's resources are in place");
    if (auto r = checkResources(); !r) return r;

    con_.Step("Restarting korvane-hub.service and waiting for serve to report active");
    if (auto r = checkServe(); !r) return r;

    con_.Step("Starting the trial: the capsule records trial_started");
    if (auto w = writeCapsule(true); !w) return w;

    con_.Step("Committing the change (korvane-hub network commit)");
    auto committed = runChecked(
        ctx_, hub_, {"network", "commit", "--config", configPath("hub"), "--activation-capsule", capsule_}, kToolTime);
    if (!committed) return base::Fail(committed.error());
    con_.Detail(base::TrimSpace(*committed));
    return {};
  }

  // After the commit nothing is rolled back: what is left fails softly.
  void finish() {
    con_.Step("Stopping the rollback watchdog " + timer_);
    stopWatchdog();
    const std::string restore = restoreUnit(node_);
    con_.Step("Enabling " + restore + " and korvane-hub.service at boot");
    if (auto r = runChecked(ctx_, systemctl_, {"enable", restore, serveUnit("hub")}, kToolTime); !r) {
      con_.Warn(fmt::format("{}; the change is committed: enable them by hand (systemctl enable {} {})",
                            r.error().Message(), restore, serveUnit("hub")));
    }
    con_.Step("Removing the activation capsule");
    removeFiles();
    con_.Detail(fmt::format("full-port plan {} is committed on {}", plan_.Hash, node_));
  }

  base::Error rollBack(const base::Error& why) {
    if (!armed_) {
      removeFiles();
      return base::Wrapf(why, "{}; nothing was changed", why);
    }
    con_.Detail("failed: " + why.Message());
    const base::Context& background = base::Context::Background();
    if (applyStarted_) {
      // The unit may still run if this side stopped waiting for it.
      (void)runProgram(background, systemctl_, {"stop", applyUnit(generation_)}, kToolTime);
    }
    con_.Step("Rolling back (korvane-hub network recover --instance " + node_ + ")");
    auto recovered = runChecked(background, hub_, {"network", "recover", "--instance", node_}, kToolTime);
    if (!recovered) {
      return base::Errorf(
          "{}; the rollback could not run now ({}): the watchdog {} rolls the change back after {}{}", why.Message(),
          recovered.error().Message(), timer_, firewall::FormatTime(firewall::Time(std::chrono::seconds(deadline_))),
          stopServe());
    }
    con_.Detail(base::TrimSpace(*recovered));
    con_.Step("Stopping the rollback watchdog " + timer_);
    stopWatchdog();
    removeFiles();
    // A commit that was cut short may still have gone through; recovery
    // keeps a committed change, and so does this message.
    if (auto journal = firewall::readJournal(journalPath(node_));
        journal && *journal && (*journal)->State == "committed") {
      return base::Wrapf(why, "{}; the change had been committed already and stays", why);
    }
    return base::Wrapf(why, "{}; the change was rolled back{}", why, stopServe());
  }

  // A full-port serve started for a change that does not stay would carry
  // no user (systemd would even start it again every RestartSec once it
  // stops): as after a failed start on the maps road, it is stopped and left
  // disabled. Says so, as the end of the failure's message.
  std::string stopServe() {
    if (!serveRestarted_) return "";
    const std::string unit = serveUnit("hub");
    con_.Step("Stopping " + unit);
    auto stopped = runChecked(base::Context::Background(), systemctl_, {"disable", "--now", unit}, kToolTime);
    if (!stopped) {
      return fmt::format("; stopping and disabling {} failed too ({}): stop it with systemctl disable --now {}", unit,
                         stopped.error().Message(), unit);
    }
    return fmt::format("; {} is stopped and not enabled at boot", unit);
  }

  void stopWatchdog() {
    if (auto r = runChecked(base::Context::Background(), systemctl_, {"stop", timer_}, kToolTime); !r) {
      con_.Warn(r.error().Message());
    }
  }

  void removeFiles() {
    for (const std::string& f : {capsule_, approvalFile_, planFile_}) {
      if (::unlink(f.c_str()) != 0 && errno != ENOENT) con_.Warn(fmt::format("remove {}: {}", f, std::strerror(errno)));
    }
  }

  std::chrono::nanoseconds untilDeadline() const {
    return firewall::Time(std::chrono::seconds(deadline_)) -
           std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  base::Result<void> writeCapsule(bool trialStarted) {
    return common::WritePrivateAtomic(capsule_, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("schema").Int(1);
      w.Key("kind").String("activation");
      w.Key("role").String("hub");
      w.Key("instance").String(std::string_view(node_).substr(4));
      w.Key("generation").String(generation_);
      w.Key("installer_pid").Int(::getpid());
      w.Key("installer_start").String(start_);
      w.Key("boot_id").String(bootID_);
      w.Key("deadline").Int(deadline_);
      w.Key("deadline_uptime_ns").Int(deadlineUptime_);
      w.Key("trial_started").Bool(trialStarted);
      // What this activation is about, for an operator who finds it left over.
      w.Key("snapshot").BeginObject();
      w.Key("plan_hash").String(plan_.Hash);
      w.Key("plan_file").String(planFile_);
      w.Key("watchdog").String(timer_);
      w.Key("apply_unit").String(applyUnit(generation_));
      w.EndObject();
      w.EndObject();
    });
  }

  // Every object the plan required absent before applying must now exist.
  base::Result<void> checkResources() {
    for (const firewall::Operation& op : plan_.Operations) {
      for (const firewall::Command& c : op.Checks) {
        if (!c.Stdin.empty() || (c.Expectation != "not_found" && c.Expectation != "empty")) continue;
        const auto r = firewall::trustedOutput(ctx_, c.Tool, c.Args);
        const bool present = !r.Err && (c.Expectation == "not_found" || !base::TrimSpace(r.Output).empty());
        const std::string command = fmt::format("{} {}", c.Tool, fmt::join(c.Args, " "));
        if (!present)
          return base::Fail(
              base::Errorf("{}: not in place after the apply ({} finds nothing)", op.Description, command));
        con_.Detail("in place: " + command);
      }
    }
    return {};
  }

  // Serve answers once its unit is active and its status file, rewritten
  // after the restart, says "active", with the unit still in the run that
  // the restart began: a serve that died was started again by systemd, and
  // the later run's status would not speak for this one. Then, as after
  // every other install, update and rollback, that run must keep running
  // for the settle time; the watch fits inside the wait, which ends the
  // settle time and the commit's reserve before the rollback deadline.
  base::Result<void> checkServe() {
    const std::string unit = serveUnit("hub");
    const auto restarted = std::chrono::system_clock::now();
    serveRestarted_ = true;
    if (auto r = runChecked(ctx_, systemctl_, {"restart", unit}, kToolTime); !r) return base::Fail(r.error());
    const auto settle = serveSettle();
    const auto budget = std::min<std::chrono::nanoseconds>(kServeWait, untilDeadline() - kCommitReserve - settle);
    const auto until = std::chrono::steady_clock::now() + budget;
    std::string seen = "no status";
    std::optional<UnitState> started;
    while (true) {
      auto state = readUnitState(ctx_, systemctl_, unit);
      if (state && state->Active() && started && !state->SameRun(*started)) {
        return base::Fail(
            base::Errorf("{} stopped after the restart, and systemd started it again; {}", unit, whereToLook(unit)));
      }
      if (state && state->Stopped()) {
        return base::Fail(base::Errorf("{} stopped after the restart: it is {}; {}", unit, state->Describe(),
                                       whereToLook(unit)));
      }
      if (state && state->Active()) {
        if (!started) started = *state;
        auto status = common::ReadRuntimeStatus("hub", cfg_);
        if (status) {
          const bool fresh = status->UpdatedAt + 1s >= restarted;
          seen = fresh ? "state " + status->State : "no status since the restart";
          if (fresh && status->State == common::kStateActive) {
            con_.Step(fmt::format("Checking that {} keeps running for {}", unit, describeSettle(settle)));
            return watchUnitRun(ctx_, systemctl_, unit, *started, settle);
          }
          if (fresh && status->State == common::kStateFailed) {
            return base::Fail(
                base::Errorf("serve reported failed after the restart; see journalctl -u {}", serveUnit("hub")));
          }
        } else {
          seen = status.error().Message();
        }
      } else {
        seen = state ? "korvane-hub.service is " + state->Describe() : state.error().Message();
      }
      if (std::chrono::steady_clock::now() >= until || !pause(ctx_, kPoll)) break;
    }
    if (ctx_.Err()) return base::Fail(base::Error("interrupted"));
    return base::Fail(base::Errorf("serve did not report active within {} s ({}); see journalctl -u {}",
                                   std::chrono::duration_cast<std::chrono::seconds>(budget).count(), seen,
                                   serveUnit("hub")));
  }

  const base::Context& ctx_;
  Console& con_;
  cli::Reader& in_;
  const config::Config& cfg_;
  std::string hub_, systemctl_, systemdRun_, approve_, reviewedPlan_;
  std::string node_, dir_, capsule_, planFile_, approvalFile_, timer_;
  firewall::Plan plan_;
  std::string generation_, bootID_, start_;
  std::int64_t deadline_ = 0, deadlineUptime_ = 0;
  bool armed_ = false, applyStarted_ = false, serveRestarted_ = false;
  transactionlock::Lock lock_;
};

// The unit is enabled at boot only once it has shown that it keeps running;
// one that stops within its first seconds is stopped (systemd would start it
// again every RestartSec) and left disabled.
base::Result<void> startServe(const base::Context& ctx, Console& con, const std::string& systemctl,
                              std::string_view role) {
  const std::string unit = serveUnit(role);
  con.Step("(Re)starting " + unit);
  if (auto r = runChecked(ctx, systemctl, {"restart", unit}, kToolTime); !r) return base::Fail(r.error());
  const auto settle = serveSettle();
  con.Step(fmt::format("Checking that {} keeps running for {}", unit, describeSettle(settle)));
  if (auto watched = watchStartedUnit(ctx, systemctl, unit, settle); !watched) {
    auto stopped = runChecked(base::Context::Background(), systemctl, {"disable", "--now", unit}, kToolTime);
    if (!stopped) {
      return base::Fail(base::Errorf("{}; stopping and disabling it failed too ({}): stop it with systemctl disable "
                                     "--now {}",
                                     watched.error().Message(), stopped.error().Message(), unit));
    }
    return base::Fail(base::Errorf("{}; it is stopped and not enabled at boot", watched.error().Message()));
  }
  con.Step("Enabling " + unit + " at boot");
  if (auto r = runChecked(ctx, systemctl, {"enable", unit}, kToolTime); !r) return base::Fail(r.error());
  return {};
}

// Serve starts only with the configuration and the node's files that the
// installed program's own doctor checks (the configuration as config
// validate judges it, the node key, the TLS files, on an edge the completed
// pair), so its verdict is taken before any unit is touched. Its
// runtime_status and full_port_change checks judge the serve that runs now,
// which the restart replaces (and whose network change this very run
// activates): those do not count here.
base::Result<void> requireDoctor(const base::Context& ctx, Console& con, const std::string& binary,
                                 std::string_view role) {
  const std::string program = "korvane-" + std::string(role);
  con.Step("Checking it and the node's files with " + program + " doctor");
  auto ran = runProgram(ctx, binary, {"doctor", "--config", configPath(role), "--json"}, kToolTime);
  if (!ran) return base::Fail(ran.error());
  auto report = base::ParseJSON(ran->Stdout);
  if (!report || !report->is_object() || !report->contains("checks") || !(*report)["checks"].is_array()) {
    std::string said(base::TrimSpace(ran->Stderr));
    return base::Fail(base::Errorf("{} doctor gave no report ({}{}); nothing was changed", program,
                                   describeEnding(*ran), said.empty() ? "" : ": " + said));
  }
  std::vector<std::string> failed;
  bool serveJudged = false;
  for (const auto& check : (*report)["checks"]) {
    if (!check.is_object() || check.value("status", "") == common::kCheckOK) continue;
    const std::string name = check.value("name", "");
    if (name == "runtime_status" || name == "full_port_change") {
      serveJudged = true;
      continue;
    }
    failed.push_back(fmt::format("{} ({})", name, check.value("detail", "")));
    // Doctor only says that the configuration failed; config validate says why.
    if (name == "config") {
      if (auto r = runChecked(ctx, binary, {"config", "validate", "--config", configPath(role)}, kToolTime); !r) {
        return base::Fail(r.error());
      }
    }
  }
  // Doctor fails on any failed check, the one set aside here included.
  if (failed.empty() && (ran->Succeeded() || (ran->ExitCode == 1 && serveJudged))) return {};
  if (failed.empty()) {
    return base::Fail(base::Errorf("{} doctor: {}; nothing was changed", program, describeEnding(*ran)));
  }
  return base::Fail(base::Errorf(
      "{} doctor reports failed checks: {}; the service is installed only once they pass (pairing makes the node key "
      "and the carrier files{}): mend them, check with {} doctor, then run korvane-install --role {} again; nothing "
      "was changed",
      program, fmt::join(failed, ", "), role == "edge" ? ", and node.pair_id takes the Pair ID pair join prints" : "",
      program, role));
}

// A host without its configuration gets the commented template to fill in,
// and nothing else: serving a placeholder hub address or an empty pair would
// only fail, so the operator edits and checks it before this runs again.
base::Result<void> copyTemplateIfAbsent(Console& con, std::string_view role) {
  const std::string path = configPath(role);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  auto source = trustedFile(examplePath(role));
  if (!source) {
    return base::Fail(
        base::Wrapf(source.error(), "{} is missing and so is its template: {}", path, source.error()));
  }
  con.Step(fmt::format("Copying the configuration template {} to {}", *source, path));
  if (::mkdir(std::string(kConfigDir).c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("create {}: {}", kConfigDir, std::strerror(errno)));
  }
  auto staged = stageCopy(*source, path, 0600);
  if (!staged) return base::Fail(staged.error());
  if (auto r = placeStaged(*staged, false); !r) return r;
  return base::Fail(base::Errorf(
      "{} is new, copied from the template and not yet filled in: edit it, check it with korvane-{} config validate, "
      "then run korvane-install --role {} again",
      path, role, role));
}

// The edge's template passes config validate with its placeholder (a
// documentation address for the hub, which no edge can reach), so an
// untouched copy is caught here instead. The hub's template is a working
// configuration that may well be used as it is.
base::Result<void> refuseUneditedTemplate(std::string_view role) {
  if (role != "edge") return {};
  const std::string path = configPath(role);
  auto mine = fileSha256(path);
  auto original = fileSha256(examplePath(role));
  if (!mine || !original || *mine != *original) return {};
  return base::Fail(base::Errorf(
      "{} is still the unedited template: edit it, check it with korvane-{} config validate, then run "
      "korvane-install --role {} again",
      path, role, role));
}

// The edge's template names the hub by a documentation address, and so may
// a copy with only the pair filled in: an address in the ranges kept for
// documentation (which never route) cannot be the hub's.
base::Result<void> refusePlaceholderHub(std::string_view role, const config::Config& cfg) {
  if (role != "edge") return {};
  static const std::array<std::optional<base::IPPrefix>, 3> documentation = {
      base::ParsePrefix("192.0.2.0/24"), base::ParsePrefix("198.51.100.0/24"), base::ParsePrefix("203.0.113.0/24")};
  for (const config::Endpoint& endpoint : cfg.Transport.Endpoints) {
    auto hostPort = base::SplitHostPort(endpoint.Address);
    if (!hostPort) continue;
    auto ip = base::ParseIP(hostPort->host);
    if (!ip) continue;
    const base::IPAddress address = ip->Unmap();
    for (const auto& prefix : documentation) {
      if (!prefix->Contains(address)) continue;
      return base::Fail(base::Errorf(
          "{}: the hub address {} of endpoint {} is a documentation address (the template's placeholder), which no "
          "edge can reach: put the hub's address there, check it with korvane-edge config validate, then run "
          "korvane-install --role edge again",
          configPath(role), endpoint.Address, base::Quote(endpoint.Name)));
    }
  }
  return {};
}

// A full-port change stays in the kernel, journaled, until korvane-hub
// network remove takes it out. A hub that forwards by its maps instead would
// leave it steering this host's ports to a proxy listener nobody opens, and
// its restore unit refusing at every boot.
base::Result<void> refuseLeftFullPortChange(std::string_view mode) {
  std::error_code ec;
  std::set<std::string> nodes;
  for (const auto& e : std::filesystem::directory_iterator(std::string(kNetworkJournalDir), ec)) {
    const std::string name = e.path().filename().string();
    for (std::string_view suffix : {".json.restore", ".json"}) {
      if (!name.ends_with(suffix)) continue;
      if (const std::string node = name.substr(0, name.size() - suffix.size()); firewall::isInstanceName(node)) {
        nodes.insert(node);
      }
      break;
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("read {}: {}; nothing was changed", kNetworkJournalDir, ec.message()));
  }
  if (nodes.empty()) return {};
  const std::string& node = *nodes.begin();
  return base::Fail(base::Errorf(
      "the full-port network change of {} is still on this host (its journal is under {}), and with "
      "forwarding.mode {} nothing takes the traffic it steers: remove it first with korvane-hub network remove "
      "--instance {} and systemctl disable {}, then run korvane-install --role hub again; nothing was changed",
      node, kNetworkJournalDir, base::Quote(mode), node, restoreUnit(node)));
}

base::Result<void> install(const base::Context& ctx, Console& con, cli::Reader& in, const InstallOptions& o) {
  const std::string program = "korvane-" + o.Role;
  con.Step("Checking the installed " + program + " and systemd");
  if (auto r = requireRoot("korvane-install"); !r) return r;
  if (auto r = requireRunningSystemd("korvane-install"); !r) return r;
  auto binary = trustedProgram(programPath(program));
  if (!binary) return base::Fail(binary.error());
  auto systemctl = trustedSystemctl();
  if (!systemctl) return base::Fail(systemctl.error());

  // The template is copied only into a directory that is root's alone.
  if (struct stat st {}; ::lstat(std::string(kConfigDir).c_str(), &st) == 0) {
    if (auto r = requireRootOnlyConfig(o.Role, false); !r) return r;
  }
  if (auto r = copyTemplateIfAbsent(con, o.Role); !r) return r;
  con.Step("Reading the configuration " + configPath(o.Role));
  if (auto r = requireRootOnlyConfig(o.Role, true); !r) return r;
  auto cfg = loadConfig(o.Role);
  if (!cfg) return base::Fail(cfg.error());
  if (auto r = refuseUneditedTemplate(o.Role); !r) return r;
  if (auto r = refusePlaceholderHub(o.Role, *cfg); !r) return r;
  const bool fullPort = o.Role == "hub" && cfg->Forwarding.Mode == "full_port";
  if (o.Role == "hub" && !fullPort) {
    if (auto r = refuseLeftFullPortChange(cfg->Forwarding.Mode); !r) return r;
  }
  if (auto r = requireDoctor(ctx, con, *binary, o.Role); !r) return r;
  if (!o.Approve.empty() && !fullPort) return base::Fail(base::Error("--approve is for a full-port hub only"));
  if (fullPort && (!cfg->Node.Name.starts_with("hub-") || cfg->Node.Name.size() <= 4)) {
    return base::Fail(base::Errorf("full-port activation needs node.name of the form hub-<instance>, not {}",
                                   base::Quote(cfg->Node.Name)));
  }
  if (fullPort) {
    con.Step("Checking the address the route toward the internet leaves from");
    if (auto r = requireRoutedPublicIPv4(ctx); !r) return r;
  }

  con.Step("Reloading systemd's unit files");
  if (auto r = runChecked(ctx, *systemctl, {"daemon-reload"}, kToolTime); !r) return base::Fail(r.error());
  if (!fullPort) return startServe(ctx, con, *systemctl, o.Role);
  Activation activation(ctx, con, in, *cfg, *binary, *systemctl, o.Approve, o.PlanFile);
  return activation.Run();
}

}  // namespace

int RunInstall(const base::Context& ctx, const std::vector<std::string>& args, cli::Reader& in, cli::Writer& out,
               cli::Writer& err) {
  auto o = parseInstall(args);
  if (!o) {
    (void)err.Write(fmt::format("korvane-install: {}\n\n{}", o.error().Message(), kInstallUsage));
    return 2;
  }
  if (o->Help) return out.Write(kInstallUsage) ? 0 : 1;
  Console con(out, err);
  base::Result<void> done;
  std::string finished;
  if (!o->NewReleaseKey.empty()) {
    done = newReleaseKey(con, o->NewReleaseKey);
  } else if (!o->SignRelease.empty()) {
    done = signRelease(con, o->SignRelease, o->Key, o->ReleaseNumber);
  } else if (!o->Update.empty()) {
    auto release = updateFromRelease(ctx, con, o->Role, o->Update);
    if (release) {
      finished = fmt::format("korvane is updated to {} from {}; korvane-install --role {} --rollback puts the "
                             "previous generation back",
                             describeRelease(*release), o->Update, o->Role);
    } else {
      done = base::Fail(release.error());
    }
  } else if (o->Rollback) {
    auto back = rollBackToBackup(ctx, con, o->Role);
    if (back) {
      finished = *back;
    } else {
      done = base::Fail(back.error());
    }
  } else {
    done = install(ctx, con, in, *o);
    finished = fmt::format("korvane-{} is installed as a service", o->Role);
  }
  if (!done) {
    (void)err.Write(fmt::format("korvane-install: {}\n", done.error().Message()));
    return 1;
  }
  if (!finished.empty()) con.Step(finished);
  return 0;
}

}  // namespace korvane::app::installer
