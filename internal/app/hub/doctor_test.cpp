#include "internal/app/hub/doctor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/app/common/pair_admissions.hpp"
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

// A hub's forwarding section with the one map "web".
const std::string kWebForwarding = "[forwarding]\nmode = \"explicit\"\n"
                                   "[[forwarding.maps]]\nname = \"web\"\nnetwork = \"tcp\"\nlisten = "
                                   "\"127.0.0.1:8080\"\ntarget_host = \"127.0.0.1\"\ntarget_port = 8080\n";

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
  // The order guessed, and with it (when the current pair has no ledger) its
  // maps.
  auto guessed = [&](const std::string& newest, const std::string& other, bool maps) {
    return "; judged by guess for want of a ledger (a pair made by an earlier release, or whose ledger.json is "
           "missing): which of \"" + newest + "\" and \"" + other + "\" is their edge's newest, by their records' times" +
           (maps ? "; the maps of \"" + newest + "\", by its policy hash" : "") + ": pair again (" + kSteps +
           ") to judge exactly";
  };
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
      {"no ledgers: the files' times decide, as a guess", 0, 0, 100, 200, first->EdgeKeyHash,
       outside + guessed(later, older, true)},
      // A pair made on the release before ledgers (a rollback) after one
      // made with a ledger, and the other way round: the records' times
      // decide either way, never whether a pair has a ledger.
      {"the later record has no ledger", 1, 0, 100, 200, first->EdgeKeyHash, outside + guessed(later, older, true)},
      {"the later record has the ledger", 0, 1, 200, 100, first->EdgeKeyHash, ok + guessed(older, later, false)},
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
                ": app: private file permissions are too broad: 0644: make it private to the hub's user again: chmod "
                "600 " + file);
}

