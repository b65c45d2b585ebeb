// Phase tokens: "<tag>.<signer public key>.<signed envelope>", each part in
// unpadded URL-safe Base64 but the tag. Verification accepts a token only
// when it is byte for byte what its signer produced; the token hash (SHA-256
// of the exact token bytes) chains each phase to the one before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/credential/envelope.hpp"
#include "internal/identity/identity.hpp"
#include "internal/sixfour/claims.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::sixfour {

inline constexpr std::string_view kDomainPrepare = credential::kDomainSixFourPrepare;
inline constexpr std::string_view kDomainPreparedYes = credential::kDomainSixFourPreparedYes;
inline constexpr std::string_view kDomainDecision = credential::kDomainSixFourDecision;
inline constexpr std::string_view kDomainAck = credential::kDomainSixFourAck;

inline constexpr std::string_view kTagPrepare = "KV6P1";
inline constexpr std::string_view kTagPreparedYes = "KV6Y1";
inline constexpr std::string_view kTagDecision = "KV6D1";
inline constexpr std::string_view kTagAck = "KV6A1";

inline constexpr std::size_t kMaxTokenBytes = 65536;

// The compact tag of a phase domain; nullopt for any other domain.
std::optional<std::string_view> tokenTag(std::string_view domain);

struct SignedToken {
  std::string Token;
  std::string Hash;  // tokenHash(Token)
};

// Signs the claims for the domain with the node key. The claims must be of
// the domain's kind and valid at `now` (only a Prepare has a clock window).
base::Result<std::string> Sign(const identity::NodeIdentity* id, std::string_view domain, ClaimsView claims,
                               Time now = Clock::now());
base::Result<SignedToken> SignWithHash(const identity::NodeIdentity* id, std::string_view domain, ClaimsView claims,
                                       Time now = Clock::now());

// The canonical token check against the expected signer's key hash, then the
// claims check at `now`. On success the destination holds the signed claims;
// after a failure it may be partly filled.
base::Result<void> Verify(std::string_view token, std::string_view domain, std::string_view expectedSigner,
                          ClaimsSlot destination, Time now);
base::Result<std::string> VerifyAndHash(std::string_view token, std::string_view domain,
                                        std::string_view expectedSigner, ClaimsSlot destination, Time now);

// For tokens read back from durable state: a Prepare is judged at its own
// issue time, so one that has since expired still verifies.
base::Result<void> VerifyReplay(std::string_view token, std::string_view domain, std::string_view expectedSigner,
                                ClaimsSlot destination);
base::Result<std::string> VerifyReplayAndHash(std::string_view token, std::string_view domain,
                                              std::string_view expectedSigner, ClaimsSlot destination);

// The wire, signer, envelope and signature checks shared by both.
base::Result<void> verifyCanonicalToken(std::string_view token, std::string_view domain,
                                        std::string_view expectedSigner, ClaimsSlot destination);

// SHA-256 of the exact token bytes, 64 lower-case hexadecimal characters.
std::string tokenHash(std::string_view token);

}  // namespace korvane::sixfour
