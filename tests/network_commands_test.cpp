// korvane-hub's network commands as a process, as root in private mount and
// network namespaces (tmpfs over /var/lib), with stand-ins for what lies
// outside the hub: the installer (this test process: it writes the activation
// capsule, runs apply inside a faked apply unit and runs commit as the
// command's parent), systemctl (a script answering from files) and the
// units' control groups (a file bind-mounted over /proc/<pid>/cgroup before
// the hub is exec'd in that process).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"
#include "tests/network_fixture_for_test.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/firewall/rollback_clock.hpp"
#include "internal/firewall/transaction.hpp"
#include "tests/programs_for_test.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testutil::exists, testutil::kernelListing, testutil::kHubConfig, testutil::slurp, testutil::writePrivate;

const std::string kHub = KORVANE_HUB_BIN;
const std::string kCapsule = "/var/lib/korvane/installer/transactions/hub-main/activation.json";
const std::string kJournal = "/var/lib/korvane/network/hub-main.json";
const std::string kGeneration(64, '7');
const std::string kApplyInvocation = "0123456789abcdef0123456789abcdef";
const std::string kRestoreInvocation = "fedcba9876543210fedcba9876543210";
// Debian's faketime package: moves the wall clock of one process.
const std::string kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::string ownStart() {
  std::string text = slurp("/proc/self/stat");
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) fields >> field;
  return field;
}

struct Result {
  int code = -1;
  std::string out, err;
};

// How one run of the hub is bent: its wall clock moved by libfaketime (the
// uptime the deadlines also use comes from /proc and stays true), or the run
// killed by strace as it enters its k-th call of one system call (strace
// counts each call of a set apart, so a set would skip kill points).
struct Twist {
  std::string clock;  // libfaketime offset, e.g. "+3m" or "-5s"
  int killAt = 0;
  std::string killCall = "renameat";
};

// Every open of `file` by the hub made to take `by` longer (strace delays
// the call's return), as a busy machine would deschedule it there.
struct Stall {
  std::string file;
  std::chrono::microseconds by{};
};

