/*
 * Keeps each artifact of a transaction as one private file in the state directory, written once
 * and never replaced. Path turns a transaction ID and an allowlisted kind into a file name, and
 * PersistExact publishes the bytes under it through a synced temporary file, treating a repeat
 * with equal bytes as success and different bytes as a conflict. PersistLocked does the same under
 * the journal lock after sweeping leftover temporaries. LoadExact and LoadOptional read the files
 * back and differ only in how they report a missing one.
 */
#include "internal/app/sixfourstate/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "internal/app/common/private_files.hpp"
#include "internal/app/sixfourstate/journal.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/sixfour/values.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::sixfourstate {

// A sentinel to be matched with base::Is, since PersistExact returns it wrapped with the kind
// added to the message.
const base::Error ErrPhaseArtifactConflict("sixfour phase artifact conflicts with durable state");

namespace testing {
// Called when the temporary file is complete and closed but not yet under its final name, the
// window in which another writer can win or a crash leaves a temporary behind. Null means no call.
void (*beforePublishHook)() = nullptr;
}  // namespace testing

namespace {

using base::UniqueFd;

// An artifact's temporary file is "." + its name + "." + random hex + ".tmp",
// so the temporaries of a role begin with "." + the role's artifact prefix.
constexpr std::string_view kTemporarySuffix = ".tmp";
// Has to stay in step with the name built in Store::Path; if only one of them changed, the sweep
// would no longer find its leftovers.
std::string temporaryPrefix(std::string_view role) { return ".korvane-6to4-" + std::string(role) + "-"; }

constexpr std::array<std::string_view, 9> kKinds = {kTokenA, kTokenB, kTokenC, kTokenD, kFinalReceipt,
                                                    kClaimsA, kClaimsB, kClaimsC, kClaimsD};

// Writers of one artifact inside one process take turns; the stripe is
// chosen by the artifact's path, so different artifacts rarely wait.
std::mutex& stripeFor(std::string_view path) {
  static std::array<std::mutex, 64> stripes;
  // The low six bits of the first digest byte pick one of 64 locks: a byte of 197 gives 197 & 63 =
  // 5. Two paths may share a lock, which costs waiting but no correctness.
  return stripes[base::Sha256(base::AsBytes(path))[0] & 63];
}

// A write may take only part of the bytes, so the loop goes on with the rest: if 4 of 10 are
// taken, 6 remain. A result of zero is an error, as retrying it could loop forever.
base::Result<void> writeAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("write", what, errno));
    }
    if (n == 0) return base::Fail(base::ErrShortWrite);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Publishes `name` atomically without ever replacing an entry: a private,
// synced temporary file renamed into place with RENAME_NOREPLACE (or linked,
// where the file system has no such rename), then the directory synced. A
// crash at any point leaves either no artifact or the whole one, never a
// partial file under the artifact's name. An existing entry fails with
// ErrExist as the cause.
base::Result<void> publishArtifact(std::string_view root, const std::string& name, std::string_view bytes) {
  auto dir = openStateRoot(root);
  if (!dir) return base::Fail(dir.error());
  auto suffix = base::RandomBytes(12);
  if (!suffix) return base::Fail(suffix.error());
  // Twelve random bytes give 24 hex digits, so writers of the same artifact do not meet on one
  // temporary name.
  const std::string tmp = "." + name + "." + base::EncodeHex(*suffix) + std::string(kTemporarySuffix);

  // O_EXCL insists on a new file and so never opens an existing entry or follows a link planted
  // under that name.
  UniqueFd fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return base::Fail(base::SystemError("create", tmp, errno));
  // Closes and removes the temporary file, then passes on the error it was given. That error is
  // built from errno before the cleanup calls can change it.
  auto abandon = [&](base::Error err) {
    fd.reset();
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return base::Fail(std::move(err));
  };
  // The mode given to openat is reduced by the umask, so the exact mode is set again here.
  if (::fchmod(fd.get(), 0600) != 0) return abandon(base::SystemError("chmod", tmp, errno));
  if (auto ok = writeAll(fd.get(), bytes, tmp); !ok) return abandon(ok.error());
  // The contents must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete data.
  if (::fsync(fd.get()) != 0) return abandon(base::SystemError("sync", tmp, errno));
  if (fd.Close() != 0) return abandon(base::SystemError("close", tmp, errno));
  if (testing::beforePublishHook != nullptr) testing::beforePublishHook();

  if (::renameat2(dir->get(), tmp.c_str(), dir->get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    const int renameErr = errno;
    // Only errors that mean the rename flag is unsupported lead to the link. An existing entry,
    // EEXIST, ends here and becomes the cause the caller sees.
    if (renameErr != EINVAL && renameErr != ENOSYS) return abandon(base::SystemError("rename", name, renameErr));
    // No exclusive rename on this file system: a hard link is just as exclusive.
    if (::linkat(dir->get(), tmp.c_str(), dir->get(), name.c_str(), 0) != 0) {
      return abandon(base::SystemError("link", name, errno));
    }
    ::unlinkat(dir->get(), tmp.c_str(), 0);
  }
  // The new name is an entry of the directory, so it survives a crash reliably only after the
  // directory itself is synced.
  if (::fsync(dir->get()) != 0) return base::Fail(base::SystemError("sync", root, errno));
  return {};
}

}  // namespace

