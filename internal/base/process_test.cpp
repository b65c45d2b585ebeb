#include "internal/base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(std::string script, std::chrono::milliseconds timeout = 10s) {
  ProcessSpec spec;
  spec.Path = "/bin/sh";
  spec.Args = {"-c", std::move(script)};
  spec.Env = {"PATH=/usr/bin:/bin"};
  spec.Timeout = timeout;
  spec.StdoutLimit = 65536;
  spec.StderrLimit = 65536;
  return spec;
}

TEST(Process, ExitCodeAndBothStreams) {
  auto r = RunProcess(Context::Background(), shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Signal, 0);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->Stdout, "out\n");
  EXPECT_EQ(r->Stderr, "err\n");
  EXPECT_FALSE(r->Succeeded());
}

TEST(Process, MergedOutputKeepsEachStreamWithinItsLimit) {
  auto spec = shell("head -c 100000 /dev/zero; head -c 10 /dev/zero >&2");
  spec.MergeOutput = true;
  spec.StdoutLimit = 1000;
  spec.StderrLimit = 4;
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Stdout.size(), 1004u);
  EXPECT_TRUE(r->Stderr.empty());
  EXPECT_EQ(r->StdoutBytes, 100000u);
  EXPECT_EQ(r->StderrBytes, 10u);
}

TEST(Process, EnvironmentIsExactlyTheGivenOne) {
  ::setenv("KORVANE_PROCESS_TEST_SECRET", "leak", 1);
  ProcessSpec spec;
  spec.Path = "/usr/bin/env";
  spec.Env = {"A=1", "LANG=C"};
  spec.Timeout = 10s;
  spec.StdoutLimit = 4096;
  auto r = RunProcess(Context::Background(), spec);
  ::unsetenv("KORVANE_PROCESS_TEST_SECRET");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stdout, "A=1\nLANG=C\n");
}

TEST(Process, StdinIsFedOrNull) {
  auto spec = shell("cat");
  spec.Stdin = std::string(200000, 'x');  // more than a pipe holds
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->StdoutBytes, 200000u);

  auto null = RunProcess(Context::Background(), shell("wc -c"));
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->Stdout, "0\n");
}

TEST(Process, InputTheChildNeverReadsDoesNotHurtTheCaller) {
  auto spec = shell("exit 0");
  spec.Stdin = std::string(1 << 20, 'x');
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ExitCode, 0);
}

TEST(Process, NoDescriptorIsInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  auto r = RunProcess(Context::Background(), shell("ls /proc/$$/fd"));
  ::close(leaked);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stdout, "0\n1\n2\n");
}

