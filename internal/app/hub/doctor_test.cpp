#include "internal/app/hub/doctor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/firewall/journal.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/plan_fixture_for_test.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::hub {
namespace {

config::ForwardMap tcpMap(std::string name, std::uint16_t port) {
  return {std::move(name), "tcp", "127.0.0.1:" + std::to_string(port), "127.0.0.1", port, ""};
}

config::ForwardingConfig explicitMaps(std::vector<config::ForwardMap> maps) {
  config::ForwardingConfig f;
  f.Mode = "explicit";
  f.Maps = std::move(maps);
  return f;
}

// The policy hash a pair made under `f` records.
std::string signedHash(const config::ForwardingConfig& f) {
  auto policy = common::PairForwardingPolicy(f);
  EXPECT_TRUE(policy) << policy.error().Message();
  auto hash = pairing::ForwardingPolicyHash(*policy);
  EXPECT_TRUE(hash) << hash.error().Message();
  return *hash;
}

TEST(MapsOutsidePairsTest, MapsNoCompletedPairSigned) {
  const auto web = tcpMap("web", 8080), ssh = tcpMap("ssh", 2222), db = tcpMap("db", 5432), mail = tcpMap("mail", 25);
  const auto now = explicitMaps({web, ssh, db, mail});
  struct Case {
    std::string name;
    std::vector<config::ForwardingConfig> pairs;
    std::vector<std::string> want;  // in map-ID order
  };
  config::ForwardingConfig disabled;
  disabled.Mode = "disabled";
  const std::vector<Case> cases = {
      {"paired with every map", {now}, {}},
      {"two maps added after pairing", {explicitMaps({web, ssh})}, {"db", "mail"}},
      {"two pairs cover what each lacks", {explicitMaps({web, db}), explicitMaps({ssh, db, mail})}, {}},
      {"a changed target is another map", {explicitMaps({web, tcpMap("ssh", 22)})}, {"db", "mail", "ssh", "web"}},
      {"paired before any map", {disabled}, {"db", "mail", "ssh", "web"}},
      {"no pair", {}, {"db", "mail", "ssh", "web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> hashes;
    for (const auto& p : c.pairs) hashes.push_back(signedHash(p));
    EXPECT_EQ(mapsOutsidePairs(now, hashes), c.want);
  }
}

// Each hash that is the policy of a subset of the configured maps names
// that subset; a hash of anything else names nothing.
TEST(SignedMapSetsTest, FindsTheMapsOfEachPolicyThatIsASubset) {
  const auto web = tcpMap("web", 8080), ssh = tcpMap("ssh", 2222), db = tcpMap("db", 5432);
  const auto now = explicitMaps({web, ssh, db});
  const std::string all = signedHash(now), two = signedHash(explicitMaps({web, db})),
                    none = signedHash(explicitMaps({})), moved = signedHash(explicitMaps({web, tcpMap("db", 5433)}));
  const auto found = signedMapSets(now, {all, two, none, moved, std::string(64, 'a')});
  const std::map<std::string, forwarder::MapIDSet> want = {
      {all, {"db", "ssh", "web"}}, {two, {"db", "web"}}, {none, {}}};
  EXPECT_EQ(found, want);
  config::ForwardingConfig range;
  range.Mode = "range";
  range.TCPRanges = {"8000-8001"};
  EXPECT_TRUE(signedMapSets(range, {signedHash(range)}).empty());
}

common::storedPairEntry entry(std::string pairID, char edge, std::int64_t writtenNs) {
  common::storedPairEntry e;
  e.Record.PairID = std::move(pairID);
  e.Record.EdgeKeyHash = std::string(64, edge);
  e.WrittenAt = std::chrono::nanoseconds(writtenNs);
  return e;
}

// Of one edge's pairs only the newest counts; a tie in time goes to the
// greater pair ID. Pairs of other edges count each.
TEST(CurrentPairsTest, TheNewestPairOfEachEdge) {
  struct Case {
    std::string name;
    std::vector<common::storedPairEntry> pairs;
    std::vector<std::string> want;  // pair IDs, in order
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {entry("pair-aaaa", 'e', 5)}, {"pair-aaaa"}},
      {"paired again", {entry("pair-zzzz", 'e', 5), entry("pair-aaaa", 'e', 9)}, {"pair-aaaa"}},
      {"paired twice again, out of ID order",
       {entry("pair-bbbb", 'e', 9), entry("pair-cccc", 'e', 1), entry("pair-aaaa", 'e', 7)},
       {"pair-bbbb"}},
      {"two edges", {entry("pair-zzzz", 'e', 5), entry("pair-aaaa", 'f', 9)}, {"pair-aaaa", "pair-zzzz"}},
      {"two edges, one paired again",
       {entry("pair-1111", 'e', 1), entry("pair-2222", 'f', 2), entry("pair-3333", 'e', 3)},
       {"pair-2222", "pair-3333"}},
      {"the same nanosecond", {entry("pair-bbbb", 'e', 5), entry("pair-aaaa", 'e', 5)}, {"pair-bbbb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& p : currentPairs(c.pairs)) got.push_back(p.Record.PairID);
    EXPECT_EQ(got, c.want);
  }
}

// The road of an edge paired with a map, paired again without it, and the
// map put back on the hub: the older pair still holds the map, but the edge
// serves under the newer one, which does not. The check names the map, the
// pair it was judged against and the one that no longer counts.
TEST(PairPolicyCheckTest, APairOfTheSameEdgeMadeLaterSupersedesTheOlder) {
  auto nodes = app::testing::PairedNodes::Get().Fresh();
  const std::string stateDir = nodes->hub.StateDir().string();
  const std::string pairsRoot = common::HubPairsRoot(stateDir);
  auto node = identity::Load(nodes->hub.keyFile);
  ASSERT_TRUE(node);
  auto first = common::readStoredPair(stateDir, app::testing::kTestPairID, node->PublicHash());
  ASSERT_TRUE(first) << first.error().Message();
  const auto web = tcpMap("web", 8080), ssh = tcpMap("ssh", 2222);
  app::testing::NodeConfigOptions o;
  o.forwarding = "[forwarding]\nmode = \"explicit\"\n"
                 "[[forwarding.maps]]\nname = \"web\"\nnetwork = \"tcp\"\nlisten = \"127.0.0.1:8080\"\n"
                 "target_host = \"127.0.0.1\"\ntarget_port = 8080\n"
                 "[[forwarding.maps]]\nname = \"ssh\"\nnetwork = \"tcp\"\nlisten = \"127.0.0.1:2222\"\n"
                 "target_host = \"127.0.0.1\"\ntarget_port = 2222\n";
  auto loaded = common::LoadRoleConfig(nodes->hub.WriteConfig(o), "hub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const config::Config& cfg = loaded->Config;

  // A pair record of `pairID` for `edgeHash`, signed over `maps`, written at
  // `seconds` since the epoch.
  auto writePair = [&](const std::string& pairID, const std::string& edgeHash,
                       const std::vector<config::ForwardMap>& maps, time_t seconds) {
    auto record = *first;
    record.PairID = pairID;
    record.EdgeKeyHash = edgeHash;
    record.ForwardingPolicyHash = signedHash(explicitMaps(maps));
    const std::string file = pairsRoot + "/" + pairID + "/" + std::string(common::kPairRecordFile);
    ASSERT_TRUE(common::WritePrivateBytesAtomic(file, record.Encode()));
    const timespec at[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), at, 0), 0);
  };
  const std::string older = std::string(app::testing::kTestPairID);
  const std::string later = "pair-later-0001";
  const std::string pairAgain = "pair again (pair create, pair listen, pair join) to sign them";
  struct Case {
    std::string name;
    time_t firstAt, laterAt;
    std::string laterEdge;
    std::string want;  // the detail; "" for the ok one
  };
  const std::vector<Case> cases = {
      {"paired again without web", 100, 200, first->EdgeKeyHash,
       "forwarding map(s) \"web\" are outside every current pair's signed policy (judged against \"" + later +
           "\"; superseded by a newer pair of the same edge: \"" + older + "\") and the edge refuses their flows: " +
           pairAgain},
      {"the pair with web is the newer", 200, 100, first->EdgeKeyHash, ""},
      {"the pair without web is another edge's", 100, 200, std::string(64, 'e'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writePair(older, first->EdgeKeyHash, {web, ssh}, c.firstAt);
    writePair(later, c.laterEdge, {ssh}, c.laterAt);
    common::DoctorReport report;
    addPairPolicyCheck(report, cfg);
    ASSERT_EQ(report.Checks.size(), 1u);
    EXPECT_EQ(report.Checks[0].Name, "pair_policy");
    EXPECT_EQ(report.Healthy, c.want.empty());
    EXPECT_EQ(report.Checks[0].Detail,
              c.want.empty() ? "every forwarding map is in a current pair's signed policy" : c.want);
    std::filesystem::remove_all(pairsRoot + "/" + later);
  }
}

// Outside explicit mode there are no maps to name: the policy as a whole is
// either the one a completed pair signed or not. A hub that forwards nothing
// gets no check.
TEST(PairPolicyCheckTest, APolicyNoCompletedPairSignedFails) {
  auto nodes = app::testing::PairedNodes::Get().Fresh();
  app::testing::NodeConfigOptions o;
  o.forwarding = "[forwarding]\nmode = \"range\"\ntcp_ranges = [\"8000-8001\"]\n";
  auto loaded = common::LoadRoleConfig(nodes->hub.WriteConfig(o), "hub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const config::Config& cfg = loaded->Config;

  common::DoctorReport before;
  addPairPolicyCheck(before, cfg);
  EXPECT_FALSE(before.Healthy);
  ASSERT_EQ(before.Checks.size(), 1u);
  EXPECT_EQ(before.Checks[0].Name, "pair_policy");
  EXPECT_EQ(before.Checks[0].Detail,
            "forwarding policy differs from every current pair's signed policy (judged against \"pair_0123-abcd\") "
            "and the edge refuses what it does not hold: pair again (pair create, pair listen, pair join) to sign "
            "them");

  // The pair signed this very policy.
  const std::string stateDir = nodes->hub.StateDir().string();
  auto node = identity::Load(nodes->hub.keyFile);
  ASSERT_TRUE(node);
  auto record = common::readStoredPair(stateDir, app::testing::kTestPairID, node->PublicHash());
  ASSERT_TRUE(record) << record.error().Message();
  record->ForwardingPolicyHash = signedHash(cfg.Forwarding);
  ASSERT_TRUE(common::WritePrivateBytesAtomic(common::HubPairsRoot(stateDir) + "/" + record->PairID + "/" +
                                                  std::string(common::kPairRecordFile),
                                              record->Encode()));
  common::DoctorReport after;
  addPairPolicyCheck(after, cfg);
  EXPECT_TRUE(after.Healthy);
  ASSERT_EQ(after.Checks.size(), 1u);
  EXPECT_EQ(after.Checks[0].Detail, "forwarding policy is a current pair's signed policy");

  config::Config disabled = cfg;
  disabled.Forwarding = config::ForwardingConfig{};
  disabled.Forwarding.Mode = "disabled";
  common::DoctorReport none;
  addPairPolicyCheck(none, disabled);
  EXPECT_TRUE(none.Checks.empty());
}

// A full-port serve that runs without its committed network change (an
// installer killed on its way back left the serve running and the watchdog
// rolled the change back) carries no user, and doctor says so. A serve that
// does not run, one whose change is committed, and one of another mode get
// no check.
TEST(FullPortChangeCheckTest, AServeRunningWithoutItsCommittedChangeFails) {
  testutil::ScratchDir dir;
  const std::string journals = dir / "network";
  const std::string journal = journals + "/hub-main.json";
  const std::string activate = "korvane-install --role hub activates it";
  struct Case {
    std::string name, mode;
    bool serving;
    std::string state;  // of the journal; empty: none
    std::string detail;  // of the failed check; empty: no check
  } cases[] = {
      {"no change", "full_port", true, "",
       "serve runs in full_port mode, but no full-port network change of hub-main is in place (no journal " + journal +
           "): nothing steers users to it; " + activate},
      {"a change left pending", "full_port", true, "applying",
       "serve runs in full_port mode, but the full-port network change of hub-main is \"applying\", not committed (" +
           journal + "): an activation under way commits it, and one whose korvane-install stopped is rolled back by "
                     "its watchdog; " + activate},
      {"a committed change", "full_port", true, "committed", ""},
      {"no serve", "full_port", false, "", ""},
      {"maps", "explicit", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Node.Name = "hub-main";
    cfg.Node.StateDir = dir / "state/";
    cfg.Forwarding.Mode = c.mode;
    ::unlink(journal.c_str());
    if (!c.state.empty()) {
      firewall::JournalEntry e;
      e.Schema = 2;
      e.Plan = firewall::testing::fullPortPlan(firewall::testing::kFixedNow);
      e.State = c.state;
      e.Applied = static_cast<std::int64_t>(e.Plan.Operations.size());
      e.UpdatedAt = firewall::testing::kFixedNow;
      ASSERT_TRUE(firewall::writeJournalEntry(journal, e));
    }
    transactionlock::Lock serve;
    if (c.serving) {
      auto held = transactionlock::Acquire(dir / "state/serve.lock");
      ASSERT_TRUE(held) << held.error().Message();
      serve = std::move(*held);
    }
    common::DoctorReport report;
    addFullPortChangeCheck(report, cfg, journals);
    if (c.detail.empty()) {
      EXPECT_TRUE(report.Checks.empty());
      EXPECT_TRUE(report.Healthy);
      continue;
    }
    ASSERT_EQ(report.Checks.size(), 1u);
    EXPECT_EQ(report.Checks[0].Name, "full_port_change");
    EXPECT_EQ(report.Checks[0].Status, "fail");
    EXPECT_EQ(report.Checks[0].Detail, c.detail);
    EXPECT_FALSE(report.Healthy);
  }
}

}  // namespace
}  // namespace korvane::app::hub