// The hub with `args`, run by this process (the installer). With `cgroup`,
// the hub runs in that control group, faked for its own pid (strace -D keeps
// that pid for the hub).
Result hub(const std::vector<std::string>& args, const std::string& cgroupFile = {},
           const std::string& invocation = {}, const Twist& twist = {}, const Stall& stall = {}) {
  base::ProcessSpec spec;
  spec.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  if (!invocation.empty()) spec.Env.push_back("INVOCATION_ID=" + invocation);
  if (!twist.clock.empty()) {
    spec.Env.insert(spec.Env.end(), {"LD_PRELOAD=" + kFaketime,
                                     "FAKETIME=" + twist.clock, "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                     "ASAN_OPTIONS=verify_asan_link_order=0"});
  }
  // The leak check cannot stop the threads of a process that is being traced.
  const bool traced = twist.killAt > 0 || !stall.file.empty();
  if (traced) spec.Env.push_back("ASAN_OPTIONS=detect_leaks=0");
  spec.Timeout = 120s;
  spec.StdoutLimit = spec.StderrLimit = 1 << 20;
  std::vector<std::string> argv;
  if (twist.killAt > 0) {
    // strace tampers only with the calls it traces; its output is dropped.
    argv = {"/usr/bin/strace", "-D", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + twist.killCall, "-e",
            "inject=" + twist.killCall + ":signal=SIGKILL:when=" + std::to_string(twist.killAt), "--"};
  } else if (traced) {
    argv = {"/usr/bin/strace", "-D", "-f", "-qq", "-o", "/dev/null", "-P", stall.file, "-e", "trace=openat",
            "-e", "inject=openat:delay_exit=" + std::to_string(stall.by.count()), "--"};
  }
  argv.push_back(kHub);
  argv.insert(argv.end(), args.begin(), args.end());
  if (cgroupFile.empty() && argv.size() == args.size() + 1) {
    spec.Path = kHub;
    spec.Args = args;
  } else {
    std::string command = cgroupFile.empty() ? "exec" : "mount --bind " + cgroupFile + " /proc/$$/cgroup && exec";
    for (const auto& a : argv) command += " '" + a + "'";
    spec.Path = "/bin/sh";
    spec.Args = {"-c", command};
  }
  auto r = base::RunProcess(base::Context::Background(), spec);
  if (!r) return Result{-1, {}, r.error().Message()};
  return Result{r->ExitCode, r->Stdout, r->Stderr};
}

// The temporary files left in the network state directory.
std::vector<std::string> networkTemporaries() {
  std::vector<std::string> names;
  std::istringstream listing(testutil::Shell("ls -A /var/lib/korvane/network").out);
  for (std::string name; listing >> name;) {
    if (name.starts_with(".network-journal-") || name.starts_with(".network-restore-")) names.push_back(name);
  }
  return names;
}

// What an operator would type to delete the plan's resources.
int deleteResourcesByHand() {
  return testutil::Shell(
             "nft delete table inet korvane_6875622d6d61696e; ip -4 rule del priority 20781; "
             "ip -4 route flush table 20781")
      .code;
}

// The command a refusal names to clear an operation whose success was never
// recorded ("clear it with \"...\""), or empty.
std::string clearingCommand(const std::string& error) {
  const std::string marker = "clear it with \"";
  const auto at = error.find(marker);
  if (at == std::string::npos) return {};
  const auto from = at + marker.size();
  return error.substr(from, error.find('"', from) - from);
}

class Installer {
 public:
  explicit Installer(const std::string& scratch) : s_(scratch) {}

  void setUp() {
    ASSERT_EQ(testutil::Shell("ip addr add 11.0.0.1/32 dev lo && ip route add default dev lo src 11.0.0.1").code, 0);
    ASSERT_EQ(testutil::Shell("mkdir -p " + s_ + "/active " + s_ + "/invocation").code, 0);
    writePrivate(s_ + "/hub.toml", kHubConfig, 0644);
    std::ofstream(s_ + "/active/korvane-network-watch@hub-main.timer").close();
    std::ofstream(s_ + "/active/korvane-network-apply-" + kGeneration + ".service").close();
    std::ofstream(s_ + "/invocation/korvane-network-restore@main.service") << kRestoreInvocation << "\n";
    // systemctl: answers from files; a call whose number is in <s>/hang-at sleeps.
    writePrivate(s_ + "/systemctl",
                 "#!/bin/sh\n"
                 "n=$(($(cat " + s_ + "/calls 2>/dev/null || echo 0) + 1)); echo $n > " + s_ + "/calls\n"
                 "if [ \"$n\" = \"$(cat " + s_ + "/hang-at 2>/dev/null)\" ]; then exec sleep 60; fi\n"
                 "case \"$1\" in\n"
                 "  is-active) [ -e \"" + s_ + "/active/$3\" ] ;;\n"
                 "  show) cat \"" + s_ + "/invocation/$4\" ;;\n"
                 "  *) exit 3 ;;\n"
                 "esac\n",
                 0755);
    ASSERT_EQ(::mount((s_ + "/systemctl").c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr), 0);
    writePrivate(s_ + "/apply.cgroup", "0::/system.slice/korvane-network-apply-" + kGeneration + ".service\n", 0644);
    writePrivate(s_ + "/restore.cgroup", "0::/system.slice/korvane-network-restore@main.service\n", 0644);
    ASSERT_EQ(testutil::Shell("mkdir -p /var/lib/korvane/installer/transactions/hub-main && chmod -R 0700 "
                              "/var/lib/korvane/installer")
                  .code,
              0);
  }

  // A capsule armed now, its deadline 150 s ahead on both clocks.
  void arm(bool trialStarted) {
    auto clock = firewall::readClockPair(firewall::nowUTC);
    ASSERT_TRUE(clock);
    const std::int64_t nowNanos = clock->Wall.time_since_epoch().count();
    const std::int64_t deadline = nowNanos / 1000000000 + 150;
    const std::int64_t remaining = deadline * 1000000000 - nowNanos;
    Json c{{"schema", 1},
           {"kind", "activation"},
           {"role", "hub"},
           {"instance", "main"},
           {"generation", kGeneration},
           {"installer_pid", ::getpid()},
           {"installer_start", ownStart()},
           {"boot_id", clock->Boot.BootID},
           {"deadline", deadline},
           {"deadline_uptime_ns", clock->Boot.UptimeNanos + remaining},
           {"trial_started", trialStarted},
           {"snapshot", {{"units", "stand-in"}}}};
    writePrivate(kCapsule, c.dump());
  }

  // `plan full-port --json`, and the approval of its hash.
  std::string plan(const Twist& twist = {}) {
    Result r = hub({"plan", "full-port", "--config", config(), "--json"}, {}, {}, twist);
    EXPECT_EQ(r.code, 0) << r.err;
    writePrivate(s_ + "/plan.json", r.out);
    auto parsed = base::ParseJSON(r.out);
    const std::string hash = (*parsed)["hash"].get<std::string>();
    writePrivate(s_ + "/approval", "APPLY " + hash + "\n");
    return hash;
  }

  Result apply(const Twist& twist = {}) {
    arm(false);
    return applyArmed(twist);
  }
  // Apply with the capsule as it is.
  Result applyArmed(const Twist& twist = {}) {
    return hub({"network", "apply", "--config", config(), "--plan-file", s_ + "/plan.json", "--approval-file",
                s_ + "/approval", "--activation-capsule", kCapsule},
               s_ + "/apply.cgroup", kApplyInvocation, twist, stall_);
  }
  Result commit(const Twist& twist = {}) {
    arm(true);
    return hub({"network", "commit", "--config", config(), "--activation-capsule", kCapsule, "--json"}, {}, {},
               twist, stall_);
  }
  // Apply and commit from now on run stalled so.
  void stallApplyAndCommit(Stall stall) { stall_ = std::move(stall); }
  Result restore(const Twist& twist = {}) {
    return hub({"network", "restore", "--config", config()}, s_ + "/restore.cgroup", kRestoreInvocation, twist);
  }
  Result remove(const Twist& twist = {}) { return hub({"network", "remove", "--instance", "hub-main"}, {}, {}, twist); }

  std::string config() const { return s_ + "/hub.toml"; }
  const std::string& dir() const { return s_; }

 private:
  std::string s_;
  Stall stall_;
};

// `network remove` takes the change away: the kernel is back to `baseline`
// and the journal is gone.
void expectRemovedBackTo(Installer& installer, const std::string& baseline) {
  Result removed = installer.remove();
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Korvane network transaction removed (changed=true).\n");
  EXPECT_EQ(kernelListing(), baseline);
  EXPECT_FALSE(exists(kJournal));
}

TEST(NetworkCommands, ApplyCommitRestoreRemove) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        const std::string hash = installer.plan();
        EXPECT_EQ(kernelListing(), baseline) << "plan full-port changed the system";

        Result applied = installer.apply();
        ASSERT_EQ(applied.code, 0) << applied.err;
        EXPECT_EQ(applied.out, "Exact network plan " + hash + " applied and left pending activation health.\n");
        const std::string installed = kernelListing();
        EXPECT_NE(installed, baseline);

        // Commit from a shell instead of the installer: refused.
        {
          installer.arm(true);
          testutil::ShellResult fromShell = testutil::Shell(kHub + " network commit --config " + installer.config() +
                                                            " --activation-capsule " + kCapsule);
          EXPECT_EQ(fromShell.code, 1);
          EXPECT_NE(fromShell.out.find("hub app: network commit is not owned by the live installer process"),
                    std::string::npos)
              << fromShell.out;
        }
        Result committed = installer.commit();
        ASSERT_EQ(committed.code, 0) << committed.err;
        EXPECT_EQ(committed.out, "{\"action\":\"committed\",\"changed\":true,\"journal\":\"" + kJournal + "\"}\n");

        // The same plan again: reused, nothing changed.
        Result again = installer.apply();
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(again.out, "Exact committed network resources for plan " + hash + " were reused without mutation.\n");
        EXPECT_EQ(kernelListing(), installed);

        // Everything deleted by hand: the reuse says it reinstalled, and so does restore.
        ASSERT_EQ(deleteResourcesByHand(), 0);
        Result reinstalled = installer.apply();
        ASSERT_EQ(reinstalled.code, 0) << reinstalled.err;
        EXPECT_EQ(reinstalled.out, "Exact committed network resources for plan " + hash +
                                       " had disappeared and were reinstalled from the committed journal.\n");
        EXPECT_EQ(kernelListing(), installed);
        ASSERT_EQ(deleteResourcesByHand(), 0);
        Result restored = installer.restore();
        ASSERT_EQ(restored.code, 0) << restored.err;
        EXPECT_EQ(restored.out, "Korvane network transaction verified-or-restored (changed=true).\n");
        EXPECT_EQ(kernelListing(), installed);

        expectRemovedBackTo(installer, baseline);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// The hub's configuration at its default path, /etc/korvane/hub.toml (on an
// overlay over /etc whose upper layer lies in `scratch`), with the node key
// and carrier files pairing makes, as a serve run by hand or by its unit
// uses it; its state directory private, as serve wants it.
void hubConfigAtDefaultPath(const std::string& scratch) {
  ASSERT_EQ(testutil::Shell("mkdir -p " + scratch + "/etc " + scratch + "/etc-work && mount -t overlay overlay -o "
                            "lowerdir=/etc,upperdir=" + scratch + "/etc,workdir=" + scratch + "/etc-work /etc && "
                            "install -d -m 0700 /etc/korvane && chmod 0700 /var/lib/korvane")
                .code,
            0);
  std::string config = kHubConfig;
  const std::string address = "address = \"11.0.0.1:443\"\n";
  config.replace(config.find(address), address.size(), address + "server_name = \"carrier.korvane.internal\"\n");
  writePrivate("/etc/korvane/hub.toml", config, 0600);
  Result made = hub({"pair", "create", "--endpoint", "11.0.0.1:443", "--out-file", scratch + "/pair.kvp"});
  ASSERT_EQ(made.code, 0) << made.err;
}

// The serve of the hub's configuration at its default path, once its
// status says "active".
std::unique_ptr<tests::Child> serveAtDefaultPath() {
  auto serve = std::make_unique<tests::Child>(kHub, std::vector<std::string>{"serve", "--config",
                                                                             "/etc/korvane/hub.toml"});
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (hub({"status"}).out.find("State: active\n") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << hub({"status"}).out << serve->finish().err;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return serve;
}

// `network remove` of the instance whose serve runs (the serve of the hub's
// configuration at its default path, which names that instance) is refused
// while there is a change to remove, changing nothing and naming how to
// stop the serve; once it is stopped the change goes, and a serve started
// while it goes (the removal held here at its first nft call) refuses to
// start, as beside another serve. With nothing to remove, the running serve
// is no reason to refuse.
TEST(NetworkCommands, RemoveIsRefusedWhileTheServeOfThatInstanceRuns) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        hubConfigAtDefaultPath(scratch.path());
        const std::string baseline = kernelListing();
        auto serve = serveAtDefaultPath();
        Result nothing = installer.remove();
        EXPECT_EQ(nothing.code, 0) << nothing.err;
        EXPECT_EQ(nothing.out, "Korvane network transaction removed (changed=false).\n");

        installer.plan();
        ASSERT_EQ(installer.apply().code, 0);
        ASSERT_EQ(installer.commit().code, 0);
        const std::string committed = kernelListing();
        const std::string journal = slurp(kJournal);
        Result refused = installer.remove();
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err,
                  "Error: hub app: network remove refuses while the serve of hub-main runs (it holds "
                  "/var/lib/korvane/serve.lock): without the change it would go on as healthy while every user meets "
                  "a closed port; stop it first (systemctl stop korvane-hub, or Ctrl-C where korvane-hub serve runs by "
                  "hand), then run network remove again; nothing was changed\n");
        EXPECT_EQ(kernelListing(), committed);
        EXPECT_EQ(slurp(kJournal), journal);

        serve->signal(SIGINT);  // Ctrl-C
        auto ended = serve->finish();
        EXPECT_EQ(ended.code, 0) << ended.err;

        // nft, held at each call while <s>/gate exists.
        const std::string s = scratch.path();
        writePrivate(s + "/nft",
                     "#!/bin/sh\n"
                     "if [ -e " + s + "/gate ]; then touch " + s + "/held; while [ -e " + s + "/gate ]; do sleep 0.05; "
                     "done; fi\n"
                     "exec " + s + "/real-nft \"$@\"\n",
                     0755);
        ASSERT_EQ(testutil::Shell("touch " + s + "/real-nft " + s + "/gate && mount --bind /usr/sbin/nft " + s +
                                  "/real-nft && mount --bind " + s + "/nft /usr/sbin/nft")
                      .code,
                  0);
        tests::Child removal(kHub, {"network", "remove", "--instance", "hub-main"});
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!exists(s + "/held")) {
          ASSERT_LT(std::chrono::steady_clock::now(), until) << removal.finish().err;
          std::this_thread::sleep_for(50ms);
        }
        tests::Result during = tests::run(kHub, {"serve", "--config", "/etc/korvane/hub.toml"}, "", {}, 30s);
        EXPECT_EQ(during.code, 1);
        EXPECT_EQ(during.err, "Error: hub app: another serve is already running with state directory /var/lib/korvane\n");
        ASSERT_EQ(::unlink((s + "/gate").c_str()), 0);
        tests::Result removed = removal.finish(false, 60s);
        EXPECT_EQ(removed.code, 0) << removed.err;
        EXPECT_EQ(removed.out, "Korvane network transaction removed (changed=true).\n");
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));

        auto again = serveAtDefaultPath();
        again->signal(SIGINT);
        EXPECT_EQ(again->finish().code, 0);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// A plan made by a clock ahead of the hub's: within a minute it is applied
