/*
 * Checks how live IPv4 policy rules, routes and nftables tables are judged absent, exact or
 * conflicting against a full-port plan. The parsing and verdict tests work on literal JSON
 * listings and touch no kernel state, while the ExecRunnerInspect tests run the real tools inside
 * KORVANE_IN_NETNS. inspectedPlan supplies the plans, and its defaults give the same priority,
 * mark and table as kID and kOwnRule. The steps of LiveStates build on the kernel state left by
 * the steps before them, so their order matters.
 */
#include "internal/firewall/inspect.hpp"

#include <gtest/gtest.h>

#include "internal/firewall/plan_fixture_for_test.hpp"

#include "internal/base/json.hpp"
#include "internal/firewall/full_port.hpp"
#include "internal/firewall/netns_for_test.hpp"

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;


// The tests below rely on the order of the plan's operations: 0 is the policy rule, 1 the route, 2
// the nftables table. The table comes before the priority in the parameters, the reverse of
// PolicyIdentity. The built plan is dereferenced without a check, so the arguments must be values
// the builder accepts.
Plan inspectedPlan(std::int64_t table = 20781, std::int64_t priority = 20781) {
  FullPortInput in = testing::fullPortInput("hub-test");
  in.ProtectedTCPPorts.clear();
  in.RouteTable = table;
  in.Priority = priority;
  return *BuildFullPortPlan(kFixedNow, in);
}

