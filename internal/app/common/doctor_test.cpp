/*
 * Runs Diagnose and PrintDoctor on a pair of test nodes with files on disk, and compares the
 * resulting checks as flat lines. A test changes node files or NodeConfigOptions first, then
 * writes the configuration, then diagnoses its path. Positions in the list matter: config comes
 * first, then node_identity, transport_endpoints, tls_material, pair_id for a role other than hub,
 * and runtime_status last when a serve is in trouble. The runtime tests play the serve themselves
 * by writing a status and taking the serve lock.
 */
#include "internal/app/common/doctor.hpp"

#include <gtest/gtest.h>

#include "internal/app/common/commands.hpp"
#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/runtime_status.hpp"
#include "internal/app/common/serve_tasks.hpp"
#include "internal/base/json.hpp"

namespace korvane::app::common {
namespace {

namespace fs = std::filesystem;
using app::testing::PairedNodes;

// Joins name, status and detail with single spaces and keeps the order of Checks, so one
// comparison covers wording, result and position.
std::vector<std::string> checkLines(const DoctorReport& r) {
  std::vector<std::string> lines;
  for (const auto& c : r.Checks) lines.push_back(c.Name + " " + c.Status + " " + c.Detail);
  return lines;
}

// gtest calls SetUp before each test, so files or paths that one test changes in its pair are not
// handed to the next.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override { nodes = PairedNodes::Get().Fresh(); }
  std::unique_ptr<PairedNodes::Copy> nodes;
};

// A hub gets four checks: pair_id is skipped for its role, and with no serve in trouble there is
// no runtime_status.
TEST_F(DoctorTest, GoodHubHasFourPassingChecks) {
  const auto path = nodes->hub.WriteConfig({});
  auto d = Diagnose(path, "hub");
  ASSERT_TRUE(d.Config);
  EXPECT_TRUE(d.Report.Healthy);
  EXPECT_EQ(d.Report.Role, "hub");
  EXPECT_EQ(checkLines(d.Report), (std::vector<std::string>{
                                      "config ok schema and role are valid",
                                      "node_identity ok node identity is readable",
                                      "transport_endpoints ok 1 bounded endpoint(s) configured",
                                      "tls_material ok TLS material is present",
                                  }));

  cli::StringWriter text, fa, json;
  ASSERT_TRUE(PrintDoctor("en", false, text, d.Report));
  EXPECT_EQ(text.str(),
            "Korvane doctor (hub): healthy\n"
            "[OK] config — schema and role are valid\n"
            "[OK] node_identity — node identity is readable\n"
            "[OK] transport_endpoints — 1 bounded endpoint(s) configured\n"
            "[OK] tls_material — TLS material is present\n");
  ASSERT_TRUE(PrintDoctor("fa", false, fa, d.Report));
  // Only the verdict word goes through the catalog; names and details stay as Diagnose wrote them,
  // so the prefix is enough here.
  EXPECT_TRUE(fa.str().starts_with("Korvane doctor (hub): سالم\n")) << fa.str();

  ASSERT_TRUE(PrintDoctor("en", true, json, d.Report));
  ASSERT_EQ(json.str().back(), '\n');
  auto v = base::ParseJSON(json.str());
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  // The keys are compared in the order they were written, which works only because the parsed
  // object keeps that order instead of sorting it.
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "role", "healthy", "checks", "generated_at"}));
  EXPECT_EQ((*v)["checks"][0].dump(), R"({"name":"config","status":"ok","detail":"schema and role are valid"})");
  EXPECT_EQ((*v)["healthy"], true);
}

TEST_F(DoctorTest, UnreadableConfigurationStopsAtTheFirstCheck) {
  // Two different causes, an absent file and an edge file judged as hub, must give the same single
  // line: the detail does not tell them apart.
  for (const std::string& path : {(nodes->dir / "missing.toml").string(), nodes->edge.WriteConfig({}, "edge.toml")}) {
    auto d = Diagnose(path, "hub");
    // Diagnose returns before it moves the loaded configuration into the result, so callers must
    // test Config before using it.
    EXPECT_FALSE(d.Config);
    EXPECT_FALSE(d.Report.Healthy);
    EXPECT_EQ(checkLines(d.Report), (std::vector<std::string>{"config fail configuration is missing or invalid"}));
    cli::StringWriter out;
    ASSERT_TRUE(PrintDoctor("fa", false, out, d.Report));
    EXPECT_EQ(out.str(), "Korvane doctor (hub): ناموفق\n[FAIL] config — configuration is missing or invalid\n");
  }
}