// and later removed; beyond that apply refuses it before anything changes
// (it would leave a journal whose times run backwards).
TEST(NetworkCommands, PlanFromAClockAhead) {
  if (::access(kFaketime.c_str(), R_OK) != 0) GTEST_SKIP() << "needs " << kFaketime << " (Debian package faketime)";
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        for (const auto& [ahead, accepted] : {std::pair{"+55s", true}, {"+70s", false}, {"+3m", false}}) {
          SCOPED_TRACE(ahead);
          installer.plan(Twist{.clock = ahead});
          Result applied = installer.apply();
          if (!accepted) {
            EXPECT_EQ(applied.code, 1);
            EXPECT_EQ(applied.err,
                      "Error: network plan was created more than one minute ahead of this host's clock; make the plan "
                      "again on this host\n");
            EXPECT_EQ(kernelListing(), baseline);
            EXPECT_FALSE(exists(kJournal));
            continue;
          }
          ASSERT_EQ(applied.code, 0) << applied.err;
          Result committed = installer.commit();
          EXPECT_EQ(committed.code, 0) << committed.err;
          Result removed = installer.remove();
          EXPECT_EQ(removed.code, 0) << removed.err;
          EXPECT_EQ(kernelListing(), baseline);
          EXPECT_FALSE(exists(kJournal));
        }
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// A wall clock stepped ahead during the trial, past the installer's wall
// deadline while its boot clock deadline is still ahead: the commit is
// refused and says that the clock is the cause, and the pending change stays
// as it was for the installer to roll back or, with the clock set right, to
// commit.
TEST(NetworkCommands, ACommitUnderAWallClockSteppedAheadNamesTheClock) {
  if (::access(kFaketime.c_str(), R_OK) != 0) GTEST_SKIP() << "needs " << kFaketime << " (Debian package faketime)";
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        ASSERT_EQ(installer.apply().code, 0);
        const std::string installed = kernelListing();
        Result refused = installer.commit(Twist{.clock = "+3m"});
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.err,
                  "Error: hub app: network commit refused: this host's wall clock was stepped during the trial: it is "
                  "past the installer's rollback deadline that the boot clock has not reached; set the clock right, "
                  "then run korvane-install again\n");
        EXPECT_EQ(kernelListing(), installed);
        Result committed = installer.commit();
        EXPECT_EQ(committed.code, 0) << committed.err;
        ASSERT_EQ(installer.remove().code, 0);
        EXPECT_EQ(kernelListing(), baseline);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// The capsule's two deadlines are compared with the wall clock and the boot
// clock read as one moment. A process stalled between reading the capsule
// and reading the clocks (3 s at each open of the capsule, as on a busy
// machine) is not refused as if the clock had been stepped; a wall clock
// really 5 s off still is, and nothing is changed then.
TEST(NetworkCommands, AStalledApplyOrCommitIsNotTakenForASteppedClock) {
  if (::access(kFaketime.c_str(), R_OK) != 0) GTEST_SKIP() << "needs " << kFaketime << " (Debian package faketime)";
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        Result stepped = installer.apply(Twist{.clock = "+5s", .killAt = 0});
        EXPECT_EQ(stepped.code, 1);
        EXPECT_EQ(stepped.err, "Error: hub app: installer rollback wall and monotonic deadlines do not match\n");
        EXPECT_EQ(kernelListing(), baseline);

        installer.stallApplyAndCommit(Stall{kCapsule, 3s});
        Result applied = installer.apply();
        ASSERT_EQ(applied.code, 0) << applied.err;
        Result committed = installer.commit();
        EXPECT_EQ(committed.code, 0) << committed.err;
        ASSERT_EQ(installer.remove().code, 0);
        EXPECT_EQ(kernelListing(), baseline);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// A restore killed right after its `ip rule add`, undone by a restore whose
// wall clock was stepped back: the undo refuses to delete a rule it cannot
// prove its own and names the command that clears it; once the operator ran
// it, the next restore finishes. No killed write leaves a temporary file
// behind its recovering command.
TEST(NetworkCommands, KilledRestoreFinishedUnderAClockSteppedBack) {
  if (::access(kFaketime.c_str(), R_OK) != 0) GTEST_SKIP() << "needs " << kFaketime << " (Debian package faketime)";
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        ASSERT_EQ(installer.apply().code, 0);
        ASSERT_EQ(installer.commit().code, 0);
        const std::string installed = kernelListing();
        ASSERT_EQ(deleteResourcesByHand(), 0);
        // Renames: the armed restoration, operation 1 pending, then its confirmation.
        Result killed = installer.restore(Twist{.clock = {}, .killAt = 3});
        ASSERT_NE(killed.code, 0) << killed.out << killed.err;
        ASSERT_TRUE(exists(kJournal + ".restore")) << killed.code << killed.out << killed.err;
        ASSERT_EQ(networkTemporaries().size(), 1u);

        Result refused = installer.restore(Twist{.clock = "-5s"});
        EXPECT_EQ(refused.code, 1);
        const std::string clearing = clearingCommand(refused.err);
        ASSERT_FALSE(clearing.empty()) << refused.err;
        EXPECT_TRUE(clearing.starts_with("ip -4 rule del priority 20781 fwmark ")) << clearing;
        EXPECT_EQ(networkTemporaries(), std::vector<std::string>{});

        ASSERT_EQ(testutil::Shell(clearing).code, 0);
        Result restored = installer.restore(Twist{.clock = "-5s"});
        ASSERT_EQ(restored.code, 0) << restored.err;
        EXPECT_EQ(restored.out, "Korvane network transaction verified-or-restored (changed=true).\n");
        EXPECT_EQ(kernelListing(), installed);
        EXPECT_FALSE(exists(kJournal + ".restore"));

        // Removal killed at its first journal write, then run again.
        EXPECT_NE(installer.remove(Twist{.clock = {}, .killAt = 1}).code, 0);
        EXPECT_EQ(networkTemporaries().size(), 1u);
        Result removed = installer.remove();
        EXPECT_EQ(removed.code, 0) << removed.err;
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_EQ(networkTemporaries(), std::vector<std::string>{});
        EXPECT_FALSE(exists(kJournal));
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// Apply killed as it enters each of its renames, then recovered: nothing of
// the change and no temporary file stays. Where the kill came after an
// `ip ... add` whose success was never recorded, recovery names the command
// that clears it, and finishes once the operator has run it.
TEST(NetworkCommands, ApplyKilledAtEveryRenameIsRecovered) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        int cleared = 0;
        for (int k = 1;; ++k) {
          SCOPED_TRACE(k);
          ASSERT_LT(k, 30) << "apply never finished";
          installer.arm(false);
          Result applied = hub({"network", "apply", "--config", installer.config(), "--plan-file",
                                installer.dir() + "/plan.json", "--approval-file", installer.dir() + "/approval",
                                "--activation-capsule", kCapsule},
                               installer.dir() + "/apply.cgroup", kApplyInvocation, Twist{.clock = {}, .killAt = k});
          if (applied.code == 0) break;
          Result recovered = hub({"network", "recover", "--instance", "hub-main"});
          if (const std::string clearing = clearingCommand(recovered.err); !clearing.empty()) {
            ASSERT_EQ(testutil::Shell(clearing).code, 0);
            ++cleared;
            recovered = hub({"network", "recover", "--instance", "hub-main"});
          }
          EXPECT_EQ(recovered.code, 0) << recovered.err;
          EXPECT_EQ(kernelListing(), baseline);
          EXPECT_FALSE(exists(kJournal));
          EXPECT_EQ(networkTemporaries(), std::vector<std::string>{});
        }
        // The rule's and the route's confirmations.
        EXPECT_EQ(cleared, 2);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// A command that finishes what a killed run of itself began, killed as it
// enters each call of its journal writes, syncs and removals.
struct KilledCommand {
  const char* name;
  // Brings the state the command starts from out of what the last run left.
  void (*prepare)(Installer&);
  Result (*run)(Installer&, const Twist&);
  bool committedAfter;  // else nothing of the plan stays
};

// Printed by its name, so that the test's name is the same in every run (the
// test runner schedules by names it has timed before).
[[maybe_unused]] void PrintTo(const KilledCommand& command, std::ostream* os) { *os << command.name; }

class KilledCommands : public ::testing::TestWithParam<KilledCommand> {};

// Killed at its k-th call for every k until it finishes, then run again: the
// command ends as if it had never been killed, and no temporary file stays.
// Where the kill came after an `ip ... add` whose success was never recorded,
// the next run names the command that clears it, and finishes once the
// operator has run it.
TEST_P(KilledCommands, RunAgainFinishesWhatTheKilledRunBegan) {
  const KilledCommand& command = GetParam();
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        ASSERT_EQ(installer.apply().code, 0);
        ASSERT_EQ(installer.commit().code, 0);
        const std::string installed = kernelListing();
        int kills = 0;
        for (const char* call : {"rename", "renameat", "renameat2", "fsync", "fdatasync", "unlink", "unlinkat"}) {
          for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(command.name) + " killed at " + call + " " + std::to_string(k));
            ASSERT_LT(k, 40) << "never finished";
            command.prepare(installer);
            if (HasFatalFailure()) return;
            Result killed = command.run(installer, Twist{.clock = {}, .killAt = k, .killCall = call});
            if (killed.code != 0) {
              ASSERT_EQ(killed.code, -1) << killed.out << killed.err;
              ++kills;
              Result again = command.run(installer, {});
              if (const std::string clearing = clearingCommand(again.err); !clearing.empty()) {
                ASSERT_EQ(testutil::Shell(clearing).code, 0);
                again = command.run(installer, {});
              }
              ASSERT_EQ(again.code, 0) << again.err;
            }
            EXPECT_EQ(networkTemporaries(), std::vector<std::string>{});
            EXPECT_FALSE(exists(kJournal + ".restore"));
            if (command.committedAfter) {
              EXPECT_EQ(kernelListing(), installed);
              auto journal = base::ParseJSON(slurp(kJournal));
              ASSERT_TRUE(journal);
              EXPECT_EQ((*journal)["state"], "committed");
            } else {
              EXPECT_EQ(kernelListing(), baseline);
              EXPECT_FALSE(exists(kJournal));
            }
            if (killed.code == 0) break;
          }
        }
        EXPECT_GT(kills, 0);
      },
      // A run per call kind and kill point, each of them a sanitizer build
      // under strace: the limit only catches a run that hangs, and must
      // leave room for a machine busy with other tests.
      testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 540});
}

