// A new file whose whole content is written, synced and only then given its
// name, so that a process killed at any moment leaves either no file or the
// complete one at that name, never an empty or partial one.
//
// The content is staged in an anonymous file of the directory (O_TMPFILE),
// which vanishes with the process that made it. Where the file system has
// none, and where the file must replace an existing one, it is staged under
// a temporary name ".korvane-staged-<random>-<name>" that its writer keeps
// locked (flock) until the file has its name: whoever finds such a file
// unlocked knows that its writer is gone, and SweepStagedTemporaries removes
// it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace korvane::base {

inline constexpr std::string_view kStagedTemporaryPrefix = ".korvane-staged-";

class StagedFile {
 public:
  enum class Mode {
    Exclusive,  // never replaces an entry at the name
    Replace,    // replaces whatever file is at the name, in one rename
  };

  // Writes `bytes` with permission bits `perm` (the creation mask does not
  // apply) into a staged file in the open directory `dirfd`, and syncs it.
  // `dir` names the directory in messages. Nothing is at `name` yet.
  static Result<StagedFile> Stage(int dirfd, std::string_view dir, std::string_view name, std::string_view bytes,
                                  mode_t perm, Mode mode);

  // Gives the content its name and syncs the directory. Exclusive: an entry
  // already at the name (even one that appeared since Stage) is left as it
  // is, and the error wraps ErrExist. Once only: a later call fails.
  Result<void> Publish();

  // Whether the content has its name: after a Publish that failed only in
  // its directory sync, it has.
  bool Named() const { return published_; }

  // A staged file that was never published is removed.
  ~StagedFile();
  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;

 private:
  StagedFile(int dirfd, std::string dir, std::string name, Mode mode) : dirfd_(dirfd), dir_(std::move(dir)), name_(std::move(name)), mode_(mode) {}

  int dirfd_;
  std::string dir_;
  std::string name_;
  Mode mode_;
  UniqueFd fd_;
  std::string temporary_;  // empty: anonymous
  bool published_ = false;
};

// Removes, from the open directory `dirfd`, the named staged files whose
// writers are gone (no lock held on them). Files of writers still running
// are left alone, and so is everything when the directory is not a private
// one of the effective user, and every file another user owns. Failures are
// ignored: a leftover is only untidy.
void SweepStagedTemporaries(int dirfd);

}  // namespace korvane::base
