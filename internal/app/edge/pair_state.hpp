// The edge's completed pair state and the files around a join: the state
// itself (<state_dir>/pending-pair.json), the join receipt that lets an
// interrupted join be committed again (<state_dir>/pair-recovery.json), and
// the removal of the bundle file a join was given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::edge {

struct edgeCarrierMaterial;

inline constexpr std::int64_t kPendingPairVersion = 5;
inline constexpr std::int64_t kPairRecoveryReceiptVersion = 1;
// Largest bundle file a join or inspection reads or removes.
inline constexpr std::int64_t kMaxTokenFileBytes = 65536;

// The completed pair, members in their JSON order; every member is always
// written (an empty feature list as null).
struct PendingPair {
  std::int64_t Version = 0;                 // "version"
  std::string PairID;                       // "pair_id"
  std::string HubPublicKey;                 // "hub_public_key"
  std::string HubKeyHash;                   // "hub_key_hash"
  std::string EdgeKeyHash;                  // "edge_key_hash"
  std::string Endpoint;                     // "endpoint"
  std::string CarrierServerName;            // "carrier_server_name"
  std::string HubCarrierCertificateHash;    // "hub_carrier_certificate_hash"
  std::string EdgeCarrierCertificateHash;   // "edge_carrier_certificate_hash"
  pairing::ForwardingPolicy ForwardingPolicy;  // "forwarding_policy"
  std::string ForwardingPolicyHash;         // "forwarding_policy_hash"
  std::vector<std::string> Features;        // "features"

  void WriteJSON(base::JsonWriter& w) const;
  // Strict: unknown members refused.
  static base::Result<PendingPair> ReadJSON(const nlohmann::ordered_json& v);
  bool operator==(const PendingPair&) const = default;
};

// The join receipt: the pair state the join commits and both certificates
// (DER, unpadded URL-safe Base64).
struct pairRecoveryReceipt {
  std::int64_t Version = 0;              // "version"
  PendingPair Pending;                   // "pending"
  std::string HubCarrierCertificate;     // "hub_carrier_certificate"
  std::string EdgeCarrierCertificate;    // "edge_carrier_certificate"

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<pairRecoveryReceipt> ReadJSON(const nlohmann::ordered_json& v);
};

std::string PendingPairPath(const config::Config& cfg);
std::string pairRecoveryPath(const config::Config& cfg);

// Removes what writes of a join's files (the receipt, the carrier
// certificate files and the pair state), killed before their rename, left
// behind: only temporaries of those files whose writers are gone, and only
// in private directories of the effective user. A leftover is never read as
// one of those files, so a failed sweep only leaves it for the next one.
void sweepPairFileTemporaries(const config::Config& cfg);

// Exactly 64 characters of 0-9 and a-f.
bool lowerHexCertificateHash(std::string_view text);

// Reads and checks the completed pair state. It does not compare the edge key
// hash with the node key: the serve preflight does.
base::Result<PendingPair> loadPendingPair(const config::Config& cfg);

// "edge app: node.pair_id conflicts with completed pair state".
extern const base::Error ErrPairIDConflict;

// node.pair_id, when set, must name the completed pair exactly; otherwise
// ErrPairIDConflict, naming the completed pair's ID. Serve refuses to start on
// it, and doctor reports it.
base::Result<void> checkConfiguredPairID(const config::Config& cfg, const PendingPair& pair);

// Writes the join receipt; a join calls it before any other pair file.
base::Result<void> stagePairRecoveryReceipt(const config::Config& cfg, const PendingPair& pending,
                                            const edgeCarrierMaterial& material);

// Removes the bundle file of a join after checking that the file and its
// directory are still private, ours and unchanged in kind. The name is
// resolved only through directory handles opened without following links.
base::Result<void> secureRemoveTokenFile(std::string_view path);
// Nothing for an empty path, else secureRemoveTokenFile.
base::Result<void> eraseTokenFile(std::string_view path);
// Every check of secureRemoveTokenFile, without removing anything: a join
// runs it before it spends its one-time token, so that a bundle it could not
// remove afterwards is refused while the token is still good.
base::Result<void> checkTokenFileRemovable(std::string_view path);

}  // namespace korvane::app::edge
