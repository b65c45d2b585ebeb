// The release manifest as korvane-install reads it: from a release once its
// signature verifies, from its own backup and from the record of the
// installed release. An accepted manifest has one written form only, so a
// manifest written from it reads back the same.
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/app/installer/manifest.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(release_manifest) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = app::installer::parseManifest(text, "korvane-release.sha256");
  if (!manifest) return 0;
  if (app::installer::formatManifest(*manifest) != text) std::abort();
  return 0;
}
