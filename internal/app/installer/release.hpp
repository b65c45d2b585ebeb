// Signed releases: a release is the tree `cmake --install <build> --prefix
// <dir>` leaves, with a SHA-256 manifest of its files signed (Ed25519) by the
// release key. korvane-install updates a host from one only when the
// signature verifies against the key the operator placed at
// /etc/korvane/release.pub and every file matches the manifest; the
// generation it replaces is kept, with its own manifest, as the backup that a
// rollback checks and puts back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/app/installer/host.hpp"
#include "internal/app/installer/manifest.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace korvane::app::installer {

// Inside a release directory.
inline constexpr std::string_view kReleaseManifest = "korvane-release.sha256";
inline constexpr std::string_view kReleaseSignature = "korvane-release.sha256.sig";

// A new release signing key pair: `keyFile` and `keyFile`.pub (its directory
// private or missing). An existing key file is refused.
base::Result<void> newReleaseKey(Console& con, const std::string& keyFile);

// Writes the manifest of every installable file under `releaseDir`, as
// release `number` of this program's version, and its signature with the key
// in `keyFile`. Only a directory that nobody but the signer can change (nor
// anything in it, nor a directory on the way to it) is signed.
base::Result<void> signRelease(Console& con, const std::string& releaseDir, const std::string& keyFile,
                               std::int64_t number);

// Verifies the release, and that it is newer than the installed one and
// replaces every installed file; keeps the installed generation as the
// backup, puts the release in place and restarts the role's serve unit. An
// interrupted update to the same release is finished; any other
// interrupted change is ended first, as a rollback would end it.
base::Result<ReleaseIdentity> updateFromRelease(const base::Context& ctx, Console& con, std::string_view role,
                                                const std::string& releaseDir);

// Verifies the backup generation against its manifest, puts it back and
// restarts the role's serve unit. An update or rollback that was
// interrupted is ended instead: an update undone (where it had changed
// nothing, nothing is changed), a rollback finished. The result is what was
// done, in words.
base::Result<std::string> rollBackToBackup(const base::Context& ctx, Console& con, std::string_view role);

}  // namespace korvane::app::installer
