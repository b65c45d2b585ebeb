// korvane-install and korvane-uninstall as processes, as root in private
// mount and network namespaces: /etc and /usr/local are overlays over the
// host's (the programs and units are put where cmake --install puts them),
// /var/lib is a tmpfs, and systemctl and systemd-run are stand-ins bound over
// their trusted paths (no service manager runs here; a tmpfs over
// /run/systemd holds the directory that says one runs). The stand-in systemd-run
// runs its command as a transient unit would: in the unit's control group
// (a file bound over /proc/<pid>/cgroup) with INVOCATION_ID set, the unit
// active while it runs and that invocation its own. nft and ip are the real ones.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/common/runtime_status.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/process.hpp"
#include "internal/config/config.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/platform/build_info.hpp"
#include "internal/transactionlock/transaction_lock.hpp"
#include "tests/network_fixture_for_test.hpp"
#include "tests/programs_for_test.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testutil::exists, testutil::kernelListing, testutil::slurp, testutil::writePrivate;
using testutil::Shell;

const std::string kSource = KORVANE_SOURCE_DIR;
const std::string kJournal = "/var/lib/korvane/network/hub-main.json";
const std::string kCapsule = "/var/lib/korvane/installer/transactions/hub-main/activation.json";
const std::string kHubProgram = "/usr/local/sbin/korvane-hub";
// How korvane-install looks at the hub's serve unit, once right after its
// restart and once after its settle time.
const std::string kShowHubServe =
    "show --property=ActiveState,SubState,InvocationID,NRestarts,ExecMainCode,ExecMainStatus korvane-hub.service\n";
// Most installs, updates and rollbacks here watch each restarted serve for a
// moment only: the stand-in's serve dies on cue (dies-after-looks), not on a
// clock. Runs without it watch the full 3 s.
const std::string kShortSettle = "KORVANE_INSTALL_SERVE_SETTLE_MS=50";
// The restart of korvane-hub.service that ends an update or rollback.
const std::string kHubServeRestarted = "restart korvane-hub.service\n" + kShowHubServe + kShowHubServe;
const std::vector<std::string> kUnits = {"korvane-hub.service", "korvane-edge.service", "korvane-network-watch@.timer",
                                         "korvane-network-watch@.service", "korvane-network-restore@.service"};

// The hub's configuration, with the carrier server name that pair create
// signs into its bundle.
const std::string kHubConfig = [] {
  std::string text = testutil::kHubConfig;
  const std::string address = "address = \"11.0.0.1:443\"\n";
  return text.replace(text.find(address), address.size(), address + "server_name = \"carrier.korvane.internal\"\n");
}();

struct Ran {
  int code = -1;
  int signal = 0;
  std::string out, err;
};

Ran run(const std::string& path, const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
        const std::vector<std::string>& moreEnv = {}) {
  base::ProcessSpec spec;
  spec.Path = path;
  spec.Args = args;
  spec.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  spec.Env.insert(spec.Env.end(), moreEnv.begin(), moreEnv.end());
  spec.Stdin = std::move(input);
  spec.Timeout = 300s;
  spec.StdoutLimit = spec.StderrLimit = 1 << 20;
  auto r = base::RunProcess(base::Context::Background(), spec);
  if (!r) return Ran{-1, 0, {}, r.error().Message()};
  return Ran{r->ExitCode, r->Signal, r->Stdout, r->Stderr};
}

// The serve status a started korvane-hub.service writes, stamped an hour
// ahead so that it counts as written after any restart of this test.
std::string serveStatus(std::string_view state) {
  auto cfg = config::Decode(kHubConfig);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  auto status = app::common::NewRuntimeStatus("hub", *cfg);
  status.State = std::string(state);
  status.UpdatedAt = std::chrono::system_clock::now() + 1h;
  return status.JSON();
}

// What a Host holds besides the hub: the edge program, and the hub's node
// key and carrier files (pair create), which korvane-install's doctor check
// needs and which only the tests that install the hub's configuration use.
struct HostOptions {
  bool edge = false;
  bool paired = true;
};

// One host with korvane installed, as cmake --install and a configuration
// writer would leave it, and the stand-in service manager.
class Host {
 public:
  explicit Host(std::string scratch) : s_(std::move(scratch)) {}

  void setUp(HostOptions options = {}) {
    ASSERT_EQ(Shell("ip addr add 11.0.0.1/32 dev lo && ip route add default dev lo src 11.0.0.1").code, 0);
    // The overlays' upper layers lie on the scratch directory's disk: the
    // sanitizer builds of the programs are too big for memory.
    const std::string o = s_ + "/overlay";
    ASSERT_EQ(Shell("mkdir -p " + o + "/etc " + o +
                    "/etc-work " + o + "/usr " + o + "/usr-work && mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
                    o + "/etc,workdir=" + o + "/etc-work /etc && mount -t overlay overlay -o lowerdir=/usr/local,upperdir=" +
                    o + "/usr,workdir=" + o + "/usr-work /usr/local")
                  .code,
              0);
    // What cmake --install puts in place (its own test checks that it does).
    ASSERT_EQ(Shell(std::string("install -d -m 0755 /usr/local/sbin /usr/local/lib/systemd/system && install -m 0755 ") +
                    KORVANE_HUB_BIN + " " + (options.edge ? KORVANE_EDGE_BIN : "") + " " + KORVANE_INSTALL_BIN + " " +
                    KORVANE_UNINSTALL_BIN + " /usr/local/sbin/ && cd " + kSource + "/systemd && install -m 0644 " + units() +
                    " /usr/local/lib/systemd/system/ && install -d -m 0755 /usr/local/share/korvane/examples && install -m "
                    "0644 " + kSource + "/examples/hub.toml " + kSource + "/examples/edge.toml /usr/local/share/korvane/examples/")
                  .code,
              0);
    ASSERT_EQ(Shell("install -d -m 0755 /etc/korvane").code, 0);
    writePrivate("/etc/korvane/hub.toml", kHubConfig, 0644);
    // The hub's node key and carrier files, as pairing (which comes before
    // korvane-install) makes them.
    if (options.paired) {
      Ran made = run(kHubProgram, {"pair", "create", "--config", "/etc/korvane/hub.toml", "--endpoint",
                                  "11.0.0.1:443", "--out-file", s_ + "/pair.kvp"});
      ASSERT_EQ(made.code, 0) << made.err;
    }
    ASSERT_EQ(Shell("mkdir -p " + s_ + "/active " + s_ + "/enabled").code, 0);
    ASSERT_EQ(Shell("mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system").code, 0);
    // The stand-ins count the calls korvane-install makes itself, and kill it
    // (-9) at the call whose number is in <s>/kill-at, after which the call
    // goes on as the service manager would. As the real systemctl, the
    // stand-in works on units without a running service manager (no
    // /run/systemd/system) only by their files: enabling and disabling, and
    // answering is-enabled (with <s>/is-enabled-says, that answer).
    // A restart gives the unit a new invocation ID; with <s>/dies-after-looks
    // its serve dies (exit status 1) after that many looks at the unit
    // (is-active or show) have found it running, and from then on the unit
    // waits in auto-restart (Restart=on-failure, RestartSec=5s). show
    // --value answers with the invocation ID alone, as network restore asks.
    // With <s>/fail.<verb>.<unit>, that command fails as a stop that times
    // out does: a disable --now has disabled the unit and leaves it running.
    const std::string count =
        "if [ \"$(cat /proc/$PPID/comm)\" = korvane-install ]; then\n"
        "  n=$(($(cat " + s_ + "/calls 2>/dev/null || echo 0) + 1)); echo $n > " + s_ + "/calls\n"
        "  if [ \"$n\" = \"$(cat " + s_ + "/kill-at 2>/dev/null)\" ]; then kill -9 $PPID; fi\n"
        "fi\n";
    writePrivate(s_ + "/systemctl",
                 "#!/bin/sh\n"
                 "S=" + s_ + "\n"
                 "echo \"$*\" >> $S/systemctl.log\n" + count +
                 "if [ ! -d /run/systemd/system ]; then case \"$1 $2\" in\n"
                 "  start*|stop*|restart*|daemon-reload*|is-active*|show*|'disable --now')\n"
                 "    echo \"System has not been booted with systemd as init system (PID 1). Can't operate.\" >&2; exit 1 ;;\n"
                 "esac; fi\n"
                 "for unit; do :; done\n"
                 "case \"$1\" in is-active|show) if [ -e \"$S/looks.$unit\" ]; then n=$(cat \"$S/looks.$unit\")\n"
                 "  if [ $n -le 0 ]; then rm -f \"$S/active/$unit\" \"$S/looks.$unit\"; touch \"$S/died.$unit\"\n"
                 "  else echo $((n - 1)) > \"$S/looks.$unit\"; fi; fi ;; esac\n"
                 "if [ -e \"$S/fail.$1.$unit\" ]; then [ \"$1 $2\" = 'disable --now' ] && rm -f \"$S/enabled/$unit\"\n"
                 "  echo \"Failed to stop $unit: Connection timed out\" >&2; exit 1; fi\n"
                 // A real korvane-hub serve whose pid is in <s>/serve.pid runs as
                 // the unit: stopping the unit ends it (SIGTERM) and returns once
                 // it has let go of its serve lock, as systemctl stop returns once
                 // the service's process is gone.
                 "case \"$1 $2 $3\" in 'stop korvane-hub.service '|'disable --now korvane-hub.service')\n"
                 "  if [ -e $S/serve.pid ]; then kill -TERM $(cat $S/serve.pid); rm -f $S/serve.pid; n=0\n"
                 "    until flock -n /var/lib/korvane/serve.lock true; do n=$((n + 1)); [ $n -lt 1200 ] || exit 1; "
                 "sleep 0.1; done; fi ;; esac\n"
                 "if [ \"$1 $3\" = 'show --value' ]; then cat \"$S/invocation.$unit\" 2>/dev/null; exit 0; fi\n"
                 "case \"$1\" in\n"
                 "  is-active) if [ -e \"$S/active/$unit\" ]; then state=active; elif [ -e \"$S/died.$unit\" ]; then "
                 "state=activating; else state=inactive; fi\n"
                 "    [ \"$2\" = --quiet ] || echo $state; [ $state = active ] ;;\n"
                 "  show) if [ -e \"$S/active/$unit\" ]; then echo ActiveState=active; echo SubState=running\n"
                 "    elif [ -e \"$S/died.$unit\" ]; then echo ExecMainCode=1; echo ExecMainStatus=1; "
                 "echo ActiveState=activating; echo SubState=auto-restart\n"
                 "    else echo ActiveState=inactive; echo SubState=dead; fi\n"
                 "    echo NRestarts=0; echo InvocationID=$(cat \"$S/invocation.$unit\" 2>/dev/null) ;;\n"
                 "  is-enabled) if [ -e $S/is-enabled-says ]; then cat $S/is-enabled-says; exit 1; fi\n"
                 "    if [ -e \"$S/enabled/$2\" ]; then echo enabled; else echo disabled; exit 1; fi ;;\n"
                 "  start) touch \"$S/active/$2\" ;;\n"
                 "  stop) rm -f \"$S/active/$2\" \"$S/died.$2\" \"$S/looks.$2\" ;;\n"
                 "  restart) touch \"$S/active/$2\"; rm -f \"$S/died.$2\" \"$S/looks.$2\"; date +%s%N > \"$S/invocation.$2\"\n"
                 "    if [ -e $S/dies-after-looks ]; then cp $S/dies-after-looks \"$S/looks.$2\"; fi\n"
                 "    if [ \"$2\" = korvane-hub.service ] && [ -e $S/serve-status.json ]; then\n"
                 "      install -m 0600 $S/serve-status.json /var/lib/korvane/status.json; fi ;;\n"
                 "  enable) shift; for u; do touch \"$S/enabled/$u\"; done ;;\n"
                 "  disable) shift; [ \"$1\" = --now ] && shift\n"
                 "    for u; do rm -f \"$S/enabled/$u\" \"$S/active/$u\" \"$S/died.$u\" \"$S/looks.$u\"; done ;;\n"
                 "  daemon-reload) ;;\n"
                 "  *) exit 3 ;;\n"
                 "esac\n",
                 0755);
    writePrivate(s_ + "/systemd-run",
                 "#!/bin/sh\n"
                 "S=" + s_ + "\n"
                 "echo \"$*\" >> $S/systemd-run.log\n"
                 "unit=\n"
                 "while [ $# -gt 0 ]; do case \"$1\" in --unit=*) unit=${1#--unit=} ;; --) shift; break ;; esac; shift; done\n"
                 "unit=${unit%.service}\n"
                 "touch \"$S/active/$unit.service\"\n"
                 "echo 0123456789abcdef0123456789abcdef > \"$S/invocation.$unit.service\"\n" + count +
                 "printf '0::/system.slice/%s.service\\n' \"$unit\" > \"$S/cgroup.$unit\"\n"
                 "INVOCATION_ID=0123456789abcdef0123456789abcdef /bin/sh -c 'mount --bind \"$0\" /proc/$$/cgroup && exec \"$@\"' "
                 "\"$S/cgroup.$unit\" \"$@\"\n"
                 "rc=$?\n"
                 "[ -e $S/lose-table ] && nft delete table inet korvane_6875622d6d61696e\n"
                 "rm -f \"$S/active/$unit.service\"\n"
                 "exit $rc\n",
                 0755);
    ASSERT_EQ(::mount((s_ + "/systemctl").c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount((s_ + "/systemd-run").c_str(), "/usr/bin/systemd-run", nullptr, MS_BIND, nullptr), 0);
  }

  void serveAnswers(std::string_view state) { writePrivate(s_ + "/serve-status.json", serveStatus(state)); }
  // The host as it is when systemd does not run as its service manager.
  void stopSystemd() { ASSERT_EQ(Shell("rmdir /run/systemd/system").code, 0); }
  void startSystemd() { ASSERT_EQ(Shell("mkdir /run/systemd/system").code, 0); }

  Ran install(const std::string& answer = "APPLY\n", const std::vector<std::string>& env = {kShortSettle}) {
    return run("/usr/local/sbin/korvane-install", {"--role", "hub"}, answer, env);
  }

  static std::string units() {
    std::string all;
    for (const auto& u : kUnits) all += "'" + u + "' ";
    return all;
  }
  // Nothing korvane put under the prefix is left, and no unit is enabled or active.
  void expectNothingInstalled() const {
    EXPECT_EQ(Shell("ls -A /usr/local/sbin /usr/local/lib/systemd/system").out,
              "/usr/local/lib/systemd/system:\n\n/usr/local/sbin:\n");
    EXPECT_FALSE(exists("/usr/local/share/korvane"));
    EXPECT_EQ(Shell("ls -A " + s_ + "/enabled " + s_ + "/active").out, s_ + "/active:\n\n" + s_ + "/enabled:\n");
  }
  bool active(const std::string& unit) const { return exists(s_ + "/active/" + unit); }
  bool enabled(const std::string& unit) const { return exists(s_ + "/enabled/" + unit); }
  std::string file(const std::string& name) const { return slurp(s_ + "/" + name); }
  const std::string& dir() const { return s_; }

 private:
  std::string s_;
};

// The watchdog's run once the deadline has passed: `network expire` with the
// boot clock 400 s ahead, repeated (as the timer repeats it) while a unit
// that outlived its installer still holds the network lock.
void watchdogExpires() {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (true) {
    Ran r = run("/usr/bin/unshare", {"--time", "--boottime", "400", "--fork", "--", kHubProgram, "network", "expire",
                                     "--instance", "hub-main"});
    if (r.code == 0) return;
    ASSERT_NE(r.err.find("mutation transaction is already active"), std::string::npos) << r.err;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << r.err;
    std::this_thread::sleep_for(200ms);
  }
}

// The uninstaller's first step where a full-port change is in place:
// network remove refuses under a running serve.
const std::string kStopServeFirst = "==> Stop korvane-hub.service (network remove takes the full-port change away "
                                    "only from under a stopped serve)\n";

// The file tree an uninstall works on, with modes and sizes.
std::string fileTree() {
  return Shell("find /usr/local /etc/korvane /var/lib -printf '%p %m %s\\n' 2>&1 | sort").out;
}

TEST(Installer, FullActivationCommitsAndUninstallLeavesNothing) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp();
        const std::string baseline = kernelListing();
        host.serveAnswers("active");
        Ran installed = host.install();
        ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
        for (const char* step : {"==> Building the full-port plan", "==> Taking the approval of plan",
                                 "==> Arming the rollback", "==> Starting the rollback watchdog",
                                 "==> Applying the plan in korvane-network-apply-", "==> Checking that the plan's resources",
                                 "==> Restarting korvane-hub.service", "==> Starting the trial",
                                 "==> Committing the change", "==> Removing the activation capsule"}) {
          EXPECT_NE(installed.out.find(step), std::string::npos) << step << "\n" << installed.out;
        }
        EXPECT_NE(installed.out.find("Korvane network transaction committed (changed=true)."), std::string::npos)
            << installed.out;
        const std::string committed = kernelListing();
        EXPECT_NE(committed.find("table inet korvane_6875622d6d61696e"), std::string::npos) << committed;
        EXPECT_NE(Shell("ip -4 rule show priority 20781").out, "");
        EXPECT_EQ(Shell("ip -4 route show table 20781").code, 0);
        EXPECT_NE(slurp(kJournal).find("\"committed\""), std::string::npos);
        EXPECT_FALSE(exists(kCapsule));
        EXPECT_FALSE(host.active("korvane-network-watch@hub-main.timer"));
        EXPECT_TRUE(host.enabled("korvane-network-restore@main.service"));
        EXPECT_TRUE(host.enabled("korvane-hub.service"));
        // The apply ran in its unit, bounded, with the hub installed here.
        EXPECT_NE(host.file("systemd-run.log").find("--service-type=exec --property=RuntimeMaxSec="), std::string::npos);

