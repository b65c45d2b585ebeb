/*
 * Exercises the transcript checks and the record builders on a fixture pair. walkTranscript
 * replays a whole exchange in protocol order, feeding the hash of each verified token into the
 * next check, and the three path tests run it for a commit, an abort after a vote and an early
 * abort. The remaining tests start from a good record, change a field or two through a lambda and
 * compare the exact error text, which shows which rule refused it. Times are offsets from kT0; the
 * fixture's Prepare expires at kT0 + 300 and the boundary cases rest on a skew of 30 seconds.
 */
#include "internal/sixfour/transcript.hpp"

#include <gtest/gtest.h>

#include "internal/sixfour/builders.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/fixture_for_test.hpp"
#include "internal/sixfour/receipt.hpp"
#include "internal/sixfour/token.hpp"

namespace korvane::sixfour {
namespace {

using testing::Err;
using testing::H;
using testing::kT0;

class SixFourTranscript : public ::testing::Test {
 protected:
  // Must stay declared before `binding`, whose initializer calls pair.Binding(); members are
  // initialized in declaration order.
  testing::Pair pair;
  PairBinding binding = pair.Binding();
};

// What each side checks as the phases arrive, in order; the edge holds the
// same pair as the hub.
void walkTranscript(const testing::Pair& pair, const testing::Transcript& t) {
  const PairBinding binding = pair.Binding();
  const std::string hub = pair.Hub.PublicHash();
  const std::string edge = pair.Edge.PublicHash();

  // Edge: verify-prepare.
  PrepareClaims prepare;
  // Fills `prepare` and yields the token hash that every later step chains to. The assertion after
  // it is fatal because that hash is dereferenced further down.
  auto prepareHash = VerifyAndHash(t.PrepareToken.Token, kDomainPrepare, hub, prepare, FromUnix(kT0 + 5));
  ASSERT_EQ(Err(prepareHash), "ok");
  EXPECT_EQ(Err(ValidatePrepareBinding(prepare, binding)), "ok");
  EXPECT_EQ(Err(ValidatePreparePolicy(prepare, binding, pair.Policy)), "ok");

  std::optional<PreparedYesClaims> yes;
  // Stays at the zero hash when there is no vote, which is the value ValidateDecisionTranscript
  // demands in that case.
  std::string yesHash(kZeroHash);
  if (t.Yes) {
    // Hub: verify-prepared.
    PreparedYesClaims vote;
    // The expected signer is the edge key named in the verified Prepare, so the vote is tied to
    // that record.
    auto h = VerifyAndHash(t.YesToken.Token, kDomainPreparedYes, prepare.EdgeKeyHash, vote, FromUnix(kT0 + 15));
    ASSERT_EQ(Err(h), "ok");
    EXPECT_EQ(Err(ValidatePreparedYesTranscript(*prepareHash, FromUnix(kT0 + 15), prepare, vote)), "ok");
    yes = vote;
    yesHash = *h;
  }
  // Edge: verify-decision, well after the Prepare expired.
  DecisionClaims decision;
  // An hour is far beyond the expiry at kT0 + 300, so the transcript check below passes only
  // because it replays the vote without a live window.
  auto decisionHash = VerifyAndHash(t.DecisionToken.Token, kDomainDecision, hub, decision, FromUnix(kT0 + 3600));
  ASSERT_EQ(Err(decisionHash), "ok");
  EXPECT_EQ(Err(ValidateDecisionTranscript(*prepareHash, yes, yesHash, prepare, decision)), "ok");
  // Edge: sign-ack from the helper's receipt.
  auto receipt = DecodeFinalReceipt(t.ReceiptFile);
  ASSERT_EQ(Err(receipt), "ok");
  // Rebuilds the Ack from the receipt and the decoded records; the canonical forms must then agree
  // with the Ack in the fixture.
  auto ack = BuildAckFromFinalReceipt(receipt->Receipt, receipt->Hash, decision, *decisionHash, FromUnix(kT0 + 40),
                                      yes, yesHash);
  ASSERT_EQ(Err(ack), "ok");
  EXPECT_EQ(*Canonical(*ack), *Canonical(t.Ack));
  // Hub: verify-ack.
  AckClaims acked;
  ASSERT_EQ(Err(VerifyAndHash(t.AckToken.Token, kDomainAck, prepare.EdgeKeyHash, acked, FromUnix(kT0 + 3600))), "ok");
  EXPECT_EQ(Err(ValidateAckTranscript(*decisionHash, decision, acked)), "ok");
  EXPECT_EQ(acked, t.Ack);
}

// A commit has to name its vote, so the Decision must carry the PreparedYes token's hash before
// the walk starts.
TEST_F(SixFourTranscript, CommitPath) {
  auto t = testing::BuildTranscript(pair, "commit", true);
  EXPECT_EQ(t.Decision.PreparedYesTokenSHA256, t.YesToken.Hash);
  EXPECT_EQ(t.Ack.Outcome, "commit_active");
  walkTranscript(pair, t);
}

TEST_F(SixFourTranscript, AbortAfterVotePath) {
  auto t = testing::BuildTranscript(pair, "abort", true);
  // The abort names the vote and repeats its foreign hashes.
  EXPECT_EQ(t.Decision.PreparedYesTokenSHA256, t.YesToken.Hash);
  // An abort made after a vote may not zero these: ValidateDecisionTranscript compares them with
  // the vote unless the whole early form is used.
  EXPECT_EQ(t.Decision.ForeignPlanSHA256, H("foreign plan"));
  EXPECT_EQ(t.Decision.ForeignPendingReceiptSHA256, H("foreign pending receipt"));
  walkTranscript(pair, t);
}

TEST_F(SixFourTranscript, EarlyAbortPath) {
  auto t = testing::BuildTranscript(pair, "abort", false);
  // These three zero hashes, together with the abort, are exactly what earlyAbort looks for.
  EXPECT_EQ(t.Decision.PreparedYesTokenSHA256, kZeroHash);
  EXPECT_EQ(t.Decision.ForeignPlanSHA256, kZeroHash);
  EXPECT_EQ(t.Decision.ForeignPendingReceiptSHA256, kZeroHash);
  walkTranscript(pair, t);
}

TEST_F(SixFourTranscript, PrepareBuilder) {
  const Time t0 = FromUnix(kT0);
  // Each call starts from a fresh request, so one case's change cannot leak into the next.
  auto build = [&](auto change) {
    PrepareRequest r = pair.Request();
    change(r);
    return BuildPrepare(r, binding, pair.HubIPv4, t0);
  };
  auto same = [](PrepareRequest&) {};
  // Two builds from equal input must give the same canonical bytes, so nothing random or
  // clock-dependent may enter the claims.
  EXPECT_EQ(*Canonical(*build(same)), *Canonical(*build(same)));
  // The two ends of the tunnel may not share one IPv4 address.
  EXPECT_EQ(Err(build([&](PrepareRequest& r) { r.ForeignIPv4 = pair.HubIPv4; })), "6to4 Prepare request is invalid");
  EXPECT_EQ(Err(build([](PrepareRequest& r) { r.TXID += "="; })), "6to4 Prepare request is invalid");
  EXPECT_EQ(Err(build([](PrepareRequest& r) { r.ExpiresAt = 0; })), "6to4 Prepare request is invalid");
  // Both ports are acceptable, but the list is not ascending; the builder refuses it and does not
  // sort it.
  EXPECT_EQ(Err(build([](PrepareRequest& r) { r.ProtectedTCP = std::vector<std::uint16_t>{443, 22}; })),
            "6to4 tunnel specification port lists are not canonical");
  EXPECT_EQ(Err(build([](PrepareRequest& r) { r.ProtectedTCP = std::vector<std::uint16_t>{443}; })),
            "6to4 tunnel specification does not protect its SSH port");
  // A lifetime may be at most 600 seconds and must be above zero: 601 and 0 fail here, 600 passes
  // below. These reach the claims check, whereas an expiry of 0 is already refused as a bad
  // request.
  EXPECT_EQ(Err(build([](PrepareRequest& r) { r.ExpiresAt = kT0 + 601; })), "6to4 prepare claims are invalid");
  EXPECT_EQ(Err(build([](PrepareRequest& r) { r.ExpiresAt = kT0; })), "6to4 prepare claims are invalid");
  EXPECT_EQ(Err(build([](PrepareRequest& r) { r.ExpiresAt = kT0 + 600; })), "ok");
  // An empty UDP list becomes the absent one in the tunnel spec.
  auto noUDP = build([](PrepareRequest& r) { r.ProtectedUDP = std::vector<std::uint16_t>{}; });
  ASSERT_EQ(Err(noUDP), "ok");
  EXPECT_FALSE(noUDP->Spec.ProtectedUDP.has_value());
  // A zero current time is refused too.
  EXPECT_EQ(Err(BuildPrepare(pair.Request(), binding, pair.HubIPv4, Time{})), "6to4 Prepare request is invalid");
  PairBinding broken = binding;
  broken.V = 0;
  EXPECT_EQ(Err(BuildPrepare(pair.Request(), broken, pair.HubIPv4, t0)), "6to4 pair binding is incomplete or invalid");
}

TEST_F(SixFourTranscript, DecisionAndPreparedYesBuilders) {
  auto t = testing::BuildTranscript(pair, "commit", true);
  // Well formed in itself, but a commit without a vote has nothing to commit to.
  DecisionRequest commit{1, "commit", "operator_ok", kT0 + 20};
  EXPECT_EQ(Err(BuildDecision(commit, t.PrepareToken.Hash, t.Prepare, kZeroHash, std::nullopt)),
            "6to4 commit decision requires the exact prepared-yes token");
  // Passing a vote's hash without the vote record gives the error ValidateDecisionTranscript
  // returns when the hash is not zero.
  DecisionRequest abort{1, "abort", "operator_ok", kT0 + 20};
  EXPECT_EQ(Err(BuildDecision(abort, t.PrepareToken.Hash, t.Prepare, t.YesToken.Hash, std::nullopt)),
            "6to4 decision is not the exact early-ABORT form");
  // Each entry departs from {1, "abort", "ok", 1} in one field: the leading number, the case of
  // the decision, the case of the reason, and a zero time.
  for (auto bad : {DecisionRequest{2, "abort", "ok", 1}, DecisionRequest{1, "Abort", "ok", 1},
                   DecisionRequest{1, "abort", "OK", 1}, DecisionRequest{1, "abort", "ok", 0}}) {
    EXPECT_EQ(Err(BuildDecision(bad, t.PrepareToken.Hash, t.Prepare, kZeroHash, std::nullopt)),
              "6to4 Decision request is invalid");
  }

  // Keeps the time in the request apart from the time of acceptance, so that the two limits can be
  // tested separately.
  auto yes = [&](PreparedYesRequest r, std::int64_t now) {
    return BuildPreparedYes(r, t.Prepare, t.PrepareToken.Hash, FromUnix(now));
  };
  EXPECT_EQ(*yes(pair.YesRequest(), kT0 + 10), *t.Yes);
  auto badRequest = pair.YesRequest();
  // A vote must carry a real foreign plan hash, since zero is reserved for the early ABORT form.
  badRequest.ForeignPlanSHA256 = std::string(kZeroHash);
  EXPECT_EQ(Err(yes(badRequest, kT0 + 10)), "6to4 PreparedYes request is invalid");
  // One second too early: the earliest PreparedAt allowed is kT0 - 30.
  EXPECT_EQ(Err(yes(pair.YesRequest(kT0 - 31), kT0)), "6to4 prepared-yes token does not match its Prepare transcript");
  // One second past expiry. The skew does not extend this limit, so accepting it at the same
  // moment does not help.
  EXPECT_EQ(Err(yes(pair.YesRequest(kT0 + 301), kT0 + 301)),
            "6to4 prepared-yes token does not match its Prepare transcript");
  // Acceptance does get the skew: 330 - 30 = 300 is not past the expiry, while 331 - 30 = 301 in
  // the next case is.
  EXPECT_EQ(Err(yes(pair.YesRequest(kT0 + 300), kT0 + 330)), "ok");
  EXPECT_EQ(Err(yes(pair.YesRequest(kT0 + 300), kT0 + 331)),
            "6to4 PreparedYes was not accepted inside its live Prepare window");
  // The vote lies too far ahead of the accepting clock: 100 - 30 = 70 is later than 69.
  EXPECT_EQ(Err(yes(pair.YesRequest(kT0 + 100), kT0 + 69)),
            "6to4 PreparedYes was not accepted inside its live Prepare window");
}

TEST_F(SixFourTranscript, PrepareBindingRules) {
  auto t = testing::BuildTranscript(pair, "commit", true);
  // Works on copies of both sides, so a case can alter the Prepare, the binding or both.
  auto check = [&](auto change) {
    PrepareClaims p = t.Prepare;
    PairBinding b = binding;
    change(p, b);
    return Err(ValidatePrepareBinding(p, b));
  };
  const std::string mismatch = "6to4 prepare token does not match the verified local pair";
  EXPECT_EQ(check([](PrepareClaims&, PairBinding&) {}), "ok");
  EXPECT_EQ(check([](PrepareClaims& p, PairBinding&) { p.PairID = "pair_other-9999"; }), mismatch);
  EXPECT_EQ(check([](PrepareClaims& p, PairBinding&) { p.EdgeKeyHash = H("x"); }), mismatch);
  // The spec holds its own copy of the binding hash, which has to match as well as the outer one.
  EXPECT_EQ(check([](PrepareClaims& p, PairBinding&) { p.Spec.PairBindingSHA256 = H("x"); }), mismatch);
  // Pair ID and keys still agree; only the recomputed binding hash gives the change away.
  EXPECT_EQ(check([](PrepareClaims&, PairBinding& b) { b.HubCarrierCertificateHash = H("other certificate"); }), mismatch);
  // Here the hash cannot be computed at all, hence the prefixed error instead of the mismatch.
  EXPECT_EQ(check([](PrepareClaims&, PairBinding& b) { b.V = 2; }),
            "validate 6to4 pair binding: 6to4 pair binding is incomplete or invalid");
  // A pair without a scope: the Prepare signed for it still fails the scope rule.
  PairBinding partial = binding;
  partial.Features = {"tcp_forward", "full_port"};
  // Built from the same partial binding, so the IDs and hashes match and only the scope loop can
  // refuse it. BuildPrepare itself accepts the missing scope.
  PrepareClaims p = *BuildPrepare(pair.Request(), partial, pair.HubIPv4, FromUnix(kT0));
  EXPECT_EQ(Err(ValidatePrepareBinding(p, partial)), "6to4 verified pair lacks required udp_forward authorization");
}

TEST_F(SixFourTranscript, PreparePolicyRules) {
  auto t = testing::BuildTranscript(pair, "commit", true);
  EXPECT_EQ(Err(ValidatePreparePolicy(t.Prepare, binding, pair.Policy)), "ok");

  // Goes through BuildPrepare, so each spec is valid on its own and only its comparison with the
  // policy can fail.
  auto withSpec = [&](std::vector<std::uint16_t> tcp, std::optional<std::vector<std::uint16_t>> udp, std::uint16_t ssh) {
    PrepareRequest r = pair.Request();
    r.ProtectedTCP = std::move(tcp);
    r.ProtectedUDP = std::move(udp);
    r.SSHPort = ssh;
    auto p = BuildPrepare(r, binding, pair.HubIPv4, FromUnix(kT0));
    EXPECT_TRUE(p) << Err(p);
    return Err(ValidatePreparePolicy(*p, binding, pair.Policy));
  };
  const std::string tcpRule = "6to4 tunnel specification TCP exclusions are not the exact pair-policy, proxy, and SSH set";
  const std::string udpRule = "6to4 tunnel specification UDP exclusions are not the exact pair-policy and proxy set";
  // Lacks 15001, which the wanted set {22, 443, 15001} contains.
  EXPECT_EQ(withSpec({22, 443}, std::vector<std::uint16_t>{53, 15002}, 22), tcpRule);
  // Protecting one port too many fails as well; the sets must be equal, not merely cover the
  // policy.
  EXPECT_EQ(withSpec({22, 443, 15001, 16000}, std::vector<std::uint16_t>{53, 15002}, 22), tcpRule);
  EXPECT_EQ(withSpec({22, 443, 15001}, std::vector<std::uint16_t>{53}, 22), udpRule);
  // An absent list equals only an empty wanted set, and here that set is {53, 15002}.
  EXPECT_EQ(withSpec({22, 443, 15001}, std::nullopt, 22), udpRule);
  // Another SSH port is added once; the one already protected is listed once.
  EXPECT_EQ(withSpec({22, 443, 2222, 15001}, std::vector<std::uint16_t>{53, 15002}, 2222), "ok");

  pairing::ForwardingPolicy explicitPolicy;
  explicitPolicy.Mode = pairing::kPolicyModeExplicit;
  explicitPolicy.Maps = std::vector<pairing::ForwardingPolicyMap>{{"web", "tcp", "127.0.0.1", 80}};
  EXPECT_EQ(Err(ValidatePreparePolicy(t.Prepare, binding, explicitPolicy)),
            "6to4 requires the exact canonical full-port pair policy");
  pairing::ForwardingPolicy notCanonical = pair.Policy;
  // Unsorted ports are refused when the policy is validated, before its hash is compared.
  notCanonical.ProtectedTCPPorts = std::vector<std::uint16_t>{443, 22};
  EXPECT_EQ(Err(ValidatePreparePolicy(t.Prepare, binding, notCanonical)),
            "6to4 requires the exact canonical full-port pair policy");
  pairing::ForwardingPolicy otherPolicy = pair.Policy;
  // Still a valid full-port policy, so it gets as far as the hash comparison and fails there.
  otherPolicy.FullPortUDPProxy = 15003;
  EXPECT_EQ(Err(ValidatePreparePolicy(t.Prepare, binding, otherPolicy)),
            "6to4 tunnel policy does not match the verified pair binding");
}

TEST_F(SixFourTranscript, LaterRecordRules) {
  auto t = testing::BuildTranscript(pair, "commit", true);
  // Uses the replay check, which takes no acceptance time; the live window is tested separately
  // below.
  auto yesRule = [&](auto change) {
    PreparedYesClaims y = *t.Yes;
    change(y);
    return Err(ValidatePreparedYesReplay(t.PrepareToken.Hash, t.Prepare, y));
  };
  const std::string yesMismatch = "6to4 prepared-yes token does not match its Prepare transcript";
  EXPECT_EQ(yesRule([](PreparedYesClaims&) {}), "ok");
  EXPECT_EQ(yesRule([](PreparedYesClaims& y) { y.PreparedAt = kT0 - 31; }), yesMismatch);
  EXPECT_EQ(yesRule([](PreparedYesClaims& y) { y.PreparedAt = kT0 + 301; }), yesMismatch);
  EXPECT_EQ(yesRule([](PreparedYesClaims& y) { y.TXID = testing::TXIDOf(0x43); }), yesMismatch);
  EXPECT_EQ(yesRule([](PreparedYesClaims& y) { y.PrepareTokenSHA256 = H("other prepare"); }), yesMismatch);
  EXPECT_EQ(yesRule([](PreparedYesClaims& y) { y.IranPlanSHA256 = H("other plan"); }), yesMismatch);
  // The message comes from the vote's own validation, which runs before it is compared with the
  // Prepare.
  EXPECT_EQ(yesRule([](PreparedYesClaims& y) { y.Vote = "no"; }), "6to4 prepared-yes claims are invalid");
  // The live window, and the same records still replay later.
  EXPECT_EQ(Err(ValidatePreparedYesTranscript(t.PrepareToken.Hash, FromUnix(kT0 + 331), t.Prepare, *t.Yes)),
            "6to4 PreparedYes was not accepted inside its live Prepare window");
  // A zero acceptance time never passes, even though the records themselves match.
  EXPECT_EQ(Err(ValidatePreparedYesTranscript(t.PrepareToken.Hash, Time{}, t.Prepare, *t.Yes)),
            "6to4 PreparedYes was not accepted inside its live Prepare window");

  // The vote and its hash are dropped together, because an absent vote is accepted only with the
  // zero hash.
  auto decisionRule = [&](auto change, bool withYes = true) {
    DecisionClaims d = t.Decision;
    change(d);
    return Err(ValidateDecisionTranscript(t.PrepareToken.Hash, withYes ? t.Yes : std::nullopt,
                                          withYes ? t.YesToken.Hash : std::string(kZeroHash), t.Prepare, d));
  };
  EXPECT_EQ(decisionRule([](DecisionClaims& d) { d.TunnelSpecSHA256 = H("x"); }),
            "6to4 decision does not match its Prepare transcript");
  EXPECT_EQ(decisionRule([](DecisionClaims& d) { d.PrepareTokenSHA256 = H("x"); }),
            "6to4 decision does not match its Prepare transcript");
  // Turning the commit into an abort does not loosen the chain: while it names a vote, it must
  // repeat that vote's foreign hashes.
  EXPECT_EQ(decisionRule([](DecisionClaims& d) {
              d.Decision = "abort";
              d.ForeignPendingReceiptSHA256 = H("x");
            }),
            "6to4 decision does not match its PreparedYes transcript");
  EXPECT_EQ(decisionRule([](DecisionClaims& d) { d.PreparedYesTokenSHA256 = H("x"); }),
            "6to4 decision does not match its PreparedYes transcript");
  auto early = [](DecisionClaims& d) {
    d.Decision = "abort";
    d.PreparedYesTokenSHA256 = d.ForeignPlanSHA256 = d.ForeignPendingReceiptSHA256 = std::string(kZeroHash);
  };
  // The early ABORT passes even beside a vote (the hub's phase store refuses that).
  EXPECT_EQ(decisionRule(early), "ok");
  // The same record passes without a vote, so the early form is judged alike on both branches.
  EXPECT_EQ(decisionRule(early, false), "ok");
  // The unchanged commit is refused once its vote is withheld.
  EXPECT_EQ(decisionRule([](DecisionClaims&) {}, false), "6to4 decision is not the exact early-ABORT form");
  EXPECT_EQ(decisionRule(
                [&](DecisionClaims& d) {
                  // Applied first, so that the next line spoils just one of the zero hashes; a
                  // single non-zero one is enough to lose the early form.
                  early(d);
                  d.ForeignPlanSHA256 = H("foreign plan");
                },
                false),
            "6to4 decision is not the exact early-ABORT form");
  EXPECT_EQ(decisionRule([](DecisionClaims& d) { d.DecisionSeq = 2; }), "6to4 decision claims are invalid");

  // Checks the Ack against the commit Decision, with the Decision token's real hash.
  auto ackRule = [&](auto change) {
    AckClaims a = t.Ack;
    change(a);
    return Err(ValidateAckTranscript(t.DecisionToken.Hash, t.Decision, a));
  };
  const std::string ackMismatch = "6to4 acknowledgment does not match its Decision transcript";
  EXPECT_EQ(ackRule([](AckClaims&) {}), "ok");
  EXPECT_EQ(ackRule([](AckClaims& a) { a.DecisionTokenSHA256 = H("x"); }), ackMismatch);
  EXPECT_EQ(ackRule([](AckClaims& a) { a.TXID = testing::TXIDOf(0x43); }), ackMismatch);
  // Decision and outcome are changed together so that the Ack stays consistent in itself and fails
  // only against the commit it answers.
  EXPECT_EQ(ackRule([](AckClaims& a) {
              a.Decision = "abort";
              a.Outcome = "abort_clean";
            }),
            ackMismatch);
  // Changing the outcome alone makes the Ack contradict itself, so its own validation refuses it
  // before the Decision is compared.
  EXPECT_EQ(ackRule([](AckClaims& a) { a.Outcome = "abort_clean"; }), "6to4 acknowledgment outcome does not match its decision");
}

TEST(SixFourPorts, UniqueSorted) {
  // Removing 0 leaves {443, 22, 443, 15001, 22}, sorting gives {22, 22, 443, 443, 15001}, and
  // dropping neighbours that repeat gives the expected three ports.
  std::vector<std::uint16_t> p{443, 0, 22, 443, 15001, 22};
  uniqueSortedPorts(p);
  EXPECT_EQ(p, (std::vector<std::uint16_t>{22, 443, 15001}));
}

}  // namespace
}  // namespace korvane::sixfour
