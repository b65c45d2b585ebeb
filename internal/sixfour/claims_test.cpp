/*
 * Pins the exact canonical text of the tunnel spec and the four claims records, their round trip
 * through the decoder, and the messages their self-contained checks return. Every test starts from
 * one committed transcript built by the fixture, whose records are valid. The validity tests copy
 * a record, change it and compare the resulting message, so a failure points at one rule. The last
 * test passes whole records through validateClaims to check that a domain accepts only its own
 * kind.
 */
#include "internal/sixfour/claims.hpp"

#include <gtest/gtest.h>

#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/fixture_for_test.hpp"

namespace korvane::sixfour {
namespace {

using testing::Err;
using testing::H;
using testing::kT0;


// The test framework makes a new fixture object for each test, so changes made in one test can't
// reach another.
class SixFourClaims : public ::testing::Test {
 protected:
  testing::Pair pair;
  // Must stay declared after pair: members are initialised in declaration order and this one is
  // built from it.
  testing::Transcript commit = testing::BuildTranscript(pair, "commit", true);
};

// A writer and reader changed together would still round-trip, so the literal text here is what
// catches a renamed or reordered key.
TEST_F(SixFourClaims, GoldenCanonicalBytes) {
  const auto& t = commit;
  // The nested spec is inserted through Canonical, so a fault inside it would not show in this
  // comparison; the next expectation spells it out in full.
  EXPECT_EQ(*Canonical(t.Prepare),
            R"({"v":1,"kind":"prepare","txid":")" + t.Prepare.TXID + R"(","tunnel_spec":)" + *Canonical(t.Prepare.Spec) +
                R"(,"tunnel_spec_sha256":")" + t.Prepare.TunnelSpecSHA256 + R"(","pair_id":"pair_0001-abcd",)" +
                R"("pair_binding_sha256":")" + *pair.Binding().Hash() + R"(","hub_key_hash":")" + pair.Hub.PublicHash() +
                R"(","edge_key_hash":")" + pair.Edge.PublicHash() + R"(","iran_config_sha256":")" + H("iran config") +
                R"(","iran_plan_sha256":")" + H("iran plan") + R"(","iran_pending_receipt_sha256":")" +
                H("iran pending receipt") + R"(","issued_at":1800000000,"expires_at":1800000300})");
  // The port lists include the two full-port proxies, 15001 for TCP and 15002 for UDP, next to the
  // policy's own protected ports.
  EXPECT_EQ(*Canonical(t.Prepare.Spec),
            R"({"v":1,"method":"6to4_local","helper_schema":1,"instance":"tun0","pair_id":"pair_0001-abcd",)"
            R"("pair_binding_sha256":")" + *pair.Binding().Hash() +
                R"(","iran_ipv4":"1.2.3.4","foreign_ipv4":"5.6.7.8","full_port":true,)"
                R"("protected_tcp":[22,443,15001],"protected_udp":[53,15002],"ssh_port":22,"security":"unencrypted"})");
  // The vote names the Prepare by its token hash, and prepared_at is kT0 + 10.
  EXPECT_EQ(*Canonical(*t.Yes),
            R"({"v":1,"kind":"prepared_yes","txid":")" + t.Prepare.TXID + R"(","prepare_token_sha256":")" +
                t.PrepareToken.Hash + R"(","pair_binding_sha256":")" + t.Prepare.PairBindingSHA256 +
                R"(","tunnel_spec_sha256":")" + t.Prepare.TunnelSpecSHA256 + R"(","hub_key_hash":")" +
                pair.Hub.PublicHash() + R"(","edge_key_hash":")" + pair.Edge.PublicHash() + R"(","iran_plan_sha256":")" +
                H("iran plan") + R"(","iran_pending_receipt_sha256":")" + H("iran pending receipt") +
                R"(","foreign_config_sha256":")" + H("foreign config") + R"(","foreign_plan_sha256":")" +
                H("foreign plan") + R"(","foreign_pending_receipt_sha256":")" + H("foreign pending receipt") +
                R"(","vote":"yes","prepared_at":1800000010})");
  EXPECT_EQ(*Canonical(t.Decision),
            R"({"v":1,"kind":"decision","txid":")" + t.Prepare.TXID + R"(","prepare_token_sha256":")" +
                t.PrepareToken.Hash + R"(","prepared_yes_token_sha256":")" + t.YesToken.Hash +
                R"(","pair_binding_sha256":")" + t.Prepare.PairBindingSHA256 + R"(","tunnel_spec_sha256":")" +
                t.Prepare.TunnelSpecSHA256 + R"(","iran_plan_sha256":")" + H("iran plan") +
                R"(","foreign_plan_sha256":")" + H("foreign plan") + R"(","iran_pending_receipt_sha256":")" +
                H("iran pending receipt") + R"(","foreign_pending_receipt_sha256":")" + H("foreign pending receipt") +
                R"(","decision":"commit","decision_seq":1,"decided_at":1800000020,"reason_code":"operator_ok"})");
  // The receipt hash covers the whole receipt file with its final newline, not just the JSON text.
  EXPECT_EQ(*Canonical(t.Ack),
            R"({"v":1,"kind":"ack","txid":")" + t.Prepare.TXID + R"(","decision_token_sha256":")" +
                t.DecisionToken.Hash + R"(","pair_binding_sha256":")" + t.Prepare.PairBindingSHA256 +
                R"(","tunnel_spec_sha256":")" + t.Prepare.TunnelSpecSHA256 +
                R"(","decision":"commit","outcome":"commit_active","foreign_final_receipt_sha256":")" + t.ReceiptHash +
                R"(","acked_at":1800000040})");
  // Each decodes back to itself.
  PrepareClaims p;
  // The targets start out default-made and the comparison covers every field, so a key the reader
  // failed to store would show up as a difference.
  EXPECT_TRUE(DecodeCanonical(*Canonical(t.Prepare), &p));
  EXPECT_EQ(p, t.Prepare);
  PreparedYesClaims y;
  EXPECT_TRUE(DecodeCanonical(*Canonical(*t.Yes), &y));
  EXPECT_EQ(y, *t.Yes);
  DecisionClaims d;
  EXPECT_TRUE(DecodeCanonical(*Canonical(t.Decision), &d));
  EXPECT_EQ(d, t.Decision);
  AckClaims a;
  EXPECT_TRUE(DecodeCanonical(*Canonical(t.Ack), &a));
  EXPECT_EQ(a, t.Ack);
}

