#include "internal/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/system_error.hpp"
#include "internal/base/unique_fd.hpp"

namespace korvane::base {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe(std::string_view path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("start", path, errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> cStrings(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (!first.empty()) out.push_back(const_cast<char*>(first.c_str()));
  for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void execChild(int in, int out, int err, int report, const char* path, char* const* argv,
                            char* const* envp) {
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  // Every other descriptor closes at exec; the report pipe stays open until
  // then so that an exec failure can still be told to the parent.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve(path, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this
// process: the signal is blocked on this thread for the write and a pending
// one is taken back.
ssize_t writeNoSignal(int fd, const char* data, std::size_t len) {
  sigset_t pipeSet, old;
  ::sigemptyset(&pipeSet);
  ::sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

struct Capture {
  UniqueFd fd;
  std::string* into;
  std::size_t limit;
  std::size_t kept = 0;
  std::size_t* total;
};

// Reads what is there; false at end of file or error.
bool drain(Capture& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
    if (n > 0) {
      *c.total += static_cast<std::size_t>(n);
      std::size_t room = c.limit - c.kept;
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      c.into->append(buf, take);
      c.kept += take;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  if (spec.Path.empty() || spec.Path.front() != '/') {
    return Fail(Errorf("start {}: program path is not absolute", spec.Path));
  }
  if (spec.Timeout <= std::chrono::milliseconds::zero()) {
    return Fail(Errorf("start {}: time limit must be positive", spec.Path));
  }
  if (spec.KillGrace < std::chrono::milliseconds::zero()) {
    return Fail(Errorf("start {}: kill grace must not be negative", spec.Path));
  }

  if (auto done = ctx.Err()) return Fail(Wrapf(*done, "start {}: {}", spec.Path, done->Message()));

  auto outPipe = makePipe(spec.Path);
  if (!outPipe) return Fail(outPipe.error());
  auto errPipe = makePipe(spec.Path);
  if (!errPipe) return Fail(errPipe.error());
  auto report = makePipe(spec.Path);
  if (!report) return Fail(report.error());
  UniqueFd childIn, parentIn;
  if (spec.Stdin) {
    auto inPipe = makePipe(spec.Path);
    if (!inPipe) return Fail(inPipe.error());
    childIn = std::move(inPipe->read);
    parentIn = std::move(inPipe->write);
  } else {
    childIn.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!childIn.ok()) return Fail(SystemError("start", spec.Path, errno));
  }
  UniqueFd cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancelFd.ok()) return Fail(SystemError("start", spec.Path, errno));

  // Everything the child needs is built before fork: it may not allocate.
  std::vector<char*> argv = cStrings(spec.Path, spec.Args);
  std::vector<char*> envp = cStrings("", spec.Env);

  pid_t pid = ::fork();
  if (pid < 0) return Fail(SystemError("start", spec.Path, errno));
  if (pid == 0) {
    execChild(childIn.get(), outPipe->write.get(), errPipe->write.get(), report->write.get(), spec.Path.c_str(),
              argv.data(), envp.data());
  }
  // Both sides set the group, so a signal to it cannot race the child's own call.
  ::setpgid(pid, pid);
  childIn.reset();
  outPipe->write.reset();
  errPipe->write.reset();
  report->write.reset();

  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(SystemError("start", spec.Path, execErr));
  }

  ProcessResult result;
  Capture out{std::move(outPipe->read), &result.Stdout, spec.StdoutLimit, 0, &result.StdoutBytes};
  Capture err{std::move(errPipe->read), spec.MergeOutput ? &result.Stdout : &result.Stderr, spec.StderrLimit, 0,
              &result.StderrBytes};
  setNonBlocking(out.fd.get());
  setNonBlocking(err.fd.get());
  std::size_t inWritten = 0;
  if (parentIn.ok()) {
    setNonBlocking(parentIn.get());
    if (spec.Stdin->empty()) parentIn.reset();
  }

  UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ScopedHook onCancel(ctx, [fd = cancelFd.get()] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  const auto start = Clock::now();
  const auto limitAt = start + spec.Timeout;
  std::optional<Clock::time_point> killAt;   // SIGKILL for a group that ignored SIGTERM
  std::optional<Clock::time_point> drainUntil;  // output still read after the child was reaped
  bool reaped = false;  // ended; reaped for good only after the group is stopped

  auto stopGroup = [&](bool timedOut) {
    if (reaped || killAt) return;
    if (timedOut) {
      result.TimedOut = true;
    } else {
      result.Canceled = true;
    }
    ::kill(-pid, SIGTERM);
    killAt = Clock::now() + spec.KillGrace;
  };
  // The child's end is noticed without reaping it: while it is a zombie its
  // pid cannot be given to another process, so signalling its group stays safe.
  siginfo_t ended{};
  auto tryReap = [&] {
    if (reaped) return;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid) {
      reaped = true;
      ended = info;
      drainUntil = Clock::now() + kProcessDrainAfterExit;
    }
  };

  for (;;) {
    tryReap();
    bool outputOpen = out.fd.ok() || err.fd.ok();
    if (reaped && (!outputOpen || Clock::now() >= *drainUntil)) break;

    auto now = Clock::now();
    if (!reaped && !killAt && now >= limitAt) stopGroup(true);
    if (!reaped && killAt && now >= *killAt) {
      ::kill(-pid, SIGKILL);
      killAt = Clock::time_point::max();
    }

    pollfd fds[5];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1, cancelIdx = -1;
    if (out.fd.ok()) outIdx = static_cast<int>(n), fds[n++] = {out.fd.get(), POLLIN, 0};
    if (err.fd.ok()) errIdx = static_cast<int>(n), fds[n++] = {err.fd.get(), POLLIN, 0};
    if (parentIn.ok()) inIdx = static_cast<int>(n), fds[n++] = {parentIn.get(), POLLOUT, 0};
    if (!reaped && pidFd.ok()) pidIdx = static_cast<int>(n), fds[n++] = {pidFd.get(), POLLIN, 0};
    if (!reaped && !killAt) cancelIdx = static_cast<int>(n), fds[n++] = {cancelFd.get(), POLLIN, 0};

    Clock::time_point wake = Clock::time_point::max();
    if (!reaped && !killAt) wake = limitAt;
    if (!reaped && killAt) wake = *killAt;
    if (reaped) wake = *drainUntil;
    // Without a process descriptor the child's end is noticed by polling.
    if (!reaped && !pidFd.ok()) wake = std::min(wake, now + std::chrono::milliseconds(20));
    int waitMs = -1;
    if (wake != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    int rc = ::poll(fds, n, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Poll itself failing leaves nothing to wait with: end the child.
      int pollErr = errno;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Fail(SystemError("wait for", spec.Path, pollErr));
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0 && !drain(out)) out.fd.reset();
    if (errIdx >= 0 && fds[errIdx].revents != 0 && !drain(err)) err.fd.reset();
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        parentIn.reset();
      } else {
        ssize_t w = writeNoSignal(parentIn.get(), spec.Stdin->data() + inWritten, spec.Stdin->size() - inWritten);
        if (w > 0) inWritten += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inWritten == spec.Stdin->size()) parentIn.reset();
      }
    }
    if (cancelIdx >= 0 && fds[cancelIdx].revents != 0) stopGroup(false);
    (void)pidIdx;  // a readable process descriptor only means: try to reap
  }

  // Whatever is left of the group (a grandchild holding the pipes, or one
  // that outlived a killed parent) does not outlive the run.
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }

  if (ended.si_code == CLD_EXITED) {
    result.ExitCode = ended.si_status;
  } else {
    result.Signal = ended.si_status;
  }
  return result;
}

}  // namespace korvane::base
