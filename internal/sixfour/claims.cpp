/*
 * Holds the rules and the JSON forms of the four claims records exchanged over a transaction:
 * prepare, prepared-yes, decision and acknowledgment. Each Validate judges a record by its own
 * fields, and for prepare also by the time; agreement with the records of earlier phases is not
 * tested here. ClaimsView and ClaimsSlot wrap one of the record types, or nothing, so that callers
 * can encode, hash or fill claims without naming the type. validateClaims joins the two halves:
 * the token domain decides which record type is required and which Validate runs.
 */
#include "internal/sixfour/claims.hpp"

#include "internal/base/crypto.hpp"
#include "internal/credential/envelope.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/record_fields.hpp"

namespace korvane::sixfour {

namespace {

base::Error claimFailure(std::string_view text) { return base::Error(std::string(text)); }

// Stops at the first hash that fails; an empty list passes.
bool validHashes(std::initializer_list<std::string_view> hashes) {
  for (auto h : hashes) {
    if (!validHash(h)) return false;
  }
  return true;
}

}  // namespace

// The checks shared by the prepare, prepared-yes and decision records. AckClaims::Validate repeats
// the same four in its own expression, so a change to the version or the TXID rule has to be made
// there too.
bool validCommon(std::int64_t v, std::string_view txid, std::string_view bindingHash, std::string_view specHash) {
  return v == 1 && validTXID(txid) && validHash(bindingHash) && validHash(specHash);
}

// Trusts none of the copied fields: the embedded spec is hashed again and compared with
// TunnelSpecSHA256, and the pair ID and binding hash, which are stored both in the claims and in
// the spec, must agree. Changing one copy alone makes the claims invalid.
base::Result<void> PrepareClaims::Validate(Time now) const {
  auto specHash = Spec.Hash();
  // The order of the terms matters. specHash.has_value() must stand before *specHash, since a
  // failed hash has no value to compare. Likewise IssuedAt > 0 and IssuedAt < ExpiresAt come
  // before the subtraction, which then has two positive operands and cannot overflow.
  bool ok = validCommon(V, TXID, PairBindingSHA256, TunnelSpecSHA256) && Kind == "prepare" && specHash.has_value() &&
            Spec.Validate().has_value() && *specHash == TunnelSpecSHA256 && validPairID(PairID) &&
            PairID == Spec.PairID && Spec.PairBindingSHA256 == PairBindingSHA256 &&
            validHashes({HubKeyHash, EdgeKeyHash, IranConfigSHA256, IranPlanSHA256, IranPendingReceiptSHA256}) &&
            IssuedAt > 0 && IssuedAt < ExpiresAt && ExpiresAt - IssuedAt <= kMaxPrepareLifetimeSeconds;
  if (!ok) return base::Fail(claimFailure("6to4 prepare claims are invalid"));
  // Both ends of the window are inclusive. With IssuedAt 1000 and ExpiresAt 1300, the claims are
  // accepted for t from 970 to 1330 and refused at 969 and 1331. This error is kept apart from the
  // one above, so a well-formed but stale token can be told from a malformed one.
  const std::int64_t t = UnixSeconds(now);
  // Issued at most 30 s in the checker's future, expired at most 30 s ago.
  if (IsZeroTime(now) || t + kClockSkewSeconds < IssuedAt || ExpiresAt < t - kClockSkewSeconds) {
    return base::Fail(claimFailure("6to4 prepare token is not currently valid"));
  }
  return {};
}

// Takes no clock: PreparedAt must be positive, but whether the vote fell within the life of its
// Prepare has to be checked by the caller, as BuildPreparedYes does through
// ValidatePreparedYesTranscript.
base::Result<void> PreparedYesClaims::Validate() const {
  bool ok = validCommon(V, TXID, PairBindingSHA256, TunnelSpecSHA256) && Kind == "prepared_yes" && Vote == "yes" &&
            PreparedAt > 0 &&
            validHashes({PrepareTokenSHA256, HubKeyHash, EdgeKeyHash, IranPlanSHA256, IranPendingReceiptSHA256,
                         ForeignConfigSHA256, ForeignPlanSHA256, ForeignPendingReceiptSHA256});
  if (!ok) return base::Fail(claimFailure("6to4 prepared-yes claims are invalid"));
  return {};
}

// Checks the fields common to both decisions first, then the foreign ones according to the
// decision. PreparedYesTokenSHA256 gets the looser hashText here because an abort made before any
// vote carries kZeroHash in it.
base::Result<void> DecisionClaims::Validate() const {
  bool ok = validCommon(V, TXID, PairBindingSHA256, TunnelSpecSHA256) && Kind == "decision" &&
            validHash(PrepareTokenSHA256) && hashText(PreparedYesTokenSHA256) && validHash(IranPlanSHA256) &&
            validHash(IranPendingReceiptSHA256) && DecisionSeq == 1 && DecidedAt > 0 && validReasonCode(ReasonCode);
  if (!ok) return base::Fail(claimFailure("6to4 decision claims are invalid"));
  if (Decision == kDecisionCommit) {
    // The common check leaves kZeroHash to this branch: a commit has to name the vote it rests on,
    // whereas an abort may go without one.
    if (PreparedYesTokenSHA256 == kZeroHash) {
      return base::Fail(claimFailure("6to4 commit decision requires the exact prepared-yes token"));
    }
    if (!validHash(ForeignPlanSHA256) || !validHash(ForeignPendingReceiptSHA256)) {
      return base::Fail(claimFailure("6to4 commit decision requires exact foreign predecessors"));
    }
    return {};
  }
  if (Decision == kDecisionAbort) {
    // An abort can come before or after the vote, so these fields may hold kZeroHash or real
    // hashes, and hashText is used where the commit branch asks for validHash.
    if (!hashText(ForeignPlanSHA256) || !hashText(ForeignPendingReceiptSHA256)) {
      return base::Fail(claimFailure("6to4 abort decision foreign predecessors are invalid"));
    }
    return {};
  }
  // Reached by any other decision text, the empty one included.
  return base::Fail(claimFailure("6to4 decision is invalid"));
}

// The decision is limited to commit or abort before the outcome is looked at, which lets the test
// below treat everything that is not a commit as an abort.
base::Result<void> AckClaims::Validate() const {
  bool ok = V == 1 && Kind == "ack" && validTXID(TXID) && validHash(DecisionTokenSHA256) &&
            validHash(ForeignFinalReceiptSHA256) && AckedAt > 0 && validHash(PairBindingSHA256) &&
            validHash(TunnelSpecSHA256) && (Decision == kDecisionCommit || Decision == kDecisionAbort);
  if (!ok) return base::Fail(claimFailure("6to4 acknowledgment claims are invalid"));
  // Each decision has two permitted outcomes. A commit reported with kOutcomeAbortClean, for
  // example, is well formed in every field and still refused here.
  bool matches = Decision == kDecisionCommit
                     ? (Outcome == kOutcomeCommitActive || Outcome == kOutcomeCommitRecordedInactive)
                     : (Outcome == kOutcomeAbortClean || Outcome == kOutcomeAbortRestored);
  if (!matches) return base::Fail(claimFailure("6to4 acknowledgment outcome does not match its decision"));
  return {};
}

// The order of these calls fixes the canonical bytes and so the hash of the claims. Reordering or
// renaming a key changes the hash of existing records and makes their stored bytes undecodable.
void PrepareClaims::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("kind").String(Kind);
  w.Key("txid").String(TXID);
  w.Key("tunnel_spec");
  // The spec writes itself as the value of the key just above, so nothing may be written between
  // the two.
  Spec.WriteJSON(w);
  w.Key("tunnel_spec_sha256").String(TunnelSpecSHA256);
  w.Key("pair_id").String(PairID);
  w.Key("pair_binding_sha256").String(PairBindingSHA256);
  w.Key("hub_key_hash").String(HubKeyHash);
  w.Key("edge_key_hash").String(EdgeKeyHash);
  w.Key("iran_config_sha256").String(IranConfigSHA256);
  w.Key("iran_plan_sha256").String(IranPlanSHA256);
  w.Key("iran_pending_receipt_sha256").String(IranPendingReceiptSHA256);
  w.Key("issued_at").Int(IssuedAt);
  w.Key("expires_at").Int(ExpiresAt);
  w.EndObject();
}

