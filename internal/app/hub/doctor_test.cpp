#include "internal/app/hub/doctor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/forwarding_for_test.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/firewall/fake_runner_for_test.hpp"
#include "internal/firewall/journal.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/plan_fixture_for_test.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::hub {
namespace {

using app::testing::explicitMaps;
using app::testing::tcpMap;

// The policy hash a pair made under `f` records.
std::string signedHash(const config::ForwardingConfig& f) {
  auto policy = common::PairForwardingPolicy(f);
  EXPECT_TRUE(policy) << policy.error().Message();
  auto hash = pairing::ForwardingPolicyHash(*policy);
  EXPECT_TRUE(hash) << hash.error().Message();
  return *hash;
}

const std::string kSteps = "pair create, pair listen, pair join, then the new Pair ID into the edge's node.pair_id";

// The road of an edge paired with a map, paired again without it, and the
// map put back on the hub: the older pair still holds the map, but the edge
// serves under the newer one, which does not. Which pair is newer is what
// the ledgers say, whatever the files' times say (a clock that was ahead, a
// plain copy of the pairs); only pairs without a ledger are ordered by
// those times, and the check then says it guessed.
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

  // A pair of `pairID` for `edgeHash`, signed over `maps`, with its ledger
  // at place `sequence` (0: none), its record written at `seconds`.
  auto writePair = [&](const std::string& pairID, const std::string& edgeHash,
                       const std::vector<config::ForwardMap>& maps, std::uint64_t sequence, time_t seconds) {
    auto record = *first;
    record.PairID = pairID;
    record.EdgeKeyHash = edgeHash;
    record.ForwardingPolicyHash = signedHash(explicitMaps(maps));
    const std::string dir = pairsRoot + "/" + pairID + "/";
    std::filesystem::remove(dir + "ledger.json");
    ASSERT_TRUE(common::WritePrivateBytesAtomic(dir + "pair.json", record.Encode()));
    if (sequence != 0) {
      const common::pairLedger ledger{
          .PairID = pairID, .Sequence = sequence, .ForwardingPolicy = *common::PairForwardingPolicy(explicitMaps(maps))};
      ASSERT_TRUE(common::WritePrivateBytesAtomic(dir + "ledger.json", ledger.Encode()));
    }
    const timespec at[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "pair.json").c_str(), at, 0), 0);
  };
  const std::string older = std::string(app::testing::kTestPairID);
  const std::string later = "pair-later-0001";
  const std::string outside = "forwarding map(s) \"web\" are only in superseded pairs' signed policies (judged against \"" +
                              later + "\", which superseded \"" + older +
                              "\" of the same edge) and the edge refuses their flows: pair again (" + kSteps +
                              ") to sign them";
  const std::string guessed = "; pair(s) \"" + later +
                              "\" were made before this hub kept a ledger of its pairs and were judged by guess (their "
                              "order by their files' times, their maps by the policy hash): pair again (" +
                              kSteps + ") to judge them exactly";
  const std::string ok = "every forwarding map is in a current pair's signed policy";
  struct Case {
    std::string name;
    std::uint64_t firstPlace, laterPlace;
    time_t firstAt, laterAt;
    std::string laterEdge;
    std::string want;  // the detail; it fails unless it starts with `ok`
  };
  const std::vector<Case> cases = {
      {"paired again without web", 1, 2, 100, 200, first->EdgeKeyHash, outside},
      {"paired again without web, its time set back", 1, 2, 200, 100, first->EdgeKeyHash, outside},
      {"the pair with web is the newer", 3, 2, 100, 200, first->EdgeKeyHash, ok},
      {"the pair without web is another edge's", 1, 2, 100, 200, std::string(64, 'e'), ok},
      {"no ledgers: the files' times decide, as a guess", 0, 0, 100, 200, first->EdgeKeyHash, outside + guessed},
      {"a ledger beats no ledger", 0, 1, 200, 100, first->EdgeKeyHash, outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writePair(older, first->EdgeKeyHash, {web, ssh}, c.firstPlace, c.firstAt);
    writePair(later, c.laterEdge, {ssh}, c.laterPlace, c.laterAt);
    common::DoctorReport report;
    addPairPolicyCheck(report, cfg);
    ASSERT_EQ(report.Checks.size(), 1u);
    EXPECT_EQ(report.Checks[0].Name, "pair_policy");
    EXPECT_EQ(report.Healthy, c.want.starts_with(ok));
    EXPECT_EQ(report.Checks[0].Detail, c.want);
    std::filesystem::remove_all(pairsRoot + "/" + later);
  }
}

