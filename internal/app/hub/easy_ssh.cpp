/*
 * Runs the OpenSSH client tools as child processes and turns short answers from a remote host into
 * an easyDiscovery. discoverEasyTarget walks a constant probe table and makes one ssh call per
 * entry; runEasySSH builds the arguments, easyToolRequest decides whether they go through sudo,
 * and the runner executes the request. easyExecRunner::Run checks each request itself, resolves
 * program names to absolute paths and limits time, environment and output. Exit codes travel back
 * as data, and discoverEasyTarget decides what they mean. The pin file must exist until the last
 * probe has finished, since every connection reads it.
 */
#include "internal/app/hub/easy_ssh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "internal/base/process.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/text.hpp"

namespace korvane::app::hub {
namespace {

using namespace std::chrono_literals;

// Covers a whole probe, connection included: after ssh's ConnectTimeout of 10 seconds, about 5
// remain for login and the remote command. It must not exceed kEasyMaxCommandTimeout, or Run
// refuses the request.
constexpr auto kProbeTimeout = 15s;
constexpr std::size_t kMaxDiscoveryLine = 256;

bool isOpenSSHTool(std::string_view name) { return name == "ssh" || name == "ssh-keyscan"; }

base::Error refusedExecutable() { return base::Error("EASY runner refused a non-OpenSSH executable"); }

base::Error notStarted(const base::Error& cause) { return base::Wrap(cause, "OpenSSH command could not be started"); }

// Cancellation is reported through here too, so the cause's text goes into the message to tell the
// two apart.
base::Error timedOut(const base::Error& cause) {
  return base::Wrapf(cause, "OpenSSH command timed out: {}", cause.Message());
}

// One remote question: the command words, the easyDiscovery member that takes the answer, and
// whether a non-zero exit ends the discovery.
struct probe {
  std::string_view name;
  std::vector<std::string> words;
  std::string easyDiscovery::*field;
  bool required;
};

// Probes run in this order. "command -v" is a shell builtin, so those entries rely on ssh handing
// the words to the remote login shell.
const std::array<probe, 6>& probes() {
  static const std::array<probe, 6> table = {{
      {"kernel", {"uname", "-s"}, &easyDiscovery::Kernel, true},
      {"architecture", {"uname", "-m"}, &easyDiscovery::Architecture, true},
      {"remote uid", {"id", "-u"}, &easyDiscovery::RemoteUID, true},
      {"systemctl", {"command", "-v", "systemctl"}, &easyDiscovery::Systemctl, false},
      {"nft", {"command", "-v", "nft"}, &easyDiscovery::NFT, false},
      {"korvane-edge", {"command", "-v", "korvane-edge"}, &easyDiscovery::KorvaneEdge, false},
  }};
  return table;
}

// ssh's own status for "could not connect, host key refused, authentication
// failed", and the runner's status for a process ended by a signal. Neither
// says anything about the remote program.
bool connectionFailed(int exitCode) { return exitCode == 255 || exitCode == -1; }

}  // namespace

// Searches the directories in policy order. lstat does not follow links, so a symbolic link fails
// the regular-file test even when its target would pass. Mode 0755 is accepted; 0775 is refused
// for its group write bit.
base::Result<std::string> findEasyTool(std::string_view name, const easyToolPolicy& policy) {
  for (const auto& dir : policy.Directories) {
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Only a missing entry moves the search on; another error, such as EACCES, ends it, because
      // the entry could not be judged.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return base::Fail(base::SystemError("inspect", path, errno));
    }
    // The first entry found decides: a doubtful one is refused, not skipped,
    // so that what runs never depends on which directory was tampered with.
    if (!S_ISREG(st.st_mode) || st.st_uid != policy.Owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return base::Fail(
          base::Errorf("{} is not a regular file owned by uid {} without group or other write", path, policy.Owner));
    }
    return path;
  }
  std::string dirs;
  for (const auto& dir : policy.Directories) dirs += (dirs.empty() ? "" : " or ") + dir;
  return base::Fail(base::Errorf("{} was not found in {}", name, dirs));
}

