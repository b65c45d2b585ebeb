/*
 * Encodes and decodes the three request records as JSON, and turns each request into a claims
 * record. BuildPrepare combines its request with the pair binding, while BuildPreparedYes and
 * BuildDecision copy the shared identifiers and hashes out of the Prepare claims, so later phases
 * cannot drift from the tunnel that was proposed. Each builder refuses a malformed request first,
 * then fills the claims, and returns them after the claims' own validation or a transcript check
 * has passed.
 */
#include "internal/sixfour/builders.hpp"

#include "internal/sixfour/record_fields.hpp"
#include "internal/sixfour/transcript.hpp"

namespace korvane::sixfour {

namespace {

base::Error buildFailure(std::string_view text) { return base::Error(std::string(text)); }

// Folds an empty list into an absent one, so a request with "protected_tcp":[] and one with null
// yield the same spec value. The JSON form of the request keeps the two apart, so the folding has
// to happen here. A list such as [22,443] passes through unchanged.
std::optional<std::vector<std::uint16_t>> presentOrAbsent(const std::optional<std::vector<std::uint16_t>>& ports) {
  if (!ports || ports->empty()) return std::nullopt;
  return ports;
}

}  // namespace

// The order and spelling of the keys are part of the format: DecodeCanonical encodes the filled
// record through this method and compares bytes, so moving, renaming or dropping a key makes
// previously accepted requests fail. WritePorts writes null for an absent list and [] for an empty
// one.
void PrepareRequest::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("txid").String(TXID);
  w.Key("instance").String(Instance);
  w.Key("foreign_ipv4").String(ForeignIPv4);
  w.Key("protected_tcp");
  WritePorts(w, ProtectedTCP);
  w.Key("protected_udp");
  WritePorts(w, ProtectedUDP);
  w.Key("ssh_port").Uint(SSHPort);
  w.Key("iran_config_sha256").String(IranConfigSHA256);
  w.Key("iran_plan_sha256").String(IranPlanSHA256);
  w.Key("iran_pending_receipt_sha256").String(IranPendingReceiptSHA256);
  w.Key("expires_at").Int(ExpiresAt);
  w.EndObject();
}

// Names and types must stay in step with WriteJSON. A member that is missing from the input leaves
// its default here without an error; the byte comparison in DecodeCanonicalWith is what refuses
// it, because the encoder writes the member regardless.
base::Result<PrepareRequest> PrepareRequest::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<PrepareRequest>(v, [](FieldReader& r, PrepareRequest& q) {
    r.Int("v", q.V)
        .Text("txid", q.TXID)
        .Text("instance", q.Instance)
        .Text("foreign_ipv4", q.ForeignIPv4)
        .Ports("protected_tcp", q.ProtectedTCP)
        .Ports("protected_udp", q.ProtectedUDP)
        .Port("ssh_port", q.SSHPort)
        .Text("iran_config_sha256", q.IranConfigSHA256)
        .Text("iran_plan_sha256", q.IranPlanSHA256)
        .Text("iran_pending_receipt_sha256", q.IranPendingReceiptSHA256)
        .Int("expires_at", q.ExpiresAt);
  });
}

void DecisionRequest::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("decision").String(Decision);
  w.Key("reason_code").String(ReasonCode);
  w.Key("decided_at").Int(DecidedAt);
  w.EndObject();
}

// Takes any text as the decision. The limit to commit or abort is applied in BuildDecision, so a
// decoded request is not yet a usable one.
base::Result<DecisionRequest> DecisionRequest::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<DecisionRequest>(v, [](FieldReader& r, DecisionRequest& q) {
    r.Int("v", q.V).Text("decision", q.Decision).Text("reason_code", q.ReasonCode).Int("decided_at", q.DecidedAt);
  });
}

void PreparedYesRequest::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("foreign_config_sha256").String(ForeignConfigSHA256);
  w.Key("foreign_plan_sha256").String(ForeignPlanSHA256);
  w.Key("foreign_pending_receipt_sha256").String(ForeignPendingReceiptSHA256);
  w.Key("prepared_at").Int(PreparedAt);
  w.EndObject();
}

