// The six-four helper's plan file as `apply` reads it back: only the exact
// bytes the helper writes are accepted, and an accepted plan names only the
// steps of its own tunnel.
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfourhelper/helper.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(sixfour_helper_plan) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plan = sixfourhelper::DecodePlan(text);
  if (!plan) return 0;
  auto again = sixfour::Canonical(*plan);
  if (!again || *again != text) std::abort();
  const std::string& name = plan->Spec.Instance;
  if (name.empty() || name.size() > sixfourhelper::kMaxTunnelName) std::abort();
  for (const auto& step : plan->Steps) {
    // Every command names the tunnel's device and nothing else.
    bool named = false;
    for (std::size_t i = 0; i + 1 < step.Apply.size(); ++i) {
      if ((step.Apply[i] == "dev" || step.Apply[i] == "name") && step.Apply[i + 1] == name) named = true;
    }
    if (!named) std::abort();
  }
  return 0;
}
