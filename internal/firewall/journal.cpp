/*
 * Keeps the network journal on disk: a plan with its state, its progress and its rollback
 * deadline, stored as indented JSON. A write goes to a temporary file that is synced and renamed
 * over the journal; a read checks the file's type, size, mode and owner, parses it, and lets
 * decodeJournalDocument bring schema 0 entries up to schema 2. Reading does not call
 * validateJournal, so that remains a separate step for the caller. Writers must hold the lock from
 * acquireNetworkMutationLock, because taking it sweeps away temporary files, including those of a
 * write still under way.
 */
#include "internal/firewall/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "internal/base/bounded_read.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/firewall/grammar.hpp"
#include "internal/firewall/json_fields.hpp"
#include "internal/firewall/rollback_clock.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::firewall {
namespace {

const base::Error ErrJournalNotPrivate("network journal is not a private bounded regular file");
const base::Error ErrJournalMalformed("network journal is malformed");
const base::Error ErrJournalTrailing("network journal has trailing data");
const base::Error ErrJournalMetadata("network journal metadata is invalid");
const base::Error ErrJournalLegacyMarker("network journal legacy marker has no exact legacy nftables plan");
const base::Error ErrJournalArmedApplied("network armed journal has applied operations");
const base::Error ErrJournalCommittedPartial("network committed journal is not fully applied");
const base::Error ErrJournalRemovalTarget("network journal removal target is not a regular file");
const base::Error ErrProductionJournalDirectory(
    "production network journal must be directly inside /var/lib/korvane/network");

// The takes in the braced list run in order before the loop looks at the first result, so after a
// failure e may be partly filled and must be dropped. The error returned is that of the first
// field in list order.
base::Result<void> decodeInto(const nlohmann::ordered_json& v, JournalEntry& e) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  for (auto r : {takeInt(*obj, "schema", e.Schema), takePlan(*obj, "plan", e.Plan), takeText(*obj, "state", e.State),
                 takeInt(*obj, "applied_operations", e.Applied), takeInt(*obj, "pending_operation", e.Pending),
                 takeTime(*obj, "rollback_at", e.RollbackAt), takeText(*obj, "rollback_boot_id", e.RollbackBootID),
                 takeInt(*obj, "rollback_uptime_nanos", e.RollbackUptimeNanos), takeTime(*obj, "updated_at", e.UpdatedAt),
                 takeBool(*obj, "legacy_plan", e.LegacyPlan)}) {
    if (!r) return r;
  }
  return obj->Finish();
}

// Cleans the path before splitting it, as baseNameOf does too, so that directory and name come
// from the same spelling of the path.
std::string directoryOf(std::string_view path) {
  return transactionlock::ParentPath(transactionlock::CleanPath(path));
}

}  // namespace