INSTANTIATE_TEST_SUITE_P(
    NetworkCommands, KilledCommands,
    ::testing::Values(
        KilledCommand{"Commit",
                      [](Installer& installer) {
                        if (exists(kJournal)) {
                          ASSERT_EQ(installer.remove().code, 0);
                        }
                        ASSERT_EQ(installer.apply().code, 0);
                      },
                      [](Installer& installer, const Twist& twist) { return installer.commit(twist); }, true},
        // Restore with the resources deleted by hand, so that it reinstalls them.
        KilledCommand{"Restore",
                      [](Installer& installer) {
                        if (!exists(kJournal)) {
                          ASSERT_EQ(installer.apply().code, 0);
                          ASSERT_EQ(installer.commit().code, 0);
                        }
                        ASSERT_EQ(deleteResourcesByHand(), 0);
                      },
                      [](Installer& installer, const Twist& twist) { return installer.restore(twist); }, true},
        KilledCommand{"Remove",
                      [](Installer& installer) {
                        if (!exists(kJournal)) {
                          ASSERT_EQ(installer.apply().code, 0);
                          ASSERT_EQ(installer.commit().code, 0);
                        }
                      },
                      [](Installer& installer, const Twist& twist) { return installer.remove(twist); }, false}),
    [](const ::testing::TestParamInfo<KilledCommand>& info) { return std::string(info.param.name); });