// Builds the child's environment from a fixed list, so a variable outside it, such as LD_PRELOAD,
// is not passed on. PATH gets a constant value instead of the caller's; an unset name is left out,
// while one set to empty stays as "NAME=".
std::vector<std::string> easySafeCommandEnvironment() {
  static constexpr std::array<const char*, 9> names = {"HOME",          "LANG",       "LC_ALL", "LOGNAME", "PATH",
                                                       "SSH_AUTH_SOCK", "SYSTEMROOT", "TERM",   "USER"};
  std::vector<std::string> env;
  for (const char* name : names) {
    if (std::string_view(name) == "PATH") {
      env.push_back("PATH=" + std::string(kEasyChildPath));
      continue;
    }
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

base::Result<easyCommandResult> easyExecRunner::Run(const base::Context& ctx, const easyCommandRequest& req) {
  if (req.Executable != "ssh" && req.Executable != "ssh-keyscan" && req.Executable != "sudo") {
    return base::Fail(refusedExecutable());
  }
  if (req.Timeout <= 0ms || req.Timeout > kEasyMaxCommandTimeout) {
    return base::Fail(base::Error("EASY runner received an invalid timeout"));
  }

  base::ProcessSpec spec;
  spec.Args = req.Args;
  if (req.Executable == "sudo") {
    // sudo would look the tool up on its own search path; it gets the same
    // trusted absolute path instead, and nothing but an OpenSSH tool.
    auto dashes = std::find(spec.Args.begin(), spec.Args.end(), "--");
    // The first "--" is the one that matters: easyToolRequest puts sudo's own before the tool
    // name, and ssh's arguments contain another later on.
    if (dashes == spec.Args.end() || std::next(dashes) == spec.Args.end() || !isOpenSSHTool(*std::next(dashes))) {
      return base::Fail(refusedExecutable());
    }
    auto tool = findEasyTool(*std::next(dashes), policy_);
    if (!tool) return base::Fail(notStarted(tool.error()));
    *std::next(dashes) = *tool;
  }
  // For a sudo request this resolves sudo itself, under the same ownership and mode rules as the
  // tool.
  auto path = findEasyTool(req.Executable, policy_);
  if (!path) return base::Fail(notStarted(path.error()));

  spec.Path = *path;
  spec.Env = easySafeCommandEnvironment();
  if (!req.Stdin.empty()) spec.Stdin = req.Stdin;
  spec.Timeout = req.Timeout;
  spec.StdoutLimit = kEasyOutputLimit;
  spec.StderrLimit = 0;

  // A context that has already ended starts no process.
  if (auto done = ctx.Err()) return base::Fail(timedOut(*done));
  auto ran = base::RunProcess(ctx, spec);
  if (!ran) return base::Fail(notStarted(ran.error()));
  if (ran->TimedOut) return base::Fail(timedOut(base::DeadlineExceeded));
  // The context is checked even when the process ended by itself, so a result that arrives after
  // cancellation is discarded.
  if (ran->Canceled || ctx.Done()) return base::Fail(timedOut(ctx.Err().value_or(base::Canceled)));
  // Output of exactly the limit is accepted; one byte more fails the call, so a cut-off answer is
  // never returned as complete.
  if (ran->StdoutBytes > kEasyOutputLimit) {
    return base::Fail(base::Error("OpenSSH command exceeded the output limit"));
  }
  return easyCommandResult{std::move(ran->Stdout), ran->ExitCode};
}

// For user "alice" with an agent, ssh becomes: sudo -n -u alice -H --preserve-env=SSH_AUTH_SOCK --
// ssh, then the arguments. With -n sudo fails instead of asking for a password, and -H sets HOME
// to that user's home directory.
easyCommandRequest easyToolRequest(const easyLocalIdentity& identity, std::string_view tool,
                                   std::vector<std::string> args, std::chrono::milliseconds timeout) {
  easyCommandRequest req;
  req.Timeout = timeout;
  if (!identity.Sudo) {
    req.Executable = std::string(tool);
    req.Args = std::move(args);
    return req;
  }
  req.Executable = "sudo";
  req.Args = {"-n", "-u", identity.User, "-H"};
  if (identity.Agent) req.Args.push_back("--preserve-env=SSH_AUTH_SOCK");
  req.Args.push_back("--");
  req.Args.push_back(std::string(tool));
  req.Args.insert(req.Args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return req;
}

// "-F /dev/null" keeps the ssh configuration files from changing these options. The pin file is
// the sole known-hosts source and checking is strict, so HostKeyAlgorithms must name the pinned
// key's type: a server offering a different type would not match. The "--" keeps the destination
// from being read as an option; the words after it form the remote command. Under sudo, ssh runs
// as identity.User, who must be able to read the pin file.
base::Result<easySSHOutput> runEasySSH(const base::Context& ctx, easyCommandRunner& runner, const easyTarget& target,
                                       const easyLocalIdentity& identity, const easyHostKey& key,
                                       std::string_view pinPath, const std::vector<std::string>& words) {
  // clang-format off
  std::vector<std::string> args = {
      "-F", "/dev/null",
      "-p", std::to_string(target.Port),
      "-T",
      "-o", "BatchMode=yes",
      "-o", "NumberOfPasswordPrompts=0",
      "-o", "PasswordAuthentication=no",
      "-o", "KbdInteractiveAuthentication=no",
      "-o", "PreferredAuthentications=publickey",
      "-o", "ForwardAgent=no",
      "-o", "ClearAllForwardings=yes",
      "-o", "PermitLocalCommand=no",
      "-o", "ProxyCommand=none",
      "-o", "ProxyJump=none",
      "-o", "StrictHostKeyChecking=yes",
      "-o", "UpdateHostKeys=no",
      "-o", "VerifyHostKeyDNS=no",
      "-o", "GlobalKnownHostsFile=/dev/null",
      "-o", "UserKnownHostsFile=" + std::string(pinPath),
      "-o", "HostKeyAlgorithms=" + key.Algorithm,
      "-o", "ConnectTimeout=10",
      "-o", "ConnectionAttempts=1",
      "-o", "LogLevel=ERROR",
      "--",
      target.User + "@" + target.Host,
  };
  // clang-format on
  args.insert(args.end(), words.begin(), words.end());
  auto ran = runner.Run(ctx, easyToolRequest(identity, "ssh", std::move(args), kProbeTimeout));
  if (!ran) return base::Fail(ran.error());
  return easySSHOutput{std::move(ran->Stdout), ran->ExitCode};
}

// Stops at the first failure and returns no partial record.
base::Result<easyDiscovery> discoverEasyTarget(const base::Context& ctx, easyCommandRunner& runner,
                                               const easyTarget& target, const easyLocalIdentity& identity,
                                               const easyHostKey& key, std::string_view pinPath) {
  easyDiscovery found;
  for (const auto& p : probes()) {
    auto out = runEasySSH(ctx, runner, target, identity, key, pinPath, p.words);
    if (!out) {
      return base::Fail(
          base::Wrapf(out.error(), "hub EASY: read-only SSH {} discovery failed: {}", p.name, out.error().Message()));
    }
    // If "command -v nft" exits 1 or 127, NFT becomes "not found"; 255 fails the discovery, and so
    // does any non-zero exit of "uname -s".
    if (out->ExitCode != 0) {
      // An optional program that the remote shell does not know is an answer;
      // a connection that failed is not, whichever probe it was.
      if (p.required || connectionFailed(out->ExitCode)) {
        return base::Fail(base::Errorf("hub EASY: read-only SSH {} discovery exited {}", p.name, out->ExitCode));
      }
      found.*p.field = "not found";
      continue;
    }
    // Exit 0 with empty output is an error even for an optional probe, not "not found".
    auto text = sanitizeEasyDiscovery(out->Stdout);
    if (!text) {
      return base::Fail(
          base::Wrapf(text.error(), "hub EASY: invalid SSH {} response: {}", p.name, text.error().Message()));
    }
    found.*p.field = std::move(*text);
  }
  return found;
}

// Trimming comes first, so "Linux\n" yields "Linux", while "a\nb" is refused. The length limit
// applies to the trimmed text: 256 bytes pass, 257 do not.
base::Result<std::string> sanitizeEasyDiscovery(std::string_view bytes) {
  std::string_view text = base::TrimSpace(bytes);
  if (text.empty() || text.size() > kMaxDiscoveryLine || text.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail(base::Error("expected one short line"));
  }
  // Space (0x20) to tilde (0x7E) pass. An inner tab or an escape byte is refused, so the returned
  // text cannot carry terminal control sequences.
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return base::Fail(base::Error("response contains control or non-ASCII bytes"));
  }
  return std::string(text);
}

}  // namespace korvane::app::hub
