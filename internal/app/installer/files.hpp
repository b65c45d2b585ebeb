// Files the installer puts in place: each is copied next to where it goes
// under a temporary name, synced, hashed as it is copied (what is hashed is
// exactly what lands), and then renamed into place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace korvane::app::installer {

// What the name of every temporary file the installer stages begins with.
inline constexpr std::string_view kStagedPrefix = ".korvane-install-";

// Whether anything is at `path`, a dangling link included.
bool pathExists(const std::string& path);

// What is at `path` when it is not a regular file ("a directory", "a
// symbolic link", "a FIFO", "a socket", "a device"); empty for a regular
// file and for nothing at all.
std::string notARegularFile(const std::string& path);

struct Staged {
  std::string Temp;    // the copy, under a temporary name beside Target
  std::string Target;  // where it goes
  std::string Sha256;  // of the bytes copied, 64 lower-case hex digits
};

// Copies the regular file `source` (never through a link) to a new file
// beside `target` with `mode`, owned by the effective user, synced. The
// target's directory must exist.
base::Result<Staged> stageCopy(const std::string& source, const std::string& target, mode_t mode);

// Renames the staged copy to its target and syncs the directory. Without
// `replace` an existing target is left untouched and the error says so.
base::Result<void> placeStaged(const Staged& staged, bool replace);

// Removes a staged copy that will not be placed.
void discardStaged(const Staged& staged);

// Replaces `path` with `bytes` (mode `mode`) through a synced temporary file
// beside it; the directory must exist.
base::Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// As writeFileAtomic, through the temporary file `temp` beside `path`
// (replaced if it is there), named so that whoever finds it left by a
// killed writer can tell what it was to become.
base::Result<void> writeFileAtomicThrough(const std::string& path, const std::string& temp, std::string_view bytes,
                                          mode_t mode);

// Syncs a directory, so that the names changed in it are on disk.
base::Result<void> syncDirectory(const std::string& dir);

// Removes `path` (a file; already absent is fine) and syncs its directory,
// so that the removal is on disk before whatever follows.
base::Result<void> removeFileDurably(const std::string& path);

// SHA-256 of a regular file (never through a link), read in pieces.
base::Result<std::string> fileSha256(const std::string& path);

}  // namespace korvane::app::installer
