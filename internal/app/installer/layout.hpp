// Where an installed korvane lives on a host. cmake --install puts the
// programs and unit files here (default prefix /usr/local), the service
// units name these paths, and the installer and uninstaller work on them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace korvane::app::installer {

inline constexpr std::string_view kPrefix = "/usr/local";
inline constexpr std::string_view kProgramDir = "/usr/local/sbin";
inline constexpr std::string_view kUnitDir = "/usr/local/lib/systemd/system";
inline constexpr std::string_view kShareDir = "/usr/local/share/korvane";
inline constexpr std::string_view kExampleDir = "/usr/local/share/korvane/examples";
// Where cmake --install records the directories under the prefix that it
// made (one a line, relative to the prefix; cmake/record_made_directories.cmake).
inline constexpr std::string_view kMadeDirectories = "/usr/local/share/korvane/made-directories";
inline constexpr std::string_view kConfigDir = "/etc/korvane";
inline constexpr std::string_view kStateDir = "/var/lib/korvane";
inline constexpr std::string_view kNetworkJournalDir = "/var/lib/korvane/network";
inline constexpr std::string_view kTransactionsDir = "/var/lib/korvane/installer/transactions";
// Updates: the key signed releases are checked with (placed by the operator),
// and the previous installed generation kept for a rollback.
inline constexpr std::string_view kReleaseKey = "/etc/korvane/release.pub";
inline constexpr std::string_view kInstallerStateDir = "/var/lib/korvane/installer";
inline constexpr std::string_view kReleaseLock = "/var/lib/korvane/installer/release.lock";
inline constexpr std::string_view kBackupDir = "/var/lib/korvane/installer/backup";
// The record of the installed generation, written by every update and
// rollback: its manifest (what an update must move beyond, and what the
// installed files must still be for a backup to be kept of them), with the
// signature of the release it came from beside it (".sig") when it came
// from one. A generation that came from no release but was put back in
// place of one keeps that release's number as its floor, in a file of its
// own so that the manifest stays what earlier installers read.
inline constexpr std::string_view kInstalledManifest = "/var/lib/korvane/installer/installed.sha256";
inline constexpr std::string_view kInstalledFloor = "/var/lib/korvane/installer/installed.floor";
// The newest release any record of this host has named (a floor counted as
// the release it names), written before each record and never lowered: the
// floor that still holds where the record names no release, so that leaving
// a record out never lets an older release in.
inline constexpr std::string_view kNewestRelease = "/var/lib/korvane/installer/newest-release";
// Present exactly while an update or a rollback is changing the installed
// files: what the next one must finish or undo first.
inline constexpr std::string_view kGenerationJournal = "/var/lib/korvane/installer/journal.json";
// Present exactly while systemd runs as the service manager (sd_booted).
inline constexpr std::string_view kRunningSystemd = "/run/systemd/system";

// Everything cmake --install writes, and so everything the uninstaller removes.
inline constexpr std::array<std::string_view, 5> kPrograms = {"korvane-hub", "korvane-edge", "korvane-sixfour-helper",
                                                             "korvane-install", "korvane-uninstall"};
inline constexpr std::array<std::string_view, 5> kUnitFiles = {
    "korvane-hub.service", "korvane-edge.service", "korvane-network-watch@.timer", "korvane-network-watch@.service",
    "korvane-network-restore@.service"};

inline std::string programPath(std::string_view program) {
  return std::string(kProgramDir) + "/" + std::string(program);
}
inline std::string configPath(std::string_view role) {
  return std::string(kConfigDir) + "/" + std::string(role) + ".toml";
}
// The commented configuration template cmake --install puts in place.
inline std::string examplePath(std::string_view role) {
  return std::string(kExampleDir) + "/" + std::string(role) + ".toml";
}
inline std::string serveUnit(std::string_view role) { return "korvane-" + std::string(role) + ".service"; }
inline std::string watchdogTimer(std::string_view node) {
  return "korvane-network-watch@" + std::string(node) + ".timer";
}
inline std::string restoreUnit(std::string_view node) {
  return "korvane-network-restore@" + std::string(node.substr(node.starts_with("hub-") ? 4 : 0)) + ".service";
}
inline std::string applyUnit(std::string_view generation) {
  return "korvane-network-apply-" + std::string(generation) + ".service";
}
inline std::string journalPath(std::string_view node) {
  return std::string(kNetworkJournalDir) + "/" + std::string(node) + ".json";
}
inline std::string transactionDir(std::string_view node) {
  return std::string(kTransactionsDir) + "/" + std::string(node);
}

}  // namespace korvane::app::installer
