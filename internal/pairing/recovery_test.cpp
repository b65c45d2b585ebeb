/*
 * Takes recovery bundles from creation to validation, each one made by the hub fixture. One test
 * undoes the encoding by hand, verifies the signature into fresh claims and checks those against
 * the clock. The other walks the bounds of the pair ID and key hash, then alters finished claims.
 * Its refusals must all carry one shared message, so the text doesn't tell which field was wrong.
 */
#include "internal/pairing/recovery.hpp"

#include <gtest/gtest.h>

#include "internal/credential/envelope.hpp"
#include "internal/pairing/bundle_test_fixture.hpp"

namespace korvane::pairing {
namespace {

using namespace std::chrono_literals;
using testing::TestHub;
using testing::WholeNow;

const std::string kScopeMsg = "pair recovery purpose or existing identity scope is invalid";

TEST(Recovery, CreateAndVerify) {
  TestHub hub;
  std::string edgeHash(64, 'c');
  auto r = hub.Recovery("pair-00000001", edgeHash);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Encoded.starts_with("KVR1."));
  EXPECT_EQ(r->Claims.Purpose, "recover_existing_pair");
  // The prefix is five characters long, and the rest is the envelope in base64url.
  auto env = base::DecodeBase64URL(std::string_view(r->Encoded).substr(5));
  ASSERT_TRUE(env);
  const identity::PublicKey key = hub.id.Public();
  credential::KeyRing ring{{hub.id.PublicHash(), base::Bytes(key.begin(), key.end())}};
  RecoveryClaims back;
  ASSERT_TRUE(credential::Verify(base::AsText(*env), credential::kDomainPairRecoveryBundle, ring, back));
  EXPECT_EQ(back.PairID, "pair-00000001");
  EXPECT_EQ(back.EdgeKeyHash, edgeHash);
  EXPECT_EQ(back.Pair.TokenID, r->Claims.Pair.TokenID);
  EXPECT_TRUE(back.Validate(WholeNow()));
  // An expired bundle and a skewed clock share this message.
  EXPECT_EQ(back.Validate(WholeNow() + 6min).error().Message(), "pair bundle is expired or clock skew is too large");
}

TEST(Recovery, ScopeTable) {
  TestHub hub;
  std::string good(64, 'c');
  struct Case {
    std::string pairID;
    std::string hash;
    bool ok;
  };
  // Lengths 8 and 128 are the accepted ends for a pair ID, so 7 and 129 fail.
  std::vector<Case> cases = {
      {std::string(8, 'p'), good, true},         {std::string(128, 'p'), good, true},
      {std::string(7, 'p'), good, false},        {std::string(129, 'p'), good, false},
      {"pair.00000001", good, false},            {"pair-00000001", std::string(64, 'C'), false},
      {"pair-00000001", std::string(63, 'c'), false},
  };
  for (const auto& c : cases) {
    auto r = hub.Recovery(c.pairID, c.hash);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.pairID << " " << c.hash;
    if (!r) {
      EXPECT_EQ(r.error().Message(), kScopeMsg);
    }
  }
  auto r = hub.Recovery("pair-00000001", good);
  ASSERT_TRUE(r);
  // Each change starts from valid claims, so one altered field alone explains the refusal.
  RecoveryClaims claims = r->Claims;
  claims.SchemaVersion = 2;
  EXPECT_EQ(claims.Validate(WholeNow()).error().Message(), kScopeMsg);
  claims = r->Claims;
  claims.Purpose = "other";
  EXPECT_EQ(claims.Validate(WholeNow()).error().Message(), kScopeMsg);
}

}  // namespace
}  // namespace korvane::pairing
