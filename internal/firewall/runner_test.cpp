/*
 * Checks the runner in three stages: the answer recognisers on fixed texts, then a whole plan run
 * against the real `ip` and `nft`, then fake shell scripts mounted over the tools' paths to
 * provoke results that real tools seldom give. The last two stages work inside KORVANE_IN_NETNS.
 * The plan test depends on its order: each operation is checked, rolled back while absent and
 * applied, and only then come the collision checks and the removal. Each block with a fake
 * unmounts it at its end, since the next one expects the real tool back.
 */
#include "internal/firewall/runner.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/firewall/plan_fixture_for_test.hpp"

#include "internal/firewall/full_port.hpp"
#include "internal/firewall/netns_for_test.hpp"

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;

using namespace std::chrono_literals;


Plan testPlan() { return testing::fullPortPlan(kFixedNow, "hub-test"); }



TEST(ToolAnswers, NftTableNotFound) {
  const std::string listAnswer = "Error: No such file or directory\nlist table inet korvane_00\n                ^^^^^^^^^^\n";
  EXPECT_TRUE(nftTableNotFoundOutput(listAnswer, "list", "inet", "korvane_00"));
  // Covers a leading blank line, CRLF line ends and a hint after the answer, all in one text.
  EXPECT_TRUE(nftTableNotFoundOutput("\r\nError: No such file or directory; did you mean table 'x'?\r\nlist table inet korvane_00\r\n",
                                     "list", "inet", "korvane_00"));
  // The answer is right, but the repeated command names korvane_00 and not the table asked about.
  EXPECT_FALSE(nftTableNotFoundOutput(listAnswer, "list", "inet", "korvane_01"));
  EXPECT_FALSE(nftTableNotFoundOutput(listAnswer, "list", "ip", "korvane_00"));
  // The reverse case: the command is repeated correctly, but the first line reports a different
  // failure.
  EXPECT_FALSE(nftTableNotFoundOutput("Error: Permission denied\nlist table inet korvane_00\n", "list", "inet", "korvane_00"));
  // Answer and repeated command both fit; the name "other" has neither of the accepted table name
  // forms and is refused before the text is read.
  EXPECT_FALSE(nftTableNotFoundOutput("Error: No such file or directory\nlist table inet other\n", "list", "inet", "other"));
  const Command del{"nft", {"delete", "table", "inet", "korvane_00"}, {}, {}};
  // Uses the longer of the two answers, and the delete verb in the repeated command.
  EXPECT_TRUE(isAbsentDeleteOutput(
      del, "Error: Could not process rule: No such file or directory\ndelete table inet korvane_00\n"));
}

TEST(ToolAnswers, IpAbsentDeletes) {
  const Command ruleDel{"ip", {"-4", "rule", "del", "priority", "7", "fwmark", "0x1", "lookup", "7"}, {}, {}};
  // Both commands have nine arguments, so only the second one, "rule" or "route", separates their
  // answers below.
  const Command routeDel{"ip", {"-4", "route", "del", "local", "0.0.0.0/0", "dev", "lo", "table", "7"}, {}, {}};
  EXPECT_TRUE(isAbsentDeleteOutput(ruleDel, "RTNETLINK answers: No such file or directory\n"));
  EXPECT_FALSE(isAbsentDeleteOutput(ruleDel, "RTNETLINK answers: Operation not permitted\n"));
  EXPECT_TRUE(isAbsentDeleteOutput(routeDel, "RTNETLINK answers: No such process\n"));
  EXPECT_TRUE(isAbsentDeleteOutput(routeDel, "Error: ipv4: FIB table does not exist.\n"));
  EXPECT_FALSE(isAbsentDeleteOutput(ruleDel, "Error: ipv4: FIB table does not exist.\n"));
}

