/*
 * Runs a caller's function on the journal directories of one role while an exclusive file lock is
 * held, and opens or checks the state directory itself. A path is walked once from "/" into a
 * descriptor, and owner and mode are read from that descriptor, so what was checked is what gets
 * used. Everything below is then opened relative to its parent's descriptor, without following
 * links. The lock comes last, after the directories exist and new names are synced, and it
 * excludes other holders only while its descriptor stays open.
 */
#include "internal/app/sixfourstate/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "internal/base/system_error.hpp"

namespace korvane::app::sixfourstate {

// Returned under the prefix "lock journal repository" when the wait runs out; a context that ends
// during the wait gives its own error instead.
const base::Error ErrJournalLockBusy("another six-four phase holds the journal lock");

namespace {

using base::UniqueFd;

// Pads to four digits so that special bits show: 0700 prints as "0700", a sticky 01700 as "1700".
std::string octal(mode_t m) { return fmt::format("{:04o}", static_cast<unsigned>(m)); }

// The texts of one walk: the state directory check of the store, or the
// journal's own.
struct WalkTexts {
  // Also the answer for a path that ends in a slash, which is refused before anything is opened.
  std::string_view rootIsFilesystemRoot;
  std::string_view openRoot;
  std::string_view notCanonical;
  std::string_view openComponent;
};

// The initialisers follow the field order of WalkTexts; all four are string_views of the same
// type, so a swap would compile and only misreport.
constexpr WalkTexts kStoreWalk{"state directory cannot be the filesystem root", "open filesystem root",
                               "state directory is not canonical", "open state directory component"};
constexpr WalkTexts kJournalWalk{"journal state root is invalid", "open journal filesystem root",
                                 "journal state root is not canonical", "open journal state root component"};

// Opens an absolute path one component at a time from "/", never following
// a link and requiring directories; the last one is open for reading.
base::Result<UniqueFd> walkDirectory(std::string_view path, const WalkTexts& texts) {
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty() || rest.ends_with('/')) return base::Fail(base::Error(std::string(texts.rootIsFilesystemRoot)));
  UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) return base::Fail(base::WrapPrefix(texts.openRoot, base::SystemError("open", "/", errno)));
  std::string walked;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    // An empty component comes from a doubled slash: "/a//b" opens "a" and then stops here.
    // Refusing ".." as well means each step can only go down.
    if (component.empty() || component == "." || component == "..") {
      return base::Fail(base::Error(std::string(texts.notCanonical)));
    }
    walked += "/" + component;
    // For "/var/lib/x", "var" and "lib" are opened with O_PATH, which needs no read permission on
    // them, and "x" with O_RDONLY, since fsync does not work on an O_PATH descriptor.
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY : O_PATH);
    UniqueFd next(::openat(cur.get(), component.c_str(), flags));
    if (!next.ok()) return base::Fail(base::WrapPrefix(texts.openComponent, base::SystemError("open", walked, errno)));
    cur = std::move(next);
    if (last) return cur;
    rest.remove_prefix(slash + 1);
  }
}

// The journal's directory check.
base::Result<void> checkJournalDirectory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::SystemError("fstat", "journal directory", errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error("journal directory is not a real directory"));
  // The mask keeps setuid, setgid and sticky bits in the comparison, so 02700 is refused as well
  // as 0750.
  if ((st.st_mode & 07777) != 0700) {
    return base::Fail(base::Errorf("journal directory mode must be exactly 0700: {}", octal(st.st_mode & 07777)));
  }
  if (st.st_uid != ::geteuid()) return base::Fail(base::Error("journal directory is not owned by the effective user"));
  return {};
}

// Opens (creating when absent) a private directory inside `parent`. A new
// directory gets its mode set explicitly, so that the umask cannot leave it
// unusable.
struct OpenedDir {
  UniqueFd fd;
  bool created = false;
};

base::Result<OpenedDir> openOrCreateJournalDirectory(int parent, const std::string& name) {
  OpenedDir out;
  // EEXIST is no failure: an earlier run's directory is reused, but its mode is never repaired,
  // only checked below.
  if (::mkdirat(parent, name.c_str(), 0700) == 0) {
    out.created = true;
  } else if (errno != EEXIST) {
    return base::Fail(base::WrapPrefix("create private journal directory", base::SystemError("mkdir", name, errno)));
  }
  out.fd.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd.ok()) {
    return base::Fail(base::WrapPrefix("open private journal directory", base::SystemError("open", name, errno)));
  }
  // This also clears a setgid bit inherited from the parent, which would otherwise fail the exact
  // 0700 check.
  if (out.created && ::fchmod(out.fd.get(), 0700) != 0) {
    return base::Fail(base::WrapPrefix("create private journal directory", base::SystemError("chmod", name, errno)));
  }
  if (auto ok = checkJournalDirectory(out.fd.get()); !ok) return base::Fail(ok.error());
  // The caller needs `created` to know whether the parent directory has a new name to sync.
  return out;
}

base::Result<void> syncFd(int fd, std::string_view prefix, std::string_view what) {
  if (::fsync(fd) != 0) return base::Fail(base::WrapPrefix(prefix, base::SystemError("sync", what, errno)));
  return {};
}

