// Network plans as `network apply` and `restore` read them from a file the
// operator hands in, under both grammars, and their written form read back.
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/base/json.hpp"
#include "internal/firewall/plan.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(network_plan) {
  auto v = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto plan = firewall::DecodePlan(*v);
  if (!plan) return 0;
  const bool stored = firewall::validatePlan(*plan, plan->CreatedAt, false, firewall::Grammar::Stored).has_value();
  // Journals keep plans of older versions, whose nft programs only the legacy switch reads.
  (void)firewall::validatePlan(*plan, plan->CreatedAt, true, firewall::Grammar::Stored);
  const bool fresh = firewall::Validate(*plan, plan->CreatedAt).has_value();
  if (fresh && !stored) std::abort();  // the new-plan grammar is the stricter one
  if (!stored) return 0;
  (void)plan->Diff();
  // A plan that was accepted must read back from what we write as the same plan.
  auto again = base::ParseJSON(firewall::EncodePlanJSON(*plan, true));
  if (!again) std::abort();
  auto decoded = firewall::DecodePlan(*again);
  if (!decoded || !(*decoded == *plan)) std::abort();
  return 0;
}