        // Run again: the committed plan is reused and nothing changes.
        Ran again = host.install();
        ASSERT_EQ(again.code, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("were reused without mutation."), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("Korvane network transaction committed (changed=false)."), std::string::npos)
            << again.out;
        EXPECT_EQ(kernelListing(), committed);

        // The hub's doctor while its serve runs (here its lock is held): the
        // committed change counts only while the kernel holds it, and the
        // way back it names when it does not works as it says (the restore
        // unit's run, which the stand-in starts in that unit as systemd would).
        {
          auto serve = transactionlock::Acquire("/var/lib/korvane/serve.lock");
          ASSERT_TRUE(serve) << serve.error().Message();
          auto fullPortChange = [] {
            Ran d = run(kHubProgram, {"doctor", "--json"});
            const auto report = nlohmann::json::parse(d.out);
            for (const auto& check : report.at("checks")) {
              if (check.at("name") == "full_port_change") return check.at("detail").get<std::string>();
            }
            return std::string();
          };
          EXPECT_EQ(fullPortChange(), "");
          ASSERT_EQ(Shell("nft delete table inet korvane_6875622d6d61696e && ip -4 rule del priority 20781 && ip -4 "
                          "route flush table 20781")
                        .code,
                    0);
          const std::string gone = fullPortChange();
          EXPECT_TRUE(gone.starts_with("serve runs in full_port mode, but none of its committed full-port network "
                                       "change is in the kernel (its policy rule \"priority 20781 fwmark "))
              << gone;
          EXPECT_TRUE(gone.ends_with("; journal " + kJournal + "): nothing steers users to it; systemctl restart "
                                     "korvane-network-restore@main.service puts it back, as at boot"))
              << gone;
          Ran restored = run("/usr/bin/systemd-run", {"--unit=korvane-network-restore@main", "--", kHubProgram,
                                                      "network", "restore", "--config", "/etc/korvane/hub.toml"});
          ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
          EXPECT_EQ(kernelListing(), committed);
          EXPECT_EQ(fullPortChange(), "");
        }

        const std::string tree = fileTree();
        const std::string calls = host.file("systemctl.log");
        Ran dry = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub", "--dry-run"});
        ASSERT_EQ(dry.code, 0) << dry.err;
        EXPECT_NE(dry.out.find("remove the network state of hub-main"), std::string::npos) << dry.out;
        EXPECT_NE(dry.out.find("remove /usr/local/sbin/korvane-hub"), std::string::npos) << dry.out;
        EXPECT_NE(dry.out.find("kept /etc/korvane"), std::string::npos) << dry.out;
        EXPECT_EQ(fileTree(), tree);
        EXPECT_EQ(kernelListing(), committed);
        EXPECT_EQ(host.file("systemctl.log"), calls);

        // A rule added to the change's nft table by hand: the uninstaller
        // stops there, removing nothing after it, and the refusal names the
        // rule and the way out, which works as it says.
        const std::string table = "inet korvane_6875622d6d61696e";
        ASSERT_EQ(Shell("nft add rule " + table + " ingress tcp dport 8080 accept").code, 0);
        Ran edited = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub"});
        EXPECT_EQ(edited.code, 1);
        EXPECT_NE(edited.err.find("rollback target differs from the exact Korvane-owned resource: nft table " + table +
                                  " has \"tcp dport 8080 accept\", which the plan did not make: delete it by hand"),
                  std::string::npos)
            << edited.err;
        EXPECT_TRUE(edited.err.ends_with("korvane-uninstall: could not remove the network state of hub-main "
                                         "(korvane-hub network remove --instance hub-main); nothing after it was "
                                         "removed (run again once it is mended)\n"))
            << edited.err;
        EXPECT_NE(kernelListing().find("tcp dport 8080 accept"), std::string::npos);
        EXPECT_TRUE(exists(kHubProgram));
        ASSERT_EQ(Shell("nft delete table " + table).code, 0);

        Ran removed = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub"});
        ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
        EXPECT_TRUE(removed.out.starts_with(kStopServeFirst + "==> Remove the network state of hub-main")) << removed.out;
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
        host.expectNothingInstalled();
        EXPECT_TRUE(exists("/etc/korvane/hub.toml"));  // kept without --purge
      },
      testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 400});
}

// On a hub whose full-port change is committed, uninstalling the edge role
// neither strands that change in the kernel nor takes the hub's program and
// units: while the hub is enabled it is refused, changing nothing; once the
// hub is disabled the change goes first, then everything else.
TEST(Installer, EdgeUninstallOnAFullPortHubStrandsNothing) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp({.edge = true});
        const std::string baseline = kernelListing();
        host.serveAnswers("active");
        Ran installed = host.install();
        ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
        const std::string committed = kernelListing();
        ASSERT_NE(committed, baseline);
        ASSERT_TRUE(host.enabled("korvane-hub.service"));
        const std::string tree = fileTree();
        ::unlink((host.dir() + "/systemctl.log").c_str());

        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--role", "edge", "--dry-run"}, {"--role", "edge"}, {"--role", "edge", "--purge"}}) {
          Ran refused = run("/usr/local/sbin/korvane-uninstall", args);
          EXPECT_EQ(refused.code, 1) << refused.out;
          EXPECT_EQ(refused.err, args.back() == "--purge"
                                     ? "korvane-uninstall: --purge would remove the configuration and state of "
                                       "korvane-hub, which stays installed and enabled (korvane-hub.service); nothing "
                                       "was changed\n"
                                     : "korvane-uninstall: the full-port network change of hub-main is in place and "
                                       "belongs to the hub, which stays installed and enabled (korvane-hub.service): "
                                       "korvane-uninstall --role hub removes it; nothing was changed\n");
          EXPECT_EQ(kernelListing(), committed);
          EXPECT_EQ(fileTree(), tree);
        }
        const std::string asked = "is-enabled korvane-hub.service\n";
        EXPECT_EQ(host.file("systemctl.log"), asked + asked + asked);
        EXPECT_TRUE(host.enabled("korvane-hub.service"));
        EXPECT_TRUE(host.enabled("korvane-network-restore@main.service"));

        // Nor when it cannot be told whether the hub is enabled: systemctl
        // answering something other than enabled, disabled or not-found, or
        // not trusted at all.
        const std::string unknown = "korvane-uninstall: korvane-hub is installed, and whether korvane-hub.service is "
                                    "enabled cannot be established (";
        const std::string unchanged = "): what it needs would be removed with it; nothing was changed\n";
        writePrivate(host.dir() + "/is-enabled-says", "masked\n");
        Ran masked = run("/usr/local/sbin/korvane-uninstall", {"--role", "edge"});
        ::unlink((host.dir() + "/is-enabled-says").c_str());
        EXPECT_EQ(masked.code, 1) << masked.out;
        EXPECT_EQ(masked.err, unknown + "systemctl is-enabled korvane-hub.service: exit status 1: masked" + unchanged);
        writePrivate(host.dir() + "/systemctl-open", slurp(host.dir() + "/systemctl"), 0777);
        ASSERT_EQ(Shell("mount --bind " + host.dir() + "/systemctl-open /usr/bin/systemctl").code, 0);
        Ran untrusted = run("/usr/local/sbin/korvane-uninstall", {"--role", "edge"});
        ASSERT_EQ(Shell("umount /usr/bin/systemctl").code, 0);
        EXPECT_EQ(untrusted.code, 1) << untrusted.out;
        EXPECT_EQ(untrusted.err,
                  "korvane-uninstall: systemd runs on this host (/run/systemd/system is there), but systemctl is not "
                  "a root-owned program at a trusted path (/usr/bin/systemctl, mode 0755, one link): no unit could be "
                  "stopped, and nothing that may still run is removed; nothing was changed\n");
        EXPECT_EQ(kernelListing(), committed);
        EXPECT_EQ(fileTree(), tree);
        EXPECT_TRUE(host.enabled("korvane-hub.service"));

        // Disabled, the hub is not kept: its network change goes first.
        ASSERT_EQ(Shell("/usr/bin/systemctl disable korvane-hub.service").code, 0);
        Ran removed = run("/usr/local/sbin/korvane-uninstall", {"--role", "edge"});
        ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
        EXPECT_TRUE(removed.out.starts_with(kStopServeFirst + "==> Remove the network state of hub-main")) << removed.out;
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
        host.expectNothingInstalled();
      },
      testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 400});
}

// Polls `pred` until it holds or `limit` has passed; the last answer.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// With korvane-hub.service's serve running (the real one, on the
// configuration the installer activated), network remove refuses to take
// its full-port change away, so korvane-uninstall stops the unit first. A
// unit that does not stop keeps the change and everything else, and the
// error names the command that stops it; once it is stopped the same
// uninstall finishes.
TEST(Installer, UninstallStopsTheRunningServeBeforeItRemovesTheChange) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp();
        const std::string baseline = kernelListing();
        host.serveAnswers("active");
        Ran installed = host.install();
        ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
        const std::string committed = kernelListing();
        // The stand-in's status goes: the real serve writes its own.
        ::unlink("/var/lib/korvane/status.json");
        tests::Child serve(kHubProgram, {"serve", "--config", "/etc/korvane/hub.toml"});
        writePrivate(host.dir() + "/serve.pid", std::to_string(serve.pid()));
        ASSERT_TRUE(waitFor([] {
          return run(kHubProgram, {"status"}).out.find("State: active\n") != std::string::npos;
        })) << run(kHubProgram, {"status"}).out;

        Ran underServe = run(kHubProgram, {"network", "remove", "--instance", "hub-main"});
        EXPECT_EQ(underServe.code, 1);
        EXPECT_NE(underServe.err.find("stop it first (systemctl stop korvane-hub, or Ctrl-C"), std::string::npos)
            << underServe.err;
        EXPECT_EQ(kernelListing(), committed);

        std::ofstream(host.dir() + "/fail.stop.korvane-hub.service").close();
        const std::string tree = fileTree();
        Ran stuck = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub"});
        EXPECT_EQ(stuck.code, 1) << stuck.out;
        EXPECT_EQ(stuck.out, kStopServeFirst);
        EXPECT_EQ(stuck.err, "error: systemctl stop: exit status 1: Failed to stop korvane-hub.service: Connection "
                             "timed out\n"
                             "korvane-uninstall: korvane-hub.service is still running (active): systemctl stop "
                             "korvane-hub.service stops it; nothing more was removed, since what may still run needs "
                             "its program, its unit files and the rest: once it is stopped, korvane-uninstall --role "
                             "hub finishes the job\n");
        EXPECT_EQ(kernelListing(), committed);
        EXPECT_EQ(fileTree(), tree);
        EXPECT_TRUE(exists(kJournal));

        ::unlink((host.dir() + "/fail.stop.korvane-hub.service").c_str());
        Ran removed = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub"});
        ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
        EXPECT_TRUE(removed.out.starts_with(kStopServeFirst + "==> Remove the network state of hub-main (")) << removed.out;
        auto ended = serve.finish();
        EXPECT_EQ(ended.code, 0) << ended.err;
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
        host.expectNothingInstalled();
      },
      testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 400});
}

// Going back from full-port to maps as the README says: the committed
// change goes first (network remove, by the node name), then the restore
// unit's boot entry, then the installer restarts and enables the serve unit
// with the maps. The mode edited back alone is refused, changing nothing:
// the change would stay in the kernel and the journal behind it, with a
// restore unit that refuses at every boot. (This host holds no completed
// pair, so the hub's doctor has no signed policy to hold the maps against.)
TEST(Installer, BackFromFullPortToMapsRemovesTheChangeFirst) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp();
        const std::string baseline = kernelListing();
        // The maps stay in the file while full-port forwarding ignores them.
        writePrivate("/etc/korvane/hub.toml",
                     kHubConfig + "\n[[forwarding.maps]]\nname = \"web\"\nnetwork = \"tcp\"\nlisten = "
                                  "\"0.0.0.0:8080\"\ntarget_host = \"127.0.0.1\"\ntarget_port = 8080\n",
                     0644);
        host.serveAnswers("active");
        Ran installed = host.install();
        ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
        const std::string committed = kernelListing();
        ASSERT_NE(committed, baseline);
        const std::string restore = "korvane-network-restore@main.service";
        // The restore unit at boot, in its unit as systemd starts it.
        auto boot = [&] {
          Ran expired = run(kHubProgram, {"network", "expire", "--instance", "hub-main"});
          EXPECT_EQ(expired.code, 0) << expired.err;
          return run("/usr/bin/systemd-run", {"--unit=" + restore, "--", kHubProgram, "network", "restore", "--config",
                                              "/etc/korvane/hub.toml"});
        };
        auto installExplicit = [&] {
          ::unlink((host.dir() + "/systemctl.log").c_str());
          Ran r = run("/usr/local/sbin/korvane-install", {"--role", "hub"}, "", {"KORVANE_INSTALL_SERVE_SETTLE_MS=50"});
          EXPECT_EQ(r.code, 0) << r.out << r.err;
          EXPECT_EQ(host.file("systemctl.log"), "daemon-reload\nrestart korvane-hub.service\n" + kShowHubServe +
                                                    kShowHubServe + "enable korvane-hub.service\n");
          EXPECT_TRUE(host.enabled("korvane-hub.service"));
          EXPECT_TRUE(host.active("korvane-hub.service"));
        };
        ASSERT_EQ(Shell("sed -i 's/^mode = \"full_port\"/mode = \"explicit\"/' /etc/korvane/hub.toml").code, 0);

        ::unlink((host.dir() + "/systemctl.log").c_str());
        Ran left = run("/usr/local/sbin/korvane-install", {"--role", "hub"}, "", {"KORVANE_INSTALL_SERVE_SETTLE_MS=50"});
        EXPECT_EQ(left.code, 1) << left.out;
        EXPECT_EQ(left.err,
                  "korvane-install: the full-port network change of hub-main is still on this host (its journal is "
                  "under /var/lib/korvane/network), and with forwarding.mode \"explicit\" nothing takes the traffic it "
                  "steers: remove it first with korvane-hub network remove --instance hub-main and systemctl disable "
                  "korvane-network-restore@main.service, then run korvane-install --role hub again; nothing was "
                  "changed\n");
        EXPECT_EQ(host.file("systemctl.log"), "");
        EXPECT_EQ(kernelListing(), committed);
        EXPECT_TRUE(exists(kJournal));
        EXPECT_TRUE(host.enabled(restore));
        Ran refused = boot();
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.err,
                  "Error: hub app: non-full-port mode refuses to start while a Korvane network journal exists; remove "
                  "the exact prior policy first\n");

        // The stand-in knows units by their full names only.
        ASSERT_EQ(Shell("systemctl stop korvane-hub.service").code, 0);
        // The restore unit's instance names no change: nothing is removed.
        Ran notTheNode = run(kHubProgram, {"network", "remove", "--instance", "main"});
        EXPECT_EQ(notTheNode.out, "Korvane network transaction removed (changed=false).\n") << notTheNode.err;
        EXPECT_EQ(kernelListing(), committed);
        Ran removed = run(kHubProgram, {"network", "remove", "--instance", "hub-main"});
        EXPECT_EQ(removed.out, "Korvane network transaction removed (changed=true).\n") << removed.err;
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
        // Left enabled, the restore unit would find nothing to do.
        Ran nothing = boot();
        EXPECT_EQ(nothing.code, 0) << nothing.err;
        EXPECT_EQ(nothing.out, "Korvane network transaction not-required (changed=false).\n");
        ASSERT_EQ(Shell("systemctl disable " + restore).code, 0);

        installExplicit();
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
        EXPECT_FALSE(host.enabled(restore));
      },
      testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 400});
}