base::Result<UniqueFd> openJournalLock(int roleDir) {
  constexpr const char* kName = ".journal.lock";
  // O_NONBLOCK keeps the open from hanging on a special file at this name before the type check
  // can refuse it.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL tells a new file from an existing one, so only a file made here has its mode set; an
  // existing one must already pass the checks below.
  UniqueFd fd(::openat(roleDir, kName, kFlags | O_CREAT | O_EXCL, 0600));
  if (fd.ok()) {
    if (::fchmod(fd.get(), 0600) != 0) {
      return base::Fail(base::WrapPrefix("open journal lock", base::SystemError("chmod", kName, errno)));
    }
  } else if (errno == EEXIST) {
    fd.reset(::openat(roleDir, kName, kFlags));
  }
  if (!fd.ok()) return base::Fail(base::WrapPrefix("open journal lock", base::SystemError("open", kName, errno)));

  struct stat st {};
  auto invalid = [](base::Error cause) { return base::Fail(base::WrapPrefix("validate journal lock", cause)); };
  if (::fstat(fd.get(), &st) != 0) return invalid(base::SystemError("fstat", kName, errno));
  if (!S_ISREG(st.st_mode)) return invalid(base::Error("journal path is not a regular file"));
  if ((st.st_mode & 07777) != 0600) {
    return invalid(base::Errorf("journal file mode must be exactly 0600: {}", octal(st.st_mode & 07777)));
  }
  if (st.st_uid != ::geteuid()) return invalid(base::Error("journal file is not owned by the effective user"));
  if (st.st_nlink != 1) return invalid(base::Error("journal file must have exactly one hard link"));
  // The file serves only as something to lock and is never written, so any content means it is not
  // this lock.
  if (st.st_size != 0) return invalid(base::Error("journal file has an invalid size"));
  return fd;
}

// Takes the lock without blocking, trying again until it is free, the
// caller's context ends or the wait reaches its bound.
base::Result<void> lockJournal(const base::Context& ctx, int fd, std::chrono::milliseconds wait) {
  const auto deadline = base::Context::Clock::now() + wait;
  for (;;) {
    // flock belongs to the open file description, so two calls within one process, each with its
    // own open, exclude each other too.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return base::Fail(base::WrapPrefix("lock journal repository", base::SystemError("flock", ".journal.lock", errno)));
    }
    const auto now = base::Context::Clock::now();
    // Checked after a failed try, so a wait of zero still makes one attempt.
    if (now >= deadline) return base::Fail(base::WrapPrefix("lock journal repository", ErrJournalLockBusy));
    // The pause is cut to what remains: with 10 ms left and a longer retry interval it sleeps 10
    // ms, then tries a last time.
    if (ctx.WaitFor(std::min<base::Context::Clock::duration>(kJournalLockRetry, deadline - now))) {
      return base::Fail(base::WrapPrefix("lock journal repository", ctx.Err().value_or(base::Canceled)));
    }
  }
}

}  // namespace

base::Result<UniqueFd> openStateRoot(std::string_view path) {
  auto fd = walkDirectory(path, kStoreWalk);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return base::Fail(base::WrapPrefix("inspect state directory", base::SystemError("fstat", path, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error("state directory must be a real directory"));
  // Special bits count here too: a setgid 02700 directory is refused.
  if ((st.st_mode & 07777) != 0700) {
    return base::Fail(base::Errorf("state directory mode must be exactly 0700: {}", octal(st.st_mode & 07777)));
  }
  if (st.st_uid != ::geteuid()) return base::Fail(base::Error("state directory is not owned by the effective user"));
  return fd;
}

// The descriptor is closed on return, so the answer holds for that moment only; a caller that goes
// on to use the directory needs openStateRoot.
base::Result<void> validateStateRoot(std::string_view path) {
  auto fd = openStateRoot(path);
  if (!fd) return base::Fail(fd.error());
  return {};
}

base::Result<void> withLockedJournalFiles(const base::Context& ctx, std::string_view stateDir, std::string_view role,
                                          std::chrono::milliseconds wait,
                                          const std::function<base::Result<void>(const linuxJournalFiles&)>& fn) {
  // Declared in opening order: closed in reverse, after the lock is released.
  auto root = walkDirectory(stateDir, kJournalWalk);
  if (!root) return base::Fail(root.error());
  if (auto ok = checkJournalDirectory(root->get()); !ok) {
    return base::Fail(base::WrapPrefix("validate journal state root", ok.error()));
  }

  auto roleDir = openOrCreateJournalDirectory(root->get(), "korvane-6to4-" + std::string(role));
  if (!roleDir) return base::Fail(roleDir.error());
  if (roleDir->created) {
    // Syncing the parent makes the new directory's name durable before anything is stored beneath
    // it.
    if (auto ok = syncFd(root->get(), "sync journal state root", stateDir); !ok) return ok;
  }
  auto active = openOrCreateJournalDirectory(roleDir->fd.get(), "active");
  if (!active) return base::Fail(active.error());
  auto completed = openOrCreateJournalDirectory(roleDir->fd.get(), "completed");
  if (!completed) return base::Fail(completed.error());
  if (active->created || completed->created) {
    // One sync covers both names, since they are entries of the same directory.
    if (auto ok = syncFd(roleDir->fd.get(), "sync journal role directory", role); !ok) return ok;
  }

  auto lock = openJournalLock(roleDir->fd.get());
  if (!lock) return base::Fail(lock.error());
  if (auto ok = syncFd(lock->get(), "sync journal lock", ".journal.lock"); !ok) return ok;
  if (auto ok = syncFd(roleDir->fd.get(), "sync journal lock directory", role); !ok) return ok;

  if (auto locked = lockJournal(ctx, lock->get(), wait); !locked) return locked;
  // The descriptors are only lent: they stay owned here and are closed on return, so `fn` must
  // neither close nor keep them. Its error is passed on unchanged after the unlock.
  auto result = fn(linuxJournalFiles{active->fd.get(), completed->fd.get()});
  ::flock(lock->get(), LOCK_UN);
  return result;
}

}  // namespace korvane::app::sixfourstate
