/*
 * Tests for making, validating, encoding, approving and printing plans, at a fixed clock so that
 * time limits can be hit to the nanosecond. Most cases start from one full-port plan, change a
 * single thing and compare the exact error text. Because validatePlan tests the hash last, cases
 * aimed at an earlier check recompute the hash after the change, and cases aimed at the hash leave
 * it stale.
 */
#include "internal/firewall/plan.hpp"

#include <gtest/gtest.h>

#include "internal/firewall/plan_fixture_for_test.hpp"

#include "internal/base/json.hpp"
#include "internal/firewall/full_port.hpp"
#include "internal/firewall/grammar.hpp"

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;

using namespace std::chrono_literals;

// 64 lower-case hex digits, the one form NewPlan accepts; the same length in upper case is a
// refusal case below.
const std::string kConfigHash(64, 'a');

FullPortInput sampleInput() {
  FullPortInput in = testing::fullPortInput();
  in.ProtectedTCPPorts = {22, 443};
  in.ProtectedUDPPorts = {443};
  return in;
}

// Each call builds a new plan, so IDs and hashes may differ between calls. Tests that compare them
// keep one plan and copy it.
Plan samplePlan() {
  auto plan = BuildFullPortPlan(kFixedNow, sampleInput());
  EXPECT_TRUE(plan) << plan.error().Message();
  return *plan;
}

// The first operation of the sample plan is complete and valid, so a test that breaks one part of
// it knows which check must answer.
Operation ruleOperation() { return samplePlan().Operations[0]; }


TEST(NewPlan, IdentityCountValidityAndShape) {
  const std::vector<Operation> ops = {ruleOperation()};
  EXPECT_EQ(errorOf(NewPlan(std::string(33, 'a'), kConfigHash, ops, 1h, kFixedNow)), "network plan instance is invalid");
  EXPECT_EQ(errorOf(NewPlan("_hub", kConfigHash, ops, 1h, kFixedNow)), "network plan instance is invalid");
  EXPECT_EQ(errorOf(NewPlan("-hub", kConfigHash, ops, 1h, kFixedNow)), "network plan instance is invalid");
  EXPECT_EQ(errorOf(NewPlan("hub", std::string(64, 'A'), ops, 1h, kFixedNow)), "network plan instance is invalid");
  EXPECT_EQ(errorOf(NewPlan("hub", kConfigHash, {}, 1h, kFixedNow)), "network plan operation count is invalid");
  // 129 is one more than kMaxPlanOperations.
  EXPECT_EQ(errorOf(NewPlan("hub", kConfigHash, std::vector<Operation>(129, ruleOperation()), 1h, kFixedNow)),
            "network plan operation count is invalid");
  // These values sit just outside the range on both sides: one nanosecond over the hour, zero, and
  // one nanosecond below zero. Exactly one hour is accepted in the case that follows.
  for (auto validity : {std::chrono::nanoseconds(1h) + 1ns, std::chrono::nanoseconds(0), -std::chrono::nanoseconds(1)}) {
    EXPECT_EQ(errorOf(NewPlan("hub", kConfigHash, ops, validity, kFixedNow)),
              "network plan validity must be positive and at most one hour");
  }
  EXPECT_EQ(errorOf(NewPlan("hub", kConfigHash, ops, 1h, kFixedNow)), "");

  // Each mutation gets its own copy of the operation, so the cases do not build on one another.
  auto incomplete = [&](auto mutate) {
    Operation op = ruleOperation();
    mutate(op);
    return errorOf(NewPlan("hub", kConfigHash, {op}, 1h, kFixedNow));
  };
  // Nine checks are one over the limit of eight, and 257 characters of description below are one
  // over 256.
  EXPECT_EQ(incomplete([](Operation& op) { op.Checks.resize(9, op.Checks[0]); }), "network plan operation is incomplete");
  EXPECT_EQ(incomplete([](Operation& op) { op.Description.clear(); }), "network plan operation is incomplete");
  EXPECT_EQ(incomplete([](Operation& op) { op.Description.assign(257, 'd'); }), "network plan operation is incomplete");
  EXPECT_EQ(incomplete([](Operation& op) { op.Apply.push_back(op.Apply[0]); }), "network plan operation is incomplete");
  // An empty check list gets past the shape test, so the error comes from the ownership check and
  // has a different text.
  EXPECT_EQ(incomplete([](Operation& op) { op.Checks.clear(); }),
            "network plan lacks an exact resource-absence ownership check");
}

