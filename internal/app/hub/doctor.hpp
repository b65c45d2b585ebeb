// The hub's own doctor check: whether the maps it forwards are ones a
// pair its edges can still use signed. An edge adopts the policy signed at
// pairing and refuses every stream outside it, so no edge carries a map the
// hub gained afterwards: serve closes each of its users at the hub. The
// same judgement of a pair's maps tells the session pool which sessions may
// carry a map's streams.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/app/common/doctor.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/config/config.hpp"
#include "internal/forwarder/session_pool.hpp"

namespace korvane::app::hub {

// The pairs that edges can still use, in pair-ID order: of the completed
// pairs of one edge (one edge_key_hash) only the newest counts, since an
// edge that paired again serves under its new pair (its own pair state
// holds only that one). Newest by the record's WrittenAt; of two written in
// the same nanosecond, the greater pair ID. The older pairs stay in the
// store and are still admitted: an edge that has not restarted yet may be
// serving under one.
std::vector<common::storedPairEntry> currentPairs(const std::vector<common::storedPairEntry>& pairs);

// For each hash in `policyHashes` that is the signed policy of a subset of
// the configured explicit maps, the IDs of that subset. The hub keeps only
// each pair's policy hash, so a pair's maps are found as the subset of the
// configured maps with that hash (the smallest removals tried first, a
// bounded number of them in all); a hash found no such way is left out, as
// is every hash outside explicit mode.
std::map<std::string, forwarder::MapIDSet> signedMapSets(const config::ForwardingConfig& forwarding,
                                                         const std::set<std::string>& policyHashes);

// The names of the configured explicit maps that none of `pairHashes`
// (forwarding_policy_hash of pairs) signed, in map-ID order.
std::vector<std::string> mapsOutsidePairs(const config::ForwardingConfig& forwarding,
                                          const std::vector<std::string>& pairHashes);

// Appends "pair_policy" when the node has completed pairs, judged against
// the current ones (currentPairs): "ok" when the configured forwarding
// policy is the signed policy of one of them, or when every configured map
// is in some current pair's policy; otherwise "fail", naming the maps
// outside every current pair's policy (or, outside explicit mode, the
// policy as a whole), the current pairs they were judged against and the
// superseded ones, and telling the operator to pair again. A hub that
// forwards nothing ("disabled") has nothing an edge could refuse.
void addPairPolicyCheck(common::DoctorReport& report, const config::Config& cfg);

// Appends a failed "full_port_change" while a serve of this node runs
// (holds its serve lock) in full_port mode without its committed network
// change in `journalDirectory`: with no journal, or one in any other state,
// the kernel steers no user to it (a change being activated is committed
// within minutes, and one whose installer died is rolled back by its
// watchdog). A node whose serve does not run, or whose change is
// committed, gets no check.
void addFullPortChangeCheck(common::DoctorReport& report, const config::Config& cfg,
                            std::string_view journalDirectory);

}  // namespace korvane::app::hub
