/*
 * Turns the manifest of an installed generation into text and back, and holds the list of files a
 * manifest may name. Parsing is strict: the first bad line fails the whole text, so a caller gets
 * a complete Manifest or an error naming the path. The header goes through the same number and
 * version checks that are exposed to callers, while formatting checks nothing and writes the
 * entries in the order given.
 */
#include "internal/app/installer/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "internal/app/installer/layout.hpp"
#include "internal/firewall/plan.hpp"

namespace korvane::app::installer {

namespace {

constexpr std::string_view kHeaderPrefix = "# korvane release ";
constexpr std::string_view kVersionWord = " version ";

base::Result<ReleaseIdentity> parseHeader(std::string_view line, std::string_view path) {
  auto bad = [&] {
    return base::Fail(
        base::Errorf("{} line 1: not \"# korvane release <number> version <version>\"", path));
  };
  if (!line.starts_with(kHeaderPrefix)) return bad();
  line.remove_prefix(kHeaderPrefix.size());
  // For "7 version 0.2.31" the match is at 1, giving number "7" and version "0.2.31".
  const auto word = line.find(kVersionWord);
  if (word == std::string_view::npos) return bad();
  auto number = parseReleaseNumber(line.substr(0, word));
  const std::string_view version = line.substr(word + kVersionWord.size());
  if (!number || !validReleaseVersion(version)) return bad();
  return ReleaseIdentity{*number, std::string(version)};
}

}  // namespace

// parseManifest compares entries with these strings exactly, so a path missing here makes a
// manifest that names it unreadable.
std::vector<std::string> installableFiles() {
  std::vector<std::string> all;
  for (std::string_view p : kPrograms) all.push_back("sbin/" + std::string(p));
  for (std::string_view u : kUnitFiles) all.push_back("lib/systemd/system/" + std::string(u));
  for (std::string_view role : {"edge", "hub"}) all.push_back("share/korvane/examples/" + std::string(role) + ".toml");
  return all;
}

std::string describeRelease(const ReleaseIdentity& release) {
  return fmt::format("release {} (korvane {})", release.Number, release.Version);
}

std::optional<std::int64_t> parseReleaseNumber(std::string_view text) {
  // from_chars alone would accept "-7" and "007"; requiring a first digit of 1 to 9 rules out
  // both, and zero.
  if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text such as "7x"; a 13-digit number fits the integer but fails
  // the limit.
  if (ec != std::errc() || end != text.data() + text.size() || n > kMaxReleaseNumber) return std::nullopt;
  return n;
}

bool validReleaseVersion(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '~' || c == '-';
  });
}

std::string formatManifest(const Manifest& manifest) {
  std::string text;
  if (manifest.Release) {
    text += fmt::format("{}{}{}{}\n", kHeaderPrefix, manifest.Release->Number, kVersionWord, manifest.Release->Version);
  }
  for (const ManifestEntry& e : manifest.Entries) text += e.Sha256 + "  " + e.Rel + "\n";
  return text;
}

base::Result<Manifest> parseManifest(std::string_view text, std::string_view path) {
  const auto known = installableFiles();
  Manifest manifest;
  std::set<std::string> seen;
  // The loop relies on this: without a final newline, find gives npos and end + 1 wraps to 0,
  // removing nothing.
  if (!text.empty() && !text.ends_with('\n')) return base::Fail(base::Errorf("{}: the last line is cut short", path));
  std::size_t line = 0;
  while (!text.empty()) {
    ++line;
    const auto end = text.find('\n');
    const std::string_view l = text.substr(0, end);
    text.remove_prefix(end + 1);
    // A "#" line further down is treated as an entry and refused.
    if (line == 1 && l.starts_with("#")) {
      auto release = parseHeader(l, path);
      if (!release) return base::Fail(release.error());
      manifest.Release = std::move(*release);
      continue;
    }
    ManifestEntry e{std::string(l.size() > 66 ? l.substr(66) : ""), std::string(l.substr(0, 64))};
    // The size test must come first, since substr(64, 2) throws on a line under 64 characters. The
    // insert comes last and fails on a repeated path.
    if (l.size() <= 66 || l.substr(64, 2) != "  " || !firewall::isLowerHex64(e.Sha256) ||
        std::find(known.begin(), known.end(), e.Rel) == known.end() || !seen.insert(e.Rel).second) {
      return base::Fail(base::Errorf("{} line {}: not \"<sha256>  <file>\" of a korvane file named once", path, line));
    }
    manifest.Entries.push_back(std::move(e));
  }
  if (manifest.Entries.empty()) return base::Fail(base::Errorf("{} names no file", path));
  return manifest;
}

}  // namespace korvane::app::installer