TEST_F(DoctorTest, BrokenNodeFilesFailTheirChecks) {
  // The change runs before WriteConfig, so it can damage files on disk or alter the options the
  // configuration is written from.
  struct Case {
    std::string name;
    std::function<void(app::testing::TestNode&, app::testing::NodeConfigOptions&)> change;
    std::string check;  // the failing check and its detail
  } cases[] = {
      {"missing key", [](auto& n, auto&) { fs::remove(n.KeyFile()); },
       "node_identity fail node identity is unavailable or unsafe"},
      {"key readable by others",
       [](auto& n, auto&) { fs::permissions(n.KeyFile(), fs::perms::group_read, fs::perm_options::add); },
       // The node key is also the TLS key here, so both checks fail.
       "node_identity fail node identity is unavailable or unsafe"},
      {"missing CA", [](auto& n, auto&) { fs::remove(n.caFile); },
       "tls_material fail TLS certificate, key, or CA is unavailable"},
  };
  for (auto& c : cases) {
    // Each case breaks its own copy; with a shared one, the key removed by the first case would
    // still be gone in the later ones.
    auto fresh = PairedNodes::Get().Fresh();
    app::testing::NodeConfigOptions o;
    c.change(fresh->hub, o);
    auto d = Diagnose(fresh->hub.WriteConfig(o), "hub");
    EXPECT_FALSE(d.Report.Healthy) << c.name;
    // Only the config check withholds the configuration. A later failed check still leaves it in
    // the result.
    EXPECT_TRUE(d.Config) << c.name;
    auto lines = checkLines(d.Report);
    std::string all;
    for (const auto& l : lines) all += l + "; ";
    // Searches for the line instead of comparing the whole list, because one broken file can fail
    // two checks. The match is on the full text, so a lock error appended to the node_identity
    // detail would also fail here.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.check), lines.end()) << c.name << ": " << all;
  }
}

// Doctor judges the configuration as `config validate` does: a file that
// decodes but that serve would refuse fails the first check, and nothing
// after it runs.
TEST_F(DoctorTest, ConfigurationThatValidateRefusesFails) {
  struct Case {
    std::string name;
    std::string role;
    std::function<void(app::testing::NodeConfigOptions&)> change;
  } cases[] = {
      {"misspelt carrier kind", "hub", [](auto& o) { o.primary = "tsl"; }},
      {"misspelt carrier kind on the edge", "edge", [](auto& o) { o.primary = "tsl"; }},
      {"no TLS files configured", "hub", [](auto& o) { o.withTLS = false; }},
  };
  for (auto& c : cases) {
    app::testing::NodeConfigOptions o;
    o.pairID = std::string(app::testing::kTestPairID);
    c.change(o);
    // The case name becomes the file name, so each case writes a separate file although all of
    // them share one pair of nodes.
    const auto path = (c.role == "hub" ? nodes->hub : nodes->edge).WriteConfig(o, c.name + ".toml");
    // Shows that the role loader accepts the file, so the failures below come from the stricter
    // judgement and not from a decoding error.
    ASSERT_TRUE(LoadRoleConfig(path, c.role)) << c.name << ": the file itself must decode";
    cli::StringWriter validated;
    EXPECT_FALSE(ValidateConfig(path, c.role, "en", false, validated)) << c.name;
    auto d = Diagnose(path, c.role);
    EXPECT_FALSE(d.Config) << c.name;
    EXPECT_FALSE(d.Report.Healthy) << c.name;
    EXPECT_EQ(checkLines(d.Report), (std::vector<std::string>{"config fail configuration is missing or invalid"}))
        << c.name;
  }
}

// The TLS key is read as a private file: readable is not enough.
TEST_F(DoctorTest, TLSKeyOpenToOthersFailsAlthoughReadable) {
  // The node key doubles as the TLS key in this fixture. A separate copy lets the TLS key be
  // opened up while the node key keeps its permissions, so only tls_material fails.
  const fs::path key = nodes->hub.dir / "cred" / "tls.key";
  fs::copy_file(nodes->hub.keyFile, key);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Must be set before WriteConfig, which otherwise would name the old key.
  nodes->hub.keyFile = key.string();
  auto d = Diagnose(nodes->hub.WriteConfig({}), "hub");
  EXPECT_EQ(checkLines(d.Report).back(), "tls_material fail TLS certificate, key, or CA is unavailable");
  EXPECT_EQ(checkLines(d.Report)[1], "node_identity ok node identity is readable");
}