TEST_F(SixFourClaims, PrepareLifetimeAndClockWindow) {
  const PrepareClaims& p = commit.Prepare;  // issued kT0, expires kT0 + 300
  const std::string invalid = "6to4 prepare claims are invalid";
  const std::string notNow = "6to4 prepare token is not currently valid";
  // The clock stays at the issue time, so only the lifetime can fail: 600 seconds is the inclusive
  // maximum, 601 is too long, and 0 is refused because the expiry must come after the issue.
  auto life = [&](std::int64_t seconds) {
    PrepareClaims c = p;
    c.ExpiresAt = c.IssuedAt + seconds;
    return Err(c.Validate(FromUnix(kT0)));
  };
  EXPECT_EQ(life(600), "ok");
  EXPECT_EQ(life(601), invalid);
  EXPECT_EQ(life(0), invalid);
  // The record is left alone and only the clock moves. With 30 seconds of skew, both ends
  // inclusive, the live window runs from kT0 - 30 to kT0 + 330.
  auto at = [&](std::int64_t t) { return Err(p.Validate(FromUnix(t))); };
  EXPECT_EQ(at(kT0 - 30), "ok");
  EXPECT_EQ(at(kT0 - 31), notNow);
  EXPECT_EQ(at(kT0 + 300 + 30), "ok");
  EXPECT_EQ(at(kT0 + 300 + 31), notNow);
  // A default-made time gets the clock message, not the claims one.
  EXPECT_EQ(Err(p.Validate(Time{})), notNow);
}

TEST_F(SixFourClaims, PrepareSelfConsistency) {
  const std::string invalid = "6to4 prepare claims are invalid";
  // Works on a copy and validates at the issue time, so an expected failure comes from the change
  // and not from the clock.
  auto with = [&](auto change) {
    PrepareClaims c = commit.Prepare;
    change(c);
    return Err(c.Validate(FromUnix(kT0)));
  };
  // The tunnel spec's own message is not passed on.
  EXPECT_EQ(with([](PrepareClaims& c) { c.Spec.ProtectedTCP = std::vector<std::uint16_t>{443, 22, 15001}; }), invalid);
  // The spec holds the pair ID too, so changing only the outer copy makes the two disagree.
  EXPECT_EQ(with([](PrepareClaims& c) { c.PairID = "pair_other-1234"; }), invalid);
  // This is a well-formed hash, so what fails is its match with the spec and not its form.
  EXPECT_EQ(with([](PrepareClaims& c) { c.TunnelSpecSHA256 = H("x"); }), invalid);
  EXPECT_EQ(with([](PrepareClaims& c) { c.Spec.PairBindingSHA256 = H("x"); }), invalid);
  EXPECT_EQ(with([](PrepareClaims& c) { c.Kind = "Prepare"; }), invalid);
  // The all-zero hash means "none" in some Decision fields, but a Prepare has no such allowance.
  EXPECT_EQ(with([](PrepareClaims& c) { c.IranConfigSHA256 = std::string(kZeroHash); }), invalid);
  EXPECT_EQ(with([](PrepareClaims& c) { c.IssuedAt = 0; }), invalid);
  // The expected message is the claims one, which shows that the lifetime limit refuses the record
  // before the clock matters.
  EXPECT_EQ(with([](PrepareClaims& c) { c.ExpiresAt = INT64_MAX; }), invalid);
}