// A listing that does not parse marks the test as failed and then counts as empty, so the caller's
// own expectation still runs.
std::vector<Json> listing(std::string_view text) {
  auto parsed = decodeJSONObjectArray(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : std::vector<Json>{};
}

// The fields are priority, mark and table. Priority and table are equal here, so a mix-up of the
// two would go unnoticed; the FromPlan test uses different numbers for that reason.
const PolicyIdentity kID{20781, 0x4bdf2c, 20781};
// Bare entries without the array brackets, so that tests can join them with other rules through
// fmt::format.
constexpr std::string_view kKernelRules =
    R"({"priority":0,"src":"all","table":"255"},{"priority":32766,"src":"all","table":"254"},{"priority":32767,"src":"all","table":"253"})";
constexpr std::string_view kOwnRule = R"({"priority":20781,"src":"all","fwmark":"0x4bdf2c","table":"20781"})";

// Gives an empty string for a verdict of either kind, so a listing that is accepted by mistake
// fails the comparison with the expected message.
std::string snapshotError(std::string_view text) {
  auto r = policyRuleSnapshotConflicts(text, kID);
  return r ? std::string() : r.error().Message();
}

// False means no conflict. The plan's own rule may be missing or present once, but a second
// identical copy is already a conflict.
TEST(PolicySnapshot, OnlyKernelRulesAndOneOwnRule) {
  EXPECT_EQ(policyRuleSnapshotConflicts(fmt::format("[{}]", kKernelRules), kID), false);
  EXPECT_EQ(policyRuleSnapshotConflicts(fmt::format("[{},{}]", kOwnRule, kKernelRules), kID), false);
  EXPECT_EQ(policyRuleSnapshotConflicts(fmt::format("[{},{},{}]", kOwnRule, kOwnRule, kKernelRules), kID), true);
  EXPECT_EQ(policyRuleSnapshotConflicts(
                fmt::format("[{},{}]", R"({"priority":100,"src":"all","table":"254"})", kKernelRules), kID),
            true);
  // Kernel rules with a protocol.
  EXPECT_EQ(policyRuleSnapshotConflicts(
                R"([{"priority":0,"src":"all","table":255,"protocol":"kernel"},{"priority":32766,"src":"all","table":"254","protocol":2}])",
                kID),
            false);
  // Own rule with the full mask, spelled either way; a narrower mask is foreign.
  EXPECT_EQ(policyRuleSnapshotConflicts(R"([{"priority":20781,"src":"all","fwmark":"0x4bdf2c/0xffffffff","table":"20781"}])", kID),
            false);
  // A mask of 0xffff compares just the low 16 bits, here 0xdf2c, so the rule would also catch a
  // packet marked 0x1df2c. Equal mark and table therefore do not make it the plan's own.
  EXPECT_EQ(policyRuleSnapshotConflicts(R"([{"priority":20781,"src":"all","fwmark":"0x4bdf2c/0xffff","table":"20781"}])", kID),
            true);
  // The mask may also arrive in a field of its own, and it has to be honoured there just like one
  // written after the slash.
  EXPECT_EQ(policyRuleSnapshotConflicts(
                R"([{"priority":20781,"src":"all","fwmark":"0x4bdf2c","fwmask":"0xff","table":"20781"}])", kID),
            true);
  // The key "not" inverts the selector, so the rule matches the traffic without the mark. Its
  // value is null, which means the presence of the key has to count and not its value.
  EXPECT_EQ(policyRuleSnapshotConflicts(R"([{"priority":20781,"src":"all","fwmark":"0x4bdf2c","table":"20781","not":null}])", kID),
            true);
  EXPECT_EQ(policyRuleSnapshotConflicts(
                R"([{"priority":20781,"src":"all","fwmark":"0x4bdf2c","table":"20781","flags":["unresolved"]}])", kID),
            true);
  // Null reads as an empty rule list. The kernel's rules are thus tolerated but not required.
  EXPECT_EQ(policyRuleSnapshotConflicts("null", kID), false);
}

// The rule that makes the list a conflict is named as its listing spells it.
TEST(PolicySnapshot, NamesTheForeignRule) {
  // A dash stands for "no foreign rule", which keeps that answer apart from an error message.
  auto named = [](std::string_view text) {
    auto r = foreignPolicyRule(text, kID);
    return r ? r->value_or("-") : r.error().Message();
  };
  EXPECT_EQ(named(fmt::format("[{},{}]", kOwnRule, kKernelRules)), "-");
  EXPECT_EQ(named(fmt::format("[{},{}]", R"({"priority":100,"src":"all","fwmark":"0x1","table":"51820"})", kKernelRules)),
            "priority 100 src all fwmark 0x1 table 51820");
  // Both copies are spelled like the plan's own rule, yet one is still named, because the
  // duplicate is what makes the conflict.
  EXPECT_EQ(named(fmt::format("[{},{}]", kOwnRule, kOwnRule)),
            "priority 20781 src all fwmark 0x4bdf2c table 20781");
  // A key with a null value is printed as the bare key, and an array as its key followed by its
  // element.
  EXPECT_EQ(named(R"([{"priority":7,"src":"all","table":"9","not":null,"flags":["unresolved"]}])"),
            "priority 7 src all table 9 not flags unresolved");
}

TEST(PolicySnapshot, UnreadableListings) {
  const std::string wrap = "inspect global IPv4 policy rule space: ";
  EXPECT_EQ(snapshotError(""), wrap + "IPv4 policy rule snapshot is empty or exceeds its bound");
  EXPECT_EQ(snapshotError("{}"), wrap + "IPv4 policy rule snapshot is malformed");
  EXPECT_EQ(snapshotError("[1]"), wrap + "IPv4 policy rule snapshot is malformed");
  EXPECT_EQ(snapshotError("[] x"), wrap + "IPv4 policy rule snapshot contains trailing data");
  EXPECT_EQ(snapshotError("[] []"), wrap + "IPv4 policy rule snapshot contains trailing data");
  // An empty object is neither a kernel rule nor the plan's, but the expected error is about the
  // count. The size of the list is therefore judged before its entries.
  std::string many = "[";
  for (int i = 0; i < 4097; ++i) many += std::string(i ? "," : "") + "{}";
  EXPECT_EQ(snapshotError(many + "]"), wrap + "IPv4 policy rule snapshot contains too many entries");
  EXPECT_EQ(snapshotError(R"([{"priority":1,"src":"all","table":"main"}])"), wrap + "IPv4 policy rule table is invalid");
  EXPECT_EQ(snapshotError(R"([{"priority":-1}])"), wrap + "IPv4 policy rule priority is invalid");
  EXPECT_EQ(snapshotError(R"([{"priority":1,"lookup":"main"}])"),
            wrap + "IPv4 policy rule snapshot contains a non-numeric lookup field");
  EXPECT_EQ(snapshotError(R"([{"fwmask":"0xff"}])"), wrap + "IPv4 policy rule has a mask without a mark");
  EXPECT_EQ(snapshotError(R"([{"fwmark":"x"}])"), wrap + "IPv4 policy rule mark is invalid");
  // The slash decides which half is blamed: a second slash spoils the mark, whereas "1/x" has a
  // readable mark and an invalid mask.
  EXPECT_EQ(snapshotError(R"([{"fwmark":"1/2/3"}])"), wrap + "IPv4 policy rule mark is invalid");
  EXPECT_EQ(snapshotError(R"([{"fwmark":true}])"), wrap + "IPv4 policy rule mark is invalid");
  EXPECT_EQ(snapshotError(R"([{"fwmark":"1/x"}])"), wrap + "IPv4 policy rule mask is invalid");
  // When both spellings of the mask are present they must agree; 0xff against 0xf is an error
  // rather than a conflict verdict.
  EXPECT_EQ(snapshotError(R"([{"fwmark":"1/0xff","fwmask":"0xf"}])"),
            wrap + "IPv4 policy rule mask is invalid or conflicts with its combined mark");
  // The first entry that is neither shape decides: later entries are not parsed.
  EXPECT_EQ(policyRuleSnapshotConflicts(R"([{"priority":5,"src":"all","table":"9"},{"priority":1,"lookup":"main"}])", kID),
            true);
}

// The numbers passed are priority, mark and table. The mismatch cases change one of them by one,
// so each comparison is proved on its own.
TEST(RuleListing, Verdicts) {
  EXPECT_EQ(judgeRuleListing(listing("[]"), 20781, 0x4bdf2c, 20781), ResourceAbsent);
  EXPECT_EQ(judgeRuleListing(listing("null"), 20781, 0x4bdf2c, 20781), ResourceAbsent);
  EXPECT_EQ(judgeRuleListing(listing(fmt::format("[{}]", kOwnRule)), 20781, 0x4bdf2c, 20781), ResourceExact);
  EXPECT_EQ(judgeRuleListing(listing(R"([{"priority":20781,"src":"all","fwmark":"0x4bdf2c","table":"20781","protocol":"boot"}])"),
                             20781, 0x4bdf2c, 20781),
            ResourceExact);
  EXPECT_EQ(judgeRuleListing(listing(fmt::format("[{0},{0}]", kOwnRule)), 20781, 0x4bdf2c, 20781), ResourceConflict);
  EXPECT_EQ(judgeRuleListing(listing(fmt::format("[{}]", kOwnRule)), 20781, 0x4bdf2d, 20781),
            ResourceConflict);
  EXPECT_EQ(judgeRuleListing(listing(fmt::format("[{}]", kOwnRule)), 20781, 0x4bdf2c, 20782), ResourceConflict);
  // A table name that cannot be read as a number is a conflict here, whereas the whole-list
  // snapshot reports the same "main" as an error.
  EXPECT_EQ(judgeRuleListing(listing(R"([{"priority":20781,"src":"all","table":"main"}])"), 20781, 0x4bdf2c, 20781),
            ResourceConflict);
}

TEST(RouteListing, Verdicts) {
  EXPECT_EQ(judgeRouteListing(listing("[]"), 20781), ResourceAbsent);
  EXPECT_EQ(judgeRouteListing(listing(R"([{"type":"2","dst":"default","dev":"lo","scope":"254","flags":[]}])"), 20781),
            ResourceExact);
  EXPECT_EQ(judgeRouteListing(listing(R"([{"type":"local","dst":"0.0.0.0/0","dev":"lo","scope":"host","table":"20781","protocol":"boot","pref":"medium"}])"),
                              20781),
            ResourceExact);
  EXPECT_EQ(judgeRouteListing(listing(R"([{"type":"2","dst":"default","dev":"lo","scope":"254","protocol":3}])"), 20781),
            ResourceExact);
  // Each listing departs from the exact route in one respect: an added, changed or absent field,
  // or in the last one a second route beside the right one.
  for (std::string_view conflict : {
           R"([{"type":"2","dst":"default","dev":"lo","scope":"254","gateway":"10.0.0.1"}])",
           R"([{"type":"2","dst":"default","dev":"lo","scope":"254","metric":5}])",
           R"([{"type":"2","dst":"default","dev":"lo","scope":"254","table":"20782"}])",
           R"([{"type":"2","dst":"default","dev":"lo","scope":"254","flags":["onlink"]}])",
           R"([{"type":"1","dst":"default","dev":"lo","scope":"254"}])",
           R"([{"type":"2","dev":"lo","scope":"254"}])",
           R"([{"type":"2","dst":"default","dev":"lo","scope":"254"},{"type":"2","dst":"1.2.3.4","dev":"lo","scope":"254"}])",
       }) {
    EXPECT_EQ(judgeRouteListing(listing(conflict), 20781), ResourceConflict) << conflict;
  }
  EXPECT_EQ(decodeJSONObjectArray("[] x").error().Message(), "JSON inspection output contains trailing data");
  std::string many = "[";
  // Builds 129 objects, one more than the 128 that decodeJSONObjectArray allows.
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "{}";
  EXPECT_EQ(decodeJSONObjectArray(many + "]").error().Message(), "JSON inspection output contains too many resources");
  // Empty output is an error and not an empty list, so a tool that printed nothing is not taken as
  // proof that nothing is installed.
  EXPECT_FALSE(decodeJSONObjectArray(""));
}

TEST(PolicyIdentity, FromPlan) {
  auto id = fullPortPolicyIdentityFromPlan(inspectedPlan(20001, 20002));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Priority, 20002u);
  EXPECT_EQ(id->Mark, 0x4bdf2cu);
  EXPECT_EQ(id->Table, 20001u);
  // Argument 8 of the route command is its table. The rule still points to 100 while the route now
  // goes to 101, so no single table can be reported.
  Plan split = inspectedPlan(100);
  split.Operations[1].Apply[0].Args[8] = "101";
  EXPECT_EQ(fullPortPolicyIdentityFromPlan(split).error().Message(), "network policy rule and route use different tables");
  Plan two = inspectedPlan();
  two.Operations.insert(two.Operations.begin(), two.Operations[0]);
  EXPECT_EQ(fullPortPolicyIdentityFromPlan(two).error().Message(),
            "network policy identity contains multiple or malformed IPv4 rules");
  Plan noRoute = inspectedPlan();
  noRoute.Operations.erase(noRoute.Operations.begin() + 1);
  EXPECT_EQ(fullPortPolicyIdentityFromPlan(noRoute).error().Message(),
            "network plan does not contain one coherent IPv4 policy rule and route");
}

