#include "internal/firewall/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string directoryOf(std::string_view path) {
  return transactionlock::ParentPath(transactionlock::CleanPath(path));
}

}  // namespace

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
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      out.append(in.substr(i, j + 1 - i));
      i = j;
    } else if (c == '{' || c == '[') {
      out.push_back(c);
      const char close = c == '{' ? '}' : ']';
      if (i + 1 < in.size() && in[i + 1] == close) {
        out.push_back(close);
        ++i;
      } else {
        ++depth;
        newline();
      }
    } else if (c == '}' || c == ']') {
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

base::Result<void> writePrivateJournalFile(std::string_view path, std::string_view bytes, std::string_view tempPrefix) {
  // Readers refuse a larger file: writing it would leave a journal that no
  // later run could read, commit or roll back.
  if (bytes.size() > kMaxJournalBytes) {
    return base::Fail(base::Errorf("network journal entry of {} bytes exceeds the {}-byte bound its readers accept",
                                   bytes.size(), kMaxJournalBytes));
  }
  const std::string dir = directoryOf(path);
  if (auto ok = transactionlock::EnsurePrivateDirectory(dir); !ok) return ok;
  base::UniqueFd fd;
  std::string temp;
  for (int attempt = 0; attempt < 16 && !fd.ok(); ++attempt) {
    auto random = base::RandomBytes(8);
    if (!random) return base::Fail(random.error());
    std::uint64_t n = 0;
    for (auto b : *random) n = n << 8 | b;
    temp = fmt::format("{}/{}{}", dir, tempPrefix, n);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok() && errno != EEXIST) return base::Fail(base::SystemError("open", temp, errno));
  }
  if (!fd.ok()) return base::Fail(base::SystemError("open", temp, EEXIST));
  bool renamed = false;
  struct Cleanup {
    const std::string& temp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } cleanup{temp, renamed};
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::SystemError("chmod", temp, errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("write", temp, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return base::Fail(base::SystemError("sync", temp, errno));
  if (fd.Close() != 0) return base::Fail(base::SystemError("close", temp, errno));
  if (::rename(temp.c_str(), std::string(path).c_str()) != 0) {
    return base::Fail(base::SystemError("rename", temp, errno));
  }
  renamed = true;
  return syncJournalDirectory(dir);
}

namespace {

// The bytes of a private regular file of 1..kMaxJournalBytes bytes, judged
// by name and again once opened; nullopt when it does not exist.
base::Result<std::optional<std::string>> readPrivateJournalFile(std::string_view path, const base::Error& notPrivate) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return base::Fail(base::SystemError("lstat", p, errno));
  }
  auto privateRegular = [](const struct stat& s) {
    return S_ISREG(s.st_mode) && s.st_size >= 1 && static_cast<std::size_t>(s.st_size) <= kMaxJournalBytes &&
           (s.st_mode & 077) == 0;
  };
  if (!privateRegular(st)) return base::Fail(notPrivate);
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return base::Fail(base::SystemError("open", p, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::SystemError("stat", p, errno));
  if (!privateRegular(opened)) return base::Fail(notPrivate);
  auto bytes = base::ReadUpTo(fd.get(), kMaxJournalBytes);
  if (!bytes) return base::Fail(base::SystemError("read", p, bytes.error()));
  if (bytes->size() > kMaxJournalBytes) return base::Fail(notPrivate);
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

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
  return writePrivateJournalFile(path, EncodeJournalEntry(entry), ".network-journal-");
}

base::Result<std::optional<JournalEntry>> readJournal(std::string_view path) {
  auto doc = readJournalDocument(path, {ErrJournalNotPrivate, ErrJournalMalformed, ErrJournalTrailing});
  if (!doc) return base::Fail(doc.error());
  if (!*doc) return std::optional<JournalEntry>{};
  auto e = decodeJournalDocument(**doc);
  if (!e) return base::Fail(e.error());
  return std::optional<JournalEntry>(std::move(*e));
}

base::Result<JournalEntry> DecodeJournal(std::string_view bytes) {
  auto doc = parseOneJSONDocument(bytes, ErrJournalMalformed, ErrJournalTrailing);
  if (!doc) return base::Fail(doc.error());
  return decodeJournalDocument(*doc);
}

base::Result<JournalEntry> decodeJournalDocument(const nlohmann::ordered_json& doc) {
  JournalEntry e;
  if (!decodeInto(doc, e)) return base::Fail(ErrJournalMalformed);
  if (e.Schema == 0) {
    const bool finished = e.State == kStateCommitted || e.State == kStateRolledBack;
    if (!finished && e.Applied > 0) {
      e.Pending = e.Applied;
      e.Applied -= 1;
    }
    if (!finished) e.legacyUntrustedClock = true;
    if (e.RollbackAt == Time{}) e.RollbackAt = e.Plan.ExpiresAt;
    e.LegacyPlan = true;
    e.Schema = 2;
  }
  if (!e.LegacyPlan && planContainsLegacyExclusiveNFT(e.Plan)) e.LegacyPlan = true;
  return e;
}

base::Result<void> validateJournal(const JournalEntry& e) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto n = static_cast<std::int64_t>(e.Plan.Operations.size());
  const bool bootFieldsCoherent = e.RollbackBootID.empty() == (e.RollbackUptimeNanos == 0) &&
                                  (e.RollbackBootID.empty() || (isBootID(e.RollbackBootID) && e.RollbackUptimeNanos > 0));
  const bool metadataOK = e.Schema == 2 && !e.State.empty() && e.Applied >= 0 && e.Applied <= n && e.Pending >= 0 &&
                          e.Pending <= n && (e.Pending == 0 || e.Pending == e.Applied + 1) && e.RollbackAt != Time{} &&
                          bootFieldsCoherent && e.RollbackAt >= e.Plan.CreatedAt - minutes(5) &&
                          e.RollbackAt <= e.Plan.ExpiresAt + hours(1) && e.UpdatedAt != Time{} &&
                          e.UpdatedAt >= e.Plan.CreatedAt - minutes(1);
  if (!metadataOK) return base::Fail(ErrJournalMetadata);
  if (e.LegacyPlan && !planContainsLegacyNFT(e.Plan)) return base::Fail(ErrJournalLegacyMarker);
  if (auto ok = validatePlan(e.Plan, e.Plan.CreatedAt, e.LegacyPlan, Grammar::Stored); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "network journal plan is invalid: {}", ok.error()));
  }
  if (e.State == kStateArmed && (e.Applied != 0 || e.Pending != 0)) return base::Fail(ErrJournalArmedApplied);
  if (e.State == kStateCommitted && (e.Applied != n || e.Pending != 0)) return base::Fail(ErrJournalCommittedPartial);
  return {};
}

base::Result<void> syncJournalDirectory(std::string_view directory) {
  const std::string dir(directory);
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(base::SystemError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return base::Fail(base::SystemError("sync", dir, errno));
  return {};
}

base::Result<void> removeJournalDurably(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::SystemError("lstat", p, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrJournalRemovalTarget);
  if (::unlink(p.c_str()) != 0) return base::Fail(base::SystemError("remove", p, errno));
  return syncJournalDirectory(directoryOf(p));
}

base::Result<std::string> networkMutationLockPath(Runner& runner, std::string_view journalPath) {
  const std::string dir = directoryOf(journalPath);
  if (isProductionRunner(runner)) {
    if (dir != kProductionJournalDirectory) return base::Fail(ErrProductionJournalDirectory);
    return dir + "/.mutation.lock";
  }
  return dir + "/.network-mutation.lock";
}

}  // namespace korvane::firewall
