// The operator's endpoint override: when the hub's public IPv4 address
// changes, a file in the state directory may replace the dialled host by one
// public IPv4 address, keeping everything that was signed (the pair, the hub
// key, the carrier port and server name). Nothing in the system writes it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/ip_address.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::edge {

struct PendingPair;

inline constexpr std::string_view kEndpointOverrideFile = "endpoint-override.json";

struct EndpointOverride {
  std::int64_t SchemaVersion = 0;   // "schema_version"
  std::string PairID;               // "pair_id"
  std::string HubKeyHash;           // "hub_key_hash"
  std::string OriginalEndpoint;     // "original_endpoint"
  std::string ReplacementEndpoint;  // "replacement_endpoint"

  // Strict: unknown members refused.
  static base::Result<EndpointOverride> ReadJSON(const nlohmann::ordered_json& v);
};

// <node.state_dir>/endpoint-override.json.
std::string endpointOverridePath(const config::Config& cfg);

// Without an override file, `cfg` unchanged; with a valid one, a copy whose
// one endpoint dials the replacement address (a new endpoint list; name,
// server name and weight kept). A present but invalid file is an error,
// never ignored.
base::Result<config::Config> applyEndpointOverride(const config::Config& cfg, const PendingPair& pair);

// A plain IPv4 address that is global unicast and outside the special
// prefixes; the retired 6to4 relay prefix 192.88.99.0/24 counts as public
// here.
bool isSafePublicIPv4(const base::IPAddress& address);

}  // namespace korvane::app::edge
