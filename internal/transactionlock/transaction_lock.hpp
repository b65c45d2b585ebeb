// Cross-process exclusion for state-changing work: an exclusive,
// non-blocking flock on a private lock file, and the private directories the
// lock files (and other state) live in.
//
// The lock belongs to the open file description, so a second Acquire of the
// same path fails even inside one process, and a holder that exits releases
// it. The lock file itself stays on disk and is reused.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace korvane::transactionlock {

// "mutation transaction is already active": returned as this very value (not
// wrapped) when another holder has the lock; test with base::Is.
extern const base::Error ErrTransactionActive;

// A held lock. Default-constructed or moved-from, it holds nothing and
// Release does nothing. Release runs once however often, and from whichever
// thread, it is called; the destructor releases too.
class Lock {
 public:
  Lock();
  Lock(Lock&&) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Unlocks and closes the lock file.
  void Release();
  // True until released (false for an empty lock).
  bool Held() const;

 private:
  friend base::Result<Lock> Acquire(std::string_view path);
  struct State;
  explicit Lock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Takes the lock on an absolute lock-file path: the parent directory is made
// private (EnsurePrivateDirectory), the file is opened or created with mode
// 0600 without following a symbolic link, and must be a private regular file
// of the effective user. ErrTransactionActive when someone else holds it.
base::Result<Lock> Acquire(std::string_view path);

// Whether someone holds the lock on `path` now, found without creating or
// taking anything: false when the file does not exist or nobody holds it.
// A holder in this very process counts too, as with Acquire.
base::Result<bool> IsHeld(std::string_view path);

// Makes sure an absolute path is an existing directory of the effective user
// with no group or other permission bit. Missing directories (and missing
// ancestors) are created with mode 0700 and their links flushed to disk; an
// existing target with other modes or owner is refused, never repaired.
base::Result<void> EnsurePrivateDirectory(std::string_view path);

// Opens an existing directory that EnsurePrivateDirectory would accept, by
// descriptor: every component of the absolute path is opened from "/"
// without following a symbolic link, and the checks (a directory of the
// effective user with no group or other permission bit) are made on what was
// opened. Work relative to the descriptor then cannot be redirected by
// someone who swaps a directory on the way. A missing component fails with
// base::ErrNotExist as the cause.
base::Result<base::UniqueFd> OpenPrivateDirectory(std::string_view path);

// Lexical cleaning of a slash-separated path: repeated separators, "." and
// ".." elements removed ("" becomes "."; "/.." becomes "/").
std::string CleanPath(std::string_view path);

// The lexical parent of a cleaned path ("/a/b" -> "/a", "/a" -> "/", "a" -> ".").
std::string ParentPath(std::string_view cleaned);

}  // namespace korvane::transactionlock
