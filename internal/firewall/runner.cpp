/*
 * Turns one plan command into a run of `ip` or `nft` and judges the outcome by exit status and
 * text together, since the status alone does not tell "already gone" from "failed".
 * ExecRunner::Run validates the command, finds the tool, runs it and then reads the result by the
 * command's Expectation: a check passes on absence, a delete accepts absence as success, and an
 * add that hits an existing object fails with an error testable by identity. trustedOutput shares
 * the tool lookup and process set-up but hands the text back for its caller to interpret.
 */
#include "internal/firewall/runner.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/nft_grammar.hpp"

namespace korvane::firewall {

const base::Error ErrNetworkResourceAlreadyExists("network resource already exists");

namespace {

const base::Error ErrInspectionBound("trusted network inspection output exceeded its bound");

// The streams are merged because the callers look at Stdout alone, while the recognisers need the
// error text that a tool writes to standard error.
base::ProcessSpec toolSpec(const std::string& path, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.Path = path;
  spec.Args = args;
  spec.Env = trustedToolEnvironment();
  spec.Timeout = kToolTimeLimit;
  spec.StdoutLimit = kToolOutputBytes;
  spec.StderrLimit = kToolOutputBytes;
  spec.MergeOutput = true;
  return spec;
}

// Why a run that did not succeed ended, as the cause of the step's error: the
// context's own error when the context ended (testable by identity), else
// the exit status or signal.
base::Error exitError(const base::Context& ctx, const base::ProcessResult& r) {
  // Cancellation is tested before the signal: a cancelled tool may well have died from one, and
  // "signal: terminated" would hide the context's error from an identity test.
  if (r.Canceled) {
    if (auto err = ctx.Err()) return *err;
  }
  if (r.Signal != 0) {
    // sigdescr_np gives null for a number it does not know, and the number itself is then printed;
    // signal 9 reads "signal: killed".
    const char* description = ::sigdescr_np(r.Signal);
    return base::Errorf("signal: {}", description ? base::ToLowerASCII(description) : std::to_string(r.Signal));
  }
  return base::Errorf("exit status {}", r.ExitCode);
}

base::Error timedOut(std::string_view tool) {
  return base::Errorf("{} did not finish within {}s and was killed", tool, kToolTimeLimit.count());
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

const std::vector<std::string>& trustedToolEnvironment() {
  // The C locale keeps the tools' messages untranslated; the recognisers below compare them word
  // for word.
  static const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C"};
  return env;
}

base::Result<std::string> trustedToolPath(std::string_view tool) {
  for (std::string_view dir : {"/usr/sbin/", "/usr/bin/"}) {
    const std::string candidate = std::string(dir) + std::string(tool);
    struct stat st {};
    // lstat looks at the link itself, so a link fails the regular-file test below instead of being
    // judged by its target.
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    // 022 masks the write bits of group and others: 0755 leaves 0 and passes, 0775 leaves 020 and
    // the next directory is tried.
    if (S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 && st.st_uid == 0 && st.st_gid == 0 && st.st_nlink == 1) {
      return candidate;
    }
  }
  return base::Fail(base::Errorf("trusted {} executable not found", tool));
}

TrustedOutput trustedOutput(const base::Context& ctx, std::string_view tool, const std::vector<std::string>& args) {
  auto path = trustedToolPath(tool);
  if (!path) return {{}, path.error()};
  auto r = base::RunProcess(ctx, toolSpec(*path, args));
  if (!r) return {{}, r.error()};
  // Tested before the exit status, and the text is dropped, so that a cut-off listing is not read
  // as a complete one. Exactly 65536 bytes already counts as reaching the bound.
  if (r->StdoutBytes + r->StderrBytes >= kToolOutputBytes) return {{}, ErrInspectionBound};
  if (r->TimedOut) return {r->Stdout, timedOut(tool)};
  if (!r->Succeeded()) return {r->Stdout, exitError(ctx, *r)};
  return {r->Stdout, std::nullopt};
}

// Absence needs two proofs: the first non-blank line is one of two known answers, and a later line
// repeats the command. The repeated command ties the answer to this very table.
bool nftTableNotFoundOutput(std::string_view output, std::string_view verb, std::string_view family,
                            std::string_view table) {
  if ((verb != "list" && verb != "delete") || family != "inet") return false;
  if (!isHexTableName(table) && !isReadableTableName(table)) return false;
  std::string text(output);
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // The pieces are views into `text`, which must stay unchanged from here on. What follows the
  // last newline is kept too, so "a\n" gives "a" and "".
  while (true) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t first = 0;
  while (first < lines.size() && base::TrimSpace(lines[first]).empty()) ++first;
  if (first == lines.size()) return false;
  const std::string_view head = base::TrimSpace(lines[first]);
  bool recognised = false;
  for (std::string_view answer : {"Error: No such file or directory", "Error: Could not process rule: No such file or directory"}) {
    // A hint may follow after "; ", as in "; did you mean table 'x'?"; other trailing text is not
    // accepted.
    if (head == answer || head.starts_with(std::string(answer) + "; ")) recognised = true;
  }
  if (!recognised) return false;
  const std::string echo = fmt::format("{} table inet {}", verb, table);
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    // The whole line must be equal: a mere substring search for korvane_0 would also match
    // korvane_00.
    if (base::TrimSpace(lines[i]) == echo) return true;
  }
  return false;
}

bool nftCommandTableNotFound(const Command& c, std::string_view output) {
  // Exactly four arguments, as in `list table inet korvane_00`, which also keeps the indexes below
  // in range.
  if (c.Tool != "nft" || !c.Stdin.empty() || c.Args.size() != 4) return false;
  return nftTableNotFoundOutput(output, c.Args[0], c.Args[2], c.Args[3]);
}

bool isAbsentDeleteOutput(const Command& c, std::string_view output) {
  if (c.Tool == "nft") return nftCommandTableNotFound(c, output);
  if (c.Tool != "ip") return false;
  if (base::TrimSpace(output) == "RTNETLINK answers: No such file or directory") return true;
  // A rule delete can have nine arguments as well, so the word "route" decides; these two answers
  // do not count for a rule.
  if (c.Args.size() == 9 && c.Args[1] == "route" && c.Args[2] == "del") {
    return contains(output, "RTNETLINK answers: No such process") || contains(output, "FIB table does not exist");
  }
  return false;
}

base::Result<void> ExecRunner::Run(const base::Context& ctx, const Command& c, RunOptions options) {
  // Validation comes first, so a refused command starts no process.
  if (auto ok = validateRunnableCommand(c, options.LegacyDelete); !ok) return ok;
  auto path = trustedToolPath(c.Tool);
  if (!path) return base::Fail(path.error());
  base::ProcessSpec spec = toolSpec(*path, c.Args);
  if (!c.Stdin.empty()) spec.Stdin = c.Stdin;
  auto started = base::RunProcess(ctx, spec);
  if (!started) return base::Fail(base::Wrapf(started.error(), "{} exited unsuccessfully: {}", c.Tool, started.error()));
  const base::ProcessResult& r = *started;
  // A tool stuck past its time limit says nothing reliable about the state.
  if (r.TimedOut) return base::Fail(timedOut(c.Tool));
  const bool ok = r.Succeeded();
  const std::string& output = r.Stdout;
  auto occupied = [&] { return base::Wrapf(ErrNetworkResourceAlreadyExists, "{}: {} ownership boundary is occupied", ErrNetworkResourceAlreadyExists, c.Tool); };

  if (c.Expectation == "empty") {
    if (ok) {
      if (base::TrimSpace(output).empty()) return {};
      return base::Fail(occupied());
    }
    // A routing table that was never created lists as an error: it is empty.
    if (c.Tool == "ip" && c.Args.size() == 5 && c.Args[1] == "route" && c.Args[2] == "show" && c.Args[3] == "table" &&
        contains(output, "FIB table does not exist")) {
      return {};
    }
    const base::Error cause = exitError(ctx, r);
    return base::Fail(base::Wrapf(cause, "{} absence check exited unsuccessfully: {}", c.Tool, cause));
  }
  if (c.Expectation == "not_found") {
    // Here success is the bad outcome: the listing worked, so the table exists. A failure other
    // than "not found", such as a denied permission, proves nothing and is an error too.
    if (ok) return base::Fail(occupied());
    if (nftCommandTableNotFound(c, output)) return {};
    const base::Error cause = exitError(ctx, r);
    return base::Fail(base::Wrapf(cause, "{} absence check exited unexpectedly: {}", c.Tool, cause));
  }
  if (ok) return {};
  const bool isDelete = (c.Tool == "ip" && c.Args.size() >= 3 && c.Args[2] == "del") ||
                        (c.Tool == "nft" && !c.Args.empty() && c.Args[0] == "delete");
  // Because deleting an absent object succeeds, a rollback can be repeated or run over a
  // half-applied plan.
  if (isDelete && isAbsentDeleteOutput(c, output)) return {};
  // An nft add arrives as input on Stdin, an ip add is told by its third argument; "File exists"
  // from other commands stays an ordinary failure.
  const bool collided = ((c.Tool == "ip" && c.Args.size() >= 3 && c.Args[2] == "add") ||
                         (c.Tool == "nft" && !c.Stdin.empty())) &&
                        contains(output, "File exists");
  if (collided) {
    return base::Fail(base::Wrapf(ErrNetworkResourceAlreadyExists, "{}: {} add collided", ErrNetworkResourceAlreadyExists, c.Tool));
  }
  const base::Error cause = exitError(ctx, r);
  return base::Fail(base::Wrapf(cause, "{} exited unsuccessfully: {}", c.Tool, cause));
}

}  // namespace korvane::firewall