// Checks names and types alone. A wrong kind or a bad hash is read without complaint and is left
// for Validate, so decoded claims must not be used before that has run.
base::Result<PrepareClaims> PrepareClaims::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<PrepareClaims>(v, [](FieldReader& r, PrepareClaims& c) {
    r.Int("v", c.V)
        .Text("kind", c.Kind)
        .Text("txid", c.TXID)
        .Nested("tunnel_spec", c.Spec)
        .Text("tunnel_spec_sha256", c.TunnelSpecSHA256)
        .Text("pair_id", c.PairID)
        .Text("pair_binding_sha256", c.PairBindingSHA256)
        .Text("hub_key_hash", c.HubKeyHash)
        .Text("edge_key_hash", c.EdgeKeyHash)
        .Text("iran_config_sha256", c.IranConfigSHA256)
        .Text("iran_plan_sha256", c.IranPlanSHA256)
        .Text("iran_pending_receipt_sha256", c.IranPendingReceiptSHA256)
        .Int("issued_at", c.IssuedAt)
        .Int("expires_at", c.ExpiresAt);
  });
}

// Carries both sides' hashes: the Iran plan and receipt repeated from the Prepare, and the foreign
// config, plan and receipt added by the vote.
void PreparedYesClaims::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("kind").String(Kind);
  w.Key("txid").String(TXID);
  w.Key("prepare_token_sha256").String(PrepareTokenSHA256);
  w.Key("pair_binding_sha256").String(PairBindingSHA256);
  w.Key("tunnel_spec_sha256").String(TunnelSpecSHA256);
  w.Key("hub_key_hash").String(HubKeyHash);
  w.Key("edge_key_hash").String(EdgeKeyHash);
  w.Key("iran_plan_sha256").String(IranPlanSHA256);
  w.Key("iran_pending_receipt_sha256").String(IranPendingReceiptSHA256);
  w.Key("foreign_config_sha256").String(ForeignConfigSHA256);
  w.Key("foreign_plan_sha256").String(ForeignPlanSHA256);
  w.Key("foreign_pending_receipt_sha256").String(ForeignPendingReceiptSHA256);
  w.Key("vote").String(Vote);
  w.Key("prepared_at").Int(PreparedAt);
  w.EndObject();
}