TEST(NewPlan, FillsIdentityAndHash) {
  auto plan = NewPlan("hub-a", kConfigHash, {ruleOperation()}, 15min, kFixedNow);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->SchemaVersion, 1);
  EXPECT_EQ(plan->ID.size(), 32u);
  EXPECT_EQ(plan->OwnerTag, "korvane:hub-a");
  EXPECT_EQ(plan->CreatedAt, kFixedNow);
  EXPECT_EQ(plan->ExpiresAt, kFixedNow + 15min);
  EXPECT_EQ(plan->Hash, planHash(*plan));
  // The same input at the same instant must still give another ID, which shows the ID is not
  // derived from the arguments.
  auto other = NewPlan("hub-a", kConfigHash, {ruleOperation()}, 15min, kFixedNow);
  ASSERT_TRUE(other);
  EXPECT_NE(plan->ID, other->ID);
}

TEST(ValidatePlan, TimeWindowIDAndHash) {
  const Plan plan = samplePlan();
  // Both ends of the window are accepted as they stand, and the two cases after them step one
  // nanosecond outside.
  EXPECT_EQ(errorOf(Validate(plan, plan.CreatedAt - 5min)), "");
  EXPECT_EQ(errorOf(Validate(plan, plan.ExpiresAt)), "");
  EXPECT_EQ(errorOf(Validate(plan, plan.CreatedAt - 5min - 1ns)),
            "network plan was created more than five minutes ahead of this host's clock; make the plan again on this host");
  EXPECT_EQ(errorOf(Validate(plan, plan.ExpiresAt + 1ns)), "network plan expired");

  // Gives a changed plan a matching hash, so a refusal can only come from the field under test.
  auto rehashed = [](Plan p) {
    p.Hash = planHash(p);
    return p;
  };
  Plan upper = plan;
  for (char& c : upper.ID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex is accepted in an ID, as only its length and its digits are tested.
  EXPECT_EQ(errorOf(Validate(rehashed(upper), kFixedNow)), "");
  Plan badHex = plan;
  // The length stays 32, so the identity check passes and the hex decoding is what refuses the
  // letter g.
  badHex.ID[5] = 'g';
  EXPECT_EQ(errorOf(Validate(rehashed(badHex), kFixedNow)), "network plan ID is invalid");
  Plan shortID = plan;
  // With 31 characters the length test answers first, which is why this error is about identity
  // and not the ID.
  shortID.ID.pop_back();
  EXPECT_EQ(errorOf(Validate(rehashed(shortID), kFixedNow)), "network plan identity is invalid");
  Plan tag = plan;
  tag.OwnerTag = "korvane:other";
  EXPECT_EQ(errorOf(Validate(rehashed(tag), kFixedNow)), "network plan identity is invalid");
  Plan zero = plan;
  zero.CreatedAt = Time{};
  // A missing creation time is reported as expiry, since it is tested together with the time
  // window.
  EXPECT_EQ(errorOf(Validate(rehashed(zero), kFixedNow)), "network plan expired");
  Plan long1 = plan;
  long1.ExpiresAt = long1.CreatedAt + 1h + 1ns;
  EXPECT_EQ(errorOf(Validate(rehashed(long1), kFixedNow)), "network plan expired");

  Plan description = plan;
  description.Operations[0].Description += "!";
  EXPECT_EQ(errorOf(Validate(description, kFixedNow)), "network plan hash does not match");
  Plan argument = plan;
  // The number is changed alike in the apply, rollback and check commands, so the operation still
  // agrees with itself and passes the grammar and ownership checks. Only the stale hash is left to
  // catch it.
  argument.Operations[1].Apply[0].Args[8] = "20782";
  argument.Operations[1].Rollback[0].Args[8] = "20782";
  argument.Operations[1].Checks[0].Args[4] = "20782";
  EXPECT_EQ(errorOf(Validate(argument, kFixedNow)), "network plan hash does not match");
  Plan expiry = plan;
  // One second less keeps the time window valid, so the refusal has to come from the hash.
  expiry.ExpiresAt -= 1s;
  EXPECT_EQ(errorOf(Validate(expiry, kFixedNow)), "network plan hash does not match");
  Plan hash = plan;
  // Picks a digit that differs from the present one, so the hash is changed whatever it starts
  // with.
  hash.Hash[0] = hash.Hash[0] == '0' ? '1' : '0';
  EXPECT_EQ(errorOf(Validate(hash, kFixedNow)), "network plan hash does not match");
}

TEST(PlanJSON, RoundTripKeepsBytesAndHash) {
  const Plan plan = samplePlan();
  const std::string encoded = EncodePlanJSON(plan, false);
  auto parsed = base::ParseJSON(encoded);
  ASSERT_TRUE(parsed);
  auto decoded = DecodePlan(*parsed);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, plan);
  // Comparing the bytes as well as the plan matters because the hash is taken over encoded text; a
  // form that decoded equal but was written differently would break it.
  EXPECT_EQ(EncodePlanJSON(*decoded, false), encoded);
  EXPECT_EQ(planHash(*decoded), plan.Hash);
  EXPECT_EQ(errorOf(Validate(*decoded, kFixedNow)), "");

  // A fractional creation time keeps its digits (trailing zeros dropped).
  auto fractional = NewPlan("hub", kConfigHash, {ruleOperation()}, 1h, kFixedNow + 120ms);
  ASSERT_TRUE(fractional);
  const std::string text = EncodePlanJSON(*fractional, false);
  EXPECT_NE(text.find("\"created_at\":\"2026-01-01T00:00:00.12Z\""), std::string::npos) << text;
  auto again = DecodePlan(*base::ParseJSON(text));
  ASSERT_TRUE(again);
  EXPECT_EQ(errorOf(Validate(*again, kFixedNow)), "");
}