TEST(Installer, FailedHealthCheckOrRefusalEndsWithTheHostAsItWas) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp();

        // Full-port forwarding takes traffic on the address the route toward
        // the internet leaves from; where that is not a public IPv4 (1:1 NAT,
        // a public address that is not the route's source) the installer says
        // what it found and what to change, before it asks for the approval or
        // arms anything.
        const std::string need = "korvane-install: full-port forwarding takes its traffic on the address this host's "
                                 "route toward the internet leaves from, and korvane-hub network apply refuses it "
                                 "unless that is a public IPv4 assigned on this host; the route toward the internet "
                                 "(ip -4 route get 192.0.2.1: 192.0.2.1 dev lo src 10.9.0.2 uid 0) leaves from "
                                 "10.9.0.2, which is not a public IPv4; ";
        struct Routed {
          std::string make, err;
        } routed[] = {
            {"ip addr add 10.9.0.2/32 dev lo && ip route replace default dev lo src 10.9.0.2",
             need + "11.0.0.1 (on lo) is assigned on this host: make that route leave from it (ip route replace default "
                    "dev lo src 11.0.0.1, and the same in the host's network configuration so that it lasts); nothing "
                    "was changed\n"},
            {"ip addr del 11.0.0.1/32 dev lo",
             need + "no public IPv4 is assigned on this host: behind a 1:1 NAT or a provider's NAT the public address "
                    "is not on the host, and full-port forwarding cannot work there (forwarding.mode \"explicit\" or "
                    "\"range\" can); nothing was changed\n"},
        };
        for (const Routed& c : routed) {
          SCOPED_TRACE(c.make);
          ASSERT_EQ(Shell(c.make).code, 0);
          const std::string before = kernelListing();
          Ran r = host.install();
          EXPECT_EQ(r.code, 1) << r.out;
          EXPECT_EQ(r.err, c.err);
          EXPECT_EQ(r.out.find("Type APPLY"), std::string::npos) << r.out;
          EXPECT_EQ(host.file("systemctl.log"), "");
          EXPECT_EQ(host.file("systemd-run.log"), "");
          EXPECT_FALSE(exists("/var/lib/korvane/installer/transactions"));
          EXPECT_EQ(kernelListing(), before);
        }
        // As the first refusal says; the check then passes.
        ASSERT_EQ(Shell("ip addr add 11.0.0.1/32 dev lo && ip route replace default dev lo src 11.0.0.1").code, 0);
        const std::string baseline = kernelListing();

        Ran refused = host.install("no\n");
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.err, "korvane-install: the plan was not approved; nothing was changed\n");
        EXPECT_NE(refused.out.find("==> Checking the address the route toward the internet leaves from\n"),
                  std::string::npos)
            << refused.out;
        EXPECT_EQ(host.file("systemd-run.log"), "");
        EXPECT_FALSE(exists(kCapsule));

        // Another installer holds the activation of this instance.
        ASSERT_EQ(Shell("install -d -m 0700 /var/lib/korvane /var/lib/korvane/installer "
                        "/var/lib/korvane/installer/transactions && install -m 0600 /dev/null "
                        "/var/lib/korvane/installer/transactions/hub-main.lock")
                      .code,
                  0);
        Ran busy = run("/usr/bin/flock", {"/var/lib/korvane/installer/transactions/hub-main.lock",
                                          "/usr/local/sbin/korvane-install", "--role", "hub"},
                       "APPLY\n");
        EXPECT_EQ(busy.code, 1);
        EXPECT_EQ(busy.err, "korvane-install: another korvane-install is activating hub-main; nothing was changed\n");
        EXPECT_EQ(host.file("systemd-run.log"), "");

        // The nft table is gone by the time the installer looks for it.
        host.serveAnswers("active");
        std::ofstream(host.dir() + "/lose-table").close();
        Ran lost = host.install();
        ::unlink((host.dir() + "/lose-table").c_str());
        EXPECT_EQ(lost.code, 1) << lost.out;
        EXPECT_NE(lost.err.find(": not in place after the apply (nft list table inet korvane_6875622d6d61696e finds "
                                "nothing); the change was rolled back\n"),
                  std::string::npos)
            << lost.err;
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));

        // A serve that dies right after its restart, before the installer
        // has looked (its status said "active", but the unit has stopped),
        // or once it has reported active, within the 3 s it must then keep
        // running, as after every other install.
        const std::string died = "activating (auto-restart), its main process exited with status 1; see systemctl "
                                 "status korvane-hub.service and journalctl -u korvane-hub.service; the change was "
                                 "rolled back; korvane-hub.service is stopped and not enabled at boot\n";
        struct Dying {
          std::string looks;
          std::vector<std::string> env;
          std::string err;
        } dying[] = {
            {"0", {kShortSettle}, "korvane-install: korvane-hub.service stopped after the restart: it is " + died},
            {"1", {}, "korvane-install: korvane-hub.service stopped within 3 s of its start: it is " + died},
        };
        for (const Dying& d : dying) {
          SCOPED_TRACE("dies after " + d.looks + " looks");
          writePrivate(host.dir() + "/dies-after-looks", d.looks);
          Ran r = host.install("APPLY\n", d.env);
          ::unlink((host.dir() + "/dies-after-looks").c_str());
          EXPECT_EQ(r.code, 1) << r.out;
          EXPECT_TRUE(r.err.ends_with(d.err)) << r.err;
          EXPECT_EQ(r.out.find("Committing the change"), std::string::npos) << r.out;
          EXPECT_EQ(kernelListing(), baseline);
          EXPECT_FALSE(exists(kJournal));
          EXPECT_FALSE(exists(kCapsule));
          EXPECT_FALSE(host.enabled("korvane-hub.service"));
          EXPECT_FALSE(host.active("korvane-hub.service"));
          EXPECT_FALSE(host.enabled("korvane-network-restore@main.service"));
        }

        host.serveAnswers("failed");
        Ran failed = host.install();
        EXPECT_EQ(failed.code, 1) << failed.out;
        EXPECT_NE(failed.out.find("==> Rolling back (korvane-hub network recover --instance hub-main)"), std::string::npos)
            << failed.out;
        EXPECT_NE(failed.err.find("korvane-install: serve reported failed after the restart; see journalctl -u "
                                  "korvane-hub.service; the change was rolled back; korvane-hub.service is stopped and not enabled at "
                                  "boot\n"),
                  std::string::npos)
            << failed.err;
        EXPECT_EQ(kernelListing(), baseline);
        EXPECT_FALSE(exists(kJournal));
        EXPECT_FALSE(exists(kCapsule));
        EXPECT_FALSE(host.active("korvane-network-watch@hub-main.timer"));
        EXPECT_FALSE(host.enabled("korvane-network-restore@main.service"));
        EXPECT_FALSE(host.active("korvane-hub.service"));
        EXPECT_FALSE(host.enabled("korvane-hub.service"));
      },
      testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 400});
}

// The approval without a question: the operator makes the plan (korvane-hub
// plan full-port --json), reads it, and hands the installer that very file
// with its hash. It is applied only while it is still this host's plan of
// its configuration, unchanged, and valid long enough for the activation.
TEST(Installer, ReviewedPlanFileIsAppliedWhileItIsStillThisHostsPlan) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp();
        host.serveAnswers("active");
        const std::string baseline = kernelListing();
        const std::string install = "/usr/local/sbin/korvane-install", config = "/etc/korvane/hub.toml";
        const std::string planFile = host.dir() + "/plan.json", zeros(64, '0');
        Ran made = run(kHubProgram, {"plan", "full-port", "--config", config, "--json"});
        ASSERT_EQ(made.code, 0) << made.err;
        auto plan = firewall::DecodePlan(nlohmann::ordered_json::parse(made.out));
        ASSERT_TRUE(plan) << plan.error().Message();
        auto approve = [&](const std::string& hash) {
          return run(install, {"--role", "hub", "--plan-file", planFile, "--approve", hash});
        };
        auto refused = [&](const Ran& r, const std::string& why) {
          EXPECT_EQ(r.code, 1) << r.out;
          EXPECT_EQ(r.err, "korvane-install: the plan in " + planFile + " " + why + "; nothing was changed\n");
          EXPECT_EQ(host.file("systemd-run.log"), "");
          EXPECT_EQ(kernelListing(), baseline);
          EXPECT_FALSE(exists(kCapsule));
        };
        // Written as the operator writes it (umask 022).
        auto hand = [&](const firewall::Plan& p) { writePrivate(planFile, firewall::EncodePlanJSON(p, false), 0644); };

        Ran alone = run(install, {"--role", "hub", "--approve", zeros});
        EXPECT_EQ(alone.code, 2);
        EXPECT_TRUE(alone.err.starts_with("korvane-install: --approve and --plan-file go together: the plan you "
                                          "reviewed (korvane-hub plan full-port --config /etc/korvane/hub.toml "
                                          "--json > FILE) and its hash\n\nUsage: "))
            << alone.err;
        writePrivate(planFile, made.out, 0644);
        refused(approve(zeros), "has the hash " + plan->Hash + ", not the --approve hash " + zeros);

        // The configuration changed since: its plan is another.
        const std::string original = slurp(config);
        std::string changed = original;
        changed.replace(changed.find("protected_tcp_ports = [22]"), 26, "protected_tcp_ports = [22, 2222]");
        writePrivate(config, changed, 0644);
        refused(approve(plan->Hash), "is not the plan of the configuration /etc/korvane/hub.toml now (korvane-hub "
                                     "plan full-port makes another): review a new one");
        writePrivate(config, original, 0644);

        // Edited and hashed again: operations this configuration does not give.
        firewall::Plan edited = *plan;
        edited.Operations.pop_back();
        edited.Hash = firewall::planHash(edited);
        hand(edited);
        refused(approve(edited.Hash), "is not the plan of the configuration /etc/korvane/hub.toml now (korvane-hub "
                                      "plan full-port makes another): review a new one");
        // Edited and not hashed again.
        edited.Hash = plan->Hash;
        hand(edited);
        Ran unhashed = approve(plan->Hash);
        EXPECT_EQ(unhashed.code, 1);
        EXPECT_TRUE(unhashed.err.starts_with("korvane-install: the plan in " + planFile + " is not valid now: "))
            << unhashed.err;
        // Valid for too short a time to outlast the activation's deadline.
        firewall::Plan soon = *plan;
        soon.ExpiresAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + 120s;
        soon.Hash = firewall::planHash(soon);
        hand(soon);
        refused(approve(soon.Hash), "expires at " + firewall::FormatTime(soon.ExpiresAt) +
                                        ", too soon to be applied under a rollback deadline: review a new one");

        // The plan as it was made, with its hash: applied and committed.
        writePrivate(planFile, made.out, 0644);
        Ran applied = approve(plan->Hash);
        ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
        EXPECT_NE(applied.out.find("==> Reading the plan you reviewed, " + planFile + "\n"), std::string::npos)
            << applied.out;
        EXPECT_NE(applied.out.find("    approved by --approve, for the plan in " + planFile + "\n"), std::string::npos)
            << applied.out;
        EXPECT_EQ(applied.out.find("Type APPLY"), std::string::npos) << applied.out;
        const std::string journal = slurp(kJournal);
        EXPECT_NE(journal.find("\"committed\""), std::string::npos) << journal;
        EXPECT_NE(journal.find(plan->Hash), std::string::npos) << journal;
        EXPECT_NE(kernelListing(), baseline);
      },
      testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 400});
}

// The capsule's two deadlines come from one reading of the two clocks. An
// installer descheduled for 3 s right after it read the boot clock (strace
// delays its close of /proc/uptime, as a busy machine would stall it there)
// still arms a capsule whose deadlines agree, and the hub's apply takes it.
TEST(Installer, AStalledInstallerArmsACapsuleTheHubAccepts) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp();
        host.serveAnswers("active");
        Ran installed = run("/usr/bin/strace",
                            {"-qq", "-o", "/dev/null", "-P", "/proc/uptime", "-e", "trace=close", "-e",
                             "inject=close:delay_exit=3000000:when=1", "--", "/usr/local/sbin/korvane-install", "--role",
                             "hub"},
                            "APPLY\n", {"ASAN_OPTIONS=detect_leaks=0", kShortSettle});
        ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
        EXPECT_NE(installed.out.find("Korvane network transaction committed (changed=true)."), std::string::npos)
            << installed.out;
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// korvane-install killed (-9) at each call it makes to the service manager
// and at each rename and fsync of its own files, then the watchdog's expiry
// after the deadline: the host ends either as it was, or (killed after the
// commit) with the committed plan and nothing pending. The next
// korvane-install then clears what is left and commits, leaving no
// temporary file behind.
TEST(Installer, KilledAtEveryStepEndsCleanAfterTheWatchdog) {
  if (Shell("command -v strace").code != 0) GTEST_SKIP() << "strace is not installed";
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp();
        host.serveAnswers("active");
        const std::string baseline = kernelListing();
        const std::string transactions = "/var/lib/korvane/installer/transactions";
        std::string committed;
        bool pendingRolledBack = false;
        // "call": the stand-ins kill it at its k-th call; otherwise strace at its k-th such system call.
        for (const std::string kind : {"call", "renameat", "fsync"}) {
          for (int k = 1;; ++k) {
            SCOPED_TRACE("killed at " + kind + " " + std::to_string(k));
            ASSERT_LT(k, 30);
            ::unlink((host.dir() + "/calls").c_str());
            Ran r;
            if (kind == "call") {
              std::ofstream(host.dir() + "/kill-at") << k << "\n";
              r = host.install();
              ::unlink((host.dir() + "/kill-at").c_str());
            } else {
              r = run("/usr/bin/strace", {"-qq", "-o", "/dev/null", "-e", "trace=" + kind, "-e",
                                          "inject=" + kind + ":signal=SIGKILL:when=" + std::to_string(k), "--",
                                          "/usr/local/sbin/korvane-install", "--role", "hub"},
                      // The leak checker of a sanitizer build cannot run under ptrace.
                      "APPLY\n", {"ASAN_OPTIONS=detect_leaks=0", kShortSettle});
            }
            if (r.signal == 0) {
              ASSERT_EQ(r.code, 0) << r.err;
              ASSERT_EQ(run(kHubProgram, {"network", "remove", "--instance", "hub-main"}).code, 0);
              break;
            }
            ASSERT_EQ(r.signal, SIGKILL);
            // A unit that outlives its installer ends on its own.
            const auto until = std::chrono::steady_clock::now() + 120s;
            while (Shell("ls " + host.dir() + "/active | grep -q korvane-network-apply-").code == 0) {
              ASSERT_LT(std::chrono::steady_clock::now(), until);
              std::this_thread::sleep_for(100ms);
            }
            const bool changedBefore = kernelListing() != baseline;
            watchdogExpires();
            const std::string after = kernelListing();
            const std::string journal = slurp(kJournal);
            if (after == baseline) {
              EXPECT_EQ(journal, "");
              pendingRolledBack = pendingRolledBack || changedBefore;
            } else {
              EXPECT_NE(journal.find("\"committed\""), std::string::npos) << journal;
              EXPECT_NE(after.find("table inet korvane_6875622d6d61696e"), std::string::npos) << after;
              committed = after;
            }
            // The next run clears what the killed one left and commits.
            Ran next = host.install();
            ASSERT_EQ(next.code, 0) << next.out << next.err;
            EXPECT_EQ(Shell("find " + transactions + " -mindepth 1 ! -name hub-main ! -name hub-main.lock").out, "");
            EXPECT_FALSE(host.active("korvane-network-watch@hub-main.timer"));
            ASSERT_EQ(run(kHubProgram, {"network", "remove", "--instance", "hub-main"}).code, 0);
            ASSERT_EQ(kernelListing(), baseline);
          }
        }
        EXPECT_NE(committed, "") << "no kill point fell after the commit";
        EXPECT_TRUE(pendingRolledBack) << "no kill point left a pending change for the watchdog";

        // Killed with the change pending and no watchdog run yet: the next
        // korvane-install clears that activation first and then succeeds.
        std::ofstream(host.dir() + "/kill-at") << 4 << "\n";
        ::unlink((host.dir() + "/calls").c_str());
        ASSERT_EQ(host.install().signal, SIGKILL);
        ASSERT_NE(kernelListing(), baseline);
        ::unlink((host.dir() + "/kill-at").c_str());
        Ran again = host.install();
        ASSERT_EQ(again.code, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("==> Clearing an earlier activation of hub-main that did not finish\n"
                                 "    Korvane network transaction recovered (changed=true).\n"),
                  std::string::npos)
            << again.out;
        EXPECT_NE(slurp(kJournal).find("\"committed\""), std::string::npos);
      },
      testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 1200});
}

