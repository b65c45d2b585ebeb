#include "internal/app/hub/doctor.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/serve_tasks.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/journal.hpp"
#include "internal/firewall/nft_grammar.hpp"
#include "internal/firewall/runner.hpp"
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

namespace {

// One object of a full-port change, named by the command that made it:
// policy rule "priority 20781 fwmark 0x4bdf2c lookup 20781", route "local
// 0.0.0.0/0 dev lo table 20781", nft table "inet korvane_...".
std::string changeObject(const firewall::Operation& op) {
  if (op.Apply.size() != 1) return base::Quote(op.Description);
  const firewall::Command& c = op.Apply[0];
  if (c.Tool == "ip" && c.Args.size() > 3) {
    std::vector<std::string> words(c.Args.begin() + 3, c.Args.end());
    return fmt::format("{} {}", c.Args[1] == "rule" ? "policy rule" : c.Args[1], base::Quote(fmt::format("{}", fmt::join(words, " "))));
  }
  if (auto table = firewall::nftApplyTable(c.Stdin)) return "nft table " + base::Quote("inet " + *table);
  return base::Quote(op.Description);
}

// Why the kernel does not hold the committed change of `journal` as
// committed, with the way back, as the network commands' inspection sees
// it; empty when it holds all of it and nothing foreign overlaps it.
std::string committedChangeNotInKernel(const base::Context& ctx, firewall::Runner& runner,
                                       const firewall::JournalEntry& entry, std::string_view node,
                                       std::string_view journal) {
  if (auto valid = firewall::validateJournal(entry); !valid) {
    return fmt::format("serve runs in full_port mode, but the journal {} of its network change is not valid ({}): "
                       "the network commands refuse it, and the change cannot be checked",
                       journal, valid.error().Message());
  }
  auto* inspector = firewall::runnerCapability<firewall::Inspector>(runner);
  auto* operations = firewall::runnerCapability<firewall::OperationInspector>(runner);
  if (inspector == nullptr || operations == nullptr) return {};
  auto state = inspector->Inspect(ctx, entry.Plan);
  if (!state) {
    return fmt::format("serve runs in full_port mode, but the kernel state of its committed network change ({}) "
                       "cannot be inspected: {}",
                       journal, state.error().Message());
  }
  if (*state == firewall::ResourceExact) return {};
  std::vector<std::string> objects, missing, differing;
  for (const firewall::Operation& op : entry.Plan.Operations) {
    const std::string object = changeObject(op);
    objects.push_back(object);
    auto one = operations->InspectOperation(ctx, op);
    if (!one) {
      differing.push_back(fmt::format("its {} cannot be inspected ({})", object, one.error().Message()));
    } else if (*one == firewall::ResourceAbsent) {
      missing.push_back(object);
    } else if (*one == firewall::ResourceConflict) {
      differing.push_back(fmt::format("its {} differs from the committed one", object));
    }
  }
  const std::string instance(node.substr(node.starts_with("hub-") ? 4 : 0));
  if (*state == firewall::ResourceAbsent) {
    return fmt::format("serve runs in full_port mode, but none of its committed full-port network change is in the "
                       "kernel (its {}; journal {}): nothing steers users to it; systemctl restart "
                       "korvane-network-restore@{}.service puts it back, as at boot",
                       fmt::join(objects, ", "), journal, instance);
  }
  std::vector<std::string> parts;
  if (!missing.empty()) parts.push_back(fmt::format("its {} {} missing", fmt::join(missing, ", "),
                                                    missing.size() == 1 ? "is" : "are"));
  parts.insert(parts.end(), differing.begin(), differing.end());
  if (!parts.empty()) {
    return fmt::format("serve runs in full_port mode, but the kernel does not hold its committed full-port network "
                       "change as committed ({}; journal {}): users may not reach it; stop the serve (systemctl stop "
                       "korvane-hub), take the change away (korvane-hub network remove --instance {}), which names "
                       "what to clear by hand if it cannot, and activate it again (korvane-install --role hub)",
                       fmt::join(parts, "; "), journal, node);
  }
  // Every object of the change is as committed: the conflict is a policy
  // rule of someone else's, which may divert what the change steers.
  std::string foreign = "a policy rule that is neither the change's own nor the kernel's is in place";
  if (auto* describer = firewall::runnerCapability<firewall::ConflictDescriber>(runner)) {
    if (std::string said = describer->DescribeConflict(ctx, entry.Plan); !said.empty()) foreign = std::move(said);
  }
  return fmt::format("serve runs in full_port mode, and its committed full-port network change is in the kernel, "
                     "but {} (journal {}): it may divert what the change steers, and network restore refuses beside "
                     "it; find it in ip -4 rule show and remove it unless something else needs it",
                     foreign, journal);
}

}  // namespace

void addFullPortChangeCheck(const base::Context& ctx, common::DoctorReport& report, const config::Config& cfg,
                            std::string_view journalDirectory, firewall::Runner& runner) {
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
  } else if (std::string why = committedChangeNotInKernel(ctx, runner, **entry, node, journal); !why.empty()) {
    report.Add("full_port_change", false, why);
  }
}

void addFullPortChangeCheck(const base::Context& ctx, common::DoctorReport& report, const config::Config& cfg,
                            std::string_view journalDirectory) {
  firewall::ExecRunner runner;
  addFullPortChangeCheck(ctx, report, cfg, journalDirectory, runner);
}

}  // namespace korvane::app::hub
