/*
 * Wraps ordinary bundle claims with the pair ID and edge key hash of an existing pair, and turns
 * them into a signed recovery bundle. CreateRecoveryBundle makes a normal bundle first, keeps only
 * its claims, then validates, signs and encodes the wrapped form. Reading checks the JSON shape
 * alone; purpose, version and identities are judged by Validate.
 */
#include "internal/pairing/recovery.hpp"

#include "internal/pairing/proof.hpp"

namespace korvane::pairing {

// Takes 32 bytes of hexadecimal in lower case only, so one hash has one spelling and can be
// compared as text.
bool ValidRecoveryHash(std::string_view text) {
  auto decoded = base::DecodeHex(text);
  return decoded && decoded->size() == 32 && base::ToLowerASCII(text) == text;
}

void RecoveryClaims::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("schema_version").Int(SchemaVersion);
  w.Key("purpose").String(Purpose);
  w.Key("pair_id").String(PairID);
  w.Key("edge_key_hash").String(EdgeKeyHash);
  w.Key("pair");
  Pair.WriteJSON(w);
  w.EndObject();
}

base::Result<RecoveryClaims> RecoveryClaims::ReadJSON(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  RecoveryClaims c;
  // Any 64-bit version is read here; Validate refuses all but kRecoverySchemaVersion.
  auto version = obj->TakeInt("schema_version", INT64_MIN, INT64_MAX, "int");
  if (!version) return base::Fail(version.error());
  if (*version) c.SchemaVersion = **version;
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"purpose", &c.Purpose}, {"pair_id", &c.PairID}, {"edge_key_hash", &c.EdgeKeyHash}}) {
    auto s = obj->TakeString(key);
    if (!s) return base::Fail(s.error());
    if (*s) *field = std::move(**s);
  }
  auto pair = obj->TakeRaw("pair");
  if (!pair) return base::Fail(pair.error());
  // An absent or null pair leaves the default claims in place, and it is left to Validate to judge
  // them.
  if (*pair && !(*pair)->is_null()) {
    auto inner = BundleClaims::ReadJSON(**pair);
    if (!inner) return base::Fail(inner.error());
    c.Pair = std::move(*inner);
  }
  if (auto s = obj->Finish(); !s) return base::Fail(s.error());
  return c;
}

base::Result<void> RecoveryClaims::Validate(std::chrono::system_clock::time_point now) const {
  if (SchemaVersion != kRecoverySchemaVersion || Purpose != kRecoverExistingPair || !ValidTokenID(PairID) ||
      !ValidRecoveryHash(EdgeKeyHash)) {
    return base::Fail(base::Error("pair recovery purpose or existing identity scope is invalid"));
  }
  // The time matters only to the inner claims; the outer fields carry no expiry of their own.
  return Pair.Validate(now);
}

base::Result<CreatedRecoveryBundle> CreateRecoveryBundle(const identity::NodeIdentity* hub, std::string_view pairID,
                                                         std::string_view edgeKeyHash, std::string_view iranEndpoint,
                                                         std::string_view carrierServerName,
                                                         const std::vector<std::string>& features,
                                                         const pairing::ForwardingPolicy& policy,
                                                         base::ByteView hubCarrierDER,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::nanoseconds ttl) {
  auto inner = CreateBundleWithCarrierServerName(hub, iranEndpoint, carrierServerName, features, ttl, policy,
                                                 hubCarrierDER, now);
  if (!inner) return base::Fail(inner.error());
  // Only the claims are used from here on, so the encoded inner bundle is wiped.
  base::Wipe(inner->Encoded);
  RecoveryClaims c;
  c.SchemaVersion = kRecoverySchemaVersion;
  c.Purpose = std::string(kRecoverExistingPair);
  c.PairID = std::string(pairID);
  c.EdgeKeyHash = std::string(edgeKeyHash);
  c.Pair = std::move(inner->Claims);
  // First check of the caller's pair ID and edge key hash. On refusal the secret, which was moved
  // into `c` above, is wiped.
  if (auto s = c.Validate(now); !s) {
    c.Pair.WipeSecret();
    return base::Fail(s.error());
  }
  // The signature covers the outer claims, so the pair ID and edge key hash are bound to the inner
  // ones.
  auto envelope =
      credential::SignWith(c.Pair.HubKeyHash, credential::kDomainPairRecoveryBundle, c, BundleSigner(*hub));
  if (!envelope) return base::Fail(envelope.error());
  std::string text = EncodeBundleText(kRecoveryBundlePrefix, *envelope);
  base::Wipe(*envelope);
  if (text.size() > kMaxBundleText) return base::Fail(base::Error("pair recovery bundle exceeds size limit"));
  // The returned claims still hold the secret, so wiping it passes to the caller.
  return CreatedRecoveryBundle{std::move(text), std::move(c)};
}

}  // namespace korvane::pairing
