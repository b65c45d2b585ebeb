// What the hub knows of its pairs as a whole: which pair is each edge's
// newest, what each pair holds of the hub's forwarding policy, and the
// places in the hub's order that pairing gives.
//
// From the ledgers (stored_pair.hpp) the hub knows, without looking at a
// clock or a file time, which pair is each edge's newest (an edge that paired
// again serves under its newest pair only) and exactly what each pair's edge
// accepts. The doctor, the installer's check (which runs the doctor) and
// serve's routing all read the pairs with the reader carrier admission uses,
// and judge what a pair holds with one judge.
//
// Where a ledger is missing (a pair made before the hub kept ledgers, or one
// whose ledger.json was removed), the judgement is a guess and says so: the
// pairs of one edge are then ordered by their records' times, whichever of
// them has a ledger, and an explicit pair's maps are found as the subset of
// the configured maps whose policy has the pair's hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/common/stored_pair.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/forwarder/session_pool.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::common {

// <state_dir>/pair-sequence.json: the last place a pair of this hub took
// once it was published.
inline constexpr std::string_view kPairSequenceFile = "pair-sequence.json";

// A pair directory that the reader refuses, and so does carrier admission,
// with what could still be read of it where only its owner or mode is wrong
// or its record names another pair: enough to tell whether it can be its
// edge's current pair.
struct damagedPair {
  std::string PairID;  // the directory's name (the pairs root's path when that is refused)
  pairRefusal Refusal;
  // The record, whole and this hub's, read without the owner and mode rules.
  std::optional<storedPairMetadata> Record;
  // Its place, from a whole ledger of that record read the same way.
  std::optional<std::uint64_t> Place;
  std::chrono::nanoseconds WrittenAt{0};
  // A whole record of another pair: a copy of that pair's directory under
  // another name (never any edge's pair).
  std::string NamesPair;
};

struct hubPairs {
  std::vector<hubPair> Readable;  // in pair-ID order
  std::vector<damagedPair> Damaged;
};

// Every entry of the pairs root whose name is a pair ID, read with readPair.
// Temporary directories (names starting with ".") are no pairs. A missing
// pairs root holds none; one the reader refuses is one damaged entry named
// by the root itself.
hubPairs listHubPairs(std::string_view pairsRoot, std::string_view hubKeyHash);

// One pair in its edge's order: a readable pair, or a damaged one whose
// record could still be read.
struct pairEntry {
  const storedPairMetadata* Record = nullptr;
  std::optional<std::uint64_t> Place;
  std::chrono::nanoseconds WrittenAt{0};
  const hubPair* Readable = nullptr;     // set for a readable pair
  const damagedPair* Damaged = nullptr;  // set for a damaged one
  const std::string& PairID() const { return Record->PairID; }
};

// The pairs of one edge (one edge_key_hash), newest first.
struct edgePairs {
  std::vector<pairEntry> Newest;  // never empty; Newest[0] is the edge's current pair
  // Whether the order came from the records' times (some pair lacks a
  // ledger), not from the ledgers alone.
  bool OrderGuessed = false;
};

// Groups the readable pairs and the damaged ones whose record could be read
// by edge, in the order of the current pairs' IDs. Pairs that all have a
// place are ordered by it; where some lack one, the records' times decide
// (the ledgers' places still order the pairs that have one), then the
// greater pair ID. The entries point into `pairs`.
std::vector<edgePairs> pairsByEdge(const hubPairs& pairs);

// What a pair holds of the hub's forwarding policy: the streams its edge
// accepts.
struct pairHolding {
  // None: not known (a pair without a ledger in explicit mode whose policy
  // matches no subset of the configured maps).
  std::shared_ptr<const forwarder::HeldMaps> Maps;
  // Found by trying subsets of the configured maps, for want of a ledger.
  bool Guessed = false;
};

