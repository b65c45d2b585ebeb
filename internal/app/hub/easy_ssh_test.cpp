// The EASY runner against fake OpenSSH tools in a directory of the test's
// own, and the probes against a scripted runner.
#include "internal/app/hub/easy_ssh.hpp"

#include <gtest/gtest.h>

#include "internal/app/hub/easy_test_util.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

namespace korvane::app::hub {
namespace {

using namespace std::chrono_literals;
using easytest::ExpectOutcome;
using easytest::ScopedEnv;
using easytest::ScriptedRunner;
using easytest::TempDir;

// A directory of fake tools that the runner trusts because they belong to
// whoever runs the test.
class FakeTools {
 public:
  // The member order matters here: dir_ is declared before policy_, so the directory exists by the
  // time its path goes into the policy. Taking the effective uid as owner lets files written by
  // this process pass the ownership check without running as root.
  FakeTools() : policy_{{dir_.path()}, ::geteuid()} {}

  // Puts one shell script into the directory under a tool's name. The earlier file is unlinked
  // first, so a second call for the same name starts from a new file with none of the old mode.
  // The ASSERT returns from this helper alone; a test that calls it carries on after a failed
  // chmod.
  void write(const std::string& name, const std::string& script, mode_t mode = 0755) {
    const std::string path = dir_.path() + "/" + name;
    ::unlink(path.c_str());
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before chmod and before a runner starts it.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  const easyToolPolicy& policy() const { return policy_; }
  // Hands out a runner with its own copy of the policy, so several runners may work on the same
  // directory. The directory lives as long as the FakeTools object, which therefore has to outlive
  // the runs.
  easyExecRunner runner() const { return easyExecRunner(policy_); }

 private:
  TempDir dir_;
  easyToolPolicy policy_;
};

// The default of ten seconds lies inside the runner's thirty-second maximum, so a test that isn't
// about time limits can leave it out. Standard input stays empty, which the runner answers with
// /dev/null.
easyCommandRequest request(std::string exe, std::vector<std::string> args = {}, std::chrono::milliseconds t = 10s) {
  return easyCommandRequest{std::move(exe), std::move(args), "", t};
}

TEST(EasyRunnerTest, RefusesAnythingButTheThreeToolsAndBadTimeouts) {
  FakeTools tools;
  tools.write("ssh", "echo ran");
  tools.write("sudo", "echo ran");
  auto runner = tools.runner();
  struct Case {
    easyCommandRequest req;
    std::string want;
  };
  // The full path of a good ssh is refused too: the request has to carry a bare name. For sudo the
  // name after "--" decides, so "sh" there, no "--" at all and nothing after it are refused alike.
  // The two timeouts are 0 ms and 31 s, just outside the range.
  const Case cases[] = {
      {request(tools.path("ssh")), "EASY runner refused a non-OpenSSH executable"},
      {request("scp"), "EASY runner refused a non-OpenSSH executable"},
      {request("sudo", {"-n", "-u", "ops", "-H", "--", "sh", "-c", "id"}),
       "EASY runner refused a non-OpenSSH executable"},
      {request("sudo", {"-n", "-u", "ops", "-H", "ssh"}), "EASY runner refused a non-OpenSSH executable"},
      {request("sudo", {"-n", "-u", "ops", "-H", "--"}), "EASY runner refused a non-OpenSSH executable"},
      {request("ssh", {}, 0ms), "EASY runner received an invalid timeout"},
      {request("ssh", {}, 31s), "EASY runner received an invalid timeout"},
      {request("ssh-keyscan"), "OpenSSH command could not be started"},  // not in the directory
  };
  // The directory holds a working ssh and sudo that print "ran", so a check that let a request
  // through would show up as a success and not as some other start failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.Executable);
    auto r = runner.Run(base::Context::Background(), c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Thirty seconds exactly is still accepted: the upper bound is inclusive, one second below the
  // refused 31 s above.
  auto ok = runner.Run(base::Context::Background(), request("ssh", {}, 30s));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Stdout, "ran\n");
}

TEST(EasyRunnerTest, ToolsAreTrustedOnlyInTheFixedDirectoriesAsOwnedRegularFiles) {
  TempDir first, second;
  const uid_t me = ::geteuid();
  const easyToolPolicy policy{{first.path(), second.path()}, me};
  // The mode is set by chmod after creation because a new file's mode is cut by the umask,
  // commonly 022, which would silently drop the very write bits these cases depend on.
  auto put = [](const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  };

  // Not in the first directory: the second one's is used.
  put(second.path() + "/ssh", 0755);
  // An absent name is the one reason to move on to the next directory. An entry that exists but
  // fails the check ends the search, as the refused cases below show.
  auto found = findEasyTool("ssh", policy);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, second.path() + "/ssh");

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // Each entry breaks one condition and meets the others. The link points to a file that would
  // itself pass, so its refusal shows that links aren't followed; the directory has the right
  // owner and mode 0755 and fails just for not being a regular file.
  const Case refused[] = {
      {"group-writable", [&](const std::string& p) { put(p, 0775); }},
      {"other-writable", [&](const std::string& p) { put(p, 0757); }},
      {"a link to a good file", [&](const std::string& p) { ::symlink((second.path() + "/ssh").c_str(), p.c_str()); }},
      {"a directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string path = first.path() + "/ssh";
    // remove_all clears whatever the previous case left, a directory included. On a link it
    // deletes the link and not the target, so the good file in the second directory survives the
    // whole loop.
    std::filesystem::remove_all(path);
    c.make(path);
    auto r = findEasyTool("ssh", policy);
    ASSERT_FALSE(r.has_value()) << "a doubtful first entry must not fall through to the next directory";
    EXPECT_EQ(r.error().Message(),
              path + " is not a regular file owned by uid " + std::to_string(me) + " without group or other write");
  }

  // Another owner than the one required.
  std::filesystem::remove_all(first.path() + "/ssh");
  // Asking for uid me + 1 makes the test's own file a foreign one. Changing the file's owner
  // instead would need root.
  auto other = findEasyTool("ssh", easyToolPolicy{{second.path()}, me + 1});
  ASSERT_FALSE(other.has_value());

  // The name is in neither directory, and the message lists both, joined with "or", in search
  // order.
  auto missing = findEasyTool("ssh-keyscan", policy);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "ssh-keyscan was not found in " + first.path() + " or " + second.path());