TEST(NetworkCommands, HangingSystemctlIsBoundedAndRollsBack) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        // Calls 1 and 2 check the units before the change; call 3 is the first after it.
        std::ofstream(installer.dir() + "/hang-at") << "3\n";
        const auto start = std::chrono::steady_clock::now();
        Result applied = installer.apply();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        EXPECT_EQ(applied.code, 1);
        EXPECT_EQ(applied.err, "Error: hub app: independent network rollback watchdog is not active\n");
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// The capsule is re-armed with another generation while the change is being
// made, and the undo of the change fails too: both are reported.
TEST(NetworkCommands, RewrittenCapsuleReportsTheRollbacksError) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string s = installer.dir();
        const std::string baseline = kernelListing();
        installer.plan();
        std::ofstream(s + "/real-nft").close();
        ASSERT_EQ(::mount("/usr/sbin/nft", (s + "/real-nft").c_str(), nullptr, MS_BIND, nullptr), 0);
        writePrivate(s + "/nft",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = delete ]; then echo 'Error: stuck' >&2; exit 1; fi\n"
                     "if [ \"$1\" = -f ]; then sed -i 's/\"generation\":\"7/\"generation\":\"8/' " + kCapsule + "; fi\n"
                     "exec " + s + "/real-nft \"$@\"\n",
                     0755);
        ASSERT_EQ(::mount((s + "/nft").c_str(), "/usr/sbin/nft", nullptr, MS_BIND, nullptr), 0);
        Result applied = installer.apply();
        EXPECT_EQ(applied.code, 1);
        EXPECT_EQ(applied.err,
                  "Error: hub app: network activation generation changed during apply\n"
                  "rollback network apply: rollback network operation \"Atomically install the Korvane-owned nftables "
                  "TPROXY table\": nft exited unsuccessfully: exit status 1\n");
        ASSERT_EQ(::umount("/usr/sbin/nft"), 0);
        // The interception is still there, and the journal says so; removal finishes.
        EXPECT_NE(kernelListing(), baseline);
        Result removed = installer.remove();
        EXPECT_EQ(removed.code, 0) << removed.err;
        EXPECT_EQ(kernelListing(), baseline);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

