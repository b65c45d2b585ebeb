/*
 * Drives the phase store through whole and broken signed transactions and compares each outcome
 * with "ok" or an exact error text. The fixture holds two ready-made transcripts of one
 * transaction, a commit with a vote and an early abort without one, and tests mix their pieces to
 * reach states that a regular run would not. Phases go in the order Prepare, vote, Decision, Ack,
 * and on the edge a helper receipt must be stored before the Ack. Hub and edge stores work in the
 * same state directory, so loops over both sides remove the transaction's files after each round.
 * The last test covers the table lookup that runs a phase by name.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "internal/app/sixfourstate/phase_io.hpp"
#include "internal/app/sixfourstate/store.hpp"
#include "internal/app/sixfourstate/store_fixture_for_test.hpp"
#include "internal/sixfour/canonical.hpp"

namespace korvane::app::sixfourstate {
namespace {

using sixfour::PrepareClaims;
using sixfour::PreparedYesClaims;
using sixfour::testing::BuildTranscript;
using sixfour::testing::H;
using sixfour::testing::kT0;
using sixfour::testing::Transcript;
using testing::Err;

class PhaseStoreTest : public testing::StoreTest {
 protected:
  // Must equal the transaction ID inside the transcripts, because PersistPhase refuses claims that
  // name another one; OrderingAndConflicts shows this with 0x43.
  const std::string txid = sixfour::testing::TXIDOf(0x42);
  Transcript commit = BuildTranscript(pair, "commit", true);
  // Tests store this transcript's Prepare and then the vote from commit. That works only while
  // both transcripts carry the same Prepare token, since a vote is tied to the hash of the Prepare
  // it answers.
  Transcript earlyAbort = BuildTranscript(pair, "abort", false);

  std::string persistPrepare(const Store& s, const Transcript& t) {
    return Err(s.PersistPhase(ctx, txid, kTokenA, t.PrepareToken.Token, t.Prepare));
  }
  // Dereferences the optional vote, so the transcript passed here must have been built with one;
  // the tests pair earlyAbort's other phases with commit's vote.
  std::string persistYes(const Store& s, const Transcript& t) {
    return Err(s.PersistPhase(ctx, txid, kTokenB, t.YesToken.Token, *t.Yes));
  }
  std::string persistDecision(const Store& s, const Transcript& t) {
    return Err(s.PersistPhase(ctx, txid, kTokenC, t.DecisionToken.Token, t.Decision));
  }
  std::string persistAck(const Store& s, const Transcript& t) {
    return Err(s.PersistPhase(ctx, txid, kTokenD, t.AckToken.Token, t.Ack));
  }
  // The receipt is no signed phase, so it goes through PersistExact as raw bytes. Nothing compares
  // it with the transaction until an Ack is stored on the edge.
  std::string persistReceipt(const Store& s, const Transcript& t) {
    return Err(s.PersistExact(txid, kFinalReceipt, t.ReceiptFile));
  }
};

TEST_F(PhaseStoreTest, WholeTranscriptOnBothSides) {
  Store hub = Hub();
  auto claimsHash = hub.PersistPhase(ctx, txid, kTokenA, commit.PrepareToken.Token, commit.Prepare);
  ASSERT_EQ(Err(claimsHash), "ok");
  // The value returned is the hash of the canonical claims, not the hash of the token.
  EXPECT_EQ(*claimsHash, *sixfour::CanonicalHash(commit.Prepare));
  // Repeating a phase changes nothing and gives the same answer.
  EXPECT_EQ(*hub.PersistPhase(ctx, txid, kTokenA, commit.PrepareToken.Token, commit.Prepare), *claimsHash);
  EXPECT_EQ(persistYes(hub, commit), "ok");
  EXPECT_EQ(persistDecision(hub, commit), "ok");
  EXPECT_EQ(persistAck(hub, commit), "ok");
  EXPECT_EQ(persistAck(hub, commit), "ok");
  // The claims cache is the canonical encoding byte for byte, without the final newline that
  // receipt files carry.
  EXPECT_EQ(*hub.LoadExact(txid, kClaimsD), *sixfour::Canonical(commit.Ack));

  Store edge = Edge();
  EXPECT_EQ(persistPrepare(edge, commit), "ok");
  EXPECT_EQ(persistYes(edge, commit), "ok");
  EXPECT_EQ(persistDecision(edge, commit), "ok");
  EXPECT_EQ(persistReceipt(edge, commit), "ok");
  EXPECT_EQ(persistAck(edge, commit), "ok");
  // Hub and edge keep separate artifacts and journal areas.
  EXPECT_EQ(Entries().size(), 2u + 8u + 9u);
}

TEST_F(PhaseStoreTest, OrderingAndConflicts) {
  Store hub = Hub();
  auto early = hub.PersistPhase(ctx, txid, kTokenB, commit.YesToken.Token, *commit.Yes);
  ASSERT_FALSE(early);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message comes from the failed file read and is left open.
  EXPECT_EQ(early.error().Message().rfind("sixfour phase store: durable Prepare is required: sixfour phase store: load "
                                          "artifact: ",
                                          0),
            0u)
      << early.error().Message();
  EXPECT_EQ(persistPrepare(hub, commit), "ok");

  const std::string conflict = "sixfour phase artifact conflicts with durable state";
  // Three mismatches between arguments: Prepare claims under the vote's kind, claims for 0x43
  // stored under 0x42, and Ack claims under the Prepare's kind. They give the bare conflict text,
  // while a clash with a stored file also names the kind.
  EXPECT_EQ(Err(hub.PersistPhase(ctx, txid, kTokenB, commit.PrepareToken.Token, commit.Prepare)), conflict);
  PreparedYesClaims otherTXID = *commit.Yes;
  otherTXID.TXID = sixfour::testing::TXIDOf(0x43);
  EXPECT_EQ(Err(hub.PersistPhase(ctx, txid, kTokenB, commit.YesToken.Token, otherTXID)), conflict);
  EXPECT_EQ(Err(hub.PersistPhase(ctx, txid, kTokenA, commit.AckToken.Token, commit.Ack)), conflict);

  // A second, different Prepare for the same transaction.
  auto request = pair.Request();
  // One second more of lifetime is enough to give different claims and a different token. Both are
  // properly signed by the trusted Hub key, so the refusal can come only from the Prepare already
  // stored.
  request.ExpiresAt += 1;
  auto other = *sixfour::BuildPrepare(request, pair.Binding(), pair.HubIPv4, sixfour::FromUnix(kT0));
  auto otherToken = *sixfour::Sign(&pair.Hub, sixfour::kDomainPrepare, other, sixfour::FromUnix(kT0));
  auto second = hub.PersistPhase(ctx, txid, kTokenA, otherToken, other);
  ASSERT_FALSE(second);
  // PersistExact wraps the conflict error and adds the kind to its message, so callers have to
  // recognise it with base::Is and not by comparing the text.
  EXPECT_TRUE(base::Is(second.error(), ErrPhaseArtifactConflict));
  EXPECT_EQ(second.error().Message(), conflict + " for token-a");

  // Claims other than the ones the token carries.
  PreparedYesClaims changed = *commit.Yes;
  // The token itself is valid here; only the claims passed beside it are off by one, which proves
  // that the two are compared.
  changed.PreparedAt += 1;
  EXPECT_EQ(Err(hub.PersistPhase(ctx, txid, kTokenB, commit.YesToken.Token, changed)),
            "sixfour phase store: supplied claims differ from signed token");
  EXPECT_EQ(Err(hub.PersistPhase(ctx, txid, "token-e", commit.YesToken.Token, *commit.Yes)),
            "sixfour phase store: kind is not a signed phase");
  EXPECT_EQ(Err(hub.PersistPhase(ctx, txid, kTokenB, commit.YesToken.Token, sixfour::ClaimsView())),
            "6to4 value cannot be encoded canonically");
  // A vote on the other Prepare of the same transaction.
  auto otherYes = *sixfour::BuildPreparedYes(pair.YesRequest(), other, sixfour::tokenHash(otherToken),
                                             sixfour::FromUnix(kT0 + 10));
  // This vote is correctly signed by the real Edge key and agrees with its own Prepare. Only the
  // comparison with the durable Prepare, still the one from commit, can refuse it.
  auto otherYesToken = *sixfour::Sign(&pair.Edge, sixfour::kDomainPreparedYes, otherYes, sixfour::FromUnix(kT0 + 10));
  EXPECT_EQ(Err(hub.PersistPhase(ctx, txid, kTokenB, otherYesToken, otherYes)),
            "6to4 prepared-yes token does not match its Prepare transcript");
}

TEST_F(PhaseStoreTest, HubRefusesEarlyAbortBesideItsVote) {
  Store hub = Hub();
  ASSERT_EQ(persistPrepare(hub, earlyAbort), "ok");
  ASSERT_EQ(persistYes(hub, commit), "ok");
  // A Decision that counts no vote contradicts the vote the hub has on disk, so the hub must not
  // seal it.
  EXPECT_EQ(persistDecision(hub, earlyAbort), "sixfour phase store: Hub decision omitted its durable PreparedYes");

  Store edge = Edge();
  ASSERT_EQ(persistPrepare(edge, earlyAbort), "ok");
  ASSERT_EQ(persistYes(edge, commit), "ok");
  // The edge stores the same pair of phases, because its own vote may exist although the hub
  // decided without it.
  EXPECT_EQ(persistDecision(edge, earlyAbort), "ok");
}

// The same contradiction as in the test above, reached in the opposite order: the Decision comes
// first and the vote late. Both orders need a check, or the result would depend on which phase was
// written first.
TEST_F(PhaseStoreTest, HubRefusesVoteAfterDecisionSealedWithoutIt) {
  Store hub = Hub();
  ASSERT_EQ(persistPrepare(hub, earlyAbort), "ok");
  ASSERT_EQ(persistDecision(hub, earlyAbort), "ok");
  EXPECT_EQ(persistYes(hub, commit), "sixfour phase store: decision already sealed without this PreparedYes");

  Store edge = Edge();
  ASSERT_EQ(persistPrepare(edge, earlyAbort), "ok");
  ASSERT_EQ(persistDecision(edge, earlyAbort), "ok");
  // A sealed abort does not stop the edge from recording its own vote, so the check applies to the
  // hub alone.
  EXPECT_EQ(persistYes(edge, commit), "ok");
}

TEST_F(PhaseStoreTest, EdgeAckNeedsItsExactReceipt) {
  Store edge = Edge();
  ASSERT_EQ(persistPrepare(edge, commit), "ok");
  ASSERT_EQ(persistYes(edge, commit), "ok");
  ASSERT_EQ(persistDecision(edge, commit), "ok");
  // With no receipt on disk the Ack fails while loading it, before any comparison.
  EXPECT_EQ(persistAck(edge, commit).rfind("sixfour phase store: load artifact: ", 0), 0u);

  // A stored receipt with another outcome than the Ack's.
  sixfour::FinalReceipt inactive = commit.Receipt;
  inactive.Outcome = "commit_recorded_inactive";
  // A receipt file is the canonical encoding plus a newline. Since PersistExact never replaces an
  // artifact, this edge store keeps the wrong receipt for the rest of the test.
  ASSERT_EQ(Err(edge.PersistExact(txid, kFinalReceipt, *sixfour::Canonical(inactive) + "\n")), "ok");
  EXPECT_EQ(persistAck(edge, commit), "sixfour phase store: ACK lacks its exact durable helper receipt");
  // The hub holds no receipt and needs none.
  Store hub = Hub();
  ASSERT_EQ(persistPrepare(hub, commit), "ok");
  ASSERT_EQ(persistYes(hub, commit), "ok");
  ASSERT_EQ(persistDecision(hub, commit), "ok");
  EXPECT_EQ(persistAck(hub, commit), "ok");
}

TEST_F(PhaseStoreTest, EdgeAckMustRebuildFromItsReceipt) {
  // The edge holds a vote and then the hub's early ABORT; the helper reports
  // another plan than the vote's, and an Ack signed over that receipt
  // cannot be rebuilt.
  Store edge = Edge();
  ASSERT_EQ(persistPrepare(edge, earlyAbort), "ok");
  ASSERT_EQ(persistYes(edge, commit), "ok");
  ASSERT_EQ(persistDecision(edge, earlyAbort), "ok");
  sixfour::FinalReceipt receipt = earlyAbort.Receipt;
  // Only the plan hash changes, so the receipt still belongs to this transaction but disagrees
  // with the plan in the stored vote.
  receipt.PlanSHA256 = H("some other plan");
  const std::string file = *sixfour::Canonical(receipt) + "\n";
  ASSERT_EQ(Err(edge.PersistExact(txid, kFinalReceipt, file)), "ok");
  auto ack = *sixfour::BuildAckFromFinalReceipt(receipt, sixfour::testing::H(""), earlyAbort.Decision,
                                                earlyAbort.DecisionToken.Hash, sixfour::FromUnix(kT0 + 40),
                                                std::nullopt, sixfour::kZeroHash);
  // The Ack names the hash of the file exactly as stored, newline included. It thereby passes the
  // check for its exact receipt and reaches the later one that rebuilds the Ack.
  ack.ForeignFinalReceiptSHA256 = bytesHash(file);
  // Signing has to follow the change above, because claims that differ from those in the token are
  // refused earlier with another error.
  auto token = *sixfour::Sign(&pair.Edge, sixfour::kDomainAck, ack, sixfour::FromUnix(kT0 + 40));
  EXPECT_EQ(Err(edge.PersistPhase(ctx, txid, kTokenD, token, ack)),
            "sixfour phase store: ACK receipt conflicts with its signed transaction");
}

TEST_F(PhaseStoreTest, LoadPhaseRepairsAMissingClaimsCache) {
  Store hub = Hub();
  ASSERT_EQ(persistPrepare(hub, commit), "ok");
  ASSERT_EQ(persistYes(hub, commit), "ok");
  const std::string cachePath = *hub.Path(txid, kClaimsB);
  const std::string cache = *hub.LoadExact(txid, kClaimsB);
  // Only the cache goes; the signed token stays and is what the cache can be rebuilt from.
  ASSERT_EQ(::unlink(cachePath.c_str()), 0);

  PreparedYesClaims yes;
  // The caller names the key hash it expects as signer, and the verified claims are written into
  // the last argument.
  auto loaded = hub.LoadPhase(ctx, txid, kTokenB, pair.Edge.PublicHash(), yes);
  ASSERT_EQ(Err(loaded), "ok");
  EXPECT_TRUE(loaded->Found);
  EXPECT_EQ(loaded->Token, commit.YesToken.Token);
  EXPECT_EQ(loaded->Hash, commit.YesToken.Hash);
  EXPECT_EQ(yes, *commit.Yes);
  EXPECT_EQ(*hub.LoadExact(txid, kClaimsB), cache);
  EXPECT_EQ(persistDecision(hub, commit), "ok");

  PreparedYesClaims none;
  // An unknown transaction is a successful answer with Found false, so callers must look at Found
  // before they use the token or the claims.
  auto absent = hub.LoadPhase(ctx, sixfour::testing::TXIDOf(0x43), kTokenB, pair.Edge.PublicHash(), none);
  ASSERT_EQ(Err(absent), "ok");
  EXPECT_FALSE(absent->Found);
  // The vote is signed by the Edge, so asking for it with the Hub's key hash must fail even though
  // the file is intact.
  EXPECT_EQ(Err(hub.LoadPhase(ctx, txid, kTokenB, pair.Hub.PublicHash(), yes)),
            "6to4 signed token signer does not match the paired identity");
}

// A crash between a token and its claims cache leaves the token alone: every
// later phase and the recovery decision still read it, and write the cache
// again from the verified token.
TEST_F(PhaseStoreTest, LaterPhasesRebuildAMissingClaimsCache) {
  const std::string hubKey = pair.Hub.PublicHash();
  const std::string edgeKey = pair.Edge.PublicHash();
  // Two sides and three lost caches give six rounds, each starting from a complete commit up to
  // the Decision.
  for (bool hubSide : {true, false}) {
    for (std::string_view lost : {kClaimsA, kClaimsB, kClaimsC}) {
      SCOPED_TRACE(fmt::format("{} without {}", hubSide ? "hub" : "edge", lost));
      Store s = hubSide ? Hub() : Edge();
      ASSERT_EQ(persistPrepare(s, commit), "ok");
      ASSERT_EQ(persistYes(s, commit), "ok");
      ASSERT_EQ(persistDecision(s, commit), "ok");
      const std::string cache = *s.LoadExact(txid, lost);
      ASSERT_EQ(::unlink(s.Path(txid, lost)->c_str()), 0);

      // The vote again (which looks at the sealed Decision), the Ack, and
      // the recovery decision.
      PreparedYesClaims yes;
      auto vote = s.LoadPhase(ctx, txid, kTokenB, edgeKey, yes);
      ASSERT_EQ(Err(vote), "ok");
      EXPECT_TRUE(vote->Found);
      // Only the vote was asked for, yet the lost file must be back even when it belonged to the
      // Prepare or the Decision, because loading a vote checks it against both neighbours.
      ASSERT_EQ(Err(s.LoadExact(txid, lost)), "ok");
      EXPECT_EQ(*s.LoadExact(txid, lost), cache);
      if (!hubSide) {
        ASSERT_EQ(persistReceipt(s, commit), "ok");
      }
      EXPECT_EQ(persistAck(s, commit), "ok");
      auto r = s.LoadRecoveryDecision(ctx, txid, hubKey, edgeKey);
      ASSERT_EQ(Err(r), "ok");
      EXPECT_EQ(r->DecisionTokenSHA256, commit.DecisionToken.Hash);

      // The Ack again, the first to look at a lost cache, then the
      // recovery decision, which reads them all.
      ASSERT_EQ(::unlink(s.Path(txid, lost)->c_str()), 0);
      EXPECT_EQ(persistAck(s, commit), "ok");
      EXPECT_EQ(Err(s.LoadRecoveryDecision(ctx, txid, hubKey, edgeKey)), "ok");
      ASSERT_EQ(Err(s.LoadExact(txid, lost)), "ok");
      EXPECT_EQ(*s.LoadExact(txid, lost), cache);
      // Clears the artifacts of this transaction on either side, as their names contain its ID, so
      // that no round begins with the Ack of the one before. Other entries stay.
      for (const auto& name : Entries()) {
        if (name.find(txid) != std::string::npos) std::filesystem::remove(dir_ + "/" + name);
      }
    }
  }
}

TEST_F(PhaseStoreTest, TamperedCacheIsReported) {
  Store hub = Hub();
  ASSERT_EQ(persistPrepare(hub, commit), "ok");
  const std::string cachePath = *hub.Path(txid, kClaimsA);
  // The cache has to be removed first, since PersistExact would answer a conflict instead of
  // replacing it.
  ASSERT_EQ(::unlink(cachePath.c_str()), 0);
  PrepareClaims changed = commit.Prepare;
  changed.IranConfigSHA256 = H("changed");
  // The planted cache is well-formed canonical claims, so only a comparison with the signed token
  // can expose it. A missing cache is rebuilt, but a differing one is an error and is not
  // overwritten.
  ASSERT_EQ(Err(hub.PersistExact(txid, kClaimsA, *sixfour::Canonical(changed))), "ok");
  EXPECT_EQ(persistYes(hub, commit),
            "sixfour phase store: durable Prepare is required: sixfour phase store: claims cache differs from its "
            "signed token");
}

TEST_F(PhaseStoreTest, RecoveryDecisionOnBothSides) {
  const std::string hubKey = pair.Hub.PublicHash();
  const std::string edgeKey = pair.Edge.PublicHash();
  for (bool hubSide : {true, false}) {
    SCOPED_TRACE(hubSide ? "hub" : "edge");
    Store s = hubSide ? Hub() : Edge();
    EXPECT_EQ(Err(s.LoadRecoveryDecision(ctx, txid, hubKey, edgeKey)), "sixfour recovery: durable Prepare is missing");
    ASSERT_EQ(persistPrepare(s, commit), "ok");
    EXPECT_EQ(Err(s.LoadRecoveryDecision(ctx, txid, hubKey, edgeKey)), "sixfour recovery: durable Decision is missing");
    // The Decision is missing here too, so getting the key error shows that the paired keys are
    // checked before the Decision is looked up.
    EXPECT_EQ(Err(s.LoadRecoveryDecision(ctx, txid, hubKey, H("another edge"))),
              "sixfour recovery: durable Prepare differs from the current paired keys");
    ASSERT_EQ(persistYes(s, commit), "ok");
    ASSERT_EQ(persistDecision(s, commit), "ok");
    auto r = s.LoadRecoveryDecision(ctx, txid, hubKey, edgeKey);
    ASSERT_EQ(Err(r), "ok");
    EXPECT_EQ(r->Prepare, commit.Prepare);
    EXPECT_EQ(r->PreparedYes, commit.Yes);
    EXPECT_EQ(r->Decision, commit.Decision);
    EXPECT_EQ(r->PrepareTokenSHA256, commit.PrepareToken.Hash);
    EXPECT_EQ(r->PreparedYesTokenSHA256, commit.YesToken.Hash);
    EXPECT_EQ(r->PreparedClaimsSHA256, *sixfour::CanonicalHash(*commit.Yes));
    EXPECT_EQ(r->DecisionTokenSHA256, commit.DecisionToken.Hash);
    // The hub store below seals a different Decision under the same transaction ID. Without this
    // cleanup it would meet the commit artifacts of the first round and fail with a conflict.
    for (const auto& name : Entries()) {
      if (name.find(txid) != std::string::npos) std::filesystem::remove(dir_ + "/" + name);
    }
  }

  // Without a vote: null claims and the all-zero hash.
  Store hub = Hub();
  ASSERT_EQ(persistPrepare(hub, earlyAbort), "ok");
  ASSERT_EQ(persistDecision(hub, earlyAbort), "ok");
  auto r = hub.LoadRecoveryDecision(ctx, txid, hubKey, edgeKey);
  ASSERT_EQ(Err(r), "ok");
  base::JsonWriter w;
  r->WriteJSON(w);
  const std::string& json = w.str();
  // The output is matched as text, which fixes the order of the fields and the absence of spaces.
  // The closing brace in the last pattern also pins the Decision hash as the final field.
  EXPECT_EQ(json.rfind(R"({"prepare":{"v":1,"kind":"prepare",)", 0), 0u);
  EXPECT_NE(json.find(R"(,"prepared_yes":null,"decision":{"v":1,"kind":"decision",)"), std::string::npos);
  EXPECT_NE(json.find(R"(,"prepared_yes_token_sha256":")" + std::string(sixfour::kZeroHash) +
                      R"(","prepared_claims_sha256":null,"decision_token_sha256":")" + earlyAbort.DecisionToken.Hash +
                      R"("})"),
            std::string::npos);
}

// A Prepare signed by any other key than the trusted Hub key, naming that
// key as its Hub, must not start a transaction.
TEST_F(PhaseStoreTest, SelfSignedPrepareIsRefused) {
  sixfour::testing::Pair forged;
  // Only the Hub key is swapped, so every signature in the transcript agrees with the key it
  // names. The store can refuse it only by comparing with its own trust anchor.
  forged.Hub = sixfour::testing::Seeded(0x66);
  Transcript t = BuildTranscript(forged, "commit", true);
  const std::string refused = "sixfour phase store: Prepare is not bound to this node's trusted pair keys";
  EXPECT_EQ(persistPrepare(Hub(), t), refused);
  EXPECT_EQ(persistPrepare(Edge(), t), refused);

  // On the edge the Prepare must also name this edge's own key.
  sixfour::testing::Pair otherEdge;
  otherEdge.Edge = sixfour::testing::Seeded(0x77);
  Transcript elsewhere = BuildTranscript(otherEdge, "commit", true);
  EXPECT_EQ(persistPrepare(Edge(), elsewhere), refused);
  // Store::New drops the edge key for a hub, so a hub has none to compare with. Success also shows
  // that the refused Prepare above left no artifact, which would have caused a conflict here.
  EXPECT_EQ(persistPrepare(Hub(), elsewhere), "ok");

  // A forged Prepare planted on disk does not anchor later phases either.
  Store edge = Edge();
  // PersistExact checks no signatures, which lets the test put the forged files in place directly.
  ASSERT_EQ(Err(edge.PersistExact(txid, kTokenA, t.PrepareToken.Token)), "ok");
  ASSERT_EQ(Err(edge.PersistExact(txid, kClaimsA, *sixfour::Canonical(t.Prepare))), "ok");
  EXPECT_EQ(persistYes(edge, t), "sixfour phase store: durable Prepare is required: " + refused);
  PrepareClaims planted;
  // Naming the forged key as the expected signer does not help, because the Prepare is still held
  // against the keys the store was created with.
  EXPECT_EQ(Err(edge.LoadPhase(ctx, txid, kTokenA, forged.Hub.PublicHash(), planted)), refused);
}

// Both programs dispatch their phase commands through one table lookup.
TEST(RunNamedPhase, RunsTheNamedPhaseElseNamesItUnknown) {
  using Phase = base::Result<void> (*)(const int&, std::string* const&);
  // The lambdas capture nothing, so they convert to the plain function pointers of the table.
  // Anything they need, such as the output string, comes in as an argument.
  const std::array<std::pair<std::string_view, Phase>, 2> phases = {{
      {"one", [](const int& v, std::string* const& seen) -> base::Result<void> {
         *seen = "one " + std::to_string(v);
         return {};
       }},
      {"two", [](const int& v, std::string* const& seen) -> base::Result<void> {
         *seen = "two " + std::to_string(v);
         return base::Fail(base::Error("two failed"));
       }},
  }};
  std::string seen;
  EXPECT_EQ(Err(runNamedPhase(phases, "one", "unknown phase", 7, &seen)), "ok");
  EXPECT_EQ(seen, "one 7");
  // The phase's own error comes back unchanged, and the text for unknown phases is not used once a
  // name matches.
  EXPECT_EQ(Err(runNamedPhase(phases, "two", "unknown phase", 8, &seen)), "two failed");
  EXPECT_EQ(seen, "two 8");
  seen.clear();
  EXPECT_EQ(Err(runNamedPhase(phases, "three", "hub app: unknown 6to4 cryptographic phase", 9, &seen)),
            "hub app: unknown 6to4 cryptographic phase");
  // The string was cleared before the call, so its being empty proves that no phase ran.
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace korvane::app::sixfourstate
