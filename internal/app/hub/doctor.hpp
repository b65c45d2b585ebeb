// The hub's own doctor check: whether the maps it forwards are ones a
// completed pair signed. An edge adopts the policy signed at pairing and
// refuses every stream outside it, so a map the hub gained afterwards fails
// each of its flows with nothing but a reset on either side.
#pragma once

#include <string>
#include <vector>

#include "internal/app/common/doctor.hpp"
#include "internal/config/config.hpp"

namespace korvane::app::hub {

// The names of the configured explicit maps that no completed pair's
// signed policy holds, in map-ID order. The hub keeps only each pair's
// policy hash, so a pair's maps are found as the subset of the configured
// maps with that hash (the smallest removals tried first, a bounded number
// of them); a pair whose policy is no such subset vouches for no map.
// `pairHashes` holds the forwarding_policy_hash of every completed pair.
std::vector<std::string> mapsOutsidePairs(const config::ForwardingConfig& forwarding,
                                          const std::vector<std::string>& pairHashes);

// Appends "pair_policy" when the node has completed pairs: "ok" when the
// configured forwarding policy is the signed policy of one of them, or when
// every configured map is in some pair's policy; otherwise "fail", naming the
// maps outside every pair's policy (or, outside explicit mode, the policy
// as a whole) and telling the operator to pair again. A hub that forwards
// nothing ("disabled") has nothing an edge could refuse.
void addPairPolicyCheck(common::DoctorReport& report, const config::Config& cfg);

}  // namespace korvane::app::hub