// After the lost-edge procedure took the hub's only pair away, its maps are
// in no pair at all: the doctor says so, as it does not for a hub that
// never paired.
TEST(PairPolicyCheckTest, MapsWhosePairsWereAllRemoved) {
  auto nodes = app::testing::PairedNodes::Get().Fresh();
  const std::string stateDir = nodes->hub.StateDir().string();
  app::testing::NodeConfigOptions o;
  o.forwarding = kWebForwarding;
  auto loaded = common::LoadRoleConfig(nodes->hub.WriteConfig(o), "hub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  std::filesystem::remove_all(common::HubPairsRoot(stateDir) + "/" + std::string(app::testing::kTestPairID));
  common::DoctorReport never;
  addPairPolicyCheck(never, loaded->Config);
  EXPECT_TRUE(never.Checks.empty());

  // A pairing that took a place and never published its pair (killed, or
  // refused writing it) made no pair: the doctor is as it was.
  auto place = common::takePairSequence(stateDir, app::testing::PairedNodes::Get().hubKeyHash);
  ASSERT_TRUE(place) << place.error().Message();
  common::DoctorReport interrupted;
  addPairPolicyCheck(interrupted, loaded->Config);
  EXPECT_TRUE(interrupted.Checks.empty()) << interrupted.Checks[0].Detail;

  ASSERT_TRUE(common::recordPairPublished(stateDir, *place));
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

// A pair of `pairID` for the edge of `edgeHash`, written as the issue step
// writes it, signed over the policy of `forwarding`, at place `place` (0: no
// ledger), its record copied from `base`.
void writePair(const std::string& pairsRoot, const common::storedPairMetadata& base, const std::string& pairID,
               const std::string& edgeHash, const config::ForwardingConfig& forwarding, std::uint64_t place) {
  auto policy = common::PairForwardingPolicy(forwarding);
  ASSERT_TRUE(policy) << policy.error().Message();
  auto record = base;
  record.PairID = pairID;
  record.EdgeKeyHash = edgeHash;
  record.ForwardingPolicyHash = *pairing::ForwardingPolicyHash(*policy);
  record.Features = *pairing::ForwardingPolicyFeatures(*policy);
  const std::string dir = pairsRoot + "/" + pairID + "/";
  ASSERT_TRUE(common::WritePrivateBytesAtomic(dir + "pair.json", record.Encode()));
  if (place != 0) {
    const common::pairLedger ledger{.PairID = pairID, .Sequence = place, .ForwardingPolicy = *policy};
    ASSERT_TRUE(common::WritePrivateBytesAtomic(dir + "ledger.json", ledger.Encode()));
  }
}

config::ForwardingConfig fullPortForwarding() {
  config::ForwardingConfig f;
  f.Mode = "full_port";
  f.FullPortTCPProxy = 15001;
  f.FullPortUDPProxy = 15002;
  return f;
}

// A refused pair directory fails pair_records only when it can be an edge's
// current pair: one superseded (by the ledgers) by a newer readable pair of
// its edge, and a copy of a pair's directory under another name, are named
// with their way out, and pass. A current pair refused keeps its edge out:
// pair_records fails, and pair_policy does not judge that edge by the pair
// it superseded as if that were current.
TEST(PairPolicyCheckTest, ARefusedPairFailsOnlyWhereItCanBeCurrent) {
  auto nodes = app::testing::PairedNodes::Get().Fresh();
  const std::string stateDir = nodes->hub.StateDir().string();
  const std::string root = common::HubPairsRoot(stateDir);
  app::testing::NodeConfigOptions o;
  o.forwarding = kWebForwarding;
  auto loaded = common::LoadRoleConfig(nodes->hub.WriteConfig(o), "hub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const auto& cfg = loaded->Config;
  auto base = common::readStoredPair(stateDir, app::testing::kTestPairID, app::testing::PairedNodes::Get().hubKeyHash);
  ASSERT_TRUE(base) << base.error().Message();
  const std::string older(app::testing::kTestPairID), newer = "pair-newer-001";
  writePair(root, *base, older, base->EdgeKeyHash, cfg.Forwarding, 1);
  writePair(root, *base, newer, base->EdgeKeyHash, cfg.Forwarding, 2);
  ASSERT_EQ(testutil::Shell("cp -a " + root + "/" + newer + " " + root + "/" + newer + "-old").code, 0);
  const std::string olderFile = root + "/" + older + "/pair.json", newerFile = root + "/" + newer + "/pair.json";
  ASSERT_EQ(::chmod(olderFile.c_str(), 0644), 0);
  const std::string copy = "/" + newer + "-old holds the record of pair \"" + newer +
                           "\", a copy under another name that no edge presents: remove it (rm -r " + root + "/" + newer +
                           "-old)";
  const std::string superseded = olderFile + ": app: private file permissions are too broad: 0644 (its edge serves under "
                                 "the newer pair \"" + newer + "\"): remove that pair directory (rm -r " + root + "/" +
                                 older + ")";
  common::DoctorReport report;
  addPairPolicyCheck(report, cfg);
  EXPECT_TRUE(report.Healthy);
  ASSERT_EQ(report.Checks.size(), 2u);
  EXPECT_EQ(report.Checks[0].Name, "pair_records");
  EXPECT_EQ(report.Checks[0].Detail, "carrier admission refuses these pair directories, which keep no edge out: " +
                                         root + copy + "; " + superseded);
  EXPECT_EQ(report.Checks[1].Detail, "every forwarding map is in a current pair's signed policy");

  // The current pair refused, the one it superseded readable.
  ASSERT_EQ(::chmod(olderFile.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(newerFile.c_str(), 0644), 0);
  common::DoctorReport current;
  addPairPolicyCheck(current, cfg);
  EXPECT_FALSE(current.Healthy);
  ASSERT_EQ(current.Checks.size(), 2u);
  EXPECT_EQ(current.Checks[0].Detail,
            "carrier admission refuses these pair directories, so their edge stays out: " + newerFile +
                ": app: private file permissions are too broad: 0644: make it private to the hub's user again: chmod "
                "600 " + newerFile + "; and carrier admission refuses these pair directories, which keep no edge out: " +
                root + copy);
  EXPECT_EQ(current.Checks[1].Name, "pair_policy");
  EXPECT_EQ(current.Checks[1].Status, "fail");
  EXPECT_EQ(current.Checks[1].Detail,
            "forwarding map(s) \"web\" are only in superseded pairs' signed policies (judged against \"" + newer +
                "\" (refused: see pair_records), which superseded \"" + older + "\" of the same edge) and the edge "
                "refuses their flows: pair again (" + kSteps + ") to sign them; the current pair(s) \"" + newer +
                "\" of their edges are refused by carrier admission (pair_records), so those edges are out");
}

// Each edge is judged by its current pair, in every mode: a full-port hub
// whose second edge still has its maps pair passes, naming that pair, since
// the first edge's pair holds the policy; without that first edge it fails.
// A maps hub names an edge whose pair holds none of its maps.
TEST(PairPolicyCheckTest, EdgesWhoseCurrentPairHoldsNoneAreNamed) {
  auto nodes = app::testing::PairedNodes::Get().Fresh();
  const std::string stateDir = nodes->hub.StateDir().string();
  const std::string root = common::HubPairsRoot(stateDir);
  auto base = common::readStoredPair(stateDir, app::testing::kTestPairID, app::testing::PairedNodes::Get().hubKeyHash);
  ASSERT_TRUE(base) << base.error().Message();
  std::filesystem::remove_all(root + "/" + base->PairID);
  config::Config cfg;
  cfg.Node.StateDir = stateDir;
  cfg.Node.NodeKeyFile = nodes->hub.keyFile;
  cfg.Forwarding = fullPortForwarding();
  const auto maps = explicitMaps({tcpMap("web", 8080)});
  writePair(root, *base, "pair-fullport", std::string(64, 'f'), cfg.Forwarding, 1);
  writePair(root, *base, "pair-maps-only", std::string(64, 'm'), maps, 2);
  common::DoctorReport both;
  addPairPolicyCheck(both, cfg);
  EXPECT_TRUE(both.Healthy);
  ASSERT_EQ(both.Checks.size(), 1u);
  EXPECT_EQ(both.Checks[0].Detail,
            "forwarding policy is a current pair's signed policy; the current pair(s) \"pair-maps-only\" of their edges "
            "hold none of the forwarding policy, so those edges get no users: pair them again (" + kSteps +
                ") to sign it");

  std::filesystem::remove_all(root + "/pair-fullport");
  common::DoctorReport alone;
  addPairPolicyCheck(alone, cfg);
  EXPECT_FALSE(alone.Healthy);
  EXPECT_EQ(alone.Checks[0].Detail,
            "forwarding policy differs from every current pair's signed policy (judged against \"pair-maps-only\") and "
            "the edge refuses what it does not hold: pair again (" + kSteps + ") to sign it");

  // Back to maps: the full-port pair holds none of them.
  writePair(root, *base, "pair-fullport", std::string(64, 'f'), fullPortForwarding(), 3);
  cfg.Forwarding = maps;
  common::DoctorReport back;
  addPairPolicyCheck(back, cfg);
  EXPECT_TRUE(back.Healthy);
  EXPECT_EQ(back.Checks[0].Detail,
            "every forwarding map is in a current pair's signed policy; the current pair(s) \"pair-fullport\" of their "
            "edges hold none of the forwarding policy, so those edges get no users: pair them again (" + kSteps +
                ") to sign it");
  // A map no pair holds: failing, the edge that holds none is still named.
  cfg.Forwarding = explicitMaps({tcpMap("web", 8080), tcpMap("ssh", 2222)});
  common::DoctorReport more;
  addPairPolicyCheck(more, cfg);
  EXPECT_FALSE(more.Healthy);
  EXPECT_EQ(more.Checks[0].Detail,
            "forwarding map(s) \"ssh\" are in no signed policy of the pairs this hub has (judged against "
            "\"pair-fullport\"; \"pair-maps-only\": a map added after pairing, or one whose pair was removed) and no "
            "edge carries their flows: pair an edge for them (" + kSteps + "), or remove them from forwarding.maps; the "
            "current pair(s) \"pair-fullport\" of their edges hold none of the forwarding policy, so those edges get no "
            "users: pair them again (" + kSteps + ") to sign it");
}

// A state of the pair sequence that the next pairing could not write, or
// that has given its last place, fails the doctor before a pairing spends
// its token on it.
// An edge paired again with "ssh" added, whose carriers serve admitted with
// its older pair after the newer was published: the check names both pairs
// and what the edge does not get; a map no pair holds is named as before.
// Admitted with its newest pair since, or only before that was published,
// nothing about it fails.
TEST(PairPolicyCheckTest, AnEdgeAdmittedWithAnOlderPairThanItsNewestIsNamed) {
  auto nodes = app::testing::PairedNodes::Get().Fresh();
  const std::string stateDir = nodes->hub.StateDir().string();
  const std::string pairsRoot = common::HubPairsRoot(stateDir);
  auto node = identity::Load(nodes->hub.keyFile);
  ASSERT_TRUE(node);
  auto first = common::readStoredPair(stateDir, app::testing::kTestPairID, node->PublicHash());
  ASSERT_TRUE(first) << first.error().Message();
  const auto web = tcpMap("web", 8080), ssh = tcpMap("ssh", 2222);
  app::testing::NodeConfigOptions o;
  o.forwarding = kWebForwarding +
                 "[[forwarding.maps]]\nname = \"ssh\"\nnetwork = \"tcp\"\nlisten = \"127.0.0.1:2222\"\n"
                 "target_host = \"127.0.0.1\"\ntarget_port = 2222\n"
                 "[[forwarding.maps]]\nname = \"mail\"\nnetwork = \"tcp\"\nlisten = \"127.0.0.1:2525\"\n"
                 "target_host = \"127.0.0.1\"\ntarget_port = 25\n";
  auto loaded = common::LoadRoleConfig(nodes->hub.WriteConfig(o), "hub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto writePair = [&](const std::string& pairID, const std::vector<config::ForwardMap>& maps, std::uint64_t place) {
    auto record = *first;
    record.PairID = pairID;
    record.ForwardingPolicyHash = signedHash(explicitMaps(maps));
    const std::string dir = pairsRoot + "/" + pairID + "/";
    ASSERT_TRUE(common::WritePrivateBytesAtomic(dir + "pair.json", record.Encode()));
    const common::pairLedger ledger{
        .PairID = pairID, .Sequence = place, .ForwardingPolicy = *common::PairForwardingPolicy(explicitMaps(maps))};
    ASSERT_TRUE(common::WritePrivateBytesAtomic(dir + "ledger.json", ledger.Encode()));
  };
  const std::string older = std::string(app::testing::kTestPairID), newer = "pair-newer-0002";
  writePair(older, {web}, 1);
  writePair(newer, {web, ssh}, 2);
  using Time = std::chrono::system_clock::time_point;
  auto admitted = [&](const std::string& id, int seconds, std::uint64_t published) {
    ASSERT_TRUE(common::writePairAdmitted(
        pairsRoot, id, {.AdmittedAt = Time(std::chrono::seconds(1700000000 + seconds)), .Published = published}));
  };
  const std::string servedOlder =
      "the edge of pair \"" + newer + "\" was admitted with its older pair \"" + older +
      "\" at 2023-11-14T22:13:30Z, after \"" + newer + "\" was published, and that pair does not hold forwarding "
      "map(s) \"mail\", \"ssh\", so the edge gets none of their users: the edge never received \"" + newer +
      "\" (its pair join was cut short) or still runs under the older pair: pair again (" + kSteps + ")";
  const std::string noneHolds =
      "forwarding map(s) \"mail\" are in no signed policy of the pairs this hub has (judged against \"" + newer +
      "\", which superseded \"" + older + "\" of the same edge: a map added after pairing, or one whose pair was "
      "removed) and no edge carries their flows: pair an edge for them (" + kSteps + "), or remove them from "
      "forwarding.maps";
  struct Step {
    std::string name;
    std::function<void()> make;
    std::string want;
  } steps[] = {
      {"no carrier came", [] {}, noneHolds},
      {"admitted with the older pair before the newer was published", [&] { admitted(older, 10, 1); }, noneHolds},
      {"admitted with the older pair after", [&] { admitted(older, 10, 2); }, servedOlder + "; " + noneHolds},
      {"then with the newest", [&] { admitted(newer, 20, 2); }, noneHolds},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.make();
    common::DoctorReport report;
    addPairPolicyCheck(report, loaded->Config);
    ASSERT_EQ(report.Checks.size(), 1u);
    EXPECT_EQ(report.Checks[0].Name, "pair_policy");
    EXPECT_EQ(report.Checks[0].Status, "fail");
    EXPECT_EQ(report.Checks[0].Detail, step.want);
  }
}

TEST(PairPolicyCheckTest, APairSequenceThatPairingCannotWriteFails) {
  auto nodes = app::testing::PairedNodes::Get().Fresh();
  const std::string stateDir = nodes->hub.StateDir().string();
  auto loaded = common::LoadRoleConfig(nodes->hub.WriteConfig({}), "hub");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const std::string sequence = common::pairSequencePath(stateDir);
  ASSERT_TRUE(std::filesystem::create_directory(sequence));
  common::DoctorReport report;
  addPairPolicyCheck(report, loaded->Config);
  EXPECT_FALSE(report.Healthy);
  ASSERT_EQ(report.Checks.size(), 1u);
  EXPECT_EQ(report.Checks[0].Name, "pair_sequence");
  EXPECT_EQ(report.Checks[0].Detail,
            "the next pairing cannot give the new pair a place: pairing records the places of this hub's order of "
            "pairs in " + sequence + ", which is a directory that no write can replace: move it out of the way (mv " +
                sequence + " " + sequence + ".moved), and the ledgers of the pairs give the next place");
  std::filesystem::remove(sequence);
  ASSERT_TRUE(common::WritePrivateBytesAtomic(sequence, R"({"last":9007199254740991})"));
  common::DoctorReport exhausted;
  addPairPolicyCheck(exhausted, loaded->Config);
  ASSERT_EQ(exhausted.Checks.size(), 1u);
  EXPECT_EQ(exhausted.Checks[0].Detail,
            "the next pairing cannot give the new pair a place: this hub's order of pairs has given its last place "
            "(9007199254740991, recorded in " + sequence + "): remove " + sequence +
                ", and the ledgers of the pairs give the next place");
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
