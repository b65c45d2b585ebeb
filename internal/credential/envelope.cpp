/*
 * Wraps JSON payloads in Ed25519-signed envelopes and opens them again. Signing writes the payload
 * as canonical JSON, signs it together with the version, domain and key ID, and stores payload and
 * signature as base64url text in an outer JSON object. Verification runs the other way and hands
 * the payload to the caller's reader only after the signature has matched. Both directions build
 * the signed bytes through the same function, so a change to that layout invalidates envelopes
 * signed before it. The domain ties a signature to one purpose, and the key ID selects the public
 * key from the caller's key ring.
 */
#include "internal/credential/envelope.hpp"

#include <array>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace korvane::credential {

namespace {

// Keep the array size equal to the number of entries. Too many entries do not compile, but a
// missing one leaves an empty view at the end, and DomainAllowed would then accept an empty
// domain.
constexpr std::array<std::string_view, 7> kAllowedDomains = {
    kDomainPairBundle,      kDomainPairRecoveryBundle, kDomainSixFourPrepare, kDomainSixFourPreparedYes,
    kDomainSixFourDecision, kDomainSixFourAck,         kDomainReleaseManifest,
};

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

bool verifyEd25519(base::ByteView key, base::ByteView message, base::ByteView signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The short circuit keeps null handles out of the OpenSSL calls. No digest is named because
  // Ed25519 does its own hashing, and it takes the whole message in one call. The comparison is
  // with 1 because OpenSSL can also report errors as negative values, which would count as true.
  bool ok = pkey != nullptr && ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  // Both free functions accept null, so one cleanup path serves success and each failure. A failed
  // check leaves entries in the thread's OpenSSL error queue, and clearing it stops later calls
  // from reporting them as their own.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok;
}

// Parses one JSON value that must be the only thing in `text` (white space
// aside); `name` says what it is in the trailing-data messages.
base::Result<nlohmann::ordered_json> parseSole(std::string_view text, std::string_view name,
                                               std::string_view decodePrefix) {
  auto parsed = base::ParseJSON(text);
  if (parsed) return parsed;
  const base::Error& err = parsed.error();
  // A second JSON value and other trailing bytes get separate messages; all other parse errors
  // carry the caller's prefix.
  if (base::Is(err, base::ErrJSONTrailingValue)) {
    return base::Fail(base::Errorf("trailing JSON value after {}", name));
  }
  if (base::Is(err, base::ErrJSONTrailingData)) {
    return base::Fail(base::Wrapf(err, "trailing data after {}: {}", name, err.Message()));
  }
  return base::Fail(base::WrapPrefix(decodePrefix, err));
}

}  // namespace

void Envelope::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(Version);
  w.Key("domain").String(Domain);
  w.Key("kid").String(KeyID);
  w.Key("payload").String(Payload);
  w.Key("sig").String(Signature);
  w.EndObject();
}

// An absent field is not an error here: the version becomes 0 and a text becomes empty. Verify
// then refuses an empty key ID or signature through its own checks.
base::Result<Envelope> Envelope::ReadJSON(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  Envelope env;
  auto version = obj->TakeInt("v", INT64_MIN, INT64_MAX, "int");
  if (!version) return base::Fail(version.error());
  env.Version = version->value_or(0);
  struct Field {
    std::string_view key;
    std::string* out;
  };
  for (const Field& f : {Field{"domain", &env.Domain}, Field{"kid", &env.KeyID}, Field{"payload", &env.Payload},
                         Field{"sig", &env.Signature}}) {
    auto s = obj->TakeString(f.key);
    if (!s) return base::Fail(s.error());
    *f.out = s->value_or("");
  }
  // Finish has to come after all five fields have been taken, since it closes the reading of the
  // object.
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return env;
}

bool DomainAllowed(std::string_view domain) {
  for (auto d : kAllowedDomains) {
    if (d == domain) return true;
  }
  return false;
}

