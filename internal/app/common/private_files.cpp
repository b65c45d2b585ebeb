/*
 * Reads and writes small files that hold private state, refusing anything whose type, permissions
 * or size is not as required. Readers look at a name without following a link, open it, repeat the
 * checks on the descriptor and only then read up to a limit; the JSON readers pass the bytes on to
 * a decoder. Atomic writers fill a locked temporary beside the target, sync it, rename it and sync
 * the directory. The sweep depends on that lock and on the temporary's name to tell abandoned
 * leftovers from those of a running writer. Exclusive writers never replace an existing path.
 */
#include "internal/app/common/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/base/bounded_read.hpp"
#include "internal/base/staged_file.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::common {

// These three kinds let a caller tell refusals apart without comparing texts. They come from the
// bounded readers; ReadPrivateOwnedBounded reports its refusals as plain errors that carry none of
// them.
const base::Error ErrNotRegularFile("app: expected a regular file");
// Covers two cases: bits granted to group or others, and, when ownership is required, a file whose
// owner lacks the read bit.
const base::Error ErrPrivateFileMode("app: private file mode is refused");
// Arises only where the reader was asked to require ownership.
const base::Error ErrPrivateFileOwner("app: private file is not owned by the effective user");

namespace testing {
// Runs when the temporary is complete, synced and closed but does not yet have its final name. The
// lock on the temporary is still held at that point.
void (*atomicWriteBeforeRenameHook)() = nullptr;
// Runs between the check of the name and the open, the gap in which the entry can be exchanged for
// another.
void (*boundedReadBeforeOpenHook)() = nullptr;
}  // namespace testing