// Without a pair ID the edge still runs all its checks; pair_id is the fifth and fails alone in
// making the report unhealthy, as the second half shows by adding nothing but the ID.
TEST_F(DoctorTest, EdgeChecksItsPairID) {
  auto d = Diagnose(nodes->edge.WriteConfig({}), "edge");
  EXPECT_FALSE(d.Report.Healthy);
  EXPECT_EQ(checkLines(d.Report).size(), 5u);
  EXPECT_EQ(checkLines(d.Report).back(), "pair_id fail pair ID is not configured");

  app::testing::NodeConfigOptions o;
  o.pairID = std::string(app::testing::kTestPairID);
  d = Diagnose(nodes->edge.WriteConfig(o), "edge");
  EXPECT_TRUE(d.Report.Healthy);
  EXPECT_EQ(checkLines(d.Report).back(), "pair_id ok pair ID is configured");
}

// A status left "active" by a serve that no longer holds the node is not a
// healthy node; while a serve holds it, nothing is added.
TEST_F(DoctorTest, AServeThatDiedWithoutRecordingItFails) {
  const auto path = nodes->hub.WriteConfig({});
  auto loaded = LoadRoleConfig(path, "hub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto s = NewRuntimeStatus("hub", loaded->Config);
  s.State = std::string(kStateActive);
  // Stores an active status although no serve has run, which is what a serve that died suddenly
  // leaves behind.
  ASSERT_TRUE(WriteRuntimeStatus(loaded->Config, s));
  {
    // The lock is held only inside this block. Leaving it frees the node, and the same stored
    // status then counts as abandoned.
    auto serving = takeServeLock("hub", loaded->Config);
    ASSERT_TRUE(serving) << serving.error().Message();
    auto d = Diagnose(path, "hub");
    EXPECT_TRUE(d.Report.Healthy);
    EXPECT_EQ(checkLines(d.Report).size(), 4u);
  }
  auto d = Diagnose(path, "hub");
  EXPECT_FALSE(d.Report.Healthy);
  // The detail is compared with the time in `s`, so UpdatedAt has to come through the write and
  // the read without losing digits.
  EXPECT_EQ(checkLines(d.Report).back(), "runtime_status fail serve ended without recording it; status last written at " +
                                             base::FormatRFC3339Nano(s.UpdatedAt));
}

// A serve that runs but has long had no healthy session (an edge that
// cannot reach its hub) is not a healthy node: after a few status periods
// doctor fails and says since when.
TEST_F(DoctorTest, AServeWithoutAHealthySessionFailsAfterAFewPeriods) {
  app::testing::NodeConfigOptions o;
  o.pairID = std::string(app::testing::kTestPairID);
  o.healthInterval = "1m";  // a few periods are minutes: no race with this test's own pace
  const auto path = nodes->edge.WriteConfig(o);
  auto loaded = LoadRoleConfig(path, "edge");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Held to the end of the test. Without it the status would count as abandoned, and Diagnose
  // would take that branch before it looked at UnhealthySince.
  auto serving = takeServeLock("edge", loaded->Config);
  ASSERT_TRUE(serving) << serving.error().Message();

  auto s = NewRuntimeStatus("edge", loaded->Config);
  s.State = std::string(kStateConnecting);
  // Thirty seconds is below the limit of kUnhealthyStatusPeriods status periods and the four
  // minutes further down are above it, so the two writes bracket the limit without naming it.
  s.UnhealthySince = std::chrono::system_clock::now() - std::chrono::seconds(30);
  ASSERT_TRUE(WriteRuntimeStatus(loaded->Config, s));
  auto d = Diagnose(path, "edge");
  // If this fails, the last check line is printed, which is where an unexpected runtime_status
  // would stand.
  EXPECT_TRUE(d.Report.Healthy) << checkLines(d.Report).back();
  EXPECT_EQ(checkLines(d.Report).size(), 5u);

  s.UnhealthySince = std::chrono::system_clock::now() - std::chrono::minutes(4);
  ASSERT_TRUE(WriteRuntimeStatus(loaded->Config, s));
  d = Diagnose(path, "edge");
  EXPECT_FALSE(d.Report.Healthy);
  EXPECT_EQ(checkLines(d.Report).back(), "runtime_status fail serve has had no healthy session since " +
                                             base::FormatRFC3339Nano(*s.UnhealthySince));

  // A healthy session clears it.
  s.State = std::string(kStateActive);
  // The period test in Diagnose reads UnhealthySince and not State, so this reset is what removes
  // the failed check.
  s.UnhealthySince.reset();
  ASSERT_TRUE(WriteRuntimeStatus(loaded->Config, s));
  EXPECT_TRUE(Diagnose(path, "edge").Report.Healthy);
}

}  // namespace
}  // namespace korvane::app::common
