/*
 * Walks an operator at a terminal through a dry-run check of a remote host over SSH. Prompts
 * produce a validated host, user and port; the invoking local account is resolved; ssh-keyscan
 * output is parsed into candidate keys, and the operator has to type the fingerprint of one of
 * them. That key is written to a temporary known_hosts-style file, whose path goes to the
 * discovery step, and the findings are printed as a review. The order matters: discovery needs the
 * pin file, and the pin needs a confirmed key. One line reader serves every prompt, and the pin is
 * removed when the workflow returns.
 */
#include "internal/app/hub/easy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/big_endian.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/config/address.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {
namespace {

using namespace std::chrono_literals;

// Longer than the 5 seconds handed to ssh-keyscan through -T in scanEasyHostKeys, which leaves the
// tool room to give up by itself and still report what it found.
constexpr auto kScanTimeout = 12s;
constexpr std::size_t kMaxScanOutput = 32768;
// Counts distinct keys after duplicates are dropped: eight are accepted, a ninth makes the whole
// scan fail.
constexpr std::size_t kMaxHostKeys = 8;
constexpr std::size_t kMaxKeyBlob = 16384;
constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kEcdsaP256 = "ecdsa-sha2-nistp256";

// The match is exact, so "FA" or "fa-IR" selects the English texts like any other value.
bool isFarsi(std::string_view lang) { return lang == "fa"; }

// Plain range checks do not depend on the locale, unlike std::isalpha, and they turn down every
// non-ASCII byte whether char is signed or not.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

base::Error hostError() { return base::Error("use an IPv4/IPv6 literal or a valid ASCII DNS hostname"); }

// A DNS name already lower-cased and without its trailing dot.
bool validHostName(std::string_view name) {
  // 253 is the DNS limit for a whole name in text form, 63 the one for a label below. No accepted
  // name starts with '-', which matters because the host later becomes a bare argument of
  // ssh-keyscan and would be taken for an option.
  if (name.empty() || name.size() > 253 || name.front() == '-') return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label is what "a..b", a leading dot or a second trailing dot leaves behind.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!(c >= 'a' && c <= 'z') && !isAsciiDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "1..65535" in decimal; leading zeros are fine, signs and anything else not.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (!isAsciiDigit(c)) return std::nullopt;
    // The bound is tested after each digit, so value never passes 655359 and cannot overflow
    // however long the text is. "00022" gives 22, while "65536" reaches 6553 * 10 + 6 and is
    // refused.
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

base::Result<easyAccount> lookupAccount(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The call returns the error number itself instead of setting errno. A missing entry is a
  // separate case: rc is 0 and found stays null.
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Fail(base::SystemError("user: lookup userid", std::to_string(uid), rc));
  if (found == nullptr) return base::Fail(base::Errorf("user: unknown userid {}", uid));
  // pw_name and pw_dir point into buf, which is freed on return, so the result must hold its own
  // copies.
  return easyAccount{pw.pw_name, pw.pw_dir};
}

base::Result<easyAccount> lookupAccountByName(std::string_view name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A string_view need not end in a NUL byte, which getpwnam_r requires, hence the copy.
  const std::string n(name);
  int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Fail(base::SystemError("user: lookup username", n, rc));
  if (found == nullptr) return base::Fail(base::Errorf("user: unknown user {}", n));
  return easyAccount{pw.pw_name, pw.pw_dir};
}

// Keeps an unset variable (nullopt) apart from one set to nothing (an empty string).
std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The system's temporary directory: TMPDIR when set, else /tmp. ssh takes
// the pin's path from an option that it splits at blanks and quotes and
// expands at "%", "$" and "~", so only a path that needs no quoting is
// used; any other would make ssh read a file of someone else's choosing.
base::Result<std::string> temporaryDirectory() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string dir = env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
  // The flag starts false for a relative path and can only go from true to false in the loop, so
  // one bad character is enough: "/tmp/my dir" fails at the blank.
  bool literal = dir.starts_with('/');
  for (char c : dir) {
    literal = literal && (isAsciiLetter(c) || isAsciiDigit(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+');
  }
  if (!literal) {
    // An unusable TMPDIR is an error and does not fall back to /tmp, so the operator learns that
    // the setting was not honoured.
    return base::Fail(base::Errorf(
        "TMPDIR {} is not an absolute path of letters, digits and \"/._+-\" that ssh would read literally",
        base::Quote(dir)));
  }
  return dir;
}

// Runs its action on every way out of the scope that holds it.
class onExit {
 public:
  explicit onExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~onExit() {
    // Calling an empty std::function throws, and an exception leaving a destructor ends the
    // process.
    if (fn_) fn_();
  }
  // A copy would run the action a second time when it went out of scope.
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

easyWorkflowDeps productionEasyWorkflowDeps() {
  easyWorkflowDeps deps;
  deps.Runner = std::make_shared<easyExecRunner>();
  deps.InputIsTerminal = easyInputIsTerminal;
  // resolveEasyLocalIdentity is overloaded; the lambda picks the version without arguments, which
  // reads the real environment.
  deps.ResolveIdentity = [] { return resolveEasyLocalIdentity(); };
  deps.CreatePinnedFile = createEasyPinnedFile;
  return deps;
}

base::Result<void> runEasy(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  return runEasyWorkflow(ctx, io.Normalize(), cmd, productionEasyWorkflowDeps());
}

base::Result<void> runEasyWorkflow(const base::Context& ctx, const cli::IO& streams, const cli::Command& cmd,
                                   const easyWorkflowDeps& deps) {
  // Normalized here as well as in runEasy, because this function can be called directly with its
  // own dependencies.
  const cli::IO io = streams.Normalize();
  if (!cmd.DryRun) return base::Fail(base::Error("hub EASY: only the explicit --dry-run workflow is implemented"));
  // An empty std::function would throw when called, so the whole set is checked before the first
  // prompt instead of failing halfway.
  if (!deps.Runner || !deps.InputIsTerminal || !deps.ResolveIdentity || !deps.CreatePinnedFile) {
    return base::Fail(base::Error("hub EASY: incomplete workflow dependencies"));
  }
  // With piped input, a script could supply the fingerprint without anyone having compared it.
  if (!deps.InputIsTerminal(*io.In)) {
    return base::Fail(base::Error("hub EASY: SSH target and host-key confirmation require an interactive TTY"));
  }

  // The reader buffers ahead and may already hold the next answers, so this one object has to
  // serve the target prompts and the key confirmation. A second reader on the same input could
  // lose lines.
  easyLineReader reader(*io.In);
  auto target = promptEasyTarget(reader, *io.Out);
  if (!target) return base::Fail(target.error());

  // A failure here comes before the scan and is returned without the manual instructions.
  auto identity = deps.ResolveIdentity();
  if (!identity) {
    return base::Fail(
        base::Wrapf(identity.error(), "hub EASY: resolve the invoking SSH identity: {}", identity.error().Message()));
  }

  // From the scan on, every failure leaves the operator with the manual way.
  auto fail = [&](base::Error err) -> base::Result<void> {
    writeEasyManualFallback(*io.Out, cmd.Lang);
    return base::Fail(std::move(err));
  };

  auto keys = scanEasyHostKeys(ctx, *deps.Runner, *target, *identity);
  if (!keys) return fail(keys.error());
  // Nothing is sent over SSH before the operator has confirmed a key.
  auto key = confirmEasyHostKey(reader, *io.Out, cmd.Lang, *keys);
  if (!key) return fail(key.error());

  auto pin = deps.CreatePinnedFile(*key, *target);
  if (!pin) {
    return fail(base::Wrapf(pin.error(), "hub EASY: create temporary public host-key pin: {}", pin.error().Message()));
  }
  // Armed as soon as the file exists, so it is removed when discovery fails as well as after the
  // review. It must outlive discoverEasyTarget, which is given the path.
  onExit removePin(pin->Remove);

  auto discovery = discoverEasyTarget(ctx, *deps.Runner, *target, *identity, *key, pin->Path);
  if (!discovery) return fail(discovery.error());
  return printEasyReview(*io.Out, cmd.Lang, *target, *identity, *key, *discovery);
}

// Refills buf_ only when every byte in it has been handed out. A failed read leaves pos_ and len_
// equal, so the next call tries the input again.
base::Result<char> easyLineReader::ReadByte() {
  if (pos_ == len_) {
    auto n = in_.Read(std::span<char>(buf_, sizeof buf_));
    if (!n) return base::Fail(n.error());
    pos_ = 0;
    len_ = *n;
  }
  return buf_[pos_++];
}

// Returns one line without its ending. Input that ends in the middle of a line still yields that
// text; input that ends before any byte is an error, so a closed terminal never counts as an empty
// answer.
base::Result<std::string> readEasyLine(easyLineReader& reader, std::size_t limit) {
  std::string line;
  for (;;) {
    auto c = reader.ReadByte();
    if (!c) {
      if (base::Is(c.error(), base::ErrEOF) && !line.empty()) break;
      return base::Fail(c.error());
    }
    if (*c == '\n') break;
    // Tested after the newline, so a line of exactly limit bytes passes: with limit 5, "65535" is
    // accepted and a sixth character fails. The count is of raw bytes, including blanks and a
    // carriage return that are stripped later.
    if (line.size() >= limit) return base::Fail(base::Error("input is too long"));
    line.push_back(*c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Result<std::string> easyPrompt(easyLineReader& reader, cli::Writer& out, std::string_view prompt,
                                     std::string_view fallback, std::size_t limit) {
  if (auto w = out.Write(prompt); !w) return base::Fail(w.error());
  auto line = readEasyLine(reader, limit);
  if (!line) return base::Fail(line.error());
  std::string value(base::TrimSpace(*line));
  // A blank answer takes the fallback. An empty fallback therefore marks the value as required,
  // and the next check reports it.
  if (value.empty()) value = fallback;
  if (value.empty()) return base::Fail(base::Error("a value is required"));
  return value;
}

// Each answer is checked before the next question is asked, and the first bad one ends the
// workflow instead of being asked again.
base::Result<easyTarget> promptEasyTarget(easyLineReader& reader, cli::Writer& out) {
  easyTarget target;
  auto host = easyPrompt(reader, out, "Kharej hostname: ", "", 253);
  if (!host) return base::Fail(base::Wrapf(host.error(), "hub EASY: read Kharej hostname: {}", host.error().Message()));
  auto canonical = validateEasyHost(*host);
  if (!canonical) {
    return base::Fail(base::Wrapf(canonical.error(), "hub EASY: Kharej hostname: {}", canonical.error().Message()));
  }
  // Later steps use this canonical form and not the typed text, so the scan, the pin and the
  // review all name the same host.
  target.Host = std::move(*canonical);

  auto user = easyPrompt(reader, out, "SSH user [root]: ", "root", 64);
  if (!user) return base::Fail(base::Wrapf(user.error(), "hub EASY: read SSH user: {}", user.error().Message()));
  if (auto ok = validateEasySSHUser(*user); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "hub EASY: SSH user: {}", ok.error().Message()));
  }
  target.User = std::move(*user);

  auto port = easyPrompt(reader, out, "SSH port [22]: ", "22", 5);
  if (!port) return base::Fail(base::Wrapf(port.error(), "hub EASY: read SSH port: {}", port.error().Message()));
  auto number = parsePort(*port);
  if (!number) return base::Fail(base::Error("hub EASY: SSH port must be 1..65535"));
  target.Port = *number;
  return target;
}

// Turns the typed host into one canonical spelling: an address literal, or a lower-case DNS name
// without its trailing dot.
base::Result<std::string> validateEasyHost(std::string_view text) {
  text = base::TrimSpace(text);
  if (auto ip = config::ParseIP(text); ip && ip->zone.empty()) return ip->Unmap().String();
  std::string name = base::ToLowerASCII(text);
  // Removes a single dot only: "example.com." becomes "example.com", while "example.com.." keeps
  // one and fails on its empty label.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!validHostName(name)) return base::Fail(hostError());
  // The resolver reads "2130706433", "127.1" or "0x7f.1" as the IPv4 address
  // they encode; the pin and the review must name that address, not a form
  // that hides it.
  if (in_addr numeric{}; ::inet_aton(name.c_str(), &numeric) != 0) {
    char dotted[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &numeric, dotted, sizeof dotted) == nullptr) return base::Fail(hostError());
    return std::string(dotted);
  }
  return name;
}

// Used for the typed remote user and for SUDO_USER. The first character must be a letter or an
// underscore, so an accepted name cannot look like a command-line option; digits, '-' and '.' may
// follow.
base::Result<void> validateEasySSHUser(std::string_view text) {
  if (text.empty() || text.size() > 64) return base::Fail(base::Error("must be 1..64 safe characters"));
  if (!isAsciiLetter(text.front()) && text.front() != '_') {
    return base::Fail(base::Error("contains an unsupported character"));
  }
  for (char c : text.substr(1)) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_' && c != '-' && c != '.') {
      return base::Fail(base::Error("contains an unsupported character"));
    }
  }
  return {};
}

bool easyInputIsTerminal(const cli::Reader& in) { return cli::IsTerminal(in); }

base::Result<easyLocalIdentity> resolveEasyLocalIdentity() {
  easyIdentitySource source;
  source.Uid = ::getuid();
  source.SudoUser = environmentValue("SUDO_USER");
  source.AuthSock = environmentValue("SSH_AUTH_SOCK");
  source.LookupID = lookupAccount;
  source.LookupName = lookupAccountByName;
  return resolveEasyLocalIdentity(source);
}

// Decides whose account the SSH tools should act for. All system access goes through source, so
// the rules can be run with made-up accounts and environment values.
base::Result<easyLocalIdentity> resolveEasyLocalIdentity(const easyIdentitySource& source) {
  auto current = source.LookupID(source.Uid);
  if (!current) return base::Fail(current.error());
  const std::string sudoUser(base::TrimSpace(source.SudoUser.value_or("")));
  // SUDO_USER is an ordinary variable that anyone can set, so it counts only when the real uid is
  // 0. Uid 0 with SUDO_USER=deploy selects deploy's account; uid 1000 with the same value keeps
  // its own.
  const bool sudo = source.Uid == 0 && !sudoUser.empty() && sudoUser != "root";

  easyAccount account = *current;
  if (sudo) {
    // Checked before the lookup, so a malformed name never reaches the account database or the
    // identity.
    if (!validateEasySSHUser(sudoUser)) return base::Fail(base::Error("SUDO_USER is invalid"));
    auto invoking = source.LookupName(sudoUser);
    if (!invoking) return base::Fail(invoking.error());
    account = *invoking;
  }
  // The home directory becomes the base of the known_hosts path in the review, and a relative one
  // would depend on the working directory.
  if (account.Home.empty() || account.Home.front() != '/') {
    return base::Fail(base::Error("invoking user has no absolute home directory"));
  }
  easyLocalIdentity identity;
  identity.User = sudo ? sudoUser : current->Name;
  identity.Home = transactionlock::CleanPath(account.Home);
  identity.Sudo = sudo;
  // Records only that SSH_AUTH_SOCK is not blank; no connection to an agent is tried.
  identity.Agent = !base::TrimSpace(source.AuthSock.value_or("")).empty();
  return identity;
}

base::Result<std::vector<easyHostKey>> scanEasyHostKeys(const base::Context& ctx, easyCommandRunner& runner,
                                                        const easyTarget& target, const easyLocalIdentity& identity) {
  // The host is the last argument with no "--" before it, which relies on validateEasyHost never
  // returning text that starts with '-'. Asking for "ecdsa" can also bring back other curves,
  // which the parser drops.
  std::vector<std::string> args = {"-T", "5", "-p", std::to_string(target.Port), "-t", "ed25519,ecdsa", target.Host};
  auto ran = runner.Run(ctx, easyToolRequest(identity, "ssh-keyscan", std::move(args), kScanTimeout));
  if (!ran) {
    return base::Fail(base::Wrapf(ran.error(), "hub EASY: SSH host-key scan failed: {}", ran.error().Message()));
  }
  // ssh-keyscan's status says little (it exits 0 when nothing answered):
  // what counts is whether its output holds a usable key.
  auto keys = parseEasyHostKeys(ran->Stdout);
  if (!keys) {
    return base::Fail(
        base::Wrapf(keys.error(), "hub EASY: SSH host-key scan was unusable: {}", keys.error().Message()));
  }
  return keys;
}

// Takes untrusted scanner output and keeps only well-formed keys of the two supported algorithms.
// A bad line is skipped instead of failing the scan, so one odd reply does not hide a usable key;
// it is an error when no key is left.
base::Result<std::vector<easyHostKey>> parseEasyHostKeys(std::string_view output) {
  if (output.empty() || output.size() > kMaxScanOutput) {
    return base::Fail(base::Error("no bounded host-key response"));
  }
  std::vector<easyHostKey> keys;
  std::size_t start = 0;
  // When the last line has no newline, end becomes output.size() and start moves one past it,
  // which ends the loop. Output that does end in a newline gives one more, empty line, which is
  // skipped.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = base::TrimSpace(output.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;

    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // A usable line is exactly host, algorithm and base64 blob. The host field is not compared
    // with the target.
    if (fields.size() != 3) continue;
    const std::string_view algorithm = fields[1];
    if (algorithm != kEd25519 && algorithm != kEcdsaP256) continue;
    auto blob = base::DecodeBase64Std(fields[2]);
    // At least 8 bytes makes the 4-byte load below valid and keeps blob->size() - 4 from wrapping
    // around.
    if (!blob || blob->size() < 8 || blob->size() > kMaxKeyBlob) continue;
    // The blob names its own algorithm: a length-prefixed string first.
    const std::uint32_t nameLen = base::LoadBE32(blob->data());
    // For "ssh-ed25519" the blob has to begin with the bytes 00 00 00 0b and then those 11
    // characters. A line whose label disagrees with its key is dropped, so the algorithm shown to
    // the operator is the one inside the key.
    if (nameLen == 0 || nameLen > blob->size() - 4 || nameLen != algorithm.size()) continue;
    if (base::AsText(base::ByteView(*blob).subspan(4, nameLen)) != algorithm) continue;

    const auto digest = base::Sha256(*blob);
    // A SHA-256 digest is 32 bytes, or 44 base64 characters with one '='. Without the padding the
    // result has 7 + 43 = 50 characters, the form OpenSSH prints, so it can be compared character
    // by character.
    std::string fingerprint = "SHA256:" + base::EncodeBase64Std(digest);
    while (fingerprint.back() == '=') fingerprint.pop_back();
    // Equal blobs give equal fingerprints, so a key that is reported twice is listed once.
    if (std::any_of(keys.begin(), keys.end(), [&](const easyHostKey& k) { return k.Fingerprint == fingerprint; })) {
      continue;
    }
    keys.push_back(easyHostKey{std::string(algorithm), std::string(fields[2]), std::move(fingerprint)});
    if (keys.size() > kMaxHostKeys) return base::Fail(base::Error("too many host keys"));
  }
  if (keys.empty()) return base::Fail(base::Error("server offered neither Ed25519 nor ECDSA P-256"));
  // Ed25519 comes first and ties are ordered by fingerprint, so the listing does not depend on the
  // order in which replies arrived.
  std::sort(keys.begin(), keys.end(), [](const easyHostKey& a, const easyHostKey& b) {
    const bool aEd = a.Algorithm == kEd25519, bEd = b.Algorithm == kEd25519;
    if (aEd != bEd) return aEd;
    return a.Fingerprint < b.Fingerprint;
  });
  return keys;
}

// Shows every candidate and returns the one whose fingerprint was typed. There is one attempt; a
// mismatch ends the workflow before any pin is written.
base::Result<easyHostKey> confirmEasyHostKey(easyLineReader& reader, cli::Writer& out, std::string_view lang,
                                             const std::vector<easyHostKey>& keys) {
  std::string listing =
      isFarsi(lang) ? "اثر انگشت host key را از کنسول/پنل مستقل Kharej تطبیق دهید:\n"
                    : "Compare the SSH host-key fingerprint through an independent Kharej console/provider channel:\n";
  for (const auto& k : keys) listing += fmt::format("  {}  {}\n", k.Algorithm, k.Fingerprint);
  // A listing that cannot be shown fails at the prompt right after it.
  (void)out.Write(listing);

  auto answer = easyPrompt(reader, out, "Type the exact verified SHA256 fingerprint: ", "", 80);
  if (!answer) {
    return base::Fail(
        base::Wrapf(answer.error(), "hub EASY: read host-key confirmation: {}", answer.error().Message()));
  }
  for (const auto& k : keys) {
    // Case and the "SHA256:" prefix count; only surrounding blanks were removed by easyPrompt. The
    // 50-character fingerprint fits well within the limit of 80.
    if (k.Fingerprint == *answer) return k;
  }
  return base::Fail(base::Error("hub EASY: host-key fingerprint was not an exact match; no SSH command was run"));
}

// Builds a known_hosts entry. OpenSSH looks up a bare host for port 22 and "[host]:port"
// otherwise, so edge.example on port 2222 must be stored as "[edge.example]:2222" or the key would
// not be found.
std::string easyPinLine(const easyHostKey& key, const easyTarget& target) {
  std::string host = target.Port == 22 ? target.Host : fmt::format("[{}]:{}", target.Host, target.Port);
  return fmt::format("{} {} {}\n", host, key.Algorithm, key.Blob);
}

// Creates a new file holding just the confirmed key. On success the caller owns the file and must
// run Remove; on failure after creation the file is deleted here.
base::Result<easyPinnedFile> createEasyPinnedFile(const easyHostKey& key, const easyTarget& target) {
  auto tmp = temporaryDirectory();
  if (!tmp) return base::Fail(tmp.error());
  const std::string& dir = *tmp;
  std::string path;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.ok(); ++attempt) {
    auto random = base::RandomBytes(8);
    if (!random) return base::Fail(random.error());
    // Eight random bytes become 16 hex digits, so a name clash is unlikely and the loop rarely
    // needs a second round.
    path = dir + "/korvane-known-hosts-" + base::EncodeHex(*random);
    // O_EXCL makes the call fail if anything, even a symbolic link, already has this name, so an
    // existing file is never reused or overwritten.
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name clash is worth another try; other errors, such as a missing directory, would
    // repeat.
    if (!fd.ok() && errno != EEXIST) return base::Fail(base::SystemError("open", path, errno));
  }
  if (!fd.ok()) return base::Fail(base::SystemError("open", path, EEXIST));

