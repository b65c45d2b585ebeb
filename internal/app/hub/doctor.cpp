#include "internal/app/hub/doctor.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/common/pair_admissions.hpp"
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

std::string joined(const std::vector<std::string>& parts, std::string_view separator = "; ") {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Where each pair stands in its edge's order.
struct edgeOf {
  const common::edgePairs* edge = nullptr;
  std::size_t position = 0;  // 0: the edge's current pair
};

std::map<std::string, edgeOf> positions(const std::vector<common::edgePairs>& edges) {
  std::map<std::string, edgeOf> out;
  for (const auto& e : edges) {
    for (std::size_t i = 0; i < e.Newest.size(); ++i) out[e.Newest[i].PairID()] = {&e, i};
  }
  return out;
}

// The pairs of an edge whose order was guessed, as the guess note names them.
std::string guessedOrder(const common::edgePairs& e) {
  std::vector<std::string> ids;
  for (const auto& p : e.Newest) ids.push_back(base::Quote(p.PairID()));
  std::string list = ids[0];
  for (std::size_t i = 1; i < ids.size(); ++i) list += (i + 1 == ids.size() ? " and " : ", ") + ids[i];
  return "which of " + list + " is their edge's newest, by their records' times";
}

// What was judged by guess, for want of a ledger, and how to make it exact.
std::string guessNote(const std::vector<std::string>& guessed) {
  if (guessed.empty()) return "";
  return fmt::format(
      "; judged by guess for want of a ledger (a pair made by an earlier release, or whose ledger.json is missing): "
      "{}: pair again ({}) to judge exactly",
      joined(guessed), common::kPairAgainSteps);
}

// pair_records: a pair directory carrier admission refuses fails the check
// when it can be its edge's current pair, the one that edge presents; one
// that cannot (superseded by a newer readable pair of its edge, by the
// ledgers' places, or a copy of another pair's directory) is named with its
// way out without failing it.
void addRecordsJudgement(common::DoctorReport& report, const std::string& root, const common::hubPairs& pairs,
                         const std::map<std::string, edgeOf>& where) {
  std::set<std::string> present;
  for (const auto& p : pairs.Readable) present.insert(p.Record.PairID);
  for (const auto& d : pairs.Damaged) present.insert(d.PairID);
  std::vector<std::string> out, harmless;
  for (const auto& d : pairs.Damaged) {
    const auto& r = d.Refusal;
    const std::string item = r.Named.Message() + ": " + r.WayOut;
    const std::string pairDir = root + "/" + d.PairID;
    if (!d.NamesPair.empty()) {
      if (present.contains(d.NamesPair)) {
        harmless.push_back(fmt::format("{} holds the record of pair {}, a copy under another name that no edge "
                                       "presents: remove it (rm -r {})",
                                       pairDir, base::Quote(d.NamesPair), base::ShellWord(pairDir)));
      } else {
        out.push_back(fmt::format("{} holds the record of pair {} under another name, so that pair's edge stays out: "
                                  "give it its name back (mv {} {})",
                                  pairDir, base::Quote(d.NamesPair), base::ShellWord(pairDir),
                                  base::ShellWord(root + "/" + d.NamesPair)));
      }
      continue;
    }
    auto at = d.Record ? where.find(d.Record->PairID) : where.end();
    if (at == where.end() || at->second.position == 0) {
      out.push_back(item);
      continue;
    }
    if (at->second.edge->OrderGuessed) {
      out.push_back(item + " (it may be its edge's newest pair: that edge's pairs were ordered by their records' "
                           "times, for want of a ledger)");
      continue;
    }
    harmless.push_back(fmt::format("{} (its edge serves under the newer pair {}): remove that pair directory (rm -r {})",
                                   r.Named.Message(), base::Quote(at->second.edge->Newest[0].PairID()),
                                   base::ShellWord(pairDir)));
  }
  if (out.empty() && harmless.empty()) return;
  const std::string keepNoEdgeOut = "carrier admission refuses these pair directories, which keep no edge out: ";
  if (out.empty()) {
    report.Add("pair_records", true, keepNoEdgeOut + joined(harmless));
    return;
  }
  std::string detail = "carrier admission refuses these pair directories, so their edge stays out: " + joined(out);
  if (!harmless.empty()) detail += "; and " + keepNoEdgeOut + joined(harmless);
  report.Add("pair_records", false, detail);
}

// pair_sequence: what the next pairing would find when it gives the new pair
// its place; pair create and pair listen refuse on the same judgement, and
// the doctor says so before either is run.
void addSequenceJudgement(common::DoctorReport& report, const config::Config& cfg) {
  if (auto why = common::pairPlaceRefusal(cfg.Node.StateDir)) report.Add("pair_sequence", false, *why);
}

// How each edge was judged: its current pair and, when it paired more than
// once, the newest pair that one superseded.
std::string judgedAgainst(const std::vector<common::edgePairs>& edges) {
  std::string out = "judged against ";
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i > 0) out += "; ";
    out += base::Quote(edges[i].Newest[0].PairID());
    if (edges[i].Newest[0].Damaged != nullptr) out += " (refused: see pair_records)";
    if (edges[i].Newest.size() > 1) {
      out += fmt::format(", which superseded {} of the same edge", base::Quote(edges[i].Newest[1].PairID()));
    }
  }
  return out;
}