TEST(NetworkCommands, HandEditedPlanIsRefused) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        // Redirect TCP to another proxy port, keeping the grammar and re-hashing.
        const std::string path = installer.dir() + "/plan.json";
        auto parsed = base::ParseJSON(slurp(path));
        auto plan = firewall::DecodePlan(*parsed);
        ASSERT_TRUE(plan);
        for (auto* c : {&plan->Operations[2].Checks[1], &plan->Operations[2].Apply[0]}) {
          auto at = c->Stdin.find("tproxy ip to :15001");
          c->Stdin.replace(at, 19, "tproxy ip to :15009");
        }
        plan->Hash = firewall::planHash(*plan);
        ASSERT_TRUE(firewall::Validate(*plan, firewall::nowUTC()));
        writePrivate(path, firewall::EncodePlanJSON(*plan, false));
        writePrivate(installer.dir() + "/approval", "APPLY " + plan->Hash + "\n");
        Result applied = installer.apply();
        EXPECT_EQ(applied.code, 1);
        EXPECT_EQ(applied.err, "Error: hub app: exact network plan is bound to another instance or configuration\n");
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
        // An approval of something else is refused too.
        installer.plan();
        writePrivate(installer.dir() + "/approval", "APPLY " + plan->Hash + "\n");
        Result wrongApproval = installer.apply();
        EXPECT_EQ(wrongApproval.err, "Error: hub app: approval file does not contain the exact full plan hash\n");
        EXPECT_FALSE(exists(kJournal));
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// Another program's policy rule (a VPN client's fwmark rule) keeps apply and
// restore from touching the kernel, and both name it.
TEST(NetworkCommands, ForeignPolicyRuleIsNamed) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        const std::string addForeign = "ip -4 rule add priority 100 fwmark 0x1 lookup 51820";
        const std::string named =
            ": IPv4 policy rule \"priority 100 src all fwmark 0x1 table 51820\" is neither this plan's own nor a "
            "kernel rule\n";
        ASSERT_EQ(testutil::Shell(addForeign).code, 0);
        const std::string withForeign = kernelListing();
        Result applied = installer.apply();
        EXPECT_EQ(applied.code, 1);
        EXPECT_EQ(applied.err,
                  "Error: preflight network policy ownership: network policy preflight found occupied or semantically "
                  "overlapping resources (state 3)" + named);
        EXPECT_EQ(kernelListing(), withForeign);
        EXPECT_FALSE(exists(kJournal));

        ASSERT_EQ(testutil::Shell("ip -4 rule del priority 100").code, 0);
        ASSERT_EQ(installer.apply().code, 0);
        ASSERT_EQ(installer.commit().code, 0);
        ASSERT_EQ(testutil::Shell(addForeign).code, 0);
        Result restored = installer.restore();
        EXPECT_EQ(restored.code, 1);
        EXPECT_EQ(restored.err,
                  "Error: committed network resources are partially present or differ from the exact approved plan" +
                      named);
        ASSERT_EQ(testutil::Shell("ip -4 rule del priority 100").code, 0);
        Result removed = installer.remove();
        EXPECT_EQ(removed.code, 0) << removed.err;
        EXPECT_EQ(kernelListing(), baseline);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// A committed change edited by hand: network remove stops at the edited
