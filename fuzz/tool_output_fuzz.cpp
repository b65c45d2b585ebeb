// What the tools print, as live-state inspection reads it: `ip -j` rule and
// route listings and the policy-rule snapshot, and nft's table listing.
// The first byte picks the reader.
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/firewall/inspect.hpp"
#include "internal/firewall/nft_grammar.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(tool_output) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const firewall::PolicyIdentity identity{20781, 0x4bdf2c, 20781};
  switch (data[0] % 3) {
    case 0:
      if (auto entries = firewall::decodeJSONObjectArray(text)) {
        (void)firewall::judgeRuleListing(*entries, identity.Priority, identity.Mark, identity.Table);
        (void)firewall::judgeRouteListing(*entries, identity.Table);
        for (const auto& entry : *entries) {
          if (auto rule = firewall::parsePolicyRule(entry)) {
            (void)firewall::exactOwnedPolicyRule(entry, *rule, identity.Priority, identity.Mark, identity.Table);
            (void)firewall::exactStandardPolicyRule(entry, *rule);
          }
        }
      }
      break;
    case 1:
      (void)firewall::policyRuleSnapshotConflicts(text, identity);
      break;
    default:
      (void)firewall::nftTokens(text);
      break;
  }
  return 0;
}