  // Callers build the error, and with it read errno, before this body runs, so closing and
  // unlinking cannot change the reported cause.
  auto failAfterCreate = [&](base::Error err) -> base::Result<easyPinnedFile> {
    fd.reset();
    ::unlink(path.c_str());
    return base::Fail(std::move(err));
  };
  // The file holds only a public key, and ssh may read it as the operator's
  // own account through sudo.
  if (::fchmod(fd.get(), 0644) != 0) return failAfterCreate(base::SystemError("chmod", path, errno));
  const std::string line = easyPinLine(key, target);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 makes no progress and would loop forever, so it is reported as EIO.
    // Short writes simply continue with the rest of the line.
    if (n <= 0) return failAfterCreate(base::SystemError("write", path, n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return failAfterCreate(base::SystemError("sync", path, errno));
  if (fd.Close() != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::SystemError("close", path, err));
  }
  // The path is captured by value since the local variable is gone when Remove runs.
  return easyPinnedFile{path, [path] { ::unlink(path.c_str()); }};
}

base::Result<void> printEasyReview(cli::Writer& out, std::string_view lang, const easyTarget& target,
                                   const easyLocalIdentity& identity, const easyHostKey& key,
                                   const easyDiscovery& discovery) {
  const bool fa = isFarsi(lang);
  // Only printed, to tell the operator which file was left alone; it is not opened here.
  const std::string knownHosts = transactionlock::CleanPath(identity.Home + "/.ssh/known_hosts");
  std::string text = "\n";
  text += fa ? "مرور EASY (فقط dry-run)\n" : "EASY review (dry-run only)\n";
  text +=
      fmt::format(fmt::runtime(fa ? "هدف: {}@{}:{}\n" : "Target: {}@{}:{}\n"), target.User, target.Host, target.Port);
  text += fmt::format(fmt::runtime(fa ? "Host key پین شده: {} {}\n" : "Pinned host key: {} {}\n"), key.Algorithm,
                      key.Fingerprint);
  text += fmt::format(fmt::runtime(fa ? "سیستم: {} / {} / uid={}\n" : "System: {} / {} / uid={}\n"), discovery.Kernel,
                      discovery.Architecture, discovery.RemoteUID);
  text += fmt::format("systemctl: {}\n", discovery.Systemctl);
  text += fmt::format("nft: {}\n", discovery.NFT);
  text += fmt::format("korvane-edge: {}\n", discovery.KorvaneEdge);
  text += fmt::format(fmt::runtime(fa ? "هویت محلی SSH: {} (agent: {})\n" : "Local SSH identity: {} (agent: {})\n"),
                      identity.User, identity.Agent ? "true" : "false");
  text += fmt::format(fmt::runtime(fa ? "known_hosts بدون تغییر: {}\n" : "Persistent known_hosts unchanged: {}\n"),
                      knownHosts);
  text += "\n";
  // This text is fixed and not derived from the discovery result, so it has to be revised if a
  // step of the workflow starts to change the target.
  text +=
      fa ? "نتیجه: کشف خواندنی انجام شد. هیچ فایل Kharej، شبکه، فایروال، route، sysctl یا service تغییر نکرد. "
           "staging و راه اندازی خودکار هنوز در EASY پیاده سازی نشده است.\n"
         : "Result: read-only discovery completed. No Kharej file, network, firewall, route, sysctl, or service was "
           "changed. Staging and automatic setup are not implemented in EASY yet.\n";
  // The review is built as one string and written once, so this single check covers all of it. A
  // failed write is returned, unlike one in the manual instructions that follow.
  if (auto w = out.Write(text); !w) return base::Fail(w.error());
  writeEasyManualFallback(out, lang);
  return {};
}

void writeEasyManualFallback(cli::Writer& out, std::string_view lang) {
  (void)out.Write(isFarsi(lang)
                      ? "\nمسیر دستی pairing همچنان فعال است: در Hub از pair create با --out-file خصوصی و pair listen "
                        "استفاده کنید؛ فایل را فقط با کانال مدیریتی امن منتقل و در Edge با pair join --token-file مصرف "
                        "کنید. token یا محتوای bundle را در argv، environment یا log نگذارید.\n"
                      : "\nManual pairing remains available: use Hub pair create with a private --out-file plus pair "
                        "listen; transfer the file only through a protected admin channel, then consume it on Edge "
                        "with pair join --token-file. Never place the token or bundle contents in argv, environment, "
                        "or logs.\n");
}

}  // namespace korvane::app::hub