namespace {

using transactionlock::CleanPath;
using transactionlock::ParentPath;

// A platform failure in the usual "<op> <path>: <reason>" form; a missing
// path keeps ErrNotExist as its cause.
base::Error sysError(std::string_view op, std::string_view path, int err) {
  // The errno value comes in as an argument because later calls, such as closing or unlinking
  // during cleanup, may overwrite errno before the message is built.
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return base::Wrap(ErrNotExist, std::move(text));
  return base::Error(std::move(text));
}

base::Error wrapped(std::string_view prefix, const base::Error& cause) { return base::WrapPrefix(prefix, cause); }

// Returning std::unexpected rather than a full result lets the same helper serve functions with
// different value types.
std::unexpected<base::Error> fail(std::string text) { return base::Fail(base::Error(std::move(text))); }
// The same with the sentinel that says what kind of refusal it is.
std::unexpected<base::Error> failAs(const base::Error& kind, std::string text) {
  return base::Fail(base::Wrap(kind, std::move(text)));
}

using Fd = base::UniqueFd;

// Four digits at least, zero filled: mode 0640 prints as "0640" and 0 as "0000".
std::string octal(mode_t m) { return fmt::format("{:04o}", static_cast<unsigned>(m)); }

// The regular read; with requirePrivate also no group or other bit. The name
// is looked at first (so a pipe is never opened), then opened without
// following a link or blocking, and the descriptor is what is finally trusted.
// `name` is looked up in `dirfd` (AT_FDCWD: as a path); `path` names it in messages.
base::Result<std::string> readBoundedAt(int dirfd, std::string_view name, std::string_view rawPath, std::int64_t limit,
                                        bool requirePrivate, bool requireOwned = false) {
  // The C calls need a terminated string, which a string_view does not promise, hence the copies
  // of both the path and the name.
  const std::string path(rawPath);
  const std::string entry(name);
  auto exceeds = [limit] { return fail(fmt::format("app: file exceeds {} bytes", limit)); };
  // Applied twice, first to the name and then to the open descriptor, so both passes hold the file
  // to the same rules. The mask 077 covers group and others: 0640 & 077 is 040 and is refused,
  // while 0600 and 0400 give 0 and pass.
  auto checkEntry = [&](const struct stat& st) -> base::Result<void> {
    if (!S_ISREG(st.st_mode)) return failAs(ErrNotRegularFile, "app: expected a regular file");
    if (requirePrivate && (st.st_mode & 077) != 0) {
      return failAs(ErrPrivateFileMode, "app: private file permissions are too broad: " + octal(st.st_mode & 0777));
    }
    if (requireOwned && st.st_uid != ::geteuid()) {
      return failAs(ErrPrivateFileOwner, "app: private file is not owned by the effective user");
    }
    // The owner may lack the read bit of its own file: a privileged reader
    // would still read it, one without privilege not.
    if (requireOwned && (st.st_mode & S_IRUSR) == 0) {
      return failAs(ErrPrivateFileMode, "app: private file is not readable by its owner: " + octal(st.st_mode & 0777));
    }
    // Refusing by the reported size avoids reading a file already known to be too large. A size
    // equal to the limit is accepted.
    if (st.st_size < 0 || st.st_size > limit) return exceeds();
    return {};
  };

  struct stat st {};
  if (::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(wrapped("app: stat file", sysError("lstat", path, errno)));
  }
  if (auto r = checkEntry(st); !r) return base::Fail(r.error());

  if (testing::boundedReadBeforeOpenHook != nullptr) testing::boundedReadBeforeOpenHook();
  // O_NOFOLLOW refuses a link put in place since the first look, and O_NONBLOCK keeps the open
  // from hanging if the name has become a pipe with no writer.
  Fd fd(::openat(dirfd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(wrapped("app: open file", sysError("open", path, errno)));
  // The same struct is filled again, now from the descriptor. From here on the file examined and
  // the file read are the same one, whatever happens to the name.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(wrapped("app: stat file", sysError("fstat", path, errno)));
  if (auto r = checkEntry(st); !r) return base::Fail(r.error());

  auto data = base::ReadUpTo(fd.get(), static_cast<std::size_t>(limit));
  if (!data) return base::Fail(wrapped("app: read file", sysError("read", path, data.error())));
  // The size check above describes one moment only; a file that grew afterwards is caught by the
  // number of bytes actually read.
  if (static_cast<std::int64_t>(data->size()) > limit) return exceeds();
  return std::move(*data);
}

base::Result<std::string> readBounded(std::string_view path, std::int64_t limit, bool requirePrivate) {
  return readBoundedAt(AT_FDCWD, path, path, limit, requirePrivate);
}

// Opens every directory of an absolute path from "/" without following a
// link; returns the file's parent as a readable directory and its name.
// `noun` is "input" or "output" for the messages.
struct Walked {
  // Owns the directory descriptor, so raw numbers taken from it are valid only while this object
  // lives.
  Fd parent;
  std::string name;
};

// Each component is opened relative to the descriptor of the one before, so a rename higher up
// cannot redirect the walk. For the parts {a, b, c} it opens a, then b as the parent, and returns
// c unopened. The last part is not examined here; callers must have dealt with an empty, "." or
// ".." name. `parts` must hold at least one element.
base::Result<Walked> walkToParent(const std::vector<std::string_view>& parts, std::string_view noun) {
  Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) return base::Fail(wrapped(fmt::format("app: open private {} root", noun), sysError("open", "/", errno)));
  std::string walked;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto part = parts[i];
    if (part.empty() || part == "." || part == "..") return fail(fmt::format("app: private {} path is not canonical", noun));
    walked += "/";
    walked += part;
    const bool isParent = i + 2 == parts.size();
    // O_PATH needs no read permission on the directories passed through, but such a descriptor
    // cannot be listed or synced. Only the parent is therefore opened for reading. With three
    // parts, i = 1 gives 1 + 2 == 3 and selects O_RDONLY.
    int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (isParent ? O_RDONLY : O_PATH);
    Fd next(::openat(cur.get(), std::string(part).c_str(), flags));
    if (!next.ok()) {
      return base::Fail(wrapped(fmt::format("app: open private {} directory", noun), sysError("open", walked, errno)));
    }
    cur = std::move(next);
  }
  // With a single part the loop never ran, so `cur` is still the O_PATH descriptor of the root.
  if (parts.size() == 1) {
    // The file lies in "/": reopen the root as a readable directory.
    Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) {
      return base::Fail(wrapped(fmt::format("app: open private {} directory", noun), sysError("open", "/", errno)));
    }
    cur = std::move(root);
  }
  return Walked{std::move(cur), std::string(parts.back())};
}

// "/a/b" gives {a, b}, "/a/" gives {a, ""} and "/" gives {""}, so the result is never empty and an
// empty last part means there is no file name. The argument must start with a slash. The parts are
// views into it, so the caller's string has to outlive them.
std::vector<std::string_view> splitComponents(std::string_view absolute) {
  std::vector<std::string_view> parts;
  std::string_view rest = absolute.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return parts;
}