// Absent, exact and conflict answers of the real tools, one resource at a time.
TEST(ExecRunnerInspect, LiveStates) {
  KORVANE_IN_NETNS([] {
    ExecRunner runner;
    const Plan plan = inspectedPlan();
    EXPECT_EQ(runner.Inspect(kCtx, plan).value_or(ResourceState{}), ResourceAbsent);
    EXPECT_TRUE(runner.Preflight(kCtx, plan));
    // Each operation is checked just before and just after its own command, which shows that its
    // verdict does not wait for the rest of the plan.
    for (const Operation& op : plan.Operations) {
      EXPECT_EQ(runner.InspectOperation(kCtx, op).value_or(ResourceState{}), ResourceAbsent) << op.Description;
      ASSERT_TRUE(runner.Run(kCtx, op.Apply[0]));
      EXPECT_EQ(runner.InspectOperation(kCtx, op).value_or(ResourceState{}), ResourceExact) << op.Description;
    }
    EXPECT_EQ(runner.Inspect(kCtx, plan).value_or(ResourceState{}), ResourceExact);
    // Preflight wants the ground free, so even the plan's own complete installation (state 2,
    // exact) is refused.
    EXPECT_EQ(runner.Preflight(kCtx, plan).error().Message(),
              "network policy preflight found occupied or semantically overlapping resources (state 2)");
    // Another plan's nonce: the same table, not ours.
    const Plan other = inspectedPlan();
    // Both plans come from the same inputs, so the conflict also shows that building a plan twice
    // gives different table contents.
    EXPECT_EQ(runner.InspectOperation(kCtx, other.Operations[2]).value_or(ResourceState{}), ResourceConflict);
    // The table alone gone: partial.
    ASSERT_TRUE(runner.Run(kCtx, plan.Operations[2].Rollback[0]));
    // Rule and route are still exact and the table is absent; such a mixture is a conflict for the
    // plan as a whole.
    EXPECT_EQ(runner.Inspect(kCtx, plan).value_or(ResourceState{}), ResourceConflict);
    // A changed route and a foreign rule at the plan's priority.
    ASSERT_EQ(testutil::Shell("ip -4 route add 192.0.2.0/24 dev lo table 20781").code, 0);
    // The plan's own route is still in the table; the additional one alone turns the verdict.
    EXPECT_EQ(runner.InspectOperation(kCtx, plan.Operations[1]).value_or(ResourceState{}), ResourceConflict);
    // The new rule has the plan's priority, mark and table and differs just in its mask of 0xff.
    ASSERT_EQ(testutil::Shell("ip -4 route flush table 20781; ip -4 rule del priority 20781; "
                              "ip -4 rule add priority 20781 fwmark 0x4bdf2c/0xff lookup 20781")
                  .code,
              0);
    EXPECT_EQ(runner.InspectOperation(kCtx, plan.Operations[0]).value_or(ResourceState{}), ResourceConflict);
    // A foreign rule elsewhere, nothing of the plan present.
    ASSERT_EQ(testutil::Shell("ip -4 rule del priority 20781; ip -4 rule add priority 100 lookup main").code, 0);
    // A check of one operation does not see the rule at priority 100; the whole-plan inspection
    // below reads the full rule list and does.
    for (const Operation& op : plan.Operations) {
      EXPECT_EQ(runner.InspectOperation(kCtx, op).value_or(ResourceState{}), ResourceAbsent);
    }
    EXPECT_EQ(runner.Inspect(kCtx, plan).value_or(ResourceState{}), ResourceConflict);
    EXPECT_EQ(runner.Preflight(kCtx, plan).error().Message(),
              "network policy preflight found occupied or semantically overlapping resources (state 3): IPv4 policy "
              "rule \"priority 100 src all table 254\" is neither this plan's own nor a kernel rule");
  });
}

