// The private state directory a phase store lives in, and the role's journal
// lock under which phase persistence runs. Everything is reached by
// descriptor from "/" without following a link, and every step checks what
// it opened.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace korvane::app::sixfourstate {

// How often a busy journal lock is tried again, and how long a phase waits
// for it before giving up.
inline constexpr std::chrono::milliseconds kJournalLockRetry{25};
inline constexpr std::chrono::milliseconds kJournalLockWait{30000};

// "another six-four phase holds the journal lock": the wait for the lock
// reached its bound. Test with base::Is.
extern const base::Error ErrJournalLockBusy;

// What the holder of the journal lock gets: the role's "active" and
// "completed" directories, open for as long as the callback runs.
struct linuxJournalFiles {
  int activeFD = -1;
  int completedFD = -1;
};

// The state directory is an absolute canonical path of real directories
// ending in one of mode exactly 0700 owned by the effective user.
base::Result<void> validateStateRoot(std::string_view path);

// The checked state directory, open for reading.
base::Result<base::UniqueFd> openStateRoot(std::string_view path);

// Runs `fn` while holding the exclusive journal lock of the role under the
// state directory, creating the journal area on first use. The lock is
// taken without blocking and tried again every kJournalLockRetry until it is
// free, `ctx` ends (the error wraps the context's) or `wait` passes
// (ErrJournalLockBusy). The callback's result is returned unchanged.
base::Result<void> withLockedJournalFiles(const base::Context& ctx, std::string_view stateDir, std::string_view role,
                                          std::chrono::milliseconds wait,
                                          const std::function<base::Result<void>(const linuxJournalFiles&)>& fn);

}  // namespace korvane::app::sixfourstate
