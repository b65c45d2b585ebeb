/*
 * Checks the command grammar, the ownership rule and the handling of older nft programs without
 * starting a tool. Real plans from grammarPlan supply the good operations; the tests copy them,
 * alter one part and compare the resulting error text, where an empty text means acceptance. The
 * order of checks inside the validators matters here, because a command with several defects
 * reports just the first one found.
 */
#include "internal/firewall/grammar.hpp"

#include <gtest/gtest.h>

#include "internal/firewall/plan_fixture_for_test.hpp"

#include "internal/firewall/full_port.hpp"
#include "internal/firewall/nft_grammar.hpp"

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;

using namespace std::chrono_literals;



// Each call builds a new plan with its own owner nonce, which the Equivalence test relies on.
// Operations 0, 1 and 2 are the ip rule, the local route and the nft table. Another proxy port
// gives a plan that differs in substance.
Plan grammarPlan(std::uint16_t tcpProxy = 15001) { return testing::fullPortPlan(kFixedNow, "hub-main", tcpProxy); }

// Leaves the standard input empty, because validateIPCommand refuses an ip command that has any.
// The one row that tests this builds its Command by hand.
Command ip(std::vector<std::string> args, std::string expectation = {}) {
  return Command{"ip", std::move(args), {}, std::move(expectation)};
}

// One row of the grammar table. An empty text means that the validator accepts the command. Both
// texts are the same when the base grammar refuses it, because validateNewCommand hands on that
// error before applying its own rules; they differ where a stored plan may hold what a new one may
// not.
struct Case {
  Command command;
  std::string stored;  // validateCommand
  std::string fresh;   // validateNewCommand
};

