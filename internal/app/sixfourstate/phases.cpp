// Phase persistence, replay and the recovery decision.
#include <array>
#include <optional>

#include "internal/app/sixfourstate/journal.hpp"
#include "internal/app/sixfourstate/store.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/receipt.hpp"
#include "internal/sixfour/token.hpp"
#include "internal/sixfour/transcript.hpp"

namespace korvane::app::sixfourstate {

namespace {

using sixfour::AckClaims;
using sixfour::ClaimsSlot;
using sixfour::ClaimsView;
using sixfour::DecisionClaims;
using sixfour::PrepareClaims;
using sixfour::PreparedYesClaims;

// Ties the store kind of a signed token to the domain its signature is verified under and to the
// kind its claims cache is stored as.
struct PhaseKind {
  std::string_view kind;
  std::string_view domain;
  std::string_view cache;
};

// Listed in the order the phases build on each other: Prepare, PreparedYes, Decision, Ack.
// kFinalReceipt is also read from the store but has no entry, because it is not handled as a
// signed token.
constexpr std::array<PhaseKind, 4> kPhases = {{
    {kTokenA, sixfour::kDomainPrepare, kClaimsA},
    {kTokenB, sixfour::kDomainPreparedYes, kClaimsB},
    {kTokenC, sixfour::kDomainDecision, kClaimsC},
    {kTokenD, sixfour::kDomainAck, kClaimsD},
}};

// The pointer leads into the constant table and stays valid for the whole run. Null means the kind
// is not a signed phase, which callers must test before using it.
const PhaseKind* phaseOf(std::string_view kind) {
  for (const auto& p : kPhases) {
    if (p.kind == kind) return &p;
  }
  return nullptr;
}

base::Error notSigned() { return base::Error("sixfour phase store: kind is not a signed phase"); }

// The durable PreparedYes of a transaction, when one is stored.
struct Vote {
  // Empty claims go together with kZeroHash, and both are replaced together. This is how "no vote"
  // is passed to the transcript checks.
  std::optional<PreparedYesClaims> claims;
  std::string hash{sixfour::kZeroHash};
};

}  // namespace

// Absent parts are written as null instead of being left out, so the keys and their order do not
// change. Without a vote, prepared_yes_token_sha256 is still a string, the zero hash.
void RecoveryDecision::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("prepare");
  Prepare.WriteJSON(w);
  w.Key("prepared_yes");
  if (PreparedYes) {
    PreparedYes->WriteJSON(w);
  } else {
    w.Null();
  }
  w.Key("decision");
  Decision.WriteJSON(w);
  w.Key("prepare_token_sha256").String(PrepareTokenSHA256);
  w.Key("prepared_yes_token_sha256").String(PreparedYesTokenSHA256);
  w.Key("prepared_claims_sha256");
  if (PreparedClaimsSHA256) {
    w.String(*PreparedClaimsSHA256);
  } else {
    w.Null();
  }
  w.Key("decision_token_sha256").String(DecisionTokenSHA256);
  w.EndObject();
}

// The Hub key must match for both roles. The Edge key is compared only outside the hub role, so a
// hub store does not tie a Prepare to one Edge key here; LoadRecoveryDecision compares both keys
// itself.
base::Result<void> Store::checkAnchored(const PrepareClaims& prepare) const {
  // The Prepare starts the chain every later phase is checked against: it
  // must come from the Hub this node trusts, not from whatever key it names.
  if (prepare.HubKeyHash != anchor_.HubKeyHash || (!isHub() && prepare.EdgeKeyHash != anchor_.EdgeKeyHash)) {
    return base::Fail(base::Error("sixfour phase store: Prepare is not bound to this node's trusted pair keys"));
  }
  return {};
}

