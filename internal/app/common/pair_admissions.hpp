// Which of an edge's pairs its carriers come with, as serve saw it: serve
// keeps <pairs root>/<pair id>/admitted.json beside the pair's ledger, so
// that the doctor can tell an edge that serves on under an older pair (its
// pair join cut short after the hub published the newer one) from an edge
// that has not been started with its newest pair yet.
//
// The file is serve's alone to write (it holds the serve lock); every reader
// of a pair directory reads pair.json and ledger.json by name and leaves any
// other file alone, releases before this one too. What it records is what
// serve knew at an admission, never worked out afterwards: when a carrier of
// the pair was admitted, and the last place a published pair had taken in
// the hub's order at that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/app/common/pair_ledger.hpp"
#include "internal/base/error.hpp"

namespace korvane::app::common {

inline constexpr std::string_view kPairAdmittedFile = "admitted.json";

// {"admitted_at":"<RFC 3339 with nanoseconds>","published":N}, compact.
struct pairAdmittedRecord {
  // The admission this record was written for: the first of this pair's
  // edge in a serve run, the first after that edge's carriers came with
  // another of its pairs, or the first after another pair was published.
  std::chrono::system_clock::time_point AdmittedAt{};
  // "published": the last place a published pair had taken then
  // (pair-sequence.json; 0 when none had); left out when that file could not
  // be read.
  std::optional<std::uint64_t> Published;

  std::string Encode() const;
  // Strict: a member outside the record is refused.
  static base::Result<pairAdmittedRecord> Decode(const nlohmann::ordered_json& value);
};

// The record of <pairs root>/<pair id>, read under the reader's rules for
// the pairs root and the pair directory, the file private and the effective
// user's; none when it is absent or cannot be read as one.
std::optional<pairAdmittedRecord> readPairAdmitted(std::string_view pairsRoot, std::string_view pairID);

// Replaces the record of an existing pair directory atomically. For serve,
// which alone writes it.
base::Result<void> writePairAdmitted(std::string_view pairsRoot, std::string_view pairID,
                                     const pairAdmittedRecord& record);

// An edge whose carriers were last admitted with an older pair than its
// newest, after the newest was published: the edge never received its
// newest pair, or still runs under the older one.
struct servedUnderOlder {
  const pairEntry* Admitted = nullptr;  // the older pair its carriers came with
  const pairEntry* Newest = nullptr;
  std::chrono::system_clock::time_point AdmittedAt{};
};

// Judged from the records serve left in the pair directories of one edge.
// Nothing when the edge's order was guessed (a pair without a ledger), when
// its newest pair is the last one its carriers came with, or when no carrier
// of that edge was admitted since its newest pair was published (the edge
// not started with it yet, or not dialled since).
std::optional<servedUnderOlder> servedUnderOlderPair(std::string_view pairsRoot, const edgePairs& edge);

}  // namespace korvane::app::common
