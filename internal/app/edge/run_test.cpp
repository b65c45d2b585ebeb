#include "internal/app/edge/run.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/app/edge/dispatch.hpp"
#include "internal/cli/text.hpp"

namespace korvane::app::edge {
namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> args, std::string input = "") {
  cli::StringReader in(std::move(input));
  cli::StringWriter out, err;
  int code = Run(base::Context::Background(), args, &in, &out, &err);
  return {code, out.str(), err.str()};
}

class EdgeRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KORVANE_LANG"); }
  void TearDown() override { ::unsetenv("KORVANE_LANG"); }
};

TEST_F(EdgeRunTest, HelpAndVersion) {
  auto o = run({"help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, cli::Usage("edge", "en"));
  o = run({"version", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("{\"role\":\"edge\",\"build\":{\"version\":\"0.2.31\",", 0), 0u) << o.out;
}

TEST_F(EdgeRunTest, EasyIsMisuseOnTheEdge) {
  auto o = run({"easy", "--dry-run", "--lang", "fa"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Error: EASY SSH discovery is available only in korvane-hub\n" + cli::Usage("edge", "en"));
}

TEST_F(EdgeRunTest, MenuEasyChoiceExitsTwo) {
  auto o = run({}, "");
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Error: app: EASY prerequisites are incomplete\n");
  EXPECT_NE(o.out.find("EASY SSH discovery is Hub-only. On the Hub, run: korvane-hub easy --dry-run\n"),
            std::string::npos);
}

TEST_F(EdgeRunTest, CommandsNotBuiltYetFail) {
  // Commands join the table as they are built; those still missing answer so.
  for (std::vector<std::string> args : {std::vector<std::string>{"doctor"}, {"pair", "inspect"}, {"serve"}}) {
    auto name = cli::Parse("edge", args);
    ASSERT_TRUE(name.has_value());
    if (findRoute(name->Name) != nullptr) continue;
    auto o = run(args);
    EXPECT_EQ(o.code, 1) << args[0];
    EXPECT_EQ(o.err, "Error: edge app: command is not implemented\n");
  }
}

}  // namespace
}  // namespace korvane::app::edge
