#include "internal/app/installer/release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/app/common/private_files.hpp"
#include "internal/app/installer/files.hpp"
#include "internal/app/installer/host.hpp"
#include "internal/app/installer/layout.hpp"
#include "internal/app/installer/manifest.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/firewall/plan.hpp"
#include "internal/identity/identity.hpp"
#include "internal/platform/build_info.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::installer {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kManifestLimit = 65536;
constexpr std::int64_t kSignatureLimit = 1024;
constexpr std::int64_t kJournalLimit = 1 << 20;
constexpr std::string_view kBackupManifest = "backup.sha256";
// Beside every stored manifest: the signature of the release it came from.
constexpr std::string_view kSignatureSuffix = ".sig";
// What a release signature covers besides the manifest: a signature made
// with the same key for anything else can never pass for a release.
constexpr std::string_view kSignedContext = "korvane release manifest v2\n";

mode_t modeOf(std::string_view rel) { return rel.starts_with("sbin/") ? 0755 : 0644; }
std::string installedPath(std::string_view rel) { return std::string(kPrefix) + "/" + std::string(rel); }
std::string backupManifestPath() { return std::string(kBackupDir) + "/" + std::string(kBackupManifest); }
// Where the next backup is put together before it takes the place of the last.
std::string nextBackupDir() { return std::string(kBackupDir) + ".new"; }

bool names(const std::vector<ManifestEntry>& entries, std::string_view rel) {
  return std::any_of(entries.begin(), entries.end(), [&](const ManifestEntry& e) { return e.Rel == rel; });
}

// The release key the operator placed, trusted only in a directory and file
// that only root can change.
base::Result<identity::PublicKey> releaseKey() {
  if (auto r = requireRootOnlyDirectory(kConfigDir); !r) return base::Fail(r.error());
  struct stat st {};
  if (::lstat(std::string(kReleaseKey).c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(base::Errorf(
        "there is no release key {}: put the public key of the release signing key there (root-owned, mode 0644)",
        kReleaseKey));
  }
  auto path = trustedFile(kReleaseKey);
  if (!path) return base::Fail(path.error());
  auto pem = common::ReadRegularBounded(*path, kManifestLimit);
  if (!pem) return base::Fail(pem.error());
  auto key = identity::ParsePublicPEM(*pem);
  if (!key) return base::Fail(base::Wrapf(key.error(), "{}: {}", kReleaseKey, key.error()));
  return *key;
}

bool signedByReleaseKey(const identity::PublicKey& key, std::string_view manifestText, std::string_view signatureHex) {
  auto signature = base::DecodeHex(base::TrimSpace(signatureHex));
  const std::string signed_ = std::string(kSignedContext) + std::string(manifestText);
  return signature && identity::VerifyEd25519(key, base::AsBytes(signed_), *signature);
}

// A generation's manifest as it is stored, and the signature of the release
// it came from (hex; empty when it came from none, or was kept by an
// installer that did not keep signatures). The installed one's record may
// also keep a floor: no release older than that may replace it.
struct Generation {
  std::string Text;
  Manifest Parsed;
  std::string Signature;
  std::int64_t Floor = 0;
};

// The oldest release a generation lets in: its own, or the floor it keeps.
std::int64_t releaseFloor(const Generation& g) { return g.Parsed.Release ? g.Parsed.Release->Number : g.Floor; }
// The lowest release number an update may bring over the installed
// generation: past the release its record names; where the record names
// none (or is left out), no older than its floor nor than the newest
// release this host has recorded.
std::int64_t lowestNextRelease(const std::optional<Generation>& record, std::int64_t newest) {
  if (record && record->Parsed.Release) return record->Parsed.Release->Number + 1;
  return std::max<std::int64_t>({record ? record->Floor : 0, newest, 1});
}

// Marks a refusal whose text already says that nothing was changed, and
// gives the way out last: unchanged() adds nothing to it.
const base::Error ErrRefusedWithWayOut("korvane-install refused, naming the way out");

base::Error refusedWithWayOut(std::string text) { return base::Wrap(ErrRefusedWithWayOut, std::move(text)); }

// A file of the installed generation's record that is not as this installer
// keeps it (a regular file of root's with mode 0600), refused with what is
// wrong and the way out; defined with the installed files at hand, below.
base::Error unusableRecordFile(const std::string& path, const base::Error& why);

// `record`: the files are the installed generation's record, whose every
// failure is refused as unusableRecordFile.
base::Result<std::optional<Generation>> readGeneration(const std::string& path, bool record = false) {
  auto failed = [&](const std::string& file, const base::Error& e) {
    return base::Fail(record ? unusableRecordFile(file, e) : e);
  };
  auto text = common::ReadOwnPrivateBounded(path, kManifestLimit);
  if (!text && base::Is(text.error(), common::ErrNotExist)) return std::optional<Generation>();
  if (!text) return failed(path, text.error());
  auto parsed = parseManifest(*text, path);
  if (!parsed) return failed(path, parsed.error());
  Generation g{std::move(*text), std::move(*parsed), {}};
  const std::string signaturePath = path + std::string(kSignatureSuffix);
  auto signature = common::ReadOwnPrivateBounded(signaturePath, kSignatureLimit);
  if (signature) {
    g.Signature = std::string(base::TrimSpace(*signature));
  } else if (!base::Is(signature.error(), common::ErrNotExist)) {
    return failed(signaturePath, signature.error());
  }
  return std::optional<Generation>(std::move(g));
}

// A release number the installer keeps in a file of its own (a floor, the
// newest release recorded): 0 when the file is not there.
base::Result<std::int64_t> readReleaseNumberFile(const std::string& path) {
  auto text = common::ReadOwnPrivateBounded(path, 64);
  if (!text && base::Is(text.error(), common::ErrNotExist)) return 0;
  if (!text) return base::Fail(text.error());
  auto number = parseReleaseNumber(base::TrimSpace(*text));
  if (!number) return base::Fail(base::Error("it holds no release number"));
  return *number;
}

// The record of the installed generation, with its floor, if there is one.
base::Result<std::optional<Generation>> readRecord() {
  auto record = readGeneration(std::string(kInstalledManifest), true);
  if (!record || !*record) return record;
  const std::string floorPath(kInstalledFloor);
  auto floor = readReleaseNumberFile(floorPath);
  if (!floor) return base::Fail(unusableRecordFile(floorPath, floor.error()));
  (*record)->Floor = *floor;
  return record;
}

// The newest release this host's records have named; 0 when none has.
base::Result<std::int64_t> newestRecorded() {
  const std::string path(kNewestRelease);
  auto newest = readReleaseNumberFile(path);
  if (!newest) return base::Fail(unusableRecordFile(path, newest.error()));
  return newest;
}

// Raises the newest recorded release to what a record about to be written
// names (its release, or the floor it keeps); it is never lowered.
base::Result<void> raiseNewestRelease(std::int64_t newest, std::string_view record, std::int64_t floor) {
  auto parsed = parseManifest(record, kInstalledManifest);
  const std::int64_t named = parsed && parsed->Release ? std::max(parsed->Release->Number, floor) : floor;
  if (named <= newest) return {};
  return writeFileAtomic(std::string(kNewestRelease), fmt::format("{}\n", named), 0600);
}

// Writes a manifest with its signature, or without one (a signature left
// from before goes).
base::Result<void> writeGeneration(const std::string& path, std::string_view text, std::string_view signature) {
  const std::string signaturePath = path + std::string(kSignatureSuffix);
  if (signature.empty()) {
    if (auto r = removeFileDurably(signaturePath); !r) return r;
  } else if (auto r = writeFileAtomic(signaturePath, std::string(signature) + "\n", 0600); !r) {
    return r;
  }
  return writeFileAtomic(path, text, 0600);
}

// What an update or a rollback is about while it changes the backup or the
// installed files. An update writes it once it has checked the release,
// before it copies anything; a rollback, before the first installed file is
// replaced. It is removed once the serve unit has been restarted, so the
// next run finds it whenever the installed files may be a mix of two
// generations, the record may name a generation the serve unit does not run
// yet, or the backup may be the one an update has just kept. An update that
// is being undone has its journal rewritten as a rollback's to the backup
// first. The form is the one earlier installers read, as the installer that
// reads it may be the one a change put back.
struct Journal {
  std::string Kind;  // "update" or "rollback"
  std::string Role;
  // The backup generation, by the SHA-256 of its manifest: an update's way
  // back, a rollback's target.
  std::string Backup;
  // The record once the backup generation is back in place.
  std::string BackRecord, BackSignature;
  std::int64_t BackFloor = 0;
  // An update's release: its signed manifest and the signature.
  std::string Release, ReleaseSignature;
};

// The journal is written here and then renamed into place. One found here
// alone was being written when its installer was killed, which had changed
// nothing yet (a journal comes before any change): it is that change's.
std::string journalBeingWritten() { return std::string(kGenerationJournal) + ".new"; }

base::Result<void> writeJournal(const Journal& j) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("schema").Int(1);
  w.Key("kind").String(j.Kind);
  w.Key("role").String(j.Role);
  w.Key("backup_sha256").String(j.Backup);
  w.Key("back_record").String(j.BackRecord);
  w.Key("back_signature").String(j.BackSignature);
  w.Key("back_floor").Int(j.BackFloor);
  w.Key("release").String(j.Release);
  w.Key("release_signature").String(j.ReleaseSignature);
  w.EndObject();
  return writeFileAtomicThrough(std::string(kGenerationJournal), journalBeingWritten(), w.str() + "\n", 0600);
}

