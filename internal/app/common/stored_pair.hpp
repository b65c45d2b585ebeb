// The hub's files of one completed pair, <state_dir>/pairs/<pair id>/, and the
// one checked way to read them. pair.json is the pair's fixed record;
// ledger.json beside it holds the pair's place in this hub's order of pairs
// and the forwarding policy it signed. The issue step of pair listen writes
// both into the pair directory before the rename that publishes it (the hub
// program's pair store), so a pair appears with both files or not at all.
//
// Carrier admission, pair recovery, the six-four phases, the doctor and
// serve's routing all read a pair here, without taking the pair-state lock:
// a pair directory appears whole in one rename, so a reader sees it either
// absent or complete. Every reader applies the same rules, the ones a serve
// running as the hub's user without any privilege meets: the pairs root, the
// pair directory and both files belong to the effective user, may be read by
// it and by no one else (the pairs root: written by no one else), and are
// real directories and regular files, never followed through a link.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::common {

// The directory of the pair store inside the state directory, and the files
// inside one pair directory.
inline constexpr std::string_view kPairsDirName = "pairs";
inline constexpr std::string_view kPairRecordFile = "pair.json";
inline constexpr std::string_view kPairLedgerFile = "ledger.json";

// The whole way to a new pair, for every message that tells the operator to
// pair again.
inline constexpr std::string_view kPairAgainSteps =
    "pair create, pair listen, pair join, then the new Pair ID into the edge's node.pair_id";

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

struct pairLedger {
  std::string PairID;          // "pair_id": the pair directory's name
  std::uint64_t Sequence = 0;  // "sequence": one more than any place the hub had given before
  pairing::ForwardingPolicy ForwardingPolicy;  // "forwarding_policy": canonical, as signed

  // Compact JSON, keys in lexical order, no trailing newline.
  std::string Encode() const;
  // Strict: a member outside the ledger is refused.
  static base::Result<pairLedger> Decode(const nlohmann::ordered_json& value);
};

// Places stay exact in every JSON reader: the highest place is 2^53 - 1.
inline constexpr std::uint64_t kMaxPairPlace = (std::uint64_t{1} << 53) - 1;

// The ledger must belong to `record`: the same pair ID, a place of 1 or
// more, and a canonical policy whose hash is the record's
// forwarding_policy_hash; else "hub app: completed pair ledger is invalid".
base::Result<void> validatePairLedger(const storedPairMetadata& record, const pairLedger& ledger);

// One completed pair as the hub admits it.
struct hubPair {
  storedPairMetadata Record;
  // None: no ledger.json (a pair made before the hub kept ledgers, or one
  // whose ledger was removed: the two cannot be told apart).
  std::optional<pairLedger> Ledger;
  // pair.json's modification time; orders pairs only where a ledger is
  // missing, and then as a guess.
  std::chrono::nanoseconds WrittenAt{0};
};

// What a refusal of the reader is about: what the operator must change.
enum class pairFault {
  Missing,    // no pair directory of that name (or no pairs root)
  Directory,  // a pair directory or the pairs root that is not a real
              // directory (a link, a file) or cannot be opened
  Owner,      // an entry another user owns (and maybe its mode too)
  Mode,       // an entry whose mode the reader refuses
  Content,    // a record or ledger that is missing, not a regular file,
              // damaged, or not this pair's
};

struct pairRefusal {
  pairFault Fault = pairFault::Content;
  std::string Path;  // the entry refused
  base::Error Why = base::Error("");    // the reason (a directory's names its path)
  base::Error Named = base::Error("");  // the reason naming the entry: "<path>: <reason>" for a file
  // What the operator can do about it, fitting the fault: chmod for a mode,
  // chown for an owner, the directory's own words for a directory, restore
  // or pair again for content. Empty for a missing pair.
  std::string WayOut;
};

// The way out of a damaged record or ledger (pairFault::Content).
std::string damagedPairWayOut();

// Reads <pairs root>/<pair id>: pair.json, then ledger.json (absent: none),
// both through one handle of the pair directory, and validates the record
// for the pair ID and the hub's key hash and the ledger for the record. A
// pair ID outside the stored-pair pattern is refused before any path is
// built from it.
std::expected<hubPair, pairRefusal> readPair(std::string_view pairsRoot, std::string_view pairID,
                                             std::string_view hubKeyHash);

// The same without the record's checks against the pair ID and the hub's
// key (the ledger is still checked against the record): for the six-four
// pair loader, which words those failures itself.
std::expected<hubPair, pairRefusal> readPairFiles(std::string_view pairsRoot, std::string_view pairID);

// readPair whose failure names the entry: "<path>: <reason>".
base::Result<hubPair> readHubPair(std::string_view pairsRoot, std::string_view pairID, std::string_view hubKeyHash);

// The record of readPair of <state_dir>/pairs/<pair id>; a failure is the
// reason alone (the record's checks' own messages unchanged; a missing pair
// directory keeps ErrNotExist as its cause).
base::Result<storedPairMetadata> readStoredPair(std::string_view stateDir, std::string_view pairID,
                                                std::string_view hubKeyHash);

// Opens the pairs root as a handle under the reader's rules for it.
std::expected<base::UniqueFd, pairRefusal> openPairsRoot(std::string_view pairsRoot);

// Opens <pairs root>/<pair id> as a handle under the reader's rules for the
// pairs root and a pair directory. A pair ID outside the stored-pair pattern
// is refused before any path is built from it.
std::expected<base::UniqueFd, pairRefusal> openPairDirectory(std::string_view pairsRoot, std::string_view pairID);

// Scope lists compared as multisets: order does not matter, repeats count.
bool sameFeatureSet(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace korvane::app::common
