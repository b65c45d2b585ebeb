#include "internal/base/staged_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "internal/base/crypto.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/text.hpp"

namespace korvane::base {

namespace {

std::string pathOf(std::string_view dir, std::string_view name) {
  return (dir == "/" ? std::string() : std::string(dir)) + "/" + std::string(name);
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    if (n == 0) return Fail(ErrShortWrite);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A named staging file, created exclusively and locked by this process.
// Another process may have found it in the instant between the two and
// swept it: such a file has no name left, and another one is made.
Result<UniqueFd> createLockedTemporary(int dirfd, const std::string& dir, std::string_view name, std::string& tmp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = RandomBytes(8);
    if (!random) return Fail(random.error());
    tmp = std::string(kStagedTemporaryPrefix) + EncodeHex(*random);
    if (tmp.size() + 1 + name.size() <= NAME_MAX) tmp += "-" + std::string(name);
    UniqueFd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      return Fail(SystemError("open", pathOf(dir, tmp), errno));
    }
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      ::unlinkat(dirfd, tmp.c_str(), 0);
      return Fail(SystemError("lock", pathOf(dir, tmp), err));
    }
    if (st.st_nlink > 0) return fd;
  }
  return Fail(Error(fmt::format("no staging file could be made in {}", dir)));
}

// Gives the anonymous file `fd` the name `name` in `dirfd`, never replacing.
int linkAnonymous(int fd, int dirfd, const std::string& name) {
  if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT) return -1;
  // Without CAP_DAC_READ_SEARCH: through the descriptor's /proc link.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

Result<StagedFile> StagedFile::Stage(int dirfd, std::string_view dir, std::string_view name, std::string_view bytes,
                                     mode_t perm, Mode mode) {
  StagedFile f(dirfd, std::string(dir), std::string(name), mode);
  if (mode == Mode::Exclusive) f.fd_.reset(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!f.fd_.ok()) {
    // No anonymous files here (or a replacement, which needs a name to
    // rename): a locked named one.
    if (mode == Mode::Exclusive && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Fail(SystemError("open", pathOf(dir, name), errno));
    }
    auto fd = createLockedTemporary(dirfd, f.dir_, name, f.temporary_);
    if (!fd) return Fail(fd.error());
    f.fd_ = std::move(*fd);
  }
  const std::string shown = pathOf(dir, f.temporary_.empty() ? f.name_ : f.temporary_);
  if (::fchmod(f.fd_.get(), perm) != 0) return Fail(SystemError("chmod", shown, errno));
  if (auto w = writeAll(f.fd_.get(), bytes, shown); !w) return Fail(w.error());
  if (::fsync(f.fd_.get()) != 0) return Fail(SystemError("sync", shown, errno));
  return f;
}

Result<void> StagedFile::Publish() {
  const std::string path = pathOf(dir_, name_);
  if (published_ || !fd_.ok()) return Fail(Error(fmt::format("{} was published already", path)));
  int rc = 0;
  if (temporary_.empty()) {
    rc = linkAnonymous(fd_.get(), dirfd_, name_);
  } else {
    rc = ::renameat2(dirfd_, temporary_.c_str(), dirfd_, name_.c_str(),
                     mode_ == Mode::Replace ? 0u : unsigned{RENAME_NOREPLACE});
  }
  if (rc != 0) return Fail(SystemError(mode_ == Mode::Replace ? "rename" : "link", path, errno));
  published_ = true;
  fd_.reset();  // the lock goes with it, once the file has its name
  if (::fsync(dirfd_) != 0) return Fail(SystemError("sync", dir_, errno));
  return {};
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : dirfd_(o.dirfd_),
      dir_(std::move(o.dir_)),
      name_(std::move(o.name_)),
      mode_(o.mode_),
      fd_(std::move(o.fd_)),
      temporary_(std::move(o.temporary_)),
      published_(o.published_) {
  o.published_ = true;  // the moved-from one removes nothing
}

StagedFile::~StagedFile() {
  if (!published_ && !temporary_.empty()) ::unlinkat(dirfd_, temporary_.c_str(), 0);
}

void SweepStagedTemporaries(int dirfd) {
  // Only in a directory nobody else may write in, and only our own files: a
  // name in a shared directory says nothing about whose the file is.
  struct stat dirst {};
  if (::fstat(dirfd, &dirst) != 0 || !S_ISDIR(dirst.st_mode) || dirst.st_uid != ::geteuid() ||
      (dirst.st_mode & 077) != 0) {
    return;
  }
  int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listfd < 0) return;
  DIR* dir = ::fdopendir(listfd);
  if (dir == nullptr) {
    ::close(listfd);
    return;
  }
  std::vector<std::string> staged;
  while (const dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).starts_with(kStagedTemporaryPrefix)) staged.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& name : staged) {
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // gone, or its writer still runs
    // Still the file that was locked, not one that took the name since.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0 || ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode) &&
        held.st_uid == ::geteuid()) {
      ::unlinkat(dirfd, name.c_str(), 0);
    }
  }
}

}  // namespace korvane::base
