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
#include "internal/app/installer/manifest.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/identity/identity.hpp"
#include "internal/platform/build_info.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::installer {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kToolTime{60s};
constexpr std::int64_t kManifestLimit = 65536;
constexpr std::string_view kBackupManifest = "backup.sha256";
// What a release signature covers besides the manifest: a signature made
// with the same key for anything else can never pass for a release.
constexpr std::string_view kSignedContext = "korvane release manifest v2\n";

mode_t modeOf(std::string_view rel) { return rel.starts_with("sbin/") ? 0755 : 0644; }
std::string installedPath(std::string_view rel) { return std::string(kPrefix) + "/" + std::string(rel); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The release key the operator placed, trusted only in a directory and file
// that only root can change.
base::Result<identity::PublicKey> releaseKey() {
  if (auto r = requireRootOnlyDirectory(kConfigDir); !r) return base::Fail(r.error());
  struct stat st {};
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
base::Result<std::vector<Staged>> stageGeneration(const std::string& fromDir,
                                                  const std::vector<ManifestEntry>& entries, std::string_view what) {
  std::vector<Staged> staged;
  for (const ManifestEntry& e : entries) {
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
// that replaces the previous one only once it is complete. `release` is the
// installed generation's, when it came from a signed release.
base::Result<std::size_t> keepBackup(const std::optional<ReleaseIdentity>& release) {
  const std::string dir(kBackupDir);
  const std::string next = dir + ".new";
  std::error_code ec;
  std::filesystem::remove_all(next, ec);
  if (ec) return base::Fail(base::Errorf("remove {}: {}", next, ec.message()));
  if (auto r = transactionlock::EnsurePrivateDirectory(next); !r) return base::Fail(r.error());
  Manifest kept{release, {}};
  std::vector<ManifestEntry>& entries = kept.Entries;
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
  if (auto r = writeFileAtomic(next + "/" + std::string(kBackupManifest), formatManifest(kept), 0600); !r) {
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

namespace {

// Where `path` does not keep others out, in words; empty when it does. The
// release directory and everything in it must be the signer's alone.
std::string notSignersAlone(const struct stat& st, uid_t signer) {
  if (st.st_uid != signer) return fmt::format("is owned by user {}, not by the signer (user {})", st.st_uid, signer);
  if ((st.st_mode & 022) != 0) return fmt::format("is writable by group or others (mode {:04o})", st.st_mode & 07777);
  return {};
}

base::Error notSignable(const std::string& path, std::string_view why) {
  return base::Errorf(
      "{} {}: a release is signed only where nobody else can change it (stage it in a private directory: mktemp -d); "
      "nothing was signed",
      path, why);
}

// `path` resolved as the kernel resolves it, into a path with no link in
// it. A symbolic link on the way must be root's or the signer's: whoever
// owns a link chooses where it leads, and so what would be signed.
base::Result<std::filesystem::path> resolveOwnLinks(const std::string& path, uid_t signer) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail(base::Errorf("the release directory {}: {}", path, ec.message()));
  std::vector<std::string> ahead;  // the components still to walk, the next one last
  auto walkInto = [&](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p.relative_path()) parts.push_back(c.string());
    ahead.insert(ahead.end(), parts.rbegin(), parts.rend());
  };
  walkInto(absolute);
  std::filesystem::path at = "/";
  for (int links = 0; !ahead.empty();) {
    const std::string c = std::move(ahead.back());
    ahead.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      at = at.parent_path();
      continue;
    }
    const std::filesystem::path next = at / c;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      return base::Fail(base::Errorf("the release directory {}: {}", path, std::strerror(errno)));
    }
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (st.st_uid != 0 && st.st_uid != signer) {
      return base::Fail(notSignable(next.string(), fmt::format("is a symbolic link owned by user {}", st.st_uid)));
    }
    const std::filesystem::path target = std::filesystem::read_symlink(next, ec);
    if (ec || ++links > 40) {
      return base::Fail(base::Errorf("the release directory {}: {}", path,
                                     ec ? ec.message() : std::string("too many levels of symbolic links")));
    }
    if (target.is_absolute()) at = "/";
    walkInto(target);
  }
  return at;
}

// The release directory as a path with no link in it, once nobody but the
// signer can change what will be signed: not a link on the way, not the
// directory, nothing in it, and no directory on the way to it (each is
// root's or the signer's, and writable by nobody else; a sticky root
// directory such as /tmp is allowed, as nobody else can rename or remove an
// entry the signer made there).
base::Result<std::string> signersOwnRelease(const std::string& releaseDir) {
  const uid_t signer = ::geteuid();
  auto refuse = [&](const std::string& path, const std::string& why) { return base::Fail(notSignable(path, why)); };
  auto resolved = resolveOwnLinks(releaseDir, signer);
  if (!resolved) return base::Fail(resolved.error());
  const std::filesystem::path dir = *resolved;
  std::error_code ec;
  std::filesystem::path onTheWay = dir.root_path();
  for (auto it = dir.begin(); it != dir.end(); ++it) {
    if (it != dir.begin()) onTheWay /= *it;
    if (onTheWay == dir) break;
    struct stat st {};
    if (::lstat(onTheWay.c_str(), &st) != 0) return refuse(onTheWay.string(), "cannot be examined");
    if (st.st_uid != 0 && st.st_uid != signer) {
      return refuse(onTheWay.string(), fmt::format("is on the way to the release and owned by user {}", st.st_uid));
    }
    if ((st.st_mode & 022) != 0 && !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0)) {
      return refuse(onTheWay.string(), "is on the way to the release and writable by group or others");
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(dir.string(), "is not a directory");
  if (auto why = notSignersAlone(st, signer); !why.empty()) return refuse(dir.string(), why);
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0) return refuse(path, "cannot be examined");
    if (S_ISLNK(st.st_mode)) return refuse(path, "is a symbolic link");
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return refuse(path, "is neither a file nor a directory");
    if (auto why = notSignersAlone(st, signer); !why.empty()) return refuse(path, why);
  }
  if (ec) return base::Fail(base::Errorf("read the release directory {}: {}", dir.string(), ec.message()));
  return dir.string();
}

// The release the installed generation came from, if it came from one.
base::Result<std::optional<ReleaseIdentity>> installedRelease() {
  const std::string path(kInstalledManifest);
  auto text = common::ReadOwnPrivateBounded(path, kManifestLimit);
  if (!text && base::Is(text.error(), common::ErrNotExist)) return std::optional<ReleaseIdentity>();
  if (!text) return base::Fail(text.error());
  auto manifest = parseManifest(*text, path);
  if (!manifest) return base::Fail(manifest.error());
  return manifest->Release;
}

// Records what is installed now; without a release the record goes.
base::Result<void> recordInstalled(const Manifest& manifest) {
  const std::string path(kInstalledManifest);
  if (manifest.Release) return writeFileAtomic(path, formatManifest(manifest), 0600);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Errorf("remove {}: {}", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace

base::Result<void> signRelease(Console& con, const std::string& releaseDir, const std::string& keyFile,
                               std::int64_t number) {
  auto dir = signersOwnRelease(releaseDir);
  if (!dir) return base::Fail(dir.error());
  auto key = identity::Load(keyFile);
  if (!key) return base::Fail(base::Wrapf(key.error(), "read the release signing key: {}", key.error()));
  Manifest manifest{ReleaseIdentity{number, platform::kVersion}, {}};
  for (const std::string& rel : installableFiles()) {
    const std::string path = *dir + "/" + rel;
    if (!exists(path)) continue;
    auto hash = fileSha256(path);
    if (!hash) return base::Fail(hash.error());
    manifest.Entries.push_back({rel, *hash});
  }
  if (manifest.Entries.empty()) {
    return base::Fail(base::Errorf("{} holds no korvane file (make it with cmake --install <build> --prefix {})",
                                   *dir, *dir));
  }
  const std::string text = formatManifest(manifest);
  const auto signature = key->Sign(std::string(kSignedContext) + text);
  const std::string manifestPath = *dir + "/" + std::string(kReleaseManifest);
  const std::string signaturePath = *dir + "/" + std::string(kReleaseSignature);
  if (auto r = writeFileAtomic(manifestPath, text, 0644); !r) return r;
  if (auto r = writeFileAtomic(signaturePath, base::EncodeHex(signature) + "\n", 0644); !r) return r;
  con.Step(fmt::format("Signed {} of {} with key {}: these {} files", describeRelease(*manifest.Release), *dir,
                       key->PublicHash(), manifest.Entries.size()));
  for (const ManifestEntry& e : manifest.Entries) con.Detail(e.Sha256 + "  " + e.Rel);
  con.Detail("manifest " + manifestPath);
  con.Detail("signature " + signaturePath);
  return {};
}

base::Result<ReleaseIdentity> updateFromRelease(const base::Context& ctx, Console& con, std::string_view role,
                                                const std::string& releaseDir) {
  con.Step("Checking the release key " + std::string(kReleaseKey) + " and systemd");
  if (auto r = requireRoot("korvane-install"); !r) return base::Fail(r.error());
  if (auto r = requireRunningSystemd("korvane-install --update"); !r) return base::Fail(r.error());
  auto systemctl = trustedSystemctl();
  if (!systemctl) return base::Fail(unchanged(systemctl.error()));
  auto lock = lockReleases(con);
  if (!lock) return base::Fail(unchanged(lock.error()));
  auto key = releaseKey();
  if (!key) return base::Fail(unchanged(key.error()));
  con.Detail("release key " + identity::PublicKeyHash(*key));

  const std::string manifestPath = releaseDir + "/" + std::string(kReleaseManifest);
  con.Step("Verifying the signature of " + manifestPath);
  auto manifestText = common::ReadRegularBounded(manifestPath, kManifestLimit);
  if (!manifestText) return base::Fail(unchanged(manifestText.error()));
  auto signatureText = common::ReadRegularBounded(releaseDir + "/" + std::string(kReleaseSignature), 1024);
  if (!signatureText) return base::Fail(unchanged(signatureText.error()));
  auto signature = base::DecodeHex(base::TrimSpace(*signatureText));
  const std::string signed_ = std::string(kSignedContext) + *manifestText;
  if (!signature || !identity::VerifyEd25519(*key, base::AsBytes(signed_), *signature)) {
    return base::Fail(base::Errorf(
        "the release's manifest is not signed by the release key {}; nothing was changed", kReleaseKey));
  }
  auto manifest = parseManifest(*manifestText, manifestPath);
  if (!manifest) return base::Fail(unchanged(manifest.error()));
  if (!manifest->Release) {
    return base::Fail(base::Errorf("{} names no release number (sign the release with --release-number); nothing was "
                                   "changed",
                                   manifestPath));
  }
  const ReleaseIdentity release = *manifest->Release;

  // A release replays no older one, and replaces the whole generation: a
  // partial one would leave programs of two releases side by side.
  auto installed = installedRelease();
  if (!installed) {
    return base::Fail(base::Wrapf(installed.error(), "the record of the installed release: {}; nothing was changed",
                                  installed.error()));
  }
  if (*installed && release.Number <= (*installed)->Number) {
    return base::Fail(base::Errorf(
        "{} is not newer than the installed {}: an update only moves to a higher release number (korvane-install "
        "--role {} --rollback is the way back); nothing was changed",
        describeRelease(release), describeRelease(**installed), role));
  }
  for (const std::string& rel : installableFiles()) {
    const bool named = std::any_of(manifest->Entries.begin(), manifest->Entries.end(),
                                   [&](const ManifestEntry& e) { return e.Rel == rel; });
    if (!named && exists(installedPath(rel))) {
      return base::Fail(base::Errorf(
          "{} does not name the installed file {}: a release replaces every installed korvane file; nothing was "
          "changed",
          manifestPath, rel));
    }
  }
  con.Step(*installed ? fmt::format("Updating from the installed {} to {}", describeRelease(**installed),
                                    describeRelease(release))
                      : fmt::format("Updating to {} (the installed generation has no release recorded)",
                                    describeRelease(release)));

  con.Step(fmt::format("Copying the release's {} files beside their places and checking each against the manifest",
                       manifest->Entries.size()));
  auto staged = stageGeneration(releaseDir, manifest->Entries, "the release's");
  if (!staged) return base::Fail(unchanged(staged.error()));

  con.Step("Keeping the installed generation as the backup " + std::string(kBackupDir));
  auto kept = keepBackup(*installed);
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
  if (auto r = recordInstalled(*manifest); !r) return base::Fail(base::Errorf("{}; {}", r.error().Message(), rollback));
  if (auto r = restartServe(ctx, con, role, *systemctl, rollback); !r) return base::Fail(r.error());
  return release;
}

base::Result<void> rollBackToBackup(const base::Context& ctx, Console& con, std::string_view role) {
  con.Step("Checking systemd");
  if (auto r = requireRoot("korvane-install"); !r) return r;
  if (auto r = requireRunningSystemd("korvane-install --rollback"); !r) return r;
  auto systemctl = trustedSystemctl();
  if (!systemctl) return base::Fail(unchanged(systemctl.error()));
  auto lock = lockReleases(con);
  if (!lock) return base::Fail(unchanged(lock.error()));

  const std::string dir(kBackupDir);
  const std::string manifestPath = dir + "/" + std::string(kBackupManifest);
  con.Step("Checking the backup generation " + dir + " against its manifest");
  auto manifestText = common::ReadOwnPrivateBounded(manifestPath, kManifestLimit);
  if (!manifestText && base::Is(manifestText.error(), common::ErrNotExist)) {
    return base::Fail(base::Errorf("there is no backup generation ({} is missing): korvane-install --update keeps one",
                                   manifestPath));
  }
  if (!manifestText) return base::Fail(unchanged(manifestText.error()));
  auto manifest = parseManifest(*manifestText, manifestPath);
  if (!manifest) return base::Fail(unchanged(manifest.error()));
  const std::vector<ManifestEntry>& entries = manifest->Entries;
  auto staged = stageGeneration(dir, entries, "the backup generation's");
  if (!staged) return base::Fail(unchanged(staged.error()));

  con.Step(fmt::format("Putting the backup generation's {} files in place under {}", staged->size(), kPrefix));
  con.Detail(manifest->Release ? "the backup is " + describeRelease(*manifest->Release)
                               : std::string("the backup has no release recorded"));
  const std::string again = fmt::format("the backup generation is kept: run korvane-install --role {} --rollback again",
                                        role);
  if (auto r = placeGeneration(*staged); !r) return base::Fail(base::Errorf("{}; {}", r.error().Message(), again));
  // The backup names every korvane file that was installed then: one added
  // by the update since is not part of that generation.
  for (const std::string& rel : installableFiles()) {
    const bool kept =
        std::any_of(entries.begin(), entries.end(), [&](const ManifestEntry& e) { return e.Rel == rel; });
    const std::string path = installedPath(rel);
    if (kept || !exists(path)) continue;
    con.Detail("removing " + path + ", which the backup generation did not have");
    if (::unlink(path.c_str()) != 0) {
      return base::Fail(base::Errorf("remove {}: {}; {}", path, std::strerror(errno), again));
    }
  }
  if (auto r = recordInstalled(*manifest); !r) return base::Fail(base::Errorf("{}; {}", r.error().Message(), again));
  return restartServe(ctx, con, role, *systemctl, again);
}

}  // namespace korvane::app::installer
