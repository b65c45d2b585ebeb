// Entry of korvane-edge.
#include <cstdio>

#include "internal/platform/build_info.hpp"

int main() {
  auto info = korvane::platform::CurrentBuildInfo();
  std::printf("Korvane edge %s (%s/%s, %s)\n", info.Version.c_str(), info.OS.c_str(), info.Arch.c_str(),
              info.ToolchainVersion.c_str());
  return 0;
}