// A pair directory that admission refuses keeps its edge out: the doctor
// says which file, why and what to do, as serve's log does.
TEST(PairPolicyCheckTest, ARecordAdmissionRefusesFails) {
  auto nodes = app::testing::PairedNodes::Get().Fresh();
  auto loaded = common::LoadRoleConfig(nodes->hub.WriteConfig({}), "hub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const std::string file = common::HubPairsRoot(nodes->hub.StateDir().string()) + "/" +
                           std::string(app::testing::kTestPairID) + "/pair.json";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  common::DoctorReport report;
  addPairPolicyCheck(report, loaded->Config);
  EXPECT_FALSE(report.Healthy);
  ASSERT_GE(report.Checks.size(), 1u);
  EXPECT_EQ(report.Checks[0].Name, "pair_records");
  EXPECT_EQ(report.Checks[0].Detail,
            "carrier admission refuses these pair directories, so their edge stays out: " + file +
                ": app: private file permissions are too broad: 0644: restore it as a private 0600 file of the hub's "
                "user, or remove that pair directory and pair again (" + kSteps + ")");
}

// After the lost-edge procedure took the hub's only pair away, its maps are
// in no pair at all: the doctor says so, as it does not for a hub that
// never paired.
TEST(PairPolicyCheckTest, MapsWhosePairsWereAllRemoved) {
  auto nodes = app::testing::PairedNodes::Get().Fresh();
  const std::string stateDir = nodes->hub.StateDir().string();
  app::testing::NodeConfigOptions o;
  o.forwarding = "[forwarding]\nmode = \"explicit\"\n"
                 "[[forwarding.maps]]\nname = \"web\"\nnetwork = \"tcp\"\nlisten = \"127.0.0.1:8080\"\n"
                 "target_host = \"127.0.0.1\"\ntarget_port = 8080\n";
  auto loaded = common::LoadRoleConfig(nodes->hub.WriteConfig(o), "hub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  std::filesystem::remove_all(common::HubPairsRoot(stateDir) + "/" + std::string(app::testing::kTestPairID));
  common::DoctorReport never;
  addPairPolicyCheck(never, loaded->Config);
  EXPECT_TRUE(never.Checks.empty());

  ASSERT_TRUE(common::takePairSequence(stateDir, app::testing::PairedNodes::Get().hubKeyHash));
  common::DoctorReport removed;
  addPairPolicyCheck(removed, loaded->Config);
  EXPECT_FALSE(removed.Healthy);
  ASSERT_EQ(removed.Checks.size(), 1u);
  EXPECT_EQ(removed.Checks[0].Detail,
      "forwarding map(s) \"web\" are in no pair's signed policy, since every pair this hub made has been removed, and no edge carries their "
      "flows: pair a replacement edge (" + kSteps + "), or remove the maps from forwarding.maps");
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
            "and the edge refuses what it does not hold: pair again (" + kSteps + ") to sign it");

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

// What a failed full_port_change says of a committed change the kernel
// does not hold whole, for hub-main's plan with its fixed rule and table.
std::string notWholeDetail(const std::string& parts, const std::string& journal) {
  return "serve runs in full_port mode, but the kernel does not hold its committed full-port network change as "
         "committed (" + parts + "; journal " + journal + "): users may not reach it; stop the serve (systemctl stop "
         "korvane-hub), take the change away (korvane-hub network remove --instance hub-main), which names what to "
         "clear by hand if it cannot, and activate it again (korvane-install --role hub)";
}
const std::string kRule = "policy rule \"priority 20781 fwmark 0x4bdf2c lookup 20781\"";
const std::string kRoute = "route \"local 0.0.0.0/0 dev lo table 20781\"";
const std::string kTable = "nft table \"inet korvane_6875622d6d61696e\"";
std::string noneDetail(const std::string& journal) {
  return "serve runs in full_port mode, but none of its committed full-port network change is in the kernel (its " +
         kRule + ", " + kRoute + ", " + kTable + "; journal " + journal + "): nothing steers users to it; systemctl "
         "restart korvane-network-restore@main.service puts it back, as at boot";
}

// The journal of hub-main's change in `state`, every operation applied.
void writeChange(const std::string& journal, const firewall::Plan& plan, const std::string& state) {
  firewall::JournalEntry e;
  e.Schema = 2;
  e.Plan = plan;
  e.State = state;
  e.Applied = static_cast<std::int64_t>(e.Plan.Operations.size());
  e.RollbackAt = plan.ExpiresAt;
  e.UpdatedAt = plan.CreatedAt;
  ASSERT_TRUE(firewall::writeJournalEntry(journal, e));
}

// A full-port serve that runs without its committed network change (an
// installer killed on its way back left the serve running and the watchdog
// rolled the change back; the change's rule, route or table deleted by
// hand) carries no user, and doctor says so: the journal's word alone is
// not taken, the kernel is asked as the network commands ask it. A serve
// that does not run, one whose change is committed and in place, and one of
// another mode get no check.
TEST(FullPortChangeCheckTest, AServeRunningWithoutItsCommittedChangeFails) {
  testutil::ScratchDir dir;
  const std::string journals = dir / "network";
  const std::string journal = journals + "/hub-main.json";
  const std::string activate = "korvane-install --role hub activates it";
  const firewall::Plan plan = firewall::testing::fullPortPlan(firewall::testing::kFixedNow);
  struct Case {
    std::string name, mode;
    bool serving;
    std::string state;  // of the journal; empty: none
    std::vector<std::size_t> inKernel;  // the plan's operations whose objects the kernel holds
    std::string detail;  // of the failed check; empty: no check
    std::string journalText = {};  // written in place of the journal
  } cases[] = {
      {"no change", "full_port", true, "", {},
       "serve runs in full_port mode, but no full-port network change of hub-main is in place (no journal " + journal +
           "): nothing steers users to it; " + activate},
      {"a change left pending", "full_port", true, "applying", {0, 1, 2},
       "serve runs in full_port mode, but the full-port network change of hub-main is \"applying\", not committed (" +
           journal + "): an activation under way commits it, and one whose korvane-install stopped is rolled back by "
                     "its watchdog; " + activate},
      {"a committed change in place", "full_port", true, "committed", {0, 1, 2}, ""},
      {"a committed change gone from the kernel", "full_port", true, "committed", {}, noneDetail(journal)},
      {"a committed change without its nft table", "full_port", true, "committed", {0, 1},
       notWholeDetail("its " + kTable + " is missing", journal)},
      {"a committed change with its table alone", "full_port", true, "committed", {2},
       notWholeDetail("its " + kRule + ", " + kRoute + " are missing", journal)},
      {"a journal that only says committed", "full_port", true, "committed", {},
       "serve runs in full_port mode, but the journal " + journal + " of its network change is not valid (network "
       "journal metadata is invalid): the network commands refuse it, and the change cannot be checked",
       R"({"schema":1,"state":"committed"})"},
      {"no serve", "full_port", false, "", {}, ""},
      {"maps", "explicit", true, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Node.Name = "hub-main";
    cfg.Node.StateDir = dir / "state/";
    cfg.Forwarding.Mode = c.mode;
    ::unlink(journal.c_str());
    if (!c.journalText.empty()) {
      ASSERT_TRUE(common::WritePrivateBytesAtomic(journal, c.journalText));
    } else if (!c.state.empty()) {
      writeChange(journal, plan, c.state);
    }
    firewall::testing::FakeKernel kernel;
    for (std::size_t i : c.inKernel) ASSERT_TRUE(kernel.run(plan.Operations[i].Apply[0], {}));
    firewall::testing::InspectingRunner runner(kernel);
    transactionlock::Lock serve;
    if (c.serving) {
      auto held = transactionlock::Acquire(dir / "state/serve.lock");
      ASSERT_TRUE(held) << held.error().Message();
      serve = std::move(*held);
    }
    common::DoctorReport report;
    addFullPortChangeCheck(base::Context::Background(), report, cfg, journals, runner);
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

// The same against the real kernel, as the hub's doctor runs it (nft and ip
// from their trusted paths, in a namespace of the test's own): a committed
// journal without its kernel state fails; with its table, rule and route in
// place it passes, until one goes or a foreign policy rule joins them.
TEST(FullPortChangeCheckTest, TheCommittedChangeIsLookedForInTheKernel) {
  testutil::ScratchDir dir;
  KORVANE_IN_NETNS([&] {
    const std::string journals = dir / "network";
    const std::string journal = journals + "/hub-main.json";
    const firewall::Plan plan = firewall::testing::fullPortPlan(firewall::testing::kFixedNow);
    writeChange(journal, plan, "committed");
    config::Config cfg;
    cfg.Node.Name = "hub-main";
    cfg.Node.StateDir = dir / "state/";
    cfg.Forwarding.Mode = "full_port";
    auto serve = transactionlock::Acquire(dir / "state/serve.lock");
    ASSERT_TRUE(serve) << serve.error().Message();
    firewall::ExecRunner runner;
    auto check = [&] {
      common::DoctorReport report;
      addFullPortChangeCheck(base::Context::Background(), report, cfg, journals, runner);
      EXPECT_EQ(report.Healthy, report.Checks.empty());
      return report.Checks.empty() ? std::string() : report.Checks[0].Detail;
    };
    EXPECT_EQ(check(), noneDetail(journal));
    for (const firewall::Operation& op : plan.Operations) {
      auto applied = runner.Run(base::Context::Background(), op.Apply[0]);
      ASSERT_TRUE(applied) << applied.error().Message();
    }
    EXPECT_EQ(check(), "");
    ASSERT_EQ(testutil::Shell("ip -4 rule add priority 100 fwmark 0x1 lookup 51820").code, 0);
    EXPECT_EQ(check(), "serve runs in full_port mode, and its committed full-port network change is in the kernel, "
                       "but IPv4 policy rule \"priority 100 src all fwmark 0x1 table 51820\" is neither this plan's "
                       "own nor a kernel rule (journal " + journal + "): it may divert what the change steers, and "
                       "network restore refuses beside it; find it in ip -4 rule show and remove it unless something "
                       "else needs it");
    ASSERT_EQ(testutil::Shell("ip -4 rule del priority 100 && nft delete table inet korvane_6875622d6d61696e").code, 0);
    EXPECT_EQ(check(), notWholeDetail("its " + kTable + " is missing", journal));
  });
}

}  // namespace
}  // namespace korvane::app::hub
