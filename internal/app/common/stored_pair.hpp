// The hub's record of one completed pair, <state_dir>/pairs/<pair id>/pair.json,
// and the one checked way to read it. The hub's pair store writes it (in the
// hub program); pair recovery and the six-four phases read it here, and
// carrier admission, the doctor and serve's routing read it with the pair's
// ledger beside it (pair_ledger.hpp), without taking the pair-state lock: a
// pair directory appears whole in one rename, so a reader sees it either
// absent or complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/unique_fd.hpp"

namespace korvane::app::common {

// The directory of the pair store inside the state directory, and the record
// file inside one pair directory.
inline constexpr std::string_view kPairsDirName = "pairs";
inline constexpr std::string_view kPairRecordFile = "pair.json";

// <state_dir>/pairs
std::string HubPairsRoot(std::string_view stateDir);

// "^[A-Za-z0-9_-]{8,256}$": the pair IDs the hub stores and admits. A name
// starting with "." never matches, so temporary directories are never pairs.
bool ValidStoredPairID(std::string_view pairID);

struct storedPairMetadata {
  std::string PairID;                     // "pair_id": the name of the directory holding the record
  std::string HubKeyHash;                 // "hub_key_hash"
  std::string EdgeKeyHash;                // "edge_key_hash"
  std::vector<std::string> Features;      // "features": never empty
  std::string IranEndpoint;               // "iran_endpoint": host:port the bundle advertised
  std::string CarrierServerName;          // "carrier_server_name": canonical
  std::string HubCarrierCertificateHash;  // "hub_carrier_certificate_hash"
  std::string ForwardingPolicyHash;       // "forwarding_policy_hash"

  // Compact JSON with the keys in lexical order, no trailing newline.
  std::string Encode() const;
  // Strict: a member outside the record is refused.
  static base::Result<storedPairMetadata> Decode(const nlohmann::ordered_json& value);
};

// The checks every reader applies after decoding, in order:
//   "hub app: completed pair metadata binding is invalid"  (pair ID, key hashes, features)
//   "hub app: completed pair carrier endpoint is invalid"
//   "hub app: completed pair carrier binding is invalid"   (server name, CA hash)
// forwarding_policy_hash is left to the readers that compare it.
base::Result<void> validateStoredPairMetadata(std::string_view expectedPairID, std::string_view hubKeyHash,
                                              const storedPairMetadata& record);

// Reads and decodes <pairs root>/<pair id>/pair.json with the private JSON
// read, opening the pairs root and the pair directory without following a
// link at either; no validation beyond decoding. A pair ID outside the
// stored-pair pattern is refused before any path is built from it.
base::Result<storedPairMetadata> readStoredPairRecord(std::string_view pairsRoot, std::string_view pairID);

// Reads <state_dir>/pairs/<pair id>/pair.json with readStoredPairRecord and
// validates it for that pair ID and the hub's current key hash. Errors come
// back unchanged. A pair ID outside the stored-pair pattern is refused before
// any path is built from it.
base::Result<storedPairMetadata> readStoredPair(std::string_view stateDir, std::string_view pairID,
                                                std::string_view hubKeyHash);

// Opens <pairs root>/<pair id> as a handle, without following a link at the
// pairs root or at the pair directory. A pair ID outside the stored-pair
// pattern is refused before any path is built from it.
base::Result<base::UniqueFd> openStoredPairDirectory(std::string_view pairsRoot, std::string_view pairID);

// Reads and decodes pair.json inside the opened pair directory `pairDir`
// with the private JSON read; `path` names the file in messages.
base::Result<storedPairMetadata> readStoredPairAt(int pairDir, std::string_view path);

// Scope lists compared as multisets: order does not matter, repeats count.
bool sameFeatureSet(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace korvane::app::common