base::Result<std::string> Store::PersistPhase(const base::Context& ctx, std::string_view txid, std::string_view kind,
                                              std::string_view token, ClaimsView claims) const {
  // persistStep dereferences the result of phaseOf without a test and relies on this check.
  if (phaseOf(kind) == nullptr) return base::Fail(notSigned());
  // The path is built only to have the transaction ID and kind checked before the lock is taken;
  // the value is not used.
  if (auto path = Path(txid, kind); !path) return base::Fail(path.error());
  auto claimsHash = claims.CanonicalHash();
  if (!claimsHash) return base::Fail(claimsHash.error());
  // The lock belongs to the role, not the transaction, so phases of different transactions also
  // wait for each other. Code run inside the callback must not call PersistPhase or LoadPhase,
  // which would ask for the same lock again.
  auto persisted = withLockedJournalFiles(ctx, root_, role_, lockWait_, [&](const linuxJournalFiles&) {
    (void)sweepTemporaries(root_, role_);
    return persistStep(txid, kind, token, claims);
  });
  if (!persisted) return base::Fail(persisted.error());
  return claimsHash;
}

// Loads the durable Prepare, checks the claims against the earlier phases in the branch for their
// type, verifies the token, and only then stores it with its cache. Reading an earlier phase may
// still write that phase's missing cache, so the journal lock must be held throughout.
base::Result<void> Store::persistStep(std::string_view txid, std::string_view kind, std::string_view token,
                                      ClaimsView claims) const {
  const PhaseKind& phase = *phaseOf(kind);
  PrepareClaims prepare;
  std::string prepareHash;
  // A Prepare has nothing before it. For the other kinds readPhase has verified the stored Prepare
  // against the anchor's Hub key, which is why its key hashes can name the signers below.
  if (kind != kTokenA) {
    auto h = readPhase(txid, kTokenA, prepare);
    if (!h) return base::Fail(base::WrapPrefix("sixfour phase store: durable Prepare is required", h.error()));
    prepareHash = *h;
  }
  // The durable PreparedYes, for the Decision and Ack checks.
  auto loadVote = [&]() -> base::Result<Vote> {
    // Looking first separates a vote that is absent, which is a valid state, from one that is
    // stored but fails its checks, which is an error.
    auto stored = LoadOptional(txid, kTokenB);
    if (!stored) return base::Fail(stored.error());
    Vote vote;
    if (!*stored) return vote;
    PreparedYesClaims yes;
    auto h = readPhase(txid, kTokenB, yes);
    if (!h) return base::Fail(h.error());
    vote.claims = std::move(yes);
    vote.hash = *h;
    return vote;
  };
  auto conflict = [] { return base::Fail(ErrPhaseArtifactConflict); };

  // Each branch sets this from the anchor or the durable Prepare, not from the claims being
  // stored: the Hub key for Prepare and Decision, the Edge key for PreparedYes and Ack.
  std::string expectedSigner;
  if (const auto* c = claims.get<PrepareClaims>()) {
    // Kind and claims type are separate arguments, so they are checked to name the same phase, and
    // the claims must carry the transaction they are filed under.
    if (kind != kTokenA || c->TXID != txid) return conflict();
    if (auto ok = checkAnchored(*c); !ok) return ok;
    expectedSigner = anchor_.HubKeyHash;
  } else if (const auto* c = claims.get<PreparedYesClaims>()) {
    if (kind != kTokenB || c->TXID != txid) return conflict();
    if (auto ok = sixfour::ValidatePreparedYesReplay(prepareHash, prepare, *c); !ok) return ok;
    auto decisionStored = LoadOptional(txid, kTokenC);
    if (!decisionStored) return base::Fail(decisionStored.error());
    // A vote may arrive after the Decision. The hub accepts it only if the Decision names the hash
    // of this very token, so storing the same vote again passes and a different one is refused.
    // The edge may store it either way.
    if (*decisionStored) {
      DecisionClaims decision;
      if (auto h = readPhase(txid, kTokenC, decision); !h) return base::Fail(h.error());
      // The hub never holds a Decision that ignores a vote it holds.
      if (isHub() && decision.PreparedYesTokenSHA256 != bytesHash(token)) {
        return base::Fail(base::Error("sixfour phase store: decision already sealed without this PreparedYes"));
      }
    }
    expectedSigner = prepare.EdgeKeyHash;
  } else if (const auto* c = claims.get<DecisionClaims>()) {
    if (kind != kTokenC || c->TXID != txid) return conflict();
    auto vote = loadVote();
    if (!vote) return base::Fail(vote.error());
    // Without a stored vote this test is skipped, and the transcript check below gets empty claims
    // with kZeroHash.
    if (isHub() && vote->claims && c->PreparedYesTokenSHA256 != vote->hash) {
      return base::Fail(base::Error("sixfour phase store: Hub decision omitted its durable PreparedYes"));
    }
    if (auto ok = sixfour::ValidateDecisionTranscript(prepareHash, vote->claims, vote->hash, prepare, *c); !ok) {
      return ok;
    }
    expectedSigner = prepare.HubKeyHash;
  } else if (const auto* c = claims.get<AckClaims>()) {
    if (kind != kTokenD || c->TXID != txid) return conflict();
    DecisionClaims decision;
    auto decisionHash = readPhase(txid, kTokenC, decision);
    if (!decisionHash) return base::Fail(decisionHash.error());
    if (auto ok = sixfour::ValidateAckTranscript(*decisionHash, decision, *c); !ok) return ok;
    if (!isHub()) {
      // The edge acknowledges only what its helper durably reported.
      auto receiptFile = LoadExact(txid, kFinalReceipt);
      if (!receiptFile) return base::Fail(receiptFile.error());
      auto receipt = sixfour::DecodeFinalReceipt(*receiptFile);
      // Hash and outcome tie the Ack to this receipt; transaction ID and Decision hash tie the
      // receipt to this transaction. A receipt made for another Decision token therefore fails
      // even if its outcome is the same.
      if (!receipt || receipt->Hash != c->ForeignFinalReceiptSHA256 || receipt->Receipt.Outcome != c->Outcome ||
          receipt->Receipt.CoordTXID != txid || receipt->Receipt.DecisionTokenSHA256 != *decisionHash) {
        return base::Fail(base::Error("sixfour phase store: ACK lacks its exact durable helper receipt"));
      }
      auto vote = loadVote();
      if (!vote) return base::Fail(vote.error());
      // The Ack is built again at its own AckedAt, so the current time cannot cause a difference
      // and any mismatch lies in the content.
      auto rebuilt = sixfour::BuildAckFromFinalReceipt(receipt->Receipt, receipt->Hash, decision, *decisionHash,
                                                       sixfour::FromUnix(c->AckedAt), vote->claims, vote->hash);
      if (!rebuilt || !(*rebuilt == *c)) {
        return base::Fail(base::Error("sixfour phase store: ACK receipt conflicts with its signed transaction"));
      }
    }
    expectedSigner = prepare.EdgeKeyHash;
  } else {
    return base::Fail(base::Error("sixfour phase store: unsupported phase claims"));
  }

  // The token must carry exactly these claims, signed by the expected key.
  std::optional<std::string> verifiedCanonical;
  // The record starts empty and is filled from the token, so the comparison below sets the signed
  // content against the caller's claims. If its encoding fails, verifiedCanonical stays empty and
  // counts as a mismatch.
  auto verify = [&](auto record) -> base::Result<void> {
    auto h = sixfour::VerifyReplayAndHash(token, phase.domain, expectedSigner, record);
    if (!h) return base::Fail(h.error());
    auto bytes = sixfour::Canonical(record);
    if (bytes) verifiedCanonical = std::move(*bytes);
    return {};
  };
  // The last arm can only be an Ack, because claims of any other type have already returned above.
  base::Result<void> verified = claims.get<PrepareClaims>()       ? verify(PrepareClaims{})
                                : claims.get<PreparedYesClaims>() ? verify(PreparedYesClaims{})
                                : claims.get<DecisionClaims>()    ? verify(DecisionClaims{})
                                                                  : verify(AckClaims{});
  if (!verified) return verified;
  auto given = claims.Canonical();
  if (!given) return base::Fail(given.error());
  if (!verifiedCanonical || *verifiedCanonical != *given) {
    return base::Fail(base::Error("sixfour phase store: supplied claims differ from signed token"));
  }
  // The token goes first: readPhase can rebuild a missing cache from it, while a cache alone
  // proves nothing. LoadPhase sends tokens already stored through here again, so PersistExact has
  // to accept identical bytes.
  if (auto p = PersistExact(txid, kind, token); !p) return base::Fail(p.error());
  if (auto p = PersistExact(txid, phase.cache, *given); !p) return base::Fail(p.error());
  return {};
}

