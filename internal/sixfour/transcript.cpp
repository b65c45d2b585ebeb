/*
 * Checks one phase record of a six-four exchange against the records before it, the local pair and
 * the pair's policy. The functions keep no state and return the first failure as an error, so the
 * order of tests decides which message a caller sees. Token hashes come in as arguments, taken
 * from the tokens the caller verified, and each is compared with the hash the next record carries.
 * ValidatePrepareBinding and ValidatePreparePolicy anchor the Prepare; the PreparedYes, Decision
 * and Ack checks then extend the chain one record at a time.
 */
#include "internal/sixfour/transcript.hpp"

#include <algorithm>
#include <array>

namespace korvane::sixfour {

namespace {

base::Error transcriptFailure(std::string_view text) { return base::Error(std::string(text)); }

// The scopes a pair needs for six-four, in the order they are reported.
constexpr std::array<std::string_view, 3> kRequiredScopes = {pairing::kScopeTCPForward, pairing::kScopeUDPForward,
                                                             pairing::kScopeFullPort};

// An absent list counts as empty. A present one must match element by element, so `got` has to be
// sorted already: {443, 22} does not equal {22, 443}.
bool equalPorts(const std::vector<std::uint16_t>& want, const std::optional<std::vector<std::uint16_t>>& got) {
  if (!got) return want.empty();
  return want == *got;
}

// All four conditions must hold. An abort that still carries one foreign hash is not early and has
// to match a vote.
bool earlyAbort(const DecisionClaims& d) {
  return d.Decision == kDecisionAbort && d.PreparedYesTokenSHA256 == kZeroHash && d.ForeignPlanSHA256 == kZeroHash &&
         d.ForeignPendingReceiptSHA256 == kZeroHash;
}

}  // namespace

void uniqueSortedPorts(std::vector<std::uint16_t>& ports) {
  // Dropping 0 lets callers push a port that may be unset without testing it first.
  std::erase(ports, std::uint16_t{0});
  // std::unique removes only adjacent repeats, so the sort has to come before it.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
}

base::Result<void> ValidatePrepareBinding(const PrepareClaims& prepare, const PairBinding& binding) {
  // Recomputed from the local binding rather than read from the Prepare, so a change in a hashed
  // field, such as the hub certificate hash, shows up as a mismatch below.
  auto hash = binding.Hash();
  if (!hash) return base::Fail(base::WrapPrefix("validate 6to4 pair binding", hash.error()));
  auto normal = binding.normalized();
  if (!normal) return base::Fail(normal.error());
  if (prepare.PairID != binding.PairID || prepare.PairBindingSHA256 != *hash ||
      prepare.HubKeyHash != binding.HubKeyHash || prepare.EdgeKeyHash != binding.EdgeKeyHash ||
      prepare.Spec.PairID != binding.PairID || prepare.Spec.PairBindingSHA256 != *hash) {
    return base::Fail(transcriptFailure("6to4 prepare token does not match the verified local pair"));
  }
  for (auto scope : kRequiredScopes) {
    // Binary search needs sorted input, which is why it runs on the normalized copy and not on the
    // caller's binding.
    if (!std::binary_search(normal->Features.begin(), normal->Features.end(), scope)) {
      return base::Fail(base::Errorf("6to4 verified pair lacks required {} authorization", scope));
    }
  }
  return {};
}

base::Result<void> ValidatePreparePolicy(const PrepareClaims& prepare, const PairBinding& binding,
                                         const pairing::ForwardingPolicy& policy) {
  if (!pairing::ValidateForwardingPolicy(policy) || policy.Mode != pairing::kPolicyModeFullPort) {
    return base::Fail(transcriptFailure("6to4 requires the exact canonical full-port pair policy"));
  }
  auto policyHash = pairing::ForwardingPolicyHash(policy);
  // Ties the policy to the binding by hash. The Prepare's binding hash is only tested for being
  // non-empty here; ValidatePrepareBinding is what compares it with the pair, so both checks are
  // needed.
  if (!policyHash || *policyHash != binding.ForwardingPolicyHash || prepare.PairBindingSHA256.empty()) {
    return base::Fail(transcriptFailure("6to4 tunnel policy does not match the verified pair binding"));
  }
  // Builds the wanted set on a copy. Protected {22, 443}, proxy 15001 and SSH 22 give {22, 443,
  // 15001, 22}, which reduces to {22, 443, 15001}; a missing or an extra port in the spec both
  // fail.
  std::vector<std::uint16_t> tcp = policy.ProtectedTCPPorts.value_or(std::vector<std::uint16_t>{});
  tcp.push_back(policy.FullPortTCPProxy);
  tcp.push_back(prepare.Spec.SSHPort);
  uniqueSortedPorts(tcp);
  if (!equalPorts(tcp, prepare.Spec.ProtectedTCP)) {
    return base::Fail(transcriptFailure("6to4 tunnel specification TCP exclusions are not the exact pair-policy, proxy, and SSH set"));
  }
  std::vector<std::uint16_t> udp = policy.ProtectedUDPPorts.value_or(std::vector<std::uint16_t>{});
  udp.push_back(policy.FullPortUDPProxy);
  uniqueSortedPorts(udp);
  if (!equalPorts(udp, prepare.Spec.ProtectedUDP)) {
    return base::Fail(transcriptFailure("6to4 tunnel specification UDP exclusions are not the exact pair-policy and proxy set"));
  }
  return {};
}

// Compares the vote with the Prepare without asking for the current time. For a Prepare issued at
// 1000 and expiring at 1300, with a skew of 30, PreparedAt may run from 970 to 1300; the skew
// widens only the start.
base::Result<void> validatePreparedYesReplay(std::string_view prepareTokenHash, const PrepareClaims& prepare,
                                             const PreparedYesClaims& yes) {
  // Judged at its own issue time, so a Prepare that has since expired can still be replayed.
  if (auto ok = prepare.Validate(FromUnix(prepare.IssuedAt)); !ok) return ok;
  if (auto ok = yes.Validate(); !ok) return ok;
  // issued_at > 0 was checked above, so the subtraction cannot overflow.
  bool ok = validHash(prepareTokenHash) && yes.TXID == prepare.TXID && yes.PrepareTokenSHA256 == prepareTokenHash &&
            yes.PairBindingSHA256 == prepare.PairBindingSHA256 && yes.TunnelSpecSHA256 == prepare.TunnelSpecSHA256 &&
            yes.HubKeyHash == prepare.HubKeyHash && yes.EdgeKeyHash == prepare.EdgeKeyHash &&
            yes.IranPlanSHA256 == prepare.IranPlanSHA256 &&
            yes.IranPendingReceiptSHA256 == prepare.IranPendingReceiptSHA256 &&
            yes.PreparedAt >= prepare.IssuedAt - kClockSkewSeconds && yes.PreparedAt <= prepare.ExpiresAt;
  if (!ok) return base::Fail(transcriptFailure("6to4 prepared-yes token does not match its Prepare transcript"));
  return {};
}

base::Result<void> ValidatePreparedYesReplay(std::string_view prepareTokenHash, const PrepareClaims& prepare,
                                             const PreparedYesClaims& preparedYes) {
  return validatePreparedYesReplay(prepareTokenHash, prepare, preparedYes);
}

base::Result<void> ValidatePreparedYesTranscript(std::string_view prepareTokenHash, Time acceptedAt,
                                                 const PrepareClaims& prepare, const PreparedYesClaims& yes) {
  // Runs first because the time test below relies on records that have already passed their own
  // validation.
  if (auto ok = validatePreparedYesReplay(prepareTokenHash, prepare, yes); !ok) return ok;
  const std::int64_t a = UnixSeconds(acceptedAt);
  // Written so that no sum of a signed time can overflow.
  if (IsZeroTime(acceptedAt) || a - kClockSkewSeconds > prepare.ExpiresAt ||
      yes.PreparedAt < prepare.IssuedAt - kClockSkewSeconds || yes.PreparedAt - kClockSkewSeconds > a) {
    return base::Fail(transcriptFailure("6to4 PreparedYes was not accepted inside its live Prepare window"));
  }
  return {};
}

base::Result<void> ValidateDecisionTranscript(std::string_view prepareTokenHash,
                                              const std::optional<PreparedYesClaims>& preparedYes,
                                              std::string_view preparedYesTokenHash, const PrepareClaims& prepare,
                                              const DecisionClaims& d) {
  if (auto ok = d.Validate(); !ok) return ok;
  if (!validHash(prepareTokenHash) || d.TXID != prepare.TXID || d.PrepareTokenSHA256 != prepareTokenHash ||
      d.PairBindingSHA256 != prepare.PairBindingSHA256 || d.TunnelSpecSHA256 != prepare.TunnelSpecSHA256 ||
      d.IranPlanSHA256 != prepare.IranPlanSHA256 || d.IranPendingReceiptSHA256 != prepare.IranPendingReceiptSHA256) {
    return base::Fail(transcriptFailure("6to4 decision does not match its Prepare transcript"));
  }
  // Uses the replay check, not the live one, since a Decision may be examined long after the
  // Prepare has expired.
  if (preparedYes) {
    if (auto ok = validatePreparedYesReplay(prepareTokenHash, prepare, *preparedYes); !ok) return ok;
    // Returns before the token hash argument is looked at, so an early ABORT passes beside a valid
    // vote whatever that hash is.
    if (earlyAbort(d)) return {};
    if (!validHash(preparedYesTokenHash) || preparedYesTokenHash != d.PreparedYesTokenSHA256 ||
        d.ForeignPlanSHA256 != preparedYes->ForeignPlanSHA256 ||
        d.ForeignPendingReceiptSHA256 != preparedYes->ForeignPendingReceiptSHA256) {
      return base::Fail(transcriptFailure("6to4 decision does not match its PreparedYes transcript"));
    }
    return {};
  }
  // Without a vote a commit always ends here, because earlyAbort requires an abort.
  if (!earlyAbort(d) || preparedYesTokenHash != kZeroHash) {
    return base::Fail(transcriptFailure("6to4 decision is not the exact early-ABORT form"));
  }
  return {};
}

base::Result<void> ValidateAckTranscript(std::string_view decisionTokenHash, const DecisionClaims& decision,
                                         const AckClaims& ack) {
  if (auto ok = decision.Validate(); !ok) return ok;
  if (auto ok = ack.Validate(); !ok) return ok;
  // Compares the Ack with the Decision alone. The link to the Prepare and any vote runs through
  // the Decision token's hash, so the caller must have checked that Decision with
  // ValidateDecisionTranscript.
  if (!validHash(decisionTokenHash) || ack.TXID != decision.TXID || ack.DecisionTokenSHA256 != decisionTokenHash ||
      ack.PairBindingSHA256 != decision.PairBindingSHA256 || ack.TunnelSpecSHA256 != decision.TunnelSpecSHA256 ||
      ack.Decision != decision.Decision) {
    return base::Fail(transcriptFailure("6to4 acknowledgment does not match its Decision transcript"));
  }
  return {};
}

}  // namespace korvane::sixfour
