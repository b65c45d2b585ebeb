// Reading and writing the files both programs keep their state in. Every file
// is treated as hostile until checked: reads are bounded by the caller's
// limit and never follow a symbolic link at the file; writes are private
// (mode 0600) and bounded to kMaxPrivateWriteBytes.
//
// Four reading strengths:
//   ReadRegularBounded       a regular file (configuration, certificates);
//   ReadPrivateBounded       also no group or other permission bit (keys, state);
//   ReadOwnPrivateBounded    also owned by the effective user (network plans,
//                            approvals and the activation capsule);
//   ReadPrivateOwnedBounded  walked by descriptor from "/" without following any
//                            link, parent and file owned by the effective user,
//                            file mode exactly 0600 with one hard link, and
//                            re-checked after reading (six-four artifacts).
// Every error text begins "app: ".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/json.hpp"

namespace korvane::app::common {

// What the name of every temporary file of the atomic writes below begins
// with. A process killed between writing one and renaming it leaves it
// behind; whoever alone writes in that directory may remove such leftovers.
inline constexpr std::string_view kPrivateTemporaryPrefix = ".korvane-state-";

// Largest content any private write takes, and the read limit of private JSON state.
inline constexpr std::size_t kMaxPrivateWriteBytes = 262144;
inline constexpr std::int64_t kMaxPrivateStateBytes = 262144;

// The cause inside an "app: ...: %w" error when the platform said the path
// does not exist (ENOENT); test with base::Is. One sentinel for every
// component that reports a missing file.
using base::ErrNotExist;

// What a bounded read refused the entry for, as the cause of its error (its
// text is the error's own): a link, pipe, directory or anything else where a
// regular file belongs; a mode that gives group or others a bit, or does not
// let the owner read; an owner other than the effective user. A caller that
// tells the operator the way out tests them with base::Is.
extern const base::Error ErrNotRegularFile;
extern const base::Error ErrPrivateFileMode;
extern const base::Error ErrPrivateFileOwner;

// A regular file (not a link, pipe, socket, device or directory) of at most
// `limit` bytes. The entry is opened without following a link and without
// blocking on a pipe, and the open descriptor is checked again, so an entry
// swapped after the first look is refused too.
base::Result<std::string> ReadRegularBounded(std::string_view path, std::int64_t limit);

// As ReadRegularBounded, and the file has no group or other permission bit.
base::Result<std::string> ReadPrivateBounded(std::string_view path, std::int64_t limit);

// As ReadPrivateBounded, and the file belongs to the effective user: input
// another user could have written is not trusted however private its mode
// ("app: private file is not owned by the effective user").
base::Result<std::string> ReadOwnPrivateBounded(std::string_view path, std::int64_t limit);

// The owned read: an absolute canonical path walked component by component
// from "/" with O_NOFOLLOW, a private parent directory of the effective user,
// a file of mode exactly 0600 owned by the effective user with one hard link,
// and neither file nor parent changed while reading.
base::Result<std::string> ReadPrivateOwnedBounded(std::string_view path, std::int64_t limit);

// ReadPrivateBounded of the entry `name` (no "/") inside a directory the
// caller opened itself, so that no directory on the way is resolved again;
// `path` names the file in messages.
base::Result<std::string> ReadPrivateBoundedAt(int dirfd, std::string_view name, std::string_view path,
                                               std::int64_t limit);

// ReadRegularBounded of the entry `name` (no "/") inside a directory the
// caller opened itself; `path` names the file in messages.
base::Result<std::string> ReadRegularBoundedAt(int dirfd, std::string_view name, std::string_view path,
                                               std::int64_t limit);

// Private JSON state: ReadPrivateBounded(path, 262144), one JSON value handed
// to `decode` (which refuses unknown members and reports its own errors; it
// may leave pre-filled fields alone), white space only after it
// ("app: trailing private state data"). A member the value repeats is
// refused as an unknown one is: the programs never write one.
base::Result<void> ReadPrivateJSON(std::string_view path,
                                   const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode);

// ReadPrivateJSON of the entry `name` inside the opened directory `dirfd`.
base::Result<void> ReadPrivateJSONAt(int dirfd, std::string_view name, std::string_view path,
                                     const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode);

// ReadPrivateJSONAt of a file that must also belong to the effective user and
// be readable by it ("app: private file is not owned by the effective user",
// "app: private file is not readable by its owner: <mode>"): what a process
// of that user without any privilege can read, the same for every reader.
base::Result<void> ReadOwnPrivateJSONAt(int dirfd, std::string_view name, std::string_view path,
                                        const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode);

// One JSON value of a file the programs wrote themselves, decoded as the
// private JSON reads decode it: a repeated member refused
// (base::ErrJSONRepeatedMember), anything but white space after the value
// "app: trailing private state data".
base::Result<void> DecodePrivateJSON(std::string_view data,
                                     const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode);

// Replaces the file atomically: a private temporary file in the same
// directory, written, synced and renamed over the path, then the directory
// synced. The directory is created (mode 0700, with missing ancestors) when
// absent; an existing one must be a real directory of the effective user with
// no group or other bit, and is never re-moded. A failure before the rename
// leaves the old content and no temporary file.
base::Result<void> WritePrivateBytesAtomic(std::string_view path, std::string_view bytes);

// As WritePrivateBytesAtomic, for a file that must not exist yet: the final
// rename never replaces an entry, so an existing one (or one that appears
// meanwhile) is left untouched and the error ("app: private state path
// already exists") wraps base::ErrExist.
base::Result<void> CreatePrivateBytesAtomic(std::string_view path, std::string_view bytes);

// The same replacement of the file `name` inside a directory the caller has
// opened and checked itself (`dirfd`, named `dir` in messages), so that
// nothing is resolved by path again.
base::Result<void> WritePrivateBytesAtomicAt(int dirfd, std::string_view dir, std::string_view name,
                                             std::string_view bytes);

// The compact JSON `encode` writes, replaced atomically as above.
base::Result<void> WritePrivateAtomic(std::string_view path, const std::function<void(base::JsonWriter&)>& encode);

// Creates a new private file (mode 0600) that must not exist, in an existing
// private directory of the effective user, walked without following links.
// An existing entry of any kind is left untouched: "app: private output path
// already exists". The content gets its name only once it is whole and
// synced (base::StagedFile), so a writer killed at any point leaves no empty
// or partial file there; what earlier writers killed that way left in the
// directory is swept first.
base::Result<void> WritePrivateExclusive(std::string_view path, std::string_view bytes);
// The checks WritePrivateExclusive makes before it creates the file, with
// the same errors, creating nothing: for a command that must know the place
// can take its output before it makes what the output is for.
base::Result<void> CheckPrivateExclusive(std::string_view path);

// Removes the temporary files that atomic replacements of `path`, killed
// before their rename, left in its directory (an absent directory has none):
// only in a private directory of the effective user, and only that user's.
// A writer keeps its temporary locked until the rename, so the temporary of
// a writer still running is left alone, whoever sweeps.
base::Result<void> SweepPrivateTemporaries(std::string_view path);

// Flushes a private directory (a real directory, no group or other bit) to disk.
base::Result<void> SyncPrivateDirectory(std::string_view path);

namespace testing {
// Runs inside WritePrivateBytesAtomic after the temporary file is written and
// synced and before the rename; tests use it to die at that point.
extern void (*atomicWriteBeforeRenameHook)();
// Runs inside the bounded reads after the entry was looked at by name and
// before it is opened; tests use it to swap the entry.
extern void (*boundedReadBeforeOpenHook)();
}  // namespace testing

}  // namespace korvane::app::common
