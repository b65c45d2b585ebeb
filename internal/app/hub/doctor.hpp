// The hub's own doctor checks: whether every pair its edges may present is
// one carrier admission accepts, and whether the maps it forwards are ones
// that a pair its edges still use signed. An edge adopts the policy signed
// at pairing and refuses every stream outside it, so no edge carries a map
// the hub gained afterwards: serve closes each of its users at the hub.
// And whether a full-port serve has the network change that steers users
// to it.
#pragma once

#include <string_view>

#include "internal/app/common/doctor.hpp"
#include "internal/base/context.hpp"
#include "internal/config/config.hpp"
#include "internal/firewall/runner.hpp"

namespace korvane::app::hub {

// Reads the pairs as carrier admission does (app/common/pair_ledger.hpp)
// and appends:
//   "pair_records", failed, when a pair directory is one admission refuses,
//   naming each file, why, and the way out;
//   "pair_policy", when the hub forwards anything and has pairs (or had:
//   every pair it made was removed). It judges each edge by its current
//   pair (its newest): "ok" when every configured map (outside explicit
//   mode: the policy as a whole) is in a current pair's signed policy,
//   otherwise "fail", naming the maps, the pairs they were judged against
//   and the way out. Pairs made before the hub kept ledgers are judged as
//   before (order by file time, maps by policy hash), and the detail then
//   names them and says how to make the judgement exact.
void addPairPolicyCheck(common::DoctorReport& report, const config::Config& cfg);

// Appends a failed "full_port_change" while a serve of this node runs
// (holds its serve lock) in full_port mode without its committed network
// change in `journalDirectory` and in the kernel: with no journal, or one in
// any other state, the kernel steers no user to it (a change being
// activated is committed within minutes, and one whose installer died is
// rolled back by its watchdog); a committed one counts only while `runner`'s
// inspection, the one the network commands make, finds its nft table,
// policy rule and route exactly as committed, and no foreign policy rule
// beside them (otherwise the detail names what is missing or differs, and
// the way back). A node whose serve does not run, or whose change is
// committed and in place, gets no check.
void addFullPortChangeCheck(const base::Context& ctx, common::DoctorReport& report, const config::Config& cfg,
                            std::string_view journalDirectory, firewall::Runner& runner);
// The same with the production runner (nft and ip from their trusted paths).
void addFullPortChangeCheck(const base::Context& ctx, common::DoctorReport& report, const config::Config& cfg,
                            std::string_view journalDirectory);

}  // namespace korvane::app::hub