TEST(ExecRunner, RefusesBeforeStartingAnything) {
  ExecRunner runner;
  // The message comes from the validation, which runs before the path lookup; an unknown tool
  // would otherwise end as "executable not found".
  EXPECT_EQ(errorOf(runner.Run(kCtx, Command{"sh", {"-c", "true"}, {}, {}})), "network plan contains a non-allowlisted tool");
  EXPECT_NE(errorOf(runner.Run(kCtx, Command{"sysctl", {"-w", "net.core.rmem_max=262144"}, {}, {}})), "");
  EXPECT_TRUE(isProductionRunner(runner));
  EXPECT_NE(runnerCapability<Inspector>(runner), nullptr);
  EXPECT_NE(runnerCapability<OperationInspector>(runner), nullptr);
  EXPECT_NE(runnerCapability<PreflightInspector>(runner), nullptr);
}

// Every command of the full-port plan against the real tools.
TEST(ExecRunner, ExpectationsAgainstRealTools) {
  KORVANE_IN_NETNS([] {
    ExecRunner runner;
    const Plan plan = testPlan();
    for (const Operation& op : plan.Operations) {
      // An empty string from errorOf stands for success, so the checks must pass while the object
      // is still absent.
      for (const Command& check : op.Checks) EXPECT_EQ(errorOf(runner.Run(kCtx, check)), "") << op.Description;
      // An absent object deletes as success.
      EXPECT_EQ(errorOf(runner.Run(kCtx, op.Rollback[0])), "") << op.Description;
      EXPECT_EQ(errorOf(runner.Run(kCtx, op.Apply[0])), "") << op.Description;
    }
    // Starts only after the whole plan is applied; the same checks and adds that succeeded above
    // must now fail.
    for (const Operation& op : plan.Operations) {
      // The ownership check now finds the object.
      auto occupied = runner.Run(kCtx, op.Checks[0]);
      ASSERT_FALSE(occupied);
      // Tests identity through the wrapping, which the message comparison below could not prove.
      EXPECT_TRUE(base::Is(occupied.error(), ErrNetworkResourceAlreadyExists)) << occupied.error().Message();
      EXPECT_EQ(occupied.error().Message(),
                "network resource already exists: " + op.Checks[0].Tool + " ownership boundary is occupied");
      // A second add collides.
      auto collided = runner.Run(kCtx, op.Apply[0]);
      ASSERT_FALSE(collided);
      EXPECT_TRUE(base::Is(collided.error(), ErrNetworkResourceAlreadyExists));
      EXPECT_EQ(collided.error().Message(), "network resource already exists: " + op.Apply[0].Tool + " add collided");
    }
    // Undone in reverse, so that what was added last goes first.
    for (auto it = plan.Operations.rbegin(); it != plan.Operations.rend(); ++it) {
      EXPECT_EQ(errorOf(runner.Run(kCtx, it->Rollback[0])), "");
    }
    // The three default routing rules and no nft output at all: the rollbacks left nothing behind.
    EXPECT_EQ(testutil::Shell("ip -4 rule show; nft list ruleset").out,
              "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n32767:\tfrom all lookup default\n");
    // A cancelled context fails the run with the context's error.
    auto [ctx, cancel] = base::WithCancel(kCtx);
    // Cancelled before Run begins. Run wraps both a failed start and an exit cause, so the
    // context's error can be found either way.
    cancel();
    auto stopped = runner.Run(ctx, plan.Operations[0].Checks[0]);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(base::Is(stopped.error(), base::Canceled)) << stopped.error().Message();
  });
}

// Fake tools bind-mounted over the trusted paths.
struct FakeTool {
  testutil::ScratchDir dir;
  bool install(const std::string& target, const std::string& script, mode_t mode = 0755) {
    const std::string path = dir / "tool";
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it is mounted and run.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), mode);
    // A bind mount shows the owner, mode and link count of the source file, so trustedToolPath
    // judges the fake by `mode`.
    return ::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
};

