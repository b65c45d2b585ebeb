/*
 * Pins the exact canonical JSON of both records and checks their rules by changing one member at a
 * time. The golden strings are written out by hand, so a changed key order, key name or spacing
 * shows up as a failure and not as a silently different hash. Binding cases go through Hash, and
 * the tunnel table goes through Validate, which also demands sorted port lists.
 */
#include "internal/sixfour/binding.hpp"

#include <gtest/gtest.h>

#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/fixture_for_test.hpp"

namespace korvane::sixfour {
namespace {

using testing::Err;
using testing::H;


// Port 22 has to be in ProtectedTCP because it is the SSH port. ProtectedUDP stays absent, which
// is what puts null in the golden text.
TunnelSpec validSpec() {
  TunnelSpec s;
  s.V = 1;
  s.Method = "6to4_local";
  s.HelperSchema = 1;
  s.Instance = "tun0";
  s.PairID = "pair_0001-abcd";
  s.PairBindingSHA256 = H("binding");
  s.IranIPv4 = "1.2.3.4";
  s.ForeignIPv4 = "5.6.7.8";
  s.FullPort = true;
  s.ProtectedTCP = std::vector<std::uint16_t>{22, 443};
  s.SSHPort = 22;
  s.Security = "unencrypted";
  return s;
}

TEST(SixFourBinding, GoldenCanonicalBytesAndHash) {
  PairBinding b;
  b.V = 1;
  b.PairID = "pair_0001-abcd";
  b.HubKeyHash = std::string(64, 'a');
  b.EdgeKeyHash = std::string(64, 'b');
  // Deliberately out of order, while the golden text lists the names sorted.
  b.Features = {"udp_forward", "full_port", "tcp_forward"};
  b.HubCarrierCertificateHash = std::string(64, 'c');
  b.ForwardingPolicyHash = std::string(64, 'd');
  const std::string golden = R"({"v":1,"pair_id":"pair_0001-abcd","hub_key_hash":")" + std::string(64, 'a') +
                             R"(","edge_key_hash":")" + std::string(64, 'b') +
                             R"(","features":["full_port","tcp_forward","udp_forward"],"hub_carrier_certificate_hash":")" +
                             std::string(64, 'c') + R"(","forwarding_policy_hash":")" + std::string(64, 'd') + R"("})";
  EXPECT_EQ(*Canonical(*b.normalized()), golden);
  // The hash is computed from the golden text itself, so this shows that Hash covers exactly those
  // bytes.
  EXPECT_EQ(*b.Hash(), base::Sha256Hex(golden));
  // Normalising works on a copy.
  EXPECT_EQ(b.Features.front(), "udp_forward");
}

TEST(SixFourBinding, Checks) {
  const PairBinding good = testing::Pair().Binding();
  auto sorted = good;
  sorted.Features = {"full_port", "tcp_forward", "udp_forward"};
  // The two hashes agree only if the fixture's features are these three names in some order; the
  // duplicate case below relies on full_port being among them.
  EXPECT_EQ(*good.Hash(), *sorted.Hash());

  const std::string incomplete = "6to4 pair binding is incomplete or invalid";
  const std::string features = "6to4 pair binding feature set is invalid";
  // Each case changes a fresh copy, so no change carries over to the next. Err gives "ok" for a
  // success, which lets passing and failing cases use the same comparison.
  auto with = [&](auto change) {
    PairBinding b = good;
    change(b);
    return Err(b.Hash());
  };
  EXPECT_EQ(with([](PairBinding& b) { b.V = 2; }), incomplete);
  EXPECT_EQ(with([](PairBinding& b) { b.PairID = "short"; }), incomplete);
  EXPECT_EQ(with([](PairBinding& b) { b.HubKeyHash = std::string(kZeroHash); }), incomplete);
  EXPECT_EQ(with([](PairBinding& b) { b.ForwardingPolicyHash = "x"; }), incomplete);
  EXPECT_EQ(with([](PairBinding& b) { b.Features.push_back("full_port"); }), features);
  EXPECT_EQ(with([](PairBinding& b) { b.Features.clear(); }), features);
  EXPECT_EQ(with([](PairBinding& b) { b.Features.push_back("a\tb"); }), features);
  // The length 3 is needed to keep the NUL and what follows; without it the string would be just
  // "a", which is a valid feature.
  EXPECT_EQ(with([](PairBinding& b) { b.Features.push_back(std::string("a\0b", 3)); }), features);
  // With the next line this marks the edge: 65 bytes fail and 64 pass.
  EXPECT_EQ(with([](PairBinding& b) { b.Features.push_back(std::string(65, 'x')); }), features);
  EXPECT_EQ(with([](PairBinding& b) { b.Features.push_back(std::string(64, 'x')); }), "ok");
  // The names f0, f1 and so on are distinct and short, so only their number can make the set
  // invalid.
  auto many = [](std::size_t n) {
    return [n](PairBinding& b) {
      b.Features.clear();
      for (std::size_t i = 0; i < n; ++i) b.Features.push_back("f" + std::to_string(i));
    };
  };
  EXPECT_EQ(with(many(64)), "ok");
  EXPECT_EQ(with(many(65)), features);
}