// A hub without full-port forwarding only gets its serve unit, and only
// from a configuration that nobody but root can change.
TEST(Installer, HubWithoutFullPortEnablesServe) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp();
        std::string plain = kHubConfig;
        plain.replace(plain.find("mode = \"full_port\""), 18, "mode = \"disabled\"");
        const std::string config = "/etc/korvane/hub.toml";
        const std::string fileRefused = "korvane-install: /etc/korvane/hub.toml is not a root-owned file that only root "
                                        "can change: korvane-install activates the configuration as root, so nobody "
                                        "else may be able to change it; nothing was changed\n";
        const std::string dirRefused = "korvane-install: /etc/korvane is not a root-owned directory that only root "
                                       "can change: korvane-install activates the configuration as root, so nobody "
                                       "else may be able to change it; nothing was changed\n";
        struct Case {
          std::string make, undo, err;
        } cases[] = {
            {"chmod 0664 " + config, "chmod 0644 " + config, fileRefused},
            {"chmod 0646 " + config, "chmod 0644 " + config, fileRefused},
            {"chown 65534 " + config, "chown 0 " + config, fileRefused},
            {"mv " + config + " /etc/korvane/real.toml && ln -s real.toml " + config,
             "rm " + config + " && mv /etc/korvane/real.toml " + config, fileRefused},
            {"chmod 0775 /etc/korvane", "chmod 0755 /etc/korvane", dirRefused},
            {"chown 65534 /etc/korvane", "chown 0 /etc/korvane", dirRefused},
            // Nor one that serve would refuse (in config validate's words),
            // nor without what serve needs, as the hub's own doctor finds it.
            {"sed -i 's/^mode = \"forward\"/mode = \"l3\"/' " + config,
             "sed -i 's/^mode = \"l3\"/mode = \"forward\"/' " + config,
             "korvane-install: korvane-hub config: exit status 1: Error: hub app: only transport.mode=forward is "
             "implemented\n"},
            {"mv /etc/korvane/credentials/carrier.pem " + host.dir(),
             "mv " + host.dir() + "/carrier.pem /etc/korvane/credentials/",
             "korvane-install: korvane-hub doctor reports failed checks: tls_material (TLS certificate, key, or CA is "
             "unavailable); the service is installed only once they pass (pairing makes the node key and the carrier "
             "files): mend them, check with korvane-hub doctor, then run korvane-install --role hub again; nothing "
             "was changed\n"},
        };
        writePrivate(config, plain, 0644);
        for (const Case& c : cases) {
          SCOPED_TRACE(c.make);
          ASSERT_EQ(Shell(c.make).code, 0);
          Ran r = host.install("");
          EXPECT_EQ(r.code, 1);
          EXPECT_EQ(r.err, c.err);
          EXPECT_EQ(host.file("systemctl.log"), "");
          ASSERT_EQ(Shell(c.undo).code, 0);
        }
        // A serve that exits at once, or a moment after is-active has said
        // "active", is stopped and left disabled, and the installer says where
        // to look.
        const std::string& show = kShowHubServe;
        const std::string look = "see systemctl status korvane-hub.service and journalctl -u korvane-hub.service; it "
                                 "is stopped and not enabled at boot\n";
        const std::string died = "activating (auto-restart), its main process exited with status 1";
        struct Dying {
          std::string looks, calls, err;
        } dying[] = {
            {"0", show, "korvane-hub.service is " + died + " right after its start; " + look},
            {"1", show + show, "korvane-hub.service stopped within 3 s of its start: it is " + died + "; " + look},
        };
        // The full 3 s watch.
        for (const Dying& d : dying) {
          SCOPED_TRACE("dies after " + d.looks + " looks");
          writePrivate(host.dir() + "/dies-after-looks", d.looks);
          Ran r = host.install("", {});
          EXPECT_EQ(r.code, 1) << r.out;
          EXPECT_EQ(r.err, "korvane-install: " + d.err);
          EXPECT_EQ(host.file("systemctl.log"),
                    "daemon-reload\nrestart korvane-hub.service\n" + d.calls + "disable --now korvane-hub.service\n");
          EXPECT_FALSE(host.enabled("korvane-hub.service"));
          EXPECT_FALSE(host.active("korvane-hub.service"));
          ::unlink((host.dir() + "/systemctl.log").c_str());
        }
        ::unlink((host.dir() + "/dies-after-looks").c_str());

        Ran r = host.install("", {});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("==> Checking that korvane-hub.service keeps running for 3 s\n==> Enabling "
                             "korvane-hub.service at boot\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(host.file("systemctl.log"), "daemon-reload\nrestart korvane-hub.service\n" + show + show +
                                                  "enable korvane-hub.service\n");
        EXPECT_EQ(host.file("systemd-run.log"), "");
        EXPECT_TRUE(host.enabled("korvane-hub.service"));
        EXPECT_TRUE(host.active("korvane-hub.service"));
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// On an edge without its configuration: the commented template is copied
// there, private, and the installer stops and says what to do; an existing
// file (the operator's) is never replaced; without the template nothing is
// touched; without a running systemd nothing at all. The uninstaller of the
// edge keeps the hub while the hub is enabled, and takes the edge's own
// program and unit; the hub's then takes everything.
TEST(Installer, EdgeConfigurationTemplateAndEdgeUninstall) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp({.edge = true, .paired = false});
        const std::string edge = "/etc/korvane/edge.toml";
        host.stopSystemd();
        Ran noSystemd = run("/usr/local/sbin/korvane-install", {"--role", "edge"});
        EXPECT_EQ(noSystemd.code, 1);
        EXPECT_EQ(noSystemd.err, "korvane-install: systemd is not running on this host (/run/systemd/system is "
                                 "missing), and korvane-install works through it: nothing was changed\n");
        EXPECT_FALSE(exists(edge));
        EXPECT_EQ(host.file("systemctl.log"), "");
        host.startSystemd();

        Ran r = run("/usr/local/sbin/korvane-install", {"--role", "edge"});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("==> Copying the configuration template /usr/local/share/korvane/examples/edge.toml to " +
                             edge + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.err, "korvane-install: " + edge +
                             " is new, copied from the template and not yet filled in: edit it, check it with "
                             "korvane-edge config validate, then run korvane-install --role edge again\n");
        EXPECT_EQ(slurp(edge), slurp(kSource + "/examples/edge.toml"));
        EXPECT_EQ(Shell("stat -c '%a %U:%G' " + edge).out, "600 root:root\n");
        EXPECT_EQ(host.file("systemctl.log"), "");
        EXPECT_EQ(Shell("ls -A /etc/korvane").out, "edge.toml\nhub.toml\n");  // no temporary file left

        // Run again unedited: refused (the template passes config validate
        // with its placeholders); so is a copy edited elsewhere whose hub
        // address is still in a documentation range. Once the hub's address
        // is there it is the operator's, and is installed as it is.
        Ran unedited = run("/usr/local/sbin/korvane-install", {"--role", "edge"});
        EXPECT_EQ(unedited.code, 1);
        EXPECT_EQ(unedited.err, "korvane-install: " + edge +
                                    " is still the unedited template: edit it, check it with korvane-edge config "
                                    "validate, then run korvane-install --role edge again\n");
        EXPECT_EQ(host.file("systemctl.log"), "");
        const std::string copied = slurp(edge);
        for (const std::string address : {"203.0.113.10", "192.0.2.1", "198.51.100.255"}) {
          SCOPED_TRACE(address);
          std::string text = "# mine\n" + copied;
          text.replace(text.find("203.0.113.10"), 12, address);
          writePrivate(edge, text, 0600);
          Ran placeholder = run("/usr/local/sbin/korvane-install", {"--role", "edge"});
          EXPECT_EQ(placeholder.code, 1);
          EXPECT_EQ(placeholder.err, "korvane-install: " + edge + ": the hub address " + address +
                                         ":443 of endpoint \"main\" is a documentation address (the template's "
                                         "placeholder), which no edge can reach: put the hub's address there, check "
                                         "it with korvane-edge config validate, then run korvane-install --role edge "
                                         "again\n");
          EXPECT_EQ(host.file("systemctl.log"), "");
        }
        // Edited but never paired: the edge's own doctor finds no node key,
        // no carrier files and no pair, and no unit is touched.
        std::string text = "# mine\n" + copied;
        writePrivate(edge, text.replace(text.find("203.0.113.10"), 12, "11.0.0.1"), 0600);
        const std::string mine = slurp(edge);
        Ran unpaired = run("/usr/local/sbin/korvane-install", {"--role", "edge"});
        EXPECT_EQ(unpaired.code, 1) << unpaired.out;
        EXPECT_EQ(unpaired.out.find("==> Copying"), std::string::npos) << unpaired.out;
        EXPECT_EQ(unpaired.err, "korvane-install: korvane-edge doctor reports failed checks: node_identity (node "
                                "identity is unavailable or unsafe), tls_material (TLS certificate, key, or CA is "
                                "unavailable), pair_id (pair ID is not configured), paired_identity (completed pair "
                                "identity is unavailable); the service is installed only once they pass (pairing makes "
                                "the node key and the carrier files, and node.pair_id takes the Pair ID pair join "
                                "prints): mend them, check with korvane-edge doctor, then run korvane-install --role "
                                "edge again; nothing was changed\n");
        EXPECT_EQ(slurp(edge), mine);
        EXPECT_EQ(host.file("systemctl.log"), "");
        EXPECT_FALSE(host.enabled("korvane-edge.service"));

        // Paired with the hub of the template (which works as it is, as the
        // README's set-up uses it) and its Pair ID set, it is installed, and
        // so is the hub.
        ASSERT_EQ(Shell("cp /usr/local/share/korvane/examples/hub.toml /etc/korvane/hub.toml").code, 0);
        const std::string bundle = host.dir() + "/edge-pair.kvp";
        Ran created = run(kHubProgram, {"pair", "create", "--endpoint", "11.0.0.1:443", "--out-file", bundle});
        ASSERT_EQ(created.code, 0) << created.err;
        tests::Child listener(kHubProgram, {"pair", "listen", "--listen", "11.0.0.1:443", "--timeout", "1m", "--json"});
        ASSERT_TRUE(listener.waitForOutput("\"listening\":true")) << listener.finish().err;
        Ran joined = run("/usr/local/sbin/korvane-edge", {"pair", "join", "--token-file", bundle});
        ASSERT_EQ(joined.code, 0) << joined.err;
        ASSERT_EQ(listener.finish().code, 0);
        const std::string pairID =
            nlohmann::json::parse(slurp("/var/lib/korvane/edge/pending-pair.json")).value("pair_id", "");
        std::string paired = mine;
        writePrivate(edge, paired.replace(paired.find("pair_id = \"\""), 12, "pair_id = \"" + pairID + "\""), 0600);
        Ran edited = run("/usr/local/sbin/korvane-install", {"--role", "edge"});
        EXPECT_EQ(edited.code, 0) << edited.out << edited.err;
        const std::string show = "show --property=ActiveState,SubState,InvocationID,NRestarts,ExecMainCode,"
                                 "ExecMainStatus korvane-edge.service\n";
        EXPECT_EQ(host.file("systemctl.log"),
                  "daemon-reload\nrestart korvane-edge.service\n" + show + show + "enable korvane-edge.service\n");
        EXPECT_TRUE(host.enabled("korvane-edge.service"));
        ::unlink((host.dir() + "/systemctl.log").c_str());
        Ran hub = run("/usr/local/sbin/korvane-install", {"--role", "hub"});
        EXPECT_EQ(hub.code, 0) << hub.out << hub.err;
        ::unlink((host.dir() + "/systemctl.log").c_str());

        ::unlink(edge.c_str());
        ::unlink("/usr/local/share/korvane/examples/edge.toml");
        Ran none = run("/usr/local/sbin/korvane-install", {"--role", "edge"});
        EXPECT_EQ(none.code, 1);
        EXPECT_EQ(none.err, "korvane-install: " + edge +
                                " is missing and so is its template: /usr/local/share/korvane/examples/edge.toml is not "
                                "installed (run cmake --install first)\n");
        EXPECT_FALSE(exists(edge));
        EXPECT_EQ(host.file("systemctl.log"), "");

        // The hub is enabled: it stays, and so do the configuration and state.
        const std::string tree = fileTree();
        Ran purge = run("/usr/local/sbin/korvane-uninstall", {"--role", "edge", "--purge"});
        EXPECT_EQ(purge.code, 1);
        EXPECT_EQ(purge.err, "korvane-uninstall: --purge would remove the configuration and state of korvane-hub, "
                             "which stays installed and enabled (korvane-hub.service); nothing was changed\n");
        EXPECT_EQ(fileTree(), tree);
        Ran removed = run("/usr/local/sbin/korvane-uninstall", {"--role", "edge"});
        ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
        EXPECT_EQ(host.file("systemctl.log"),
                  "is-enabled korvane-hub.service\nis-enabled korvane-hub.service\n"
                  "disable --now korvane-edge.service\ndaemon-reload\n");
        EXPECT_NE(removed.out.find("    kept korvane-hub, its units and the programs both roles use "
                                   "(korvane-hub.service is enabled)\n"),
                  std::string::npos)
            << removed.out;
        EXPECT_EQ(Shell("ls -A /usr/local/sbin /usr/local/lib/systemd/system").out,
                  "/usr/local/lib/systemd/system:\nkorvane-hub.service\nkorvane-network-restore@.service\n"
                  "korvane-network-watch@.service\nkorvane-network-watch@.timer\n\n"
                  "/usr/local/sbin:\nkorvane-hub\nkorvane-install\nkorvane-uninstall\n");
        EXPECT_TRUE(exists("/usr/local/share/korvane/examples/hub.toml"));
        EXPECT_TRUE(host.enabled("korvane-hub.service"));
        EXPECT_FALSE(host.enabled("korvane-edge.service"));

        // --purge takes the six-four helper's plans and journals with the
        // state, and says so first, with the tunnel that stays.
        ASSERT_EQ(Shell("install -d -m 0700 /var/lib/korvane/6to4/tun0-1 && echo step > "
                        "/var/lib/korvane/6to4/tun0-1/journal.log")
                      .code,
                  0);
        Ran dryPurge = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub", "--purge", "--dry-run"});
        ASSERT_EQ(dryPurge.code, 0) << dryPurge.err;
        EXPECT_NE(dryPurge.out.find("    remove /var/lib/korvane/6to4 (the 6to4 plans and journals; a 6to4 tunnel set "
                                    "up from them stays up until ip tunnel del removes it)\n"
                                    "    remove /etc/korvane and everything in it\n"
                                    "    remove /var/lib/korvane and everything in it\n"),
                  std::string::npos)
            << dryPurge.out;

        // Without a running systemd: said once, the units are disabled by
        // their files, nothing is stopped, and it ends as a success.
        host.stopSystemd();
        ::unlink((host.dir() + "/systemctl.log").c_str());
        Ran last = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub", "--purge"});
        host.startSystemd();
        ASSERT_EQ(last.code, 0) << last.out << last.err;
        EXPECT_EQ(last.err, "warning: systemd is not running on this host (/run/systemd/system is missing): the units "
                            "are disabled, but nothing is stopped and systemd's unit files are not reloaded\n");
        EXPECT_EQ(host.file("systemctl.log"),
                  "disable korvane-hub.service\ndisable korvane-network-restore@main.service\n");
        EXPECT_FALSE(exists("/var/lib/korvane"));
        EXPECT_FALSE(exists("/etc/korvane"));
        host.expectNothingInstalled();
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// A unit that cannot be stopped may go on running its program: nothing
// after it is removed (its program, its unit file, the uninstaller, the
// configuration and state), the error names it and the command that stops
// it, and the same uninstall run again once it is stopped finishes the job.
TEST(Installer, UninstallRemovesNothingAUnitThatDidNotStopMayStillRun) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp({.paired = false});
        ASSERT_EQ(Shell("cd " + host.dir() + " && touch enabled/korvane-hub.service active/korvane-hub.service "
                        "enabled/korvane-network-restore@main.service fail.disable.korvane-hub.service")
                      .code,
                  0);
        const std::string tree = fileTree();
        Ran stuck = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub", "--purge"});
        EXPECT_EQ(stuck.code, 1) << stuck.out;
        EXPECT_EQ(stuck.out, "==> Stop and disable korvane-hub.service\n"
                             "==> Stop and disable korvane-edge.service\n"
                             "==> Stop korvane-network-watch@hub-main.timer\n"
                             "==> Stop and disable korvane-network-restore@main.service\n");
        EXPECT_EQ(stuck.err, "error: systemctl disable: exit status 1: Failed to stop korvane-hub.service: Connection "
                             "timed out\n"
                             "korvane-uninstall: korvane-hub.service is still running (active): systemctl disable "
                             "--now korvane-hub.service stops it; nothing more was removed, since what may still run "
                             "needs its program, its unit files and the rest: once it is stopped, korvane-uninstall "
                             "--role hub --purge finishes the job\n");
        EXPECT_EQ(fileTree(), tree);
        EXPECT_TRUE(host.active("korvane-hub.service"));
        EXPECT_FALSE(host.enabled("korvane-network-restore@main.service"));

        ::unlink((host.dir() + "/fail.disable.korvane-hub.service").c_str());
        Ran finished = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub", "--purge"});
        ASSERT_EQ(finished.code, 0) << finished.out << finished.err;
        EXPECT_FALSE(exists("/etc/korvane"));
        EXPECT_FALSE(exists("/var/lib/korvane"));
        host.expectNothingInstalled();
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// Updates take only a release signed by the key placed at
// /etc/korvane/release.pub whose every file matches the signed manifest,
// that replaces every installed file and whose release number is higher than
// the installed one's; anything else changes nothing. The replaced
// generation is kept with its manifest, and a rollback puts it back only
// while it matches that manifest. A release is signed only where nobody but
// the signer can change it.
TEST(Installer, SignedUpdateKeepsAVerifiedBackupForRollback) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        host.setUp({.paired = false});
        const std::string install = "/usr/local/sbin/korvane-install";
        const std::string version = platform::kVersion;
        auto release = [&](int n) { return "release " + std::to_string(n) + " (korvane " + version + ")"; };
        // Small stand-ins keep the generations small; the installer itself is real.
        writePrivate(kHubProgram, "#!/bin/sh\necho generation 1\n", 0755);
        writePrivate("/usr/local/sbin/korvane-uninstall", "#!/bin/sh\necho generation 1\n", 0755);
        const std::string rel = host.dir() + "/release";
        ASSERT_EQ(Shell("install -d " + rel + "/sbin " + rel + "/lib/systemd/system && install -m 0755 " +
                        KORVANE_INSTALL_BIN + " " + rel + "/sbin/ && cp " + kSource +
                        "/systemd/korvane-hub.service " + rel + "/lib/systemd/system/ && echo '# generation 2' >> " +
                        rel + "/lib/systemd/system/korvane-hub.service")
                      .code,
                  0);
        writePrivate(rel + "/sbin/korvane-hub", "#!/bin/sh\necho generation 2\n", 0755);
        writePrivate(rel + "/sbin/korvane-edge", "#!/bin/sh\necho generation 2\n", 0755);  // new in this release
        const std::string key = host.dir() + "/keys/release.key", otherKey = host.dir() + "/keys/other.key";
        for (const std::string& k : {key, otherKey}) {
          Ran made = run(install, {"--new-release-key", k});
          ASSERT_EQ(made.code, 0) << made.out << made.err;
          EXPECT_NE(made.out.find("put " + k + ".pub at /etc/korvane/release.pub"), std::string::npos) << made.out;
        }
        EXPECT_EQ(run(install, {"--new-release-key", key}).err,
                  "korvane-install: " + key + " exists already; it was left as it is\n");
        auto sign = [&](const std::string& k, int number) {
          Ran signed_ = run(install, {"--sign-release", rel, "--key", k, "--release-number", std::to_string(number)});
          EXPECT_EQ(signed_.code, 0) << signed_.out << signed_.err;
          return signed_;
        };
        const std::string files = "sbin/korvane-hub sbin/korvane-edge sbin/korvane-install "
                                  "lib/systemd/system/korvane-hub.service";
        Ran first1 = sign(key, 1);
        const std::string sums = Shell("cd " + rel + " && sha256sum " + files).out;
        EXPECT_EQ(slurp(rel + "/korvane-release.sha256"), "# korvane release 1 version " + version + "\n" + sums);
        // What was signed is printed, file by file.
        EXPECT_NE(first1.out.find("==> Signed " + release(1) + " of " + rel + " with key "), std::string::npos)
            << first1.out;
        EXPECT_NE(first1.out.find(": these 4 files\n" + Shell("cd " + rel + " && sha256sum " + files + " | sed 's/^/    /'").out),
                  std::string::npos)
            << first1.out;

        // Nothing is signed where someone else could change it.
        const std::string signedManifest = slurp(rel + "/korvane-release.sha256");
        struct Case {
          std::string make, undo, path, why;
        } cases[] = {
            {"chmod g+w " + rel + "/sbin/korvane-hub", "chmod g-w " + rel + "/sbin/korvane-hub", rel + "/sbin/korvane-hub",
             "is writable by group or others (mode 0775)"},
            {"chmod o+w " + rel + "/sbin", "chmod o-w " + rel + "/sbin", rel + "/sbin",
             "is writable by group or others (mode 0757)"},
            {"chown 65534 " + rel + "/lib/systemd/system/korvane-hub.service",
             "chown 0 " + rel + "/lib/systemd/system/korvane-hub.service", rel + "/lib/systemd/system/korvane-hub.service",
             "is owned by user 65534, not by the signer (user 0)"},
            {"chown 65534 " + rel, "chown 0 " + rel, rel, "is owned by user 65534, not by the signer (user 0)"},
            {"ln -s /etc " + rel + "/share", "rm " + rel + "/share", rel + "/share", "is a symbolic link"},
            {"chmod 0777 " + host.dir(), "chmod 0700 " + host.dir(), host.dir(),
             "is on the way to the release and writable by group or others"},
            {"chown 65534 " + host.dir(), "chown 0 " + host.dir(), host.dir(),
             "is on the way to the release and owned by user 65534"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.make);
          ASSERT_EQ(Shell(c.make).code, 0);
          Ran r = run(install, {"--sign-release", rel, "--key", key, "--release-number", "2"});
          EXPECT_EQ(r.code, 1);
          EXPECT_EQ(r.err, "korvane-install: " + c.path + " " + c.why +
                               ": a release is signed only where nobody else can change it (stage it in a private "
                               "directory: mktemp -d); nothing was signed\n");
          EXPECT_EQ(slurp(rel + "/korvane-release.sha256"), signedManifest);
          ASSERT_EQ(Shell(c.undo).code, 0);
        }
        // Nor through a symbolic link someone else owns (its owner chooses
        // what would be signed); the signer's own link is followed.
        const std::string link = host.dir() + "/link";
        ASSERT_EQ(Shell("ln -s " + rel + " " + link + " && chown -h 65534 " + link).code, 0);
        Ran viaOther = run(install, {"--sign-release", link, "--key", key, "--release-number", "2"});
        EXPECT_EQ(viaOther.code, 1);
        EXPECT_EQ(viaOther.err, "korvane-install: " + link +
                                    " is a symbolic link owned by user 65534: a release is signed only where nobody "
                                    "else can change it (stage it in a private directory: mktemp -d); nothing was "
                                    "signed\n");
        EXPECT_EQ(slurp(rel + "/korvane-release.sha256"), signedManifest);
        ASSERT_EQ(Shell("chown -h 0 " + link).code, 0);
        Ran viaOwn = run(install, {"--sign-release", link, "--key", key, "--release-number", "1"});
        EXPECT_EQ(viaOwn.code, 0) << viaOwn.err;
        EXPECT_NE(viaOwn.out.find("==> Signed " + release(1) + " of " + rel + " with key "), std::string::npos)
            << viaOwn.out;
        EXPECT_EQ(slurp(rel + "/korvane-release.sha256"), signedManifest);
        ::unlink(link.c_str());
        // Release numbers end at 12 digits, so that a higher one is always left.
        Ran last = run(install, {"--sign-release", rel, "--key", key, "--release-number", "9223372036854775807"});
        EXPECT_EQ(last.code, 2);
        EXPECT_TRUE(last.err.starts_with("korvane-install: --release-number takes a whole number from 1 to "
                                         "999999999999, not \"9223372036854775807\"\n"))
            << last.err;

        const std::string listing =
            "find /usr/local/sbin /usr/local/lib/systemd /usr/local/share/korvane -printf '%p %m\\n' | sort && "
            "sha256sum /usr/local/sbin/* /usr/local/lib/systemd/system/* /usr/local/share/korvane/examples/*";
        const std::string first = Shell(listing).out;
        auto update = [&](const std::string& dir) { return run(install, {"--role", "hub", "--update", dir}); };
        auto refused = [&](const Ran& r, const std::string& why, const std::string& installed) {
          EXPECT_EQ(r.code, 1) << r.out;
          EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
          EXPECT_TRUE(r.err.ends_with("nothing was changed\n")) << r.err;
          EXPECT_EQ(Shell(listing).out, installed);
          EXPECT_EQ(host.file("systemctl.log"), "");
        };
        refused(update(rel), "there is no release key /etc/korvane/release.pub", first);
        EXPECT_FALSE(exists("/var/lib/korvane/installer/backup"));
        Ran none = run(install, {"--role", "hub", "--rollback"});
        EXPECT_EQ(none.code, 1);
        EXPECT_EQ(none.err, "korvane-install: there is no backup generation (/var/lib/korvane/installer/backup/"
                            "backup.sha256 is missing): korvane-install --update keeps one\n");
        ASSERT_EQ(Shell("install -m 0644 " + key + ".pub /etc/korvane/release.pub").code, 0);

        // A release must replace every installed file: this one lacks some.
        refused(update(rel),
                rel + "/korvane-release.sha256 does not name the installed file sbin/korvane-uninstall: a release "
                      "replaces every installed korvane file",
                first);
        ASSERT_EQ(Shell("cp -p /usr/local/sbin/korvane-uninstall " + rel + "/sbin/ && cd /usr/local && cp -p "
                        "lib/systemd/system/korvane-edge.service lib/systemd/system/korvane-network-* " +
                        rel + "/lib/systemd/system/ && install -d " + rel + "/share/korvane/examples && cp -p "
                        "share/korvane/examples/* " + rel + "/share/korvane/examples/")
                      .code,
                  0);
        sign(key, 1);

        const std::string hubUnit = rel + "/lib/systemd/system/korvane-hub.service";
        const std::string unit2 = slurp(hubUnit);
        writePrivate(hubUnit, unit2 + "ExecStartPre=/bin/true\n", 0644);  // changed after signing
        refused(update(rel), "the release's file lib/systemd/system/korvane-hub.service does not match its manifest",
                first);
        writePrivate(hubUnit, unit2, 0644);
        const std::string manifest = slurp(rel + "/korvane-release.sha256");
        writePrivate(rel + "/korvane-release.sha256", manifest.substr(0, manifest.rfind('\n', manifest.size() - 2) + 1),
                     0644);  // a line dropped
        refused(update(rel), "the release's manifest is not signed by the release key /etc/korvane/release.pub", first);
        sign(otherKey, 1);
        refused(update(rel), "the release's manifest is not signed by the release key /etc/korvane/release.pub", first);
        sign(key, 1);

        // A copy a killed installer left is cleared by the next one.
        writePrivate("/usr/local/sbin/.korvane-install-Ab12Cd", "partial", 0600);
        Ran updated = update(rel);
        ASSERT_EQ(updated.code, 0) << updated.out << updated.err;
        EXPECT_NE(updated.out.find("removing /usr/local/sbin/.korvane-install-Ab12Cd"), std::string::npos)
            << updated.out;
        EXPECT_NE(updated.out.find("==> Updating to " + release(1) +
                                   " (the installed generation has no release recorded)\n"),
                  std::string::npos)
            << updated.out;
        EXPECT_NE(updated.out.find("==> korvane is updated to " + release(1) + " from " + rel + ";"), std::string::npos)
            << updated.out;
        EXPECT_EQ(slurp(kHubProgram), "#!/bin/sh\necho generation 2\n");
        EXPECT_EQ(slurp("/usr/local/lib/systemd/system/korvane-hub.service"), unit2);
        EXPECT_EQ(host.file("systemctl.log"),
                  "daemon-reload\n" + kHubServeRestarted);
        const std::string second = Shell(listing).out;
        EXPECT_EQ(Shell("find /usr/local/sbin /usr/local/lib/systemd /usr/local/share/korvane /var/lib/korvane -name '.korvane-*'").out, "");
        const std::string backup = "/var/lib/korvane/installer/backup";
        const std::string installedRecord = "/var/lib/korvane/installer/installed.sha256";
        EXPECT_EQ(slurp(installedRecord), slurp(rel + "/korvane-release.sha256"));
        EXPECT_EQ(Shell("cd " + backup + " && sha256sum --quiet -c backup.sha256 && find . -type f -printf '%p %m\\n' | "
                        "sort").out,
                  "./backup.sha256 600\n./lib/systemd/system/korvane-edge.service 644\n"
                  "./lib/systemd/system/korvane-hub.service 644\n"
                  "./lib/systemd/system/korvane-network-restore@.service 644\n"
                  "./lib/systemd/system/korvane-network-watch@.service 644\n"
                  "./lib/systemd/system/korvane-network-watch@.timer 644\n./sbin/korvane-hub 755\n"
                  "./sbin/korvane-install 755\n./sbin/korvane-uninstall 755\n./share/korvane/examples/edge.toml 644\n"
                  "./share/korvane/examples/hub.toml 644\n");
        EXPECT_EQ(slurp(backup + "/sbin/korvane-hub"), "#!/bin/sh\necho generation 1\n");

        // A backup that no longer matches its manifest is not put back.
        ::unlink((host.dir() + "/systemctl.log").c_str());
        const std::string keptUnit = slurp(backup + "/lib/systemd/system/korvane-hub.service");
        writePrivate(backup + "/lib/systemd/system/korvane-hub.service", keptUnit + "#\n", 0644);
        Ran bad = run(install, {"--role", "hub", "--rollback"});
        EXPECT_EQ(bad.code, 1);
        auto sha256 = [](const std::string& path) { return Shell("sha256sum < " + path).out.substr(0, 64); };
        EXPECT_EQ(bad.err,
                  "korvane-install: the backup generation's file lib/systemd/system/korvane-hub.service does not match "
                  "its manifest (SHA-256 " + sha256(backup + "/lib/systemd/system/korvane-hub.service") +
                      ", the manifest says " + sha256(kSource + "/systemd/korvane-hub.service") +
                      "); nothing was changed\n");
        EXPECT_EQ(Shell(listing).out, second);
        EXPECT_EQ(host.file("systemctl.log"), "");

        writePrivate(backup + "/lib/systemd/system/korvane-hub.service", keptUnit, 0644);
        Ran back = run(install, {"--role", "hub", "--rollback"});
        ASSERT_EQ(back.code, 0) << back.out << back.err;
        EXPECT_NE(back.out.find("==> korvane is rolled back to the backup generation\n"), std::string::npos) << back.out;
        EXPECT_NE(back.out.find("removing /usr/local/sbin/korvane-edge, which the generation put in place does not have"),
                  std::string::npos)
            << back.out;
        EXPECT_EQ(Shell(listing).out, first);
        // That generation came from no release: its record (in the form
        // earlier installers read) keeps release 1 as its floor beside it.
        EXPECT_FALSE(slurp(installedRecord).starts_with("#")) << slurp(installedRecord);
        EXPECT_EQ(Shell("cd /usr/local && sha256sum --quiet --strict -c " + installedRecord).code, 0);
        EXPECT_EQ(slurp("/var/lib/korvane/installer/installed.floor"), "1\n");
        EXPECT_EQ(host.file("systemctl.log"),
                  "daemon-reload\n" + kHubServeRestarted);
        EXPECT_EQ(Shell("find /usr/local/sbin /usr/local/lib/systemd /usr/local/share/korvane /var/lib/korvane -name '.korvane-*'").out, "");

        // The next update replaces the backup with the generation it replaces.
        ASSERT_EQ(update(rel).code, 0);
        EXPECT_EQ(Shell(listing).out, second);
        EXPECT_EQ(Shell("cd " + backup + " && sha256sum --quiet -c backup.sha256").code, 0);
        EXPECT_FALSE(exists(backup + ".new"));
        ::unlink((host.dir() + "/systemctl.log").c_str());

        // The same release again, or an older one, is refused; a newer one
        // is taken, and the backup keeps the release it replaced.
        refused(update(rel), "korvane-install: " + release(1) + " is not newer than the installed " + release(1) +
                                 ": an update only moves to a higher release number (korvane-install --role hub "
                                 "--rollback is the way back); nothing was changed\n",
                second);
        sign(key, 2);
        const std::string older = host.dir() + "/older";
        ASSERT_EQ(Shell("cp -a " + rel + " " + older).code, 0);
        writePrivate(rel + "/sbin/korvane-hub", "#!/bin/sh\necho generation 3\n", 0755);
        sign(key, 3);
        // Not without a running systemd, for an update or a rollback.
        host.stopSystemd();
        refused(update(rel), "korvane-install: systemd is not running on this host (/run/systemd/system is missing), "
                             "and korvane-install --update works through it: nothing was changed\n",
                second);
        refused(run(install, {"--role", "hub", "--rollback"}),
                "korvane-install: systemd is not running on this host (/run/systemd/system is missing), and "
                "korvane-install --rollback works through it: nothing was changed\n",
                second);
        host.startSystemd();
        Ran third = update(rel);
        ASSERT_EQ(third.code, 0) << third.out << third.err;
        EXPECT_NE(third.out.find("==> Updating from the installed " + release(1) + " to " + release(3) + "\n"),
                  std::string::npos)
            << third.out;
        EXPECT_EQ(slurp(kHubProgram), "#!/bin/sh\necho generation 3\n");
        EXPECT_TRUE(slurp(backup + "/backup.sha256").starts_with("# korvane release 1 version " + version + "\n"));
        const std::string thirdListing = Shell(listing).out;
        ::unlink((host.dir() + "/systemctl.log").c_str());
        refused(update(older), release(2) + " is not newer than the installed " + release(3), thirdListing);

        // The rollback is the deliberate way back, and a release newer than
        // the one it went back to is taken again.
        Ran toOne = run(install, {"--role", "hub", "--rollback"});
        ASSERT_EQ(toOne.code, 0) << toOne.out << toOne.err;
        EXPECT_NE(toOne.out.find("    the backup is " + release(1) + "\n"), std::string::npos) << toOne.out;
        EXPECT_EQ(slurp(kHubProgram), "#!/bin/sh\necho generation 2\n");
        EXPECT_TRUE(slurp(installedRecord).starts_with("# korvane release 1 version " + version + "\n"));
        Ran toTwo = update(older);
        EXPECT_EQ(toTwo.code, 0) << toTwo.out << toTwo.err;
        EXPECT_NE(toTwo.out.find("==> Updating from the installed " + release(1) + " to " + release(2) + "\n"),
                  std::string::npos)
            << toTwo.out;
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// A host for the update and rollback tests: three korvane files installed,
// one in each directory (generation 0, from no release), the release key in
// place, and signed releases of the same files whose every file differs from
// one release to the next. Few files keep the kill points few: they repeat
// per file. The installer runs from the build, outside the tree it replaces.
class ReleaseHost {
 public:
  static inline const std::vector<std::string> kFiles = {"lib/systemd/system/korvane-hub.service", "sbin/korvane-hub",
                                                         "share/korvane/examples/hub.toml"};
  static inline const std::string kRecord = "/var/lib/korvane/installer/installed.sha256";
  static inline const std::string kBackup = "/var/lib/korvane/installer/backup";
  static inline const std::string kGenerationJournal = "/var/lib/korvane/installer/journal.json";
  static inline const std::string kNewest = "/var/lib/korvane/installer/newest-release";

