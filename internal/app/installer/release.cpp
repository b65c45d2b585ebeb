#include "internal/app/installer/release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "internal/app/common/private_files.hpp"
#include "internal/app/installer/files.hpp"
#include "internal/app/installer/layout.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/identity/identity.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::installer {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kToolTime{60s};
constexpr std::int64_t kManifestLimit = 65536;
constexpr std::string_view kBackupManifest = "backup.sha256";
// What a release signature covers besides the manifest: a signature made
// with the same key for anything else can never pass for a release.
constexpr std::string_view kSignedContext = "korvane release manifest v1\n";

// One file of a generation: its path under the prefix and its SHA-256.
struct Entry {
  std::string Rel;
  std::string Sha256;
};

// Every file cmake --install writes, relative to the prefix, in a fixed order.
std::vector<std::string> installableFiles() {
  std::vector<std::string> all;
  for (std::string_view p : kPrograms) all.push_back("sbin/" + std::string(p));
  for (std::string_view u : kUnitFiles) all.push_back("lib/systemd/system/" + std::string(u));
  for (std::string_view role : {"edge", "hub"}) all.push_back("share/korvane/examples/" + std::string(role) + ".toml");
  return all;
}

mode_t modeOf(std::string_view rel) { return rel.starts_with("sbin/") ? 0755 : 0644; }
std::string installedPath(std::string_view rel) { return std::string(kPrefix) + "/" + std::string(rel); }

// The sha256sum format ("<hex>  <path>" lines), so that `sha256sum -c` reads it too.
std::string formatManifest(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) text += e.Sha256 + "  " + e.Rel + "\n";
  return text;
}

