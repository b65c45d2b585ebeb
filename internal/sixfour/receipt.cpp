/*
 * Checks, writes and decodes the foreign side's final receipt, and turns it into the claims of an
 * Ack. DecodeFinalReceipt accepts only the exact bytes that the canonical writer gives plus one
 * newline, and returns the record with the hash of the whole file. BuildAckFromFinalReceipt takes
 * such a record and hash, ties them to the Decision and any vote, and only then fills in the Ack.
 */
#include "internal/sixfour/receipt.hpp"

#include <algorithm>

#include "internal/base/crypto.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/record_fields.hpp"
#include "internal/sixfour/transcript.hpp"

namespace korvane::sixfour {

namespace {

base::Error receiptFailure(std::string_view text) { return base::Error(std::string(text)); }

// The match is exact, so a word in another letter case is refused.
bool outcomeWord(std::string_view o) {
  return o == kOutcomeCommitActive || o == kOutcomeCommitRecordedInactive || o == kOutcomeAbortClean ||
         o == kOutcomeAbortRestored;
}

}  // namespace

// The vote's hash has a check of its own because an early ABORT has no vote and carries the
// all-zero hash there. Whether the outcome suits the Decision is left to BuildAckFromFinalReceipt.
base::Result<void> FinalReceipt::Validate() const {
  if (SchemaVersion != 1 || !validTXID(CoordTXID) || !validHash(DecisionTokenSHA256) ||
      !validHash(PairBindingSHA256) || !validHash(PlanSHA256) || !validHash(TunnelSpecSHA256) ||
      !hashText(PreparedYesTokenSHA256) || !outcomeWord(Outcome)) {
    return base::Fail(receiptFailure("6to4 final receipt fields are invalid"));
  }
  return {};
}

// The keys go out in alphabetical order. That order is part of the format: changing it would
// change the receipt's hash and make DecodeFinalReceipt refuse files written before.
void FinalReceipt::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("coord_txid").String(CoordTXID);
  w.Key("decision_token_sha256").String(DecisionTokenSHA256);
  w.Key("outcome").String(Outcome);
  w.Key("pair_binding_sha256").String(PairBindingSHA256);
  w.Key("plan_sha256").String(PlanSHA256);
  w.Key("prepared_yes_token_sha256").String(PreparedYesTokenSHA256);
  w.Key("schema_version").Int(SchemaVersion);
  w.Key("tunnel_spec_sha256").String(TunnelSpecSHA256);
  w.EndObject();
}

base::Result<FinalReceipt> FinalReceipt::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<FinalReceipt>(v, [](FieldReader& r, FinalReceipt& f) {
    r.Text("coord_txid", f.CoordTXID)
        .Text("decision_token_sha256", f.DecisionTokenSHA256)
        .Text("outcome", f.Outcome)
        .Text("pair_binding_sha256", f.PairBindingSHA256)
        .Text("plan_sha256", f.PlanSHA256)
        .Text("prepared_yes_token_sha256", f.PreparedYesTokenSHA256)
        .Int("schema_version", f.SchemaVersion)
        .Text("tunnel_spec_sha256", f.TunnelSpecSHA256);
  });
}

base::Result<DecodedReceipt> DecodeFinalReceipt(std::string_view file) {
  // The size test comes first, so back() is never called on an empty file. One newline in total,
  // and that one last, means a single line; a lone newline fails the minimum of two bytes.
  if (file.size() < 2 || file.size() > kMaxFinalReceiptBytes || file.back() != '\n' ||
      std::count(file.begin(), file.end(), '\n') != 1) {
    return base::Fail(receiptFailure("6to4 final receipt is not one bounded canonical JSON line"));
  }
  const std::string_view line = file.substr(0, file.size() - 1);
  auto parsed = base::ParseLeadingJSON(line);
  if (!parsed) return base::Fail(base::WrapPrefix("decode 6to4 final receipt", parsed.error()));
  auto receipt = FinalReceipt::ReadJSON(parsed->value);
  if (!receipt) return base::Fail(base::WrapPrefix("decode 6to4 final receipt", receipt.error()));
  // Tested after the record is read, so a file that also has bad fields reports those first.
  if (parsed->rest != base::LeadingJSON::Rest::None) {
    return base::Fail(receiptFailure("6to4 final receipt has trailing data"));
  }
  // Encoding the record again and comparing refuses the same content with other spacing or key
  // order. The hash depends on the bytes, so a given receipt has just one accepted text.
  auto canonical = Canonical(*receipt);
  if (!canonical || *canonical != line) return base::Fail(receiptFailure("6to4 final receipt is not canonical"));
  if (auto ok = receipt->Validate(); !ok) return base::Fail(ok.error());
  // The hash is of the file with its newline, not of the line parsed above.
  return DecodedReceipt{std::move(*receipt), base::Sha256Hex(file)};
}

