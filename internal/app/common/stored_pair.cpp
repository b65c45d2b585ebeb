/*
 * Reads a completed pair back from the hub's state directory and turns each obstacle into a
 * refusal that holds the fault, the path, the reason and a way out. Control goes down through
 * directory handles: the pairs root is opened and judged, the pair's directory is opened relative
 * to it, and the files are read relative to that. The record is decoded first, because the ledger,
 * when there is one, is checked against it. The exported readers share this path and differ in
 * whether the record is bound to a hub key and in which form of the error they return.
 */
#include "internal/app/common/stored_pair.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/app/common/private_files.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/json_fields.hpp"
#include "internal/pairing/server_name.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::common {

namespace {

base::Error bindingInvalid() { return base::Error("hub app: completed pair metadata binding is invalid"); }
base::Error ledgerInvalid() { return base::Error("hub app: completed pair ledger is invalid"); }

// Upper-case digits are refused, so a hash has one spelling and can be compared as plain text.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace

std::string HubPairsRoot(std::string_view stateDir) {
  return transactionlock::CleanPath(std::string(stateDir) + "/" + std::string(kPairsDirName));
}

bool ValidStoredPairID(std::string_view pairID) { return pairing::ValidCertificatePairID(pairID); }

// Keys go out in alphabetical order, whatever the order of the members. A field added here needs
// its own take in Decode, before Finish.
std::string storedPairMetadata::Encode() const {
  base::JsonWriter w(base::JsonWriter::Mode::Compact);
  w.BeginObject();
  w.Key("carrier_server_name").String(CarrierServerName);
  w.Key("edge_key_hash").String(EdgeKeyHash);
  w.Key("features");
  pairing::WriteTextList(w, Features);
  w.Key("forwarding_policy_hash").String(ForwardingPolicyHash);
  w.Key("hub_carrier_certificate_hash").String(HubCarrierCertificateHash);
  w.Key("hub_key_hash").String(HubKeyHash);
  w.Key("iran_endpoint").String(IranEndpoint);
  w.Key("pair_id").String(PairID);
  w.EndObject();
  return w.Take();
}

// Checks the shape of the record only; whether its values belong to this pair and this hub is left
// to validateStoredPairMetadata. Finish has to come after the takes.
base::Result<storedPairMetadata> storedPairMetadata::Decode(const nlohmann::ordered_json& value) {
  auto obj = base::StrictObject::From(value);
  if (!obj) return base::Fail(obj.error());
  storedPairMetadata r;
  // Each key is paired with the member of r it fills. The first key that fails ends the decoding,
  // and the half-filled r is dropped with it.
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"pair_id", &r.PairID},
           {"hub_key_hash", &r.HubKeyHash},
           {"edge_key_hash", &r.EdgeKeyHash},
           {"iran_endpoint", &r.IranEndpoint},
           {"carrier_server_name", &r.CarrierServerName},
           {"hub_carrier_certificate_hash", &r.HubCarrierCertificateHash},
           {"forwarding_policy_hash", &r.ForwardingPolicyHash}}) {
    if (auto s = pairing::TakeText(*obj, key, *field); !s) return base::Fail(s.error());
  }
  if (auto s = pairing::TakeTextList(*obj, "features", r.Features); !s) return base::Fail(s.error());
  if (auto s = obj->Finish(); !s) return base::Fail(s.error());
  return r;
}

// Binds a decoded record to the place it was found in and to the hub that reads it.
// ForwardingPolicyHash is not looked at here; validatePairLedger compares it with the ledger's
// policy.
base::Result<void> validateStoredPairMetadata(std::string_view expectedPairID, std::string_view hubKeyHash,
                                              const storedPairMetadata& record) {
  // The pair ID inside the record must equal the one asked for, so a record copied into another
  // pair's directory is refused, as is one that carries another hub's key hash.
  if (record.PairID != expectedPairID || !ValidStoredPairID(record.PairID) || record.HubKeyHash != hubKeyHash ||
      record.EdgeKeyHash.size() != 64 || record.Features.empty()) {
    return base::Fail(bindingInvalid());
  }
  if (!pairing::CarrierServerName(record.IranEndpoint)) {
    return base::Fail(base::Error("hub app: completed pair carrier endpoint is invalid"));
  }
  auto name = pairing::ValidateCarrierServerName(record.CarrierServerName);
  // The name must already be in the form that the validation returns: one it accepts but spells
  // differently is refused, not rewritten.
  if (!name || *name != record.CarrierServerName || !lowerHex64(record.HubCarrierCertificateHash)) {
    return base::Fail(base::Error("hub app: completed pair carrier binding is invalid"));
  }
  return {};
}