// Fills `destination` from the cache if there is one, then again from the verified token, and
// requires both to agree. The result is the hash of the token bytes, not of the claims.
// `destination` must be of the record type that belongs to `kind`.
base::Result<std::string> Store::readPhase(std::string_view txid, std::string_view kind,
                                           ClaimsSlot destination) const {
  const PhaseKind* phase = phaseOf(kind);
  if (phase == nullptr) return base::Fail(notSigned());
  auto token = LoadExact(txid, kind);
  if (!token) return base::Fail(token.error());
  // A crash between a token and its cache leaves the token alone; the cache
  // is then rebuilt below from the verified token.
  auto cache = LoadOptional(txid, phase->cache);
  if (!cache) return base::Fail(cache.error());
  if (*cache) {
    // The slot hides the record type, so the decoder gets one callback to fill it and one to write
    // it back in canonical form.
    if (auto ok = sixfour::DecodeCanonicalWith(
            **cache, [&destination](const nlohmann::ordered_json& v) { return destination.ReadJSON(v); },
            [&destination](base::JsonWriter& w) {
              auto bytes = destination.view().Canonical();
              if (bytes) w.Raw(*bytes);
            });
        !ok) {
      return base::Fail(ok.error());
    }
  }

  // Each record names its transaction, and a Prepare must come from the
  // trusted Hub; checked on the cache when there is one, else on the token.
  auto checkRecord = [&]() -> base::Result<void> {
    std::string_view recordTXID;
    if (const auto* p = destination.get<PrepareClaims>()) {
      recordTXID = p->TXID;
      if (auto ok = checkAnchored(*p); !ok) return ok;
    } else if (const auto* y = destination.get<PreparedYesClaims>()) {
      recordTXID = y->TXID;
    } else if (const auto* d = destination.get<DecisionClaims>()) {
      recordTXID = d->TXID;
    } else if (const auto* a = destination.get<AckClaims>()) {
      recordTXID = a->TXID;
    }
    if (recordTXID != txid) return base::Fail(ErrPhaseArtifactConflict);
    return {};
  };
  if (*cache) {
    if (auto ok = checkRecord(); !ok) return base::Fail(ok.error());
  }

  // The signer comes from the trusted keys (the Prepare) or from the durable
  // Prepare (the rest), never from the record itself.
  std::string signer;
  if (destination.get<PrepareClaims>() != nullptr) {
    signer = anchor_.HubKeyHash;
  } else if (destination.get<PreparedYesClaims>() != nullptr || destination.get<DecisionClaims>() != nullptr ||
             destination.get<AckClaims>() != nullptr) {
    PrepareClaims prepare;
    // The recursion is one level deep: the inner call reads a Prepare, takes the branch above and
    // needs no further phase.
    if (auto h = readPhase(txid, kTokenA, prepare); !h) return base::Fail(h.error());
    signer = kind == kTokenC ? prepare.HubKeyHash : prepare.EdgeKeyHash;
  } else {
    return base::Fail(base::Error("sixfour phase store: invalid stored phase type"));
  }

  auto hash = sixfour::VerifyReplayAndHash(*token, phase->domain, signer, destination);
  if (!hash) return base::Fail(hash.error());
  auto verified = destination.view().Canonical();
  if (*cache) {
    // The comparison is on bytes, and a record that cannot be encoded counts as different. A
    // differing cache is an error and is not overwritten.
    if (!verified || *verified != **cache) {
      return base::Fail(base::Error("sixfour phase store: claims cache differs from its signed token"));
    }
    return bytesHash(*token);
  }
  if (!verified) return base::Fail(verified.error());
  // Only the persistence step reads phases, under the journal lock, so the
  // cache is written here as the step that stored the token would have.
  if (auto ok = checkRecord(); !ok) return base::Fail(ok.error());
  if (auto p = PersistExact(txid, phase->cache, *verified); !p) return base::Fail(p.error());
  return bytesHash(*token);
}

