#include "internal/app/hub/doctor.hpp"

#include <gtest/gtest.h>

#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/stored_pair.hpp"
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
            "forwarding policy differs from every completed pair's signed policy and the edge refuses what it does "
            "not hold: pair again (pair create, pair listen, pair join) to sign them");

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
  EXPECT_EQ(after.Checks[0].Detail, "forwarding policy is a completed pair's signed policy");

  config::Config disabled = cfg;
  disabled.Forwarding = config::ForwardingConfig{};
  disabled.Forwarding.Mode = "disabled";
  common::DoctorReport none;
  addPairPolicyCheck(none, disabled);
  EXPECT_TRUE(none.Checks.empty());
}

}  // namespace
}  // namespace korvane::app::hub
