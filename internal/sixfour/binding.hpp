// The two records every phase token binds itself to by hash: the completed
// pair (PairBinding) and the tunnel the six-four helper sets up (TunnelSpec).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace korvane::sixfour {

inline constexpr std::size_t kMaxBindingFeatures = 64;
inline constexpr std::size_t kMaxFeatureBytes = 64;
inline constexpr std::size_t kMaxProtectedPorts = 256;

inline constexpr std::string_view kTunnelMethod = "6to4_local";
inline constexpr std::string_view kTunnelSecurity = "unencrypted";

struct PairBinding {
  std::int64_t V = 0;                     // "v": 1
  std::string PairID;                     // "pair_id"
  std::string HubKeyHash;                 // "hub_key_hash"
  std::string EdgeKeyHash;                // "edge_key_hash"
  std::vector<std::string> Features;      // "features": any order; sorted once normalised
  std::string HubCarrierCertificateHash;  // "hub_carrier_certificate_hash"
  std::string ForwardingPolicyHash;       // "forwarding_policy_hash"

  // The checked copy with its features sorted.
  base::Result<PairBinding> normalized() const;
  // SHA-256 of the normalised binding's canonical JSON: "pair_binding_sha256".
  base::Result<std::string> Hash() const;

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<PairBinding> ReadJSON(const nlohmann::ordered_json& v);
  bool operator==(const PairBinding&) const = default;
};

struct TunnelSpec {
  std::int64_t V = 0;              // "v": 1
  std::string Method;              // "method": "6to4_local"
  std::int64_t HelperSchema = 0;   // "helper_schema": 1
  std::string Instance;            // "instance"
  std::string PairID;              // "pair_id"
  std::string PairBindingSHA256;   // "pair_binding_sha256"
  std::string IranIPv4;            // "iran_ipv4"
  std::string ForeignIPv4;         // "foreign_ipv4"
  bool FullPort = false;           // "full_port": true
  // Absent (null) and empty ([]) stay apart through a round trip.
  std::optional<std::vector<std::uint16_t>> ProtectedTCP;  // "protected_tcp"
  std::optional<std::vector<std::uint16_t>> ProtectedUDP;  // "protected_udp"
  std::uint16_t SSHPort = 0;       // "ssh_port"
  std::string Security;            // "security": "unencrypted"

  // The checked copy with sorted port lists (an empty list becomes absent).
  base::Result<TunnelSpec> normalized() const;
  // Valid and already in its normalised form.
  base::Result<void> Validate() const;
  // SHA-256 of the normalised tunnel spec's canonical JSON: "tunnel_spec_sha256".
  base::Result<std::string> Hash() const;

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<TunnelSpec> ReadJSON(const nlohmann::ordered_json& v);
  bool operator==(const TunnelSpec&) const = default;
};

// A sorted copy of a protected port list; an empty list gives the absent one.
base::Result<std::optional<std::vector<std::uint16_t>>> normalizedPorts(
    const std::optional<std::vector<std::uint16_t>>& ports);

}  // namespace korvane::sixfour