TEST(SixFourTunnelSpec, GoldenCanonicalBytes) {
  TunnelSpec s = validSpec();
  const std::string golden =
      R"({"v":1,"method":"6to4_local","helper_schema":1,"instance":"tun0","pair_id":"pair_0001-abcd",)"
      R"("pair_binding_sha256":")" + H("binding") +
      R"(","iran_ipv4":"1.2.3.4","foreign_ipv4":"5.6.7.8","full_port":true,"protected_tcp":[22,443],)"
      R"("protected_udp":null,"ssh_port":22,"security":"unencrypted"})";
  EXPECT_EQ(*Canonical(s), golden);
  EXPECT_EQ(*s.Hash(), base::Sha256Hex(golden));
  // Decoding must give back the same value, with the null UDP list read as absent: the defaulted
  // comparison would tell it from an empty one.
  TunnelSpec back;
  ASSERT_TRUE(DecodeCanonical(golden, &back));
  EXPECT_EQ(back, s);
}

TEST(SixFourTunnelSpec, PortListsAndChecks) {
  TunnelSpec s = validSpec();
  // Hashing sorts, validation requires the sorted form.
  auto unsorted = s;
  unsorted.ProtectedTCP = std::vector<std::uint16_t>{443, 22};
  EXPECT_EQ(*unsorted.Hash(), *s.Hash());
  EXPECT_EQ(Err(unsorted.Validate()), "6to4 tunnel specification port lists are not canonical");
  // An empty UDP list is accepted and hashed as the absent (null) one.
  auto empty = s;
  empty.ProtectedUDP = std::vector<std::uint16_t>{};
  EXPECT_EQ(Err(empty.Validate()), "ok");
  EXPECT_EQ(*empty.Hash(), *s.Hash());

  // Uses Validate where the binding test uses Hash, so a list that is merely unsorted would fail
  // here as well.
  auto with = [&](auto change) {
    TunnelSpec t = s;
    change(t);
    return Err(t.Validate());
  };
  const std::string invalid = "6to4 tunnel specification is invalid";
  EXPECT_EQ(with([](TunnelSpec& t) { t.ForeignIPv4 = t.IranIPv4; }), invalid);
  // A well-formed address, but from a private range, so validIPv4 has to look at more than the
  // syntax.
  EXPECT_EQ(with([](TunnelSpec& t) { t.ForeignIPv4 = "10.0.0.1"; }), invalid);
  EXPECT_EQ(with([](TunnelSpec& t) { t.Method = "gre"; }), invalid);
  EXPECT_EQ(with([](TunnelSpec& t) { t.FullPort = false; }), invalid);
  EXPECT_EQ(with([](TunnelSpec& t) { t.Security = "ipsec"; }), invalid);
  EXPECT_EQ(with([](TunnelSpec& t) { t.SSHPort = 0; }), invalid);
  EXPECT_EQ(with([](TunnelSpec& t) { t.Instance = "-x"; }), invalid);
  EXPECT_EQ(with([](TunnelSpec& t) { t.ProtectedTCP = std::vector<std::uint16_t>{443}; }),
            "6to4 tunnel specification does not protect its SSH port");
  EXPECT_EQ(with([](TunnelSpec& t) { t.ProtectedTCP.reset(); }), "6to4 tunnel specification does not protect its SSH port");
  // Port 22 is in the list, so the SSH rule is met and the zero alone causes the failure.
  EXPECT_EQ(with([](TunnelSpec& t) { t.ProtectedTCP = std::vector<std::uint16_t>{0, 22}; }),
            "6to4 protected port list is invalid");
  EXPECT_EQ(with([](TunnelSpec& t) { t.ProtectedUDP = std::vector<std::uint16_t>{53, 53}; }),
            "6to4 protected port list is invalid");
  std::vector<std::uint16_t> many;
  // Ports 1 to 256 fill the list to its limit and include 22, which the SSH rule needs. Adding 257
  // then breaks nothing but the size bound.
  for (std::uint16_t p = 1; p <= 256; ++p) many.push_back(p);
  EXPECT_EQ(with([&](TunnelSpec& t) { t.ProtectedTCP = many; }), "ok");
  many.push_back(257);
  EXPECT_EQ(with([&](TunnelSpec& t) { t.ProtectedTCP = many; }), "6to4 protected port list exceeds its bound");
}

}  // namespace
}  // namespace korvane::sixfour