base::Result<std::optional<Journal>> readJournal(const std::string& path = std::string(kGenerationJournal)) {
  auto bad = [&](std::string_view why) { return base::Fail(base::Errorf("{}: {}", path, why)); };
  auto text = common::ReadOwnPrivateBounded(path, kJournalLimit);
  if (!text && base::Is(text.error(), common::ErrNotExist)) return std::optional<Journal>();
  if (!text) return bad(text.error().Message());
  auto value = base::ParseJSON(*text, base::RepeatedMembers::Refuse);
  if (!value) return bad(value.error().Message());
  auto object = base::StrictObject::From(*value);
  if (!object) return bad(object.error().Message());
  auto schema = object->TakeInt("schema", 1, 1, "int");
  if (!schema) return bad(schema.error().Message());
  Journal j;
  for (auto [key, field] : {std::pair{"kind", &j.Kind}, {"role", &j.Role}, {"backup_sha256", &j.Backup},
                            {"back_record", &j.BackRecord}, {"back_signature", &j.BackSignature},
                            {"release", &j.Release}, {"release_signature", &j.ReleaseSignature}}) {
    auto v = object->TakeString(key);
    if (!v) return bad(v.error().Message());
    *field = v->value_or("");
  }
  auto floor = object->TakeInt("back_floor", 0, kMaxReleaseNumber, "int64");
  if (!floor) return bad(floor.error().Message());
  j.BackFloor = floor->value_or(0);
  if (auto done = object->Finish(); !done) return bad(done.error().Message());
  if (!*schema || (j.Kind != "update" && j.Kind != "rollback") || (j.Role != "hub" && j.Role != "edge") ||
      !firewall::isLowerHex64(j.Backup) || j.BackRecord.empty() || (j.Kind == "update") == j.Release.empty()) {
    return bad("not the journal of one update or rollback");
  }
  return std::optional<Journal>(std::move(j));
}

// Only an installer holding the release lock stages files under the prefix
// and in its state directory, or puts a backup together: one found there
// was left by an installer that was killed. While a journal is there, the
// directory beside the backup may hold the backup an interrupted update
// replaced, which the end of that update decides about.
void removeStaleStaged(Console& con) {
  for (std::string_view dir : {kProgramDir, kUnitDir, kExampleDir, kInstallerStateDir}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(dir), ec)) {
      if (!entry.path().filename().string().starts_with(kStagedPrefix)) continue;
      con.Detail("removing " + entry.path().string() + ", left by an installer that was stopped while copying it");
      std::filesystem::remove(entry.path(), ec);
    }
  }
  std::error_code ec;
  if (pathExists(nextBackupDir()) && !pathExists(std::string(kGenerationJournal))) {
    con.Detail("removing " + nextBackupDir() + ", left by an installer that was stopped while keeping a backup");
    std::filesystem::remove_all(nextBackupDir(), ec);
  }
}

void discardAll(const std::vector<Staged>& staged) {
  for (const Staged& s : staged) discardStaged(s);
}

// Copies every file of a generation from `fromDir` beside its installed
// place; each copy must hash as the manifest says. On failure nothing stays.
base::Result<std::vector<Staged>> stageGeneration(const std::string& fromDir,
                                                  const std::vector<ManifestEntry>& entries, std::string_view what) {
  std::vector<Staged> staged;
  for (const ManifestEntry& e : entries) {
    const std::string target = installedPath(e.Rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    auto s = stageCopy(fromDir + "/" + e.Rel, target, modeOf(e.Rel));
    if (!s) {
      discardAll(staged);
      return base::Fail(base::Wrapf(s.error(), "{} file {}: {}", what, e.Rel, s.error()));
    }
    staged.push_back(*s);
    if (!base::ConstantTimeEqual(s->Sha256, e.Sha256)) {
      discardAll(staged);
      return base::Fail(base::Errorf("{} file {} does not match its manifest (SHA-256 {}, the manifest says {})",
                                     what, e.Rel, s->Sha256, e.Sha256));
    }
  }
  return staged;
}

base::Result<void> placeGeneration(const std::vector<Staged>& staged) {
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (auto r = placeStaged(staged[i], true); !r) {
      discardAll(std::vector<Staged>(staged.begin() + static_cast<std::ptrdiff_t>(i) + 1, staged.end()));
      return r;
    }
  }
  return {};
}

// How the installed files differ from the generation a record names, in
// words; empty when they are exactly its files.
std::string differences(const std::vector<ManifestEntry>& recorded, const std::vector<ManifestEntry>& installed) {
  for (const ManifestEntry& e : installed) {
    auto it = std::find_if(recorded.begin(), recorded.end(), [&](const ManifestEntry& r) { return r.Rel == e.Rel; });
    if (it == recorded.end()) return e.Rel + " is installed but not recorded";
    if (it->Sha256 != e.Sha256) return e.Rel + " is not the recorded file";
  }
  for (const ManifestEntry& r : recorded) {
    if (!names(installed, r.Rel)) return r.Rel + " is recorded but not installed";
  }
  return {};
}