base::Result<PreparedYesRequest> PreparedYesRequest::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<PreparedYesRequest>(v, [](FieldReader& r, PreparedYesRequest& q) {
    r.Int("v", q.V)
        .Text("foreign_config_sha256", q.ForeignConfigSHA256)
        .Text("foreign_plan_sha256", q.ForeignPlanSHA256)
        .Text("foreign_pending_receipt_sha256", q.ForeignPendingReceiptSHA256)
        .Int("prepared_at", q.PreparedAt);
  });
}

// Works from the binding outward: the binding hash goes into the spec, the spec is validated and
// hashed, and both hashes go into the claims. The first step that fails returns its own error, so
// a binding that cannot be hashed is reported before the request is looked at.
base::Result<PrepareClaims> BuildPrepare(const PrepareRequest& request, const PairBinding& binding,
                                         std::string_view hubIPv4, Time issuedAt) {
  auto bindingHash = binding.Hash();
  if (!bindingHash) return base::Fail(bindingHash.error());
  // The two tunnel ends must be different addresses. ExpiresAt is merely tested for being positive
  // here; how it relates to issuedAt is left to claims.Validate at the end. A zero SSHPort is also
  // what a request without that member would hold.
  if (request.V != 1 || !validTXID(request.TXID) || !validInstance(request.Instance) ||
      !validIPv4(request.ForeignIPv4) || !validIPv4(hubIPv4) || request.ForeignIPv4 == hubIPv4 ||
      !validHash(request.IranConfigSHA256) || !validHash(request.IranPlanSHA256) ||
      !validHash(request.IranPendingReceiptSHA256) || request.SSHPort == 0 || request.ExpiresAt <= 0 ||
      IsZeroTime(issuedAt)) {
    return base::Fail(buildFailure("6to4 Prepare request is invalid"));
  }
  TunnelSpec spec;
  spec.V = 1;
  spec.Method = kTunnelMethod;
  spec.HelperSchema = 1;
  spec.Instance = request.Instance;
  spec.PairID = binding.PairID;
  spec.PairBindingSHA256 = *bindingHash;
  spec.IranIPv4 = hubIPv4;
  spec.ForeignIPv4 = request.ForeignIPv4;
  spec.FullPort = true;
  spec.ProtectedTCP = presentOrAbsent(request.ProtectedTCP);
  spec.ProtectedUDP = presentOrAbsent(request.ProtectedUDP);
  spec.SSHPort = request.SSHPort;
  spec.Security = kTunnelSecurity;
  if (auto ok = spec.Validate(); !ok) return base::Fail(ok.error());
  auto specHash = spec.Hash();
  if (!specHash) return base::Fail(specHash.error());

  PrepareClaims claims;
  claims.V = 1;
  claims.Kind = "prepare";
  claims.TXID = request.TXID;
  // The spec is moved away here, so its hash must be taken before this line. The pair fields below
  // are read from the binding, not from the moved spec.
  claims.Spec = std::move(spec);
  claims.TunnelSpecSHA256 = *specHash;
  claims.PairID = binding.PairID;
  claims.PairBindingSHA256 = *bindingHash;
  claims.HubKeyHash = binding.HubKeyHash;
  claims.EdgeKeyHash = binding.EdgeKeyHash;
  claims.IranConfigSHA256 = request.IranConfigSHA256;
  claims.IranPlanSHA256 = request.IranPlanSHA256;
  claims.IranPendingReceiptSHA256 = request.IranPendingReceiptSHA256;
  claims.IssuedAt = UnixSeconds(issuedAt);
  claims.ExpiresAt = request.ExpiresAt;
  // Checked at its own issue time, so the clock window is met at the start and the lifetime
  // decides. Issued at 1800000000 with ExpiresAt 1800000300, the claims last 300 seconds, which is
  // compared with kMaxPrepareLifetimeSeconds; an ExpiresAt equal to the issue time is refused.
  if (auto ok = claims.Validate(issuedAt); !ok) return base::Fail(ok.error());
  return claims;
}

