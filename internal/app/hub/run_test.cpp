/*
 * Drives the hub's command runner in process, with strings as its streams, and checks exit codes
 * and exact output. runHub makes one complete run, while the routing tests compare the grammar
 * with the dispatch table without running any handler. The language variable belongs to the whole
 * process, so the fixture clears it around each test.
 */
#include "internal/app/hub/run.hpp"

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "internal/app/hub/dispatch.hpp"
#include "internal/cli/text.hpp"

namespace korvane::app::hub {
namespace {

struct RunOutcome {
  int code;
  std::string out;
  std::string err;
};

// The input is all that the command can read; with the default it meets end of input at once. The
// background context is used, so no signal ends a run.
RunOutcome runHub(std::vector<std::string> args, std::string input = "") {
  cli::StringReader in(std::move(input));
  cli::StringWriter out, err;
  int code = Run(base::Context::Background(), args, &in, &out, &err);
  return {code, out.str(), err.str()};
}

class HubRunTest : public ::testing::Test {
 protected:
  // Cleared before the test as well as after, so a value from the developer's shell cannot change
  // the expected English text.
  void SetUp() override { ::unsetenv("KORVANE_LANG"); }
  void TearDown() override { ::unsetenv("KORVANE_LANG"); }
};

TEST_F(HubRunTest, HelpGoesToStandardOutput) {
  for (auto word : {"help", "-h", "--help"}) {
    auto o = runHub({word});
    EXPECT_EQ(o.code, 0) << word;
    EXPECT_EQ(o.out, cli::Usage("hub", "en"));
    EXPECT_EQ(o.err, "");
  }
  ::setenv("KORVANE_LANG", "fa", 1);
  // For help the environment decides: the text is Persian although the flag asks for English.
  EXPECT_EQ(runHub({"help", "--lang", "en"}).out, cli::Usage("hub", "fa"));
}

TEST_F(HubRunTest, MisuseExitsTwoWithEnglishUsage) {
  ::setenv("KORVANE_LANG", "fa", 1);
  auto o = runHub({"frobnicate"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: unknown command \"frobnicate\"\n" + cli::Usage("hub", "en"));
  // The valid --lang comes before the bad flag and still has no effect, because a failed parse
  // yields no command to take a language from.
  o = runHub({"status", "--lang", "fa", "--bogus"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Error: flag provided but not defined: -bogus\n" + cli::Usage("hub", "en"));
}

// Every command line of the hub's grammar reaches a handler of its own, and
// every handler is reached by one: a command added to the grammar without a
// route would answer "hub app: command is not implemented" to the operator.
TEST_F(HubRunTest, EveryCommandOfTheGrammarHasARoute) {
  // These IDs only have to pass the parser, as no handler runs in this test.
  const std::string pairID = "pair-0123456789";
  const std::string tokenID = "token-0123456789";
  const std::string txid = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The empty line stands for the menu. Both spellings, 6to4 and six-to-four, appear, so the alias
  // is parsed as well. A command added to the grammar needs a line here.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"help"},
      {"version"},
      {"status"},
      {"doctor"},
      {"config", "validate"},
      {"plan", "full-port"},
      {"serve"},
      {"start"},
      {"easy", "--dry-run"},
      {"pair", "create", "--endpoint", "192.0.2.1:443", "--out-file", "/root/pair.kvp"},
      {"pair", "listen", "--listen", "0.0.0.0:443"},
      {"pair", "revoke", "--token-id", tokenID},
      {"pair", "recovery-create", "--pair-id", pairID, "--out-file", "/root/recovery.kvp"},
      {"pair", "recovery-listen", "--pair-id", pairID, "--token-id", tokenID, "--listen", "0.0.0.0:443"},
      {"network", "apply", "--config", "/c", "--plan-file", "/p", "--approval-file", "/a", "--activation-capsule", "/x"},
      {"network", "commit", "--config", "/c", "--activation-capsule", "/x"},
      {"network", "restore", "--config", "/c"},
      {"network", "recover"},
      {"network", "expire"},
      {"network", "remove"},
      {"six-to-four", "context"},
      {"6to4", "sign-prepare", "--pair-id", pairID, "--claims-file", "/c", "--out-file", "/o"},
      {"six-to-four", "verify-prepared", "--pair-id", pairID, "--prepare-file", "/p", "--token-file", "/t",
       "--out-file", "/o"},
      {"six-to-four", "sign-decision", "--pair-id", pairID, "--prepare-file", "/p", "--claims-file", "/c",
       "--out-file", "/o"},
      {"six-to-four", "verify-ack", "--pair-id", pairID, "--decision-file", "/d", "--prepare-file", "/p",
       "--token-file", "/t", "--out-file", "/o"},
      {"six-to-four", "recovery-decision", "--pair-id", pairID, "--txid", txid},
  };
  std::set<std::string_view> reached;
  for (const auto& args : lines) {
    auto cmd = cli::Parse("hub", args);
    // The empty command line has no args[0], hence the guard in the message.
    ASSERT_TRUE(cmd.has_value()) << (args.empty() ? "" : args[0]) << ": " << cmd.error().Message();
    const Route* route = findRoute(cmd->Name);
    ASSERT_NE(route, nullptr) << cmd->Name << " has no route";
    reached.insert(route->name);
  }
  std::set<std::string_view> routed;
  for (const Route& r : dispatchTable()) routed.insert(r.name);
  // Equality works in both directions: a route without a line above is missing from reached. A
  // line without a route has already failed in the loop.
  EXPECT_EQ(reached, routed) << "a route that no command line reaches";
  // The set drops repeated names, so a duplicate makes it smaller than the table.
  EXPECT_EQ(routed.size(), dispatchTable().size()) << "a name routed twice";
  EXPECT_EQ(findRoute("no-such-command"), nullptr);
}

TEST_F(HubRunTest, VersionAndMissingStreams) {
  auto o = runHub({"version"});
  EXPECT_EQ(o.code, 0);
  // rfind from position 0 matches only at the start, so this tests a prefix and leaves the text
  // after the parenthesis open.
  EXPECT_EQ(o.out.rfind("Korvane hub 0.2.31 (", 0), 0u) << o.out;
  std::vector<std::string> args = {"help"};
  // Qualified because the test class inherits a member named Run from testing::Test, which would
  // hide the function. With null streams only the exit code can be checked.
  EXPECT_EQ(hub::Run(base::Context::Background(), args, nullptr, nullptr, nullptr), 0);
  args = {"nope"};
  EXPECT_EQ(hub::Run(base::Context::Background(), args, nullptr, nullptr, nullptr), 2);
}

TEST_F(HubRunTest, MenuChoicesAndItsEasyEntry) {
  auto o = runHub({}, "7\n");
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("sudo /usr/local/sbin/korvane-uninstall --role hub --dry-run\n"), std::string::npos);
  // A wrong menu choice gives 1, not the 2 of a misused command line, and prints no usage.
  o = runHub({}, "9\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: app: unsupported interactive selection\n");
  // The EASY entry goes to the easy command, which answers for itself.
  o = runHub({}, "\n");
  // Checked only while easy has no route; with one, the outcome is up to its handler.
  if (findRoute("easy") == nullptr) {
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Error: hub app: command is not implemented\n");
  }
}

// Compares each pair of entries once. Starting at i + 1 keeps an entry from being compared with
// itself, and a failure prints the repeated name.
TEST_F(HubRunTest, TableNamesAreUnique) {
  auto table = dispatchTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].name, table[j].name);
  }
}

}  // namespace
}  // namespace korvane::app::hub
