// What a program is: version, toolchain, target and the time of the query.
#pragma once

#include <string>

namespace korvane::platform {

// The version every component reports.
inline constexpr const char* kVersion = "0.2.31";

struct BuildInfo {
  std::string Version;
  std::string ToolchainVersion;
  std::string OS;
  std::string Arch;
  std::string Time;  // RFC 3339, UTC, whole seconds; taken at the call
};

BuildInfo CurrentBuildInfo();

// The compact JSON object {version, toolchain_version, os, arch, time}; time
// is left out when empty.
std::string BuildInfoJSON(const BuildInfo& info);

}  // namespace korvane::platform