// The korvane files installed now, each with its SHA-256.
base::Result<std::vector<ManifestEntry>> installedEntries() {
  std::vector<ManifestEntry> entries;
  for (const std::string& rel : installableFiles()) {
    const std::string path = installedPath(rel);
    if (!pathExists(path)) continue;
    auto hash = fileSha256(path);
    if (!hash) return base::Fail(hash.error());
    entries.push_back({rel, *hash});
  }
  return entries;
}

// The way back: the file is moved away whatever it is (a link, a
// directory, a FIFO, a socket) and nothing is taken from it, since whoever
// owns a link chooses what it says. The record is put back from what
// korvane-install keeps (the backup's manifest and signature, when the
// installed files are the backup generation, as after a rollback), or from
// the release directory the installed generation came from, or left out
// where the installer does without it. A way that leaves a record out keeps
// the "no older release" rule: it is offered only where the newest release
// this host has recorded still holds the floor without that file.
base::Error unusableRecordFile(const std::string& path, const base::Error& why) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string moveAway = fmt::format("move it away (mv {} /root/korvane-{})", path, name);
  // Read here only to word the way out; a refusal of its own is not wanted.
  auto newestKnown = [] { return readReleaseNumberFile(std::string(kNewestRelease)).value_or(0); };
  auto floorKept = [](std::int64_t newest) {
    return fmt::format("no update then brings a release older than release {}, the newest this host has recorded "
                       "({})",
                       newest, kNewestRelease);
  };
  std::string putBack;
  if (path == kNewestRelease) {
    // The release the record names (or the floor it keeps), where it can be
    // read as korvane-install keeps it, is the newest the installer knows of.
    std::int64_t named = 0;
    if (auto record = readGeneration(std::string(kInstalledManifest)); record && *record) {
      named = releaseFloor(**record);
      if (auto floor = readReleaseNumberFile(std::string(kInstalledFloor)); floor) named = std::max(named, *floor);
    }
    putBack = named > 0 ? fmt::format("then write back the release the record names, the newest this installer knows "
                                      "of (echo {} > {} && chmod 0600 {})",
                                      named, path, path)
                        : fmt::format("then write back the newest release this host has run (echo N > {} && chmod "
                                      "0600 {}, with N its release number)",
                                      path, path);
  } else if (path == kInstalledFloor) {
    putBack = fmt::format(
        "then write back the release number it kept (echo N > {} && chmod 0600 {}, with N the release this host was "
        "rolled back from)",
        path, path);
    // The floor counts only beside a record that names no release.
    auto record = readGeneration(std::string(kInstalledManifest));
    if (record && *record && (*record)->Parsed.Release) {
      putBack += fmt::format(", or leave it out: the record names {}, and an update brings only a newer one",
                             describeRelease(*(*record)->Parsed.Release));
    } else if (const std::int64_t newest = newestKnown(); newest > 0) {
      putBack += ", or leave it out: " + floorKept(newest);
    }
  } else {
    const bool signature = path.ends_with(kSignatureSuffix);
    auto backup = readGeneration(backupManifestPath());
    auto installed = installedEntries();
    // The record is the backup's own (as after a rollback) where the
    // installed files are the backup's and so is the part of the record that
    // can still be read. Files alike are not enough: a release made of the
    // very files of an older one is recorded as that newer release, and the
    // older one's record in its place would let releases between them in.
    auto backupsOwnRecord = [&] {
      if (!backup || !*backup || !installed || !differences((*backup)->Parsed.Entries, *installed).empty()) {
        return false;
      }
      if (signature) {
        auto text = common::ReadOwnPrivateBounded(kInstalledManifest, kManifestLimit);
        return text && *text == (*backup)->Text;
      }
      auto kept = common::ReadOwnPrivateBounded(path + std::string(kSignatureSuffix), kSignatureLimit);
      if (!kept) return base::Is(kept.error(), common::ErrNotExist) && (*backup)->Signature.empty();
      return base::TrimSpace(*kept) == (*backup)->Signature;
    };
    if (backupsOwnRecord()) {
      putBack = !signature ? fmt::format("then put the manifest of the backup generation, which the installed files "
                                         "are, in its place (install -m 0600 {} {})",
                                         backupManifestPath(), path)
                : (*backup)->Signature.empty()
                    ? std::string("and leave it out: the backup generation, which the installed files are, keeps "
                                  "no signature")
                    : fmt::format("then put the signature kept with the backup generation, which the installed files "
                                  "are, in its place (install -m 0600 {}{} {})",
                                  backupManifestPath(), kSignatureSuffix, path);
    } else {
      const std::string released = fmt::format("RELEASE-DIR/{}", signature ? kReleaseSignature : kReleaseManifest);
      putBack = fmt::format(
          "then put the installed release's {} in its place from the release directory it was installed from "
          "(install -m 0600 {} {})",
          signature ? "signature" : "signed manifest", released, path);
      if (signature) {
        putBack += ", or leave it out: the record does without it, and a rollback to this generation then checks its "
                   "files only";
      } else if (const std::int64_t newest = newestKnown(); newest > 0) {
        putBack += ", or leave it out: the installed files then count as a generation that came from no release, "
                   "which the next update keeps as the backup before it records its release, and " +
                   floorKept(newest);
      }
    }
  }
  return refusedWithWayOut(fmt::format(
      "{} is not as korvane-install keeps it, a regular file of root's with mode 0600 ({}); nothing was changed: {}, "
      "{}; then run korvane-install again",
      path, why.Message(), moveAway, putBack));
}

// The installed generation as the backup keeps it. A recorded generation is
// kept only while the installed files are exactly the ones its record
// names, with the record's manifest and signature: the backup is always one
// whole generation, never files of two.
base::Result<Generation> installedGeneration(const std::optional<Generation>& record, std::string_view role) {
  auto entries = installedEntries();
  if (!entries) return base::Fail(entries.error());
  if (entries->empty()) return base::Fail(base::Errorf("nothing of korvane is installed under {} to keep", kPrefix));
  if (!record) {
    Generation g;
    g.Parsed = Manifest{std::nullopt, *entries};
    g.Text = formatManifest(g.Parsed);
    return g;
  }
  if (const std::string why = differences(record->Parsed.Entries, *entries); !why.empty()) {
    return base::Fail(base::Errorf("the installed files are not the generation {} records ({}), and a backup is kept "
                                   "only of one whole generation: korvane-install --role {} --rollback puts the "
                                   "backup generation back",
                                   kInstalledManifest, why, role));
  }
  return *record;
}

// The installed generation `kept` copied, with its manifest, into a fresh
// backup beside the last one (nextBackupDir), which it replaces only once
// the journal names it (swapInBackup). Each copy must hash as `kept` says.
base::Result<void> makeBackup(const Generation& kept) {
  const std::string next = nextBackupDir();
  std::error_code ec;
  std::filesystem::remove_all(next, ec);
  if (ec) return base::Fail(base::Errorf("remove {}: {}", next, ec.message()));
  if (auto r = transactionlock::EnsurePrivateDirectory(next); !r) return base::Fail(r.error());
  for (const ManifestEntry& e : kept.Parsed.Entries) {
    const std::string to = next + "/" + e.Rel;
    if (auto r = transactionlock::EnsurePrivateDirectory(std::filesystem::path(to).parent_path().string()); !r) {
      return base::Fail(r.error());
    }
    auto s = stageCopy(installedPath(e.Rel), to, modeOf(e.Rel));
    if (!s) return base::Fail(s.error());
    if (auto r = placeStaged(*s, true); !r) return base::Fail(r.error());
    if (s->Sha256 != e.Sha256) return base::Fail(base::Errorf("{} changed while it was kept", installedPath(e.Rel)));
  }
  return writeGeneration(next + "/" + std::string(kBackupManifest), kept.Text, kept.Signature);
}