TEST(Process, SignalsStartAtTheirDefaults) {
  // The caller ignores SIGPIPE; the child must not, or `yes` would complain
  // about a broken pipe instead of ending quietly.
  struct sigaction ign {}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto r = RunProcess(Context::Background(), shell("yes | head -n 1"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stdout, "y\n");
  EXPECT_EQ(r->Stderr, "");
}

TEST(Process, TimeLimitEndsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(Context::Background(), shell("sleep 30", 200ms));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
  EXPECT_FALSE(r->Canceled);
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_EQ(r->Signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Runs `spec` under a context that ends once the child has made `ready` (its
// traps are set by then), whatever the machine's load.
Result<ProcessResult> runStoppedOnceReady(const std::string& ready, const ProcessSpec& spec) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 3000 && ::access(ready.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto r = RunProcess(ctx, spec);
  stopper.join();
  return r;
}

// A child that ignores SIGTERM, with a child of its own, is killed a second
// later with the rest of its group. The stop comes only once the shell has
// set its trap (it says so in a file), whatever the machine's load.
TEST(Process, IgnoredTermIsFollowedByAKillOfTheWholeGroup) {
  char dir[] = "/tmp/korvane-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string ready = std::string(dir) + "/ready";
  auto r = runStoppedOnceReady(ready, shell("trap '' TERM; sleep 30 & echo $! > " + ready + ".tmp; mv " + ready +
                                                ".tmp " + ready + "; wait; sleep 30",
                                            60s));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Canceled);
  EXPECT_EQ(r->Signal, SIGKILL);
  std::ifstream f(ready);
  int child = 0;
  f >> child;
  ::unlink(ready.c_str());
  ::rmdir(dir);
  ASSERT_GT(child, 0);
  const std::string stat = "/proc/" + std::to_string(child) + "/stat";
  auto alive = [&] {
    std::ifstream s(stat);
    std::string pid, comm, state;
    return s >> pid >> comm >> state && state != "Z";
  };
  // The kill is sent to the whole group before the run returns, but the
  // grandchild dies only once the kernel runs it, which a busy machine may
  // do a moment later: it is gone within seconds, not after its 30.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
}

// A child whose orderly end after SIGTERM takes longer than the default
// grace is killed, unless its spec gives it more time.
TEST(Process, KillGraceBoundsAnOrderlyEnd) {
  struct Case {
    std::chrono::milliseconds grace;
    int exitCode, signal;
  };
  for (const Case c : {Case{kProcessKillGrace, -1, SIGKILL}, Case{30s, 3, 0}}) {
    SCOPED_TRACE(c.grace.count());
    char dir[] = "/tmp/korvane-process-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string ready = std::string(dir) + "/ready";
    // The trap's sleep starts after the group's SIGTERM, so only the kill ends it early.
    auto spec = shell("trap 'sleep 2; exit 3' TERM; touch " + ready + "; while :; do sleep 0.1; done", 60s);
    spec.KillGrace = c.grace;
    auto r = runStoppedOnceReady(ready, spec);
    ::unlink(ready.c_str());
    ::rmdir(dir);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Canceled);
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Signal, c.signal);
  }
}

TEST(Process, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  // The shell ends at once; its background child keeps standard output open.
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(Context::Background(), shell("sleep 30 & echo $!; exit 0"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // And the grandchild did not outlive the run.
  // (Once killed it is gone or a zombie waiting for whoever adopted it.)
  const std::string stat = "/proc/" + std::to_string(std::stoi(r->Stdout)) + "/stat";
  auto alive = [&] {
    std::ifstream f(stat);
    std::string pid, comm, state;
    return f >> pid >> comm >> state && state != "Z";
  };
  for (int i = 0; i < 200 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
}

TEST(Process, ContextEndStopsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = RunProcess(ctx, shell("sleep 30"));
  canceller.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Canceled);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->Signal, SIGTERM);

  auto ended = RunProcess(ctx, shell("exit 0"));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), Canceled));
}

TEST(Process, RefusedSpecsAndStartFailures) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    const char* message;
  };
  ProcessSpec relative = shell("true");
  relative.Path = "sh";
  ProcessSpec noLimit = shell("true");
  noLimit.Timeout = 0ms;
  ProcessSpec negativeGrace = shell("true");
  negativeGrace.KillGrace = -1ms;
  ProcessSpec missing = shell("true");
  missing.Path = "/nonexistent/tool";
  char plain[] = "/tmp/korvane-process-test-XXXXXX";
  int plainFd = ::mkstemp(plain);  // mode 0600: not executable, not even by root
  ASSERT_GE(plainFd, 0);
  ::close(plainFd);
  ProcessSpec notExec = shell("true");
  notExec.Path = plain;
  const Case cases[] = {
      {"relative", relative, "start sh: program path is not absolute"},
      {"no limit", noLimit, "start /bin/sh: time limit must be positive"},
      {"negative grace", negativeGrace, "start /bin/sh: kill grace must not be negative"},
      {"missing", missing, "start /nonexistent/tool: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(Context::Background(), c.spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  auto r = RunProcess(Context::Background(), notExec);
  ::unlink(plain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), std::string("start ") + plain + ": permission denied");
}

}  // namespace
}  // namespace korvane::base