// The parent check shared by the owned read and the exclusive creation.
base::Result<void> checkPrivateParent(const struct stat& st, std::string_view noun) {
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("app: private {} parent must be a real directory", noun));
  if ((st.st_mode & 077) != 0) {
    return fail(fmt::format("app: private {} directory permissions are too broad: {}", noun, octal(st.st_mode & 0777)));
  }
  if (st.st_uid != ::geteuid()) return fail(fmt::format("app: private {} directory is not owned by the effective user", noun));
  return {};
}

// Stricter than the bounded readers: the mode must equal 0600, so 0400 is refused, and the mask
// 07777 also brings in the setuid, setgid and sticky bits. It is called before and after the read.
base::Result<void> ownedFileCheck(const struct stat& st, std::int64_t limit) {
  if (!S_ISREG(st.st_mode)) return fail("app: private input must be a regular file");
  if ((st.st_mode & 07777) != 0600) return fail("app: private input mode must be exactly 0600: " + octal(st.st_mode & 07777));
  if (st.st_uid != ::geteuid()) return fail("app: private input is not owned by the effective user");
  // A second link would mean the same content is reachable under another name. A count of 0 is
  // refused as well: that is what an open file shows once its only name was removed or replaced.
  if (st.st_nlink != 1) return fail("app: private input must have exactly one hard link");
  if (st.st_size < 0 || st.st_size > limit) return fail(fmt::format("app: private input exceeds {} bytes", limit));
  return {};
}

bool sameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The directory of an atomic replacement: created private when missing, and
// when it exists, trusted only if it is a real private directory of ours. An
// existing directory is never re-moded: the path may name a system directory
// or pass through a link.
// An existing private state directory, opened without following a link and
// trusted only if it is a real private directory of ours.
base::Result<Fd> openExistingPrivateStateDirectory(const std::string& dir) {
  // O_NOFOLLOW concerns the last component only; links earlier in the path are still followed.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ELOOP || errno == ENOTDIR) return fail("app: private state directory must be a real directory");
    // sysError keeps ErrNotExist as the cause for a missing directory, and SweepPrivateTemporaries
    // relies on that to treat it as nothing to do.
    return base::Fail(sysError("open", dir, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(sysError("fstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail("app: private state directory must be a real directory");
  if ((st.st_mode & 077) != 0) return fail("app: private state directory permissions are too broad: " + octal(st.st_mode & 0777));
  if (st.st_uid != ::geteuid()) return fail("app: private state directory is not owned by the effective user");
  return fd;
}

// Creates the directory only when lstat finds nothing at the path. Either way the descriptor comes
// from openExistingPrivateStateDirectory, so a directory just created, or one that another process
// made meanwhile, passes the same checks as an old one.
base::Result<Fd> openPrivateStateDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(sysError("lstat", dir, errno));
    if (auto r = transactionlock::EnsurePrivateDirectory(dir); !r) {
      return base::Fail(wrapped("app: create private state directory", r.error()));
    }
  }
  return openExistingPrivateStateDirectory(dir);
}

// The temporary file of an atomic replacement of `name` is
// ".korvane-state-<random decimal>-<name>": it says whose it is, so the
// holder of the lock over a file can remove its leftovers without touching
// another writer's. A name too long for that keeps the bare random form.
constexpr std::string_view kAtomicTemporaryPrefix = kPrivateTemporaryPrefix;

// NAME_MAX limits a single path component. With the random part "42", ".korvane-state-42" takes 17
// bytes, so where NAME_MAX is 255 a name of up to 237 bytes is still appended after the dash.
std::string atomicTemporaryName(std::string_view random, std::string_view name) {
  std::string tmp = std::string(kAtomicTemporaryPrefix) + std::string(random);
  if (tmp.size() + 1 + name.size() <= NAME_MAX) tmp += "-" + std::string(name);
  return tmp;
}

// Inverse of atomicTemporaryName, and the two must change together. For the name "db.json", the
// entry ".korvane-state-42-db.json" loses its prefix and the digits "42", leaving "-db.json",
// which is one byte longer than the name and matches. The bare form consists of digits to the end
// and matches no name, since it does not tell which file it belonged to.
bool isAtomicTemporaryOf(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(kAtomicTemporaryPrefix)) return false;
  entry.remove_prefix(kAtomicTemporaryPrefix.size());
  const std::size_t digits = entry.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  entry.remove_prefix(digits);
  return entry.size() == name.size() + 1 && entry.front() == '-' && entry.substr(1) == name;
}

// Returns 64 random bits in decimal, at most 20 digits and digits only, as isAtomicTemporaryOf
// expects. An interrupted or short read is repeated in full.
base::Result<std::string> randomSuffix() {
  std::uint64_t v = 0;
  for (;;) {
    ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) break;
    if (n < 0 && errno != EINTR) return base::Fail(base::Error(fmt::format("getrandom: {}", std::strerror(errno))));
  }
  return std::to_string(v);
}