// The backup made beside the last one takes its place in one atomic
// exchange, so that a kill at any point leaves one whole backup in place.
// The last one waits where the new one was until the update ends: an update
// that is undone gives it its place back.
base::Result<void> swapInBackup() {
  const std::string dir(kBackupDir);
  const std::string next = nextBackupDir();
  if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0 &&
      (errno != ENOENT || ::rename(next.c_str(), dir.c_str()) != 0)) {
    return base::Fail(base::Errorf("put {} in place of {}: {}", next, dir, std::strerror(errno)));
  }
  return syncDirectory(std::string(kInstallerStateDir));
}

// The backup an undone update had replaced, if it still waits beside the
// one that update kept, takes its place again in one atomic exchange. Where
// there was none, the one the update kept (the generation it replaced)
// stays the backup.
void swapBackLastBackup(Console& con) {
  const std::string dir(kBackupDir);
  const std::string last = nextBackupDir();
  auto kept = readGeneration(last + "/" + std::string(kBackupManifest));
  if (!kept || !*kept) return;
  if (::renameat2(AT_FDCWD, last.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    con.Warn(fmt::format("the backup the update replaced could not take its place again ({}): the backup is the "
                         "generation the update replaced",
                         std::strerror(errno)));
    return;
  }
  if (auto r = syncDirectory(std::string(kInstallerStateDir)); !r) con.Warn(r.error().Message());
  con.Detail("the backup the update replaced is the backup again");
}

// Once the journal is gone, so is what waits beside the backup.
void removeBesideBackup() {
  std::error_code ec;
  std::filesystem::remove_all(nextBackupDir(), ec);
}

// The SHA-256 of the manifest at `path`, or empty when it cannot be read.
std::string manifestSha256(const std::string& path) {
  auto text = common::ReadOwnPrivateBounded(path, kManifestLimit);
  return text ? base::Sha256Hex(*text) : std::string();
}

// The backup generation, once it shows itself one whole generation: a
// release's generation must carry that release's signed manifest, checked
// again with the release key. (Its files are checked against the manifest
// as they are staged.)
base::Result<Generation> loadBackup(Console& con) {
  const std::string path = backupManifestPath();
  auto backup = readGeneration(path);
  if (!backup) return base::Fail(backup.error());
  if (!*backup) {
    return base::Fail(
        base::Errorf("there is no backup generation ({} is missing): korvane-install --update keeps one", path));
  }
  const Generation& g = **backup;
  if (!g.Parsed.Release) return **backup;
  const std::string release = describeRelease(*g.Parsed.Release);
  if (g.Signature.empty()) {
    con.Detail(fmt::format("the backup ({}) was kept without its release's signature, by an earlier korvane-install: "
                           "only its files are checked, against its manifest",
                           release));
    return **backup;
  }
  auto key = releaseKey();
  if (!key) {
    return base::Fail(base::Wrapf(key.error(), "{}; without it the backup cannot be shown to be {}", key.error(),
                                  release));
  }
  if (!signedByReleaseKey(*key, g.Text, g.Signature)) {
    return base::Fail(base::Errorf(
        "the backup generation is not one whole {}: {} is not that release's manifest signed by the release key {}",
        release, path, kReleaseKey));
  }
  return **backup;
}

base::Result<void> restartServe(const base::Context& ctx, Console& con, std::string_view role,
                                const std::string& systemctl, std::string_view afterFailure) {
  const std::string unit = serveUnit(role);
  auto fail = [&](const base::Error& e) { return base::Fail(base::Errorf("{}; {}", e.Message(), afterFailure)); };
  con.Step("Reloading systemd's unit files");
  if (auto r = runChecked(ctx, systemctl, {"daemon-reload"}, kToolTime); !r) return fail(r.error());
  con.Step("Restarting " + unit);
  if (auto r = runChecked(ctx, systemctl, {"restart", unit}, kToolTime); !r) return fail(r.error());
  // As after a first install: a new release whose serve exits a moment
  // after its start is not reported as running.
  const auto settle = serveSettle();
  con.Step(fmt::format("Checking that {} keeps running for {}", unit, describeSettle(settle)));
  if (auto watched = watchStartedUnit(ctx, systemctl, unit, settle); !watched) return fail(watched.error());
  return {};
}

// The end of every update and rollback, with the journal written: the
// staged generation goes in place, any korvane file it does not have goes,
// the record names it, and the serve unit is restarted. The journal goes
// last, once the restart has been tried, so that a run killed on the way
// leaves it for the next run; after it, what waits beside the backup. A
// generation put back from the backup first gives the backup the update had
// replaced its place again (swapBackLastBackup).
base::Result<void> completeChange(const base::Context& ctx, Console& con, std::string_view role,
                                  const std::string& systemctl, const std::vector<Staged>& staged,
                                  const std::vector<ManifestEntry>& entries, std::string_view record,
                                  std::string_view signature, std::int64_t floor, std::string_view unfinished,
                                  std::string_view afterFailure, bool putBack) {
  auto fail = [&](const base::Error& e) { return base::Fail(base::Errorf("{}; {}", e.Message(), unfinished)); };
  auto newest = newestRecorded();
  if (!newest) {
    discardAll(staged);
    return fail(newest.error());
  }
  if (auto r = placeGeneration(staged); !r) return fail(r.error());
  for (const std::string& rel : installableFiles()) {
    const std::string path = installedPath(rel);
    if (names(entries, rel) || !pathExists(path)) continue;
    con.Detail("removing " + path + ", which the generation put in place does not have");
    if (auto r = removeFileDurably(path); !r) return fail(r.error());
  }
  if (auto r = raiseNewestRelease(*newest, record, floor); !r) return fail(r.error());
  if (auto r = writeGeneration(std::string(kInstalledManifest), record, signature); !r) return fail(r.error());
  const std::string floorPath(kInstalledFloor);
  if (auto r = floor > 0 ? writeFileAtomic(floorPath, fmt::format("{}\n", floor), 0600) : removeFileDurably(floorPath);
      !r) {
    return fail(r.error());
  }
  auto restarted = restartServe(ctx, con, role, systemctl, afterFailure);
  // A restart cut short by this installer's own end is left to the next run.
  if (!restarted && ctx.Err()) return fail(restarted.error());
  if (putBack) swapBackLastBackup(con);
  if (auto r = removeFileDurably(std::string(kGenerationJournal)); !r) return fail(r.error());
  removeBesideBackup();
  return restarted;
}

base::Error unchanged(const base::Error& e) {
  if (base::Is(e, ErrRefusedWithWayOut)) return e;
  return base::Wrapf(e, "{}; nothing was changed", e);
}

// "release 5 (korvane 0.2.31)", or what a generation from no release is.
std::string describeGeneration(const Manifest& m) {
  return m.Release ? describeRelease(*m.Release) : std::string("the generation that came from no release");
}

// "the update to release 6 (korvane 0.2.31)" or "the rollback".
std::string describeChange(const Journal& j) {
  if (j.Kind != "update") return "the rollback";
  auto release = parseManifest(j.Release, kGenerationJournal);
  return "the update to " +
         (release && release->Release ? describeRelease(*release->Release) : std::string("a release"));
}

// What the operator can do about a journal this installer cannot go by: it
// refuses every update and rollback until the journal is moved away. Which
// way is open depends on whether the installed files are one whole
// generation, as recorded.
std::string wayOut(std::string_view role) {
  const std::string moveAway = fmt::format("mv {} /root/korvane-journal.json", kGenerationJournal);
  const std::string rollback = fmt::format("korvane-install --role {} --rollback", role);
  auto record = readRecord();
  auto installed = installedEntries();
  if (record && *record && installed && differences((*record)->Parsed.Entries, *installed).empty()) {
    const std::string unit = serveUnit(role);
    return fmt::format("the installed files are exactly the generation {} records ({}): to keep it, move the journal "
                       "away ({}) and restart {} (systemctl restart {}); to put the backup generation back instead, "
                       "move the journal away and run {}",
                       kInstalledManifest, describeGeneration((*record)->Parsed), moveAway, unit, unit, rollback);
  }
  return fmt::format("the installed files are not exactly the generation {} records: move the journal away ({}) and "
                     "run {}, which checks the backup generation and puts it back",
                     kInstalledManifest, moveAway, rollback);
}

// A journal that says something the host does not bear out.
base::Error journalDisagrees(const Journal& j, std::string_view why) {
  return base::Errorf("{} does not agree with this host: {}; while it is there, every update and rollback is "
                      "refused, and nothing was changed: {}",
                      kGenerationJournal, why, wayOut(j.Role));
}

// The journal a killed update or rollback left, if any. One that cannot be
// read stops every update and rollback, and its refusal says the way out.
base::Result<std::optional<Journal>> interruptedChange(std::string_view role) {
  auto j = readJournal();
  if (!j) {
    return base::Fail(base::Wrapf(j.error(),
                                  "the journal of an interrupted update or rollback cannot be read: {}; while it is "
                                  "there, every update and rollback is refused, and nothing was changed: {}",
                                  j.error(), wayOut(role)));
  }
  return j;
}

// Whether the installed generation is still exactly the one that an
// update's journal says it replaces: its files, and its record with the
// signature and floor (or no record, where the update found none).
base::Result<bool> stillTheReplacedGeneration(const Journal& j, const Manifest& replaced) {
  auto record = readRecord();
  if (!record) return base::Fail(record.error());
  if (*record) {
    const Generation& g = **record;
    if (g.Text != j.BackRecord || g.Signature != j.BackSignature || g.Floor != j.BackFloor) return false;
  } else if (replaced.Release || !j.BackSignature.empty() || j.BackFloor != 0) {
    return false;
  }
  auto installed = installedEntries();
  if (!installed) return base::Fail(installed.error());
  return differences(replaced.Entries, *installed).empty();
}

// How an interrupted change was ended, and what that did, in words that
// follow "korvane is rolled back: " or a later refusal's "before that, ".
struct Ended {
  bool ChangedNothing = false;
  std::string Done;
};

// The backup generation put back in place of whatever an interrupted change
// left, with its own record, which the journal's must be: the journal's
// copies of the record, signature and floor are checked against the backup
// before anything is changed. An update being undone is a rollback to the
// backup from then on, which the next run finishes if this one is killed.
base::Result<void> putBackupBack(const base::Context& ctx, Console& con, const std::string& systemctl, Journal j,
                                 std::string_view what) {
  const std::string again = fmt::format(
      "{} is unfinished, and the backup generation is kept: run korvane-install --role {} --rollback to finish "
      "putting it back",
      what, j.Role);
  auto fail = [&](const base::Error& e) { return base::Fail(base::Errorf("{}; {}", e.Message(), again)); };
  auto backup = loadBackup(con);
  if (!backup) return fail(backup.error());
  if (j.BackRecord != backup->Text) {
    return base::Fail(journalDisagrees(j, fmt::format("its back_record is not the backup's manifest {}",
                                                      backupManifestPath())));
  }
  if (j.BackSignature != backup->Signature) {
    return base::Fail(journalDisagrees(j, fmt::format("its back_signature is not the signature kept with the backup "
                                                      "({}{})",
                                                      backupManifestPath(), kSignatureSuffix)));
  }
  if (backup->Parsed.Release && j.BackFloor != 0) {
    return base::Fail(journalDisagrees(j, fmt::format("its back_floor is {}, but the backup is {}, which keeps none",
                                                      j.BackFloor, describeRelease(*backup->Parsed.Release))));
  }
  if (j.Kind == "update") {
    j.Kind = "rollback";
    j.Release.clear();
    j.ReleaseSignature.clear();
    if (auto r = writeJournal(j); !r) return base::Fail(unchanged(r.error()));
  }
  auto staged = stageGeneration(std::string(kBackupDir), backup->Parsed.Entries, "the backup generation's");
  if (!staged) return fail(staged.error());
  return completeChange(ctx, con, j.Role, systemctl, *staged, backup->Parsed.Entries, backup->Text,
                        backup->Signature, j.BackFloor, again, "the backup generation is back in place", true);
}

// An update or a rollback that a killed run left unfinished, ended as its
// journal says. An update is undone: where it had changed nothing yet (no
// installed file, no record, no restart), nothing is changed and the backup
// it replaced is the backup again; otherwise the generation it replaced is
// put back from the backup. A rollback is finished: the backup generation
// is put back.
base::Result<Ended> endInterrupted(const base::Context& ctx, Console& con, const std::string& systemctl,
                                   Journal j) {
  auto replaced = parseManifest(j.BackRecord, kGenerationJournal);
  if (!replaced || base::Sha256Hex(j.BackRecord) != j.Backup) {
    return base::Fail(journalDisagrees(j, "its back_record is not the manifest its backup_sha256 names"));
  }
  const std::string unit = serveUnit(j.Role);
  // Whether the backup is the generation the journal names: an update's
  // backup takes the place of the last one after the journal is written,
  // and only then does the update change anything installed.
  const bool backupIsNamed = manifestSha256(backupManifestPath()) == j.Backup;
  if (j.Kind == "update") {
    auto release = parseManifest(j.Release, kGenerationJournal);
    if (!release || !release->Release) {
      return base::Fail(journalDisagrees(j, "its release is not a release's manifest"));
    }
    if (j.BackFloor > release->Release->Number) {
      return base::Fail(journalDisagrees(
          j, fmt::format("its back_floor is {}, above {}, which no update could then have brought", j.BackFloor,
                         describeRelease(*release->Release))));
    }
    // While the journal names an update, the record goes from the replaced
    // generation to the release and never back (an undo first makes the
    // journal a rollback's), and the restart comes after the record: the
    // replaced generation's files and record mean nothing was restarted.
    auto still = stillTheReplacedGeneration(j, *replaced);
    if (!still) return base::Fail(unchanged(still.error()));
    if (*still) {
      con.Step(fmt::format("Nothing to undo: {} that was interrupted had changed nothing, and {} stays installed",
                           describeChange(j), describeGeneration(*replaced)));
      if (backupIsNamed) swapBackLastBackup(con);
      if (auto r = removeFileDurably(std::string(kGenerationJournal)); !r) return base::Fail(unchanged(r.error()));
      removeBesideBackup();
      return Ended{true, fmt::format("{} that was interrupted had changed nothing ({} stays installed)",
                                     describeChange(j), describeGeneration(*replaced))};
    }
    if (!backupIsNamed) {
      return base::Fail(journalDisagrees(
          j, fmt::format("{} is not the backup generation the update began with, and the installed files are not "
                         "the generation the update replaced",
                         backupManifestPath())));
    }
    con.Step(fmt::format("Undoing {} that was interrupted: putting the backup generation back", describeChange(j)));
    if (auto r = putBackupBack(ctx, con, systemctl, j, "undoing " + describeChange(j)); !r) {
      return base::Fail(r.error());
    }
    return Ended{false, fmt::format("{} that was interrupted was undone ({} is back in place, and {} was restarted)",
                                    describeChange(j), describeGeneration(*replaced), unit)};
  }
  if (!backupIsNamed) {
    // A rollback that put the backup generation back and restarted the
    // serve unit gives the backup it replaced its place again just before
    // its journal goes.
    auto record = readRecord();
    if (manifestSha256(nextBackupDir() + "/" + std::string(kBackupManifest)) == j.Backup && record && *record &&
        (*record)->Text == j.BackRecord) {
      con.Step("The rollback that was interrupted had ended: removing its journal");
      if (auto r = removeFileDurably(std::string(kGenerationJournal)); !r) return base::Fail(unchanged(r.error()));
      removeBesideBackup();
      return Ended{false, fmt::format("the rollback that was interrupted had ended ({} is in place, and {} was "
                                      "restarted); its journal is removed",
                                      describeGeneration(*replaced), unit)};
    }
    return base::Fail(journalDisagrees(
        j, fmt::format("{} is not the backup generation that the rollback began with", backupManifestPath())));
  }
  con.Step("Finishing the rollback that was interrupted: putting the backup generation back");
  if (auto r = putBackupBack(ctx, con, systemctl, j, "the rollback"); !r) return base::Fail(r.error());
  return Ended{false, fmt::format("the rollback that was interrupted was finished ({} is back in place, and {} was "
                                  "restarted)",
                                  describeGeneration(*replaced), unit)};
}

// A journal that a killed installer had written whole but not yet put in
// place is put in place, to be ended as any other; one it had not written
// whole goes, as does one left beside a journal that it was to replace.
base::Result<void> settleJournalBeingWritten(Console& con) {
  const std::string written = journalBeingWritten();
  if (!pathExists(written)) return {};
  // Anything there but a regular file was put there by someone else, and
  // is not removed on a guess.
  auto notOurs = [&](std::string_view what) {
    return base::Fail(refusedWithWayOut(fmt::format(
        "{} {}, where korvane-install only writes a journal before putting it in place; while it is there, every "
        "update and rollback is refused, and nothing was changed: look at it, move it away (mv {} "
        "/root/korvane-journal.json.new), then run korvane-install again",
        written, what, written)));
  };
  if (const std::string kind = notARegularFile(written); !kind.empty()) return notOurs("is " + kind);
  if (!pathExists(std::string(kGenerationJournal))) {
    auto j = readJournal(written);
    if (j && *j) {
      con.Detail("putting " + written + " in place: its installer was stopped just after writing it");
      if (::rename(written.c_str(), std::string(kGenerationJournal).c_str()) != 0) {
        return base::Fail(base::Errorf("put {} in place: {}", written, std::strerror(errno)));
      }
      return syncDirectory(std::string(kInstallerStateDir));
    }
  }
  con.Detail("removing " + written + ", left by an installer that was stopped while writing it");
  if (auto r = removeFileDurably(written); !r) return notOurs("cannot be removed (" + r.error().Message() + ")");
  return {};
}

base::Result<transactionlock::Lock> lockReleases(Console& con) {
  auto held = transactionlock::Acquire(kReleaseLock);
  if (!held && base::Is(held.error(), transactionlock::ErrTransactionActive)) {
    return base::Fail(base::Error("another korvane-install is updating or rolling back this host"));
  }
  if (!held) return base::Fail(base::Wrapf(held.error(), "lock the installed generation: {}", held.error()));
  if (auto r = settleJournalBeingWritten(con); !r) return base::Fail(r.error());
  removeStaleStaged(con);
  return std::move(*held);
}

}  // namespace

