#include "internal/app/hub/doctor.hpp"

#include <gtest/gtest.h>

#include "internal/app/common/pair_policy.hpp"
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

}  // namespace
}  // namespace korvane::app::hub
