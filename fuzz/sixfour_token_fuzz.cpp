// Six-four phase tokens as the phase commands read them from files the
// operator carries, and the canonical claims inside them decoded directly
// (the signature otherwise keeps the fuzzer out). The first byte picks the
// phase and the form.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/identity/identity.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/claims.hpp"
#include "internal/sixfour/token.hpp"

using namespace korvane;

namespace {

// The signers of the stored corpus: the hub signs Prepare and Decision, the
// edge PreparedYes and Ack.
std::string signerOf(std::uint8_t seed) {
  auto id = identity::NodeIdentity::FromSeed(base::Bytes(32, seed));
  return id ? id->PublicHash() : std::string(64, '0');
}

template <typename Claims>
void claimsOf(std::string_view bytes, std::string_view domain, std::string_view signer, bool token) {
  Claims claims;
  if (token) {
    (void)sixfour::verifyCanonicalToken(bytes, domain, signer, claims);
    return;
  }
  if (sixfour::DecodeCanonical(bytes, &claims)) {
    (void)sixfour::validateClaims(domain, claims, sixfour::FromUnix(1800000000));
    (void)sixfour::CanonicalHash(claims);
  }
}

}  // namespace

KORVANE_FUZZ_TARGET(sixfour_token) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string hub = signerOf(0x11);
  static const std::string edge = signerOf(0x22);
  const bool token = (data[0] & 4) != 0;
  switch (data[0] % 4) {
    case 0: claimsOf<sixfour::PrepareClaims>(text, sixfour::kDomainPrepare, hub, token); break;
    case 1: claimsOf<sixfour::PreparedYesClaims>(text, sixfour::kDomainPreparedYes, edge, token); break;
    case 2: claimsOf<sixfour::DecisionClaims>(text, sixfour::kDomainDecision, hub, token); break;
    default: claimsOf<sixfour::AckClaims>(text, sixfour::kDomainAck, edge, token); break;
  }
  return 0;
}