// ---- the ledger ------------------------------------------------------------------

std::string pairLedger::Encode() const {
  base::JsonWriter w(base::JsonWriter::Mode::Compact);
  w.BeginObject();
  w.Key("forwarding_policy");
  ForwardingPolicy.WriteJSON(w);
  w.Key("pair_id").String(PairID);
  w.Key("sequence").Uint(Sequence);
  w.EndObject();
  return w.Take();
}

base::Result<pairLedger> pairLedger::Decode(const nlohmann::ordered_json& value) {
  auto obj = base::StrictObject::From(value);
  if (!obj) return base::Fail(obj.error());
  pairLedger l;
  auto policy = obj->TakeRaw("forwarding_policy");
  if (!policy) return base::Fail(policy.error());
  // The take can succeed and still yield nothing; a ledger without a policy is invalid, so the
  // double dereference below is reached only with a value.
  if (!*policy) return base::Fail(ledgerInvalid());
  auto read = pairing::ForwardingPolicy::ReadJSON(**policy);
  if (!read) return base::Fail(read.error());
  l.ForwardingPolicy = std::move(*read);
  auto id = obj->TakeString("pair_id");
  if (!id) return base::Fail(id.error());
  l.PairID = id->value_or("");
  auto seq = obj->TakeUint("sequence", kMaxPairPlace, "uint53");
  if (!seq) return base::Fail(seq.error());
  // A ledger without a sequence gets 0 here, which validatePairLedger then refuses, so 0 never
  // stands for a usable place.
  l.Sequence = seq->value_or(0);
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return l;
}

// Ties the two files together: the policy is hashed again and must give the hash kept in the
// record. Changing the policy in one file without the other therefore makes the pair unreadable.
base::Result<void> validatePairLedger(const storedPairMetadata& record, const pairLedger& ledger) {
  if (ledger.PairID != record.PairID || ledger.Sequence == 0) return base::Fail(ledgerInvalid());
  auto hash = pairing::ForwardingPolicyHash(ledger.ForwardingPolicy);
  if (!hash || *hash != record.ForwardingPolicyHash) return base::Fail(ledgerInvalid());
  return {};
}

// ---- refusals and their ways out ------------------------------------------------

std::string damagedPairWayOut() {
  return fmt::format(
      "restore it as a private 0600 file of the hub's user, or remove that pair directory and pair again ({})",
      kPairAgainSteps);
}