// The accepted set has no NUL byte, which SigningInput relies on for its separators.
bool ValidKeyID(std::string_view keyID) {
  if (keyID.empty() || keyID.size() > 128) return false;
  for (char c : keyID) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Joins prefix, version, domain and key ID, each followed by a NUL byte, then the raw payload. The
// separators keep field borders distinct: domain "ab" with key "c" differs from "a" with "bc". The
// payload needs no terminator because it comes last. Nothing is checked here; both callers
// validate the domain and key ID first.
base::Bytes SigningInput(std::int64_t version, std::string_view domain, std::string_view keyID,
                         base::ByteView payload) {
  std::string head;
  head.append(kEnvelopeSigningPrefix).push_back('\0');
  head.append(std::to_string(version)).push_back('\0');
  head.append(domain).push_back('\0');
  head.append(keyID).push_back('\0');
  base::Bytes out(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

base::Result<std::string> SignWith(std::string_view keyID, std::string_view domain, const PayloadWriter& payload,
                                   const Signer& signer) {
  // Empty callables are refused here, before either one is called.
  if (!ValidKeyID(keyID) || !DomainAllowed(domain) || !signer || !payload) {
    return base::Fail(base::Error("invalid signing parameters"));
  }
  base::JsonWriter pw(base::JsonWriter::Mode::Canonical);
  if (auto wrote = payload(pw); !wrote) return base::Fail(base::WrapPrefix("marshal signed payload", wrote.error()));
  // This text is both signed and encoded into the envelope, so the two uses cannot differ. It
  // refers to the writer's own buffer, so the writer must not be written to again.
  const std::string& payloadJSON = pw.str();

  base::Bytes input = SigningInput(kEnvelopeVersion, domain, keyID, base::AsBytes(payloadJSON));
  auto sig = signer(input);
  // A signer error and a signature of the wrong length give the same message; the signer's own
  // error text is not passed on.
  if (!sig || sig->size() != kEd25519SignatureSize) return base::Fail(base::Error("signing operation failed"));

  const Envelope env{kEnvelopeVersion, std::string(domain), std::string(keyID),
                     base::EncodeBase64URL(base::AsBytes(payloadJSON)), base::EncodeBase64URL(*sig)};
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  env.WriteJSON(w);
  return w.Take();
}

base::Result<void> Verify(std::string_view envelope, std::string_view expectedDomain, const KeyRing& ring,
                          const PayloadReader& into) {
  // The size is limited before parsing, so an oversized input costs no parse.
  if (envelope.empty() || envelope.size() > kMaxEnvelopeSize) {
    return base::Fail(base::Error("signed envelope size is invalid"));
  }
  auto value = parseSole(envelope, "signed envelope", "decode signed envelope");
  if (!value) return base::Fail(value.error());
  auto env = Envelope::ReadJSON(*value);
  if (!env) return base::Fail(base::WrapPrefix("decode signed envelope", env.error()));

  // The expected domain comes from the caller, so an envelope validly signed for one purpose is
  // refused where another is expected.
  if (env->Version != kEnvelopeVersion || env->Domain != expectedDomain || !DomainAllowed(expectedDomain) ||
      !ValidKeyID(env->KeyID)) {
    return base::Fail(base::Error("signed envelope version, domain, or key ID is invalid"));
  }
  // An unknown key ID and a stored key that is not 32 bytes long end in the same error.
  auto trusted = ring.find(env->KeyID);
  if (trusted == ring.end() || trusted->second.size() != kEd25519KeySize) {
    return base::Fail(base::Error("signed envelope key ID is not trusted"));
  }
  auto payload = base::DecodeBase64URL(env->Payload);
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (!payload || payload->empty() || payload->size() > kMaxPayloadSize) {
    return base::Fail(base::Error("signed envelope payload is invalid"));
  }
  auto sig = base::DecodeBase64URL(env->Signature);
  if (!sig || sig->size() != kEd25519SignatureSize) {
    return base::Fail(base::Error("signed envelope signature encoding is invalid"));
  }
  // The signature covers the decoded payload, so the signed bytes are rebuilt from it and not from
  // the base64 text.
  base::Bytes input = SigningInput(env->Version, env->Domain, env->KeyID, *payload);
  if (!verifyEd25519(trusted->second, input, *sig)) {
    return base::Fail(base::Error("signed envelope signature is invalid"));
  }

  // The payload is parsed only from here on, after its signature has matched.
  auto decoded = parseSole(base::AsText(*payload), "verified payload", "decode verified payload");
  if (!decoded) return base::Fail(decoded.error());
  if (!into) return base::Fail(base::Error("decode verified payload: no destination record"));
  // The reader runs last, so the caller's record is not touched when an earlier step fails.
  if (auto filled = into(*decoded); !filled) {
    return base::Fail(base::WrapPrefix("decode verified payload", filled.error()));
  }
  return {};
}

}  // namespace korvane::credential
