#include "internal/app/hub/doctor.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/serve_tasks.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/journal.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {

namespace {

// Enough for every subset of twelve maps, or for some maps added to many
// more; each costs one canonical encoding and one SHA-256.
constexpr std::size_t kMaxSubsetHashes = 4096;

std::optional<std::string> explicitPolicyHash(std::vector<pairing::ForwardingPolicyMap> maps) {
  pairing::ForwardingPolicy policy;
  policy.Mode = std::string(pairing::kPolicyModeExplicit);
  policy.Maps = std::move(maps);
  auto normal = pairing::NormalizeForwardingPolicy(policy);
  if (!normal) return std::nullopt;
  auto hash = pairing::ForwardingPolicyHash(*normal);
  if (!hash) return std::nullopt;
  return *hash;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += base::Quote(n);
  }
  return out;
}

// Whether `a` was made after `b`.
bool newer(const common::storedPairEntry& a, const common::storedPairEntry& b) {
  if (a.WrittenAt != b.WrittenAt) return a.WrittenAt > b.WrittenAt;
  return a.Record.PairID > b.Record.PairID;
}

constexpr std::string_view kPairAgain = "pair again (pair create, pair listen, pair join) to sign them";

}  // namespace

std::vector<common::storedPairEntry> currentPairs(const std::vector<common::storedPairEntry>& pairs) {
  // The record holds no time and its format is fixed; its file is written
  // once, when the pair completes, so the file's time orders the pairs of
  // an edge. A tie (a coarse file-system clock) goes to the greater pair ID
  // so that every reader picks the same pair.
  std::map<std::string, const common::storedPairEntry*> newest;  // by edge key hash
  for (const auto& p : pairs) {
    auto& kept = newest[p.Record.EdgeKeyHash];
    if (kept == nullptr || newer(p, *kept)) kept = &p;
  }
  std::vector<common::storedPairEntry> current;
  for (const auto& [edge, p] : newest) current.push_back(*p);
  std::sort(current.begin(), current.end(),
            [](const auto& a, const auto& b) { return a.Record.PairID < b.Record.PairID; });
  return current;
}

std::map<std::string, forwarder::MapIDSet> signedMapSets(const config::ForwardingConfig& forwarding,
                                                         const std::set<std::string>& policyHashes) {
  std::map<std::string, forwarder::MapIDSet> found;
  auto policy = common::PairForwardingPolicy(forwarding);
  if (!policy || policy->Mode != pairing::kPolicyModeExplicit || !policy->Maps) return found;
  const auto& maps = *policy->Maps;  // in map-ID order
  const std::size_t n = maps.size();
  std::size_t budget = kMaxSubsetHashes;
  // Subsets by the number of maps left out, fewest first: the policy of a
  // pair made before a few maps were added is found early.
  for (std::size_t k = 0; k <= n && budget > 0 && found.size() < policyHashes.size(); ++k) {
    std::vector<std::size_t> out(k);
    std::iota(out.begin(), out.end(), std::size_t{0});
    for (; budget > 0 && found.size() < policyHashes.size(); --budget) {
      std::vector<bool> kept(n, true);
      for (auto i : out) kept[i] = false;
      std::vector<pairing::ForwardingPolicyMap> subset;
      for (std::size_t i = 0; i < n; ++i) {
        if (kept[i]) subset.push_back(maps[i]);
      }
      if (auto hash = explicitPolicyHash(std::move(subset));
          hash && policyHashes.contains(*hash) && !found.contains(*hash)) {
        auto& ids = found[*hash];
        for (std::size_t i = 0; i < n; ++i) {
          if (kept[i]) ids.insert(maps[i].MapID);
        }
      }
      // The next k-combination of the left-out positions.
      std::size_t i = k;
      while (i > 0 && out[i - 1] == n - k + (i - 1)) --i;
      if (i == 0) break;
      ++out[i - 1];
      for (std::size_t j = i; j < k; ++j) out[j] = out[j - 1] + 1;
    }
  }
  return found;
}