// Lays out JSON in one pass without parsing it. The input must be compact and balanced: whitespace
// outside strings would be copied through, and a surplus closing bracket would take depth below
// zero. For example, {"a":[1],"b":{}} puts "a" and "b" on lines indented by two spaces, the 1 on a
// line indented by four, and leaves {} as it is.
std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      // A string is copied whole, so brackets, commas and colons inside it cause no line breaks. A
      // backslash skips the character after it too, so an escaped quote does not end the string.
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      out.append(in.substr(i, j + 1 - i));
      i = j;
    } else if (c == '{' || c == '[') {
      out.push_back(c);
      const char close = c == '{' ? '}' : ']';
      // An empty object or array stays on one line and leaves the depth untouched; its closing
      // bracket is consumed here and does not reach the branch below.
      if (i + 1 < in.size() && in[i + 1] == close) {
        out.push_back(close);
        ++i;
      } else {
        ++depth;
        newline();
      }
    } else if (c == '}' || c == ']') {
      // The depth drops before the line break, so the closing bracket lines up with the line that
      // opened it.
      --depth;
      newline();
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(c);
      newline();
    } else if (c == ':') {
      out.append(": ");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The keys for the pending operation, the boot ID, the uptime and the legacy mark are written just
// when they are set. An entry with no operation in doubt thus has no pending_operation key at all.
// Nothing is checked here, and the schema number goes out as the entry holds it.
std::string EncodeJournalEntry(const JournalEntry& e) {
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  w.BeginObject();
  w.Key("schema").Int(e.Schema);
  w.Key("plan");
  WritePlanJSON(w, e.Plan);
  w.Key("state").String(e.State);
  w.Key("applied_operations").Int(e.Applied);
  if (e.Pending != 0) w.Key("pending_operation").Int(e.Pending);
  w.Key("rollback_at").String(FormatTime(e.RollbackAt));
  if (!e.RollbackBootID.empty()) w.Key("rollback_boot_id").String(e.RollbackBootID);
  if (e.RollbackUptimeNanos != 0) w.Key("rollback_uptime_nanos").Int(e.RollbackUptimeNanos);
  w.Key("updated_at").String(FormatTime(e.UpdatedAt));
  if (e.LegacyPlan) w.Key("legacy_plan").Bool(true);
  w.EndObject();
  return IndentJSON(w.str());
}

namespace {

// isJournalTemporary has to know each prefix used for writing, or the files left behind under it
// would stay on disk.
constexpr std::string_view kJournalTempPrefix = ".network-journal-";
constexpr std::string_view kRestorationTempPrefix = ".network-restore-";

std::string baseNameOf(std::string_view path) {
  const std::string cleaned = transactionlock::CleanPath(path);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
  return cleaned.substr(cleaned.rfind('/') + 1);
}

// The journal directory by descriptor, checked as it was opened: everything
// below is named relative to it, so a directory swapped on the way (by
// someone who can write an ancestor) cannot redirect a read or a write.
base::Result<base::UniqueFd> openJournalDirectory(std::string_view dir) {
  return transactionlock::OpenPrivateDirectory(dir);
}

// One of our own temporary names: a prefix and the random decimal digits.
bool isJournalTemporary(std::string_view name) {
  for (std::string_view prefix : {kJournalTempPrefix, kRestorationTempPrefix}) {
    // The length test refuses a bare prefix: the digit search below finds nothing wrong with an
    // empty string and would accept it.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

// The atomic private write through a temporary file named `tempPrefix` +
// random digits.
base::Result<void> writePrivateJournalFile(std::string_view path, std::string_view bytes, std::string_view tempPrefix) {
  // Readers refuse a larger file: writing it would leave a journal that no
  // later run could read, commit or roll back.
  if (bytes.size() > kMaxJournalBytes) {
    return base::Fail(base::Errorf("network journal entry of {} bytes exceeds the {}-byte bound its readers accept",
                                   bytes.size(), kMaxJournalBytes));
  }
  const std::string dir = directoryOf(path);
  const std::string name = baseNameOf(path);
  // The directory must exist and be private before it is opened, since a first write may come
  // before anything else has created it.
  if (auto ok = transactionlock::EnsurePrivateDirectory(dir); !ok) return ok;
  auto dirfd = openJournalDirectory(dir);
  if (!dirfd) return base::Fail(dirfd.error());
  base::UniqueFd fd;
  std::string temp;
  // O_EXCL makes sure the file is a new one. A name already taken is tried again with fresh random
  // bytes, up to 16 times; a different failure ends the write at once.
  for (int attempt = 0; attempt < 16 && !fd.ok(); ++attempt) {
    auto random = base::RandomBytes(8);
    if (!random) return base::Fail(random.error());
    std::uint64_t n = 0;
    // Folds the eight bytes into one number, the first byte highest. Printed in decimal it gives
    // the digits that isJournalTemporary looks for.
    for (auto b : *random) n = n << 8 | b;
    temp = fmt::format("{}{}", tempPrefix, n);
    fd.reset(::openat(dirfd->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok() && errno != EEXIST) return base::Fail(base::SystemError("open", dir + "/" + temp, errno));
  }
  const std::string tempPath = dir + "/" + temp;
  // Reached when all 16 names were taken. EEXIST is passed by hand because errno need not still
  // hold the value from the last open.
  if (!fd.ok()) return base::Fail(base::SystemError("open", tempPath, EEXIST));
  bool renamed = false;
  // Removes the temporary file on each early return below. It is declared after dirfd and temp, so
  // it is destroyed before them and the descriptor is still open when it unlinks. It holds renamed
  // by reference and so sees the change made after the rename.
  struct Cleanup {
    int dirfd;
    const std::string& temp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlinkat(dirfd, temp.c_str(), 0);
    }
  } cleanup{dirfd->get(), temp, renamed};
  // The mode given to openat is reduced by the umask; with a umask of 0277, for instance, the file
  // would end up as 0400. This sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::SystemError("chmod", tempPath, errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped. EINTR
    // is no failure and just repeats the call.
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("write", tempPath, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename does; otherwise a crash could leave the
  // journal's name on a file with incomplete data.
  if (::fsync(fd.get()) != 0) return base::Fail(base::SystemError("sync", tempPath, errno));
  if (fd.Close() != 0) return base::Fail(base::SystemError("close", tempPath, errno));
  // Both names are in the same directory, so the rename replaces the journal in one step and a
  // reader finds either the old entry or the new one.
  if (::renameat(dirfd->get(), temp.c_str(), dirfd->get(), name.c_str()) != 0) {
    return base::Fail(base::SystemError("rename", tempPath, errno));
  }
  renamed = true;
  // Makes the rename itself durable. A failure here is reported although the new file is already
  // in place, so an error from this function does not prove that the old journal is still there.
  if (::fsync(dirfd->get()) != 0) return base::Fail(base::SystemError("sync", dir, errno));
  return {};
}

// The bytes of a private regular file of 1..kMaxJournalBytes bytes owned by
// the effective user, judged by name and again once opened; nullopt when it
// (or its directory) does not exist.
base::Result<std::optional<std::string>> readPrivateJournalFile(std::string_view path, const base::Error& notPrivate) {
  const std::string p(path);
  auto dirfd = openJournalDirectory(directoryOf(path));
  if (!dirfd) {
    // No directory means no journal, just like a missing file in an existing directory.
    if (base::IsNotExist(dirfd.error())) return std::optional<std::string>{};
    return base::Fail(dirfd.error());
  }
  const std::string name = baseNameOf(path);
  struct stat st {};
  // Looks at the name itself without following a link, so a symbolic link fails the regular-file
  // test below.
  if (::fstatat(dirfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return base::Fail(base::SystemError("lstat", p, errno));
  }
  // Another user's file is not ours to trust, whatever its mode says.
  auto privateRegular = [&](const struct stat& s) -> base::Result<void> {
    // No permission bit for group or others may be set: 0600 passes, while 0640 fails because 0640
    // & 077 is 040. An empty file is refused as well and does not count as an absent journal.
    if (!S_ISREG(s.st_mode) || s.st_size < 1 || static_cast<std::size_t>(s.st_size) > kMaxJournalBytes ||
        (s.st_mode & 077) != 0) {
      return base::Fail(notPrivate);
    }
    if (s.st_uid != ::geteuid()) {
      return base::Fail(base::Wrapf(notPrivate, "{}: {} is owned by uid {}, not by the effective uid {}", notPrivate, p,
                                    s.st_uid, ::geteuid()));
    }
    return {};
  };
  if (auto ok = privateRegular(st); !ok) return base::Fail(ok.error());
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the check above;
  // the second check then refuses it.
  base::UniqueFd fd(::openat(dirfd->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return base::Fail(base::SystemError("open", p, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::SystemError("stat", p, errno));
  if (auto ok = privateRegular(opened); !ok) return base::Fail(ok.error());
  auto bytes = base::ReadUpTo(fd.get(), kMaxJournalBytes);
  if (!bytes) return base::Fail(base::SystemError("read", p, bytes.error()));
  // The size was taken before the read, and the file may have grown since, so the bound is applied
  // again to the bytes in hand.
  if (bytes->size() > kMaxJournalBytes) return base::Fail(notPrivate);
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

// An absent file is an empty optional and not an error. The caller brings the error values, so
// another kind of journal file can use the same checks with its own messages.
base::Result<std::optional<nlohmann::ordered_json>> readJournalDocument(std::string_view path,
                                                                        const JournalFileErrors& errors) {
  auto file = readPrivateJournalFile(path, errors.NotPrivate);
  if (!file) return base::Fail(file.error());
  if (!*file) return std::optional<nlohmann::ordered_json>{};
  auto parsed = parseOneJSONDocument(**file, errors.Malformed, errors.Trailing);
  if (!parsed) return base::Fail(parsed.error());
  return std::optional<nlohmann::ordered_json>(std::move(*parsed));
}

base::Result<void> writeJournalEntry(std::string_view path, const JournalEntry& entry) {
  return writePrivateJournalFile(path, EncodeJournalEntry(entry), kJournalTempPrefix);
}

// The bytes go out as given, without re-encoding, under the same size bound and the same atomic
// replacement as a journal entry.
base::Result<void> writeRestorationJournalFile(std::string_view path, std::string_view bytes) {
  return writePrivateJournalFile(path, bytes, kRestorationTempPrefix);
}

base::Result<std::optional<JournalEntry>> readJournal(std::string_view path) {
  auto doc = readJournalDocument(path, {ErrJournalNotPrivate, ErrJournalMalformed, ErrJournalTrailing});
  if (!doc) return base::Fail(doc.error());
  if (!*doc) return std::optional<JournalEntry>{};
  auto e = decodeJournalDocument(**doc);
  if (!e) return base::Fail(e.error());
  return std::optional<JournalEntry>(std::move(*e));
}

// Decodes bytes already in memory, so the checks of file type, owner and mode do not apply here.
base::Result<JournalEntry> DecodeJournal(std::string_view bytes) {
  auto doc = parseOneJSONDocument(bytes, ErrJournalMalformed, ErrJournalTrailing);
  if (!doc) return base::Fail(doc.error());
  return decodeJournalDocument(*doc);
}

// Turns a parsed document into an entry in the current form. The reason a field failed is dropped:
// the caller just learns that the journal is malformed.
base::Result<JournalEntry> decodeJournalDocument(const nlohmann::ordered_json& doc) {
  JournalEntry e;
  if (!decodeInto(doc, e)) return base::Fail(ErrJournalMalformed);
  if (e.Schema == 0) {
    const bool finished = e.State == kStateCommitted || e.State == kStateRolledBack;
    // A schema 0 count includes an operation that may not have finished, so the last one counted
    // becomes the pending one. Applied 3 turns into Applied 2 and Pending 3, which meets
    // validateJournal's rule that Pending is Applied + 1.
    if (!finished && e.Applied > 0) {
      e.Pending = e.Applied;
      e.Applied -= 1;
    }
    // Held in memory alone: EncodeJournalEntry writes no key for this flag.
    if (!finished) e.legacyUntrustedClock = true;
    // The plan's expiry stands in for an absent deadline. It lies inside the window that
    // validateJournal accepts, which reaches one hour past the expiry.
    if (e.RollbackAt == Time{}) e.RollbackAt = e.Plan.ExpiresAt;
    e.LegacyPlan = true;
    e.Schema = 2;
  }
  // An entry that came with schema 2 can carry such a plan without the mark. Setting it here makes
  // validateJournal pass the legacy flag on to validatePlan.
  if (!e.LegacyPlan && planContainsLegacyExclusiveNFT(e.Plan)) e.LegacyPlan = true;
  return e;
}

// `updated_at` is the wall clock of the last writer, which may have been
// stepped back since the plan was made: judging the journal by it would leave
// live kernel state that no rollback, expiry, recovery or removal could read
// again. Apply refuses a plan made by a clock ahead instead.
base::Result<void> validateJournal(const JournalEntry& e) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // Signed, so that it compares directly with Applied and Pending, whose negative values must be
  // refused too.
  const auto n = static_cast<std::int64_t>(e.Plan.Operations.size());
  // Boot ID and uptime go together: both absent, or a well-formed ID with an uptime above zero.
  // One without the other is refused.
  const bool bootFieldsCoherent = e.RollbackBootID.empty() == (e.RollbackUptimeNanos == 0) &&
                                  (e.RollbackBootID.empty() || (isBootID(e.RollbackBootID) && e.RollbackUptimeNanos > 0));
  // With three operations, Applied 1 allows Pending 0 or 2, and Applied 3 allows just 0, since 4
  // would exceed n. The deadline may lie from five minutes before the plan's creation to one hour
  // after its expiry: a plan made at 12:00 that expires at 12:10 allows 11:55 to 13:10.
  const bool metadataOK = e.Schema == 2 && !e.State.empty() && e.Applied >= 0 && e.Applied <= n && e.Pending >= 0 &&
                          e.Pending <= n && (e.Pending == 0 || e.Pending == e.Applied + 1) && e.RollbackAt != Time{} &&
                          bootFieldsCoherent && e.RollbackAt >= e.Plan.CreatedAt - minutes(5) &&
                          e.RollbackAt <= e.Plan.ExpiresAt + hours(1) && e.UpdatedAt != Time{};
  if (!metadataOK) return base::Fail(ErrJournalMetadata);
  if (e.LegacyPlan && !planContainsLegacyNFT(e.Plan)) return base::Fail(ErrJournalLegacyMarker);
  // The plan's own creation time is passed as the current time, so a stored plan does not become
  // invalid merely by growing old.
  if (auto ok = validatePlan(e.Plan, e.Plan.CreatedAt, e.LegacyPlan, Grammar::Stored); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "network journal plan is invalid: {}", ok.error()));
  }
  // Armed means nothing has been started, and committed means everything is done with nothing in
  // doubt. Other state names are held just to the ranges above.
  if (e.State == kStateArmed && (e.Applied != 0 || e.Pending != 0)) return base::Fail(ErrJournalArmedApplied);
  if (e.State == kStateCommitted && (e.Applied != n || e.Pending != 0)) return base::Fail(ErrJournalCommittedPartial);
  return {};
}

// A missing directory is an error here, unlike in removal and sweeping, where it means there is
// nothing to do.
base::Result<void> syncJournalDirectory(std::string_view directory) {
  auto dirfd = openJournalDirectory(directory);
  if (!dirfd) return base::Fail(dirfd.error());
  if (::fsync(dirfd->get()) != 0) return base::Fail(base::SystemError("sync", directory, errno));
  return {};
}

// A journal or directory that is already gone counts as success, so the removal can be repeated
// after an interruption. The contents are not read, so an unreadable journal can be removed too.
base::Result<void> removeJournalDurably(std::string_view path) {
  const std::string p(path);
  const std::string dir = directoryOf(path);
  auto dirfd = openJournalDirectory(dir);
  if (!dirfd) {
    if (base::IsNotExist(dirfd.error())) return {};
    return base::Fail(dirfd.error());
  }
  const std::string name = baseNameOf(path);
  struct stat st {};
  if (::fstatat(dirfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::SystemError("lstat", p, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrJournalRemovalTarget);
  if (::unlinkat(dirfd->get(), name.c_str(), 0) != 0) return base::Fail(base::SystemError("remove", p, errno));
  // Without this sync a crash could bring the removed journal back.
  if (::fsync(dirfd->get()) != 0) return base::Fail(base::SystemError("sync", dir, errno));
  return {};
}

base::Result<void> sweepJournalTemporaries(std::string_view directory) {
  auto dirfd = openJournalDirectory(directory);
  if (!dirfd) {
    if (base::IsNotExist(dirfd.error())) return {};
    return base::Fail(dirfd.error());
  }
  // Listed first, removed after: removal must not disturb the listing.
  const int listfd = ::dup(dirfd->get());
  if (listfd < 0) return base::Fail(base::SystemError("dup", directory, errno));
  // On success the stream owns the duplicate, and closedir closes it; dirfd stays open for the
  // removals and the sync below.
  DIR* listing = ::fdopendir(listfd);
  if (listing == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(listfd);
    return base::Fail(base::SystemError("opendir", directory, err));
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    if (isJournalTemporary(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : leftovers) {
    struct stat st {};
    // An entry that has vanished since the listing, or is not a regular file, is skipped without
    // an error.
    if (::fstatat(dirfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dirfd->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(base::SystemError("remove", std::string(directory) + "/" + name, errno));
    }
  }
  // One sync after the loop covers the removals together, and none is made when the listing found
  // no leftovers.
  if (!leftovers.empty() && ::fsync(dirfd->get()) != 0) return base::Fail(base::SystemError("sync", directory, errno));
  return {};
}

// The sweep must come after the lock is held, or it could delete the temporary file of a writer
// still at work. It looks in the lock file's directory, which works because
// networkMutationLockPath puts the lock beside the journal.
base::Result<transactionlock::Lock> acquireNetworkMutationLock(std::string_view lockPath) {
  auto lock = transactionlock::Acquire(lockPath);
  if (!lock) return lock;
  // Every journal write happens under this lock, so a temporary file found
  // now belongs to a write that died; a sweep that fails leaves them for the
  // next holder and must not stop recovery.
  (void)sweepJournalTemporaries(directoryOf(lockPath));
  return lock;
}

// The lock depends on the journal's directory and not on its file name, so journals in one
// directory share a lock: with a runner that is not the production one, /tmp/x/a.json and
// /tmp/x/b.json both give /tmp/x/.network-mutation.lock. The production runner accepts a single
// directory and gets an error for another one.
base::Result<std::string> networkMutationLockPath(Runner& runner, std::string_view journalPath) {
  const std::string dir = directoryOf(journalPath);
  if (isProductionRunner(runner)) {
    if (dir != kProductionJournalDirectory) return base::Fail(ErrProductionJournalDirectory);
    return dir + "/.mutation.lock";
  }
  return dir + "/.network-mutation.lock";
}

}  // namespace korvane::firewall