// A write may take only part of the data: if 4 of 10 bytes are taken, the loop goes on with the
// remaining 6. `owned` changes only the errors reported, not how the bytes are written.
base::Result<void> writeAll(int fd, std::string_view bytes, std::string_view path, bool owned) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (owned) return base::Fail(wrapped("app: write private output", sysError("write", path, errno)));
      return base::Fail(sysError("write", path, errno));
    }
    // Without this case a descriptor that accepts nothing would keep the loop running forever.
    if (n == 0) {
      if (owned) return fail("app: write private output made no progress");
      return base::Fail(base::ErrShortWrite);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// The mode and the owner do not matter here; the file only has to be regular and within a limit
// that must be positive.
base::Result<std::string> ReadRegularBounded(std::string_view path, std::int64_t limit) {
  if (path.empty() || limit <= 0) return fail("app: invalid bounded-file request");
  return readBounded(path, limit, false);
}

namespace {

// Makes a first check of its own, worded for private files, and then leaves the read to
// readBoundedAt, which checks the name again and then the descriptor. Because the stat comes
// before the check of the arguments, a missing file or a refused mode is reported even when the
// limit is invalid.
base::Result<std::string> readPrivateBoundedAt(int dirfd, std::string_view name, std::string_view rawPath,
                                               std::int64_t limit, bool requireOwned = false) {
  const std::string path(rawPath);
  struct stat st {};
  if (::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(wrapped("app: stat private file", sysError("lstat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return failAs(ErrNotRegularFile, "app: expected a regular private file");
  if ((st.st_mode & 077) != 0) {
    return failAs(ErrPrivateFileMode, "app: private file permissions are too broad: " + octal(st.st_mode & 0777));
  }
  if (path.empty() || limit <= 0) return fail("app: invalid bounded-file request");
  return readBoundedAt(dirfd, name, path, limit, true, requireOwned);
}

}  // namespace

base::Result<std::string> ReadPrivateBounded(std::string_view path, std::int64_t limit) {
  return readPrivateBoundedAt(AT_FDCWD, path, path, limit);
}

// Beyond ReadPrivateBounded this also demands that the effective user owns the file and that the
// owner's read bit is set, so 0200 is refused even for a privileged process.
base::Result<std::string> ReadOwnPrivateBounded(std::string_view path, std::int64_t limit) {
  return readPrivateBoundedAt(AT_FDCWD, path, path, limit, true);
}

namespace {

// Confines a lookup to the directory of the given descriptor. A slash would reach into other
// directories, and a name starting with one would make openat ignore the descriptor altogether.
bool plainName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

// `path` serves only for messages, yet it must not be empty. The directory behind `dirfd` is not
// checked here.
base::Result<std::string> ReadPrivateBoundedAt(int dirfd, std::string_view name, std::string_view path,
                                               std::int64_t limit) {
  if (!plainName(name)) return fail("app: invalid bounded-file request");
  return readPrivateBoundedAt(dirfd, name, path, limit);
}

base::Result<std::string> ReadRegularBoundedAt(int dirfd, std::string_view name, std::string_view path,
                                               std::int64_t limit) {
  if (!plainName(name) || path.empty() || limit <= 0) return fail("app: invalid bounded-file request");
  return readBoundedAt(dirfd, name, path, limit, false);
}

// The strictest reader: an absolute canonical path, no link in any component, a private parent
// owned by the effective user and a file of exactly mode 0600. It takes the stat of both the
// directory and the file before and after the read and returns the bytes only if the two views
// agree.
base::Result<std::string> ReadPrivateOwnedBounded(std::string_view path, std::int64_t limit) {
  if (path.empty() || limit <= 0) return fail("app: invalid private bounded-file request");
  if (path[0] != '/') return fail("app: private input path must be absolute");
  // A path that CleanPath would alter is refused instead of being rewritten, so the path in the
  // messages is exactly the one that was walked.
  if (CleanPath(path) != path) return fail("app: private input path must be canonical");
  const auto parts = splitComponents(path);
  if (parts.back().empty()) return fail("app: private input path has no file name");
  if (parts.back() == "." || parts.back() == "..") return fail("app: private input path is not canonical");

  auto walked = walkToParent(parts, "input");
  if (!walked) return base::Fail(walked.error());
  const int dirfd = walked->parent.get();

  struct stat dirBefore {};
  if (::fstat(dirfd, &dirBefore) != 0) {
    return base::Fail(wrapped("app: inspect private input directory", sysError("fstat", path, errno)));
  }
  if (auto r = checkPrivateParent(dirBefore, "input"); !r) return base::Fail(r.error());

  Fd fd(::openat(dirfd, walked->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(wrapped("app: open private input", sysError("open", path, errno)));

  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return base::Fail(wrapped("app: inspect private input", sysError("fstat", path, errno)));
  if (auto r = ownedFileCheck(before, limit); !r) return base::Fail(r.error());

  auto read = base::ReadUpTo(fd.get(), static_cast<std::size_t>(limit));
  if (!read) return base::Fail(wrapped("app: read private input", sysError("read", path, read.error())));
  if (read->size() > static_cast<std::size_t>(limit)) return fail(fmt::format("app: private input exceeds {} bytes", limit));
  std::string data = std::move(*read);

  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) {
    return base::Fail(wrapped("app: re-inspect private input", sysError("fstat", path, errno)));
  }
  // Replacing the file by rename during the read leaves this descriptor on the old file with no
  // link, and the link count check refuses it here.
  if (auto r = ownedFileCheck(after, limit); !r) return base::Fail(r.error());
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return fail("app: private input identity changed while reading");
  }
  // Size and times together show a write during the read, even one that kept the length. Comparing
  // with the bytes received also catches a read that ended early.
  if (after.st_size != before.st_size || !sameTime(after.st_mtim, before.st_mtim) ||
      !sameTime(after.st_ctim, before.st_ctim) || static_cast<off_t>(data.size()) != after.st_size) {
    return fail("app: private input changed while reading");
  }

  struct stat dirAfter {};
  if (::fstat(dirfd, &dirAfter) != 0) {
    return base::Fail(wrapped("app: re-inspect private input directory", sysError("fstat", path, errno)));
  }
  // Times and size of the directory are left out on purpose of this comparison: other files may
  // come and go beside the input without failing the read.
  if (dirAfter.st_dev != dirBefore.st_dev || dirAfter.st_ino != dirBefore.st_ino ||
      dirAfter.st_uid != dirBefore.st_uid || dirAfter.st_mode != dirBefore.st_mode) {
    return fail("app: private input directory changed while reading");
  }
  return data;
}

namespace {

// Takes the whole result of a read, so that a failed read passes through unchanged and `decode`
// runs only on a document that parsed. Both kinds of trailing content become one message; other
// parse errors are returned as they are.
base::Result<void> decodePrivateJSON(const base::Result<std::string>& data,
                                     const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode) {
  if (!data) return base::Fail(data.error());
  auto value = base::ParseJSON(*data, base::RepeatedMembers::Refuse);
  if (!value) {
    if (base::Is(value.error(), base::ErrJSONTrailingValue) || base::Is(value.error(), base::ErrJSONTrailingData)) {
      return fail("app: trailing private state data");
    }
    return base::Fail(value.error());
  }
  return decode(*value);
}

}  // namespace

base::Result<void> ReadPrivateJSON(std::string_view path,
                                   const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode) {
  return decodePrivateJSON(ReadPrivateBounded(path, kMaxPrivateStateBytes), decode);
}

base::Result<void> ReadPrivateJSONAt(int dirfd, std::string_view name, std::string_view path,
                                     const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode) {
  return decodePrivateJSON(ReadPrivateBoundedAt(dirfd, name, path, kMaxPrivateStateBytes), decode);
}

// The name is checked here because this calls the internal reader directly and so bypasses the
// check in ReadPrivateBoundedAt.
base::Result<void> ReadOwnPrivateJSONAt(int dirfd, std::string_view name, std::string_view path,
                                        const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode) {
  if (!plainName(name)) return fail("app: invalid bounded-file request");
  return decodePrivateJSON(readPrivateBoundedAt(dirfd, name, path, kMaxPrivateStateBytes, true), decode);
}

// For bytes already in memory: no file is involved, so neither permissions nor
// kMaxPrivateStateBytes play a part. The copy exists to form the result type that the shared
// helper takes.
base::Result<void> DecodePrivateJSON(std::string_view data,
                                     const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode) {
  return decodePrivateJSON(std::string(data), decode);
}

namespace {

base::Result<void> atomicAt(int dirfd, std::string_view dir, std::string_view rawName, std::string_view bytes,
                            bool replace);

// The path checks and the directory of both atomic writes.
base::Result<void> atomicPath(std::string_view rawPath, std::string_view bytes, bool replace) {
  if (rawPath.empty() || rawPath[0] != '/') return fail("app: private state path must be absolute");
  if (bytes.size() > kMaxPrivateWriteBytes) return fail("app: private state exceeds size limit");
  if (bytes.empty()) return fail("app: private state is empty");

  const std::string path = CleanPath(rawPath);
  const std::string dir = ParentPath(path);
  // Everything after the last slash: for "/s/a.json" the slash is at 2 and the name starts at 3,
  // "a.json".
  const std::string name = path.substr(path.rfind('/') + 1);
  if (path == "/") return fail("app: private state path must be absolute");

  auto dirfd = openPrivateStateDirectory(dir);
  if (!dirfd) return base::Fail(dirfd.error());
  return atomicAt(dirfd->get(), dir, name, bytes, replace);
}

// `dirfd` stays the caller's and must be open for reading, since it is synced at the end; `dir` is
// used only in messages. Size and name are checked here too, because WritePrivateBytesAtomicAt
// arrives without passing through atomicPath.
base::Result<void> atomicAt(int dirfd, std::string_view dir, std::string_view rawName, std::string_view bytes,
                            bool replace) {
  if (bytes.size() > kMaxPrivateWriteBytes) return fail("app: private state exceeds size limit");
  if (bytes.empty()) return fail("app: private state is empty");
  const std::string name(rawName);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail("app: private state file name is invalid");
  }

  // The temporary stays locked (flock, on a second descriptor of the same
  // open file) until it has its name or is gone, so a sweep by a command
  // that holds no lock over the file tells a live writer's temporary from a
  // dead one's. A sweep may take a temporary in the instant between its
  // creation and its lock: such a one has no name left, and another is made.
  std::string tmpName;
  // Both refer to one open file, and a flock belongs to that open file, so it lasts until the
  // second of them is closed. That allows `fd` to be closed, and its error seen, before the rename
  // while `held` keeps the lock.
  Fd fd, held;
  const std::string dirText(dir);
  // Success is judged by `held`, which is set only once the temporary exists, is locked and still
  // has its name. A name already taken and a temporary swept away both use up one of the 16
  // attempts.
  for (int attempt = 0; attempt < 16 && !held.ok(); ++attempt) {
    auto suffix = randomSuffix();
    if (!suffix) return base::Fail(suffix.error());
    tmpName = atomicTemporaryName(*suffix, name);
    // O_EXCL makes sure the file is new: an existing entry, even a dangling link, gives EEXIST and
    // is never written to.
    fd.reset(::openat(dirfd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      if (errno != EEXIST) break;
      continue;
    }
    struct stat locked {};
    // If a sweep holds the lock, this waits until it is done; the link count then shows whether
    // the sweep removed the name.
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &locked) != 0) {
      const int err = errno;
      fd.reset();
      ::unlinkat(dirfd, tmpName.c_str(), 0);
      return base::Fail(sysError("lock", (dirText == "/" ? "" : dirText) + "/" + tmpName, err));
    }
    if (locked.st_nlink == 0) continue;
    held.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!held.ok()) {
      const int err = errno;
      fd.reset();
      ::unlinkat(dirfd, tmpName.c_str(), 0);
      return base::Fail(sysError("dup", (dirText == "/" ? "" : dirText) + "/" + tmpName, err));
    }
  }
  const std::string tmpPath = (dirText == "/" ? "" : dirText) + "/" + tmpName;
  // An open `fd` without `held` means the last temporary created had been swept away. There is no
  // errno for that, so EEXIST stands in.
  if (!held.ok()) return base::Fail(sysError("open", tmpPath, fd.ok() ? EEXIST : errno));

  // From here on a failure leaves the old content and no temporary file.
  auto abandon = [&](base::Error e) {
    fd.reset();
    ::unlinkat(dirfd, tmpName.c_str(), 0);
    held.reset();
    return base::Fail(std::move(e));
  };
  // The umask may have taken bits away from the 0600 given at creation; fchmod is not subject to
  // it.
  if (::fchmod(fd.get(), 0600) != 0) return abandon(sysError("chmod", tmpPath, errno));
  if (auto r = writeAll(fd.get(), bytes, tmpPath, false); !r) return abandon(r.error());
  // The content must reach the disk before the rename does, or a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd.get()) != 0) return abandon(sysError("sync", tmpPath, errno));
  if (fd.Close() != 0) return abandon(sysError("close", tmpPath, errno));
  if (testing::atomicWriteBeforeRenameHook != nullptr) testing::atomicWriteBeforeRenameHook();
  // A plain rename replaces the target in one step, so readers see either the old or the new
  // content. RENAME_NOREPLACE lets the kernel refuse an existing target in that same step, with no
  // gap between a check and the rename.
  const int renamed = replace ? ::renameat(dirfd, tmpName.c_str(), dirfd, name.c_str())
                               : ::renameat2(dirfd, tmpName.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE);
  if (renamed != 0) {
    if (!replace && errno == EEXIST) return abandon(base::Wrap(base::ErrExist, "app: private state path already exists"));
    return abandon(sysError("rename", tmpPath, errno));
  }
  held.reset();  // the lock goes once the file has its name
  // Makes the rename itself durable. The new content already has its name here, so an error means
  // that it may not survive a crash, not that the old content is back.
  if (::fsync(dirfd) != 0) return base::Fail(wrapped("app: persist private state rename", sysError("sync", dirText, errno)));
  return {};
}

}  // namespace

base::Result<void> WritePrivateBytesAtomic(std::string_view path, std::string_view bytes) {
  return atomicPath(path, bytes, true);
}

// An existing path is left untouched and reported with ErrExist as the kind, so a caller can tell
// it from other failures.
base::Result<void> CreatePrivateBytesAtomic(std::string_view path, std::string_view bytes) {
  return atomicPath(path, bytes, false);
}

// The directory checks of openPrivateStateDirectory are not made on this route; the caller answers
// for the descriptor it passes.
base::Result<void> WritePrivateBytesAtomicAt(int dirfd, std::string_view dir, std::string_view name,
                                             std::string_view bytes) {
  return atomicAt(dirfd, dir, name, bytes, true);
}

// The document is encoded completely in memory first, so no file is touched until `encode` has
// returned. An encoder that writes nothing is refused as empty state.
base::Result<void> WritePrivateAtomic(std::string_view path, const std::function<void(base::JsonWriter&)>& encode) {
  base::JsonWriter w(base::JsonWriter::Mode::Compact);
  encode(w);
  return WritePrivateBytesAtomic(path, w.str());
}

namespace {

// The parent directory of a new private output at `path` (clean and
// absolute), walked without following links and checked.
base::Result<Walked> privateOutputParent(const std::string& path) {
  const auto parts = splitComponents(path);
  if (parts.back().empty()) return fail("app: private output path has no file name");
  auto walked = walkToParent(parts, "output");
  if (!walked) return base::Fail(walked.error());
  struct stat dst {};
  if (::fstat(walked->parent.get(), &dst) != 0) {
    return base::Fail(wrapped("app: inspect private output directory", sysError("fstat", path, errno)));
  }
  if (auto r = checkPrivateParent(dst, "output"); !r) return base::Fail(r.error());
  return walked;
}

}  // namespace

// Answers whether WritePrivateExclusive could create the path, without creating anything. The
// answer holds for that moment only. A dangling link counts as existing, since links are not
// followed, and only ENOENT counts as free.
base::Result<void> CheckPrivateExclusive(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') return fail("app: private output path must be absolute");
  const std::string path = CleanPath(rawPath);
  auto walked = privateOutputParent(path);
  if (!walked) return base::Fail(walked.error());
  struct stat st {};
  if (::fstatat(walked->parent.get(), walked->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail("app: private output path already exists");
  }
  if (errno != ENOENT) return base::Fail(wrapped("app: inspect private output", sysError("fstatat", path, errno)));
  return {};
}

// Unlike the atomic writers, it does not create a missing parent directory: the walk fails
// instead.
base::Result<void> WritePrivateExclusive(std::string_view rawPath, std::string_view bytes) {
  if (rawPath.empty() || rawPath[0] != '/') return fail("app: private output path must be absolute");
  if (bytes.empty() || bytes.size() > kMaxPrivateWriteBytes) return fail("app: private output has an invalid size");
  const std::string path = CleanPath(rawPath);
  auto walked = privateOutputParent(path);
  if (!walked) return base::Fail(walked.error());
  const int dirfd = walked->parent.get();
  const std::string dir = ParentPath(path);

  // What earlier writers killed before they named their output left here.
  base::SweepStagedTemporaries(dirfd);
  struct stat st {};
  // An early refusal that spares the staging. It does not settle the matter: a file that appears
  // later is reported by Publish as ErrExist and gets the same message.
  if (::fstatat(dirfd, walked->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail("app: private output path already exists");
  }
  // The whole content is written and synced before the file has its name:
  // a writer killed meanwhile leaves nothing at the path.
  auto staged = base::StagedFile::Stage(dirfd, dir, walked->name, bytes, 0600, base::StagedFile::Mode::Exclusive);
  if (!staged) return base::Fail(wrapped("app: create private output", staged.error()));
  if (auto published = staged->Publish(); !published) {
    if (base::Is(published.error(), base::ErrExist)) return fail("app: private output path already exists");
    return base::Fail(wrapped("app: create private output", published.error()));
  }
  return {};
}

// Removes the temporaries that atomic writes of this one path left behind. Those of other names in
// the directory stay, as does any that is locked, owned by another user or no longer the file its
// name refers to.
base::Result<void> SweepPrivateTemporaries(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') return fail("app: private state path must be absolute");
  const std::string path = CleanPath(rawPath);
  if (path == "/") return fail("app: private state path must be absolute");
  const std::string dir = ParentPath(path);
  const std::string name = path.substr(path.rfind('/') + 1);

  auto dirfd = openExistingPrivateStateDirectory(dir);
  if (!dirfd) {
    // No directory means no leftovers, and a sweep should not create one.
    if (base::IsNotExist(dirfd.error())) return {};
    return base::Fail(dirfd.error());
  }
  // Listed first, removed after: removal must not disturb the listing.
  const int listfd = ::dup(dirfd->get());
  if (listfd < 0) return base::Fail(sysError("dup", dir, errno));
  DIR* list = ::fdopendir(listfd);
  if (list == nullptr) {
    const int err = errno;
    ::close(listfd);
    return base::Fail(sysError("opendir", dir, err));
  }
  std::vector<std::string> found;
  while (auto* e = ::readdir(list)) {
    if (isAtomicTemporaryOf(e->d_name, name)) found.emplace_back(e->d_name);
  }
  ::closedir(list);
  bool removed = false;
  for (const auto& tmp : found) {
    // Ours alone: a file of another user is not ours to remove, whatever its
    // name. And only a dead writer's: a writer still running keeps its
    // temporary locked, and the one locked here must still be the one named.
    Fd fd(::openat(dirfd->get(), tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {}, named {};
    // LOCK_NB makes a running writer's temporary fail at once instead of waiting for it. Comparing
    // device and inode of the open file with those of the name detects a name that was given to
    // another file after the open. Any doubt skips the entry rather than failing the sweep.
    if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
        ::fstatat(dirfd->get(), tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(held.st_mode) ||
        held.st_uid != ::geteuid() || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      continue;
    }
    // The lock taken through `fd` is still held here, so a writer that has just created this file
    // waits in atomicAt, then finds the link count at 0 and makes another. ENOENT is no failure,
    // as the entry is gone either way.
    if (::unlinkat(dirfd->get(), tmp.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(sysError("remove", dir + "/" + tmp, errno));
    }
    removed = true;
  }
  // One sync after the loop covers all removals, and none is needed when nothing was removed.
  if (removed && ::fsync(dirfd->get()) != 0) return base::Fail(sysError("sync", dir, errno));
  return {};
}

// Makes names already created, renamed or removed in the directory durable; syncing a file alone
// does not ensure that for its entry. The directory must exist already, be private and not be a
// link.
base::Result<void> SyncPrivateDirectory(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') return fail("app: private directory path must be absolute");
  const std::string path(rawPath);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(wrapped("app: inspect private directory", sysError("lstat", path, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail("app: private directory must be a real directory");
  if ((st.st_mode & 077) != 0) return fail("app: private directory permissions are too broad: " + octal(st.st_mode & 0777));
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(wrapped("app: persist private directory", sysError("open", path, errno)));
  if (::fsync(fd.get()) != 0) return base::Fail(wrapped("app: persist private directory", sysError("sync", path, errno)));
  // Closed explicitly so that an error from close is reported too.
  if (fd.Close() != 0) return base::Fail(wrapped("app: persist private directory", sysError("close", path, errno)));
  return {};
}

}  // namespace korvane::app::common
