// The signed envelope: a JSON payload, the domain tag naming its kind, the
// signer's key ID and an Ed25519 signature over a domain-separated input.
// Signers come in as functions and trusted keys as a key ring; this component
// knows no node identity and no file.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace korvane::credential {

inline constexpr std::int64_t kEnvelopeVersion = 1;
inline constexpr std::size_t kMaxEnvelopeSize = 262144;
inline constexpr std::size_t kMaxPayloadSize = 262144;

inline constexpr std::string_view kDomainPairBundle = "KORVANE-PAIR-BUNDLE-v2";
inline constexpr std::string_view kDomainPairRecoveryBundle = "KORVANE-PAIR-RECOVERY-BUNDLE-v1";
inline constexpr std::string_view kDomainSixFourPrepare = "KORVANE-6TO4-PREPARE-v1";
inline constexpr std::string_view kDomainSixFourPreparedYes = "KORVANE-6TO4-PREPARED-YES-v1";
inline constexpr std::string_view kDomainSixFourDecision = "KORVANE-6TO4-DECISION-v1";
inline constexpr std::string_view kDomainSixFourAck = "KORVANE-6TO4-ACK-v1";
inline constexpr std::string_view kDomainReleaseManifest = "KORVANE-RELEASE-MANIFEST-v1";

// Opens every signing input; 23 characters, then a NUL byte. Both programs
// must use this one value.
inline constexpr std::string_view kEnvelopeSigningPrefix = "KORVANE-SIGNED-ENVELOPE";

// The envelope as it travels: {"v","domain","kid","payload","sig"}.
struct Envelope {
  std::int64_t Version = 0;
  std::string Domain;
  std::string KeyID;
  std::string Payload;    // payload JSON bytes, unpadded URL-safe Base64
  std::string Signature;  // 64 bytes, unpadded URL-safe Base64

  // The members in the order above.
  void WriteJSON(base::JsonWriter& w) const;
  // Strict: unknown members refused, each member of its type.
  static base::Result<Envelope> ReadJSON(const nlohmann::ordered_json& v);
};

// Key ID -> Ed25519 public key. Only entries whose key is exactly 32 bytes
// are trusted.
using KeyRing = std::map<std::string, base::Bytes, std::less<>>;

// Receives the signing input, returns the signature (64 bytes of pure
// Ed25519 by the key the key ID names) or an error.
using Signer = std::function<base::Result<base::Bytes>(base::ByteView signingInput)>;

// Writes the payload record as one JSON value, members in declared order.
using PayloadWriter = std::function<base::Result<void>(base::JsonWriter&)>;
// Decodes the verified payload strictly (unknown members refused) into the
// caller's record.
using PayloadReader = std::function<base::Result<void>(const nlohmann::ordered_json&)>;

// A record type usable as a payload:
//   void WriteJSON(base::JsonWriter&) const;
//   static base::Result<T> ReadJSON(const nlohmann::ordered_json&);
template <typename T>
concept WritablePayload = requires(const T& t, base::JsonWriter& w) { t.WriteJSON(w); };
template <typename T>
concept ReadablePayload = requires(const nlohmann::ordered_json& v) {
  { T::ReadJSON(v) } -> std::same_as<base::Result<T>>;
};

bool DomainAllowed(std::string_view domain);
// 1 to 128 characters from A-Z, a-z, 0-9, ".", "_", "-".
bool ValidKeyID(std::string_view keyID);

// The exact bytes that are signed: prefix NUL version NUL domain NUL kid NUL payload.
base::Bytes SigningInput(std::int64_t version, std::string_view domain, std::string_view keyID,
                         base::ByteView payload);

// Signs the payload and returns the envelope's JSON bytes. The payload is
// written once and carried as it is, so a reader never re-encodes it.
base::Result<std::string> SignWith(std::string_view keyID, std::string_view domain, const PayloadWriter& payload,
                                   const Signer& signer);

template <WritablePayload T>
base::Result<std::string> SignWith(std::string_view keyID, std::string_view domain, const T& payload,
                                   const Signer& signer) {
  return SignWith(keyID, domain,
                  PayloadWriter([&payload](base::JsonWriter& w) -> base::Result<void> {
                    payload.WriteJSON(w);
                    return {};
                  }),
                  signer);
}

// Checks the envelope and, only when every check has passed, decodes the
// payload through `into`. Returns the first failure.
base::Result<void> Verify(std::string_view envelope, std::string_view expectedDomain, const KeyRing& ring,
                          const PayloadReader& into);

template <ReadablePayload T>
base::Result<void> Verify(std::string_view envelope, std::string_view expectedDomain, const KeyRing& ring,
                          T& destination) {
  return Verify(envelope, expectedDomain, ring, PayloadReader([&destination](const nlohmann::ordered_json& v) {
                  auto decoded = T::ReadJSON(v);
                  if (!decoded) return base::Result<void>(base::Fail(decoded.error()));
                  destination = std::move(*decoded);
                  return base::Result<void>();
                }));
}

}  // namespace korvane::credential