base::Result<void> newReleaseKey(Console& con, const std::string& keyFile) {
  struct stat st {};
  if (::lstat(keyFile.c_str(), &st) == 0 || errno != ENOENT) {
    return base::Fail(base::Errorf("{} exists already; it was left as it is", keyFile));
  }
  const std::string publicFile = keyFile + ".pub";
  auto key = identity::Generate(keyFile, publicFile);
  if (!key) return base::Fail(key.error());
  con.Step(fmt::format("Made the release signing key {} and its public key {} (key hash {})", keyFile, publicFile,
                       key->PublicHash()));
  con.Detail(fmt::format("keep {} off the hosts; put {} at {} (root-owned, mode 0644) on every host", keyFile,
                         publicFile, kReleaseKey));
  return {};
}

namespace {

// Where `path` does not keep others out, in words; empty when it does. The
// release directory and everything in it must be the signer's alone.
std::string notSignersAlone(const struct stat& st, uid_t signer) {
  if (st.st_uid != signer) return fmt::format("is owned by user {}, not by the signer (user {})", st.st_uid, signer);
  if ((st.st_mode & 022) != 0) return fmt::format("is writable by group or others (mode {:04o})", st.st_mode & 07777);
  return {};
}

base::Error notSignable(const std::string& path, std::string_view why) {
  return base::Errorf(
      "{} {}: a release is signed only where nobody else can change it (stage it in a private directory: mktemp -d); "
      "nothing was signed",
      path, why);
}

// `path` resolved as the kernel resolves it, into a path with no link in
// it. A symbolic link on the way must be root's or the signer's: whoever
// owns a link chooses where it leads, and so what would be signed.
base::Result<std::filesystem::path> resolveOwnLinks(const std::string& path, uid_t signer) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail(base::Errorf("the release directory {}: {}", path, ec.message()));
  std::vector<std::string> ahead;  // the components still to walk, the next one last
  auto walkInto = [&](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p.relative_path()) parts.push_back(c.string());
    ahead.insert(ahead.end(), parts.rbegin(), parts.rend());
  };
  walkInto(absolute);
  std::filesystem::path at = "/";
  for (int links = 0; !ahead.empty();) {
    const std::string c = std::move(ahead.back());
    ahead.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      at = at.parent_path();
      continue;
    }
    const std::filesystem::path next = at / c;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      return base::Fail(base::Errorf("the release directory {}: {}", path, std::strerror(errno)));
    }
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (st.st_uid != 0 && st.st_uid != signer) {
      return base::Fail(notSignable(next.string(), fmt::format("is a symbolic link owned by user {}", st.st_uid)));
    }
    const std::filesystem::path target = std::filesystem::read_symlink(next, ec);
    if (ec || ++links > 40) {
      return base::Fail(base::Errorf("the release directory {}: {}", path,
                                     ec ? ec.message() : std::string("too many levels of symbolic links")));
    }
    if (target.is_absolute()) at = "/";
    walkInto(target);
  }
  return at;
}

