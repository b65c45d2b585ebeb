/*
 * Replaces and copies files so that a reader of the target finds either the old content or the
 * complete new one. The writers fill a temporary file, set its mode and sync it; placeStaged then
 * renames it onto the target and syncs the directory. The temporary file has to be on the target's
 * file system, because a rename cannot cross to another. A failure up to the rename removes the
 * temporary file once it has been opened. stageCopy stops before the rename, so its caller
 * finishes with placeStaged or discardStaged.
 */
#include "internal/app/installer/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/text.hpp"

namespace korvane::app::installer {

namespace {

// Sole owner of a descriptor: a copy would close the same number twice, perhaps after it had been
// reused. It also accepts the -1 of a failed open, so callers can wrap the call first and test
// `fd` afterwards.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // A file directly under the root needs its own case: "/a" gives "/", where substr would give an
  // empty string, while "/etc/a" gives "/etc".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so it has to be called before any other call can change it.
base::Error errnoError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

base::Result<int> openRegular(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type is then
  // checked on the open descriptor, so the file checked is the file that will be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(errnoError("open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("{} is not a regular file", path));
  }
  return fd;
}

// Reads all of `in`, handing every piece to `each`, and returns the SHA-256.
base::Result<std::string> hashStream(int in, const std::string& path,
                                     const std::function<base::Result<void>(const char*, std::size_t)>& each) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(base::Error("SHA-256 is not available"));
  }
  std::array<char, 1 << 16> buf{};
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(errnoError("read", path));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    // The digest and `each` get the same buffer, so a source that changes during the copy cannot
    // make them differ. An error from `each` ends the reading; a null `each` means hashing only.
    if (each) {
      if (auto r = each(buf.data(), static_cast<std::size_t>(n)); !r) return base::Fail(r.error());
    }
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &size);
  return base::EncodeHex(base::ByteView(digest.data(), size));
}

}  // namespace

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string notARegularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  // Only character and block devices are left at this point.
  return "a device";
}

base::Result<void> syncDirectory(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0 || ::fsync(d.fd) != 0) return base::Fail(errnoError("sync", dir));
  return {};
}

base::Result<std::string> fileSha256(const std::string& path) {
  auto fd = openRegular(path);
  if (!fd) return base::Fail(fd.error());
  Fd in(*fd);
  return hashStream(in.fd, path, nullptr);
}

namespace {

// A new empty file beside `target` under a temporary name.
base::Result<std::pair<int, std::string>> createTemporary(const std::string& target) {
  const std::string dir = dirOf(target);
  std::string temp = dir + "/" + std::string(kStagedPrefix) + "XXXXXX";
  // mkostemp writes the chosen name over the X's in `temp`. It creates the file with mode 0600, so
  // others cannot read the content before the final mode is set.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(errnoError("create a file in", dir));
  return std::pair{fd, temp};
}

base::Result<void> writeAll(int fd, const std::string& path, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Fail(errnoError("write", path));
    // A write may take fewer bytes than asked: if 60 of 100 are written, the next round starts 60
    // bytes further with 40 left.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Fills the new temporary file `out` of `staged` and puts it in place.
base::Result<void> fillAndPlace(Fd& out, const Staged& staged, std::string_view bytes, mode_t mode) {
  auto r = writeAll(out.fd, staged.Temp, bytes.data(), bytes.size());
  // Each step runs only while `r` is still a success, so the first error is the one reported.
  // fchmod ignores the umask, and it comes before fsync so that the sync covers the mode too.
  if (r && ::fchmod(out.fd, mode) != 0) r = base::Fail(errnoError("set the mode of", staged.Temp));
  if (r && ::fsync(out.fd) != 0) r = base::Fail(errnoError("sync", staged.Temp));
  if (!r) {
    discardStaged(staged);
    return r;
  }
  return placeStaged(staged, true);
}

}  // namespace

base::Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  auto created = createTemporary(path);
  if (!created) return base::Fail(created.error());
  Fd out(created->first);
  // The hash stays empty because placing the file does not use it.
  return fillAndPlace(out, Staged{created->second, path, {}}, bytes, mode);
}

base::Result<void> writeFileAtomicThrough(const std::string& path, const std::string& temp, std::string_view bytes,
                                          mode_t mode) {
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return base::Fail(errnoError("create", temp));
  return fillAndPlace(out, Staged{temp, path, {}}, bytes, mode);
}

base::Result<Staged> stageCopy(const std::string& source, const std::string& target, mode_t mode) {
  auto fd = openRegular(source);
  if (!fd) return base::Fail(fd.error());
  Fd in(*fd);
  auto created = createTemporary(target);
  if (!created) return base::Fail(created.error());
  Fd out(created->first);
  const std::string temp = created->second;
  // Until the Staged is returned the caller does not know the temporary name, so each failure from
  // here on has to remove the file itself.
  auto fail = [&](base::Error e) -> base::Result<Staged> {
    ::unlink(temp.c_str());
    return base::Fail(std::move(e));
  };
  auto hash = hashStream(in.fd, source, [&](const char* p, std::size_t n) { return writeAll(out.fd, temp, p, n); });
  if (!hash) return fail(hash.error());
  if (::fchmod(out.fd, mode) != 0) return fail(errnoError("set the mode of", temp));
  if (::fsync(out.fd) != 0) return fail(errnoError("sync", temp));
  return Staged{temp, target, *hash};
}

base::Result<void> placeStaged(const Staged& staged, bool replace) {
  // RENAME_NOREPLACE makes the existence test and the rename one step in the kernel, so a target
  // that appears at the last moment is not overwritten.
  if (::renameat2(AT_FDCWD, staged.Temp.c_str(), AT_FDCWD, staged.Target.c_str(), replace ? 0 : RENAME_NOREPLACE) !=
      0) {
    // discardStaged calls unlink, which can change errno, while the rename's own value is needed
    // for the test and the message below.
    const int saved = errno;
    discardStaged(staged);
    if (saved == EEXIST) return base::Fail(base::Errorf("{} exists already; it was left as it is", staged.Target));
    errno = saved;
    return base::Fail(errnoError("put in place", staged.Target));
  }
  // An error from this sync comes after the rename, so the target is already the new file by then.
  return syncDirectory(dirOf(staged.Target));
}

void discardStaged(const Staged& staged) { ::unlink(staged.Temp.c_str()); }

base::Result<void> removeFileDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(errnoError("remove", path));
  }
  return syncDirectory(dirOf(path));
}

}  // namespace korvane::app::installer