TEST(PlanJSON, KeyOrderAndOmittedMembers) {
  Plan plan = samplePlan();
  const std::string text = EncodePlanJSON(plan, false);
  // Zero works as the start because the opening brace holds position 0 and the first key comes
  // after it. The quotes are part of each search text, so "hash" does not match inside
  // "config_hash".
  std::size_t last = 0;
  for (std::string_view key : {"\"schema_version\"", "\"id\"", "\"instance\"", "\"owner_tag\"", "\"config_hash\"",
                               "\"created_at\"", "\"expires_at\"", "\"operations\"", "\"hash\""}) {
    auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // The rule operation's apply command has neither stdin nor expectation;
  // the first check has an expectation but no stdin.
  EXPECT_NE(text.find(R"({"tool":"ip","args":["-4","rule","add","priority","20781","fwmark","0x4bdf2c","lookup","20781"]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"tool":"ip","args":["-4","rule","show","priority","20781"],"expectation":"empty"})"),
            std::string::npos);
  // The plan is encoded directly and not through NewPlan, which would refuse an operation without
  // checks.
  Operation noChecks = plan.Operations[0];
  noChecks.Checks.clear();
  base::JsonWriter w;
  Plan one = plan;
  one.Operations = {noChecks};
  EXPECT_EQ(EncodePlanJSON(one, false).find("\"checks\""), std::string::npos);
}

TEST(PlanJSON, StrictDecoding) {
  const std::string text = EncodePlanJSON(samplePlan(), false);
  auto withExtra = text;
  // Position 1 is just inside the opening brace, so the unknown key becomes a member of the plan
  // object itself.
  withExtra.insert(1, "\"surprise\":1,");
  EXPECT_FALSE(DecodePlan(*base::ParseJSON(withExtra)));
  auto nestedExtra = text;
  // The first command keeps a valid tool and gains a "shell" key that takes over the old value.
  // This shows unknown keys are refused inside nested objects too.
  nestedExtra.replace(nestedExtra.find("\"tool\""), 6, "\"tool\":\"ip\",\"shell\"");
  EXPECT_FALSE(DecodePlan(*base::ParseJSON(nestedExtra)));
  auto badTime = text;
  // 20 is the length of the time stamp being replaced, and the first one found is created_at.
  badTime.replace(badTime.find("2026-01-01T00:00:00Z"), 20, "yesterday");
  EXPECT_FALSE(DecodePlan(*base::ParseJSON(badTime)));
}

TEST(Approve, LifetimeBoundedByPlan) {
  const Plan plan = samplePlan();
  // The longest lifetime allowed ends exactly when the plan does. One nanosecond more, or a
  // lifetime of zero, is refused below.
  auto approval = Approve(plan, kFixedNow, plan.ExpiresAt - kFixedNow);
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->PlanID, plan.ID);
  EXPECT_EQ(approval->PlanHash, plan.Hash);
  EXPECT_EQ(approval->ExpiresAt, plan.ExpiresAt);
  EXPECT_EQ(errorOf(Approve(plan, kFixedNow, 0ns)), "approval lifetime exceeds plan lifetime");
  EXPECT_EQ(errorOf(Approve(plan, kFixedNow, plan.ExpiresAt - kFixedNow + 1ns)), "approval lifetime exceeds plan lifetime");
}