// The request contributes the decision, its time and its reason code. The transaction and the Iran
// hashes come from the Prepare claims, and the foreign hashes from the vote if there is one.
base::Result<DecisionClaims> BuildDecision(const DecisionRequest& request, std::string_view prepareTokenHash,
                                           const PrepareClaims& prepare, std::string_view preparedYesTokenHash,
                                           const std::optional<PreparedYesClaims>& preparedYes) {
  if (request.V != 1 || request.DecidedAt <= 0 || !validReasonCode(request.ReasonCode) ||
      (request.Decision != kDecisionCommit && request.Decision != kDecisionAbort)) {
    return base::Fail(buildFailure("6to4 Decision request is invalid"));
  }
  DecisionClaims claims;
  claims.V = 1;
  claims.Kind = "decision";
  claims.TXID = prepare.TXID;
  claims.PrepareTokenSHA256 = prepareTokenHash;
  claims.PairBindingSHA256 = prepare.PairBindingSHA256;
  claims.TunnelSpecSHA256 = prepare.TunnelSpecSHA256;
  claims.IranPlanSHA256 = prepare.IranPlanSHA256;
  claims.IranPendingReceiptSHA256 = prepare.IranPendingReceiptSHA256;
  claims.Decision = request.Decision;
  // DecisionClaims::Validate accepts no other sequence number.
  claims.DecisionSeq = 1;
  claims.DecidedAt = request.DecidedAt;
  claims.ReasonCode = request.ReasonCode;
  if (preparedYes) {
    claims.PreparedYesTokenSHA256 = preparedYesTokenHash;
    claims.ForeignPlanSHA256 = preparedYes->ForeignPlanSHA256;
    claims.ForeignPendingReceiptSHA256 = preparedYes->ForeignPendingReceiptSHA256;
  } else {
    // Without a vote the three fields still need a value, since every member is written.
    // DecisionClaims::Validate refuses a commit whose prepared-yes hash is kZeroHash, so this
    // shape belongs to an abort.
    claims.PreparedYesTokenSHA256 = kZeroHash;
    claims.ForeignPlanSHA256 = kZeroHash;
    claims.ForeignPendingReceiptSHA256 = kZeroHash;
  }
  // Receives preparedYesTokenHash separately because the branch without a vote does not copy it
  // into the claims.
  if (auto ok = ValidateDecisionTranscript(prepareTokenHash, preparedYes, preparedYesTokenHash, prepare, claims); !ok) {
    return base::Fail(ok.error());
  }
  return claims;
}

// PreparedAt is taken from the request, while `now` serves the transcript check and is not stored,
// so rebuilding at a later moment fills in the same claims.
base::Result<PreparedYesClaims> BuildPreparedYes(const PreparedYesRequest& request, const PrepareClaims& prepare,
                                                 std::string_view prepareTokenHash, Time now) {
  if (request.V != 1 || !validHash(request.ForeignConfigSHA256) || !validHash(request.ForeignPlanSHA256) ||
      !validHash(request.ForeignPendingReceiptSHA256) || request.PreparedAt <= 0) {
    return base::Fail(buildFailure("6to4 PreparedYes request is invalid"));
  }
  PreparedYesClaims claims;
  claims.V = 1;
  claims.Kind = "prepared_yes";
  claims.TXID = prepare.TXID;
  claims.PrepareTokenSHA256 = prepareTokenHash;
  claims.PairBindingSHA256 = prepare.PairBindingSHA256;
  claims.TunnelSpecSHA256 = prepare.TunnelSpecSHA256;
  claims.HubKeyHash = prepare.HubKeyHash;
  claims.EdgeKeyHash = prepare.EdgeKeyHash;
  claims.IranPlanSHA256 = prepare.IranPlanSHA256;
  claims.IranPendingReceiptSHA256 = prepare.IranPendingReceiptSHA256;
  claims.ForeignConfigSHA256 = request.ForeignConfigSHA256;
  claims.ForeignPlanSHA256 = request.ForeignPlanSHA256;
  claims.ForeignPendingReceiptSHA256 = request.ForeignPendingReceiptSHA256;
  // PreparedYesClaims::Validate accepts no other vote, so this record cannot express a refusal.
  claims.Vote = "yes";
  claims.PreparedAt = request.PreparedAt;
  if (auto ok = ValidatePreparedYesTranscript(prepareTokenHash, now, prepare, claims); !ok) {
    return base::Fail(ok.error());
  }
  return claims;
}

}  // namespace korvane::sixfour
