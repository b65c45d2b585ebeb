/*
 * Builds and checks the signed phase tokens. Signing validates the claims, wraps their canonical
 * JSON in a signed envelope and joins tag, key and envelope with dots. Checking runs in a fixed
 * order: wire form, key, signer, envelope spelling, signature, then the spelling of the claims,
 * and only after that are the claims judged against a time. Verify and VerifyReplay share those
 * steps and differ in the time they use; the forms that return a hash compute it only after
 * success.
 */
#include "internal/sixfour/token.hpp"

#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/sixfour/canonical.hpp"

namespace korvane::sixfour {

namespace {

base::Error tokenFailure(std::string_view text) { return base::Error(std::string(text)); }

// Splits at every '.'; more than three parts is reported as four.
std::vector<std::string_view> splitToken(std::string_view token) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = token.find('.');
    // With no dot left, the length is npos and takes the whole rest. Empty parts are kept: "a..c"
    // gives three parts with an empty middle, which the caller refuses. The parts are views into
    // the token and live no longer than its bytes.
    parts.push_back(token.substr(0, dot));
    if (dot == std::string_view::npos || parts.size() > 3) break;
    token.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::optional<std::string_view> tokenTag(std::string_view domain) {
  if (domain == kDomainPrepare) return kTagPrepare;
  if (domain == kDomainPreparedYes) return kTagPreparedYes;
  if (domain == kDomainDecision) return kTagDecision;
  if (domain == kDomainAck) return kTagAck;
  return std::nullopt;
}

std::string tokenHash(std::string_view token) { return base::Sha256Hex(token); }

base::Result<std::string> Sign(const identity::NodeIdentity* id, std::string_view domain, ClaimsView claims,
                               Time now) {
  if (id == nullptr) return base::Fail(tokenFailure("6to4 signing identity is required"));
  // Comes before the key is used, so no signature is made over claims that are invalid at `now`.
  if (auto valid = validateClaims(domain, claims, now); !valid) return base::Fail(valid.error());
  const std::string keyID = id->PublicHash();
  auto envelope = credential::SignWith(
      keyID, domain,
      credential::PayloadWriter([&claims](base::JsonWriter& w) -> base::Result<void> {
        // The canonical bytes go in unchanged. verifyCanonicalToken encodes the claims again and
        // compares byte for byte, so any other spelling here would give a token that fails its own
        // check.
        auto bytes = claims.Canonical();
        if (!bytes) return base::Fail(bytes.error());
        w.Raw(*bytes);
        return {};
      }),
      [id](base::ByteView input) -> base::Result<base::Bytes> {
        auto sig = id->Sign(input);
        return base::Bytes(sig.begin(), sig.end());
      });
  if (!envelope) return base::Fail(envelope.error());
  auto tag = tokenTag(domain);
  if (!tag) return base::Fail(tokenFailure("6to4 token domain is invalid"));
  const auto pub = id->Public();
  std::string token;
  token.append(*tag).append(".").append(base::EncodeBase64URL(pub)).append(".");
  token.append(base::EncodeBase64URL(base::AsBytes(*envelope)));
  // The same bound as in verifyCanonicalToken, so a token that would be refused for its length is
  // not handed out.
  if (token.size() > kMaxTokenBytes) return base::Fail(tokenFailure("6to4 signed token exceeds its size bound"));
  return token;
}

base::Result<SignedToken> SignWithHash(const identity::NodeIdentity* id, std::string_view domain, ClaimsView claims,
                                       Time now) {
  auto token = Sign(id, domain, claims, now);
  if (!token) return base::Fail(token.error());
  // Must come before the return, which moves the token's text away.
  std::string hash = tokenHash(*token);
  return SignedToken{std::move(*token), std::move(hash)};
}

base::Result<void> verifyCanonicalToken(std::string_view token, std::string_view domain,
                                        std::string_view expectedSigner, ClaimsSlot destination) {
  // The length is checked before any decoding, which limits the work spent on oversized input. An
  // empty destination is refused here because the claims are read into it later.
  if (token.empty() || token.size() > kMaxTokenBytes || !validHash(expectedSigner) || destination.empty()) {
    return base::Fail(tokenFailure("6to4 signed token input is invalid"));
  }
  auto tag = tokenTag(domain);
  if (!tag) return base::Fail(tokenFailure("6to4 token domain is invalid"));
  const auto parts = splitToken(token);
  // The tag must be the one of the expected domain, so a token of another phase stops here before
  // its key or envelope is decoded.
  if (parts.size() != 3 || parts[0] != *tag || parts[1].empty() || parts[2].empty()) {
    return base::Fail(tokenFailure("6to4 signed token wire format is invalid"));
  }
  // The strict decoder refuses padding and stray bits, so one key has one spelling and the token
  // hash cannot vary through it.
  auto pub = base::DecodeBase64URLCanonical(parts[1]);
  if (!pub || pub->size() != identity::kPublicKeySize) {
    return base::Fail(tokenFailure("6to4 signed token public key is invalid"));
  }
  // The token brings its own public key, which by itself proves nothing. Only this match with the
  // hash the caller expects ties the key to the paired node, so it must come before the key is
  // used for the signature.
  if (identity::PublicKeyHash(*pub) != expectedSigner) {
    return base::Fail(tokenFailure("6to4 signed token signer does not match the paired identity"));
  }
  auto envelopeBytes = base::DecodeBase64URLCanonical(parts[2]);
  if (!envelopeBytes) return base::Fail(tokenFailure("6to4 signed token envelope encoding is invalid"));
  const std::string_view envelopeText = base::AsText(*envelopeBytes);

  auto parsed = base::ParseLeadingJSON(envelopeText);
  // A second JSON value after the envelope is refused here; other leftovers, such as a line feed,
  // pass and are caught by the byte comparison below.
  if (!parsed || parsed->rest == base::LeadingJSON::Rest::Value) {
    return base::Fail(tokenFailure("6to4 signed token envelope is invalid"));
  }
  auto envelope = credential::Envelope::ReadJSON(parsed->value);
  if (!envelope) return base::Fail(tokenFailure("6to4 signed token envelope is invalid"));
  // Also refuses any trailing byte the parse let through. The signature's
  // last Base64 character carries four unused bits: without the spelling
  // check, sixteen texts of one signature would all verify, each with its
  // own token hash.
  auto canonicalEnvelope = Canonical(*envelope);
  if (!canonicalEnvelope || *canonicalEnvelope != envelopeText ||
      !base::DecodeBase64URLCanonical(envelope->Signature)) {
    return base::Fail(tokenFailure("6to4 signed token envelope is not canonical"));
  }
  // The envelope names its signer separately from the token's key part, so a matching key part
  // alone is not enough.
  if (envelope->KeyID != expectedSigner) {
    return base::Fail(tokenFailure("6to4 signed token key ID does not match the paired identity"));
  }

  // The ring holds just the key matched above, so no other key can satisfy the signature check.
  const credential::KeyRing ring{{std::string(expectedSigner), *pub}};
  auto verified = credential::Verify(envelopeText, domain, ring,
                                     credential::PayloadReader([&destination](const nlohmann::ordered_json& v) {
                                       // The claims are read straight into the caller's
                                       // destination, which the steps below then use through
                                       // view().
                                       return destination.ReadJSON(v);
                                     }));
  if (!verified) return base::Fail(base::WrapPrefix("verify 6to4 signed token", verified.error()));

  // The signed bytes themselves must be the claims' one canonical form.
  auto payload = base::DecodeBase64URLCanonical(envelope->Payload);
  // Encodes the claims just read and compares them with the signed payload. This catches reordered
  // members, extra blanks and also missing members, which a read leaves unset but the encoder
  // writes out.
  auto canonicalClaims = destination.view().Canonical();
  if (!payload || !canonicalClaims || base::AsText(*payload) != *canonicalClaims) {
    return base::Fail(tokenFailure("6to4 signed token claims are not canonical"));
  }
  return {};
}

base::Result<void> Verify(std::string_view token, std::string_view domain, std::string_view expectedSigner,
                          ClaimsSlot destination, Time now) {
  // The claims are judged only after the token has passed; before that the destination holds
  // nothing that can be relied on.
  if (auto ok = verifyCanonicalToken(token, domain, expectedSigner, destination); !ok) return ok;
  return validateClaims(domain, destination.view(), now);
}

base::Result<std::string> VerifyAndHash(std::string_view token, std::string_view domain,
                                        std::string_view expectedSigner, ClaimsSlot destination, Time now) {
  // The hash is returned only for a token that passed each check, so a caller cannot chain the
  // next phase to one that was refused.
  if (auto ok = Verify(token, domain, expectedSigner, destination, now); !ok) return base::Fail(ok.error());
  return tokenHash(token);
}

base::Result<void> VerifyReplay(std::string_view token, std::string_view domain, std::string_view expectedSigner,
                                ClaimsSlot destination) {
  if (auto ok = verifyCanonicalToken(token, domain, expectedSigner, destination); !ok) return ok;
  if (domain == kDomainPrepare) {
    // The issue time comes from the claims just verified, so this must follow
    // verifyCanonicalToken. The pointer is null when the destination holds another claims type.
    const PrepareClaims* prepare = destination.get<PrepareClaims>();
    if (prepare == nullptr) return base::Fail(tokenFailure("6to4 replay Prepare claims type is invalid"));
    return validateClaims(domain, destination.view(), FromUnix(prepare->IssuedAt));
  }
  // The other phases have no clock window, so the current time does not decide their outcome.
  return validateClaims(domain, destination.view(), Clock::now());
}

base::Result<std::string> VerifyReplayAndHash(std::string_view token, std::string_view domain,
                                              std::string_view expectedSigner, ClaimsSlot destination) {
  if (auto ok = VerifyReplay(token, domain, expectedSigner, destination); !ok) return base::Fail(ok.error());
  return tokenHash(token);
}

}  // namespace korvane::sixfour