// What one edge's current pair holds: null when not known.
struct currentHolding {
  std::shared_ptr<const forwarder::HeldMaps> maps;
  bool guessed = false;
  bool refused = false;  // its current pair is one admission refuses: the edge is out
};

currentHolding holdingOf(common::pairPolicyJudge& judge, const common::edgePairs& e) {
  const auto& current = e.Newest[0];
  if (current.Readable == nullptr) return {.maps = std::make_shared<const forwarder::HeldMaps>(), .refused = true};
  auto held = judge.For(*current.Readable);
  return {.maps = held.Maps, .guessed = held.Guessed};
}

// An edge whose carriers serve last admitted with an older pair than
// its newest, after the newest was published: it carries what that older
// pair holds, whatever its newest would.
struct servedOlder {
  common::servedUnderOlder served;
  common::pairHolding held;  // what the older pair holds
};

std::optional<servedOlder> servedUnderOlder(common::pairPolicyJudge& judge, const std::string& root,
                                            const common::edgePairs& e) {
  auto served = common::servedUnderOlderPair(root, e);
  if (!served || served->Admitted->Readable == nullptr) return std::nullopt;
  return servedOlder{.served = *served, .held = judge.For(*served->Admitted->Readable)};
}

// Names both pairs, what the edge does not get, and the way out.
std::string servedOlderText(const servedOlder& s, std::string_view notGot, std::string_view users) {
  const std::string newest = base::Quote(s.served.Newest->PairID());
  return fmt::format("the edge of pair {} was admitted with its older pair {} at {}, after {} was published, and "
                     "that pair does not hold {}, so the edge gets none of {}: the edge never received {} "
                     "(its pair join was cut short) or still runs under the older pair: pair again ({})",
                     newest, base::Quote(s.served.Admitted->PairID()), base::FormatRFC3339(s.served.AdmittedAt), newest,
                     notGot, users, newest, common::kPairAgainSteps);
}

// The edges that carry none of the policy: their current pair holds none of
// it, or admission refuses it.
std::string idleNote(const std::vector<std::string>& holdNone, const std::vector<std::string>& refused) {
  std::string out;
  if (!holdNone.empty()) {
    out += fmt::format("; the current pair(s) {} of their edges hold none of the forwarding policy, so those edges "
                       "get no users: pair them again ({}) to sign it",
                       quotedList(holdNone), common::kPairAgainSteps);
  }
  if (!refused.empty()) {
    out += fmt::format("; the current pair(s) {} of their edges are refused by carrier admission (pair_records), so "
                       "those edges are out",
                       quotedList(refused));
  }
  return out;
}