// Goes by name alone and cannot tell a leftover from a temporary still being written, so it
// belongs under the lock, as in PersistLocked.
base::Result<void> sweepTemporaries(std::string_view root, std::string_view role) {
  auto dir = openStateRoot(root);
  if (!dir) return base::Fail(dir.error());
  // Listed first, removed after: removal must not disturb the listing.
  int listfd = ::dup(dir->get());
  if (listfd < 0) return base::Fail(base::SystemError("dup", root, errno));
  // The stream takes over the duplicate and closedir closes it, while the original descriptor
  // stays open for the removals and the sync.
  DIR* list = ::fdopendir(listfd);
  if (list == nullptr) {
    const int err = errno;
    ::close(listfd);
    return base::Fail(base::SystemError("opendir", root, err));
  }
  const std::string prefix = temporaryPrefix(role);
  std::vector<std::string> leftovers;
  while (auto* e = ::readdir(list)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix) && n.ends_with(kTemporarySuffix)) leftovers.emplace_back(n);
  }
  ::closedir(list);
  for (const auto& name : leftovers) {
    // A file that is already gone is what the sweep wants, so ENOENT does not count as a failure.
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(base::SystemError("remove", name, errno));
    }
  }
  if (!leftovers.empty() && ::fsync(dir->get()) != 0) return base::Fail(base::SystemError("sync", root, errno));
  return {};
}

std::string bytesHash(std::string_view bytes) { return base::Sha256Hex(bytes); }

base::Result<Store> Store::New(const config::Config& cfg, TrustAnchor anchor) {
  if (auto ok = cfg.Validate(); !ok) return base::Fail(base::WrapPrefix("sixfour phase store: config is not verified", ok.error()));
  const std::string& dir = cfg.Node.StateDir;
  // Path later requires every artifact path to equal its cleaned form, so a root with a part such
  // as ".." is refused here at once.
  if (!dir.starts_with('/') || transactionlock::CleanPath(dir) != dir) {
    return base::Fail(base::Error("sixfour phase store: state directory must be absolute and canonical"));
  }
  if (auto ok = validateStateRoot(dir); !ok) {
    return base::Fail(base::WrapPrefix("sixfour phase store: invalid private state directory", ok.error()));
  }
  std::string role;
  if (cfg.Node.Role == "iran") {
    role = kRoleHub;
  } else if (cfg.Node.Role == "kharej") {
    role = kRoleEdge;
  } else {
    return base::Fail(base::Error("sixfour phase store: unsupported node role"));
  }
  // Both roles need the Hub key hash, but only the edge must also know its own. A hub's edge hash
  // is not checked and is cleared below.
  if (!sixfour::validHash(anchor.HubKeyHash) || (role == kRoleEdge && !sixfour::validHash(anchor.EdgeKeyHash))) {
    return base::Fail(base::Error("sixfour phase store: trusted node keys are invalid"));
  }
  if (role == kRoleHub) anchor.EdgeKeyHash.clear();
  return Store(dir, std::move(role), std::move(anchor));
}

