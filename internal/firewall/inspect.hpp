// Reading the live kernel state back: the pieces of the inspection that
// ExecRunner's Inspect, InspectOperation and Preflight are made of.
//
// Policy rules are global: a rule installed by anyone else can divert the
// plan's traffic even at another priority. So a whole-plan inspection reads
// the complete IPv4 rule list and treats every rule but the kernel's three
// standard ones and the plan's own as a conflict.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/firewall/runner.hpp"

namespace korvane::firewall {

// Priority, mark and route table of a full-port plan's rule and route.
struct PolicyIdentity {
  std::uint32_t Priority = 0;
  std::uint32_t Mark = 0;
  std::uint32_t Table = 0;
};
base::Result<PolicyIdentity> fullPortPolicyIdentityFromPlan(const Plan& plan);

// One entry of `ip -j -N -4 rule show`.
struct PolicyRule {
  std::optional<std::uint64_t> Priority;
  std::optional<std::uint64_t> Table;
  bool HasMark = false;
  std::uint64_t Mark = 0;
  std::uint64_t Mask = 0;
};
base::Result<PolicyRule> parsePolicyRule(const nlohmann::ordered_json& entry);
bool exactOwnedPolicyRule(const nlohmann::ordered_json& entry, const PolicyRule& rule, std::uint32_t priority,
                          std::uint32_t mark, std::uint32_t table);
bool exactStandardPolicyRule(const nlohmann::ordered_json& entry, const PolicyRule& rule);

// Whether the rule list holds anything but the kernel's rules and one copy of
// the plan's own rule.
base::Result<bool> policyRuleSnapshotConflicts(std::string_view listing, const PolicyIdentity& identity);
// The first rule of the list that makes it a conflict, in the words of its
// listing ("priority 100 src all fwmark 0x1 table 51820"); nullopt when there
// is none.
base::Result<std::optional<std::string>> foreignPolicyRule(std::string_view listing, const PolicyIdentity& identity);
base::Result<bool> inspectPolicyRuleSnapshot(const base::Context& ctx, const PolicyIdentity& identity);

// JSON readings of the tools' listings.
std::optional<std::uint64_t> jsonUint(const nlohmann::ordered_json& v);
bool jsonProtocolBoot(const nlohmann::ordered_json& v);
bool jsonProtocolKernel(const nlohmann::ordered_json& v);
bool jsonEmpty(const nlohmann::ordered_json& v);
// One JSON array of at most 128 objects (null: none); empty output is an error.
base::Result<std::vector<nlohmann::ordered_json>> decodeJSONObjectArray(std::string_view output);

// Verdicts from listings, without running anything.
ResourceState judgeRuleListing(const std::vector<nlohmann::ordered_json>& entries, std::uint32_t priority,
                               std::uint32_t mark, std::uint32_t table);
ResourceState judgeRouteListing(const std::vector<nlohmann::ordered_json>& entries, std::uint32_t table);

// The verdict for one operation, from its apply command alone.
base::Result<ResourceState> inspectOperation(const base::Context& ctx, const Operation& operation);

// For an operation whose live object is a conflict: what differs from the
// object the plan made (the nft table's extra or missing lines, the foreign
// rules at the plan's priority, the foreign routes in its table) and how to
// clear it by hand, in the operator's words; empty when it cannot tell.
std::string describeOperationConflict(const base::Context& ctx, const Operation& operation);

}  // namespace korvane::firewall