TEST(Diff, ChecksApplyRollbackAndInput) {
  // This operation would not pass validation; Diff only formats, so the plan can be made up to
  // cover each output form. The apply input is a single newline, which must show as one blank
  // marked line, and the rollback carries an expectation that must not be printed.
  Operation op;
  op.Description = "Example";
  op.Checks = {Command{"ip", {"-4", "rule", "show", "priority", "7"}, {}, "empty"},
               Command{"nft", {"-c", "-f", "-"}, "a\nb\n", ""}};
  op.Apply = {Command{"nft", {"-f", "-"}, "\n", ""}};
  op.Rollback = {Command{"ip", {"-4", "rule", "del"}, {}, "empty"}};
  Plan plan;
  plan.Operations = {op};
  plan.Hash = "h";
  EXPECT_EQ(plan.Diff(),
            "1. Example\n"
            "   ? ip -4 rule show priority 7 [expect empty]\n"
            "   ? nft -c -f - <<'KORVANE_PLAN_INPUT'\n"
            "      | a\n"
            "      | b\n"
            "      KORVANE_PLAN_INPUT\n"
            "   + nft -f - <<'KORVANE_PLAN_INPUT'\n"
            "      | \n"
            "      KORVANE_PLAN_INPUT\n"
            "   rollback: ip -4 rule del\n"
            "Plan hash: h\n");
  EXPECT_EQ(formatPlanInput(""), "");
}

TEST(Diff, FullPortPlanShowsTheProgramTwice) {
  const Plan plan = samplePlan();
  const std::string diff = plan.Diff();
  std::size_t count = 0;
  // Each command with standard input prints its own block, so a program carried by two commands
  // appears twice. Starting the next search at + 1 moves past the match just counted.
  for (auto at = diff.find("      | create table inet korvane_6875622d6d61696e\n"); at != std::string::npos;
       at = diff.find("      | create table inet korvane_6875622d6d61696e\n", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(diff.ends_with("Plan hash: " + plan.Hash + "\n"));
  EXPECT_EQ(plan.ExpiresAt, kFixedNow + 15min);
}

}  // namespace
}  // namespace korvane::firewall
