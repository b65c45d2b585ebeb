/*
 * Gives processes mutual exclusion through an flock on a private file, and prepares the
 * directories that hold such files. Acquire checks and cleans the path, has EnsurePrivateDirectory
 * create or vet the parent, opens and vets the file, flushes the directory and takes the flock
 * last. The descriptor then passes to a heap-held State, which Release empties once. IsHeld probes
 * the same file with a shared lock on a descriptor of its own. OpenPrivateDirectory applies the
 * same mode and owner rules to a directory it has opened, and creates nothing.
 */
#include "internal/transactionlock/transaction_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/base/system_error.hpp"

namespace korvane::transactionlock {

const base::Error ErrTransactionActive("mutation transaction is already active");

namespace {

// A platform failure in the usual "<op> <path>: <reason>" form.
base::Error sysError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Flushes a directory so that the links in it survive a crash. A close
// failure is ignored: the flush already happened or failed.
base::Result<void> syncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  int rc = ::fsync(fd);
  // Closing may overwrite errno, so the reason for a failed flush is kept first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(sysError("sync", path, err));
  return {};
}

// The mask 077 covers all group and other bits: 0750 & 077 is 050 and is refused, 0700 & 077 is 0
// and passes. Fed from lstat, a symbolic link fails S_ISDIR even when it points to a directory.
bool privateRealDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0; }

// The last element as a path's base name is understood: trailing slashes
// dropped, "/" for the root.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Without this case the root would come out as an empty name, since nothing follows its only
  // slash.
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Keeps a stack of elements, so ".." pops the one before it: "/a/b/../c" stacks a and b, drops b,
// adds c and gives "/a/c". The filesystem is not consulted, so elements need not exist.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept cannot be cancelled by another one: "../.." stays as it is. At the
      // root there is nothing above, so a surplus ".." is dropped there.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Empty happens just for relative input that cancels out, such as "a/..", because a rooted
  // result starts with "/".
  return out.empty() ? "." : out;
}

std::string ParentPath(std::string_view cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The root is its own parent; EnsurePrivateDirectory relies on this to end its walk up.
  if (slash == 0) return "/";
  return std::string(cleaned.substr(0, slash));
}

base::Result<void> EnsurePrivateDirectory(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') {
    return base::Fail(base::Error("transaction directory path must be absolute"));
  }
  const std::string path = CleanPath(rawPath);

  // Walk up to the first path that exists, remembering what is missing.
  std::vector<std::string> missing;
  std::string current = path;
  for (;;) {
    struct stat st {};
    // lstat does not follow a link in the last element, so a link found here counts as a
    // non-directory.
    if (::lstat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return base::Fail(base::Error("transaction directory path contains a non-directory"));
      }
      break;
    }
    // ENOTDIR: something above is not a directory; the walk up finds and names it.
    if (errno != ENOENT && errno != ENOTDIR) return base::Fail(sysError("lstat", current, errno));
    // Deepest first: with just /a present, "/a/b/c" leaves {"/a/b/c", "/a/b"}, and the reverse
    // loop below creates /a/b before /a/b/c.
    missing.push_back(current);
    std::string parent = ParentPath(current);
    if (parent == current) return base::Fail(base::Error("transaction directory has no existing ancestor"));
    current = parent;
  }

  // Create top-down, each link made durable before the next.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int rc;
    do {
      rc = ::mkdir(it->c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    // EEXIST is accepted because another process may have created the directory since the walk;
    // the lstat below then decides whether it is a real one.
    if (rc != 0 && errno != EEXIST) return base::Fail(sysError("mkdir", *it, errno));
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(base::Error("created transaction path is not a real directory"));
    }
    // A new directory's name is stored in its parent, so the parent is what has to be flushed.
    if (auto r = syncDirectory(ParentPath(*it)); !r) {
      return base::Fail(base::WrapPrefix("persist transaction directory link", r.error()));
    }
  }

  struct stat st {};
  // Judges the target whether it was found or just created. Ancestors that already existed are not
  // held to the mode and owner rules.
  if (::lstat(path.c_str(), &st) != 0 || !privateRealDirectory(st)) {
    return base::Fail(base::Error("transaction directory is not a private real directory"));
  }
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Error("transaction directory is not owned by the service account"));
  }
  return {};
}

