// The pair bundle: the short-lived, hub-signed text an operator carries from
// the hub to the edge. It names the hub key, the temporary pairing listener
// and its TLS identity, a one-time token with its secret and nonce, the hub
// carrier CA, the pair's forwarding policy and scopes, and a window of at
// most ten minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/credential/envelope.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::pairing {

inline constexpr std::string_view kPairBundlePrefix = "KVP2.";
inline constexpr std::size_t kMaxBundleText = 32768;
inline constexpr std::int64_t kBundleMaxAttempts = 5;
inline constexpr std::chrono::nanoseconds kMaxBundleTTL = std::chrono::minutes(10);
inline constexpr std::int64_t kBundleClockSkewSeconds = 30;

// Every pair server name ends with this name under the reserved top-level
// domain "invalid", so it never resolves. Both programs use this value.
inline constexpr std::string_view kPairServerNameSuffix = ".pair.korvane.invalid";

// The signed claims of a pair bundle, in their JSON order.
struct BundleClaims {
  std::string TokenID;                    // "token_id"
  std::string Secret;                     // "secret"
  std::string IranEndpoint;               // "iran_endpoint"
  std::string HubPublicKey;               // "hub_public_key"
  std::string HubKeyHash;                 // "hub_key_hash"
  std::string TLSServerName;              // "tls_server_name"
  std::string TLSCertificate;             // "tls_certificate"
  std::string CarrierServerName;          // "carrier_server_name"
  std::string HubCarrierCertificate;      // "hub_carrier_certificate"
  std::string HubCarrierCertificateHash;  // "hub_carrier_certificate_hash"
  pairing::ForwardingPolicy ForwardingPolicy;  // "forwarding_policy"
  std::string ForwardingPolicyHash;       // "forwarding_policy_hash"
  std::string Nonce;                      // "nonce"
  std::vector<std::string> Features;      // "features"
  std::int64_t IssuedAt = 0;              // "iat"
  std::int64_t ExpiresAt = 0;             // "exp"
  std::int64_t MaxAttempts = 0;           // "max_attempts"

  void WriteJSON(base::JsonWriter& w) const;
  // Strict: unknown members refused (the verified payload).
  static base::Result<BundleClaims> ReadJSON(const nlohmann::ordered_json& v);
  // Lenient: unknown members ignored, types still checked (peeking before
  // verification only).
  static base::Result<BundleClaims> ReadJSONLenient(const nlohmann::ordered_json& v);

  // The first failed check at `now`, or nothing.
  base::Result<void> Validate(std::chrono::system_clock::time_point now) const;

  // Overwrites the secret in memory.
  void WipeSecret();
};

struct CreatedBundle {
  std::string Encoded;
  BundleClaims Claims;
};

// Builds and signs a bundle; writes nothing. `ttl` is 1 ns..10 min.
base::Result<CreatedBundle> CreateBundleWithCarrierServerName(
    const identity::NodeIdentity* hub, std::string_view iranEndpoint, std::string_view carrierServerName,
    const std::vector<std::string>& features, std::chrono::nanoseconds ttl, const pairing::ForwardingPolicy& policy,
    base::ByteView hubCarrierDER, std::chrono::system_clock::time_point now);

// The bundle text of an envelope: prefix and unpadded URL-safe Base64.
std::string EncodeBundleText(std::string_view prefix, std::string_view envelope);

// Helpers other parts of pairing share.
base::Result<void> ValidateEndpoint(std::string_view endpoint);
base::Result<std::vector<std::string>> NormalizeFeatures(const std::vector<std::string>& features);
base::Result<std::string> RandomText(std::size_t byteCount);
// The one name of a certificate (one DNS name or one IP address), or "".
std::string CertificateServerName(X509* cert);
// "<32 hex>.<32 hex><suffix>" from SHA-256 of the token ID.
std::string PairTLSServerName(std::string_view tokenID);
// The 64 hexadecimal characters inside a pair server name, or nothing.
std::optional<std::string> DigestFromPairServerName(std::string_view name);
// ^[A-Za-z0-9_-]{8,128}$: token IDs and pair IDs.
bool ValidTokenID(std::string_view id);
// The bundle signer: pure Ed25519 with the hub key.
credential::Signer BundleSigner(const identity::NodeIdentity& hub);

// The temporary pairing certificate of a token: self-signed with the hub key
// for the pair server name, valid from now - 60 s to now + ttl + 60 s.
base::Result<base::Bytes> CreatePairCertificate(const identity::NodeIdentity& hub, std::string_view tokenID,
                                                std::string_view serverName, std::chrono::nanoseconds ttl,
                                                std::chrono::system_clock::time_point now);

// Unix seconds of the certificate's end of validity.
std::optional<std::int64_t> CertificateNotAfter(X509* cert);
// Whole Unix seconds, rounded down.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t);

}  // namespace korvane::pairing