// object and leaves it, naming what differs (the extra or missing line of
// the nft table, the foreign route in the plan's table) and the way out;
// done as it says, the same remove finishes.
TEST(NetworkCommands, AHandEditedChangeIsNamedWithItsWayOut) {
  const std::string table = "inet korvane_6875622d6d61696e";
  const std::string differs = ": rollback target differs from the exact Korvane-owned resource: ";
  const std::string again = ", then run this command again\n";
  struct Case {
    std::string name, edit, named, wayOut;
    std::string kept;  // in the kernel's listing while the edited object stays
  } cases[] = {
      {"an extra rule in the table", "nft add rule " + table + " ingress tcp dport 8080 accept",
       "nft table " + table + " has \"tcp dport 8080 accept\", which the plan did not make: delete it by hand (nft -a "
       "list table " + table + " shows each rule's handle; nft delete rule " + table + " ingress handle N), or the "
       "whole table (nft delete table " + table + ")" + again,
       "nft delete rule " + table + " ingress handle $(nft -a list table " + table +
           " | sed -n 's/.*tcp dport 8080 accept # handle //p')",
       "tcp dport 8080 accept"},
      {"an extra chain in the table",
       "nft add chain " + table + " extra && nft add rule " + table + " extra accept",
       "nft table " + table + " has \"chain extra {\", \"accept\", which the plan did not make: delete them by hand "
       "(nft flush chain " + table + " extra; nft delete chain " + table + " extra), or the whole table (nft delete "
       "table " + table + ")" + again,
       "nft flush chain " + table + " extra; nft delete chain " + table + " extra", "chain extra"},
      {"a rule taken out of the table",
       "nft delete rule " + table + " ingress handle $(nft -a list table " + table +
           " | sed -n 's/.*korvane:protect-loopback\" # handle //p')",
       "nft table " + table + " lacks the plan's \"ip daddr 127.0.0.0/8 return comment "
       "\\\"korvane:protect-loopback\\\"\": delete the table by hand (nft delete table " + table + ")" + again,
       "nft delete table " + table, "table " + table},
      {"a foreign route in the plan's table", "ip -4 route add 192.0.2.0/24 dev lo table 20781",
       "IPv4 route table 20781 holds \"dst 192.0.2.0/24 dev lo scope 253\", which the plan did not make (its "
       "own is \"local default dev lo\"): empty the table by hand (ip -4 route flush table 20781)" + again,
       "ip -4 route flush table 20781", "192.0.2.0/24 dev lo table 20781"},
  };
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          ASSERT_EQ(installer.apply().code, 0);
          ASSERT_EQ(installer.commit().code, 0);
          ASSERT_EQ(testutil::Shell(c.edit).code, 0);
          Result refused = installer.remove();
          EXPECT_EQ(refused.code, 1);
          EXPECT_TRUE(refused.err.starts_with("Error: remove committed network transaction: rollback network "
                                              "operation "))
              << refused.err;
          EXPECT_TRUE(refused.err.ends_with(differs + c.named)) << refused.err;
          EXPECT_NE(kernelListing(), baseline);
          EXPECT_TRUE(exists(kJournal));
          EXPECT_NE(kernelListing().find(c.kept), std::string::npos) << kernelListing();

          ASSERT_EQ(testutil::Shell(c.wayOut).code, 0);
          expectRemovedBackTo(installer, baseline);
        }
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// The plan, the approval and the activation capsule steer root's change of
// the kernel: a file of another user is refused however private its mode.
TEST(NetworkCommands, ForeignOwnedInputsAreRefused) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        const std::string baseline = kernelListing();
        installer.plan();
        const std::string notOwned = "app: private file is not owned by the effective user\n";
        for (const std::string& file : {installer.dir() + "/plan.json", installer.dir() + "/approval", kCapsule}) {
          SCOPED_TRACE(file);
          installer.arm(false);
          ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
          Result applied = installer.applyArmed();
          EXPECT_EQ(applied.code, 1);
          EXPECT_TRUE(applied.err.ends_with(notOwned)) << applied.err;
          ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
        }
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
        Result applied = installer.applyArmed();
        EXPECT_EQ(applied.code, 0) << applied.err;
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// Full-port interception needs the address this host routes from to be its
// own public address: behind a provider's NAT, apply and restore refuse
// before anything is read or changed.
TEST(NetworkCommands, PrivateRoutedAddressIsRefused) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        installer.plan();
        ASSERT_EQ(testutil::Shell("ip addr add 10.1.2.3/32 dev lo && ip route replace default dev lo src 10.1.2.3").code,
                  0);
        const std::string baseline = kernelListing();
        const std::string refusal =
            "Error: hub app: full-port mode requires a public IPv4 assigned locally; provider-NAT/private guest "
            "addresses are rejected\n";
        Result applied = installer.apply();
        EXPECT_EQ(applied.code, 1);
        EXPECT_EQ(applied.err, refusal);
        Result restored = installer.restore();
        EXPECT_EQ(restored.code, 1);
        EXPECT_EQ(restored.err, refusal);
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
        // No route at all: the socket's own error, wrapped.
        ASSERT_EQ(testutil::Shell("ip route del default").code, 0);
        Result unrouted = installer.apply();
        EXPECT_EQ(unrouted.code, 1);
        EXPECT_TRUE(unrouted.err.starts_with("Error: hub app: select routed local address for required IPv4: "))
            << unrouted.err;
        EXPECT_FALSE(exists(kJournal));
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