base::Result<std::vector<Entry>> parseManifest(std::string_view text, std::string_view path) {
  const auto known = installableFiles();
  std::vector<Entry> entries;
  std::set<std::string> seen;
  if (!text.empty() && !text.ends_with('\n')) return base::Fail(base::Errorf("{}: the last line is cut short", path));
  std::size_t line = 0;
  while (!text.empty()) {
    ++line;
    const auto end = text.find('\n');
    const std::string_view l = text.substr(0, end);
    text.remove_prefix(end + 1);
    Entry e{std::string(l.size() > 66 ? l.substr(66) : ""), std::string(l.substr(0, 64))};
    if (l.size() <= 66 || l.substr(64, 2) != "  " || !firewall::isLowerHex64(e.Sha256) ||
        std::find(known.begin(), known.end(), e.Rel) == known.end() || !seen.insert(e.Rel).second) {
      return base::Fail(base::Errorf("{} line {}: not \"<sha256>  <file>\" of a korvane file named once", path, line));
    }
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return base::Fail(base::Errorf("{} names no file", path));
  return entries;
}

// The release key the operator placed, trusted only in a directory and file
// that only root can change.
base::Result<identity::PublicKey> releaseKey() {
  struct stat st {};
  if (::lstat(std::string(kConfigDir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return base::Fail(base::Errorf("{} is not a root-owned directory that only root can change", kConfigDir));
  }
  if (::lstat(std::string(kReleaseKey).c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(base::Errorf(
        "there is no release key {}: put the public key of the release signing key there (root-owned, mode 0644)",
        kReleaseKey));
  }
  auto path = trustedFile(kReleaseKey);
  if (!path) return base::Fail(path.error());
  auto pem = common::ReadRegularBounded(*path, kManifestLimit);
  if (!pem) return base::Fail(pem.error());
  auto key = identity::ParsePublicPEM(*pem);
  if (!key) return base::Fail(base::Wrapf(key.error(), "{}: {}", kReleaseKey, key.error()));
  return *key;
}

// Only an installer holding the release lock stages files under the prefix:
// a staged copy found there was left by one that was killed.
void removeStaleStaged(Console& con) {
  for (std::string_view dir : {kProgramDir, kUnitDir, kExampleDir}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(dir), ec)) {
      if (!entry.path().filename().string().starts_with(kStagedPrefix)) continue;
      con.Detail("removing " + entry.path().string() + ", left by an installer that was stopped while copying it");
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

void discardAll(const std::vector<Staged>& staged) {
  for (const Staged& s : staged) discardStaged(s);
}

// Copies every file of a generation from `fromDir` beside its installed
// place; each copy must hash as the manifest says. On failure nothing stays.
base::Result<std::vector<Staged>> stageGeneration(const std::string& fromDir, const std::vector<Entry>& entries,
                                                  std::string_view what) {
  std::vector<Staged> staged;
  for (const Entry& e : entries) {
    const std::string target = installedPath(e.Rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    auto s = stageCopy(fromDir + "/" + e.Rel, target, modeOf(e.Rel));
    if (!s) {
      discardAll(staged);
      return base::Fail(base::Wrapf(s.error(), "{} file {}: {}", what, e.Rel, s.error()));
    }
    staged.push_back(*s);
    if (!base::ConstantTimeEqual(s->Sha256, e.Sha256)) {
      discardAll(staged);
      return base::Fail(base::Errorf("{} file {} does not match its manifest (SHA-256 {}, the manifest says {})",
                                     what, e.Rel, s->Sha256, e.Sha256));
    }
  }
  return staged;
}

base::Result<void> placeGeneration(const std::vector<Staged>& staged) {
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (auto r = placeStaged(staged[i], true); !r) {
      discardAll(std::vector<Staged>(staged.begin() + static_cast<std::ptrdiff_t>(i) + 1, staged.end()));
      return r;
    }
  }
  return {};
}

// The installed generation copied, with its manifest, into a fresh backup
// that replaces the previous one only once it is complete.
base::Result<std::size_t> keepBackup() {
  const std::string dir(kBackupDir);
  const std::string next = dir + ".new";
  std::error_code ec;
  std::filesystem::remove_all(next, ec);
  if (ec) return base::Fail(base::Errorf("remove {}: {}", next, ec.message()));
  if (auto r = transactionlock::EnsurePrivateDirectory(next); !r) return base::Fail(r.error());
  std::vector<Entry> entries;
  for (const std::string& rel : installableFiles()) {
    const std::string from = installedPath(rel);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) continue;
    const std::string to = next + "/" + rel;
    if (auto r = transactionlock::EnsurePrivateDirectory(std::filesystem::path(to).parent_path().string()); !r) {
      return base::Fail(r.error());
    }
    auto s = stageCopy(from, to, modeOf(rel));
    if (!s) return base::Fail(s.error());
    if (auto r = placeStaged(*s, true); !r) return base::Fail(r.error());
    entries.push_back({rel, s->Sha256});
  }
  if (entries.empty()) return base::Fail(base::Errorf("nothing of korvane is installed under {} to keep", kPrefix));
  if (auto r = writeFileAtomic(next + "/" + std::string(kBackupManifest), formatManifest(entries), 0600); !r) {
    return base::Fail(r.error());
  }
  // One atomic step from the old backup to the new: a kill at any point
  // leaves one complete backup in place.
  if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0 &&
      (errno != ENOENT || ::rename(next.c_str(), dir.c_str()) != 0)) {
    return base::Fail(base::Errorf("put {} in place of {}: {}", next, dir, std::strerror(errno)));
  }
  std::filesystem::remove_all(next, ec);
  return entries.size();
}

base::Result<void> restartServe(const base::Context& ctx, Console& con, std::string_view role,
                                const std::string& systemctl, std::string_view afterFailure) {
  const std::string unit = serveUnit(role);
  auto fail = [&](const base::Error& e) { return base::Fail(base::Errorf("{}; {}", e.Message(), afterFailure)); };
  con.Step("Reloading systemd's unit files");
  if (auto r = runChecked(ctx, systemctl, {"daemon-reload"}, kToolTime); !r) return fail(r.error());
  con.Step("Restarting " + unit);
  if (auto r = runChecked(ctx, systemctl, {"restart", unit}, kToolTime); !r) return fail(r.error());
  con.Step("Checking that " + unit + " is active");
  auto active = runProgram(ctx, systemctl, {"is-active", "--quiet", unit}, kToolTime);
  if (!active || !active->Succeeded()) {
    return fail(base::Errorf("{} is not active; see journalctl -u {}", unit, unit));
  }
  return {};
}

base::Result<transactionlock::Lock> lockReleases(Console& con) {
  auto held = transactionlock::Acquire(kReleaseLock);
  if (!held && base::Is(held.error(), transactionlock::ErrTransactionActive)) {
    return base::Fail(base::Error("another korvane-install is updating or rolling back this host"));
  }
  if (!held) return base::Fail(base::Wrapf(held.error(), "lock the installed generation: {}", held.error()));
  removeStaleStaged(con);
  return std::move(*held);
}

base::Error unchanged(const base::Error& e) { return base::Wrapf(e, "{}; nothing was changed", e); }

}  // namespace

base::Result<void> newReleaseKey(Console& con, const std::string& keyFile) {
  struct stat st {};
  if (::lstat(keyFile.c_str(), &st) == 0 || errno != ENOENT) {
    return base::Fail(base::Errorf("{} exists already; it was left as it is", keyFile));
  }
  const std::string publicFile = keyFile + ".pub";
  auto key = identity::Generate(keyFile, publicFile);
  if (!key) return base::Fail(key.error());
  con.Step(fmt::format("Made the release signing key {} and its public key {} (key hash {})", keyFile, publicFile,
                       key->PublicHash()));
  con.Detail(fmt::format("keep {} off the hosts; put {} at {} (root-owned, mode 0644) on every host", keyFile,
                         publicFile, kReleaseKey));
  return {};
}

base::Result<void> signRelease(Console& con, const std::string& releaseDir, const std::string& keyFile) {
  auto key = identity::Load(keyFile);
  if (!key) return base::Fail(base::Wrapf(key.error(), "read the release signing key: {}", key.error()));
  std::vector<Entry> entries;
  for (const std::string& rel : installableFiles()) {
    const std::string path = releaseDir + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto hash = fileSha256(path);
    if (!hash) return base::Fail(hash.error());
    entries.push_back({rel, *hash});
  }
  if (entries.empty()) {
    return base::Fail(base::Errorf("{} holds no korvane file (make it with cmake --install <build> --prefix {})",
                                   releaseDir, releaseDir));
  }
  const std::string manifest = formatManifest(entries);
  const auto signature = key->Sign(std::string(kSignedContext) + manifest);
  const std::string manifestPath = releaseDir + "/" + std::string(kReleaseManifest);
  const std::string signaturePath = releaseDir + "/" + std::string(kReleaseSignature);
  if (auto r = writeFileAtomic(manifestPath, manifest, 0644); !r) return r;
  if (auto r = writeFileAtomic(signaturePath, base::EncodeHex(signature) + "\n", 0644); !r) return r;
  con.Step(fmt::format("Signed the {} files of {} with key {}", entries.size(), releaseDir, key->PublicHash()));
  con.Detail("manifest " + manifestPath);
  con.Detail("signature " + signaturePath);
  return {};
}

base::Result<void> updateFromRelease(const base::Context& ctx, Console& con, std::string_view role,
                                     const std::string& releaseDir) {
  con.Step("Checking the release key " + std::string(kReleaseKey) + " and systemd");
  if (auto r = requireRoot("korvane-install"); !r) return r;
  auto systemctl = trustedSystemctl();
  if (!systemctl) return base::Fail(unchanged(systemctl.error()));
  auto lock = lockReleases(con);
  if (!lock) return base::Fail(unchanged(lock.error()));
  auto key = releaseKey();
  if (!key) return base::Fail(unchanged(key.error()));
  con.Detail("release key " + identity::PublicKeyHash(*key));

  const std::string manifestPath = releaseDir + "/" + std::string(kReleaseManifest);
  con.Step("Verifying the signature of " + manifestPath);
  auto manifest = common::ReadRegularBounded(manifestPath, kManifestLimit);
  if (!manifest) return base::Fail(unchanged(manifest.error()));
  auto signatureText = common::ReadRegularBounded(releaseDir + "/" + std::string(kReleaseSignature), 1024);
  if (!signatureText) return base::Fail(unchanged(signatureText.error()));
  auto signature = base::DecodeHex(base::TrimSpace(*signatureText));
  const std::string signed_ = std::string(kSignedContext) + *manifest;
  if (!signature || !identity::VerifyEd25519(*key, base::AsBytes(signed_), *signature)) {
    return base::Fail(base::Errorf(
        "the release's manifest is not signed by the release key {}; nothing was changed", kReleaseKey));
  }
  auto entries = parseManifest(*manifest, manifestPath);
  if (!entries) return base::Fail(unchanged(entries.error()));

  con.Step(fmt::format("Copying the release's {} files beside their places and checking each against the manifest",
                       entries->size()));
  auto staged = stageGeneration(releaseDir, *entries, "the release's");
  if (!staged) return base::Fail(unchanged(staged.error()));

  con.Step("Keeping the installed generation as the backup " + std::string(kBackupDir));
  auto kept = keepBackup();
  if (!kept) {
    discardAll(*staged);
    return base::Fail(
        base::Wrapf(kept.error(), "keep the installed generation: {}; nothing was changed", kept.error()));
  }
  con.Detail(fmt::format("{} files and their manifest {}/{}", *kept, kBackupDir, kBackupManifest));

  const std::string rollback =
      fmt::format("korvane-install --role {} --rollback puts the backup generation back", role);
  con.Step("Putting the release in place under " + std::string(kPrefix));
  if (auto r = placeGeneration(*staged); !r) return base::Fail(base::Errorf("{}; {}", r.error().Message(), rollback));
  return restartServe(ctx, con, role, *systemctl, rollback);
}

base::Result<void> rollBackToBackup(const base::Context& ctx, Console& con, std::string_view role) {
  con.Step("Checking systemd");
  if (auto r = requireRoot("korvane-install"); !r) return r;
  auto systemctl = trustedSystemctl();
  if (!systemctl) return base::Fail(unchanged(systemctl.error()));
  auto lock = lockReleases(con);
  if (!lock) return base::Fail(unchanged(lock.error()));

  const std::string dir(kBackupDir);
  const std::string manifestPath = dir + "/" + std::string(kBackupManifest);
  con.Step("Checking the backup generation " + dir + " against its manifest");
  auto manifest = common::ReadOwnPrivateBounded(manifestPath, kManifestLimit);
  if (!manifest && base::Is(manifest.error(), common::ErrNotExist)) {
    return base::Fail(base::Errorf("there is no backup generation ({} is missing): korvane-install --update keeps one",
                                   manifestPath));
  }
  if (!manifest) return base::Fail(unchanged(manifest.error()));
  auto entries = parseManifest(*manifest, manifestPath);
  if (!entries) return base::Fail(unchanged(entries.error()));
  auto staged = stageGeneration(dir, *entries, "the backup generation's");
  if (!staged) return base::Fail(unchanged(staged.error()));

  con.Step(fmt::format("Putting the backup generation's {} files in place under {}", staged->size(), kPrefix));
  const std::string again = fmt::format("the backup generation is kept: run korvane-install --role {} --rollback again",
                                        role);
  if (auto r = placeGeneration(*staged); !r) return base::Fail(base::Errorf("{}; {}", r.error().Message(), again));
  // The backup names every korvane file that was installed then: one added
  // by the update since is not part of that generation.
  for (const std::string& rel : installableFiles()) {
    const bool kept = std::any_of(entries->begin(), entries->end(), [&](const Entry& e) { return e.Rel == rel; });
    const std::string path = installedPath(rel);
    struct stat st {};
    if (kept || ::lstat(path.c_str(), &st) != 0) continue;
    con.Detail("removing " + path + ", which the backup generation did not have");
    if (::unlink(path.c_str()) != 0) {
      return base::Fail(base::Errorf("remove {}: {}; {}", path, std::strerror(errno), again));
    }
  }
  return restartServe(ctx, con, role, *systemctl, again);
}

}  // namespace korvane::app::installer