// Judges the pairs of one configuration, once per signed policy. Explicit:
// each configured map whose entry stands in the pair's signed policy. Range
// and full-port: every stream, when the pair's signed policy is the
// configured one (its ledger's policy, or without a ledger its policy
// hash), else none. A pair signed in another mode holds nothing. Safe to use
// from any thread: serve's admissions ask it for every admitted carrier.
class pairPolicyJudge {
 public:
  explicit pairPolicyJudge(const config::ForwardingConfig& forwarding);
  pairHolding For(const hubPair& pair);
  // In explicit mode, the configured maps (by map ID, in the configuration's
  // order) whose users an edge admitted with this holding does not get:
  // every one for a holding not known. Empty in the other modes.
  std::vector<std::string> MapsNotHeld(const pairHolding& held) const;

 private:
  pairHolding judge(const hubPair& pair) const;
  pairHolding judgeExplicit(const hubPair& pair) const;

  std::optional<pairing::ForwardingPolicy> configured_;  // none: the configuration has no valid policy
  std::string configuredHash_;
  std::shared_ptr<const forwarder::HeldMaps> all_, none_;
  std::mutex mu_;
  std::map<std::string, pairHolding> byHash_;  // by forwarding_policy_hash
};

// The content of the sequence file: {"last":N}, compact. The file is written
// only once a pair with that place is published, so that a pairing cut
// short leaves it as it was; earlier releases, which wrote it when they gave
// the place, read it as it is.
struct pairSequenceRecord {
  std::uint64_t Last = 0;  // "last": the last place a published pair took
  std::string Encode() const;
  // Strict: a member outside the record is refused, and so is a place above
  // kMaxPairPlace.
  static base::Result<pairSequenceRecord> Decode(const nlohmann::ordered_json& value);
};

// <state_dir>/pair-sequence.json
std::string pairSequencePath(std::string_view stateDir);

// Whether this hub has ever published a pair (every one may have been
// removed since): its sequence file exists. A place given to a pairing that
// was cut short before its pair was published is written nowhere, so it
// does not count (an earlier release wrote the place when it gave it: there
// such a place counts too).
bool pairsWereMade(std::string_view stateDir);

// The last place a published pair took, as the sequence file records it: 0
// when no pair was ever published, none when the file cannot be read.
std::optional<std::uint64_t> lastPublishedPlace(std::string_view stateDir);

// Why the next pairing could not be given a place, naming the file and the
// way out: the sequence file cannot be replaced (a directory there), a
// ledger's place cannot be read, or the places are used up.
struct pairPlaceProblem {
  std::string Path;
  std::string Detail;  // why, and the way out
};

// The next place in the hub's order: one more than the last one given (the
// sequence file) and than every ledger's place under the pairs root, ledgers
// the reader refuses included, as far as their place can be read. The
// problem instead when there is none to give. Reads only.
std::expected<std::uint64_t, pairPlaceProblem> nextPairPlace(std::string_view stateDir);

// Why the next pairing could not give the new pair a place, as the doctor
// says it ("the next pairing cannot give the new pair a place: " and the
// problem's detail); none when it can. Pairing commands ask it before they
// make or spend anything a pairing that cannot finish would waste.
std::optional<std::string> pairPlaceRefusal(std::string_view stateDir);

// Gives the next place (nextPairPlace), and never the same one twice in
// this process, though none of them is written before its pair is
// published (recordPairPublished); a problem is "hub app: <detail>". For the
// issue step and pair recovery, under the pair-state lock, which keeps
// other processes from giving places meanwhile; concurrent calls of one
// process take turns.
base::Result<std::uint64_t> takePairSequence(std::string_view stateDir, std::string_view hubKeyHash);

// Records in the sequence file that a pair with this place was published:
// its directory (or, for a recovered pair, its new ledger) is in place. The
// file never goes back to a lower place.
base::Result<void> recordPairPublished(std::string_view stateDir, std::uint64_t place);

// Replaces the ledger of an existing pair under <state_dir>/pairs (pair
// recovery gives the pair it recovers the next place, its edge serving
// under it again) and records it published.
base::Result<void> writePairLedger(std::string_view stateDir, const pairLedger& ledger);

}  // namespace korvane::app::common
