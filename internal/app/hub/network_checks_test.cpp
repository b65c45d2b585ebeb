/*
 * Exercises the network checks against real processes and a substitute systemctl. The small
 * parsers get literal input, the root check runs in a forked child that changes its user ids, and
 * the process check reads live stat files. The unit checks run in one long sequence that
 * bind-mounts a shell script over /usr/bin/systemctl and a text file over the process's cgroup
 * file. That sequence builds up state: each stage adds the one file or variable that the previous
 * error asked for, so its steps cannot be reordered freely.
 */
#include "internal/app/hub/network_checks.hpp"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/app/hub/network_capsule.hpp"
#include "internal/base/result_for_test.hpp"
#include "internal/firewall/netns_for_test.hpp"

namespace korvane::app::hub {
namespace {

using base::testing::errorOf;

using namespace std::chrono_literals;


// Reads the start time independently of the code under test. For a process that is gone the text
// is empty, rfind gives npos, npos + 1 wraps to 0, and the result is an empty string.
std::string statStart(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string rest = text.substr(text.rfind(')') + 1);
  std::istringstream fields(rest);
  std::string field;
  // The first extraction yields field 3, the state, so the twentieth leaves field 22 in `field`.
  for (int i = 0; i < 20; ++i) fields >> field;
  return field;
}

TEST(NetworkChecks, RootIsTheEffectiveUser) {
  if (::geteuid() != 0) {
    EXPECT_EQ(errorOf(requireNetworkRoot()), "hub app: network transaction commands require root");
    GTEST_SKIP() << "needs root to change user ids";
  }
  // fork copies unflushed stdio buffers, so they are emptied first to keep the same output from
  // being written twice.
  std::fflush(nullptr);
  // The ids are changed in a child so that the test process keeps its own. The exit code names the
  // step that failed: 1 for effective root being refused, 2 for the second id change, 3 for a
  // missing or different error.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Real user 65534, effective root: passes.
    if (::setresuid(65534, 0, 0) != 0 || !requireNetworkRoot()) ::_exit(1);
    // Effective user 65534: fails.
    if (::setresuid(65534, 65534, 0) != 0) ::_exit(2);
    auto r = requireNetworkRoot();
    ::_exit(!r && r.error().Message() == "hub app: network transaction commands require root" ? 0 : 3);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(NetworkChecks, InvocationIDForms) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string value;
    bool ok;
  };
  // The refused values fail for different reasons: 31 characters, 33 characters, 32 characters
  // with a "g" that is no hexadecimal digit, and an empty value. The padded upper-case form passes
  // because trimming and lower-casing come first.
  for (const Case& c : std::vector<Case>{{id, true},
                                         {"  0123456789ABCDEF0123456789ABCDEF \n", true},
                                         {id.substr(1), false},
                                         {id + "0", false},
                                         {id.substr(1) + "g", false},
                                         {"", false}}) {
    ::setenv("INVOCATION_ID", c.value.c_str(), 1);
    EXPECT_EQ(invocationID().has_value(), c.ok) << c.value;
  }
  ::unsetenv("INVOCATION_ID");
  // An unset variable takes the null branch of getenv, which the empty string above does not
  // reach.
  EXPECT_FALSE(invocationID());
}

TEST(NetworkChecks, CgroupLines) {
  const std::string unit = "/system.slice/korvane-network-apply-" + std::string(64, 'a') + ".service";
  EXPECT_TRUE(cgroupTextMatches("0::" + unit + "\n", unit));
  // The match is on the middle line, so the scan has to go past a line that does not match.
  EXPECT_TRUE(cgroupTextMatches("12:pids:/\n1:name=systemd:" + unit + "\n0::/\n", unit));
  EXPECT_FALSE(cgroupTextMatches("0::" + unit + "/sub\n", unit));
  EXPECT_FALSE(cgroupTextMatches("0::/system.slice/korvane-network-apply-" + std::string(64, 'b') + ".service\n", unit));
  // A bare path has no colons and is therefore not read as a cgroup line, although its text equals
  // the group.
  EXPECT_FALSE(cgroupTextMatches(unit + "\n", unit));
}

TEST(NetworkChecks, InstallerProcess) {
  const std::string start = statStart(::getpid());
  EXPECT_TRUE(installerProcessMatches(::getpid(), start));
  // The same number with a leading zero: it parses, but the text comparison refuses it.
  EXPECT_FALSE(installerProcessMatches(::getpid(), "0" + start));
  EXPECT_FALSE(installerProcessMatches(::getpid(), ""));
  EXPECT_FALSE(installerProcessMatches(0, start));
  EXPECT_FALSE(installerProcessMatches(::getpid(), std::to_string(std::stoull(start) + 1)));
  // A command name with a closing parenthesis and numbers in it.
  int ready[2];
  // The child writes one byte after renaming itself. Waiting for that byte ensures the parent
  // reads the stat line with the new name in place.
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "x) 1 2 3 4 (y", 0, 0, 0);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The stat line now holds "(x) 1 2 3 4 (y)". Parsing from the first ')' would put five extra
  // tokens, "1 2 3 4 (y)", in front of the state and pick the wrong field.
  EXPECT_TRUE(installerProcessMatches(child, statStart(child)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Gone: no match.
  EXPECT_FALSE(installerProcessMatches(child, statStart(::getpid())));
  ::close(ready[0]);
  ::close(ready[1]);
}

// A fake systemctl answering from files: is-active succeeds when
// <dir>/active/<unit> exists, show prints <dir>/invocation/<unit>, and every
// call is logged; "hang" makes it sleep.
std::string fakeSystemctl(const std::string& dir) {
  // The unit is $3 for `is-active --quiet <unit>` and $4 for `show --property=InvocationID --value
  // <unit>`, so a change in the argument order of the checks must be repeated here. A missing
  // invocation file makes cat fail, which the caller sees as an unsuccessful run. exec replaces
  // the shell with sleep, so no second process is left behind it.
  return "#!/bin/sh\n"
         "echo \"$*\" >> " + dir + "/calls\n"
         "if [ -e " + dir + "/hang ]; then exec sleep 60; fi\n"
         "case \"$1\" in\n"
         "  is-active) [ -e \"" + dir + "/active/$3\" ] ;;\n"
         "  show) cat \"" + dir + "/invocation/$4\" ;;\n"
         "  *) exit 3 ;;\n"
         "esac\n";
}

// The mode is set by a separate chmod, because the permissions of a newly created file are subject
// to the umask. The temporary stream is closed at the end of its statement, so the content is
// written out before that.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

TEST(NetworkChecks, TrustedSystemctlAndUnits) {
  testutil::ScratchDir scratch;
  KORVANE_IN_NETNS([&] {
    const std::string s = scratch.path();
    ASSERT_EQ(testutil::Shell("mkdir -p " + s + "/active " + s + "/invocation").code, 0);
    const std::string tool = s + "/systemctl";
    writeFile(tool, fakeSystemctl(s), 0755);
    // The path in the code under test is fixed, so the script is mounted over it. The mount shows
    // the same inode, which is why the later chmod, chown and link calls on `tool` change what
    // lstat reports there.
    ASSERT_EQ(::mount(tool.c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(trustedSystemctlPath().value_or(""), "/usr/bin/systemctl");
    const std::string refused = "hub app: trusted systemctl is unavailable for network rollback ownership";
    ::chmod(tool.c_str(), 0775);
    EXPECT_EQ(errorOf(trustedSystemctlPath()), refused);
    ::chmod(tool.c_str(), 0755);
    ASSERT_EQ(::chown(tool.c_str(), 0, 1), 0);
    EXPECT_EQ(errorOf(trustedSystemctlPath()), refused);
    ASSERT_EQ(::chown(tool.c_str(), 0, 0), 0);
    // A second name raises the link count to 2; it is removed again so that the following checks
    // can get past the path test.
    ASSERT_EQ(::link(tool.c_str(), (s + "/second-link").c_str()), 0);
    EXPECT_EQ(errorOf(trustedSystemctlPath()), refused);
    ASSERT_EQ(::unlink((s + "/second-link").c_str()), 0);

    const std::string generation(64, 'a');
    const std::string applyUnit = "korvane-network-apply-" + generation + ".service";
    EXPECT_EQ(errorOf(requireActiveNetworkWatchdog("hub-main", generation, false)),
              "hub app: independent network rollback watchdog is not active");
    writeFile(s + "/active/korvane-network-watch@hub-main.timer", "");
    EXPECT_EQ(errorOf(requireActiveNetworkWatchdog("hub-main", generation, false)), "");
    // Commit needs no invocation; apply does.
    ::unsetenv("INVOCATION_ID");
    EXPECT_EQ(errorOf(requireActiveNetworkWatchdog("hub-main", generation, true)),
              "hub app: network apply is not running in a systemd-owned bounded invocation");
    ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    EXPECT_EQ(errorOf(requireActiveNetworkWatchdog("hub-main", generation, true)),
              "hub app: bounded network apply unit is not active");
    writeFile(s + "/active/" + applyUnit, "");
    // The timer, the id and the unit now pass, which leaves the process's real control group as
    // the mismatch.
    EXPECT_EQ(errorOf(requireActiveNetworkWatchdog("hub-main", generation, true)),
              "hub app: network apply cgroup does not match its exact activation generation");
    const std::string cgroupPath = "/proc/" + std::to_string(::getpid()) + "/cgroup";
    writeFile(s + "/cgroup", "0::/system.slice/" + applyUnit + "\n");
    // /proc/self leads to this process's own directory, so the mount on the numbered path is what
    // the check reads. Rewriting the source file later changes the mounted text as well, because
    // both are one inode.
    ASSERT_EQ(::mount((s + "/cgroup").c_str(), cgroupPath.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(errorOf(requireActiveNetworkWatchdog("hub-main", generation, true)), "");

    // Restore: the unit's InvocationID must be ours, and so must the cgroup.
    EXPECT_EQ(errorOf(requireNetworkRestoreInvocation("hub-")), "hub app: network restore requires a guided Hub instance");
    EXPECT_EQ(errorOf(requireNetworkRestoreInvocation("main")), "hub app: network restore requires a guided Hub instance");
    const std::string restoreUnit = "korvane-network-restore@a.service";
    // INVOCATION_ID is still set from the apply stage, so the check gets as far as systemctl,
    // where the missing answer file fails it.
    EXPECT_EQ(errorOf(requireNetworkRestoreInvocation("hub-a")),
              "hub app: network restore does not match the active systemd service invocation");
    writeFile(s + "/invocation/" + restoreUnit, "0123456789ABCDEF0123456789ABCDEF\n");
    // The ids now agree despite the different letter case and the newline, but the mounted cgroup
    // text still names the apply unit.
    EXPECT_EQ(errorOf(requireNetworkRestoreInvocation("hub-a")),
              "hub app: network restore cgroup does not match its exact instance");
    writeFile(s + "/cgroup", "0::/system.slice/" + restoreUnit + "\n");
    EXPECT_EQ(errorOf(requireNetworkRestoreInvocation("hub-a")), "");

    // A service manager that hangs: a bounded failure of the check.
    writeFile(s + "/hang", "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(requireActiveNetworkWatchdog("hub-main", generation, false)),
              "hub app: independent network rollback watchdog is not active");
    // The script sleeps for 60 seconds and one run is cut off after 10, so 30 seconds tells a
    // bounded run from a full wait and leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ::unlink((s + "/hang").c_str());
    ::umount(cgroupPath.c_str());
    ::umount("/usr/bin/systemctl");
  });
}

}  // namespace
}  // namespace korvane::app::hub
