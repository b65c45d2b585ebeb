#include "internal/app/hub/doctor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/base/text.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/forwarding_policy.hpp"

namespace korvane::app::hub {

namespace {

// Enough for every subset of twelve maps, or for some maps added to many
// more; each costs one canonical encoding and one SHA-256.
constexpr std::size_t kMaxSubsetHashes = 4096;

// The policy hashes of the completed pairs this hub's key can admit, read
// as admission reads them. Unreadable records count as no pair.
std::vector<std::string> completedPairHashes(const config::Config& cfg, const std::string& hubKeyHash) {
  std::vector<std::string> hashes;
  const std::string root = common::HubPairsRoot(cfg.Node.StateDir);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return hashes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!common::ValidStoredPairID(id)) continue;
    auto record = common::readStoredPair(cfg.Node.StateDir, id, hubKeyHash);
    if (record) hashes.push_back(record->ForwardingPolicyHash);
  }
  return hashes;
}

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

constexpr std::string_view kPairAgain = "pair again (pair create, pair listen, pair join) to sign them";

}  // namespace

std::vector<std::string> mapsOutsidePairs(const config::ForwardingConfig& forwarding,
                                          const std::vector<std::string>& pairHashes) {
  auto policy = common::PairForwardingPolicy(forwarding);
  if (!policy || policy->Mode != pairing::kPolicyModeExplicit || !policy->Maps) return {};
  const auto& maps = *policy->Maps;  // in map-ID order
  const std::set<std::string> wanted(pairHashes.begin(), pairHashes.end());
  const std::size_t n = maps.size();
  std::vector<bool> covered(n, false);
  std::size_t budget = kMaxSubsetHashes;
  // Subsets by the number of maps left out, fewest first: the policy of a
  // pair made before a few maps were added is found early.
  for (std::size_t k = 0; k <= n && budget > 0; ++k) {
    std::vector<std::size_t> out(k);
    std::iota(out.begin(), out.end(), std::size_t{0});
    for (; budget > 0; --budget) {
      std::vector<bool> kept(n, true);
      for (auto i : out) kept[i] = false;
      std::vector<pairing::ForwardingPolicyMap> subset;
      for (std::size_t i = 0; i < n; ++i) {
        if (kept[i]) subset.push_back(maps[i]);
      }
      if (auto hash = explicitPolicyHash(std::move(subset)); hash && wanted.contains(*hash)) {
        for (std::size_t i = 0; i < n; ++i) covered[i] = covered[i] || kept[i];
      }
      // The next k-combination of the left-out positions.
      std::size_t i = k;
      while (i > 0 && out[i - 1] == n - k + (i - 1)) --i;
      if (i == 0) break;
      ++out[i - 1];
      for (std::size_t j = i; j < k; ++j) out[j] = out[j - 1] + 1;
    }
  }
  std::vector<std::string> outside;
  for (std::size_t i = 0; i < n; ++i) {
    if (!covered[i]) outside.push_back(maps[i].MapID);
  }
  return outside;
}

void addPairPolicyCheck(common::DoctorReport& report, const config::Config& cfg) {
  if (cfg.Forwarding.Mode == pairing::kPolicyModeDisabled) return;
  auto node = identity::Load(cfg.Node.NodeKeyFile);
  if (!node) return;  // node_identity has failed already
  const auto hashes = completedPairHashes(cfg, node->PublicHash());
  if (hashes.empty()) return;
  auto policy = common::PairForwardingPolicy(cfg.Forwarding);
  if (!policy) return;
  if (policy->Mode == pairing::kPolicyModeExplicit) {
    const auto outside = mapsOutsidePairs(cfg.Forwarding, hashes);
    if (outside.empty()) {
      report.Add("pair_policy", true, "every forwarding map is in a completed pair's signed policy");
      return;
    }
    report.Add("pair_policy", false,
               fmt::format("forwarding map(s) {} are outside every completed pair's signed policy and the edge "
                           "refuses their flows: {}",
                           quotedList(outside), kPairAgain));
    return;
  }
  auto hash = pairing::ForwardingPolicyHash(*policy);
  if (hash && std::find(hashes.begin(), hashes.end(), *hash) != hashes.end()) {
    report.Add("pair_policy", true, "forwarding policy is a completed pair's signed policy");
    return;
  }
  report.Add("pair_policy", false,
             fmt::format("forwarding policy differs from every completed pair's signed policy and the edge refuses "
                         "what it does not hold: {}",
                         kPairAgain));
}

}  // namespace korvane::app::hub
