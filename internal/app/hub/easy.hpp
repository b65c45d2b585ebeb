// EASY: the hub's guided, read-only first look at the foreign (Kharej)
// server before pairing. On a terminal it asks for the server, scans its SSH
// host keys, continues only when the operator types one of their
// fingerprints exactly, pins that key in a temporary known-hosts file, runs
// the read-only probes and prints a review. Nothing changes on either server;
// the pin file is the only file written and it is removed before the command
// ends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/hub/easy_ssh.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/io.hpp"

namespace korvane::app::hub {

// The pin file and the action that removes it.
struct easyPinnedFile {
  std::string Path;
  std::function<void()> Remove;
};

// What the workflow can be given in place of the real system.
struct easyWorkflowDeps {
  std::shared_ptr<easyCommandRunner> Runner;
  std::function<bool(const cli::Reader&)> InputIsTerminal;
  std::function<base::Result<easyLocalIdentity>()> ResolveIdentity;
  std::function<base::Result<easyPinnedFile>(const easyHostKey&, const easyTarget&)> CreatePinnedFile;
};

// The production set: easyExecRunner, easyInputIsTerminal,
// resolveEasyLocalIdentity, createEasyPinnedFile.
easyWorkflowDeps productionEasyWorkflowDeps();

// The `easy` command.
base::Result<void> runEasy(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd);
base::Result<void> runEasyWorkflow(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                   const easyWorkflowDeps& deps);

// The one line reader of a run: a 256-byte buffer over the input, shared by
// every prompt so that answers typed ahead are not lost between prompts.
class easyLineReader {
 public:
  explicit easyLineReader(cli::Reader& in) : in_(in) {}
  // One byte; base::ErrEOF at the end of input.
  base::Result<char> ReadByte();

 private:
  cli::Reader& in_;
  char buf_[256];
  std::size_t pos_ = 0, len_ = 0;
};

// One line without its line feed (and one carriage return at its end). More
// than `limit` bytes before the line feed: "input is too long", the rest of
// the line left unread. The end of input after some bytes ends the line; with
// nothing read it is the error.
base::Result<std::string> readEasyLine(easyLineReader& reader, std::size_t limit);

// Writes `prompt`, reads one line, trims it; empty takes `fallback`; still
// empty: "a value is required".
base::Result<std::string> easyPrompt(easyLineReader& reader, cli::Writer& out, std::string_view prompt,
                                     std::string_view fallback, std::size_t limit);

// Host name, SSH user and port, asked in this order.
base::Result<easyTarget> promptEasyTarget(easyLineReader& reader, cli::Writer& out);

// An IP literal in canonical text, or a lower-case DNS name without its
// trailing dot.
base::Result<std::string> validateEasyHost(std::string_view text);
base::Result<void> validateEasySSHUser(std::string_view text);

bool easyInputIsTerminal(const cli::Reader& in);

// The account EASY acts for: the invoking operator (SUDO_USER) when the hub
// runs as root through sudo, else the current account.
struct easyAccount {
  std::string Name;
  std::string Home;
};
struct easyIdentitySource {
  uid_t Uid = 0;
  std::optional<std::string> SudoUser;  // the environment's SUDO_USER, if set
  std::optional<std::string> AuthSock;  // the environment's SSH_AUTH_SOCK, if set
  std::function<base::Result<easyAccount>(uid_t)> LookupID;
  std::function<base::Result<easyAccount>(std::string_view)> LookupName;
};
base::Result<easyLocalIdentity> resolveEasyLocalIdentity();
base::Result<easyLocalIdentity> resolveEasyLocalIdentity(const easyIdentitySource& source);

// Scans the Ed25519 and ECDSA P-256 host keys; no SSH user is involved.
base::Result<std::vector<easyHostKey>> scanEasyHostKeys(const base::Context& ctx, easyCommandRunner& runner,
                                                        const easyTarget& target, const easyLocalIdentity& identity);
// ssh-keyscan's output: at most 8 distinct usable keys, Ed25519 first, then
// by fingerprint.
base::Result<std::vector<easyHostKey>> parseEasyHostKeys(std::string_view output);

// Shows the fingerprints and returns the key whose fingerprint the operator
// typed exactly.
base::Result<easyHostKey> confirmEasyHostKey(easyLineReader& reader, cli::Writer& out, std::string_view lang,
                                             const std::vector<easyHostKey>& keys);

// The known-hosts line of the pin file: "<host> <algorithm> <blob>\n", the
// host as "[host]:port" unless the port is 22.
std::string easyPinLine(const easyHostKey& key, const easyTarget& target);
// A new "korvane-known-hosts-*" file in the system's temporary directory,
// mode 0644, holding the pin line, synced and closed.
base::Result<easyPinnedFile> createEasyPinnedFile(const easyHostKey& key, const easyTarget& target);

base::Result<void> printEasyReview(cli::Writer& out, std::string_view lang, const easyTarget& target,
                                   const easyLocalIdentity& identity, const easyHostKey& key,
                                   const easyDiscovery& discovery);
// The note on manual pairing; write errors are ignored.
void writeEasyManualFallback(cli::Writer& out, std::string_view lang);

}  // namespace korvane::app::hub