// The release directory as a path with no link in it, once nobody but the
// signer can change what will be signed: not a link on the way, not the
// directory, nothing in it, and no directory on the way to it (each is
// root's or the signer's, and writable by nobody else; a sticky root
// directory such as /tmp is allowed, as nobody else can rename or remove an
// entry the signer made there).
base::Result<std::string> signersOwnRelease(const std::string& releaseDir) {
  const uid_t signer = ::geteuid();
  auto refuse = [&](const std::string& path, const std::string& why) { return base::Fail(notSignable(path, why)); };
  auto resolved = resolveOwnLinks(releaseDir, signer);
  if (!resolved) return base::Fail(resolved.error());
  const std::filesystem::path dir = *resolved;
  std::error_code ec;
  std::filesystem::path onTheWay = dir.root_path();
  for (auto it = dir.begin(); it != dir.end(); ++it) {
    if (it != dir.begin()) onTheWay /= *it;
    if (onTheWay == dir) break;
    struct stat st {};
    if (::lstat(onTheWay.c_str(), &st) != 0) return refuse(onTheWay.string(), "cannot be examined");
    if (st.st_uid != 0 && st.st_uid != signer) {
      return refuse(onTheWay.string(), fmt::format("is on the way to the release and owned by user {}", st.st_uid));
    }
    if ((st.st_mode & 022) != 0 && !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0)) {
      return refuse(onTheWay.string(), "is on the way to the release and writable by group or others");
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(dir.string(), "is not a directory");
  if (auto why = notSignersAlone(st, signer); !why.empty()) return refuse(dir.string(), why);
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0) return refuse(path, "cannot be examined");
    if (S_ISLNK(st.st_mode)) return refuse(path, "is a symbolic link");
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return refuse(path, "is neither a file nor a directory");
    if (auto why = notSignersAlone(st, signer); !why.empty()) return refuse(path, why);
  }
  if (ec) return base::Fail(base::Errorf("read the release directory {}: {}", dir.string(), ec.message()));
  return dir.string();
}

}  // namespace

