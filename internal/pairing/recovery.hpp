// The recovery bundle: a pair bundle wrapped in a second hub-signed envelope
// that binds it to one existing pair and to the key hash of the edge already
// admitted to it, so that edge can join the same pair again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/pairing/bundle.hpp"

namespace korvane::pairing {

inline constexpr std::string_view kRecoveryBundlePrefix = "KVR1.";
inline constexpr std::int64_t kRecoverySchemaVersion = 1;

struct RecoveryClaims {
  std::int64_t SchemaVersion = 0;  // "schema_version"
  std::string Purpose;             // "purpose"
  std::string PairID;              // "pair_id"
  std::string EdgeKeyHash;         // "edge_key_hash"
  BundleClaims Pair;               // "pair"

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<RecoveryClaims> ReadJSON(const nlohmann::ordered_json& v);
  base::Result<void> Validate(std::chrono::system_clock::time_point now) const;
};

struct CreatedRecoveryBundle {
  std::string Encoded;
  RecoveryClaims Claims;
};

base::Result<CreatedRecoveryBundle> CreateRecoveryBundle(
    const identity::NodeIdentity* hub, std::string_view pairID, std::string_view edgeKeyHash,
    std::string_view iranEndpoint, std::string_view carrierServerName, const std::vector<std::string>& features,
    const pairing::ForwardingPolicy& policy, base::ByteView hubCarrierDER, std::chrono::system_clock::time_point now,
    std::chrono::nanoseconds ttl);

// 64 lower-case hexadecimal characters.
bool ValidRecoveryHash(std::string_view text);

}  // namespace korvane::pairing