  explicit ReleaseHost(Host& host) : host_(host) {}

  void setUp() {
    host_.setUp({.paired = false});
    ASSERT_EQ(Shell("cd /usr/local && rm sbin/korvane-install sbin/korvane-uninstall lib/systemd/system/korvane-edge.service "
                    "lib/systemd/system/korvane-network-* share/korvane/examples/edge.toml")
                  .code,
              0);
    for (const std::string& f : kFiles) writePrivate("/usr/local/" + f, content(0, f), mode(f));
    const std::string key = host_.dir() + "/keys/release.key";
    ASSERT_EQ(run({"--new-release-key", key}).code, 0);
    key_ = key;
    ASSERT_EQ(Shell("install -m 0644 " + key + ".pub /etc/korvane/release.pub").code, 0);
  }

  static std::string content(int generation, const std::string& rel) {
    const std::string line = rel + " of generation " + std::to_string(generation) + "\n";
    return rel.starts_with("sbin/") ? "#!/bin/sh\necho " + line : "# " + line;
  }
  static mode_t mode(const std::string& rel) { return rel.starts_with("sbin/") ? 0755 : 0644; }
  // Release n as the installer names it.
  static std::string named(int n) {
    return "release " + std::to_string(n) + " (korvane " + std::string(platform::kVersion) + ")";
  }

