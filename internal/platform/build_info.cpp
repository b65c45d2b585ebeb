/*
 * Fills a BuildInfo from compile-time constants and the system clock, and renders such a struct as
 * one JSON object.
 */
#include "internal/platform/build_info.hpp"

#include <chrono>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace korvane::platform {

namespace {
constexpr const char* kToolchain = "g++ " __VERSION__;
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "unsupported architecture"
#endif
}  // namespace

BuildInfo CurrentBuildInfo() {
  // The fields are initialised by position and all are strings, so a swapped pair would still
  // compile; keep this list in the order of the struct.
  return BuildInfo{kVersion, kToolchain, "linux", kArch, base::FormatRFC3339(std::chrono::system_clock::now())};
}

std::string BuildInfoJSON(const BuildInfo& info) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version").String(info.Version);
  w.Key("toolchain_version").String(info.ToolchainVersion);
  w.Key("os").String(info.OS);
  w.Key("arch").String(info.Arch);
  if (!info.Time.empty()) w.Key("time").String(info.Time);
  w.EndObject();
  return w.Take();
}

}  // namespace korvane::platform
