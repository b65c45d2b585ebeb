/*
 * Checks the byte layout of the proof input, and that scope, challenge and secret text each affect
 * the outcome.
 */
#include "internal/pairing/proof.hpp"

#include <gtest/gtest.h>

namespace korvane::pairing {
namespace {

TEST(Proof, InputLayoutAndScope) {
  std::array<std::uint8_t, 32> challenge{};
  // The non-zero first byte shows that the challenge starts right after the last NUL.
  challenge[0] = 9;
  std::string hash(64, 'a');
  base::Bytes plain = ScopedProofInput({}, "token", "nonce", hash, challenge);
  std::string expect = std::string(kPairProofPrefix) + '\0' + "token" + '\0' + "nonce" + '\0' + hash + '\0';
  ASSERT_EQ(plain.size(), expect.size() + 32);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + expect.size()), expect);
  EXPECT_EQ(plain[expect.size()], 9);

  ProofScope recovery{std::string(kRecoverExistingPair), "pair-0001", std::string(64, 'b')};
  base::Bytes scoped = ScopedProofInput(recovery, "token", "nonce", hash, challenge);
  std::string prefix = std::string(kRecoveryProofPrefix) + '\0' + "pair-0001" + '\0' + std::string(64, 'b') + '\0';
  EXPECT_EQ(std::string(scoped.begin(), scoped.begin() + prefix.size()), prefix);
  // A recovery input is the plain input with a prefix in front.
  EXPECT_EQ(base::Bytes(scoped.begin() + prefix.size(), scoped.end()), plain);

  auto key = SecretProofKey("secret-text");
  EXPECT_NE(ScopedSecretProof(key, plain), ScopedSecretProof(key, scoped));
  // Flips one bit in the last byte, so a challenge cut short would be noticed.
  challenge[31] ^= 1;
  EXPECT_NE(ScopedSecretProof(key, plain), ScopedSecretProof(key, ScopedProofInput({}, "token", "nonce", hash, challenge)));
  // The secret is hashed as text, so one trailing character gives another key.
  EXPECT_NE(SecretProofKey("secret-text"), SecretProofKey("secret-text="));
}

}  // namespace
}  // namespace korvane::pairing