  // The directory of release n, signed (made on first use).
  std::string release(int n) {
    const std::string dir = host_.dir() + "/release-" + std::to_string(n);
    if (exists(dir)) return dir;
    for (const std::string& f : kFiles) {
      EXPECT_EQ(Shell("install -d " + dir + "/" + f.substr(0, f.rfind('/'))).code, 0);
      writePrivate(dir + "/" + f, content(n, f), mode(f));
    }
    Ran signed_ = run({"--sign-release", dir, "--key", key_, "--release-number", std::to_string(n)});
    EXPECT_EQ(signed_.code, 0) << signed_.err;
    return dir;
  }

  Ran run(const std::vector<std::string>& args) const {
    return korvane::run(KORVANE_INSTALL_BIN, args, std::nullopt, {kShortSettle});
  }
  Ran update(int n) { return run({"--role", "hub", "--update", release(n)}); }
  Ran rollback() const { return run({"--role", "hub", "--rollback"}); }

  // Which generation each installed korvane file is of (-1: none), and
  // every korvane file (or temporary) under the prefix.
  std::vector<int> installedGenerations() const {
    std::vector<int> found;
    for (const std::string& f : kFiles) {
      const std::string text = slurp("/usr/local/" + f);
      int g = -1;
      for (int n = 0; n <= 9; ++n) {
        if (text == content(n, f)) g = n;
      }
      found.push_back(g);
    }
    return found;
  }
  // Every entry below `dir` (`depth` levels down at most), as "a/b" lines, sorted.
  static std::string entries(const std::string& dir, int depth = 8) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      if (it.depth() + 1 >= depth) it.disable_recursion_pending();
      if (!it->is_directory(ec)) names.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) all += n + "\n";
    return all;
  }
  // The installed korvane files and the installer's state set aside under
  // `name`, and put back as they were: what one killed run left can then be
  // ended twice, in two ways.
  void snapshot(const std::string& name) const {
    const std::string d = host_.dir() + "/snapshot-" + name;
    ASSERT_EQ(Shell("rm -rf " + d + " && mkdir -p " + d + "/lib " + d + "/share && cp -a /usr/local/sbin " + d +
                    "/ && cp -a /usr/local/lib/systemd " + d + "/lib/ && cp -a /usr/local/share/korvane " + d +
                    "/share/ && cp -a /var/lib/korvane/installer " + d + "/")
                  .code,
              0);
  }
  void restore(const std::string& name) const {
    const std::string d = host_.dir() + "/snapshot-" + name;
    ASSERT_EQ(Shell("rm -rf /usr/local/sbin /usr/local/lib/systemd /usr/local/share/korvane /var/lib/korvane/installer "
                    "&& cp -a " + d + "/sbin /usr/local/ && cp -a " + d + "/lib/systemd /usr/local/lib/ && cp -a " + d +
                    "/share/korvane /usr/local/share/ && cp -a " + d + "/installer /var/lib/korvane/")
                  .code,
              0);
  }

  static std::string treeUnderPrefix() {
    return entries("/usr/local/sbin") + entries("/usr/local/lib/systemd") + entries("/usr/local/share/korvane");
  }

  // The host holds exactly release `installed` (0: generation 0) and a
  // record naming it, the backup is the whole of release `backup`, and no
  // journal, half-made backup or temporary file is left.
  void expectWhole(int installed, int backup) {
    EXPECT_EQ(installedGenerations(), std::vector<int>(kFiles.size(), installed));
    EXPECT_EQ(treeUnderPrefix(), "korvane-hub\nsystem/korvane-hub.service\nexamples/hub.toml\n");
    if (installed > 0) {
      EXPECT_EQ(slurp(kRecord), slurp(release(installed) + "/korvane-release.sha256"));
      EXPECT_EQ(slurp(kRecord + ".sig"), slurp(release(installed) + "/korvane-release.sha256.sig"));
    }
    for (const std::string& f : kFiles) EXPECT_EQ(slurp(kBackup + "/" + f), content(backup, f)) << f;
    if (backup > 0) {
      EXPECT_EQ(slurp(kBackup + "/backup.sha256"), slurp(release(backup) + "/korvane-release.sha256"));
      EXPECT_EQ(slurp(kBackup + "/backup.sha256.sig"), slurp(release(backup) + "/korvane-release.sha256.sig"));
    }
    EXPECT_EQ(entries(kBackup), std::string(backup > 0 ? "backup.sha256\nbackup.sha256.sig\n" : "backup.sha256\n") +
                                    "lib/systemd/system/korvane-hub.service\nsbin/korvane-hub\n"
                                    "share/korvane/examples/hub.toml\n");
    // No journal, half-made backup or temporary file; the newest release
    // recorded is at least the installed one and the backup's.
    EXPECT_FALSE(exists(kBackup + ".new"));
    std::string state = entries("/var/lib/korvane/installer", 1);
    if (const auto at = state.find("newest-release\n"); at != std::string::npos) {
      state.erase(at, std::string("newest-release\n").size());
      EXPECT_GE(std::stoll(slurp(kNewest)), std::max(installed, backup));
    } else {
      EXPECT_EQ(std::max(installed, backup), 0);
    }
    EXPECT_EQ(state, std::string(installed > 0 ? "installed.sha256\ninstalled.sha256.sig\n" : "installed.sha256\n") +
                         "release.lock\n");
  }

 private:
  Host& host_;
  std::string key_;
};

// An update or a rollback killed (-9) at each rename, fsync and unlink it
// makes, then the same command run again: the host ends holding exactly one
// release's files (the update's when it updates, the backup's when it rolls
// back), its record names that release, the backup is still the whole of
// the release before, and the serve unit was restarted last. What each
// killed update left is also rolled back (from a copy set aside): the
// release that ran before it runs again, over the backup it had, and where
// the update had changed nothing yet (no installed file, no record, no
// restart) the rollback says so and restarts nothing. An update killed
// half-way and then rolled back is undone; a rollback killed half-way and
// then followed by an update is finished first.
TEST(Installer, KilledUpdateOrRollbackIsFinishedOrUndoneByTheNextRun) {
  if (Shell("command -v strace").code != 0) GTEST_SKIP() << "strace is not installed";
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        ReleaseHost h(host);
        h.setUp();
        ASSERT_EQ(h.update(1).code, 0);
        h.expectWhole(1, 0);
        // Each killed update starts from release 1 over a backup of
        // generation 0, so that a rollback that went back one generation
        // too far would show.
        h.snapshot("before");
        auto release = ReleaseHost::named;
        const std::vector<std::string> update = {"--role", "hub", "--update", h.release(2)};
        const std::vector<std::string> rollback = {"--role", "hub", "--rollback"};
        const std::string& restarted = kHubServeRestarted;
        auto killedAt = [&](const std::string& call, int k, const std::vector<std::string>& args) {
          std::vector<std::string> traced = {"-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                             "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(k), "--",
                                             KORVANE_INSTALL_BIN};
          traced.insert(traced.end(), args.begin(), args.end());
          // The leak checker of a sanitizer build cannot run under ptrace.
          return run("/usr/bin/strace", traced, std::nullopt, {"ASAN_OPTIONS=detect_leaks=0", kShortSettle});
        };
        // What a killed update left, rolled back, and then put back as it
        // was. Killed before it wrote its journal or copied anything (at the
        // lock), an update had not begun, and the rollback is an ordinary
        // one. Killed after it removed its journal, it had ended: a rollback
        // then is the ordinary one from release 2 that the rollbacks below
        // are killed in, and is not run here.
        int notBegun = 0, changedNothing = 0, undone = 0, ended = 0;
        auto rollBackWhatWasLeft = [&] {
          const bool begun = exists(ReleaseHost::kGenerationJournal) ||
                             exists(ReleaseHost::kGenerationJournal + ".new") || exists(ReleaseHost::kBackup + ".new") ||
                             ReleaseHost::treeUnderPrefix().find(".korvane-install-") != std::string::npos;
          const bool untouched =
              h.installedGenerations() == std::vector<int>(3, 1) &&
              slurp(ReleaseHost::kRecord) == slurp(h.release(1) + "/korvane-release.sha256") &&
              slurp(ReleaseHost::kRecord + ".sig") == slurp(h.release(1) + "/korvane-release.sha256.sig") &&
              host.file("systemctl.log").find("restart") == std::string::npos;
          if (!exists(ReleaseHost::kGenerationJournal) && !untouched) {
            ++ended;
            EXPECT_EQ(h.installedGenerations(), std::vector<int>(3, 2));
            return;
          }
          const std::string killedLog = host.file("systemctl.log");
          h.snapshot("killed");
          ::unlink((host.dir() + "/systemctl.log").c_str());
          Ran back = h.rollback();
          EXPECT_EQ(back.code, 0) << back.out << back.err;
          if (!begun) {
            ++notBegun;
            EXPECT_EQ(h.installedGenerations(), std::vector<int>(3, 0));
          } else if (untouched) {
            ++changedNothing;
            h.expectWhole(1, 0);
            EXPECT_NE(back.out.find("==> Nothing was changed: the update to " + release(2) +
                                    " that was interrupted had changed nothing (" + release(1) +
                                    " stays installed); korvane-install --role hub --rollback again goes back to the "
                                    "backup generation\n"),
                      std::string::npos)
                << back.out;
            EXPECT_EQ(host.file("systemctl.log"), "");
          } else {
            ++undone;
            h.expectWhole(1, 0);
            EXPECT_NE(back.out.find("==> korvane is rolled back: the update to " + release(2) +
                                    " that was interrupted was undone (" + release(1) +
                                    " is back in place, and korvane-hub.service was restarted)\n"),
                      std::string::npos)
                << back.out;
            EXPECT_TRUE(host.file("systemctl.log").ends_with(restarted)) << host.file("systemctl.log");
          }
          h.restore("killed");
          writePrivate(host.dir() + "/systemctl.log", killedLog);
        };
        // Killed at its k-th such call, the command is run again; the update
        // and the rollback take turns, so each leaves the other's start.
        int points = 0;
        auto killAndRunAgain = [&](bool updating, const std::string& call, int k) {
          if (updating) h.restore("before");
          ::unlink((host.dir() + "/systemctl.log").c_str());
          const auto& command = updating ? update : rollback;
          Ran killed = killedAt(call, k, command);
          if (killed.signal == 0) {
            EXPECT_EQ(killed.code, 0) << killed.out << killed.err;
            h.expectWhole(updating ? 2 : 1, 1);
            return true;
          }
          EXPECT_EQ(killed.signal, SIGKILL);
          ++points;
          if (updating) rollBackWhatWasLeft();
          Ran again = h.run(command);
          // Killed after it had ended, an update is not taken again.
          const bool ended = updating && again.code == 1 && again.err.find("is not newer than") != std::string::npos;
          if (!ended) {
            EXPECT_EQ(again.code, 0) << again.out << again.err;
          }
          h.expectWhole(updating ? 2 : 1, 1);
          EXPECT_TRUE(host.file("systemctl.log").ends_with(restarted)) << host.file("systemctl.log");
          return false;
        };
        for (const std::string call : {"renameat", "renameat2", "fsync", "unlink", "unlinkat", "rmdir"}) {
          bool updated = false, rolledBack = false;
          for (int k = 1; !updated || !rolledBack; ++k) {
            ASSERT_LT(k, 100);
            SCOPED_TRACE("killed at " + call + " " + std::to_string(k));
            if (!updated) {
              updated = killAndRunAgain(true, call, k);
            } else {
              ASSERT_EQ(h.run(update).code, 0);
            }
            if (!rolledBack) {
              rolledBack = killAndRunAgain(false, call, k);
            } else {
              ASSERT_EQ(h.run(rollback).code, 0);
            }
            ASSERT_FALSE(::testing::Test::HasFailure());
          }
        }
        EXPECT_GT(points, 60);
        // Only the lock's own sync comes before the journal, once per kind
        // of call that includes it.
        EXPECT_LE(notBegun, 1);
        EXPECT_GT(changedNothing, 10);
        EXPECT_GT(undone, 10);
        std::printf("killed updates rolled back: %d not begun, %d had changed nothing, %d undone, %d ended\n", notBegun,
                    changedNothing, undone, ended);

        // Killed half-way through putting its files in place (files of both
        // releases installed), one command ends the other's change: a
        // rollback undoes the update, an update finishes the rollback first.
        for (const bool updating : {true, false}) {
          SCOPED_TRACE(updating ? "update, then rollback" : "rollback, then update");
          for (int k = 1;; ++k) {
            ASSERT_LT(k, 30) << "no kill left the files of two releases";
            // From release 1 (a rollback ends whatever was left), the update;
            // from release 2, the rollback.
            ASSERT_EQ(h.run(rollback).code, 0);
            if (!updating) {
              ASSERT_EQ(h.run(update).code, 0);
            }
            ASSERT_EQ(killedAt("renameat", k, updating ? update : rollback).signal, SIGKILL);
            const auto found = h.installedGenerations();
            if (std::count(found.begin(), found.end(), 1) > 0 && std::count(found.begin(), found.end(), 2) > 0) break;
          }
          ::unlink((host.dir() + "/systemctl.log").c_str());
          Ran other = h.run(updating ? rollback : update);
          ASSERT_EQ(other.code, 0) << other.out << other.err;
          EXPECT_NE(other.out.find(updating ? "==> Undoing the update to release 2 (korvane "
                                            : "==> Finishing the rollback that was interrupted"),
                    std::string::npos)
              << other.out;
          h.expectWhole(updating ? 1 : 2, 1);
          EXPECT_TRUE(host.file("systemctl.log").ends_with(restarted)) << host.file("systemctl.log");
        }
      },
      testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 1200});
}

