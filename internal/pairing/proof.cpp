/*
 * Builds the bytes that both pairing proofs cover, and derives the key and the HMAC for the
 * secret's proof.
 */
#include "internal/pairing/proof.hpp"

namespace korvane::pairing {

namespace {

// The NUL marks where a field ends: "ab", "c" and "a", "bc" give different bytes, as long as no
// field contains a NUL.
void appendField(base::Bytes& out, std::string_view field) {
  out.insert(out.end(), field.begin(), field.end());
  out.push_back(0);
}

}  // namespace

base::Bytes ScopedProofInput(const ProofScope& scope, std::string_view tokenID, std::string_view nonce,
                             std::string_view edgeKeyHash, base::ByteView challenge) {
  base::Bytes out;
  if (scope.Purpose == kRecoverExistingPair) {
    appendField(out, kRecoveryProofPrefix);
    appendField(out, scope.ExistingPairID);
    appendField(out, scope.ExpectedEdgeKeyHash);
  }
  appendField(out, kPairProofPrefix);
  appendField(out, tokenID);
  appendField(out, nonce);
  appendField(out, edgeKeyHash);
  // Comes last with no terminator, since raw bytes may include NUL.
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

base::Sha256Digest ScopedSecretProof(base::ByteView key, base::ByteView proofInput) {
  return base::HmacSha256(key, proofInput);
}

base::Sha256Digest SecretProofKey(std::string_view secretText) { return base::Sha256(base::AsBytes(secretText)); }

}  // namespace korvane::pairing
