// The manifest of a generation of installed files: one header line naming
// the release, then the SHA-256 of each korvane file in the sha256sum format
// ("<hex>  <path>" lines, paths relative to the prefix).
//
//   # korvane release 7 version 0.2.31
//   <sha256>  sbin/korvane-hub
//   ...
//
// A release's manifest is what its signature covers, so the release number
// and version are signed with the files. A backup's manifest has the header
// only when the generation it keeps came from a signed release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace korvane::app::installer {

// Which release a generation is. Numbers only grow from one release to the
// next; the version is the programs' own.
struct ReleaseIdentity {
  std::int64_t Number = 0;
  std::string Version;
};

struct ManifestEntry {
  std::string Rel;  // relative to the prefix: sbin/korvane-hub
  std::string Sha256;
};

struct Manifest {
  std::optional<ReleaseIdentity> Release;
  std::vector<ManifestEntry> Entries;
};

// The highest release number, 12 digits: releases numbered by counting or
// by date and time (YYYYMMDDhhmm) fit far below it, and a mistyped huge
// number, after which no higher release could ever be signed, is refused.
inline constexpr std::int64_t kMaxReleaseNumber = 999999999999;

// Every file cmake --install writes, relative to the prefix, in a fixed order.
std::vector<std::string> installableFiles();

// "release 7 (korvane 0.2.31)"
std::string describeRelease(const ReleaseIdentity& release);

// A release number as the signer writes it: decimal, 1 or more, no sign, no
// leading zero, at most kMaxReleaseNumber.
std::optional<std::int64_t> parseReleaseNumber(std::string_view text);
// A version: 1 to 64 of the characters 0-9 A-Z a-z . + ~ -
bool validReleaseVersion(std::string_view version);

std::string formatManifest(const Manifest& manifest);

// The manifest in `text`; `path` names it in errors. Every entry names a
// korvane file once; at least one entry.
base::Result<Manifest> parseManifest(std::string_view text, std::string_view path);

}  // namespace korvane::app::installer