// A command that ends an interrupted update before it refuses says what it
// did. A journal whose way back (record, signature, floor) is not the
// backup's own, or that cannot be read, is refused with nothing changed and
// the way out, which works as it says.
TEST(Installer, RefusalsSayWhatWasEndedFirstAndAJournalTheHostDoesNotBearOutIsRefused) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        ReleaseHost h(host);
        h.setUp();
        auto release = ReleaseHost::named;
        const std::string log = host.dir() + "/systemctl.log";
        const std::string journalPath = ReleaseHost::kGenerationJournal;
        // Every korvane file and the installer's state, with modes and contents.
        auto state = [] {
          const std::string dirs = "/usr/local/sbin /usr/local/lib/systemd /usr/local/share/korvane /var/lib/korvane";
          return Shell("find " + dirs + " -printf '%p %m %s\\n' | sort && find " + dirs +
                       " -type f -print0 | sort -z | xargs -0 sha256sum")
              .out;
        };
        // The update to release 2 killed (-9) by the stand-in at its first
        // systemctl call: release 2 is in place and recorded, not running.
        auto killedUpdate = [&] {
          ::unlink((host.dir() + "/calls").c_str());
          writePrivate(host.dir() + "/kill-at", "1\n");
          Ran killed = h.update(2);
          ::unlink((host.dir() + "/kill-at").c_str());
          ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
          ASSERT_TRUE(exists(journalPath));
          ASSERT_EQ(h.installedGenerations(), std::vector<int>(3, 2));
          ::unlink(log.c_str());
        };
        ASSERT_EQ(h.update(1).code, 0);
        killedUpdate();
        Ran older = h.update(1);
        EXPECT_EQ(older.code, 1);
        EXPECT_EQ(older.err, "korvane-install: " + release(1) + " is not newer than the installed " + release(1) +
                                 ": an update only moves to a higher release number (korvane-install --role hub "
                                 "--rollback is the way back); before that, the update to " + release(2) +
                                 " that was interrupted was undone (" + release(1) +
                                 " is back in place, and korvane-hub.service was restarted), and nothing else was "
                                 "changed\n");
        h.expectWhole(1, 0);
        EXPECT_TRUE(host.file("systemctl.log").ends_with(kHubServeRestarted))
            << host.file("systemctl.log");

        killedUpdate();
        const std::string journal = slurp(journalPath);
        const std::string keep =
            "the installed files are exactly the generation /var/lib/korvane/installer/installed.sha256 records (" +
            release(2) +
            "): to keep it, move the journal away (mv /var/lib/korvane/installer/journal.json "
            "/root/korvane-journal.json) and restart korvane-hub.service (systemctl restart korvane-hub.service); to "
            "put the backup generation back instead, move the journal away and run korvane-install --role hub "
            "--rollback\n";
        struct Case {
          std::function<void(nlohmann::ordered_json&)> change;
          std::string why;
        } cases[] = {
            {[&](auto& j) { j["back_record"] = slurp(h.release(2) + "/korvane-release.sha256"); },
             "its back_record is not the manifest its backup_sha256 names"},
            {[&](auto& j) { j["back_signature"] = std::string(128, '0'); },
             "its back_signature is not the signature kept with the backup "
             "(/var/lib/korvane/installer/backup/backup.sha256.sig)"},
            {[&](auto& j) { j["back_floor"] = 7; },
             "its back_floor is 7, above " + release(2) + ", which no update could then have brought"},
            {[&](auto& j) {
               j["kind"] = "rollback";
               j["release"] = j["release_signature"] = "";
               j["back_floor"] = 1;
             },
             "its back_floor is 1, but the backup is " + release(1) + ", which keeps none"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.why);
          auto j = nlohmann::ordered_json::parse(journal);
          c.change(j);
          writePrivate(journalPath, j.dump() + "\n", 0600);
          const std::string tree = state();
          Ran refused = h.rollback();
          EXPECT_EQ(refused.code, 1) << refused.out;
          EXPECT_EQ(refused.err, "korvane-install: /var/lib/korvane/installer/journal.json does not agree with this "
                                 "host: " + c.why + "; while it is there, every update and rollback is refused, and "
                                 "nothing was changed: " + keep);
          EXPECT_EQ(state(), tree);
          EXPECT_EQ(host.file("systemctl.log"), "");
        }
        EXPECT_EQ(h.update(2).err, "korvane-install: /var/lib/korvane/installer/journal.json does not agree with this "
                                   "host: " + cases[3].why + "; while it is there, every update and rollback is "
                                   "refused, and nothing was changed: " + keep);
        writePrivate(journalPath, journal, 0600);
        Ran undo = h.rollback();
        ASSERT_EQ(undo.code, 0) << undo.out << undo.err;
        h.expectWhole(1, 0);

        // A journal that cannot be read: the way out depends on whether the
        // installed files are one whole recorded generation.
        killedUpdate();
        writePrivate(journalPath, journal.substr(0, journal.size() / 2), 0600);
        const std::string unreadable = "korvane-install: the journal of an interrupted update or rollback cannot be "
                                       "read: /var/lib/korvane/installer/journal.json: ";
        const std::string refused = "; while it is there, every update and rollback is refused, and nothing was "
                                    "changed: ";
        for (const Ran& r : {h.rollback(), h.update(2)}) {
          EXPECT_EQ(r.code, 1);
          EXPECT_TRUE(r.err.starts_with(unreadable)) << r.err;
          EXPECT_TRUE(r.err.ends_with(refused + keep)) << r.err;
        }
        writePrivate("/usr/local/sbin/korvane-hub", ReleaseHost::content(1, "sbin/korvane-hub"), 0755);
        const std::string tree = state();
        Ran mixed = h.rollback();
        EXPECT_EQ(mixed.code, 1);
        EXPECT_TRUE(mixed.err.ends_with(refused +
                                        "the installed files are not exactly the generation "
                                        "/var/lib/korvane/installer/installed.sha256 records: move the journal away (mv "
                                        "/var/lib/korvane/installer/journal.json /root/korvane-journal.json) and run "
                                        "korvane-install --role hub --rollback, which checks the backup generation and "
                                        "puts it back\n"))
            << mixed.err;
        EXPECT_EQ(state(), tree);
        EXPECT_EQ(host.file("systemctl.log"), "");
        // The way out, as it is written (with this namespace's own /root).
        ASSERT_EQ(Shell("mount -t tmpfs tmpfs /root && mv /var/lib/korvane/installer/journal.json "
                        "/root/korvane-journal.json")
                      .code,
                  0);
        Ran back = h.rollback();
        ASSERT_EQ(back.code, 0) << back.out << back.err;
        h.expectWhole(1, 1);
        ASSERT_EQ(h.update(2).code, 0);
        h.expectWhole(2, 1);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// A file of the installer's state that is not as it writes it (anything but
// a regular file where it writes its journal before putting it in place, a
// record file that is a link, a FIFO or a directory) is refused, changing
// nothing; the refusal names the file and the way out, which works as it
// says: a way that takes nothing from the refused file. All during an
// interrupted update, which the rollback then undoes (the update that
// finishes the interrupted one reads no record: it replaces it); and a
// record refused after a rollback, whose way out is the backup's own.
TEST(Installer, AStateFileNotAsTheInstallerKeepsItIsNamedWithItsWayOut) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        ReleaseHost h(host);
        h.setUp();
        const std::string dirs = "/usr/local/sbin /usr/local/lib/systemd /usr/local/share/korvane /var/lib/korvane";
        auto state = [&] {
          return Shell("find " + dirs + " -printf '%p %m %s %l\\n' | sort && find " + dirs +
                       " -type f -print0 | sort -z | xargs -0 sha256sum")
              .out;
        };
        ASSERT_EQ(Shell("mount -t tmpfs tmpfs /root").code, 0);
        const std::string installer = "/var/lib/korvane/installer";
        const std::string written = installer + "/journal.json.new";
        const std::string floor = installer + "/installed.floor";
        const std::string record = installer + "/installed.sha256";
        const std::string signature = record + ".sig";
        const std::string release2 = h.release(2);
        auto notKept = [](const std::string& path, const std::string& why, const std::string& wayOut) {
          return path + " is not as korvane-install keeps it, a regular file of root's with mode 0600 (" + why +
                 "); nothing was changed: move it away (mv " + path + " /root/korvane-" +
                 path.substr(path.rfind('/') + 1) + "), " + wayOut + "; then run korvane-install again";
        };
        struct Case {
          std::string name, make, err, wayOut;
          // An update that finishes the interrupted one replaces the whole
          // record, and reads none of it.
          bool updateRefused = true;
        };
        std::vector<Case> cases;
        for (const auto& [kind, make] : std::vector<std::pair<std::string, std::string>>{
                 {"a directory", "mkdir " + written},
                 {"a symbolic link", "ln -s " + host.dir() + "/nowhere " + written},
                 {"a FIFO", "mkfifo -m 0600 " + written},
                 {"a socket", "/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('" + written +
                                  "')\""}}) {
          cases.push_back({kind + " where the journal is written", make,
                           written + " is " + kind + ", where korvane-install only writes a journal before putting "
                           "it in place; while it is there, every update and rollback is refused, and nothing was "
                           "changed: look at it, move it away (mv " + written + " /root/korvane-journal.json.new), "
                           "then run korvane-install again",
                           "mv " + written + " /root/korvane-journal.json.new"});
        }
        cases.push_back(
            {"a symbolic link for the floor", "echo 1 > " + host.dir() + "/floor && ln -s " + host.dir() + "/floor " + floor,
             notKept(floor, "app: expected a regular private file",
                     "then write back the release number it kept (echo N > " + floor + " && chmod 0600 " + floor +
                         ", with N the release this host was rolled back from), or leave it out: the record names " +
                         ReleaseHost::named(2) + ", and an update brings only a newer one"),
             "mv " + floor + " /root/korvane-installed.floor", false});
        cases.push_back(
            {"a dangling link for the record", "ln -sf " + host.dir() + "/nowhere " + record,
             notKept(record, "app: expected a regular private file",
                     "then put the installed release's signed manifest in its place from the release directory it "
                     "was installed from (install -m 0600 RELEASE-DIR/korvane-release.sha256 " + record + "), or "
                     "leave it out: the installed files then count as a generation that came from no release, which "
                     "the next update keeps as the backup before it records its release, and no update then brings a "
                     "release older than release 2, the newest this host has recorded (" + ReleaseHost::kNewest + ")"),
             "mv " + record + " /root/korvane-installed.sha256 && install -m 0600 " + release2 +
                 "/korvane-release.sha256 " + record,
             false});
        cases.push_back(
            {"a FIFO for the record's signature", "rm " + signature + " && mkfifo -m 0600 " + signature,
             notKept(signature, "app: expected a regular private file",
                     "then put the installed release's signature in its place from the release directory it was "
                     "installed from (install -m 0600 RELEASE-DIR/korvane-release.sha256.sig " + signature + "), or "
                     "leave it out: the record does without it, and a rollback to this generation then checks its "
                     "files only"),
             "mv " + signature + " /root/korvane-installed.sha256.sig && install -m 0600 " + release2 +
                 "/korvane-release.sha256.sig " + signature,
             false});
        ASSERT_EQ(h.update(1).code, 0);
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          // The update to release 2 killed (-9) at its first systemctl call.
          ::unlink((host.dir() + "/calls").c_str());
          writePrivate(host.dir() + "/kill-at", "1\n");
          ASSERT_EQ(h.update(2).signal, SIGKILL);
          ::unlink((host.dir() + "/kill-at").c_str());
          ::unlink((host.dir() + "/systemctl.log").c_str());
          ASSERT_EQ(Shell(c.make).code, 0);
          const std::string tree = state();
          std::vector<Ran> refused = {h.rollback()};
          if (c.updateRefused) refused.push_back(h.update(2));
          for (const Ran& r : refused) {
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_EQ(r.err, "korvane-install: " + c.err + "\n");
          }
          EXPECT_EQ(state(), tree);
          EXPECT_EQ(host.file("systemctl.log"), "");

          ASSERT_EQ(Shell(c.wayOut).code, 0);
          Ran back = h.rollback();
          ASSERT_EQ(back.code, 0) << back.out << back.err;
          h.expectWhole(1, 0);
        }

        // Rolled back, the installed files are the backup generation, whose
        // manifest the installer keeps.
        ASSERT_EQ(h.update(2).code, 0);
        ASSERT_EQ(h.rollback().code, 0);
        h.expectWhole(1, 1);
        ASSERT_EQ(Shell("rm " + record + " && mkdir " + record).code, 0);
        const std::string tree = state();
        Ran refused = h.update(3);
        EXPECT_EQ(refused.code, 1) << refused.out;
        EXPECT_EQ(refused.err,
                  "korvane-install: the record of the installed generation: " +
                      notKept(record, "app: expected a regular private file",
                              "then put the manifest of the backup generation, which the installed files are, in its "
                              "place (install -m 0600 " + ReleaseHost::kBackup + "/backup.sha256 " + record + ")") +
                      "\n");
        EXPECT_EQ(state(), tree);
        ASSERT_EQ(Shell("mv " + record + " /root/korvane-installed.sha256.dir && install -m 0600 " +
                        ReleaseHost::kBackup + "/backup.sha256 " + record)
                      .code,
                  0);
        h.expectWhole(1, 1);
        Ran updated = h.update(3);
        ASSERT_EQ(updated.code, 0) << updated.out << updated.err;
        h.expectWhole(3, 1);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// An update or a rollback whose restarted serve stops at once, or a moment
// after systemd has said "active", is not reported done: it fails, naming
// the unit's state, where to look and the way back, with the generation it
// put in place recorded.
TEST(Installer, AnUpdateOrRollbackWhoseServeStopsIsNotReportedDone) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        ReleaseHost h(host);
        h.setUp();
        ASSERT_EQ(h.update(1).code, 0);
        const std::string died = "activating (auto-restart), its main process exited with status 1";
        const std::string look = "see systemctl status korvane-hub.service and journalctl -u korvane-hub.service";
        struct Dying {
          std::string looks, state;
        } dying[] = {
            {"0", "korvane-hub.service is " + died + " right after its start"},
            {"1", "korvane-hub.service stopped within 0.05 s of its start: it is " + died},
        };
        for (const Dying& d : dying) {
          SCOPED_TRACE("dies after " + d.looks + " looks");
          writePrivate(host.dir() + "/dies-after-looks", d.looks);
          Ran updated = h.update(2);
          EXPECT_EQ(updated.code, 1) << updated.out;
          EXPECT_EQ(updated.err, "korvane-install: " + d.state + "; " + look +
                                     "; korvane-install --role hub --rollback puts the backup generation back\n");
          h.expectWhole(2, 1);
          Ran back = h.rollback();
          EXPECT_EQ(back.code, 1) << back.out;
          EXPECT_EQ(back.err, "korvane-install: " + d.state + "; " + look + "; the backup generation is back in place\n");
          h.expectWhole(1, 1);
          ::unlink((host.dir() + "/dies-after-looks").c_str());
        }
        Ran updated = h.update(2);
        EXPECT_EQ(updated.code, 0) << updated.out << updated.err;
        EXPECT_NE(updated.out.find("==> Checking that korvane-hub.service keeps running for 0.05 s\n"),
                  std::string::npos)
            << updated.out;
        h.expectWhole(2, 1);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// A rollback to a generation that came from no release keeps the release it
// went back from as a floor; a backup is kept only of exactly the generation
// the record names, and a release's backup is put back only as that whole
// release, as signed.
TEST(Installer, RollbackKeepsAFloorAndOnlyWholeGenerationsAreKeptOrPutBack) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        ReleaseHost h(host);
        h.setUp();
        const std::string version = platform::kVersion;
        auto release = [&](int n) { return "release " + std::to_string(n) + " (korvane " + version + ")"; };
        for (int n : {3, 5, 6, 7}) h.release(n);
        ASSERT_EQ(h.update(5).code, 0);
        Ran back = h.rollback();
        ASSERT_EQ(back.code, 0) << back.out << back.err;
        EXPECT_EQ(h.installedGenerations(), std::vector<int>(3, 0));
        EXPECT_EQ(slurp(ReleaseHost::kRecord),
                  Shell("cd /usr/local && sha256sum sbin/korvane-hub lib/systemd/system/korvane-hub.service "
                        "share/korvane/examples/hub.toml").out);
        EXPECT_EQ(slurp("/var/lib/korvane/installer/installed.floor"), "5\n");
        const std::string record = slurp(ReleaseHost::kRecord);
        Ran older = h.update(3);
        EXPECT_EQ(older.code, 1);
        EXPECT_EQ(older.err, "korvane-install: " + release(3) +
                                 " is older than release 5, which this host was rolled back from: an update brings no "
                                 "release older than that; nothing was changed\n");
        EXPECT_EQ(h.installedGenerations(), std::vector<int>(3, 0));
        EXPECT_EQ(slurp(ReleaseHost::kRecord), record);
        // The release it went back from is taken again, and newer ones.
        ASSERT_EQ(h.update(5).code, 0);
        ASSERT_EQ(h.update(6).code, 0);
        h.expectWhole(6, 5);

        // A backup made a mix behind the installer's back, its manifest made
        // to match, is not release 5, and is not put back.
        const std::string keptHub = ReleaseHost::kBackup + "/sbin/korvane-hub";
        const std::string keptManifest = slurp(ReleaseHost::kBackup + "/backup.sha256");
        std::string mixed = keptManifest;
        const std::string five = base::Sha256Hex(ReleaseHost::content(5, "sbin/korvane-hub"));
        mixed.replace(mixed.find(five), 64, base::Sha256Hex(ReleaseHost::content(6, "sbin/korvane-hub")));
        writePrivate(keptHub, ReleaseHost::content(6, "sbin/korvane-hub"), 0755);
        writePrivate(ReleaseHost::kBackup + "/backup.sha256", mixed, 0600);
        Ran mix = h.rollback();
        EXPECT_EQ(mix.code, 1);
        EXPECT_EQ(mix.err, "korvane-install: the backup generation is not one whole " + release(5) +
                               ": /var/lib/korvane/installer/backup/backup.sha256 is not that release's manifest "
                               "signed by the release key /etc/korvane/release.pub; nothing was changed\n");
        EXPECT_EQ(h.installedGenerations(), std::vector<int>(3, 6));
        writePrivate(keptHub, ReleaseHost::content(5, "sbin/korvane-hub"), 0755);
        writePrivate(ReleaseHost::kBackup + "/backup.sha256", keptManifest, 0600);

        // Installed files that are not the recorded release: no backup is
        // kept of them, and the one there stays.
        writePrivate("/usr/local/sbin/korvane-hub", "#!/bin/sh\necho changed by hand\n", 0755);
        Ran changed = h.update(7);
        EXPECT_EQ(changed.code, 1);
        EXPECT_EQ(changed.err, "korvane-install: keep the installed generation: the installed files are not the "
                               "generation /var/lib/korvane/installer/installed.sha256 records (sbin/korvane-hub is "
                               "not the recorded file), and a backup is kept only of one whole generation: "
                               "korvane-install --role hub --rollback puts the backup generation back; nothing was "
                               "changed\n");
        Ran whole = h.rollback();
        ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
        h.expectWhole(5, 5);
        EXPECT_NE(h.update(5).err.find(release(5) + " is not newer than the installed " + release(5)),
                  std::string::npos);
        ASSERT_EQ(h.update(7).code, 0);
        h.expectWhole(7, 5);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// Every way out of a refused record file keeps the "no older release" rule:
// each one the refusal prints, followed as printed (one that leaves the file
// out included), leaves an update to an older release refused, where a
// floor is kept by the newest release this host has recorded. The backup's
// record is not offered for installed files merely alike the backup's (it
// would name an older release). Where the installer knows of no release to
// keep, leaving the record out is not offered.
TEST(Installer, NoWayOutOfARefusedRecordLetsAnOlderReleaseIn) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        Host host(scratch.path());
        ReleaseHost h(host);
        h.setUp();
        ASSERT_EQ(Shell("mount -t tmpfs tmpfs /root").code, 0);
        const std::string installer = "/var/lib/korvane/installer";
        const std::string record = ReleaseHost::kRecord, signature = record + ".sig";
        const std::string floor = installer + "/installed.floor", newest = ReleaseHost::kNewest;
        const std::string six = h.release(6);
        h.release(4);
        // Rolled back from release 6 to the generation from no release: a floor.
        ASSERT_EQ(h.update(6).code, 0);
        ASSERT_EQ(h.rollback().code, 0);
        EXPECT_EQ(slurp(floor), "6\n");
        h.snapshot("floor");
        // Release 6 installed and recorded.
        ASSERT_EQ(h.update(6).code, 0);
        h.snapshot("six");
        // Release 10 made of the very files of release 8 (a build signed
        // again under a new number) over release 8: the installed files are
        // the backup's, but the record is release 10's, not the backup's.
        const std::string ten = host.dir() + "/release-10";
        ASSERT_EQ(Shell("cp -a " + h.release(8) + " " + ten + " && rm " + ten + "/korvane-release.sha256*").code, 0);
        ASSERT_EQ(h.run({"--sign-release", ten, "--key", host.dir() + "/keys/release.key", "--release-number", "10"})
                      .code,
                  0);
        ASSERT_EQ(h.update(8).code, 0);
        ASSERT_EQ(h.run({"--role", "hub", "--update", ten}).code, 0);
        h.snapshot("ten");
        const std::string leaveOut = "";
        const std::string notNewer = ReleaseHost::named(4) + " is not newer than the installed " + ReleaseHost::named(6);
        const std::string olderThanNewest = ReleaseHost::named(4) + " is older than release 6, the newest release this "
                                            "host has recorded (" + newest + ")";
        const std::string olderThanFloor = ReleaseHost::named(4) + " is older than release 6, which this host was "
                                           "rolled back from";
        const std::string fromRelease = "install -m 0600 RELEASE-DIR/korvane-release.sha256";
        struct Way {
          std::string printed;  // empty: left out; RELEASE-DIR and N as printed
          std::string refused;  // how release 4 is refused after it
        };
        struct Case {
          std::string name, snapshot, file, make;
          std::vector<Way> ways;
          std::string older = "4", releaseDir = {};  // the older release tried; the installed one's directory
        };
        const std::string nineNotNewer = ReleaseHost::named(9) + " is not newer than the installed release 10";
        const std::string nineOlder = ReleaseHost::named(9) + " is older than release 10, the newest release this host "
                                      "has recorded (" + newest + ")";
        const std::vector<Case> cases = {
            {"a record of mode 0644", "six", record, "chmod 0644 " + record,
             {{fromRelease + " " + record, notNewer}, {leaveOut, olderThanNewest}}},
            {"a directory for the record", "six", record, "rm " + record + " && mkdir " + record,
             {{fromRelease + " " + record, notNewer}, {leaveOut, olderThanNewest}}},
            {"a FIFO for the signature", "six", signature, "rm " + signature + " && mkfifo -m 0600 " + signature,
             {{fromRelease + ".sig " + signature, notNewer}, {leaveOut, notNewer}}},
            {"a newest release of mode 0644", "six", newest, "chmod 0644 " + newest,
             {{"echo 6 > " + newest + " && chmod 0600 " + newest, notNewer}}},
            {"a link for the floor", "floor", floor, "ln -sf /dev/null " + floor,
             {{"echo N > " + floor + " && chmod 0600 " + floor, olderThanFloor}, {leaveOut, olderThanNewest}}},
            {"a record of mode 0644 over files alike the backup's", "ten", record, "chmod 0644 " + record,
             {{fromRelease + " " + record, nineNotNewer}, {leaveOut, nineOlder}}, "9", ten},
        };
        for (const Case& c : cases) {
          for (const auto& [way, refusedAfter] : c.ways) {
            SCOPED_TRACE(c.name + ", then " + (way.empty() ? "left out" : way));
            h.restore(c.snapshot);
            ASSERT_EQ(Shell(c.make).code, 0);
            Ran refused = h.update(std::stoi(c.older));
            ASSERT_EQ(refused.code, 1) << refused.out;
            EXPECT_EQ(refused.err.find("which the installed files are"), std::string::npos) << refused.err;
            const std::string moved = "/root/korvane-" + c.file.substr(c.file.rfind('/') + 1);
            const std::string mv = "mv " + c.file + " " + moved;
            EXPECT_NE(refused.err.find("nothing was changed: move it away (" + mv + ")"), std::string::npos)
                << refused.err;
            if (way.empty()) {
              EXPECT_NE(refused.err.find(", or leave it out: "), std::string::npos) << refused.err;
            } else {
              EXPECT_NE(refused.err.find(way), std::string::npos) << refused.err;
            }
            std::string followed = way;
            for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                     {"RELEASE-DIR", c.releaseDir.empty() ? six : c.releaseDir}, {"echo N ", "echo 6 "}}) {
              if (const auto at = followed.find(from); at != std::string::npos) followed.replace(at, from.size(), to);
            }
            ASSERT_EQ(Shell("rm -rf " + moved + " && " + mv + (followed.empty() ? "" : " && " + followed)).code, 0);
            Ran older = h.update(std::stoi(c.older));
            EXPECT_EQ(older.code, 1) << older.out;
            EXPECT_NE(older.err.find(refusedAfter), std::string::npos) << older.err;
            EXPECT_EQ(h.installedGenerations(),
                      std::vector<int>(3, c.snapshot == "six" ? 6 : c.snapshot == "ten" ? 8 : 0));
          }
        }

        // A record that an earlier installer kept, without the newest release
        // beside it: leaving the record out would let any release in, and is
        // not offered.
        h.restore("six");
        ASSERT_EQ(Shell("rm " + newest + " && chmod 0644 " + record).code, 0);
        Ran refused = h.update(4);
        EXPECT_EQ(refused.code, 1) << refused.out;
        EXPECT_NE(refused.err.find("(install -m 0600 RELEASE-DIR/korvane-release.sha256 " + record + "); then run "
                                   "korvane-install again\n"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.err.find("leave it out"), std::string::npos) << refused.err;
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

TEST(Installer, HelpAndUsageErrors) {
  for (const std::string& program : {std::string(KORVANE_INSTALL_BIN), std::string(KORVANE_UNINSTALL_BIN)}) {
    Ran help = run(program, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: korvane-")) << help.out;
    Ran bad = run(program, {"--role", "middle"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(bad.err.find(": --role must be hub or edge, not \"middle\"\n\nUsage: ") != std::string::npos) << bad.err;
    Ran none = run(program, {});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("--role hub|edge is required"), std::string::npos) << none.err;
  }
}

// cmake --install puts exactly the programs, units and configuration
// templates the README lists under the prefix.
TEST(Installer, CmakeInstallPutsWhatTheReadmeSays) {
  testutil::ScratchDir prefix;
  auto r = Shell(std::string("cmake --install ") + KORVANE_BUILD_DIR + " --prefix " + prefix.path() + " >/dev/null && cd " +
                     prefix.path() + " && find . -type f -printf '%P %m\\n' | sort",
                 300s);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
            "lib/systemd/system/korvane-edge.service 644\n"
            "lib/systemd/system/korvane-hub.service 644\n"
            "lib/systemd/system/korvane-network-restore@.service 644\n"
            "lib/systemd/system/korvane-network-watch@.service 644\n"
            "lib/systemd/system/korvane-network-watch@.timer 644\n"
            "sbin/korvane-edge 755\n"
            "sbin/korvane-hub 755\n"
            "sbin/korvane-install 755\n"
            "sbin/korvane-sixfour-helper 755\n"
            "sbin/korvane-uninstall 755\n"
            "share/korvane/examples/edge.toml 644\n"
            "share/korvane/examples/hub.toml 644\n"
            "share/korvane/made-directories 644\n");
}

// A prefix of the test's own over /usr/local, with only sbin, lib and share
// in it (as Debian's), for cmake --install; a stand-in systemctl that finds
// every unit disabled (no service manager runs: the uninstaller disables).
struct BarePrefix {
  explicit BarePrefix(const std::string& scratch) {
    const std::string& s = scratch;
    EXPECT_EQ(Shell("mkdir -p " + s + "/usr-local/sbin " + s + "/usr-local/lib " + s + "/usr-local/share " + s +
                    "/etc " + s + "/etc-work && mount --bind " + s + "/usr-local /usr/local && mount -t overlay "
                    "overlay -o lowerdir=/etc,upperdir=" + s + "/etc,workdir=" + s + "/etc-work /etc && "
                    "mount -t tmpfs tmpfs /run/systemd")
                  .code,
              0);
    writePrivate(s + "/systemctl", "#!/bin/sh\ncase \"$1\" in is-enabled) echo disabled; exit 1 ;; esac\n", 0755);
    EXPECT_EQ(::mount((s + "/systemctl").c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr), 0);
  }
  static std::string tree() { return Shell("find /usr/local -printf '%p %m\\n' | sort").out; }
  static testutil::ShellResult install() {
    return Shell(std::string("cmake --install ") + KORVANE_BUILD_DIR + " --prefix /usr/local >/dev/null", 300s);
  }
};

// cmake --install records the directories it makes under the prefix (on a
// host with /usr/local/sbin, lib and share, as Debian's), and
// korvane-uninstall, plain and with --purge, removes them once they are
// empty: the prefix is as it was before. A directory the install made that
// holds something else stays, and so does every directory it found there.
TEST(Installer, UninstallRemovesTheDirectoriesTheInstallMadeOnceEmpty) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        BarePrefix prefix(scratch.path());
        auto tree = BarePrefix::tree;
        auto install = BarePrefix::install;
        const std::string before = tree();
        const std::string made = "lib/systemd\nlib/systemd/system\nshare/korvane\nshare/korvane/examples\n";

        ASSERT_EQ(install().code, 0);
        EXPECT_EQ(slurp("/usr/local/share/korvane/made-directories"), made);
        // Installed again over itself: the directories are there now, and
        // the record still names them.
        ASSERT_EQ(install().code, 0);
        EXPECT_EQ(slurp("/usr/local/share/korvane/made-directories"), made);
        Ran plain = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub"});
        ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
        EXPECT_NE(plain.out.find("==> Remove the directories cmake --install made, those of them that are empty: "
                                 "/usr/local/lib/systemd/system, /usr/local/lib/systemd\n"),
                  std::string::npos)
            << plain.out;
        EXPECT_EQ(tree(), before);

        ASSERT_EQ(install().code, 0);
        writePrivate("/usr/local/lib/systemd/system/other.service", "[Service]\n", 0644);
        Ran purged = run("/usr/local/sbin/korvane-uninstall", {"--role", "hub", "--purge"});
        ASSERT_EQ(purged.code, 0) << purged.out << purged.err;
        EXPECT_TRUE(exists("/usr/local/lib/systemd/system/other.service"));
        EXPECT_NE(purged.out.find("    kept /usr/local/lib/systemd/system, which the install made: it is not empty\n"),
                  std::string::npos)
            << purged.out;
        ASSERT_EQ(Shell("rm /usr/local/lib/systemd/system/other.service && rmdir /usr/local/lib/systemd/system "
                        "/usr/local/lib/systemd")
                      .code,
                  0);
        EXPECT_EQ(tree(), before);
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// An uninstall killed (-9) at any removal it makes (each unlink, unlinkat
// and rmdir in turn) still has the record of the directories the install
// made while any of them is left: run again, it removes them, and the prefix
// is as it was before the install. A link the operator put where the install
// made a directory is left alone and said so (as is where it leads), and the
// uninstall still succeeds.
TEST(Installer, AnUninstallKilledAnywhereIsFinishedByTheNextOne) {
  if (Shell("command -v strace").code != 0) GTEST_SKIP() << "strace is not installed";
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        BarePrefix prefix(scratch.path());
        const std::string before = BarePrefix::tree();
        ASSERT_EQ(BarePrefix::install().code, 0);
        // Put back before each kill as the install left it: hard links of a
        // copy set aside, as the uninstall only removes names (made beside
        // the directory bound over /usr/local: links do not cross mounts).
        const std::string installed = scratch.path() + "/installed";
        const std::string prefixDir = scratch.path() + "/usr-local";
        ASSERT_EQ(Shell("cp -al " + prefixDir + " " + installed).code, 0);
        const std::string putBack = "rm -rf " + prefixDir + "/* && cp -al " + installed + "/. " + prefixDir + "/";
        // The installed uninstaller, run again while it is there; once it
        // has removed itself, another copy (the build's, as an operator
        // would take the release directory's).
        const std::string uninstall = "/usr/local/sbin/korvane-uninstall";
        for (const std::string call : {"unlink", "unlinkat", "rmdir"}) {
          for (int k = 1;; ++k) {
            SCOPED_TRACE(call + " " + std::to_string(k));
            ASSERT_LT(k, 40);
            ASSERT_EQ(Shell(putBack).code, 0);
            // The leak checker of a sanitizer build cannot run under ptrace.
            Ran killed = run("/usr/bin/strace", {"-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                                 "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(k), "--",
                                                 uninstall, "--role", "hub"},
                             std::nullopt, {"ASAN_OPTIONS=detect_leaks=0"});
            const bool finished = killed.signal == 0;
            if (finished) {
              ASSERT_EQ(killed.code, 0) << killed.err;
            } else {
              ASSERT_EQ(killed.signal, SIGKILL);
              Ran again = run(exists(uninstall) ? uninstall : KORVANE_UNINSTALL_BIN, {"--role", "hub"});
              ASSERT_EQ(again.code, 0) << again.out << again.err;
            }
            ASSERT_EQ(BarePrefix::tree(), before);
            if (finished) break;
          }
        }

        // lib/systemd made a link to a directory elsewhere by the operator.
        ASSERT_EQ(Shell(putBack + " && mkdir /usr/local/units && mv "
                        "/usr/local/lib/systemd/system /usr/local/units/ && rmdir /usr/local/lib/systemd && ln -s "
                        "../units /usr/local/lib/systemd")
                      .code,
                  0);
        Ran linked = run(uninstall, {"--role", "hub"});
        ASSERT_EQ(linked.code, 0) << linked.out << linked.err;
        // Its own line, whatever else is kept (a machine's /etc/korvane is).
        EXPECT_NE(linked.out.find("\n    kept /usr/local/lib/systemd, a symbolic link where cmake --install made "
                                  "a directory: a link is left alone\n"),
                  std::string::npos)
            << linked.out;
        EXPECT_EQ(Shell("find /usr/local -printf '%p %y\\n' | sort").out,
                  "/usr/local d\n/usr/local/lib d\n/usr/local/lib/systemd l\n/usr/local/sbin d\n/usr/local/share d\n"
                  "/usr/local/units d\n/usr/local/units/system d\n");
      },
      testutil::NamespaceOptions{.privateVarLib = true});
}

// systemd's own checker accepts every unit file, with the programs they
// start installed where the units name them.
TEST(Installer, UnitFilesPassSystemdAnalyzeVerify) {
  if (Shell("command -v systemd-analyze").code != 0) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS([&] {
    Host host(scratch.path());
    host.setUp({.edge = true, .paired = false});
    for (const auto& unit : kUnits) {
      auto r = Shell("systemd-analyze verify --man=no '/usr/local/lib/systemd/system/" + unit + "'");
      EXPECT_EQ(r.code, 0) << unit << ": " << r.out;
      EXPECT_EQ(r.out, "") << unit;
    }
    // network restore checks for the control group /system.slice/<unit>,
    // which an instance of a template reaches only with its slice pinned.
    EXPECT_EQ(Shell("grep -x Slice=system.slice /usr/local/lib/systemd/system/korvane-network-restore@.service").code, 0);
  });
}

// The units that change the network (the watchdog's expiry and the restore
// at boot) are sandboxed as far as nft and ip allow: the same protections as
// the serve units, with only CAP_NET_ADMIN and only the state directory
// writable. systemd's own exposure score (0 safest, 10 unsafe) of every
// service unit stays at most 3.0, the serve units' level.
TEST(Installer, ServiceUnitsAreSandboxed) {
  if (Shell("command -v systemd-analyze").code != 0) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  for (const std::string unit : {"korvane-network-watch@.service", "korvane-network-restore@.service",
                                 "korvane-hub.service", "korvane-edge.service"}) {
    SCOPED_TRACE(unit);
    auto r = Shell("systemd-analyze security --offline=true --threshold=30 --no-pager '" + kSource + "/systemd/" + unit +
                   "'");
    EXPECT_EQ(r.code, 0) << r.out;
    if (!unit.starts_with("korvane-network-")) continue;
    const std::string text = slurp(kSource + "/systemd/" + unit);
    for (const char* line : {"CapabilityBoundingSet=CAP_NET_ADMIN", "NoNewPrivileges=yes", "StateDirectory=korvane",
                             "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "PrivateDevices=yes",
                             "SystemCallFilter=@system-service", "UMask=0077"}) {
      EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace korvane