base::Result<PreparedYesClaims> PreparedYesClaims::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<PreparedYesClaims>(v, [](FieldReader& r, PreparedYesClaims& c) {
    r.Int("v", c.V)
        .Text("kind", c.Kind)
        .Text("txid", c.TXID)
        .Text("prepare_token_sha256", c.PrepareTokenSHA256)
        .Text("pair_binding_sha256", c.PairBindingSHA256)
        .Text("tunnel_spec_sha256", c.TunnelSpecSHA256)
        .Text("hub_key_hash", c.HubKeyHash)
        .Text("edge_key_hash", c.EdgeKeyHash)
        .Text("iran_plan_sha256", c.IranPlanSHA256)
        .Text("iran_pending_receipt_sha256", c.IranPendingReceiptSHA256)
        .Text("foreign_config_sha256", c.ForeignConfigSHA256)
        .Text("foreign_plan_sha256", c.ForeignPlanSHA256)
        .Text("foreign_pending_receipt_sha256", c.ForeignPendingReceiptSHA256)
        .Text("vote", c.Vote)
        .Int("prepared_at", c.PreparedAt);
  });
}

// Iran and foreign members alternate, plan with plan and receipt with receipt, unlike the order in
// which BuildDecision fills the fields. The order written here is the one that counts for the
// hash.
void DecisionClaims::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("kind").String(Kind);
  w.Key("txid").String(TXID);
  w.Key("prepare_token_sha256").String(PrepareTokenSHA256);
  w.Key("prepared_yes_token_sha256").String(PreparedYesTokenSHA256);
  w.Key("pair_binding_sha256").String(PairBindingSHA256);
  w.Key("tunnel_spec_sha256").String(TunnelSpecSHA256);
  w.Key("iran_plan_sha256").String(IranPlanSHA256);
  w.Key("foreign_plan_sha256").String(ForeignPlanSHA256);
  w.Key("iran_pending_receipt_sha256").String(IranPendingReceiptSHA256);
  w.Key("foreign_pending_receipt_sha256").String(ForeignPendingReceiptSHA256);
  w.Key("decision").String(Decision);
  w.Key("decision_seq").Int(DecisionSeq);
  w.Key("decided_at").Int(DecidedAt);
  w.Key("reason_code").String(ReasonCode);
  w.EndObject();
}

base::Result<DecisionClaims> DecisionClaims::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<DecisionClaims>(v, [](FieldReader& r, DecisionClaims& c) {
    r.Int("v", c.V)
        .Text("kind", c.Kind)
        .Text("txid", c.TXID)
        .Text("prepare_token_sha256", c.PrepareTokenSHA256)
        .Text("prepared_yes_token_sha256", c.PreparedYesTokenSHA256)
        .Text("pair_binding_sha256", c.PairBindingSHA256)
        .Text("tunnel_spec_sha256", c.TunnelSpecSHA256)
        .Text("iran_plan_sha256", c.IranPlanSHA256)
        .Text("foreign_plan_sha256", c.ForeignPlanSHA256)
        .Text("iran_pending_receipt_sha256", c.IranPendingReceiptSHA256)
        .Text("foreign_pending_receipt_sha256", c.ForeignPendingReceiptSHA256)
        .Text("decision", c.Decision)
        .Int("decision_seq", c.DecisionSeq)
        .Int("decided_at", c.DecidedAt)
        .Text("reason_code", c.ReasonCode);
  });
}