base::Result<AckClaims> BuildAckFromFinalReceipt(const FinalReceipt& receipt, std::string_view receiptHash,
                                                 const DecisionClaims& decision, std::string_view decisionTokenHash,
                                                 Time ackedAt, const std::optional<PreparedYesClaims>& preparedYes,
                                                 std::string_view preparedYesTokenHash) {
  // The inputs are checked on their own first, so the comparisons below work on well-formed
  // values.
  if (!receipt.Validate() || !validHash(receiptHash) || IsZeroTime(ackedAt)) {
    return base::Fail(receiptFailure("6to4 final receipt cannot authorize an acknowledgment"));
  }
  if (!decision.Validate() || !validHash(decisionTokenHash)) {
    return base::Fail(receiptFailure("6to4 final receipt predecessor Decision is invalid"));
  }
  // The Decision doesn't contain the hash of its own token, so the caller's decisionTokenHash is
  // what ties the receipt to that signed Decision.
  if (receipt.CoordTXID != decision.TXID || receipt.DecisionTokenSHA256 != decisionTokenHash ||
      receipt.PairBindingSHA256 != decision.PairBindingSHA256 ||
      receipt.TunnelSpecSHA256 != decision.TunnelSpecSHA256 ||
      receipt.PreparedYesTokenSHA256 != decision.PreparedYesTokenSHA256) {
    return base::Fail(receiptFailure("6to4 final receipt does not match the signed Decision transcript"));
  }
  if (decision.Decision == kDecisionCommit) {
    if (receipt.Outcome != kOutcomeCommitActive && receipt.Outcome != kOutcomeCommitRecordedInactive) {
      return base::Fail(receiptFailure("6to4 final receipt outcome conflicts with COMMIT"));
    }
    // A committed Decision names the foreign plan itself, so the vote isn't needed for this
    // comparison.
    if (receipt.PlanSHA256 != decision.ForeignPlanSHA256) {
      return base::Fail(receiptFailure("6to4 final receipt plan does not match the committed foreign plan"));
    }
  } else {
    if (receipt.Outcome != kOutcomeAbortClean && receipt.Outcome != kOutcomeAbortRestored) {
      return base::Fail(receiptFailure("6to4 final receipt outcome conflicts with ABORT"));
    }
    // An ABORT without a vote has no prepared plan to compare, so the receipt's plan is not
    // matched here. With a vote, the vote must be valid before its plan is compared.
    if (preparedYes && (!preparedYes->Validate() || !validHash(preparedYesTokenHash) ||
                        receipt.PlanSHA256 != preparedYes->ForeignPlanSHA256)) {
      return base::Fail(receiptFailure("6to4 ABORT receipt does not match the durable foreign prepared plan"));
    }
  }
  AckClaims ack;
  ack.V = 1;
  ack.Kind = "ack";
  ack.TXID = decision.TXID;
  ack.DecisionTokenSHA256 = decisionTokenHash;
  ack.PairBindingSHA256 = decision.PairBindingSHA256;
  ack.TunnelSpecSHA256 = decision.TunnelSpecSHA256;
  ack.Decision = decision.Decision;
  // Taken from the receipt, as the Decision says only commit or abort and not how it ended: a
  // commit may be commit_active or commit_recorded_inactive.
  ack.Outcome = receipt.Outcome;
  ack.ForeignFinalReceiptSHA256 = receiptHash;
  ack.AckedAt = UnixSeconds(ackedAt);
  // The finished Ack goes through the transcript check as well, so an Ack it refuses is never
  // returned.
  if (auto ok = ValidateAckTranscript(decisionTokenHash, decision, ack); !ok) return base::Fail(ok.error());
  return ack;
}

}  // namespace korvane::sixfour
