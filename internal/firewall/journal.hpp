// The transaction journal: the durable record of the one network
// transaction of an instance. It is written before and after every step,
// atomically (a private temporary file, synced, renamed over the journal,
// then the directory synced), so a process that dies at any moment leaves
// either the previous or the next complete record for a later run to commit,
// recover, expire, remove or restore.
//
// Every read and write happens under the network mutation lock of the
// journal's directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/firewall/runner.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::firewall {

inline constexpr std::string_view kProductionJournalDirectory = "/var/lib/korvane/network";
// Readers refuse anything larger, so writers refuse it too.
inline constexpr std::size_t kMaxJournalBytes = 2097152;

// Journal states.
inline constexpr std::string_view kStateArmed = "armed";
inline constexpr std::string_view kStateApplying = "applying";
inline constexpr std::string_view kStateCommitted = "committed";
inline constexpr std::string_view kStateRollingBack = "rolling_back";
inline constexpr std::string_view kStateRollbackFailed = "rollback_failed";
inline constexpr std::string_view kStateRolledBack = "rolled_back";

struct JournalEntry {
  std::int64_t Schema = 0;  // 2 when written; 0 marks a legacy journal, migrated on reading
  firewall::Plan Plan;
  std::string State;
  std::int64_t Applied = 0;  // leading operations confirmed applied
  std::int64_t Pending = 0;  // 1-based operation started but not confirmed, or 0
  Time RollbackAt{};
  std::string RollbackBootID;
  std::int64_t RollbackUptimeNanos = 0;
  Time UpdatedAt{};
  bool LegacyPlan = false;
  // Set when a legacy journal of an unfinished transaction is migrated: its
  // deadline counts as passed. Never written.
  bool legacyUntrustedClock = false;
};

// The journal file's bytes: two-space indented JSON, no final newline,
// HTML-sensitive characters escaped.
std::string EncodeJournalEntry(const JournalEntry& entry);

base::Result<void> writeJournalEntry(std::string_view path, const JournalEntry& entry);
// nullopt when there is no journal.
base::Result<std::optional<JournalEntry>> readJournal(std::string_view path);
// The journal in a file's bytes, or in its one JSON document; a legacy
// journal comes back migrated. Neither validates the entry.
base::Result<JournalEntry> DecodeJournal(std::string_view bytes);
base::Result<JournalEntry> decodeJournalDocument(const nlohmann::ordered_json& doc);
base::Result<void> validateJournal(const JournalEntry& entry);
base::Result<void> removeJournalDurably(std::string_view path);
base::Result<void> syncJournalDirectory(std::string_view directory);
base::Result<std::string> networkMutationLockPath(Runner& runner, std::string_view journalPath);

// Takes the network mutation lock at `lockPath` and removes what interrupted
// journal and restoration writes left in its directory (their temporary
// files): the directory's journals are only written under this lock.
base::Result<transactionlock::Lock> acquireNetworkMutationLock(std::string_view lockPath);
base::Result<void> sweepJournalTemporaries(std::string_view directory);

// Shared with the restoration journal: the atomic private write through a
// temporary file named ".network-restore-" + random digits, and the read of
// one journal document. Both work by descriptor from the checked journal
// directory, and a read refuses a file of another owner.
base::Result<void> writeRestorationJournalFile(std::string_view path, std::string_view bytes);

// What a kind of journal file calls its faults.
struct JournalFileErrors {
  const base::Error& NotPrivate;  // not a private regular file of 1..kMaxJournalBytes bytes
  const base::Error& Malformed;
  const base::Error& Trailing;
};
// The one JSON document of a private, bounded journal file; nullopt when the
// file does not exist.
base::Result<std::optional<nlohmann::ordered_json>> readJournalDocument(std::string_view path,
                                                                        const JournalFileErrors& errors);

// Go-style two-space indentation of a compact JSON text.
std::string IndentJSON(std::string_view compact);

}  // namespace korvane::firewall
