// The proofs a joining edge gives the pairing listener: knowledge of the
// bundle's one-time secret (an HMAC) and possession of its node key (a
// signature), both over one proof input that binds the token, the bundle's
// nonce, the edge key and the hub's fresh challenge.
#pragma once

#include <string_view>

#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"

namespace korvane::pairing {

// Proof tags: the same in both programs and used for nothing else. Each is
// followed by one NUL byte in the proof input.
inline constexpr std::string_view kPairProofPrefix = "KORVANE-PAIR-PROOF-v2";               // 21 characters
inline constexpr std::string_view kRecoveryProofPrefix = "KORVANE-PAIR-RECOVERY-PROOF-v1";  // 30 characters
static_assert(kPairProofPrefix.size() == 21);
static_assert(kRecoveryProofPrefix.size() == 30);

// Purpose of a recovery token or join.
inline constexpr std::string_view kRecoverExistingPair = "recover_existing_pair";

// The scope fields of a token record or a join: all empty for a plain token.
struct ProofScope {
  std::string Purpose;
  std::string ExistingPairID;
  std::string ExpectedEdgeKeyHash;
};

// The bytes both proofs are made over. The recovery prefix and the scope
// values lead only when the purpose is a recovery.
base::Bytes ScopedProofInput(const ProofScope& scope, std::string_view tokenID, std::string_view nonce,
                             std::string_view edgeKeyHash, base::ByteView challenge);

// HMAC-SHA-256 of the proof input under the 32-byte key (SHA-256 of the
// secret's text).
base::Sha256Digest ScopedSecretProof(base::ByteView key, base::ByteView proofInput);

// The key the store keeps instead of the secret: SHA-256 of the secret's
// Base64 text exactly as carried, not of the bytes it encodes.
base::Sha256Digest SecretProofKey(std::string_view secretText);

}  // namespace korvane::pairing