TEST(NetworkCommands, RestoreOutsideFullPortAndLifecycleArguments) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Installer installer(scratch.path());
        installer.setUp();
        std::string range = kHubConfig;
        range.replace(range.find("mode = \"full_port\""), 18, "mode = \"disabled\"");
        writePrivate(installer.config(), range, 0644);
        Result restored = installer.restore();
        EXPECT_EQ(restored.code, 0) << restored.err;
        EXPECT_EQ(restored.out, "Korvane network transaction not-required (changed=false).\n");
        ASSERT_EQ(testutil::Shell("mkdir -m 0700 /var/lib/korvane/network && touch " + kJournal + ".restore").code, 0);
        Result refused = installer.restore();
        EXPECT_EQ(refused.err,
                  "Error: hub app: non-full-port mode refuses to start while a Korvane network journal exists; remove "
                  "the exact prior policy first\n");
        ::unlink((kJournal + ".restore").c_str());
        Result recovered = hub({"network", "recover", "--instance", "hub-main", "--journal",
                                "/var/lib/korvane/network//hub-main.json", "--json"});
        EXPECT_EQ(recovered.code, 0) << recovered.err;
        EXPECT_EQ(recovered.out, "{\"action\":\"recovered\",\"changed\":false,\"journal\":\"" + kJournal + "\"}\n");
        Result elsewhere = hub({"network", "expire", "--instance", "hub-main", "--journal", "/tmp/hub-main.json"});
        EXPECT_EQ(elsewhere.err, "Error: hub app: network journal path is not the exact instance-owned path\n");
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

}  // namespace
}  // namespace korvane
