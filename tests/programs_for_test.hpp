// Running the real programs as child processes in end-to-end tests: their
// standard streams on pipes, signals, exit codes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace korvane::tests {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kHub = KORVANE_HUB_BIN;
inline const std::string kEdge = KORVANE_EDGE_BIN;

// The environment of a child: ours without KORVANE_LANG, with `extra` set
// (replacing our own values of the same names).
inline std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (name != "KORVANE_LANG" && !extra.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// What a child process executes, built whole before fork: between fork and
// exec the child may not allocate, since another thread of the test may hold
// the allocator's lock at the moment of the fork (sanitizer allocators have no
// fork handlers, and the child then waits for that lock forever).
class ExecImage {
 public:
  ExecImage(const std::string& bin, std::vector<std::string> args, const std::map<std::string, std::string>& env)
      : args_(std::move(args)), env_(childEnv(env)) {
    args_.insert(args_.begin(), bin);
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  // Only system calls from here on: safe in the child of a fork.
  [[noreturn]] void exec() const {
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

inline int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// A running program with its standard streams on pipes.
class Child {
 public:
  // `beforeExec`, when given, runs in the child just before it executes
  // `bin` (system calls only); false ends the child with status 126.
  Child(const std::string& bin, std::vector<std::string> args, std::map<std::string, std::string> env = {},
        bool (*beforeExec)() = nullptr) {
    const ExecImage image(bin, std::move(args), env);
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (beforeExec != nullptr && !beforeExec()) ::_exit(126);
      image.exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    closeInput();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void write(std::string_view data) { ASSERT_EQ(::write(in_, data.data(), data.size()), ssize_t(data.size())); }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // What standard output has shown so far.
  const std::string& out() const { return result_.out; }

  // Reads both outputs until standard output holds `text` (true), or both
  // end, or the time runs out (false).
  bool waitForOutput(std::string_view text, Clock::duration limit = 20s) { return waitFor(result_.out, text, limit); }
  // The same for standard error.
  bool waitForError(std::string_view text, Clock::duration limit = 20s) { return waitFor(result_.err, text, limit); }
  // What standard error has shown so far.
  const std::string& err() const { return result_.err; }

  // Reads everything to the end and reaps the process; standard input is
  // closed first unless `keepInput`.
  Result finish(bool keepInput = false, Clock::duration limit = 20s) {
    if (!keepInput) closeInput();
    auto deadline = Clock::now() + limit;
    while (pump(deadline)) {
    }
    if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);  // stuck: make the test fail, not hang
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    result_.code = exitCode(status);
    return result_;
  }

 private:
  bool waitFor(const std::string& stream, std::string_view text, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (stream.find(text) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }

  // One round of reading; false once both outputs ended or the deadline passed.
  bool pump(Clock::time_point deadline) {
    if (out_ < 0 && err_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) return false;
    drain(fds[0], out_, result_.out);
    drain(fds[1], err_, result_.err);
    return true;
  }
  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  Result result_;
};

// Runs `bin` to its end, killed once `limit` has passed.
inline Result run(const std::string& bin, std::vector<std::string> args, std::string input = "",
                  std::map<std::string, std::string> env = {}, Clock::duration limit = 20s,
                  bool (*beforeExec)() = nullptr) {
  Child c(bin, std::move(args), std::move(env), beforeExec);
  if (!input.empty()) c.write(input);
  return c.finish(false, limit);
}

}  // namespace korvane::tests