base::Result<void> signRelease(Console& con, const std::string& releaseDir, const std::string& keyFile,
                               std::int64_t number) {
  auto dir = signersOwnRelease(releaseDir);
  if (!dir) return base::Fail(dir.error());
  auto key = identity::Load(keyFile);
  if (!key) return base::Fail(base::Wrapf(key.error(), "read the release signing key: {}", key.error()));
  Manifest manifest{ReleaseIdentity{number, platform::kVersion}, {}};
  for (const std::string& rel : installableFiles()) {
    const std::string path = *dir + "/" + rel;
    if (!pathExists(path)) continue;
    auto hash = fileSha256(path);
    if (!hash) return base::Fail(hash.error());
    manifest.Entries.push_back({rel, *hash});
  }
  if (manifest.Entries.empty()) {
    return base::Fail(base::Errorf("{} holds no korvane file (make it with cmake --install <build> --prefix {})",
                                   *dir, *dir));
  }
  const std::string text = formatManifest(manifest);
  const auto signature = key->Sign(std::string(kSignedContext) + text);
  const std::string manifestPath = *dir + "/" + std::string(kReleaseManifest);
  const std::string signaturePath = *dir + "/" + std::string(kReleaseSignature);
  if (auto r = writeFileAtomic(manifestPath, text, 0644); !r) return r;
  if (auto r = writeFileAtomic(signaturePath, base::EncodeHex(signature) + "\n", 0644); !r) return r;
  con.Step(fmt::format("Signed {} of {} with key {}: these {} files", describeRelease(*manifest.Release), *dir,
                       key->PublicHash(), manifest.Entries.size()));
  for (const ManifestEntry& e : manifest.Entries) con.Detail(e.Sha256 + "  " + e.Rel);
  con.Detail("manifest " + manifestPath);
  con.Detail("signature " + signaturePath);
  return {};
}

