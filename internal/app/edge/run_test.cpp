/*
 * Runs whole edge command lines in memory and checks the exit code and both output streams, then
 * holds the command grammar against the dispatch table. The runs go through Run itself, with
 * strings in place of the terminal.
 */
#include "internal/app/edge/run.hpp"

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "internal/app/edge/dispatch.hpp"
#include "internal/cli/text.hpp"

namespace korvane::app::edge {
namespace {

struct RunOutcome {
  int code;
  std::string out;
  std::string err;
};

// The background context is never cancelled by a test, and the default input is a stream that is
// already at its end.
RunOutcome runEdge(std::vector<std::string> args, std::string input = "") {
  cli::StringReader in(std::move(input));
  cli::StringWriter out, err;
  int code = Run(base::Context::Background(), args, &in, &out, &err);
  return {code, out.str(), err.str()};
}

class EdgeRunTest : public ::testing::Test {
 protected:
  // Cleared around each test so that a language set in the calling shell cannot change the texts
  // compared below.
  void SetUp() override { ::unsetenv("KORVANE_LANG"); }
  void TearDown() override { ::unsetenv("KORVANE_LANG"); }
};

TEST_F(EdgeRunTest, HelpAndVersion) {
  auto o = runEdge({"help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, cli::Usage("edge", "en"));
  o = runEdge({"version", "--json"});
  EXPECT_EQ(o.code, 0);
  // Searching backwards from position 0 can only match at the start, so this checks a prefix and
  // leaves the rest of the build data open.
  EXPECT_EQ(o.out.rfind("{\"role\":\"edge\",\"build\":{\"version\":\"0.2.31\",", 0), 0u) << o.out;
}

TEST_F(EdgeRunTest, EasyIsMisuseOnTheEdge) {
  // The line asks for fa, yet the answer is in English because parsing fails before a language is
  // known.
  auto o = runEdge({"easy", "--dry-run", "--lang", "fa"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Error: EASY SSH discovery is available only in korvane-hub\n" + cli::Usage("edge", "en"));
}

TEST_F(EdgeRunTest, MenuEasyChoiceExitsTwo) {
  auto o = runEdge({}, "");
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Error: app: EASY prerequisites are incomplete\n");
  EXPECT_NE(o.out.find("EASY SSH discovery is Hub-only. On the Hub, run: korvane-hub easy --dry-run\n"),
            std::string::npos);
}

// Every command line of the edge's grammar reaches a handler of its own, and
// every handler is reached by one: a command added to the grammar without a
// route would answer "edge app: command is not implemented" to the operator.
TEST_F(EdgeRunTest, EveryCommandOfTheGrammarHasARoute) {
  const std::string hash(64, 'a');
  // The lines are only parsed and looked up, never run, so the files they name need not exist.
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
      {"pair", "inspect"},
      {"pair", "join", "--token-file", "/root/pair.kvp"},
      {"pair", "accept", "--token-file", "/root/pair.kvp"},
      {"pair", "recover"},
      {"pair", "recovery-join", "--token-file", "/root/recovery.kvp", "--hub-key-hash", hash, "--policy-hash", hash,
       "--hub-ca-hash", hash, "--out-file", "/root/receipt"},
      {"six-to-four", "context"},
      {"6to4", "verify-prepare", "--token-file", "/t", "--out-file", "/o"},
      {"six-to-four", "sign-prepared", "--prepare-file", "/p", "--claims-file", "/c", "--out-file", "/o"},
      {"six-to-four", "verify-decision", "--prepare-file", "/p", "--token-file", "/t", "--out-file", "/o"},
      {"six-to-four", "sign-ack", "--decision-file", "/d", "--prepare-file", "/p", "--final-receipt-file", "/f",
       "--out-file", "/o"},
      {"six-to-four", "recovery-decision", "--txid", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
  };
  // The views refer to the names of the routes and not to cmd, which is gone after each pass.
  std::set<std::string_view> reached;
  for (const auto& args : lines) {
    auto cmd = cli::Parse("edge", args);
    ASSERT_TRUE(cmd.has_value()) << (args.empty() ? "" : args[0]) << ": " << cmd.error().Message();
    const Route* route = findRoute(cmd->Name);
    ASSERT_NE(route, nullptr) << cmd->Name << " has no route";
    reached.insert(route->name);
  }
  std::set<std::string_view> routed;
  for (const Route& r : dispatchTable()) routed.insert(r.name);
  // A command without a route has already failed above, so a difference here is a route that no
  // line covers.
  EXPECT_EQ(reached, routed) << "a route that no command line reaches";
  // The set has dropped repeated names, so a size below the table's gives one away.
  EXPECT_EQ(routed.size(), dispatchTable().size()) << "a name routed twice";
  EXPECT_EQ(findRoute("no-such-command"), nullptr);
}

}  // namespace
}  // namespace korvane::app::edge