void addExplicitJudgement(common::DoctorReport& report, const config::Config& cfg,
                          const std::vector<common::edgePairs>& edges, const pairing::ForwardingPolicy& policy) {
  common::pairPolicyJudge judge(cfg.Forwarding);
  const std::string root = common::HubPairsRoot(cfg.Node.StateDir);
  forwarder::MapIDSet current, namedForOlder;
  std::vector<std::string> guessed, holdNone, refused, olderParts;
  for (const auto& e : edges) {
    // Users go where the pair an edge was admitted with holds them.
    if (auto older = servedUnderOlder(judge, root, e)) {
      const auto notGot = judge.MapsNotHeld(older->held);
      for (const auto& m : *policy.Maps) {
        if (older->held.Maps && older->held.Maps->Holds(m.MapID)) current.insert(m.MapID);
      }
      if (notGot.empty()) continue;
      olderParts.push_back(servedOlderText(*older, "forwarding map(s) " + quotedList(notGot), "their users"));
      // Those of them its newest pair holds are named here, not below.
      if (auto newest = holdingOf(judge, e); newest.maps) {
        for (const auto& m : notGot) {
          if (newest.maps->Holds(m)) namedForOlder.insert(m);
        }
      }
      continue;
    }
    const auto held = holdingOf(judge, e);
    if (e.OrderGuessed) guessed.push_back(guessedOrder(e));
    if (held.guessed) guessed.push_back("the maps of " + base::Quote(e.Newest[0].PairID()) + ", by its policy hash");
    if (held.refused) {
      refused.push_back(e.Newest[0].PairID());
      continue;
    }
    if (!held.maps) continue;
    bool any = false;
    for (const auto& m : *policy.Maps) {
      if (!held.maps->Holds(m.MapID)) continue;
      current.insert(m.MapID);
      any = true;
    }
    if (!any) holdNone.push_back(e.Newest[0].PairID());
  }
  std::vector<std::string> outside;
  for (const auto& m : *policy.Maps) {
    if (!current.contains(m.MapID) && !namedForOlder.contains(m.MapID)) outside.push_back(m.MapID);
  }
  if (outside.empty() && olderParts.empty()) {
    report.Add("pair_policy", true,
               "every forwarding map is in a current pair's signed policy" + idleNote(holdNone, refused) +
                   guessNote(guessed));
    return;
  }
  // Failing, the maps are named with the pairs they were judged against and
  // the way to sign them; an edge that is out is said as such, and so is one
  // that holds none of the maps while another edge holds some (where none
  // holds any, the maps' line says it all).
  const std::string notes =
      idleNote(current.empty() ? std::vector<std::string>{} : holdNone, refused) + guessNote(guessed);
  if (outside.empty()) {
    report.Add("pair_policy", false, joined(olderParts) + notes);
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
      if (e.Newest[i].Readable == nullptr) continue;
      auto held = judge.For(*e.Newest[i].Readable);
      if (!held.Maps) continue;
      for (const auto& m : outside) {
        if (held.Maps->Holds(m)) older.insert(m);
      }
    }
  }
  std::vector<std::string> superseded, unheld;
  for (const auto& m : outside) (older.contains(m) ? superseded : unheld).push_back(m);
  std::vector<std::string> parts = olderParts;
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
  report.Add("pair_policy", false, joined(parts) + notes);
}

// Outside explicit mode a pair holds the hub's whole policy or none of it.
void addWholePolicyJudgement(common::DoctorReport& report, const config::Config& cfg,
                             const std::vector<common::edgePairs>& edges) {
  common::pairPolicyJudge judge(cfg.Forwarding);
  const std::string root = common::HubPairsRoot(cfg.Node.StateDir);
  std::vector<std::string> guessed, holdNone, refused, olderParts;
  bool held = false;
  for (const auto& e : edges) {
    // Users go where the pair an edge was admitted with holds them.
    if (auto older = servedUnderOlder(judge, root, e)) {
      if (older->held.Maps && older->held.Maps->Every) {
        held = true;
      } else {
        olderParts.push_back(servedOlderText(*older, "the forwarding policy", "its users"));
      }
      continue;
    }
    if (e.OrderGuessed) guessed.push_back(guessedOrder(e));
    const auto current = holdingOf(judge, e);
    if (current.refused) {
      refused.push_back(e.Newest[0].PairID());
    } else if (current.maps && current.maps->Every) {
      held = true;
    } else {
      holdNone.push_back(e.Newest[0].PairID());
    }
  }
  if (!olderParts.empty()) {
    report.Add("pair_policy", false, joined(olderParts) + idleNote(holdNone, refused) + guessNote(guessed));
    return;
  }
  if (held) {
    report.Add("pair_policy", true,
               "forwarding policy is a current pair's signed policy" + idleNote(holdNone, refused) + guessNote(guessed));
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
  const auto edges = common::pairsByEdge(pairs);
  addRecordsJudgement(report, common::HubPairsRoot(cfg.Node.StateDir), pairs, positions(edges));
  addSequenceJudgement(report, cfg);

  // A hub that forwards nothing has nothing an edge could refuse.
  if (cfg.Forwarding.Mode == pairing::kPolicyModeDisabled) return;
  if (pairs.Readable.empty() && (!pairs.Damaged.empty() || !common::pairsWereMade(cfg.Node.StateDir))) return;
  auto policy = common::PairForwardingPolicy(cfg.Forwarding);
  if (!policy) return;
  if (policy->Mode == pairing::kPolicyModeExplicit) {
    if (policy->Maps && !policy->Maps->empty()) addExplicitJudgement(report, cfg, edges, *policy);
    return;
  }
  addWholePolicyJudgement(report, cfg, edges);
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
