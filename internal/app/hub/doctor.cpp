#include "internal/app/hub/doctor.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/serve_tasks.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/journal.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {

namespace {

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += base::Quote(n);
  }
  return out;
}

std::string damagedDetail(const std::vector<common::damagedPair>& damaged) {
  std::string out = "carrier admission refuses these pair directories, so their edge stays out: ";
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    if (i > 0) out += "; ";
    out += damaged[i].Why.Message();
  }
  return out + ": " + common::damagedPairWayOut();
}

// How each edge was judged: its current pair and, when it paired more than
// once, the newest pair that one superseded.
std::string judgedAgainst(const std::vector<common::edgePairs>& edges) {
  std::string out = "judged against ";
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i > 0) out += "; ";
    out += base::Quote(edges[i].Newest[0]->Record.PairID);
    if (edges[i].Newest.size() > 1) {
      out += fmt::format(", which superseded {} of the same edge", base::Quote(edges[i].Newest[1]->Record.PairID));
    }
  }
  return out;
}

// The current pairs judged by guess, for want of a ledger.
std::string guessNote(const std::vector<std::string>& guessed) {
  if (guessed.empty()) return "";
  return fmt::format(
      "; pair(s) {} were made before this hub kept a ledger of its pairs and were judged by guess (their order by "
      "their files' times, their maps by the policy hash): pair again ({}) to judge them exactly",
      quotedList(guessed), common::kPairAgainSteps);
}

void addExplicitJudgement(common::DoctorReport& report, const config::Config& cfg,
                          const std::vector<common::edgePairs>& edges, const pairing::ForwardingPolicy& policy) {
  common::pairMapsJudge judge(cfg.Forwarding);
  forwarder::MapIDSet current;
  std::vector<std::string> guessed;
  for (const auto& e : edges) {
    const auto held = judge.For(*e.Newest[0]);
    if (e.OrderGuessed || held.Guessed) guessed.push_back(e.Newest[0]->Record.PairID);
    if (held.Maps) current.insert(held.Maps->begin(), held.Maps->end());
  }
  std::vector<std::string> outside;
  for (const auto& m : *policy.Maps) {
    if (!current.contains(m.MapID)) outside.push_back(m.MapID);
  }
  if (outside.empty()) {
    report.Add("pair_policy", true, "every forwarding map is in a current pair's signed policy" + guessNote(guessed));
    return;
  }
  if (edges.empty()) {
    report.Add("pair_policy", false,
               fmt::format("forwarding map(s) {} are in no pair's signed policy, since every pair this hub made has "
                           "been removed, and no edge carries their flows: pair a replacement edge ({}), or remove "
                           "the maps from forwarding.maps",
                           quotedList(outside), common::kPairAgainSteps));
    return;
  }
  // Only on this failing path: which of those maps an older pair still
  // holds (the edge paired again without them), and which no pair here does.
  forwarder::MapIDSet older;
  for (const auto& e : edges) {
    for (std::size_t i = 1; i < e.Newest.size(); ++i) {
      if (auto held = judge.For(*e.Newest[i]); held.Maps) older.insert(held.Maps->begin(), held.Maps->end());
    }
  }
  std::vector<std::string> superseded, unheld;
  for (const auto& m : outside) (older.contains(m) ? superseded : unheld).push_back(m);
  std::vector<std::string> parts;
  if (!superseded.empty()) {
    parts.push_back(fmt::format("forwarding map(s) {} are only in superseded pairs' signed policies ({}) and the edge "
                                "refuses their flows: pair again ({}) to sign them",
                                quotedList(superseded), judgedAgainst(edges), common::kPairAgainSteps));
  }
  if (!unheld.empty()) {
    parts.push_back(fmt::format("forwarding map(s) {} are in no signed policy of the pairs this hub has ({}: a map "
                                "added after pairing, or one whose pair was removed) and no edge carries their "
                                "flows: pair an edge for them ({}), or remove them from forwarding.maps",
                                quotedList(unheld), judgedAgainst(edges), common::kPairAgainSteps));
  }
  std::string detail;
  for (const auto& p : parts) detail += (detail.empty() ? "" : "; ") + p;
  report.Add("pair_policy", false, detail + guessNote(guessed));
}

void addWholePolicyJudgement(common::DoctorReport& report, const std::vector<common::edgePairs>& edges,
                             const pairing::ForwardingPolicy& policy) {
  auto hash = pairing::ForwardingPolicyHash(policy);
  std::vector<std::string> guessed;
  bool signedNow = false;
  for (const auto& e : edges) {
    if (e.OrderGuessed) guessed.push_back(e.Newest[0]->Record.PairID);
    signedNow = signedNow || (hash && e.Newest[0]->Record.ForwardingPolicyHash == *hash);
  }
  if (signedNow) {
    report.Add("pair_policy", true, "forwarding policy is a current pair's signed policy" + guessNote(guessed));
    return;
  }
  if (edges.empty()) {
    report.Add("pair_policy", false,
               fmt::format("forwarding policy is in no pair's signed policy, since every pair this hub made has been "
                           "removed: pair a replacement edge ({})",
                           common::kPairAgainSteps));
    return;
  }
  report.Add("pair_policy", false,
             fmt::format("forwarding policy differs from every current pair's signed policy ({}) and the edge "
                         "refuses what it does not hold: pair again ({}) to sign it{}",
                         judgedAgainst(edges), common::kPairAgainSteps, guessNote(guessed)));
}

}  // namespace

void addPairPolicyCheck(common::DoctorReport& report, const config::Config& cfg) {
  auto node = identity::Load(cfg.Node.NodeKeyFile);
  if (!node) return;  // node_identity has failed already
  const auto pairs = common::listHubPairs(common::HubPairsRoot(cfg.Node.StateDir), node->PublicHash());
  if (!pairs.Damaged.empty()) report.Add("pair_records", false, damagedDetail(pairs.Damaged));

  // A hub that forwards nothing has nothing an edge could refuse.
  if (cfg.Forwarding.Mode == pairing::kPolicyModeDisabled) return;
  if (pairs.Readable.empty() && (!pairs.Damaged.empty() || !common::pairsWereMade(cfg.Node.StateDir))) return;
  auto policy = common::PairForwardingPolicy(cfg.Forwarding);
  if (!policy) return;
  const auto edges = common::pairsByEdge(pairs.Readable);
  if (policy->Mode == pairing::kPolicyModeExplicit) {
    if (policy->Maps && !policy->Maps->empty()) addExplicitJudgement(report, cfg, edges, *policy);
    return;
  }
  addWholePolicyJudgement(report, edges, *policy);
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