base::Result<ReleaseIdentity> updateFromRelease(const base::Context& ctx, Console& con, std::string_view role,
                                                const std::string& releaseDir) {
  con.Step("Checking the release key " + std::string(kReleaseKey) + " and systemd");
  if (auto r = requireRoot("korvane-install"); !r) return base::Fail(r.error());
  if (auto r = requireRunningSystemd("korvane-install --update"); !r) return base::Fail(r.error());
  auto systemctl = trustedSystemctl();
  if (!systemctl) return base::Fail(unchanged(systemctl.error()));
  auto lock = lockReleases(con);
  if (!lock) return base::Fail(unchanged(lock.error()));
  auto key = releaseKey();
  if (!key) return base::Fail(unchanged(key.error()));
  con.Detail("release key " + identity::PublicKeyHash(*key));

  const std::string manifestPath = releaseDir + "/" + std::string(kReleaseManifest);
  con.Step("Verifying the signature of " + manifestPath);
  auto manifestText = common::ReadRegularBounded(manifestPath, kManifestLimit);
  if (!manifestText) return base::Fail(unchanged(manifestText.error()));
  auto signatureText = common::ReadRegularBounded(releaseDir + "/" + std::string(kReleaseSignature), kSignatureLimit);
  if (!signatureText) return base::Fail(unchanged(signatureText.error()));
  const std::string signature(base::TrimSpace(*signatureText));
  if (!signedByReleaseKey(*key, *manifestText, signature)) {
    return base::Fail(base::Errorf(
        "the release's manifest is not signed by the release key {}; nothing was changed", kReleaseKey));
  }
  auto manifest = parseManifest(*manifestText, manifestPath);
  if (!manifest) return base::Fail(unchanged(manifest.error()));
  if (!manifest->Release) {
    return base::Fail(base::Errorf("{} names no release number (sign the release with --release-number); nothing was "
                                   "changed",
                                   manifestPath));
  }
  const ReleaseIdentity release = *manifest->Release;
  const std::string unfinished = fmt::format(
      "the update is unfinished: korvane-install --role {} --update {} again finishes it, and korvane-install --role "
      "{} --rollback undoes it",
      role, releaseDir, role);
  const std::string rollback =
      fmt::format("korvane-install --role {} --rollback puts the backup generation back", role);

  auto interrupted = interruptedChange(role);
  if (!interrupted) return base::Fail(interrupted.error());
  if (*interrupted && (*interrupted)->Kind == "update" && (*interrupted)->Release == *manifestText &&
      manifestSha256(backupManifestPath()) == (*interrupted)->Backup) {
    // The update this run asks for was begun, and its backup kept, by a run
    // that was killed: it is finished, whatever it had done.
    con.Step(fmt::format("Finishing the update to {} that was interrupted", describeRelease(release)));
    auto staged = stageGeneration(releaseDir, manifest->Entries, "the release's");
    if (!staged) return base::Fail(base::Errorf("{}; {}", staged.error().Message(), unfinished));
    con.Step("Putting the release in place under " + std::string(kPrefix));
    if (auto r = completeChange(ctx, con, (*interrupted)->Role, *systemctl, *staged, manifest->Entries, *manifestText,
                                signature, 0, unfinished, rollback, false);
        !r) {
      return base::Fail(r.error());
    }
    return release;
  }
  // Whatever this run did before a refusal, the refusal says.
  std::string endedFirst;
  auto refuse = [&](const base::Error& e) {
    if (endedFirst.empty()) return base::Fail(unchanged(e));
    return base::Fail(base::Wrapf(e, "{}; before that, {}, and nothing else was changed", e, endedFirst));
  };
  if (*interrupted) {
    auto ended = endInterrupted(ctx, con, *systemctl, **interrupted);
    if (!ended) return base::Fail(ended.error());
    endedFirst = ended->Done;
  }

  // A release replays no older one, and replaces the whole generation: a
  // partial one would leave programs of two releases side by side.
  auto installed = readRecord();
  if (!installed) return refuse(base::Wrapf(installed.error(), "the record of the installed generation: {}",
                                            installed.error()));
  auto newest = newestRecorded();
  if (!newest) return refuse(newest.error());
  const std::optional<ReleaseIdentity> installedRelease =
      *installed ? (*installed)->Parsed.Release : std::optional<ReleaseIdentity>();
  if (release.Number < lowestNextRelease(*installed, *newest)) {
    if (installedRelease) {
      return refuse(base::Errorf(
          "{} is not newer than the installed {}: an update only moves to a higher release number (korvane-install "
          "--role {} --rollback is the way back)",
          describeRelease(release), describeRelease(*installedRelease), role));
    }
    if (*installed && (*installed)->Floor >= *newest) {
      return refuse(base::Errorf(
          "{} is older than release {}, which this host was rolled back from: an update brings no release older than "
          "that",
          describeRelease(release), (*installed)->Floor));
    }
    return refuse(base::Errorf(
        "{} is older than release {}, the newest release this host has recorded ({}): an update brings no release "
        "older than that",
        describeRelease(release), *newest, kNewestRelease));
  }
  for (const std::string& rel : installableFiles()) {
    if (!names(manifest->Entries, rel) && pathExists(installedPath(rel))) {
      return refuse(base::Errorf(
          "{} does not name the installed file {}: a release replaces every installed korvane file", manifestPath,
          rel));
    }
  }
  con.Step(installedRelease ? fmt::format("Updating from the installed {} to {}", describeRelease(*installedRelease),
                                          describeRelease(release))
                            : fmt::format("Updating to {} (the installed generation has no release recorded)",
                                          describeRelease(release)));

  auto kept = installedGeneration(*installed, role);
  if (!kept) return refuse(base::Wrapf(kept.error(), "keep the installed generation: {}", kept.error()));

  // The journal comes first: a run killed after it is always ended by the
  // next one, undone (or found to have changed nothing) or finished.
  const Journal journal{.Kind = "update",
                        .Role = std::string(role),
                        .Backup = base::Sha256Hex(kept->Text),
                        .BackRecord = kept->Text,
                        .BackSignature = kept->Signature,
                        .BackFloor = kept->Floor,
                        .Release = *manifestText,
                        .ReleaseSignature = signature};
  if (auto r = writeJournal(journal); !r) return refuse(r.error());
  // Stopped before the backup takes the place of the last one, the update
  // has changed nothing, and its journal goes.
  auto abandon = [&](const base::Error& e, const std::vector<Staged>& staged) {
    discardAll(staged);
    removeBesideBackup();
    if (auto r = removeFileDurably(std::string(kGenerationJournal)); !r) {
      return base::Fail(base::Errorf("{}; {}", e.Message(), unfinished));
    }
    return refuse(e);
  };
  con.Step(fmt::format("Copying the release's {} files beside their places and checking each against the manifest",
                       manifest->Entries.size()));
  auto staged = stageGeneration(releaseDir, manifest->Entries, "the release's");
  if (!staged) return abandon(staged.error(), {});

  con.Step("Keeping the installed generation as the backup " + std::string(kBackupDir));
  if (auto r = makeBackup(*kept); !r) {
    return abandon(base::Wrapf(r.error(), "keep the installed generation: {}", r.error()), *staged);
  }
  con.Detail(fmt::format("{} files and their manifest {}", kept->Parsed.Entries.size(), backupManifestPath()));
  if (auto r = swapInBackup(); !r) {
    discardAll(*staged);
    return base::Fail(base::Errorf("{}; {}", r.error().Message(), unfinished));
  }

  con.Step("Putting the release in place under " + std::string(kPrefix));
  if (auto r = completeChange(ctx, con, role, *systemctl, *staged, manifest->Entries, *manifestText, signature, 0,
                              unfinished, rollback, false);
      !r) {
    return base::Fail(r.error());
  }
  return release;
}

base::Result<std::string> rollBackToBackup(const base::Context& ctx, Console& con, std::string_view role) {
  con.Step("Checking systemd");
  if (auto r = requireRoot("korvane-install"); !r) return base::Fail(r.error());
  if (auto r = requireRunningSystemd("korvane-install --rollback"); !r) return base::Fail(r.error());
  auto systemctl = trustedSystemctl();
  if (!systemctl) return base::Fail(unchanged(systemctl.error()));
  auto lock = lockReleases(con);
  if (!lock) return base::Fail(unchanged(lock.error()));
  auto interrupted = interruptedChange(role);
  if (!interrupted) return base::Fail(interrupted.error());
  if (*interrupted) {
    auto ended = endInterrupted(ctx, con, *systemctl, **interrupted);
    if (!ended) return base::Fail(ended.error());
    if (!ended->ChangedNothing) return "korvane is rolled back: " + ended->Done;
    return fmt::format("Nothing was changed: {}; korvane-install --role {} --rollback again goes back to the backup "
                       "generation",
                       ended->Done, role);
  }

  con.Step("Checking the backup generation " + std::string(kBackupDir) + " against its manifest");
  if (!pathExists(backupManifestPath())) {
    return base::Fail(base::Errorf(
        "there is no backup generation ({} is missing): korvane-install --update keeps one", backupManifestPath()));
  }
  auto backup = loadBackup(con);
  if (!backup) return base::Fail(unchanged(backup.error()));
  auto installed = readRecord();
  if (!installed) {
    return base::Fail(
        unchanged(base::Wrapf(installed.error(), "the record of the installed generation: {}", installed.error())));
  }
  if (auto newest = newestRecorded(); !newest) return base::Fail(unchanged(newest.error()));
  const std::vector<ManifestEntry>& entries = backup->Parsed.Entries;
  auto staged = stageGeneration(std::string(kBackupDir), entries, "the backup generation's");
  if (!staged) return base::Fail(unchanged(staged.error()));

  // A release's generation is recorded as it was signed. One that came from
  // no release keeps as its floor the release it replaces now (or the floor
  // that one had): going back never opens the way to older releases.
  Journal journal{.Kind = "rollback",
                  .Role = std::string(role),
                  .Backup = base::Sha256Hex(backup->Text),
                  .BackRecord = backup->Text,
                  .BackSignature = backup->Signature,
                  .BackFloor = 0,
                  .Release = {},
                  .ReleaseSignature = {}};
  if (!backup->Parsed.Release && *installed) journal.BackFloor = releaseFloor(**installed);
  con.Step(fmt::format("Putting the backup generation's {} files in place under {}", staged->size(), kPrefix));
  con.Detail(backup->Parsed.Release ? "the backup is " + describeRelease(*backup->Parsed.Release)
                                    : std::string("the backup has no release recorded"));
  if (auto r = writeJournal(journal); !r) {
    discardAll(*staged);
    return base::Fail(unchanged(r.error()));
  }
  const std::string again = fmt::format(
      "the rollback is unfinished, and the backup generation is kept: run korvane-install --role {} --rollback again",
      role);
  if (auto r = completeChange(ctx, con, role, *systemctl, *staged, entries, journal.BackRecord, journal.BackSignature,
                              journal.BackFloor, again, "the backup generation is back in place", false);
      !r) {
    return base::Fail(r.error());
  }
  return std::string("korvane is rolled back to the backup generation");
}

}  // namespace korvane::app::installer