  // The production policy: only /usr/bin and /bin, only root's files.
  const easyToolPolicy production;
  EXPECT_EQ(production.Directories, (std::vector<std::string>{"/usr/bin", "/bin"}));
  EXPECT_EQ(production.Owner, 0u);
}

TEST(EasyRunnerTest, RelativeOrWritableSearchPathIsNeverConsulted) {
  // A hostile search path offering its own ssh changes nothing: the fake
  // directory's tool runs, with the fixed search path.
  FakeTools tools;
  // Both entries of this search path would lead elsewhere: "." is relative and the directory's ssh
  // has mode 0777. The tool prints its own PATH, so one line of output proves which file ran and
  // which search path it was given.
  TempDir evil;
  std::ofstream(evil.path() + "/ssh") << "#!/bin/sh\necho evil\n";
  ::chmod((evil.path() + "/ssh").c_str(), 0777);
  tools.write("ssh", "echo \"$PATH\"");
  ScopedEnv env({{"PATH", ".:" + evil.path()}});
  auto r = tools.runner().Run(base::Context::Background(), request("ssh"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Stdout, "/usr/bin:/bin\n");
}

TEST(EasyRunnerTest, TheEnvironmentIsTheAllowList) {
  FakeTools tools;
  // The environment the tool was started with, in its order (a shell's own
  // `env` would reorder it and add PWD).
  tools.write("ssh", "tr '\\0' '\\n' < /proc/$$/environ");
  {
    // Set but empty differs from not set: LC_ALL has to arrive as "LC_ALL=", while SYSTEMROOT,
    // which is undefined here, has to be absent. LD_PRELOAD, KORVANE_SECRET and SUDO_USER aren't
    // on the list and must not reach the tool, and PATH arrives with the fixed value in place of
    // the hub's.
    ScopedEnv env({{"HOME", "/home/ops"},
                   {"LANG", "C.UTF-8"},
                   {"LC_ALL", ""},
                   {"LOGNAME", "ops"},
                   {"PATH", "/opt/evil:/usr/bin"},
                   {"SSH_AUTH_SOCK", "/run/agent.sock"},
                   {"SYSTEMROOT", std::nullopt},
                   {"TERM", "xterm"},
                   {"USER", "ops"},
                   {"LD_PRELOAD", "/tmp/evil.so"},
                   {"KORVANE_SECRET", "leak"},
                   {"SUDO_USER", "ops"}});
    auto r = tools.runner().Run(base::Context::Background(), request("ssh"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Stdout,
              "HOME=/home/ops\nLANG=C.UTF-8\nLC_ALL=\nLOGNAME=ops\nPATH=/usr/bin:/bin\n"
              "SSH_AUTH_SOCK=/run/agent.sock\nTERM=xterm\nUSER=ops\n");
  }
  {
    // The reverse case: with nearly everything undefined, PATH still appears because it doesn't
    // depend on the hub having one, and SYSTEMROOT shows that the ninth name is passed once it is
    // defined.
    ScopedEnv env({{"HOME", std::nullopt},
                   {"LANG", std::nullopt},
                   {"LC_ALL", std::nullopt},
                   {"LOGNAME", std::nullopt},
                   {"PATH", std::nullopt},
                   {"SSH_AUTH_SOCK", std::nullopt},
                   {"SYSTEMROOT", "x"},
                   {"TERM", std::nullopt},
                   {"USER", std::nullopt}});
    EXPECT_EQ(easySafeCommandEnvironment(), (std::vector<std::string>{"PATH=/usr/bin:/bin", "SYSTEMROOT=x"}));
  }
}

TEST(EasyRunnerTest, ArgumentsExitCodesAndStandardInput) {
  FakeTools tools;
  // Standard input is /dev/null: ssh would otherwise forward the hub's own
  // input to the remote command.
  tools.write("ssh", "printf '%s|' \"$@\"; wc -c; exit 3");
  // A tool that dies from a signal has no exit status. The runner reports this as a result with
  // ExitCode -1 and not as an error, which discovery relies on to tell it from a program that
  // isn't installed.
  tools.write("ssh-keyscan", "kill -KILL $$");
  auto runner = tools.runner();
  // The script prints each argument followed by a bar, so "a b" staying whole shows that no shell
  // splits the arguments, and the empty last one shows up as "||". The trailing 0 is wc counting
  // the bytes on standard input.
  auto r = runner.Run(base::Context::Background(), request("ssh", {"-p", "22", "a b", ""}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Stdout, "-p|22|a b||0\n");

  auto killed = runner.Run(base::Context::Background(), request("ssh-keyscan"));
  ASSERT_TRUE(killed.has_value()) << killed.error().Message();
  EXPECT_EQ(killed->ExitCode, -1);
}

TEST(EasyRunnerTest, SudoGetsTheTrustedPathOfTheTool) {
  FakeTools tools;
  tools.write("sudo", "printf '%s\\n' \"$@\"");
  // This script isn't run, because the fake sudo just prints its arguments. It has to exist and
  // pass the check so that the runner can replace the bare name after "--" with its absolute path;
  // otherwise sudo would look the name up itself.
  tools.write("ssh-keyscan", "");
  auto r = tools.runner().Run(base::Context::Background(),
                              request("sudo", {"-n", "-u", "ops", "-H", "--", "ssh-keyscan", "-p", "22", "host"}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Stdout, "-n\n-u\nops\n-H\n--\n" + tools.path("ssh-keyscan") + "\n-p\n22\nhost\n");

  // The tool behind sudo must pass the same trust check.
  ::chmod(tools.path("ssh-keyscan").c_str(), 0777);
  // The fake sudo is still in order, so the refusal comes from the tool behind it. The message is
  // the same as for a tool that isn't found.
  auto refused = tools.runner().Run(base::Context::Background(),
                                    request("sudo", {"-n", "-u", "ops", "-H", "--", "ssh-keyscan", "host"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "OpenSSH command could not be started");
}

TEST(EasyRunnerTest, OutputIsBounded) {
  FakeTools tools;
  struct Case {
    const char* script;
    bool refused;
  };
  // The limit is 32768 bytes and inclusive: exactly that many pass, one more is refused. Too much
  // output is an error even when the tool exits with 0, so a caller doesn't get a shortened answer
  // that looks complete.
  for (const auto& c : {Case{"head -c 32768 /dev/zero", false}, Case{"head -c 32769 /dev/zero", true},
                        Case{"head -c 40000 /dev/zero; exit 0", true}}) {
    SCOPED_TRACE(c.script);
    tools.write("ssh", c.script);
    auto r = tools.runner().Run(base::Context::Background(), request("ssh"));
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "OpenSSH command exceeded the output limit");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->Stdout.size(), 32768u);
    }
  }
}

// Reads the first three fields of /proc/<pid>/stat: the pid, the name in parentheses and the
// state. A zombie counts as dead, since a killed orphan may stay in the table until its new parent
// collects it. Splitting at blanks needs a process name without blanks, such as "(sleep)".
bool processAlive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  return f >> p >> comm >> state && state != "Z";
}

TEST(EasyRunnerTest, AGrandchildHoldingTheOutputDoesNotHoldTheRunner) {
  FakeTools tools;
  // Like ssh handing its session to a background helper: the tool exits, a
  // child of it keeps standard output open.
  tools.write("ssh", "sleep 30 & echo $!; exit 0");
  // A runner that waited for the end of the output would sit until the sleep ends after 30 s, or
  // hit the 20 s time limit. Finishing within 10 s with exit code 0 shows that the tool's own exit
  // ends the run.
  const auto start = std::chrono::steady_clock::now();
  auto r = tools.runner().Run(base::Context::Background(), request("ssh", {}, 20s));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const pid_t grandchild = std::stoi(r->Stdout);
  // A killed process doesn't vanish at once, so its end is polled for up to 500 × 10 ms = 5 s.
  // That is well under the 30 s after which the sleep would end by itself and make the check
  // worthless.
  for (int i = 0; i < 500 && processAlive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(processAlive(grandchild)) << "the grandchild outlived the run";
}

TEST(EasyRunnerTest, TimeLimitEndsTheRun) {
  FakeTools tools;
  // With exec the sleep takes the place of the shell, so here the time limit has a single process
  // to stop; the group case is the cancellation test below.
  tools.write("ssh", "exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto r = tools.runner().Run(base::Context::Background(), request("ssh", {}, 300ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "OpenSSH command timed out: context deadline exceeded");
  // The text alone isn't enough: callers tell a time limit from a cancellation by the identity of
  // the wrapped error, which must survive the message put in front of it.
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The operator's Ctrl-C ends the whole group, also a tool that ignores
// SIGTERM and has a child of its own (as sudo has ssh).
TEST(EasyRunnerTest, CancellationStopsTheWholeGroupAndReadsAsTimedOut) {
  FakeTools tools;
  TempDir scratch;
  // The script touches the second file after writing the first, so once "started" exists the
  // grandchild's pid is on disk. An ignored SIGTERM stays ignored in child processes, so the sleep
  // doesn't react to it either, and the final sleep keeps the tool alive even if the wait returns.
  const std::string pidFile = scratch.path() + "/grandchild", started = scratch.path() + "/started";
  tools.write("ssh", "trap '' TERM; sleep 30 & echo $! > " + pidFile + "; touch " + started + "; wait; sleep 30");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits at most 4000 × 5 ms = 20 s for the script to be ready and then cancels in any case,
  // still before the 30 s time limit could end the run for another reason. The thread holds its
  // own copy of the cancel function.
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 4000 && ::access(started.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto r = tools.runner().Run(ctx, request("ssh", {}, 30s));
  // The join has to come before the first ASSERT: a failed one returns from the test, and
  // destroying a thread that is still joinable terminates the whole program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "OpenSSH command timed out: context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  std::ifstream f(pidFile);
  pid_t grandchild = 0;
  ASSERT_TRUE(f >> grandchild);
  for (int i = 0; i < 500 && processAlive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(processAlive(grandchild));

  // Already cancelled: nothing starts.
  ::unlink(started.c_str());
  // The context stays cancelled, so the same one serves again. The marker file was removed just
  // before; had the tool started, it would be able to create it anew.
  r = tools.runner().Run(ctx, request("ssh"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  EXPECT_NE(::access(started.c_str(), F_OK), 0);
}

const easyTarget kTarget{"kharej.example", "ops", 2222};
// Sudo is off, so the requests carry "ssh" itself and the argument list starts with ssh's own
// options. remoteCommand below depends on that.
const easyLocalIdentity kRootIdentity{"root", "/root", false, true};
const easyHostKey kKey{"ssh-ed25519", "AAAA", "SHA256:abc"};

// The remote command of an ssh request: what follows user@host.
std::string remoteCommand(const easyCommandRequest& req) {
  auto at = std::find(req.Args.begin(), req.Args.end(), "--");
  std::string words;
  for (auto it = at + 2; it < req.Args.end(); ++it) words += (words.empty() ? "" : " ") + *it;
  return words;
}

TEST(EasyDiscoveryTest, ExactSSHInvocation) {
  ScriptedRunner runner([](const easyCommandRequest&) { return easyCommandResult{"x\n", 0}; });
  auto r = runEasySSH(base::Context::Background(), runner, kTarget, kRootIdentity, kKey, "/tmp/pin", {"id", "-u"});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(runner.requests.size(), 1u);
  const auto& req = runner.requests[0];
  EXPECT_EQ(req.Executable, "ssh");
  // The 15 s for the whole run exceed ssh's own ConnectTimeout of 10 s, so ssh can give up on a
  // dead host and report it by exit code before the runner stops it.
  EXPECT_EQ(req.Timeout, 15s);
  EXPECT_EQ(req.Stdin, "");
  // clang-format off
  const std::vector<std::string> want = {
      "-F", "/dev/null", "-p", "2222", "-T",
      "-o", "BatchMode=yes", "-o", "NumberOfPasswordPrompts=0", "-o", "PasswordAuthentication=no",
      "-o", "KbdInteractiveAuthentication=no", "-o", "PreferredAuthentications=publickey", "-o", "ForwardAgent=no",
      "-o", "ClearAllForwardings=yes", "-o", "PermitLocalCommand=no", "-o", "ProxyCommand=none",
      "-o", "ProxyJump=none", "-o", "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no",
      "-o", "VerifyHostKeyDNS=no", "-o", "GlobalKnownHostsFile=/dev/null", "-o", "UserKnownHostsFile=/tmp/pin",
      "-o", "HostKeyAlgorithms=ssh-ed25519", "-o", "ConnectTimeout=10", "-o", "ConnectionAttempts=1",
      "-o", "LogLevel=ERROR", "--", "ops@kharej.example", "id", "-u"};
  // clang-format on
  EXPECT_EQ(req.Args, want);

  // Through sudo as the operator's account; the agent socket is kept only when there is one.
  for (bool agent : {true, false}) {
    // The earlier request is dropped so that at(0) below is the one made in this round, and at()
    // throws if there is none.
    runner.requests.clear();
    const easyLocalIdentity ops{"ops", "/home/ops", true, agent};
    ASSERT_TRUE(runEasySSH(base::Context::Background(), runner, kTarget, ops, kKey, "/tmp/pin", {"id", "-u"}));
    const auto& sudo = runner.requests.at(0);
    EXPECT_EQ(sudo.Executable, "sudo");
    // Sudo normally resets the environment, so without the extra option the agent's socket would
    // be lost on the way to ssh. After the word "ssh" the arguments must equal the direct call's
    // list, element by element.
    std::vector<std::string> head = {"-n", "-u", "ops", "-H"};
    if (agent) head.push_back("--preserve-env=SSH_AUTH_SOCK");
    head.push_back("--");
    head.push_back("ssh");
    head.insert(head.end(), want.begin(), want.end());
    EXPECT_EQ(sudo.Args, head);
  }
}

TEST(EasyDiscoveryTest, SixProbesFillTheRecord) {
  // The architecture comes with blanks and a carriage return that must be trimmed. Exit codes 1
  // and 127 are both ways for a shell to say it doesn't know a program, so both become "not found"
  // for the optional probes.
  const std::map<std::string, easyCommandResult> answers = {
      {"uname -s", {"Linux\n", 0}}, {"uname -m", {"  x86_64 \r\n", 0}},
      {"id -u", {"0\n", 0}},        {"command -v systemctl", {"/usr/bin/systemctl\n", 0}},
      {"command -v nft", {"", 1}},  {"command -v korvane-edge", {"", 127}},
  };
  // at() throws for a command that isn't in the table, so an additional or reworded probe breaks
  // the test instead of getting some default answer.
  ScriptedRunner runner([&](const easyCommandRequest& req) { return answers.at(remoteCommand(req)); });
  auto r = discoverEasyTarget(base::Context::Background(), runner, kTarget, kRootIdentity, kKey, "/tmp/pin");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Kernel, "Linux");
  EXPECT_EQ(r->Architecture, "x86_64");
  EXPECT_EQ(r->RemoteUID, "0");
  EXPECT_EQ(r->Systemctl, "/usr/bin/systemctl");
  EXPECT_EQ(r->NFT, "not found");
  EXPECT_EQ(r->KorvaneEdge, "not found");
  std::vector<std::string> order;
  for (const auto& req : runner.requests) order.push_back(remoteCommand(req));
  EXPECT_EQ(order, (std::vector<std::string>{"uname -s", "uname -m", "id -u", "command -v systemctl", "command -v nft",
                                             "command -v korvane-edge"}));
}

TEST(EasyDiscoveryTest, FailuresEndDiscovery) {
  struct Case {
    const char* name;
    std::string failing;  // the remote command that misbehaves
    base::Result<easyCommandResult> answer;
    std::string want;
  };
  // One error object serves the table and the identity check at the end of the test, where
  // base::Is has to find it again under the added text.
  const base::Error runnerError("OpenSSH command timed out: context canceled");
  const std::vector<Case> cases = {
      {"required probe exits 1", "id -u", easyCommandResult{"", 1},
       "hub EASY: read-only SSH remote uid discovery exited 1"},
      {"connection failure on a required probe", "uname -s", easyCommandResult{"", 255},
       "hub EASY: read-only SSH kernel discovery exited 255"},
      // ssh's 255 (no connection, changed host key, refused login) and a
      // signal say nothing about the remote program: never "not found".
      {"connection failure on an optional probe", "command -v systemctl", easyCommandResult{"", 255},
       "hub EASY: read-only SSH systemctl discovery exited 255"},
      {"signal on an optional probe", "command -v korvane-edge", easyCommandResult{"", -1},
       "hub EASY: read-only SSH korvane-edge discovery exited -1"},
      {"runner error", "command -v nft", base::Result<easyCommandResult>(base::Fail(runnerError)),
       "hub EASY: read-only SSH nft discovery failed: OpenSSH command timed out: context canceled"},
      {"two lines", "uname -m", easyCommandResult{"x86_64\nmore\n", 0},
       "hub EASY: invalid SSH architecture response: expected one short line"},
      {"empty answer", "uname -s", easyCommandResult{" \n", 0},
       "hub EASY: invalid SSH kernel response: expected one short line"},
      {"tab inside", "command -v systemctl", easyCommandResult{"/usr/bin/system\tctl\n", 0},
       "hub EASY: invalid SSH systemctl response: response contains control or non-ASCII bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every probe but the chosen one gets a good answer, so discovery reaches the failing command
    // and the last recorded request tells whether it stopped there.
    ScriptedRunner runner([&](const easyCommandRequest& req) -> base::Result<easyCommandResult> {
      if (remoteCommand(req) == c.failing) return c.answer;
      return easyCommandResult{"ok\n", 0};
    });
    auto r = discoverEasyTarget(base::Context::Background(), runner, kTarget, kRootIdentity, kKey, "/tmp/pin");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(remoteCommand(runner.requests.back()), c.failing) << "no probe after the failing one";
  }
  // The runner's error stays testable by identity through the wrapping.
  ScriptedRunner runner(
      [&](const easyCommandRequest&) -> base::Result<easyCommandResult> { return base::Fail(runnerError); });
  auto r = discoverEasyTarget(base::Context::Background(), runner, kTarget, kRootIdentity, kKey, "/tmp/pin");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), runnerError));
}

TEST(EasyDiscoveryTest, SanitizeKeepsOneShortPrintableLine) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
    std::string err;
  };
  // The length is taken after trimming: 256 letters and a newline pass, 257 letters don't. A
  // carriage return or newline inside the text is reported as a line problem although it is a
  // control byte too, so that check wins; a tab, DEL and UTF-8 bytes get the other message.
  const std::vector<Case> cases = {
      {"0\n", "0", ""},
      {"  Linux  ", "Linux", ""},
      {std::string(256, 'a') + "\n", std::string(256, 'a'), ""},
      {std::string(257, 'a'), std::nullopt, "expected one short line"},
      {"", std::nullopt, "expected one short line"},
      {"a\rb", std::nullopt, "expected one short line"},
      {"a\nb", std::nullopt, "expected one short line"},
      {"a\tb", std::nullopt, "response contains control or non-ASCII bytes"},
      {"caf\xc3\xa9", std::nullopt, "response contains control or non-ASCII bytes"},
      {"a\x7f", std::nullopt, "response contains control or non-ASCII bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = sanitizeEasyDiscovery(c.in);
    ExpectOutcome(r, c.want, c.err);
  }
}

}  // namespace
}  // namespace korvane::app::hub
