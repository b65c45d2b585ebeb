// The hub's pair store: one directory per completed pair under
// <state_dir>/pairs, named by the pair ID and holding its record pair.json.
// A pair directory is built as a temporary directory inside the pairs root
// and appears whole in one rename that never replaces anything; nothing in
// the system edits or removes it afterwards. The record and its checked
// reader are shared with carrier admission (app/common/stored_pair.hpp).
//
// Writers hold the pair-state lock <state_dir>/pair-state.lock (pair listen
// for its whole listening time, the recovery commands while they run);
// readers take no lock.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/base/error.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {

inline constexpr std::string_view kPairStateLockFile = "pair-state.lock";
// Temporary pair directories start with this; no pair ID can.
inline constexpr std::string_view kPairTemporaryPrefix = ".korvane-hub-pair-";

// <state_dir>/pair-state.lock
std::string pairStateLockPath(std::string_view stateDir);

// Takes the pair-state lock (Acquire's error unchanged: ErrTransactionActive
// while another holder has it) and, holding it, removes what an interrupted
// writer left behind: temporary pair directories, and the temporary files of
// the pair sequence file and of ledgers. A failed sweep is ignored: a
// leftover temporary is never taken for a pair.
base::Result<transactionlock::Lock> acquirePairStateLock(std::string_view stateDir);

// Removes every temporary pair directory in the pairs root, and the
// temporary files of ledger rewrites in the pair directories. Only under the
// pair-state lock, when no writer can be building one. An absent pairs root
// has nothing to sweep.
base::Result<void> sweepHubPairTemporaries(std::string_view pairsRoot);

// Creates <pairs root>/<pair id> holding `record` as pair.json and `ledger` as
// ledger.json (both written before the one rename that publishes the
// directory) and returns its path. Once published, the pair's place is
// recorded as published in the pair sequence file of the state directory
// that holds the pairs root (a failure there is not the pair's). The ledger must belong to the record. The pairs root must be a private directory of the effective user; a
// missing one is created (mode 0700), an existing one is never re-moded and
// never followed through a link. The record must pass the readers' checks for
// `pairID`. An existing entry of that name, whatever it is, is left untouched:
// "hub app: Hub pair output directory already exists". Any failure before the
// final rename leaves no pair directory and no temporary directory behind.
base::Result<std::string> writeHubPairDirectory(std::string_view pairsRoot, std::string_view pairID,
                                                const common::storedPairMetadata& record,
                                                const common::pairLedger& ledger);

namespace testing {
// Runs inside writeHubPairDirectory after the record is written and synced in
// the temporary directory and before that directory is renamed into place.
extern void (*pairDirectoryBeforeRenameHook)();
}  // namespace testing

}  // namespace korvane::app::hub