TEST(ExecRunnerInspect, ListingOverTheBoundIsRefused) {
  KORVANE_IN_NETNS([] {
    ExecRunner runner;
    const Plan plan = inspectedPlan();
    // Someone else's table under the plan's name, listing over 64 KiB.
    std::string program = plan.Operations[2].Apply[0].Stdin;
    std::string ports = "{ ";
    // The ports alone take 48,894 digits and 24,000 characters of separators, 72,894 in all, which
    // is more than the 65,536 of 64 KiB.
    for (int p = 1; p <= 12000; ++p) ports += std::to_string(p) + ", ";
    // The offset 10 is the length of "tcp dport ", so the two characters replaced are the opening
    // brace and its space. The inserted text ends in a comma and a space, and the set's former
    // first port follows on.
    program.replace(program.find("tcp dport { ") + 10, 2, ports);
    program.replace(program.find(", 15001 }"), 9, " }");
    base::ProcessSpec spec;
    spec.Path = "/usr/sbin/nft";
    spec.Args = {"-f", "-"};
    spec.Env = trustedToolEnvironment();
    spec.Stdin = program;
    spec.Timeout = 60s;
    spec.StderrLimit = 4096;
    auto r = base::RunProcess(kCtx, spec);
    ASSERT_TRUE(r && r->ExitCode == 0) << (r ? r->Stderr : r.error().Message());
    auto state = runner.InspectOperation(kCtx, plan.Operations[2]);
    // A listing cut at the bound could not be compared with the plan, so the answer has to be an
    // error and not one of the verdicts.
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().Message(), "inspect nftables table: trusted network inspection output exceeded its bound");
  });
}

}  // namespace
}  // namespace korvane::firewall
