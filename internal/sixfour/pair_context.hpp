// The pair context both programs print for the operator, who assembles the
// requests from it. Nothing reads it back.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/sixfour/binding.hpp"

namespace korvane::sixfour {

inline constexpr std::string_view kContextRoleIran = "iran";
inline constexpr std::string_view kContextRoleForeign = "foreign";

struct Context {
  std::int64_t V = 1;                          // "v"
  std::string Role;                            // "role": "iran" or "foreign"
  PairBinding Binding;                         // "pair_binding"
  std::string PairBindingSHA256;               // "pair_binding_sha256"
  pairing::ForwardingPolicy ForwardingPolicy;  // "forwarding_policy"
  std::string PublicIPv4;                      // "public_ipv4"

  // The policy is written in its own encoding, so the SHA-256 of the printed
  // policy is the pair's policy hash.
  void WriteJSON(base::JsonWriter& w) const;
};

}  // namespace korvane::sixfour
