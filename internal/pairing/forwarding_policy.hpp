// The forwarding policy of a pair: which traffic the hub may send through the
// pair and the edge may accept. Two programs hash it independently, so it has
// exactly one canonical form and its hash is taken over that form only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace korvane::pairing {

// Scope names of a pair's feature list.
inline constexpr std::string_view kScopeTCPForward = "tcp_forward";
inline constexpr std::string_view kScopeUDPForward = "udp_forward";
inline constexpr std::string_view kScopeFullPort = "full_port";
inline constexpr std::string_view kScopeL3 = "l3";
inline constexpr std::string_view kScopeSmartAuto = "smart_auto";

inline constexpr std::string_view kPolicyModeDisabled = "disabled";
inline constexpr std::string_view kPolicyModeExplicit = "explicit";
inline constexpr std::string_view kPolicyModeRange = "range";
inline constexpr std::string_view kPolicyModeFullPort = "full_port";

inline constexpr std::size_t kMaxPolicyMaps = 1024;

struct ForwardingPolicyMap {
  std::string MapID;       // "map_id"
  std::string Network;     // "network": "tcp" or "udp"
  std::string TargetHost;  // "target_host"
  std::uint16_t TargetPort = 0;  // "target_port"

  bool operator==(const ForwardingPolicyMap&) const = default;
};

// Lists are optional so that an absent list and a present empty one stay
// apart: the canonical form has no empty list, and a policy read from JSON
// that writes one out ("maps":[]) is not canonical.
struct ForwardingPolicy {
  std::string Mode;                                      // "mode"
  std::optional<std::vector<ForwardingPolicyMap>> Maps;  // "maps"
  std::optional<std::vector<std::string>> TCPRanges;     // "tcp_ranges"
  std::optional<std::vector<std::string>> UDPRanges;     // "udp_ranges"
  std::optional<std::vector<std::uint16_t>> ProtectedTCPPorts;  // "protected_tcp_ports"
  std::optional<std::vector<std::uint16_t>> ProtectedUDPPorts;  // "protected_udp_ports"
  std::uint16_t FullPortTCPProxy = 0;                    // "full_port_tcp_proxy"
  std::uint16_t FullPortUDPProxy = 0;                    // "full_port_udp_proxy"
  std::string FullPortTargetHost;                        // "full_port_target_host"

  bool operator==(const ForwardingPolicy&) const = default;

  // Compact JSON, keys in the order above, empty lists, zero ports and the
  // empty target host left out.
  void WriteJSON(base::JsonWriter& w) const;
  std::string ToJSON() const;
  // Strict: unknown keys refused; null reads as absent.
  static base::Result<ForwardingPolicy> ReadJSON(const nlohmann::ordered_json& v);
};

// The canonical form, or the first failure. The input is not changed.
base::Result<ForwardingPolicy> NormalizeForwardingPolicy(const ForwardingPolicy& policy);
// Success only when the policy equals its own canonical form.
base::Result<void> ValidateForwardingPolicy(const ForwardingPolicy& policy);
// SHA-256 of the canonical policy's JSON in 64 lower-case hexadecimal characters.
base::Result<std::string> ForwardingPolicyHash(const ForwardingPolicy& policy);
// The scope names the policy needs, in the order tcp_forward, udp_forward, full_port.
base::Result<std::vector<std::string>> ForwardingPolicyFeatures(const ForwardingPolicy& policy);

// True when both policies normalise and their canonical forms are equal
// (every list element by element, in order). A policy that does not
// normalise equals nothing, itself included.
bool EqualForwardingPolicies(const ForwardingPolicy& a, const ForwardingPolicy& b);

}  // namespace korvane::pairing