// Names the decision token but not the Prepare token; the link back to the Prepare runs through
// the TXID, the binding hash and the spec hash.
void AckClaims::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("kind").String(Kind);
  w.Key("txid").String(TXID);
  w.Key("decision_token_sha256").String(DecisionTokenSHA256);
  w.Key("pair_binding_sha256").String(PairBindingSHA256);
  w.Key("tunnel_spec_sha256").String(TunnelSpecSHA256);
  w.Key("decision").String(Decision);
  w.Key("outcome").String(Outcome);
  w.Key("foreign_final_receipt_sha256").String(ForeignFinalReceiptSHA256);
  w.Key("acked_at").Int(AckedAt);
  w.EndObject();
}

base::Result<AckClaims> AckClaims::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<AckClaims>(v, [](FieldReader& r, AckClaims& c) {
    r.Int("v", c.V)
        .Text("kind", c.Kind)
        .Text("txid", c.TXID)
        .Text("decision_token_sha256", c.DecisionTokenSHA256)
        .Text("pair_binding_sha256", c.PairBindingSHA256)
        .Text("tunnel_spec_sha256", c.TunnelSpecSHA256)
        .Text("decision", c.Decision)
        .Text("outcome", c.Outcome)
        .Text("foreign_final_receipt_sha256", c.ForeignFinalReceiptSHA256)
        .Int("acked_at", c.AckedAt);
  });
}

// Dispatches on the record type held. An empty view hands CanonicalOf an empty function, so it
// fails with the ordinary encoding error instead of needing one of its own.
base::Result<std::string> ClaimsView::Canonical() const {
  return std::visit(
      [](auto p) -> base::Result<std::string> {
        if constexpr (std::is_same_v<decltype(p), std::monostate>) {
          return CanonicalOf(nullptr);
        } else {
          // The namespace must be spelled out: inside this class a bare Canonical finds the member
          // function and hides the template.
          return sixfour::Canonical(*p);
        }
      },
      v_);
}

base::Result<std::string> ClaimsView::CanonicalHash() const {
  auto bytes = Canonical();
  if (!bytes) return base::Fail(bytes.error());
  return base::Sha256Hex(*bytes);
}

// Lets claims that were just decoded into the slot be encoded or validated without the caller
// knowing their type. An empty slot gives an empty view, whose Canonical fails.
ClaimsView ClaimsSlot::view() const {
  return std::visit(
      [](auto p) -> ClaimsView {
        if constexpr (std::is_same_v<decltype(p), std::monostate>) {
          return ClaimsView();
        } else {
          return ClaimsView(*p);
        }
      },
      v_);
}

// Const because the slot itself does not change; the record it points to does.
base::Result<void> ClaimsSlot::ReadJSON(const nlohmann::ordered_json& v) const {
  return std::visit(
      [&v](auto p) -> base::Result<void> {
        if constexpr (std::is_same_v<decltype(p), std::monostate>) {
          return base::Fail(base::Error("no destination record"));
        } else {
          // The record type is recovered from the pointer type held in the slot. Decoding goes
          // into a separate value that is moved over at the end, so a failed read leaves the
          // destination as it was.
          auto decoded = std::remove_pointer_t<decltype(p)>::ReadJSON(v);
          if (!decoded) return base::Fail(decoded.error());
          *p = std::move(*decoded);
          return {};
        }
      },
      v_);
}

// Both the domain and the record type have to match: prepare claims offered under the decision
// domain are refused before any field is looked at. The time matters for the prepare domain alone.
// A new kind of claims needs a branch here, or its domain ends in the final error.
base::Result<void> validateClaims(std::string_view domain, ClaimsView claims, Time now) {
  if (domain == credential::kDomainSixFourAck) {
    const auto* c = claims.get<AckClaims>();
    if (c == nullptr) return base::Fail(claimFailure("6to4 acknowledgment claims type is invalid"));
    return c->Validate();
  }
  if (domain == credential::kDomainSixFourPrepare) {
    const auto* c = claims.get<PrepareClaims>();
    if (c == nullptr) return base::Fail(claimFailure("6to4 prepare claims type is invalid"));
    return c->Validate(now);
  }
  if (domain == credential::kDomainSixFourDecision) {
    const auto* c = claims.get<DecisionClaims>();
    if (c == nullptr) return base::Fail(claimFailure("6to4 decision claims type is invalid"));
    return c->Validate();
  }
  if (domain == credential::kDomainSixFourPreparedYes) {
    const auto* c = claims.get<PreparedYesClaims>();
    if (c == nullptr) return base::Fail(claimFailure("6to4 prepared-yes claims type is invalid"));
    return c->Validate();
  }
  return base::Fail(claimFailure("6to4 token domain is invalid"));
}

}  // namespace korvane::sixfour