base::Result<std::string> Store::Path(std::string_view txid, std::string_view kind) const {
  if (root_.empty() || (role_ != kRoleHub && role_ != kRoleEdge)) {
    return base::Fail(base::Error("sixfour phase store: unavailable store"));
  }
  // The ID and the kind become parts of a file name, so both are checked before they are joined
  // into one.
  if (!sixfour::validTXID(txid)) return base::Fail(base::Error("sixfour phase store: transaction ID is not canonical"));
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) {
    return base::Fail(base::Error("sixfour phase store: artifact kind is not allowlisted"));
  }
  const std::string name = "korvane-6to4-" + role_ + "-" + std::string(txid) + "-" + std::string(kind) + ".artifact";
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return base::Fail(base::Error("sixfour phase store: derived artifact name is invalid"));
  }
  const std::string path = root_ + "/" + name;
  // Looks at the finished path as well: it must be in cleaned form and lie directly in the root,
  // whatever the earlier checks let through.
  if (transactionlock::CleanPath(path) != path || transactionlock::ParentPath(path) != root_) {
    return base::Fail(base::Error("sixfour phase store: derived artifact path escaped the state directory"));
  }
  return path;
}

base::Result<std::string> Store::PersistExact(std::string_view txid, std::string_view kind,
                                              std::string_view bytes) const {
  auto path = Path(txid, kind);
  if (!path) return path;
  // The size limit is the one used for reading, so whatever is stored here can be loaded again.
  if (bytes.empty() || bytes.size() > kMaxArtifactBytes) {
    return base::Fail(base::Error("sixfour phase store: artifact has an invalid size"));
  }
  std::lock_guard<std::mutex> stripe(stripeFor(*path));
  const std::string name = path->substr(root_.size() + 1);
  auto written = publishArtifact(root_, name, bytes);
  // Any failure leads to the comparison below, not only an existing entry. If the file cannot be
  // read either, the write error stays the cause and the read error is added to the text.
  if (written) return path;

  // Another writer (or an earlier run) may have published the same bytes.
  auto existing = common::ReadPrivateOwnedBounded(*path, kMaxArtifactBytes);
  if (!existing) {
    return base::Fail(base::Wrapf(written.error(), "sixfour phase store: persist artifact: {}; inspect possible replay: {}",
                                  written.error().Message(), existing.error().Message()));
  }
  if (*existing == bytes) return path;
  return base::Fail(base::Wrapf(ErrPhaseArtifactConflict, "{} for {}", ErrPhaseArtifactConflict.Message(), kind));
}

base::Result<std::string> Store::PersistLocked(const base::Context& ctx, std::string_view txid, std::string_view kind,
                                               std::string_view bytes) const {
  std::string path;
  // The callback can return only success or an error, so the path leaves through the captured
  // variable. A failed sweep is ignored because leftovers do not block a new temporary with its
  // own random name.
  auto persisted = withLockedJournalFiles(ctx, root_, role_, lockWait_, [&](const linuxJournalFiles&) -> base::Result<void> {
    (void)sweepTemporaries(root_, role_);
    auto p = PersistExact(txid, kind, bytes);
    if (!p) return base::Fail(p.error());
    path = std::move(*p);
    return {};
  });
  if (!persisted) return base::Fail(persisted.error());
  return path;
}

base::Result<std::string> Store::LoadExact(std::string_view txid, std::string_view kind) const {
  auto path = Path(txid, kind);
  if (!path) return path;
  auto bytes = common::ReadPrivateOwnedBounded(*path, kMaxArtifactBytes);
  // The prefix keeps the cause of the error, which LoadOptional needs to recognise a missing file.
  if (!bytes) return base::Fail(base::WrapPrefix("sixfour phase store: load artifact", bytes.error()));
  // PersistExact refuses empty input, so an empty file cannot be a finished artifact and is
  // reported instead of returned.
  if (bytes->empty()) return base::Fail(base::Error("sixfour phase store: durable artifact is empty"));
  return bytes;
}

base::Result<std::optional<std::string>> Store::LoadOptional(std::string_view txid, std::string_view kind) const {
  auto bytes = LoadExact(txid, kind);
  if (!bytes) {
    // Only a file that does not exist becomes an empty optional. An unreadable or empty artifact
    // remains an error, so damage is not mistaken for a phase that has not happened yet.
    if (base::IsNotExist(bytes.error())) return std::optional<std::string>();
    return base::Fail(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace korvane::app::sixfourstate
