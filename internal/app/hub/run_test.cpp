#include "internal/app/hub/run.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/app/hub/dispatch.hpp"
#include "internal/cli/text.hpp"

namespace korvane::app::hub {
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

class HubRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KORVANE_LANG"); }
  void TearDown() override { ::unsetenv("KORVANE_LANG"); }
};

TEST_F(HubRunTest, HelpGoesToStandardOutput) {
  for (auto word : {"help", "-h", "--help"}) {
    auto o = run({word});
    EXPECT_EQ(o.code, 0) << word;
    EXPECT_EQ(o.out, cli::Usage("hub", "en"));
    EXPECT_EQ(o.err, "");
  }
  ::setenv("KORVANE_LANG", "fa", 1);
  EXPECT_EQ(run({"help", "--lang", "en"}).out, cli::Usage("hub", "fa"));
}

TEST_F(HubRunTest, MisuseExitsTwoWithEnglishUsage) {
  ::setenv("KORVANE_LANG", "fa", 1);
  auto o = run({"frobnicate"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: unknown command \"frobnicate\"\n" + cli::Usage("hub", "en"));
  o = run({"status", "--lang", "fa", "--bogus"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Error: flag provided but not defined: -bogus\n" + cli::Usage("hub", "en"));
}

TEST_F(HubRunTest, CommandsNotBuiltYetFail) {
  // Commands join the table as they are built; those still missing answer so.
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"plan", "full-port"}, {"serve"}}) {
    auto name = cli::Parse("hub", args);
    ASSERT_TRUE(name.has_value());
    if (findRoute(name->Name) != nullptr) continue;
    auto o = run(args);
    EXPECT_EQ(o.code, 1) << args[0];
    EXPECT_EQ(o.err, "Error: hub app: command is not implemented\n");
  }
}

TEST_F(HubRunTest, VersionAndMissingStreams) {
  auto o = run({"version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("Korvane hub 0.2.31 (", 0), 0u) << o.out;
  std::vector<std::string> args = {"help"};
  EXPECT_EQ(hub::Run(base::Context::Background(), args, nullptr, nullptr, nullptr), 0);
  args = {"nope"};
  EXPECT_EQ(hub::Run(base::Context::Background(), args, nullptr, nullptr, nullptr), 2);
}

TEST_F(HubRunTest, MenuChoicesAndItsEasyEntry) {
  auto o = run({}, "7\n");
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("sudo /usr/local/sbin/korvane-uninstall --role hub --dry-run\n"), std::string::npos);
  o = run({}, "9\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: app: unsupported interactive selection\n");
  // The EASY entry goes to the easy command, which answers for itself.
  o = run({}, "\n");
  if (findRoute("easy") == nullptr) {
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Error: hub app: command is not implemented\n");
  }
}

TEST_F(HubRunTest, TableNamesAreUnique) {
  auto table = dispatchTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].name, table[j].name);
  }
}

}  // namespace
}  // namespace korvane::app::hub
