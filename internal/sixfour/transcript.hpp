// The checks that chain the four phase records to each other and to the
// local pair: the Prepare belongs to this completed pair and keeps exactly
// the pair policy's ports out of the tunnel, every later record repeats its
// predecessors' identifiers and hashes, and only the early ABORT may be made
// without a PreparedYes. Later records are first re-checked on their own, so
// records may come straight from a decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/sixfour/binding.hpp"
#include "internal/sixfour/claims.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::sixfour {

// The Prepare names this pair, both its keys and a binding hash computed
// here, and the pair holds every scope six-four needs.
base::Result<void> ValidatePrepareBinding(const PrepareClaims& prepare, const PairBinding& binding);

// The pair policy is the canonical full-port policy the binding names, and
// the tunnel keeps exactly its protected and proxy ports (and SSH) out.
base::Result<void> ValidatePreparePolicy(const PrepareClaims& prepare, const PairBinding& binding,
                                         const pairing::ForwardingPolicy& policy);

// The PreparedYes chains to its Prepare; holds at any later time.
base::Result<void> ValidatePreparedYesReplay(std::string_view prepareTokenHash, const PrepareClaims& prepare,
                                             const PreparedYesClaims& preparedYes);
base::Result<void> validatePreparedYesReplay(std::string_view prepareTokenHash, const PrepareClaims& prepare,
                                             const PreparedYesClaims& preparedYes);

// The replay check, and the vote was accepted at `acceptedAt` inside the
// Prepare's live window.
base::Result<void> ValidatePreparedYesTranscript(std::string_view prepareTokenHash, Time acceptedAt,
                                                 const PrepareClaims& prepare, const PreparedYesClaims& preparedYes);

// `preparedYes` absent: `preparedYesTokenHash` must be the all-zero hash and
// only the early ABORT passes.
base::Result<void> ValidateDecisionTranscript(std::string_view prepareTokenHash,
                                              const std::optional<PreparedYesClaims>& preparedYes,
                                              std::string_view preparedYesTokenHash, const PrepareClaims& prepare,
                                              const DecisionClaims& decision);

base::Result<void> ValidateAckTranscript(std::string_view decisionTokenHash, const DecisionClaims& decision,
                                         const AckClaims& ack);

// Sorted ascending, zeros and repeats removed, in place.
void uniqueSortedPorts(std::vector<std::uint16_t>& ports);

}  // namespace korvane::sixfour