namespace {

// The effective user by name, as chown takes it.
std::string effectiveUserName() {
  const uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  passwd pw {};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // fallback is the bare number, which chown takes as well: user 1001 without an entry gives
  // "1001".
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// The mask drops the file type bits and keeps the special ones: a regular file's 0100644 prints as
// "0644".
std::string octal(mode_t m) { return fmt::format("{:04o}", static_cast<unsigned>(m & 07777)); }

// Whether an entry meets the reader's rules of owner and mode. A directory
// must let its owner read and enter it and (the pairs root) no one else
// write it or (a pair directory) no one else do anything; a file must let
// its owner read it and no one else do anything.
enum class entryKind { PairsRoot, PairDirectory, File };
// True means that the rule is met.
struct ownerAndMode {
  bool owner = true;
  bool mode = true;
};
ownerAndMode judgeEntry(const struct stat& st, entryKind kind) {
  const mode_t m = st.st_mode;
  ownerAndMode out;
  out.owner = st.st_uid == ::geteuid();
  switch (kind) {
    // 0755 passes, since others may read the root; 0775 fails on the group's write bit (0775 & 022
    // is 020).
    case entryKind::PairsRoot: out.mode = (m & 022) == 0 && (m & 0500) == 0500; break;
    // 0700 passes; 0750 fails, because the group could read and enter (0750 & 077 is 050).
    case entryKind::PairDirectory: out.mode = (m & 077) == 0 && (m & 0500) == 0500; break;
    // Both 0600 and 0400 pass, as the owner's write bit is not asked for; 0640 fails, and so does
    // 0200, which its owner cannot read.
    case entryKind::File: out.mode = (m & 077) == 0 && (m & 0400) == 0400; break;
  }
  return out;
}

// Expects at least one of the two judgements to be false: with both true it would still advise a
// chmod. The advised modes, 600 and 700, satisfy judgeEntry for their kinds.
std::string ownerModeWayOut(const std::string& path, entryKind kind, ownerAndMode judged) {
  const std::string word = base::ShellWord(path);
  const char* privateMode = kind == entryKind::File ? "600" : "700";
  if (!judged.owner && !judged.mode) {
    return fmt::format("give it back to the hub's user, private: chown {} {}; chmod {} {}", effectiveUserName(), word,
                       privateMode, word);
  }
  if (!judged.owner) return fmt::format("give it back to the hub's user: chown {} {}", effectiveUserName(), word);
  return fmt::format("make it private to the hub's user again: chmod {} {}", privateMode, word);
}

// `namesPath` says whether the reason already mentions the path. If not, Named puts it in front,
// as in "<path>: <reason>", while Why keeps the bare reason.
pairRefusal refuse(pairFault fault, std::string path, base::Error why, std::string wayOut, bool namesPath) {
  pairRefusal r;
  r.Fault = fault;
  // Named is built before `path` and `why` are moved from; below those moves it would read emptied
  // values.
  r.Named = namesPath ? why : base::Wrapf(why, "{}: {}", path, why);
  r.Path = std::move(path);
  r.Why = std::move(why);
  r.WayOut = std::move(wayOut);
  return r;
}

pairRefusal notRealDirectory(const std::string& path, bool root) {
  return refuse(pairFault::Directory, path, base::Errorf("app: {} is not a real directory", path),
                fmt::format("put the {} itself back at {} (a link is never followed), or remove what is there and "
                            "pair again ({})",
                            root ? "pairs directory" : "pair's directory", base::ShellWord(path), kPairAgainSteps),
                true);
}

// The refusal of an entry whose owner or mode the reader refuses; none when
// both are right.
std::optional<pairRefusal> ownerOrMode(const struct stat& st, const std::string& path, entryKind kind,
                                       base::Error why) {
  const auto judged = judgeEntry(st, kind);
  if (judged.owner && judged.mode) return std::nullopt;
  // When both are wrong the fault is reported as Owner, but the way out still gives both commands.
  // The directory reasons made in this file name their path already; a file's reason gets it
  // added.
  return refuse(judged.owner ? pairFault::Mode : pairFault::Owner, path, std::move(why),
                ownerModeWayOut(path, kind, judged), kind != entryKind::File);
}

// The order decides which reason is given: first the type, then the owner, then access missing for
// the owner, and last access open to others. Mode 0300 is thus reported as not readable and
// searchable, not as too broad.
std::optional<pairRefusal> checkDirectory(const struct stat& st, const std::string& path, entryKind kind) {
  if (!S_ISDIR(st.st_mode)) return notRealDirectory(path, kind == entryKind::PairsRoot);
  const auto judged = judgeEntry(st, kind);
  if (!judged.owner) return ownerOrMode(st, path, kind, base::Errorf("app: {} is not owned by the effective user", path));
  if ((st.st_mode & 0500) != 0500) {
    return ownerOrMode(st, path, kind,
                       base::Errorf("app: {} is not readable and searchable by its owner: {}", path, octal(st.st_mode)));
  }
  // Also the way out for a good directory: ownerOrMode judges again and returns none when owner
  // and mode are right, leaving the message unused.
  return ownerOrMode(st, path, kind, base::Errorf("app: {} permissions are too broad: {}", path, octal(st.st_mode)));
}

// Opens the directory `name` of `at` (AT_FDCWD: `name` is the path) under the
// rules of `kind`, without following a link: looked at first, so that an
// entry the effective user may not open is refused for what it is, then
// opened and looked at again through the handle.
std::expected<base::UniqueFd, pairRefusal> openChecked(int at, const std::string& name, const std::string& path,
                                                       entryKind kind) {
  const bool root = kind == entryKind::PairsRoot;
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link is described as itself, so checkDirectory sees that it is not
  // a directory and refuses it.
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // errno is saved at once, since the calls that build the message may change it.
    const int err = errno;
    auto why = base::WrapPrefix("app: open pair directory", base::SystemError("open", path, err));
    // Missing is a fault of its own with an empty way out, as there is nothing in place to restore
    // or remove.
    if (err == ENOENT) return std::unexpected(refuse(pairFault::Missing, path, why, "", true));
    if (err == ENOTDIR || err == ELOOP) return std::unexpected(notRealDirectory(path, root));
    return std::unexpected(refuse(pairFault::Directory, path, why, damagedPairWayOut(), true));
  }
  if (auto refused = checkDirectory(st, path, kind)) return std::unexpected(std::move(*refused));
  base::UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    const int err = errno;
    // The entry was a directory a moment ago; these errors mean that a link or something else took
    // its place before the open.
    if (err == ELOOP || err == ENOTDIR) return std::unexpected(notRealDirectory(path, root));
    auto why = base::WrapPrefix("app: open pair directory", base::SystemError("open", path, err));
    return std::unexpected(refuse(err == ENOENT ? pairFault::Missing : pairFault::Directory, path, why,
                                  err == ENOENT ? "" : damagedPairWayOut(), true));
  }
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        refuse(pairFault::Directory, path, base::SystemError("fstat", path, errno), damagedPairWayOut(), true));
  }
  // The verdict on the handle is the one that counts: the entry may have been replaced between the
  // first look and the open, and later reads go through this handle.
  if (auto refused = checkDirectory(st, path, kind)) return std::unexpected(std::move(*refused));
  return fd;
}

