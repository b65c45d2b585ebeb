// EASY's read-only look at the foreign server over SSH: six harmless probes,
// each its own connection that accepts only the host key the operator
// confirmed, and the one runner through which every OpenSSH tool EASY uses
// (ssh-keyscan, ssh, each possibly through sudo) is started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace korvane::app::hub {

// The server to look at, as the operator typed it (host already normalised).
struct easyTarget {
  std::string Host;  // a canonical IP address or a lower-case DNS name
  std::string User;  // SSH user
  std::uint16_t Port = 22;
  bool operator==(const easyTarget&) const = default;
};

// The local account whose SSH keys and agent are used.
struct easyLocalIdentity {
  std::string User;
  std::string Home;    // absolute, cleaned
  bool Sudo = false;   // the hub runs as root for that account through sudo
  bool Agent = false;  // an agent socket is known
  bool operator==(const easyLocalIdentity&) const = default;
};

// One scanned host key.
struct easyHostKey {
  std::string Algorithm;    // "ssh-ed25519" or "ecdsa-sha2-nistp256"
  std::string Blob;         // the Base64 key text exactly as scanned
  std::string Fingerprint;  // "SHA256:" + unpadded standard Base64 of the blob's digest
  bool operator==(const easyHostKey&) const = default;
};

// What the probes learnt. The optional fields hold "not found" when the
// remote shell does not know the program.
struct easyDiscovery {
  std::string Kernel;
  std::string Architecture;
  std::string RemoteUID;
  std::string Systemctl;
  std::string NFT;
  std::string KorvaneEdge;
};

struct easyCommandRequest {
  std::string Executable;  // "ssh", "ssh-keyscan" or "sudo"
  std::vector<std::string> Args;
  std::string Stdin;  // empty: the child reads /dev/null
  std::chrono::milliseconds Timeout{0};
};

struct easyCommandResult {
  std::string Stdout;
  int ExitCode = -1;  // -1 when the process did not exit normally
};

class easyCommandRunner {
 public:
  virtual ~easyCommandRunner() = default;
  // A non-zero exit is a result, not an error; errors are the runner's own
  // refusals, the time limit or cancellation, too much output, or a tool
  // that could not be started.
  virtual base::Result<easyCommandResult> Run(const base::Context& ctx, const easyCommandRequest& req) = 0;
};

// Where the runner looks for the OpenSSH tools and sudo, and whom they must
// belong to. A name is never looked up on a search path: the hub often runs
// as root, and a writable or relative PATH entry would run someone else's
// program with root's rights.
struct easyToolPolicy {
  std::vector<std::string> Directories = {"/usr/bin", "/bin"};
  uid_t Owner = 0;
};

// The trusted absolute path of `name` in the first directory that holds it:
// a regular file (not a link) owned by the policy's owner and not writable by
// group or others.
base::Result<std::string> findEasyTool(std::string_view name, const easyToolPolicy& policy);

// Longest time one request may run, and the bound of its captured output.
inline constexpr std::chrono::seconds kEasyMaxCommandTimeout{30};
inline constexpr std::size_t kEasyOutputLimit = 32768;
// The search path the tools get, whatever the hub's own is.
inline constexpr std::string_view kEasyChildPath = "/usr/bin:/bin";

// The production runner: the tool found by the policy, started with exactly
// easySafeCommandEnvironment(), standard input from /dev/null (ssh would
// forward anything else to the remote command), standard error discarded,
// standard output bounded, in its own process group that the time limit
// stops as a whole.
class easyExecRunner final : public easyCommandRunner {
 public:
  easyExecRunner() = default;
  explicit easyExecRunner(easyToolPolicy policy) : policy_(std::move(policy)) {}
  base::Result<easyCommandResult> Run(const base::Context& ctx, const easyCommandRequest& req) override;

 private:
  easyToolPolicy policy_;
};

// HOME, LANG, LC_ALL, LOGNAME, PATH, SSH_AUTH_SOCK, SYSTEMROOT, TERM and
// USER, in this order, each when the hub's environment defines it; PATH is
// always kEasyChildPath. Nothing else is passed.
std::vector<std::string> easySafeCommandEnvironment();

// The request that runs `tool` with `args`: the tool itself, or sudo as the
// identity's own account when the hub runs on its behalf.
easyCommandRequest easyToolRequest(const easyLocalIdentity& identity, std::string_view tool,
                                   std::vector<std::string> args, std::chrono::milliseconds timeout);

struct easySSHOutput {
  std::string Stdout;
  int ExitCode = -1;
};

// One probe's SSH connection: the fixed option list that trusts only the
// pinned key and allows nothing but public-key authentication, then `words`
// as the remote command.
base::Result<easySSHOutput> runEasySSH(const base::Context& ctx, easyCommandRunner& runner, const easyTarget& target,
                                       const easyLocalIdentity& identity, const easyHostKey& key,
                                       std::string_view pinPath, const std::vector<std::string>& words);

// The six probes in order; the first failure ends discovery.
base::Result<easyDiscovery> discoverEasyTarget(const base::Context& ctx, easyCommandRunner& runner,
                                               const easyTarget& target, const easyLocalIdentity& identity,
                                               const easyHostKey& key, std::string_view pinPath);

// One short printable ASCII line, surrounding white space removed.
base::Result<std::string> sanitizeEasyDiscovery(std::string_view bytes);

}  // namespace korvane::app::hub
