// What the hub keeps of each completed pair beside its fixed record: the
// pair's place in this hub's order and the forwarding policy it signed, in
// <pairs root>/<pair id>/ledger.json. The issue step writes it into the
// pair directory before the rename that publishes the directory, so a pair
// appears with both files or not at all; pair.json keeps its fixed format.
//
// From the ledgers the hub knows, without looking at a clock or a file
// time, which pair is each edge's newest (an edge that paired again serves
// under its newest pair only) and exactly which maps each pair's edge
// accepts. The doctor, the installer's check (which runs the doctor) and
// serve's routing all read the pairs here, with the reader carrier
// admission uses.
//
// Pairs made before the hub kept ledgers have none. For them the old
// judgement stands, and says that it is one: such pairs of one edge are
// ordered by pair.json's modification time, and a pair's maps are found as
// the subset of the configured maps whose policy has the pair's hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/common/stored_pair.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/forwarder/session_pool.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::common {

inline constexpr std::string_view kPairLedgerFile = "ledger.json";
// <state_dir>/pair-sequence.json: the last place in the order this hub gave.
inline constexpr std::string_view kPairSequenceFile = "pair-sequence.json";

// The whole way to a new pair, for every message that tells the operator to
// pair again.
inline constexpr std::string_view kPairAgainSteps =
    "pair create, pair listen, pair join, then the new Pair ID into the edge's node.pair_id";
// The way out of a pair directory that readHubPair refuses.
std::string damagedPairWayOut();
// Why admission refuses an edge whose key is not the pair's.
extern const base::Error ErrEdgeKeyNotRecorded;

struct pairLedger {
  std::string PairID;          // "pair_id": the pair directory's name
  std::uint64_t Sequence = 0;  // "sequence": one more than any place the hub had given before
  pairing::ForwardingPolicy ForwardingPolicy;  // "forwarding_policy": canonical, as signed

  // Compact JSON, keys in lexical order, no trailing newline.
  std::string Encode() const;
  // Strict: a member outside the ledger is refused.
  static base::Result<pairLedger> Decode(const nlohmann::ordered_json& value);
};

// The ledger must belong to `record`: the same pair ID, a place of 1 or
// more, and a canonical policy whose hash is the record's
// forwarding_policy_hash; else "hub app: completed pair ledger is invalid".
base::Result<void> validatePairLedger(const storedPairMetadata& record, const pairLedger& ledger);

// One completed pair as the hub admits it.
struct hubPair {
  storedPairMetadata Record;
  // None: a pair made before the hub kept ledgers.
  std::optional<pairLedger> Ledger;
  // pair.json's modification time; orders only pairs without a ledger.
  std::chrono::nanoseconds WrittenAt{0};
};

// Reads <pairs root>/<pair id>: pair.json as readStoredPair does, then
// ledger.json (absent: none) with the same private read, both through one
// handle of the pair directory that was opened without following a link.
// Every failure names the file it is about: "<path>: <reason>".
base::Result<hubPair> readHubPair(std::string_view pairsRoot, std::string_view pairID, std::string_view hubKeyHash);

// A pair directory that readHubPair refuses, and so does carrier admission.
struct damagedPair {
  std::string PairID;
  base::Error Why;
};

struct hubPairs {
  std::vector<hubPair> Readable;  // in pair-ID order
  std::vector<damagedPair> Damaged;
};

// Every entry of the pairs root whose name is a pair ID, read with
// readHubPair. Temporary directories (names starting with ".") are no pairs.
// A missing pairs root holds none; one that is not a real directory is
// reported as a damaged entry named by the root itself.
hubPairs listHubPairs(std::string_view pairsRoot, std::string_view hubKeyHash);

// The pairs of one edge (one edge_key_hash), newest first.
struct edgePairs {
  std::vector<const hubPair*> Newest;  // never empty; Newest[0] is the edge's current pair
  // Whether the current pair was chosen among pairs without a ledger by
  // their files' times.
  bool OrderGuessed = false;
};

// Groups `pairs` by edge, in the order of the current pairs' IDs. A pair with
// a ledger is newer than every pair without one; ledgers order by their
// place; pairs without one by pair.json's time, then by the greater pair ID.
// The pointers point into `pairs`.
std::vector<edgePairs> pairsByEdge(const std::vector<hubPair>& pairs);

// The configured explicit maps a pair's edge accepts: each map whose entry in
// the configured policy stands in the pair's signed policy.
struct heldMaps {
  // None: not known (a pair without a ledger whose policy matches no subset
  // of the configured maps), or the configuration is not in explicit mode.
  std::shared_ptr<const forwarder::MapIDSet> Maps;
  // Found by trying subsets of the configured maps, for want of a ledger.
  bool Guessed = false;
};

// Judges the pairs of one configuration, once per signed policy. Safe to use
// from any thread: serve's admissions ask it for every admitted carrier.
class pairMapsJudge {
 public:
  explicit pairMapsJudge(const config::ForwardingConfig& forwarding);
  heldMaps For(const hubPair& pair);

 private:
  heldMaps judge(const hubPair& pair) const;

  std::optional<pairing::ForwardingPolicy> configured_;  // explicit mode only
  std::string configuredHash_;
  std::mutex mu_;
  std::map<std::string, heldMaps> byHash_;  // by forwarding_policy_hash
};

// <state_dir>/pair-sequence.json
std::string pairSequencePath(std::string_view stateDir);

// Whether this hub has ever given a pair its place: its sequence file exists.
bool pairsWereMade(std::string_view stateDir);

// Gives the next place in the hub's order: one more than the last one given
// (the sequence file) and than every ledger under the pairs root, recorded
// in the sequence file before it is returned. For the issue step, under the
// pair-state lock; concurrent calls of one process take turns.
base::Result<std::uint64_t> takePairSequence(std::string_view stateDir, std::string_view hubKeyHash);

// Replaces the ledger of an existing pair (pair recovery gives the pair it
// recovers the next place, its edge serving under it again).
base::Result<void> writePairLedger(std::string_view pairsRoot, const pairLedger& ledger);

}  // namespace korvane::app::common