// One JSON file of the pair directory, read as every reader reads it.
std::optional<pairRefusal> readPairFile(int dir, std::string_view name, const std::string& path,
                                        const std::function<base::Result<void>(const nlohmann::ordered_json&)>& decode) {
  // None means success; what was read reaches the caller through what `decode` captured.
  auto read = ReadOwnPrivateJSONAt(dir, name, path, decode);
  if (read) return std::nullopt;
  if (base::Is(read.error(), ErrPrivateFileMode) || base::Is(read.error(), ErrPrivateFileOwner)) {
    struct stat st {};
    if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A fresh look finds out which of owner and mode is wrong, to name the fitting command. If
      // the entry has been put right meanwhile there is nothing to advise, and the refusal falls
      // through to Content.
      if (auto refused = ownerOrMode(st, path, entryKind::File, read.error())) return refused;
    }
  }
  return refuse(pairFault::Content, path, read.error(), damagedPairWayOut(), false);
}

// A null `hubKeyHash` skips the validation of the record; the ledger, if present, is checked
// against the record either way.
std::expected<hubPair, pairRefusal> readPairAt(std::string_view pairsRoot, std::string_view pairID,
                                               const std::string* hubKeyHash) {
  auto dirFd = openPairDirectory(pairsRoot, pairID);
  if (!dirFd) return std::unexpected(std::move(dirFd.error()));
  const std::string dir = joinPath(pairsRoot, pairID);
  const std::string recordPath = joinPath(dir, kPairRecordFile);
  hubPair pair;
  if (auto refused = readPairFile(dirFd->get(), kPairRecordFile, recordPath, [&](const nlohmann::ordered_json& v) {
        auto decoded = storedPairMetadata::Decode(v);
        if (!decoded) return base::Result<void>(base::Fail(decoded.error()));
        pair.Record = std::move(*decoded);
        return base::Result<void>{};
      })) {
    return std::unexpected(std::move(*refused));
  }
  if (hubKeyHash != nullptr) {
    if (auto valid = validateStoredPairMetadata(pairID, *hubKeyHash, pair.Record); !valid) {
      return std::unexpected(refuse(pairFault::Content, recordPath, valid.error(), damagedPairWayOut(), false));
    }
  }
  // The file just read, through the same directory handle.
  struct stat st {};
  if (::fstatat(dirFd->get(), std::string(kPairRecordFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(refuse(pairFault::Content, recordPath, base::SystemError("lstat", recordPath, errno),
                                  damagedPairWayOut(), false));
  }
  // The file's modification time since the epoch, with the nanoseconds kept: 10 s and 500000000 ns
  // give 10.5 s.
  pair.WrittenAt = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);

  const std::string ledgerPath = joinPath(dir, kPairLedgerFile);
  if (::fstatat(dirFd->get(), std::string(kPairLedgerFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // The ledger is optional: without one the pair is returned with Ledger unset. Another error
    // here is a refusal, so an unreadable ledger is not mistaken for an absent one.
    if (errno == ENOENT) return pair;
    return std::unexpected(refuse(pairFault::Content, ledgerPath, base::SystemError("lstat", ledgerPath, errno),
                                  damagedPairWayOut(), false));
  }
  pairLedger ledger;
  if (auto refused = readPairFile(dirFd->get(), kPairLedgerFile, ledgerPath, [&](const nlohmann::ordered_json& v) {
        auto decoded = pairLedger::Decode(v);
        if (!decoded) return base::Result<void>(base::Fail(decoded.error()));
        ledger = std::move(*decoded);
        return base::Result<void>{};
      })) {
    return std::unexpected(std::move(*refused));
  }
  if (auto valid = validatePairLedger(pair.Record, ledger); !valid) {
    return std::unexpected(refuse(pairFault::Content, ledgerPath, valid.error(), damagedPairWayOut(), false));
  }
  // Set only after validation, so a Ledger that is present matches its record.
  pair.Ledger = std::move(ledger);
  return pair;
}

}  // namespace

std::expected<base::UniqueFd, pairRefusal> openPairsRoot(std::string_view pairsRoot) {
  const std::string root(pairsRoot);
  return openChecked(AT_FDCWD, root, root, entryKind::PairsRoot);
}

std::expected<base::UniqueFd, pairRefusal> openPairDirectory(std::string_view pairsRoot, std::string_view pairID) {
  const std::string root(pairsRoot);
  // The ID becomes a path element: "..", "/" and the like never get that far.
  if (!ValidStoredPairID(pairID)) return std::unexpected(refuse(pairFault::Missing, root, bindingInvalid(), "", true));
  auto rootFd = openPairsRoot(root);
  if (!rootFd) return std::unexpected(std::move(rootFd.error()));
  // Opened relative to the root's handle, so the pair's directory is looked up in the very root
  // that was just judged. The root's handle closes on return; the new one does not depend on it.
  return openChecked(rootFd->get(), std::string(pairID), joinPath(root, pairID), entryKind::PairDirectory);
}

std::expected<hubPair, pairRefusal> readPair(std::string_view pairsRoot, std::string_view pairID,
                                             std::string_view hubKeyHash) {
  const std::string key(hubKeyHash);
  return readPairAt(pairsRoot, pairID, &key);
}

// For callers without a hub key. The record is decoded but not validated, so its PairID has not
// been compared with `pairID`.
std::expected<hubPair, pairRefusal> readPairFiles(std::string_view pairsRoot, std::string_view pairID) {
  return readPairAt(pairsRoot, pairID, nullptr);
}

base::Result<hubPair> readHubPair(std::string_view pairsRoot, std::string_view pairID, std::string_view hubKeyHash) {
  auto pair = readPair(pairsRoot, pairID, hubKeyHash);
  // Named mentions the path, which a caller that gets only the error would otherwise lose;
  // readStoredPair passes on Why instead.
  if (!pair) return base::Fail(pair.error().Named);
  return std::move(*pair);
}

base::Result<storedPairMetadata> readStoredPair(std::string_view stateDir, std::string_view pairID,
                                                std::string_view hubKeyHash) {
  auto pair = readPair(HubPairsRoot(stateDir), pairID, hubKeyHash);
  if (!pair) return base::Fail(pair.error().Why);
  return std::move(pair->Record);
}

// Takes copies, so sorting leaves the callers' lists alone. Order does not matter but repeats do:
// {a, b} equals {b, a}, while {a, a, b} differs from {a, b}.
bool sameFeatureSet(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace korvane::app::common