TEST(ExecRunner, TrustedPathsEnvironmentAndTimeLimit) {
  KORVANE_IN_NETNS([] {
    ExecRunner runner;
    const Command check{"ip", {"-4", "rule", "show", "priority", "7"}, {}, "empty"};
    {
      FakeTool fake;
      const std::string envFile = fake.dir / "env";
      // The script writes its own starting environment to a file, one variable per line, and
      // prints nothing, which satisfies the "empty" check.
      ASSERT_TRUE(fake.install("/usr/bin/ip", "tr '\\0' '\\n' < /proc/$$/environ > " + envFile));
      ::setenv("KORVANE_SECRET_FOR_TEST", "leak", 1);
      EXPECT_EQ(errorOf(runner.Run(kCtx, check)), "");
      std::ifstream in(envFile);
      std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Comparing the whole text also proves that the variable set in this process did not reach
      // the tool.
      EXPECT_EQ(env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nLC_ALL=C\n");
      ::umount("/usr/bin/ip");
    }
    {
      // Group-writable: refused, and there is no other candidate.
      FakeTool fake;
      // 0775 & 022 is 020, so the group's write bit alone rules the file out.
      ASSERT_TRUE(fake.install("/usr/bin/ip", "exit 0", 0775));
      EXPECT_EQ(errorOf(runner.Run(kCtx, check)), "trusted ip executable not found");
      ::umount("/usr/bin/ip");
    }
    {
      // A symbolic link in /usr/sbin is skipped for the regular file in /usr/bin.
      ASSERT_EQ(::mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=0755"), 0);
      ASSERT_EQ(::symlink("/usr/bin/ip", "/usr/sbin/ip"), 0);
      EXPECT_EQ(trustedToolPath("ip").value_or(""), "/usr/bin/ip");
      // The empty tmpfs hides the real nft. A tool that cannot be found must not pass for an
      // absent table, although the check expects "not_found".
      EXPECT_EQ(errorOf(runner.Run(kCtx, Command{"nft", {"list", "table", "inet", "korvane_00"}, {}, "not_found"})),
                "trusted nft executable not found");
      // A link is the only candidate now, so the lookup has nothing to fall back on.
      ASSERT_EQ(::symlink("/bin/true", "/usr/sbin/nft"), 0);
      EXPECT_FALSE(trustedToolPath("nft"));
      ::umount("/usr/sbin");
    }
    {
      FakeTool fake;
      // exec replaces the shell, so the process to be stopped is the sleep itself.
      ASSERT_TRUE(fake.install("/usr/sbin/nft", "exec sleep 60"));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(errorOf(runner.Run(kCtx, Command{"nft", {"delete", "table", "inet", "korvane_00"}, {}, {}})),
                "nft did not finish within 10s and was killed");
      // 30 s lies between the 10 s limit and the 60 s sleep: staying below it shows that the tool
      // was stopped and did not end by itself.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
      ::umount("/usr/sbin/nft");
    }
    {
      // 100 KiB on standard error: 64 KiB kept, the run goes on normally.
      FakeTool fake;
      ASSERT_TRUE(fake.install("/usr/bin/ip", "head -c 102400 /dev/zero | tr '\\0' x >&2; exit 1"));
      const Command del{"ip", {"-4", "rule", "del", "priority", "7", "fwmark", "0x1", "lookup", "7"}, {}, {}};
      // The command is a delete, but a run of "x" is no absence answer, so the exit status is
      // reported.
      EXPECT_EQ(errorOf(runner.Run(kCtx, del)), "ip exited unsuccessfully: exit status 1");
      // The inspection capture refuses output at its bound.
      auto out = trustedOutput(kCtx, "ip", {"-j", "rule", "show"});
      ASSERT_TRUE(out.Err);
      // The same script also exits with 1; the bound is reported because trustedOutput tests it
      // first, and 102400 bytes exceed 65536.
      EXPECT_EQ(out.Err->Message(), "trusted network inspection output exceeded its bound");
      ::umount("/usr/bin/ip");
    }
  });
}

}  // namespace
}  // namespace korvane::firewall
