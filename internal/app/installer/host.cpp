#include "internal/app/installer/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/app/installer/layout.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/runner.hpp"

namespace korvane::app::installer {

namespace {

constexpr std::size_t kOutputLimit = 4 << 20;

void writeLine(cli::Writer& w, std::string_view prefix, std::string_view text) {
  (void)w.Write(fmt::format("{}{}\n", prefix, text));
}

std::string basename(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void Console::Step(std::string_view text) { writeLine(out_, "==> ", text); }
void Console::Detail(std::string_view text) { writeLine(out_, "    ", text); }
void Console::Warn(std::string_view text) { writeLine(err_, "warning: ", text); }
void Console::Error(std::string_view text) { writeLine(err_, "error: ", text); }

namespace {

base::Result<std::string> rootInstalled(std::string_view path, bool executable) {
  struct stat st {};
  const std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("{} is not installed (run cmake --install first)", path));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 022) != 0 ||
      (executable && (st.st_mode & 0100) == 0)) {
    return base::Fail(base::Errorf("{} is not a root-owned {} that only root can change", path,
                                   executable ? "executable" : "file"));
  }
  return p;
}

}  // namespace

base::Result<std::string> trustedProgram(std::string_view path) { return rootInstalled(path, true); }
base::Result<std::string> trustedFile(std::string_view path) { return rootInstalled(path, false); }

base::Result<std::string> trustedSystemctl() {
  auto p = firewall::trustedToolPath("systemctl");
  if (!p) return base::Fail(base::Error("systemctl is not available at a trusted path: this host has no systemd"));
  return p;
}

base::Result<std::string> trustedSystemdRun() {
  auto p = firewall::trustedToolPath("systemd-run");
  if (!p) return base::Fail(base::Error("systemd-run is not available at a trusted path: this host has no systemd"));
  return p;
}

base::Result<base::ProcessResult> runProgram(const base::Context& ctx, const std::string& path,
                                             const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  base::ProcessSpec spec;
  spec.Path = path;
  spec.Args = args;
  spec.Env = firewall::trustedToolEnvironment();
  spec.Timeout = timeout;
  spec.StdoutLimit = kOutputLimit;
  spec.StderrLimit = kOutputLimit;
  return base::RunProcess(ctx, spec);
}

std::string describeEnding(const base::ProcessResult& r) {
  if (r.TimedOut) return "timed out";
  if (r.Canceled) return "interrupted";
  if (r.Signal != 0) return fmt::format("killed by signal {}", r.Signal);
  return fmt::format("exit status {}", r.ExitCode);
}

base::Result<std::string> runChecked(const base::Context& ctx, const std::string& path,
                                     const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto r = runProgram(ctx, path, args, timeout);
  if (!r) return base::Fail(r.error());
  if (r->Succeeded()) return std::move(r->Stdout);
  std::string what = basename(path);
  if (!args.empty()) what += " " + args.front();
  std::string said(base::TrimSpace(r->Stderr));
  if (said.empty()) said = std::string(base::TrimSpace(r->Stdout));
  if (said.empty()) return base::Fail(base::Errorf("{}: {}", what, describeEnding(*r)));
  return base::Fail(base::Errorf("{}: {}: {}", what, describeEnding(*r), said));
}

base::Result<void> requireRoot(std::string_view program) {
  if (::geteuid() != 0) return base::Fail(base::Errorf("{} must run as root (sudo {})", program, program));
  return {};
}

bool systemdRunning() {
  struct stat st {};
  return ::lstat(std::string(kRunningSystemd).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<void> requireRunningSystemd(std::string_view program) {
  if (systemdRunning()) return {};
  return base::Fail(base::Errorf(
      "systemd is not running on this host ({} is missing), and {} works through it: nothing was changed",
      kRunningSystemd, program));
}

base::Result<void> requireRootOnlyDirectory(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return base::Fail(base::Errorf("{} is not a root-owned directory that only root can change", path));
  }
  return {};
}

base::Result<void> requireRootOnlyFile(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return base::Fail(base::Errorf("{} is not a root-owned file that only root can change", path));
  }
  return {};
}

}  // namespace korvane::app::installer
