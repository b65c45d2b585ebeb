// Test helper: runs a test body as root inside fresh mount and network
// namespaces, so that real nft and ip runs, fake tools bind-mounted over the
// trusted paths and a private /var/lib touch nothing of the host.
//
// The body runs in a forked child that unshares both namespaces, makes "/"
// private, brings its loopback up and (on request) mounts a tmpfs over
// /var/lib. GoogleTest assertions work there as usual: the child prints its
// failures and reports them through its exit status. Everything it set up
// ends with it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/process.hpp"

namespace korvane::testutil {

struct NamespaceOptions {
  bool privateVarLib = false;  // tmpfs over /var/lib
  int timeoutSeconds = 240;    // the child is killed after this
};

enum class NamespaceOutcome { Passed, Failed, Unavailable };
struct NamespaceResult {
  NamespaceOutcome outcome = NamespaceOutcome::Failed;
  std::string reason;
};

// Output and exit code of a shell snippet run with a fixed PATH.
struct ShellResult {
  int code = -1;
  std::string out;  // standard output and error, in arrival order
};

inline ShellResult Shell(const std::string& script, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  base::ProcessSpec spec;
  spec.Path = "/bin/sh";
  spec.Args = {"-c", script};
  spec.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C"};
  spec.Timeout = timeout;
  spec.StdoutLimit = 1 << 22;
  spec.StderrLimit = 1 << 22;
  spec.MergeOutput = true;
  auto r = base::RunProcess(base::Context::Background(), spec);
  if (!r) return ShellResult{-1, r.error().Message()};
  return ShellResult{r->ExitCode, r->Stdout};
}

// A private temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/korvane-test-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~ScratchDir() {
    if (!path_.empty()) Shell("rm -rf '" + path_ + "'");
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline NamespaceResult RunInNetworkNamespace(const std::function<void()>& body, NamespaceOptions opts = {}) {
  if (::geteuid() != 0) return {NamespaceOutcome::Unavailable, "needs root for mount and network namespaces"};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {NamespaceOutcome::Failed, "pipe failed"};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {NamespaceOutcome::Failed, "fork failed"};
  if (pid == 0) {
    ::close(report[0]);
    ::alarm(static_cast<unsigned>(opts.timeoutSeconds));
    auto unavailable = [&](const std::string& why) {
      (void)!::write(report[1], why.data(), why.size());
      ::_exit(77);
    };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) unavailable(std::string("unshare: ") + std::strerror(errno));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable(std::string("make / private: ") + std::strerror(errno));
    }
    if (opts.privateVarLib && ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) {
      unavailable(std::string("tmpfs on /var/lib: ") + std::strerror(errno));
    }
    if (Shell("ip link set lo up").code != 0) unavailable("cannot bring up the namespace's loopback");
    ::close(report[1]);
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(report[1]);
  std::string reason;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) reason.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return {NamespaceOutcome::Unavailable, reason};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {NamespaceOutcome::Passed, {}};
  if (WIFSIGNALED(status)) {
    return {NamespaceOutcome::Failed, std::string("the namespace child died of signal ") + std::to_string(WTERMSIG(status))};
  }
  return {NamespaceOutcome::Failed, "the namespace child reported failures (printed above)"};
}

}  // namespace korvane::testutil

// Runs the body in namespaces, or skips the test with the reason they are not available.
#define KORVANE_IN_NETNS(...)                                                            \
  do {                                                                                   \
    auto korvaneNs = ::korvane::testutil::RunInNetworkNamespace(__VA_ARGS__);             \
    if (korvaneNs.outcome == ::korvane::testutil::NamespaceOutcome::Unavailable) {        \
      GTEST_SKIP() << "network namespace unavailable: " << korvaneNs.reason;             \
    }                                                                                    \
    EXPECT_EQ(korvaneNs.outcome, ::korvane::testutil::NamespaceOutcome::Passed) << korvaneNs.reason; \
  } while (0)