TEST_F(SixFourClaims, DecisionWordsAndForms) {
  auto with = [&](auto change) {
    DecisionClaims d = commit.Decision;
    change(d);
    return Err(d.Validate());
  };
  EXPECT_EQ(with([](DecisionClaims&) {}), "ok");
  EXPECT_EQ(with([](DecisionClaims& d) { d.DecisionSeq = 2; }), "6to4 decision claims are invalid");
  EXPECT_EQ(with([](DecisionClaims& d) { d.ReasonCode = "Operator"; }), "6to4 decision claims are invalid");
  // This makes 65 characters, all lower-case letters, so the length is what gets refused.
  EXPECT_EQ(with([](DecisionClaims& d) { d.ReasonCode = "a" + std::string(64, 'b'); }), "6to4 decision claims are invalid");
  EXPECT_EQ(with([](DecisionClaims& d) { d.Decision = "COMMIT"; }), "6to4 decision is invalid");
  // All-zero stands for no vote, and a commit can't be decided without one.
  EXPECT_EQ(with([](DecisionClaims& d) { d.PreparedYesTokenSHA256 = std::string(kZeroHash); }),
            "6to4 commit decision requires the exact prepared-yes token");
  // The vote's hash is still in place here, so the check gets as far as the foreign hashes.
  EXPECT_EQ(with([](DecisionClaims& d) { d.ForeignPlanSHA256 = std::string(kZeroHash); }),
            "6to4 commit decision requires exact foreign predecessors");
  // The form of an abort decided before any vote: the vote, foreign plan and foreign pending
  // receipt hashes are all zero together.
  auto early = [](DecisionClaims& d) {
    d.Decision = "abort";
    d.PreparedYesTokenSHA256 = d.ForeignPlanSHA256 = d.ForeignPendingReceiptSHA256 = std::string(kZeroHash);
  };
  EXPECT_EQ(with(early), "ok");
  // Only the foreign plan is spoiled, with text that is neither a hash nor all-zero; the early
  // abort is otherwise intact.
  EXPECT_EQ(with([&](DecisionClaims& d) {
              early(d);
              d.ForeignPlanSHA256 = "x";
            }),
            "6to4 abort decision foreign predecessors are invalid");
}

TEST_F(SixFourClaims, AckAndPreparedYes) {
  AckClaims a = commit.Ack;
  EXPECT_EQ(Err(a.Validate()), "ok");
  // The changes to this one record build up, so their order matters. The outcome is still
  // commit_active here, which doesn't fit an abort until the next assignment.
  a.Decision = "abort";
  EXPECT_EQ(Err(a.Validate()), "6to4 acknowledgment outcome does not match its decision");
  a.Outcome = "abort_restored";
  EXPECT_EQ(Err(a.Validate()), "ok");
  a.AckedAt = 0;
  EXPECT_EQ(Err(a.Validate()), "6to4 acknowledgment claims are invalid");

  PreparedYesClaims y = *commit.Yes;
  EXPECT_EQ(Err(y.Validate()), "ok");
  y.Vote = "no";
  EXPECT_EQ(Err(y.Validate()), "6to4 prepared-yes claims are invalid");
}

TEST_F(SixFourClaims, DomainDispatch) {
  const Time now = FromUnix(kT0);
  EXPECT_EQ(Err(validateClaims(kDomainAck, commit.Decision, now)), "6to4 acknowledgment claims type is invalid");
  EXPECT_EQ(Err(validateClaims(kDomainPrepare, commit.Ack, now)), "6to4 prepare claims type is invalid");
  EXPECT_EQ(Err(validateClaims(kDomainDecision, *commit.Yes, now)), "6to4 decision claims type is invalid");
  EXPECT_EQ(Err(validateClaims(kDomainPreparedYes, commit.Prepare, now)), "6to4 prepared-yes claims type is invalid");
  // The Prepare is valid at this time, so the unknown domain alone causes the failure.
  EXPECT_EQ(Err(validateClaims("KORVANE-PAIR-BUNDLE-v2", commit.Prepare, now)), "6to4 token domain is invalid");
  // An empty view gets the same message as a record of the wrong type.
  EXPECT_EQ(Err(validateClaims(kDomainAck, ClaimsView(), now)), "6to4 acknowledgment claims type is invalid");
  EXPECT_EQ(Err(validateClaims(kDomainPrepare, commit.Prepare, now)), "ok");
}

}  // namespace
}  // namespace korvane::sixfour
