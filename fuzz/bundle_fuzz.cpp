// Pair bundles as the edge reads them (the signed text), and their claims
// decoded and checked directly, which the signature otherwise keeps the
// fuzzer from reaching.
#include <chrono>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/app/edge/pair_bundle_input.hpp"
#include "internal/base/json.hpp"
#include "internal/pairing/bundle.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(bundle) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  (void)app::edge::ParseBundle(text, now);
  if (auto v = base::ParseJSON(text)) {
    if (auto claims = pairing::BundleClaims::ReadJSON(*v)) (void)claims->Validate(now);
  }
  return 0;
}