base::Result<base::UniqueFd> OpenPrivateDirectory(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') {
    return base::Fail(base::Error("transaction directory path must be absolute"));
  }
  const std::string path = CleanPath(rawPath);
  // For "/" the loop below does not run, so this descriptor is the result and must be readable;
  // otherwise it is just a starting point.
  base::UniqueFd cur(::open("/", (path == "/" ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) return base::Fail(base::SystemError("open", "/", errno));
  std::string_view rest = std::string_view(path).substr(1);
  std::string walked;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    walked += "/" + component;
    // Only the directory itself is opened for reading; the ones on the way
    // need no permission beyond search.
    const int access = slash == std::string_view::npos ? O_RDONLY : O_PATH;
    // Opening relative to the descriptor already held pins the part walked so far. A link as the
    // component fails here with ELOOP or ENOTDIR.
    base::UniqueFd next(::openat(cur.get(), component.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return base::Fail(base::Error("transaction directory path contains a non-directory"));
      }
      return base::Fail(base::SystemError("open", walked, errno));
    }
    cur = std::move(next);
    // No further slash means this was the last component, and the empty rest ends the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0) return base::Fail(base::SystemError("fstat", path, errno));
  if (!privateRealDirectory(st)) return base::Fail(base::Error("transaction directory is not a private real directory"));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Error("transaction directory is not owned by the service account"));
  }
  return cur;
}

// Lives on the heap because neither a once_flag nor an atomic can be moved, while a Lock can. An
// fd of -1 means nothing is held.
struct Lock::State {
  std::once_flag once;
  std::atomic<int> fd{-1};
};

Lock::Lock(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The lock held so far is released before the other is taken over. The self check keeps an
// assignment to itself from dropping its own hold.
Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

// The defaulted members are defined below State because unique_ptr needs the complete type to
// destroy it.
Lock::Lock() = default;
Lock::Lock(Lock&&) noexcept = default;

Lock::~Lock() { Release(); }

void Lock::Release() {
  State* s = state_.get();
  if (s == nullptr) return;
  // Callers that arrive during a release wait here until it is finished. A second close could hit
  // an unrelated descriptor that has since been given the same number.
  std::call_once(s->once, [s] {
    int fd = s->fd.exchange(-1);
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

bool Lock::Held() const {
  return state_ != nullptr && state_->fd.load() >= 0;
}

base::Result<Lock> Acquire(std::string_view rawPath) {
  // The raw name is tested because cleaning would hide the mistake: "/a/." would become "/a" and
  // lock a file the caller never named.
  if (rawPath.empty() || rawPath[0] != '/' || baseName(rawPath) == "." || baseName(rawPath) == "/") {
    return base::Fail(base::Error("transaction lock path must be an absolute file path"));
  }
  const std::string path = CleanPath(rawPath);
  // Catches what the raw test lets through, such as "/a/..", which cleans to the root.
  if (path == "/") return base::Fail(base::Error("transaction lock path must be an absolute file path"));
  const std::string dir = ParentPath(path);

  if (auto r = EnsurePrivateDirectory(dir); !r) return base::Fail(r.error());

  struct stat dst {};
  if (::lstat(dir.c_str(), &dst) != 0 || !privateRealDirectory(dst)) {
    return base::Fail(base::Error("transaction lock directory is not a private real directory"));
  }
  if (dst.st_uid != ::geteuid()) {
    return base::Fail(base::Error("transaction lock directory is not owned by the service account"));
  }

  // Without O_EXCL an existing lock file is reused. O_CLOEXEC keeps programs started later from
  // inheriting the descriptor, and the hold with it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::WrapPrefix("open transaction lock", sysError("open", path, errno)));
  // Until State takes over the descriptor, a refusal has to go through here so that it is closed.
  auto fail = [fd](base::Error e) {
    ::close(fd);
    return base::Fail(std::move(e));
  };

  struct stat fst {};
  // Checks the opened file itself rather than its path, so a rename in between cannot change what
  // is judged.
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_uid != ::geteuid() || (fst.st_mode & 077) != 0) {
    return fail(base::Error("transaction lock is not a private owned regular file"));
  }
  if (auto r = syncDirectory(dir); !r) return fail(base::WrapPrefix("persist transaction lock directory", r.error()));

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return fail(ErrTransactionActive);
    return fail(base::WrapPrefix("acquire transaction lock", sysError("flock", path, err)));
  }
  auto state = std::make_unique<Lock::State>();
  // From here the descriptor belongs to State, and Release closes it.
  state->fd = fd;
  return Lock(std::move(state));
}

base::Result<bool> IsHeld(std::string_view rawPath) {
  const std::string path = CleanPath(rawPath);
  // Read-only and non-blocking: a reader must neither create the lock file
  // nor hang on something that is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing parent directory gives ENOENT too, so a lock path that was never used simply reads
    // as not held.
    if (err == ENOENT) return false;
    return base::Fail(sysError("open", path, err));
  }
  // A shared probe conflicts only with an exclusive holder. It is dropped at
  // once with the descriptor, so a holder starting just now loses at most
  // this instant.
  bool held = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return base::Fail(sysError("flock", path, err));
    }
    held = true;
  }
  ::close(fd);
  return held;
}

}  // namespace korvane::transactionlock