// Verifies the stored token against the signer the caller names, then sends it through
// PersistPhase, which picks the signer from the store's own records. Both must accept it. The
// first read runs without the journal lock, which is taken only once a token is found.
base::Result<LoadedPhase> Store::LoadPhase(const base::Context& ctx, std::string_view txid, std::string_view kind,
                                           std::string_view expectedSigner, ClaimsSlot destination) const {
  const PhaseKind* phase = phaseOf(kind);
  if (phase == nullptr) return base::Fail(notSigned());
  auto token = LoadOptional(txid, kind);
  if (!token) return base::Fail(token.error());
  // A missing token is not an error here. LoadRecoveryDecision rejects it for Prepare and Decision
  // but goes on without a PreparedYes.
  if (!*token) return LoadedPhase{};
  auto hash = sixfour::VerifyReplayAndHash(**token, phase->domain, expectedSigner, destination);
  if (!hash) return base::Fail(hash.error());
  if (destination.empty()) return base::Fail(base::Error("sixfour phase store: invalid destination"));
  // Re-runs every persistence check, and writes the claims cache again when
  // a crash came between the token and its cache.
  if (auto ok = PersistPhase(ctx, txid, kind, **token, destination.view()); !ok) return base::Fail(ok.error());
  return LoadedPhase{true, std::move(**token), std::move(*hash)};
}

