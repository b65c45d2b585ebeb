#include "internal/app/hub/pair_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/app/common/private_files.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"

namespace korvane::app::hub {

namespace testing {
void (*pairDirectoryBeforeRenameHook)() = nullptr;
}  // namespace testing

namespace {

using base::Fail;
using Fd = base::UniqueFd;

base::Error alreadyExists() { return base::Error("hub app: Hub pair output directory already exists"); }

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out != "/") out += "/";
  out += name;
  return out;
}

// Opens the pairs root as it is, without following a link at it, and trusts
// the descriptor only if it is a private directory of the effective user.
base::Result<Fd> openPairsRoot(const std::string& root) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return Fail(base::SystemError("open", root, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(base::SystemError("fstat", root, errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return Fail(base::Error("pair output root is not a private directory of the effective user"));
  }
  return fd;
}

// Removes the entry `name` of `dirfd`: a file or link at once, a directory
// with everything in it (temporary pair directories hold a record and at most
// a leftover temporary file; `depth` bounds anything stranger).
void removeTreeAt(int dirfd, const std::string& name, int depth = 0) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (depth > 4) return;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names) removeTreeAt(::dirfd(dir), n, depth + 1);
  ::closedir(dir);
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

base::Result<std::string> temporaryName() {
  auto suffix = base::RandomBytes(8);
  if (!suffix) return Fail(suffix.error());
  return std::string(kPairTemporaryPrefix) + base::EncodeHex(*suffix);
}

}  // namespace

std::string pairStateLockPath(std::string_view stateDir) {
  return transactionlock::CleanPath(std::string(stateDir) + "/" + std::string(kPairStateLockFile));
}

base::Result<transactionlock::Lock> acquirePairStateLock(std::string_view stateDir) {
  auto lock = transactionlock::Acquire(pairStateLockPath(stateDir));
  if (!lock) return Fail(lock.error());
  (void)sweepHubPairTemporaries(common::HubPairsRoot(stateDir));
  (void)common::SweepPrivateTemporaries(common::pairSequencePath(stateDir));
  return std::move(*lock);
}

base::Result<void> sweepHubPairTemporaries(std::string_view pairsRoot) {
  const std::string root = transactionlock::CleanPath(pairsRoot);
  auto rootfd = openPairsRoot(root);
  if (!rootfd) {
    if (base::IsNotExist(rootfd.error())) return {};
    return Fail(rootfd.error());
  }
  // Listed first, removed after: removal must not disturb the listing.
  int listfd = ::dup(rootfd->get());
  if (listfd < 0) return Fail(base::SystemError("dup", root, errno));
  DIR* dir = ::fdopendir(listfd);
  if (dir == nullptr) {
    int err = errno;
    ::close(listfd);
    return Fail(base::SystemError("opendir", root, err));
  }
  std::vector<std::string> leftovers, pairs;
  while (auto* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    struct stat st {};
    if (n.starts_with(kPairTemporaryPrefix) && ::fstatat(rootfd->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_uid == ::geteuid()) {
      leftovers.emplace_back(n);
    }
    if (common::ValidStoredPairID(n)) pairs.emplace_back(n);
  }
  ::closedir(dir);
  for (const auto& name : leftovers) removeTreeAt(rootfd->get(), name);
  // A ledger rewrite (pair recovery) killed before its rename.
  for (const auto& id : pairs) (void)common::SweepPrivateTemporaries(join(join(root, id), common::kPairLedgerFile));
  if (!leftovers.empty() && ::fsync(rootfd->get()) != 0) return Fail(base::SystemError("sync", root, errno));
  return {};
}

base::Result<std::string> writeHubPairDirectory(std::string_view rawRoot, std::string_view pairID,
                                                const common::storedPairMetadata& record,
                                                const common::pairLedger& ledger) {
  if (rawRoot.empty() || rawRoot[0] != '/') return Fail(base::Error("hub app: pair output root must be absolute"));
  // The record must be one its readers accept, under the name it is stored as.
  if (auto valid = common::validateStoredPairMetadata(pairID, record.HubKeyHash, record); !valid) {
    return Fail(valid.error());
  }
  if (auto valid = common::validatePairLedger(record, ledger); !valid) return Fail(valid.error());
  const std::string root = transactionlock::CleanPath(rawRoot);
  const std::string target = join(root, pairID);

  // Checked before anything is created or written in it: an existing root
  // with other modes or owner, or a link, is refused and left as it is.
  if (auto made = transactionlock::EnsurePrivateDirectory(root); !made) {
    return Fail(base::WrapPrefix("hub app: create Hub pair output root", made.error()));
  }
  auto rootfd = openPairsRoot(root);
  if (!rootfd) {
    return Fail(base::WrapPrefix("hub app: create Hub pair output root", rootfd.error()));
  }
  const std::string id(pairID);

  struct stat st {};
  if (::fstatat(rootfd->get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(alreadyExists());
  if (errno != ENOENT) return Fail(base::SystemError("lstat", target, errno));

  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    auto name = temporaryName();
    if (!name) return Fail(name.error());
    tmp = std::move(*name);
    if (::mkdirat(rootfd->get(), tmp.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 16) return Fail(base::SystemError("mkdir", join(root, tmp), errno));
  }
  const std::string tmpPath = join(root, tmp);
  // Until the rename succeeds, every way out removes the temporary directory.
  bool renamed = false;
  struct cleanup {
    int rootfd;
    const std::string& name;
    const bool& renamed;
    ~cleanup() {
      if (!renamed) {
        removeTreeAt(rootfd, name);
        ::fsync(rootfd);
      }
    }
  } cleaning{rootfd->get(), tmp, renamed};

  Fd tmpfd(::openat(rootfd->get(), tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tmpfd.ok()) return Fail(base::SystemError("open", tmpPath, errno));
  if (::fchmod(tmpfd.get(), 0700) != 0) return Fail(base::SystemError("chmod", tmpPath, errno));
  for (auto [name, bytes] : {std::pair{common::kPairRecordFile, record.Encode()},
                             std::pair{common::kPairLedgerFile, ledger.Encode()}}) {
    if (auto w = common::WritePrivateBytesAtomicAt(tmpfd.get(), tmpPath, name, bytes); !w) return Fail(w.error());
  }
  tmpfd.reset();

  if (testing::pairDirectoryBeforeRenameHook != nullptr) testing::pairDirectoryBeforeRenameHook();
  // Never onto an existing entry: a plain rename would replace an empty
  // directory of that name that appeared since the check above.
  if (::renameat2(rootfd->get(), tmp.c_str(), rootfd->get(), id.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Fail(alreadyExists());
    return Fail(base::SystemError("rename", tmpPath, errno));
  }
  renamed = true;
  // The pair is published: from now on this hub has made a pair, whatever
  // becomes of it (the record beside its places, in the state directory).
  (void)common::recordPairPublished(transactionlock::ParentPath(root), ledger.Sequence);

  if (::fsync(rootfd->get()) != 0) {
    return Fail(base::WrapPrefix("hub app: persist completed pair output", base::SystemError("sync", root, errno)));
  }
  return target;
}

}  // namespace korvane::app::hub