// Many rows sit one step past a limit: 33 arguments against 32, 4097 argument bytes against 4096,
// 1048577 input bytes against 1048576, and receive buffers of 262143 and 134217729 against the
// accepted 262144 to 134217728. Others change the spelling of a valid value, such as "07" or "+7"
// for a priority and "0XFF" or "0xFF" for a mark, since the grammar takes one spelling per value.
TEST(CommandGrammar, StoredAndNewPlanShapes) {
  // A built program is needed here because the nft rows must get past the program grammar; an
  // invented text would be refused for its content.
  const std::string program = grammarPlan().Operations[2].Apply[0].Stdin;
  // Table 254 is refused for new plans while priority 254 is accepted, as the reserved numbers
  // concern routing tables alone. The row holding a NUL byte passes a length to std::string, since
  // the literal would otherwise stop at "a" and be tested as a harmless argument of one letter.
  const std::vector<Case> cases = {
      // Bounds.
      {Command{"ip", {}, {}, {}}, "network plan command bounds are invalid", "network plan command bounds are invalid"},
      {Command{"ip", std::vector<std::string>(33, "x"), {}, {}}, "network plan command bounds are invalid",
       "network plan command bounds are invalid"},
      {Command{"nft", {"-f", "-"}, std::string(1048577, 'x'), {}}, "network plan command bounds are invalid",
       "network plan command bounds are invalid"},
      {ip({"-4", ""}), "network plan command argument is invalid", "network plan command argument is invalid"},
      {ip({"-4", "rule\n"}), "network plan command argument is invalid", "network plan command argument is invalid"},
      {ip({"-4", std::string("a\0b", 3)}), "network plan command argument is invalid",
       "network plan command argument is invalid"},
      {ip({"-4", std::string(4097, 'a')}), "network plan command argument is invalid",
       "network plan command argument is invalid"},
      {Command{"sh", {"-c", "true"}, {}, {}}, "network plan contains a non-allowlisted tool",
       "network plan contains a non-allowlisted tool"},
      {Command{"IP", {"-4", "rule"}, {}, {}}, "network plan contains a non-allowlisted tool",
       "network plan contains a non-allowlisted tool"},
      // ip absence checks.
      {ip({"-4", "rule", "show", "priority", "32765"}, "empty"), "", ""},
      {ip({"-4", "rule", "show", "priority", "0"}, "empty"), "network plan contains an unsupported ip absence check",
       "network plan contains an unsupported ip absence check"},
      {ip({"-4", "rule", "show", "priority", "07"}, "empty"), "network plan contains an unsupported ip absence check",
       "network plan contains an unsupported ip absence check"},
      {ip({"-4", "rule", "show", "priority", "+7"}, "empty"), "network plan contains an unsupported ip absence check",
       "network plan contains an unsupported ip absence check"},
      {ip({"-4", "route", "show", "table", "100"}, "empty"), "", ""},
      {ip({"-4", "rule", "show", "priority", "7"}, "not_found"), "network plan contains an unsupported ip command",
       "network plan contains an unsupported ip command"},
      {Command{"ip", {"-4", "rule", "show", "priority", "7"}, "x", "empty"},
       "network plan contains an unsupported ip command", "network plan contains an unsupported ip command"},
      // ip rule and route changes.
      {ip({"-4", "rule", "add", "priority", "7", "fwmark", "0xff", "lookup", "100"}), "", ""},
      {ip({"-4", "rule", "add", "priority", "7", "fwmark", "0x123456789", "lookup", "100"}),
       "network plan ip rule identifiers are invalid", "network plan ip rule identifiers are invalid"},
      {ip({"-4", "rule", "add", "priority", "7", "fwmark", "0XFF", "lookup", "100"}),
       "network plan ip rule identifiers are invalid", "network plan ip rule identifiers are invalid"},
      {ip({"-4", "rule", "add", "priority", "7", "fwmark", "0xFF", "lookup", "100"}),
       "network plan ip rule identifiers are invalid", "network plan ip rule identifiers are invalid"},
      {ip({"-4", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"}), "", ""},
      {ip({"-6", "route", "add", "local", "::/0", "dev", "lo", "table", "100"}), "", ""},
      {ip({"-6", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"}),
       "network plan contains an unsupported ip route command", "network plan contains an unsupported ip route command"},
      {ip({"-4", "route", "add", "local", "0.0.0.0/0", "dev", "eth0", "table", "100"}),
       "network plan contains an unsupported ip route command", "network plan contains an unsupported ip route command"},
      {ip({"-4", "link", "set", "lo", "down"}), "network plan contains an unsupported ip command",
       "network plan contains an unsupported ip command"},
      // New plans: no zero mark (it matches every packet) and no kernel tables.
      {ip({"-4", "rule", "add", "priority", "7", "fwmark", "0x0", "lookup", "100"}), "",
       "network plan ip rule fwmark 0x0 matches every packet"},
      {ip({"-4", "rule", "del", "priority", "7", "fwmark", "0x0000", "lookup", "100"}), "",
       "network plan ip rule fwmark 0x0 matches every packet"},
      {ip({"-4", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "253"}), "",
       "network plan ip routing table is reserved for the kernel (253-255 are the default, main and local tables)"},
      {ip({"-4", "route", "show", "table", "254"}, "empty"), "",
       "network plan ip routing table is reserved for the kernel (253-255 are the default, main and local tables)"},
      {ip({"-4", "rule", "add", "priority", "7", "fwmark", "0x1", "lookup", "255"}), "",
       "network plan ip routing table is reserved for the kernel (253-255 are the default, main and local tables)"},
      {ip({"-4", "route", "show", "table", "252"}, "empty"), "", ""},
      {ip({"-4", "rule", "show", "priority", "254"}, "empty"), "", ""},
      // sysctl: its grammar stays for stored plans; new plans refuse it.
      {Command{"sysctl", {"-w", "net.core.rmem_max=262144"}, {}, {}}, "",
       "network plan sysctl commands are refused: a kernel setting changed by a check is never journaled or undone"},
      {Command{"sysctl", {"-w", "net.core.wmem_max=134217728"}, {}, {}}, "",
       "network plan sysctl commands are refused: a kernel setting changed by a check is never journaled or undone"},
      {Command{"sysctl", {"-w", "net.core.rmem_max=262143"}, {}, {}},
       "network plan sysctl assignment is unmanaged or unsafe", "network plan sysctl assignment is unmanaged or unsafe"},
      {Command{"sysctl", {"-w", "net.core.rmem_max=134217729"}, {}, {}},
       "network plan sysctl assignment is unmanaged or unsafe", "network plan sysctl assignment is unmanaged or unsafe"},
      {Command{"sysctl", {"-w", "net.core.rmem_max=0262144"}, {}, {}},
       "network plan sysctl assignment is unmanaged or unsafe", "network plan sysctl assignment is unmanaged or unsafe"},
      {Command{"sysctl", {"-w", "net.core.default_qdisc=fq_codel"}, {}, {}},
       "network plan sysctl assignment is unmanaged or unsafe", "network plan sysctl assignment is unmanaged or unsafe"},
      {Command{"sysctl", {"-w", "net.ipv4.tcp_congestion_control=BBR"}, {}, {}},
       "network plan congestion-control value is invalid", "network plan congestion-control value is invalid"},
      {Command{"sysctl", {"-w", "net.ipv4.ip_forward=1"}, {}, {}},
       "network plan sysctl assignment is unmanaged or unsafe", "network plan sysctl assignment is unmanaged or unsafe"},
      {Command{"sysctl", {"-w", "net.core.rmem_max"}, {}, {}}, "network plan sysctl assignment is invalid",
       "network plan sysctl assignment is invalid"},
      {Command{"sysctl", {"net.core.rmem_max=262144"}, {}, {}}, "network plan contains an unsupported sysctl command",
       "network plan contains an unsupported sysctl command"},
      // nft.
      {Command{"nft", {"-f", "-"}, program, {}}, "", ""},
      {Command{"nft", {"-c", "-f", "-"}, program, {}}, "", ""},
      {Command{"nft", {"-f", "-"}, program, "empty"}, "network plan contains an unsupported nft input expectation",
       "network plan contains an unsupported nft input expectation"},
      {Command{"nft", {"-f", "/dev/stdin"}, program, {}}, "network plan nft input is not an atomic check/apply command",
       "network plan nft input is not an atomic check/apply command"},
      {Command{"nft", {"list", "table", "inet", "korvane_6875"}, {}, "not_found"}, "", ""},
      {Command{"nft", {"list", "table", "inet", "korvane_6875"}, {}, "empty"},
       "network plan contains an unsupported nft expectation", "network plan contains an unsupported nft expectation"},
      {Command{"nft", {"delete", "table", "inet", "korvane_6875"}, {}, {}}, "", ""},
      {Command{"nft", {"delete", "table", "inet", "korvane_hub"}, {}, {}},
       "network plan contains an unsupported nft command", "network plan contains an unsupported nft command"},
      {Command{"nft", {"flush", "ruleset"}, {}, {}}, "network plan contains an unsupported nft command",
       "network plan contains an unsupported nft command"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all failing rows. Rows have no
  // name; the tool and the argument count printed with a failure help to find them.
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(validateCommand(c.command)), c.stored) << c.command.Tool << " " << c.command.Args.size();
    EXPECT_EQ(errorOf(validateNewCommand(c.command)), c.fresh) << c.command.Tool << " " << c.command.Args.size();
  }
}

// Covers the last gate before a tool starts. It is looser than the grammar for new plans, so that
// older journals can be undone, but stricter than the stored grammar about sysctl.
TEST(CommandGrammar, RunnerRefusesSysctlAndTakesLegacyDeletesOnlyWhenAsked) {
  // This assignment is well formed and passes validateCommand, so both refusals below come from
  // the runner's own rule, whatever the flag says.
  const Command sysctl{"sysctl", {"-w", "net.core.rmem_max=262144"}, {}, {}};
  EXPECT_NE(errorOf(validateRunnableCommand(sysctl, false)), "");
  EXPECT_NE(errorOf(validateRunnableCommand(sysctl, true)), "");
  // "korvane_hub" spells the instance as readable text where the current grammar wants hex, as in
  // korvane_6875. The same command is therefore refused without the flag and accepted with it.
  const Command legacyDelete{"nft", {"delete", "table", "inet", "korvane_hub"}, {}, {}};
  EXPECT_EQ(errorOf(validateRunnableCommand(legacyDelete, false)), "network plan contains an unsupported nft command");
  EXPECT_EQ(errorOf(validateRunnableCommand(legacyDelete, true)), "");
  // The switch widens nothing but the input-less nft forms.
  const Command rule = ip({"-4", "rule", "add", "priority", "7", "fwmark", "0x1", "lookup", "100"});
  EXPECT_EQ(errorOf(validateRunnableCommand(rule, true)), "");
  // A zero mark or a kernel table in a stored plan can still be undone.
  EXPECT_EQ(errorOf(validateRunnableCommand(ip({"-4", "rule", "del", "priority", "7", "fwmark", "0x0", "lookup", "254"}),
                                            false)),
            "");
}

// Uses the stored grammar throughout, so the outcome depends on the legacy switch and the
// command's shape, not on the extra rules for new plans.
TEST(CommandGrammar, LegacySwitch) {
  const Command list{"nft", {"list", "table", "inet", "korvane_hub"}, {}, "not_found"};
  const Command del{"nft", {"delete", "table", "inet", "korvane_hub"}, {}, {}};
  EXPECT_NE(errorOf(validatePlanCommand(del, false, Grammar::Stored)), "");
  EXPECT_EQ(errorOf(validatePlanCommand(del, true, Grammar::Stored)), "");
  EXPECT_EQ(errorOf(validatePlanCommand(list, true, Grammar::Stored)), "");
  // The older "list" form is accepted just with the "not_found" expectation. Without it neither
  // legacy shape fits, and the error of the current grammar comes back.
  const Command listNoExpect{"nft", {"list", "table", "inet", "korvane_hub"}, {}, {}};
  EXPECT_EQ(errorOf(validatePlanCommand(listNoExpect, true, Grammar::Stored)),
            "network plan contains an unsupported nft command");
}

// The four altered operations break the rule in different places: the first two fail on the apply
// and rollback pair, the last two keep that pair intact and fail on the absence check.
TEST(Ownership, InversePairsAndAbsenceChecks) {
  const Plan plan = grammarPlan();
  for (const Operation& op : plan.Operations) EXPECT_EQ(errorOf(validateOperationOwnership(op)), "");

  Operation otherPriority = plan.Operations[0];
  // Index 4 is the priority. The rollback is still a valid command on its own, but it would delete
  // a rule other than the one its apply command adds.
  otherPriority.Rollback[0].Args[4] = "20782";
  EXPECT_EQ(errorOf(validateOperationOwnership(otherPriority)), "network plan apply/rollback ownership pair is invalid");
  Operation expectation = plan.Operations[1];
  // The arguments still mirror each other here; the expectation alone makes the pair invalid.
  expectation.Rollback[0].Expectation = "empty";
  EXPECT_EQ(errorOf(validateOperationOwnership(expectation)), "network plan apply/rollback ownership pair is invalid");
  Operation otherTable = plan.Operations[2];
  // The check is well formed and proves that a table is absent, but not the one the program
  // creates. Assigning the whole list also removes the right check, which would otherwise satisfy
  // the rule.
  otherTable.Checks = {Command{"nft", {"list", "table", "inet", "korvane_00"}, {}, "not_found"}};
  EXPECT_EQ(errorOf(validateOperationOwnership(otherTable)),
            "network plan lacks an exact resource-absence ownership check");
  Operation wrongCheck = plan.Operations[0];
  // Operation 0 adds a rule, which is looked up by priority. An empty routing table says nothing
  // about whether that priority is free.
  wrongCheck.Checks = {ip({"-4", "route", "show", "table", "20781"}, "empty")};
  EXPECT_EQ(errorOf(validateOperationOwnership(wrongCheck)),
            "network plan lacks an exact resource-absence ownership check");
}

// Two builds from the same input count as equal, while a change to a port, the number of
// operations or a description does not.
TEST(Equivalence, OnlyTheOwnerNonceIsSetAside) {
  const Plan a = grammarPlan();
  const Plan b = grammarPlan();
  // Guards the next line: if both programs were identical, the equivalence would hold without any
  // nonce being set aside.
  ASSERT_NE(a.Operations[2].Apply[0].Stdin, b.Operations[2].Apply[0].Stdin);
  EXPECT_TRUE(networkOperationsEquivalent(a.Operations, b.Operations));
  EXPECT_FALSE(networkOperationsEquivalent(a.Operations, grammarPlan(15003).Operations));
  EXPECT_FALSE(networkOperationsEquivalent(a.Operations, {a.Operations[0], a.Operations[1]}));
  Plan described = b;
  // The description does nothing on the host, yet it takes part in the comparison, so a single
  // added full stop is enough to make the lists differ.
  described.Operations[0].Description += ".";
  EXPECT_FALSE(networkOperationsEquivalent(a.Operations, described.Operations));
  // Upper-case digits do not match the nonce pattern, so they count.
  Plan upper = b;
  // The program stands in both the apply command and the check, so both copies are altered alike.
  for (auto* c : {&upper.Operations[2].Apply[0], &upper.Operations[2].Checks[1]}) {
    // 17 is the length of "loop-guard-owner:", so at points to the first of the 64 nonce digits.
    // Upper-casing changes the letters a to f and leaves 0 to 9 as they are.
    auto at = c->Stdin.find("loop-guard-owner:") + 17;
    for (std::size_t i = at; i < at + 64; ++i) c->Stdin[i] = static_cast<char>(std::toupper(c->Stdin[i]));
  }
  EXPECT_FALSE(networkOperationsEquivalent(a.Operations, upper.Operations));
}

// A program of an older release: the 28-line body opening with one
// "create table" line, and its readable-name variant without "create".
std::string legacyExclusiveProgram(const std::string& current) {
  // Expects a program as the builder makes it, because the result is dereferenced without a test.
  // Putting "create " before the remaining text yields the single opening line of the older form.
  auto preamble = splitExclusiveNFTPreamble(current);
  return "create " + std::string(preamble->Rest);
}

// Follows one plan through its change from current to older form. The table name inside the
// program stays the same, so the identity check still passes for the original instance.
TEST(Legacy, DetectionAndTableIdentity) {
  Plan plan = grammarPlan();
  // The starting point: a current program is not reported as legacy, which gives the two positive
  // results further down their meaning.
  EXPECT_FALSE(planContainsLegacyNFT(plan));
  EXPECT_FALSE(planContainsLegacyExclusiveNFT(plan));
  const std::string legacy = legacyExclusiveProgram(plan.Operations[2].Apply[0].Stdin);
  // Apply and check both receive the older program, so the plan does not mix two forms.
  plan.Operations[2].Apply[0].Stdin = legacy;
  plan.Operations[2].Checks[1].Stdin = legacy;
  EXPECT_TRUE(planContainsLegacyNFT(plan));
  EXPECT_TRUE(planContainsLegacyExclusiveNFT(plan));
  EXPECT_EQ(errorOf(validateLegacyPlanTableIdentity(plan)), "");
  // The operations have changed, so the hash is renewed; the two validatePlan calls then differ in
  // the legacy argument alone.
  plan.Hash = planHash(plan);
  EXPECT_NE(errorOf(validatePlan(plan, kFixedNow, false, Grammar::Stored)), "");
  EXPECT_EQ(errorOf(validatePlan(plan, kFixedNow, true, Grammar::Stored)), "");

  Plan other = plan;
  // The program still names the table of the first instance. That name matches neither
  // korvane_hub-other nor the hex form of hub-other, so the identity check fails.
  other.Instance = "hub-other";
  other.OwnerTag = "korvane:hub-other";
  EXPECT_EQ(errorOf(validateLegacyPlanTableIdentity(other)),
            "legacy network plan nft table does not match its exact instance");
  // A plan with a current program has nothing to compare, and this is an error rather than a pass:
  // the function demands at least one legacy program.
  EXPECT_EQ(errorOf(validateLegacyPlanTableIdentity(grammarPlan())),
            "legacy network plan has no exact legacy nftables program");
}

}  // namespace
}  // namespace korvane::firewall