// Loads Prepare, the optional PreparedYes and the Decision in that order. Each load takes and
// releases the lock by itself, so the transcript check at the end is what ties the three together.
base::Result<RecoveryDecision> Store::LoadRecoveryDecision(const base::Context& ctx, std::string_view txid,
                                                           std::string_view hubKeyHash,
                                                           std::string_view edgeKeyHash) const {
  RecoveryDecision out;
  auto prepare = LoadPhase(ctx, txid, kTokenA, hubKeyHash, out.Prepare);
  if (!prepare) return base::Fail(prepare.error());
  if (!prepare->Found) return base::Fail(base::Error("sixfour recovery: durable Prepare is missing"));
  if (out.Prepare.HubKeyHash != hubKeyHash || out.Prepare.EdgeKeyHash != edgeKeyHash) {
    return base::Fail(base::Error("sixfour recovery: durable Prepare differs from the current paired keys"));
  }
  out.PrepareTokenSHA256 = prepare->Hash;
  out.PreparedYesTokenSHA256 = sixfour::kZeroHash;

  // Decoded into a local first, so that out.PreparedYes stays empty unless a vote was found.
  PreparedYesClaims yes;
  auto vote = LoadPhase(ctx, txid, kTokenB, edgeKeyHash, yes);
  if (!vote) return base::Fail(vote.error());
  if (vote->Found) {
    // Must come before the move below, which leaves `yes` without reliable content.
    auto claimsHash = sixfour::CanonicalHash(yes);
    if (!claimsHash) return base::Fail(claimsHash.error());
    out.PreparedYes = std::move(yes);
    out.PreparedYesTokenSHA256 = vote->Hash;
    out.PreparedClaimsSHA256 = std::move(*claimsHash);
  }

  auto decision = LoadPhase(ctx, txid, kTokenC, hubKeyHash, out.Decision);
  if (!decision) return base::Fail(decision.error());
  if (!decision->Found) return base::Fail(base::Error("sixfour recovery: durable Decision is missing"));
  // With no vote this passes an empty PreparedYes and the zero hash, the same pair persistStep
  // uses when it stores a Decision.
  if (auto ok = sixfour::ValidateDecisionTranscript(out.PrepareTokenSHA256, out.PreparedYes, out.PreparedYesTokenSHA256,
                                                    out.Prepare, out.Decision);
      !ok) {
    return base::Fail(ok.error());
  }
  out.DecisionTokenSHA256 = decision->Hash;
  return out;
}

}  // namespace korvane::app::sixfourstate