std::vector<std::string> mapsOutsidePairs(const config::ForwardingConfig& forwarding,
                                          const std::vector<std::string>& pairHashes) {
  auto policy = common::PairForwardingPolicy(forwarding);
  if (!policy || policy->Mode != pairing::kPolicyModeExplicit || !policy->Maps) return {};
  forwarder::MapIDSet covered;
  for (const auto& [hash, ids] : signedMapSets(forwarding, {pairHashes.begin(), pairHashes.end()})) {
    covered.insert(ids.begin(), ids.end());
  }
  std::vector<std::string> outside;
  for (const auto& m : *policy->Maps) {
    if (!covered.contains(m.MapID)) outside.push_back(m.MapID);
  }
  return outside;
}

void addPairPolicyCheck(common::DoctorReport& report, const config::Config& cfg) {
  if (cfg.Forwarding.Mode == pairing::kPolicyModeDisabled) return;
  auto node = identity::Load(cfg.Node.NodeKeyFile);
  if (!node) return;  // node_identity has failed already
  const auto all = common::listStoredPairs(common::HubPairsRoot(cfg.Node.StateDir), node->PublicHash());
  if (all.empty()) return;
  auto policy = common::PairForwardingPolicy(cfg.Forwarding);
  if (!policy) return;
  const auto current = currentPairs(all);
  std::vector<std::string> hashes, judged, superseded;
  for (const auto& p : current) {
    hashes.push_back(p.Record.ForwardingPolicyHash);
    judged.push_back(p.Record.PairID);
  }
  for (const auto& p : all) {
    if (std::find(judged.begin(), judged.end(), p.Record.PairID) == judged.end()) superseded.push_back(p.Record.PairID);
  }
  // Which pairs counted, and which did not: an edge that paired again no
  // longer serves under its older pair, however much that one signed.
  std::string against = "judged against " + quotedList(judged);
  if (!superseded.empty()) {
    against += "; superseded by a newer pair of the same edge: " + quotedList(superseded);
  }
  if (policy->Mode == pairing::kPolicyModeExplicit) {
    const auto outside = mapsOutsidePairs(cfg.Forwarding, hashes);
    if (outside.empty()) {
      report.Add("pair_policy", true, "every forwarding map is in a current pair's signed policy");
      return;
    }
    report.Add("pair_policy", false,
               fmt::format("forwarding map(s) {} are outside every current pair's signed policy ({}) and the edge "
                           "refuses their flows: {}",
                           quotedList(outside), against, kPairAgain));
    return;
  }
  auto hash = pairing::ForwardingPolicyHash(*policy);
  if (hash && std::find(hashes.begin(), hashes.end(), *hash) != hashes.end()) {
    report.Add("pair_policy", true, "forwarding policy is a current pair's signed policy");
    return;
  }
  report.Add("pair_policy", false,
             fmt::format("forwarding policy differs from every current pair's signed policy ({}) and the edge "
                         "refuses what it does not hold: {}",
                         against, kPairAgain));
}

void addFullPortChangeCheck(common::DoctorReport& report, const config::Config& cfg,
                            std::string_view journalDirectory) {
  if (cfg.Forwarding.Mode != pairing::kPolicyModeFullPort) return;
  auto serving = transactionlock::IsHeld(
      transactionlock::CleanPath(cfg.Node.StateDir + "/" + std::string(common::kServeLockFile)));
  if (!serving || !*serving) return;
  const std::string node = cfg.Node.Name;
  const std::string journal = std::string(journalDirectory) + "/" + node + ".json";
  const std::string activate = "korvane-install --role hub activates it";
  auto entry = firewall::readJournal(journal);
  if (!entry) {
    report.Add("full_port_change", false,
               fmt::format("serve runs in full_port mode, but the journal {} of its network change cannot be read "
                           "({})",
                           journal, entry.error().Message()));
  } else if (!*entry) {
    report.Add("full_port_change", false,
               fmt::format("serve runs in full_port mode, but no full-port network change of {} is in place (no "
                           "journal {}): nothing steers users to it; {}",
                           node, journal, activate));
  } else if ((*entry)->State != firewall::kStateCommitted) {
    report.Add("full_port_change", false,
               fmt::format("serve runs in full_port mode, but the full-port network change of {} is {}, not "
                           "committed ({}): an activation under way commits it, and one whose korvane-install "
                           "stopped is rolled back by its watchdog; {}",
                           node, base::Quote((*entry)->State), journal, activate));
  }
}

}  // namespace korvane::app::hub
