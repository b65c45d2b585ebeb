/*
 * Keeps one JSON record per pair token on disk, in a shard directory named from the SHA-256 of the
 * token ID. Registration publishes a record and lookup reads it without a lock; consumption and
 * revocation take a lock file beside it, so one token can't be both spent and revoked. A
 * consumption renames the record away and leaves a note without the secret, to which the pair ID
 * is added later. Cleanup walks the tree and drops what is out of date. The stored secret hash is
 * itself the proof key, so copies of it are wiped after use.
 */
#include "internal/pairing/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "internal/base/bounded_read.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/staged_file.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/pairing/json_fields.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::pairing {

// Lookup and ConsumeProof give this one answer for a missing record, an expired one and a wrong
// proof, so the peer can't tell which it met.
const base::Error ErrPairTokenUnusable("pair token is invalid, expired, or already used");

namespace {

using Clock = std::chrono::system_clock;

base::Error unusable() { return ErrPairTokenUnusable; }
base::Error corrupt() { return base::Error("pair token state is corrupt"); }

// Closes a descriptor once, on every way out.
using Fd = base::UniqueFd;

base::Error sysErr(std::string_view op, std::string_view path, int errnum) {
  return base::SystemError(op, path, errnum);
}

// A private record file: a regular file of the effective user, no group or
// other permission, one hard link.
bool privateOwnedRegular(const struct stat& st) {
  // The mask 077 covers the group and other bits, so 0600 and 0400 pass and 0640 fails. A second
  // hard link would let the content be reached through another name.
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Every record read goes through here: never through a link, never blocking
// on a pipe, private and owned, 1..65536 bytes. A hostile entry planted in
// the store is refused rather than read.
base::Result<std::string> readRecordFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(sysErr("open", path, errno));
  struct stat st {};
  // The checks look at the open descriptor and not at the path, so the entry can't be swapped
  // between check and read.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(sysErr("stat", path, errno));
  if (!privateOwnedRegular(st)) return base::Fail(base::Error("pair token record is not a private owned regular file"));
  if (st.st_size < 1 || st.st_size > static_cast<off_t>(kMaxTokenRecordBytes)) {
    return base::Fail(base::Error("pair token record size is invalid"));
  }
  auto data = base::ReadUpTo(fd.get(), kMaxTokenRecordBytes);
  if (!data) return base::Fail(sysErr("read", path, data.error()));
  // Tested again, because the file can shrink or grow after the fstat.
  if (data->empty() || data->size() > kMaxTokenRecordBytes) {
    base::Wipe(*data);
    return base::Fail(base::Error("pair token record size is invalid"));
  }
  return std::move(*data);
}

// Makes name changes in a directory durable, which syncing the file itself doesn't promise. Each
// errno is saved at once, since the close could overwrite it, and a sync error is reported ahead
// of a close error.
base::Result<void> syncPairDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(sysErr("open", dir, errno));
  int syncErr = ::fsync(fd.get()) == 0 ? 0 : errno;
  int closeErr = fd.Close() == 0 ? 0 : errno;
  if (syncErr != 0) return base::Fail(sysErr("sync", dir, syncErr));
  if (closeErr != 0) return base::Fail(sysErr("close", dir, closeErr));
  return {};
}

// Needs a slash in the path, which record paths have: /r/ab/x.json gives /r/ab.
std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A file already gone counts as removed. The directory is synced even after a failed unlink, and
// the unlink error wins when both fail.
base::Result<void> removeRecordDurably(const std::string& path) {
  std::optional<base::Error> removeErr;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) removeErr = sysErr("remove", path, errno);
  auto synced = syncPairDirectory(dirOf(path));
  if (removeErr) return base::Fail(*removeErr);
  return synced;
}

// Opens a shard directory without following a link at it.
base::Result<Fd> openShard(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(sysErr("open", dir, errno));
  return fd;
}

// Writes `data` as the file `path`, which gets its name only once it is
// whole and synced (base::StagedFile), then syncs the directory: a writer
// killed at any point leaves the file whole or absent, never half-written.
// Exclusive: an existing entry is left as it is (the error wraps ErrExist).
// On a failure nothing new is left under the name; `unsynced`, when given,
// tells a failure of the last directory sync from the others.
base::Result<void> publishRecordFile(const std::string& path, std::string_view data, base::StagedFile::Mode mode,
                                     bool* unsynced = nullptr) {
  const std::string dir = dirOf(path);
  auto dirfd = openShard(dir);
  if (!dirfd) return base::Fail(dirfd.error());
  // Skips the slash: for /r/ab/x.json the directory has 5 characters and the name starts at offset
  // 6.
  const std::string name = path.substr(dir.size() + 1);
  auto staged = base::StagedFile::Stage(dirfd->get(), dir, name, data, 0600, mode);
  if (!staged) return base::Fail(staged.error());
  auto published = staged->Publish();
  if (unsynced != nullptr) *unsynced = !published && staged->Named();
  // Only Exclusive is taken back. Under Replace the name may have held an older file that is
  // already gone, so removing the new one would leave nothing.
  if (!published && staged->Named() && mode == base::StagedFile::Mode::Exclusive) {
    // Named, but its name not durable: taken back, as if never made.
    ::unlinkat(dirfd->get(), name.c_str(), 0);
    ::fsync(dirfd->get());
  }
  return published;
}

// Removes what writers killed in this shard left (staged files nobody holds).
void sweepShard(const std::string& dir) {
  // A shard that can't be opened is passed over in silence, as sweeping must not fail the caller's
  // own work.
  auto dirfd = openShard(dir);
  if (dirfd) base::SweepStagedTemporaries(dirfd->get());
}

// Saves a lowered attempt count. The encoded text holds the secret hash, so it is wiped whether or
// not the write worked.
base::Result<void> atomicWriteRecord(const std::string& path, const Record& record) {
  std::string data = record.Encode();
  auto written = publishRecordFile(path, data, base::StagedFile::Mode::Replace);
  base::Wipe(data);
  return written;
}

// ---- spent tokens -------------------------------------------------------------
//
// A consumed token leaves <record>.spent beside where its record was: which
// token, when, for what, and the pair made (or recovered) with it, once the
// issue step names it. No secret is in it. It lets a revocation that comes
// too late say so, and goes with Cleanup a while after the bundle expired.

constexpr std::string_view kSpentSuffix = ".spent";
// 30 days, or 2592000 seconds. Cleanup counts them from the expiry of the bundle, not from the
// moment the token was spent.
constexpr std::int64_t kSpentKeptSeconds = 30 * 24 * 3600;

// Empty purpose and pair ID are left out, so a note written before the pair is known has no
// pair_id member.
std::string encodeSpent(std::string_view tokenID, const SpentToken& spent, std::int64_t expiresAt) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("token_id").String(tokenID);
  if (!spent.Purpose.empty()) w.Key("purpose").String(spent.Purpose);
  if (!spent.PairID.empty()) w.Key("pair_id").String(spent.PairID);
  w.Key("spent_at").Int(spent.SpentAt);
  w.Key("expires_at").Int(expiresAt);
  w.EndObject();
  return w.Take();
}

// A note as read back. Revoke and NoteSpentPair compare its token ID with the token they were
// asked about, and Cleanup works from its expiry.
struct SpentMarker {
  std::string TokenID;
  SpentToken Spent;
  std::int64_t ExpiresAt = 0;
};

// Holds notes to the same file rules as records. A repeated member is an error, while a missing
// number leaves its field as it was, so callers must judge the content themselves.
base::Result<SpentMarker> readSpent(const std::string& path) {
  auto data = readRecordFile(path);
  if (!data) return base::Fail(data.error());
  auto v = base::ParseJSON(*data, base::RepeatedMembers::Refuse);
  if (!v) return base::Fail(v.error());
  auto obj = base::StrictObject::From(*v);
  if (!obj) return base::Fail(obj.error());
  SpentMarker m;
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"token_id", &m.TokenID}, {"purpose", &m.Spent.Purpose}, {"pair_id", &m.Spent.PairID}}) {
    if (auto t = TakeText(*obj, key, *field); !t) return base::Fail(t.error());
  }
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::int64_t*>>{
           {"spent_at", &m.Spent.SpentAt}, {"expires_at", &m.ExpiresAt}}) {
    auto n = obj->TakeInt(key, INT64_MIN, INT64_MAX, "int64");
    if (!n) return base::Fail(n.error());
    if (*n) *field = **n;
  }
  return m;
}

// Takes the record lock, trying again every 25 ms while another task or
// process holds it, until the caller's context ends.
base::Result<transactionlock::Lock> acquireDirectoryLock(const base::Context& ctx, const std::string& lockPath) {
  for (;;) {
    auto lock = transactionlock::Acquire(lockPath);
    if (lock) return std::move(*lock);
    // Only an active holder is worth waiting for; any other lock error ends the loop at once.
    if (!base::Is(lock.error(), transactionlock::ErrTransactionActive)) {
      return base::Fail(base::Wrapf(lock.error(), "pair token lock: {}", lock.error().Message()));
    }
    // True means the context ended during the wait. Its own cause is then reported, or Canceled
    // when it gives none.
    if (ctx.WaitFor(kTokenLockRetry)) {
      base::Error cause = ctx.Err().value_or(base::Canceled);
      return base::Fail(base::Wrapf(cause, "pair token lock: {}", cause.Message()));
    }
  }
}

// Upper case is refused because ConsumeProof compares key hashes as text, where "C" and "c"
// differ.
bool isHexLower64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Two shapes are legal: no purpose with both scope fields empty, or a recovery with both filled in
// and well formed. A half-filled scope is refused, so a damaged recovery record can't pass for an
// ordinary one.
bool Record::ValidPurpose() const {
  if (Purpose.empty()) return ExistingPairID.empty() && ExpectedEdgeKeyHash.empty();
  return Purpose == kRecoverExistingPair && ValidTokenID(ExistingPairID) && isHexLower64(ExpectedEdgeKeyHash);
}

// The three scope members are written only when set, so an ordinary record has none of them. The
// result includes the secret hash, and the callers wipe it after use.
std::string Record::Encode() const {
  base::JsonWriter w;
  w.BeginObject();
  if (!Purpose.empty()) w.Key("purpose").String(Purpose);
  if (!ExistingPairID.empty()) w.Key("existing_pair_id").String(ExistingPairID);
  if (!ExpectedEdgeKeyHash.empty()) w.Key("expected_edge_key_hash").String(ExpectedEdgeKeyHash);
  w.Key("token_id").String(TokenID);
  w.Key("secret_hash").String(SecretHash);
  w.Key("hub_key_hash").String(HubKeyHash);
  w.Key("iran_endpoint").String(IranEndpoint);
  w.Key("nonce").String(Nonce);
  w.Key("tls_server_name").String(TLSServerName);
  w.Key("tls_certificate").String(TLSCertificate);
  w.Key("carrier_server_name").String(CarrierServerName);
  w.Key("hub_carrier_certificate").String(HubCarrierCertificate);
  w.Key("hub_carrier_certificate_hash").String(HubCarrierCertificateHash);
  w.Key("forwarding_policy");
  ForwardingPolicy.WriteJSON(w);
  w.Key("forwarding_policy_hash").String(ForwardingPolicyHash);
  w.Key("features");
  WriteTextList(w, Features);
  w.Key("expires_at").Int(ExpiresAt);
  w.Key("attempts_left").Int(AttemptsLeft);
  w.EndObject();
  return w.Take();
}

// Checks form and not meaning: an absent number leaves its field at the start value, and texts
// aren't judged. Callers still need ValidPurpose and their own tests of token ID, expiry and
// attempts.
base::Result<Record> Record::Decode(std::string_view bytes) {
  auto v = base::ParseJSON(bytes, base::RepeatedMembers::Refuse);
  if (!v) return base::Fail(v.error());
  auto obj = base::StrictObject::From(*v);
  if (!obj) return base::Fail(obj.error());
  Record r;
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"purpose", &r.Purpose},
           {"existing_pair_id", &r.ExistingPairID},
           {"expected_edge_key_hash", &r.ExpectedEdgeKeyHash},
           {"token_id", &r.TokenID},
           {"secret_hash", &r.SecretHash},
           {"hub_key_hash", &r.HubKeyHash},
           {"iran_endpoint", &r.IranEndpoint},
           {"nonce", &r.Nonce},
           {"tls_server_name", &r.TLSServerName},
           {"tls_certificate", &r.TLSCertificate},
           {"carrier_server_name", &r.CarrierServerName},
           {"hub_carrier_certificate", &r.HubCarrierCertificate},
           {"hub_carrier_certificate_hash", &r.HubCarrierCertificateHash},
           {"forwarding_policy_hash", &r.ForwardingPolicyHash}}) {
    if (auto s = TakeText(*obj, key, *field); !s) return base::Fail(s.error());
  }
  auto policy = obj->TakeRaw("forwarding_policy");
  if (!policy) return base::Fail(policy.error());
  // An absent policy and a null one both leave the default in place.
  if (*policy && !(*policy)->is_null()) {
    // The namespace is spelled out because the member of the same name hides the type in here.
    auto p = pairing::ForwardingPolicy::ReadJSON(**policy);
    if (!p) return base::Fail(p.error());
    r.ForwardingPolicy = std::move(*p);
  }
  if (auto s = TakeTextList(*obj, "features", r.Features); !s) return base::Fail(s.error());
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::int64_t*>>{
           {"expires_at", &r.ExpiresAt}, {"attempts_left", &r.AttemptsLeft}}) {
    auto n = obj->TakeInt(key, INT64_MIN, INT64_MAX, "int64");
    if (!n) return base::Fail(n.error());
    if (*n) *field = **n;
  }
  return r;  // unknown members are ignored: no Finish()
}

// Trailing slashes are cut so that paths built from the root have single separators; a root of "/"
// alone is kept.
base::Result<Store> Store::NewStore(std::string root) {
  if (root.empty()) return base::Fail(base::Error("pair store root is required"));
  // Checked, never repaired: chmod on a root that is a link would change the
  // mode of whatever it points at, and records would be written through it.
  if (auto made = transactionlock::EnsurePrivateDirectory(root); !made) {
    return base::Fail(base::WrapPrefix("create pair store", made.error()));
  }
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return Store(std::move(root));
}

// A digest ab12... gives root/ab/ab12....json. File names come from the digest and not from the
// token ID, so characters in an ID can't shape the path.
std::string Store::recordPathForDigest(std::string_view digest) const {
  return root_ + "/" + std::string(digest.substr(0, 2)) + "/" + std::string(digest) + ".json";
}

// LookupByServerName takes its digest out of the server name instead, so that digest has to be
// this same hash for both routes to reach one file.
std::string Store::RecordPath(std::string_view tokenID) const {
  return recordPathForDigest(base::Sha256Hex(tokenID));
}

// The empty scope marks an ordinary token.
base::Result<void> Store::Register(Clock::time_point now, const BundleClaims& claims) const {
  return registerRecord(now, claims, ProofScope{});
}

// The outer claims are checked here, and registerRecord checks the inner pair claims by
// themselves. The scope is stored with the record so that ConsumeProof can later insist on the
// same edge key hash.
base::Result<void> Store::RegisterRecovery(Clock::time_point now, const RecoveryClaims& claims) const {
  if (auto s = claims.Validate(now); !s) return s;
  return registerRecord(now, claims.Pair,
                        ProofScope{std::string(kRecoverExistingPair), claims.PairID, claims.EdgeKeyHash});
}

// Copies the claims into a record and publishes it. No token lock is taken: exclusive publication
// decides, so when one ID is registered twice the second call gets the "already exists" error and
// the first record stays as it was.
base::Result<void> Store::registerRecord(Clock::time_point now, const BundleClaims& claims,
                                         const ProofScope& scope) const {
  if (auto s = claims.Validate(now); !s) return s;
  Record r;
  r.Purpose = scope.Purpose;
  r.ExistingPairID = scope.ExistingPairID;
  r.ExpectedEdgeKeyHash = scope.ExpectedEdgeKeyHash;
  r.TokenID = claims.TokenID;
  // The secret itself never goes into the record, only this key derived from it. The key is still
  // enough to compute a proof, so the digest is wiped once its hex form is taken.
  base::Sha256Digest key = SecretProofKey(claims.Secret);
  r.SecretHash = base::EncodeHex(key);
  base::Wipe(key);
  r.HubKeyHash = claims.HubKeyHash;
  r.IranEndpoint = claims.IranEndpoint;
  r.Nonce = claims.Nonce;
  r.TLSServerName = claims.TLSServerName;
  r.TLSCertificate = claims.TLSCertificate;
  r.CarrierServerName = claims.CarrierServerName;
  r.HubCarrierCertificate = claims.HubCarrierCertificate;
  r.HubCarrierCertificateHash = claims.HubCarrierCertificateHash;
  r.ForwardingPolicy = claims.ForwardingPolicy;
  r.ForwardingPolicyHash = claims.ForwardingPolicyHash;
  r.Features = claims.Features;
  r.ExpiresAt = claims.ExpiresAt;
  // Starts the countdown: with 3 attempts, the third wrong proof deletes the record.
  r.AttemptsLeft = claims.MaxAttempts;

  std::string path = RecordPath(r.TokenID);
  std::string shard = dirOf(path);
  int rc;
  do {
    rc = ::mkdir(shard.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  // A new shard is synced into the root before a record goes in. Otherwise a crash could lose the
  // directory together with a record already reported as saved.
  if (rc == 0) {
    if (auto s = syncPairDirectory(root_); !s) {
      base::Wipe(r.SecretHash);
      return base::Fail(base::Wrapf(s.error(), "persist pair token shard: {}", s.error().Message()));
    }
  } else if (errno != EEXIST) {
    base::Wipe(r.SecretHash);
    return base::Fail(sysErr("mkdir", shard, errno));
  }

  std::string data = r.Encode();
  base::Wipe(r.SecretHash);
  // The record has its name only once it is whole: a pair create killed
  // while writing it leaves no record, never an empty or partial one.
  sweepShard(shard);
  bool unsynced = false;
  auto published = publishRecordFile(path, data, base::StagedFile::Mode::Exclusive, &unsynced);
  base::Wipe(data);
  if (!published) {
    // Told apart from disk failures, since here an earlier record is present and untouched.
    if (base::Is(published.error(), base::ErrExist)) return base::Fail(base::Error("pair token ID already exists"));
    if (unsynced) {
      return base::Fail(base::Wrapf(published.error(), "persist pair token registration: {}", published.error()));
    }
    return base::Fail(published.error());
  }
  return {};
}

// Needs no lock, because a record is replaced in one step and a reader meets the old or the new
// one whole. On success the result still holds the secret hash, and wiping it falls to the caller.
base::Result<Record> Store::lookupDigest(std::string_view digest, std::string_view serverName,
                                         Clock::time_point now) const {
  auto data = readRecordFile(recordPathForDigest(digest));
  if (!data) return base::Fail(unusable());
  auto record = Record::Decode(*data);
  base::Wipe(*data);
  // The expiry second itself still counts: a record with ExpiresAt 1000 is found at 1000 and
  // refused at 1001. Attempts aren't looked at here.
  if (!record || !record->ValidPurpose() || record->ExpiresAt < UnixSeconds(now) ||
      record->TLSServerName != serverName) {
    if (record) base::Wipe(record->SecretHash);
    return base::Fail(unusable());
  }
  return record;
}

base::Result<Record> Store::LookupByServerName(std::string_view serverName, Clock::time_point now) const {
  auto digest = DigestFromPairServerName(serverName);
  if (!digest) return base::Fail(base::Error("pair TLS server name is invalid"));
  return lookupDigest(*digest, serverName, now);
}

// Goes by way of the server name, so both lookups share the comparison with the stored
// TLSServerName.
base::Result<Record> Store::LookupByTokenID(std::string_view tokenID, Clock::time_point now) const {
  if (!ValidTokenID(tokenID)) return base::Fail(base::Error("pair token ID is invalid"));
  return LookupByServerName(PairTLSServerName(tokenID), now);
}

// Checks an edge's proof and spends the token when it holds. The lock covers the read, the attempt
// count and the rename, so two callers with a good proof can't both win and parallel guesses can't
// share one attempt. On success the record comes back without its key, and `held`, when given,
// receives the lock so that the caller can finish its own step before others get in. On failure
// `held` is left untouched.
base::Result<Record> Store::ConsumeProof(const base::Context& ctx, std::string_view tokenID, std::string_view nonce,
                                         std::string_view edgeKeyHash, base::ByteView challenge,
                                         base::ByteView secretProof, Clock::time_point now,
                                         transactionlock::Lock* held) const {
  std::string path = RecordPath(tokenID);
  // The lock is a file of its own, since the record is replaced or renamed away while the lock is
  // held.
  auto lock = acquireDirectoryLock(ctx, path + ".lock");
  if (!lock) return base::Fail(lock.error());
  sweepShard(dirOf(path));

  auto data = readRecordFile(path);
  if (!data) return base::Fail(unusable());
  auto decoded = Record::Decode(*data);
  base::Wipe(*data);
  // An undecodable record is reported as corrupt and stays on disk; no attempt is counted.
  if (!decoded) return base::Fail(corrupt());
  Record record = std::move(*decoded);
  auto wipeRecord = [&record] { base::Wipe(record.SecretHash); };

  // Such a record can't be used any more, so it is deleted at once. If the deletion fails, the
  // caller hears of that instead of the plain refusal.
  if (!record.ValidPurpose() || record.TokenID != tokenID || record.AttemptsLeft < 1 ||
      record.ExpiresAt < UnixSeconds(now)) {
    wipeRecord();
    if (auto s = removeRecordDurably(path); !s) {
      return base::Fail(base::Wrap(s.error(), "pair token invalidation could not be persisted"));
    }
    return base::Fail(unusable());
  }
  if (record.SecretHash.empty()) return base::Fail(corrupt());

  // The verifier: every comparison constant-time, the key and the expected
  // proof wiped before it answers.
  bool accepted = false;
  // A recovery demands the key hash fixed at registration, while an ordinary token isn't tied to
  // an edge beforehand. A mismatch doesn't return here: it falls through with `accepted` false and
  // costs an attempt, just as a wrong proof does.
  if (base::ConstantTimeEqual(nonce, record.Nonce) &&
      (record.Purpose != kRecoverExistingPair || base::ConstantTimeEqual(edgeKeyHash, record.ExpectedEdgeKeyHash))) {
    auto key = base::DecodeHex(record.SecretHash);
    if (key && key->size() == 32) {
      // The proof covers the scope, token ID, nonce, edge key hash and challenge, so one made for
      // another edge or another challenge doesn't match.
      base::Bytes input = ScopedProofInput(record.Scope(), record.TokenID, record.Nonce, edgeKeyHash, challenge);
      base::Sha256Digest expected = ScopedSecretProof(*key, input);
      accepted = base::ConstantTimeEqual(expected, secretProof);
      base::Wipe(expected);
      base::Wipe(input);
    }
    if (key) base::Wipe(*key);
  }

  if (accepted) {
    wipeRecord();
    record.SecretHash.clear();
    std::string used = path + ".used";
    // The rename is what spends the token: with the record's name gone, a second consumption finds
    // nothing to read. A crash after it leaves the .used file, which Revoke takes as a sign of
    // spending and Cleanup deletes.
    if (::rename(path.c_str(), used.c_str()) != 0) {
      return base::Fail(base::Wrap(sysErr("rename", path, errno), "pair token could not be consumed atomically"));
    }
    // From here on an error doesn't give the token back, as the record has already lost its name.
    if (auto s = syncPairDirectory(dirOf(path)); !s) {
      return base::Fail(base::Wrap(s.error(), "pair token consumption could not be persisted"));
    }
    // Spent, and kept so: a revocation that comes after this can say so.
    // Only what it tells: the consumption stands whether or not it is kept.
    SpentToken spent;
    spent.Purpose = record.Purpose;
    // Known already for a recovery. For an ordinary token it is empty until NoteSpentPair fills it
    // in.
    spent.PairID = record.ExistingPairID;
    spent.SpentAt = UnixSeconds(now);
    (void)publishRecordFile(path + std::string(kSpentSuffix), encodeSpent(record.TokenID, spent, record.ExpiresAt),
                            base::StagedFile::Mode::Replace);
    // The renamed file still holds the proof key, so success is reported only once its removal is
    // durable.
    if (auto s = removeRecordDurably(used); !s) {
      return base::Fail(base::Wrap(s.error(), "pair token tombstone could not be removed durably"));
    }
    if (held != nullptr) *held = std::move(*lock);
    return record;
  }

  // The lower count is on disk before the refusal goes out, so a restart doesn't restore attempts.
  // With 2 left, this call writes 1; the next wrong proof reaches 0 and deletes the record.
  record.AttemptsLeft -= 1;
  if (record.AttemptsLeft <= 0) {
    wipeRecord();
    if (auto s = removeRecordDurably(path); !s) {
      return base::Fail(base::Wrap(s.error(), "pair token exhaustion could not be persisted"));
    }
    return base::Fail(unusable());
  }
  auto written = atomicWriteRecord(path, record);
  // Wiped only after the write, which needs the hash for encoding.
  wipeRecord();
  if (!written) return base::Fail(base::Wrap(written.error(), "pair token state could not be updated"));
  return base::Fail(unusable());
}

namespace {

Revocation revocation(Revocation::Outcome found, SpentToken spent = {}) {
  Revocation r;
  r.Found = found;
  r.Spent = std::move(spent);
  return r;
}

// Why a spent token's note that is there cannot be read, as the operator
// can check it: what the entry is, and only then what its content is.
std::string noteProblem(const std::string& path, std::string_view readError) {
  // Examines the entry itself, so a link is reported as a link and not as its target. If the entry
  // can't be examined, the read error is all there is to tell.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::string(readError);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISFIFO(st.st_mode)) return "it is a named pipe";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return fmt::format("it belongs to uid {}, not to the user the hub runs as (uid {})", st.st_uid, ::geteuid());
  }
  if ((st.st_mode & 077) != 0) return fmt::format("it is open to others (mode {:04o}, not 0600)", st.st_mode & 07777);
  if (st.st_nlink != 1) return fmt::format("it has {} names (hard links), not one", st.st_nlink);
  return std::string(readError);
}

// No record: spent, when a consumption left its marker (or was cut short
// between its two steps), else simply not there. A marker that cannot be
// read says the token was spent, and nothing more: what it would say is
// not guessed.
Revocation spentOrAbsent(const std::string& path, std::string_view tokenID) {
  struct stat st {};
  const std::string marker = path + std::string(kSpentSuffix);
  if (::lstat(marker.c_str(), &st) == 0) {
    auto found = readSpent(marker);
    std::string problem;
    if (!found) {
      problem = noteProblem(marker, found.error().Message());
    } else if (found->TokenID != tokenID) {
      problem = "it is the note of another token";
    } else if (!found->Spent.Purpose.empty() && found->Spent.Purpose != kRecoverExistingPair) {
      problem = "the purpose it gives is none a token has";
    } else {
      found->Spent.Note = marker;
      return revocation(Revocation::Outcome::Spent, found->Spent);
    }
    SpentToken unread;
    // Both results name the file in Note, but only this one sets NoteProblem, which is how a
    // reader tells an unreadable note from a good one.
    unread.Note = marker;
    unread.NoteProblem = std::move(problem);
    return revocation(Revocation::Outcome::Spent, std::move(unread));
  }
  // A consumption got as far as its rename and left no note. Nothing but the fact is known, so the
  // details stay empty.
  if (::lstat((path + ".used").c_str(), &st) == 0) return revocation(Revocation::Outcome::Spent);
  return revocation(Revocation::Outcome::Absent);
}

}  // namespace

// Removes an unspent record, or else tells whether the token was spent or isn't there. The file's
// identity is taken by path, by descriptor and by path again, to tie the name being unlinked to
// the file that was read. Expiry plays no part: an expired record that is still there is removed
// too.
base::Result<Revocation> Store::Revoke(const base::Context& ctx, std::string_view tokenID) const {
  if (!ValidTokenID(tokenID)) return base::Fail(base::Error("pair token ID is invalid"));
  std::string path = RecordPath(tokenID);
  auto lock = acquireDirectoryLock(ctx, path + ".lock");
  if (!lock) return base::Fail(lock.error());
  sweepShard(dirOf(path));

  // Decided under the token's lock: no consumption is half done meanwhile.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return spentOrAbsent(path, tokenID);
    return base::Fail(base::Wrap(sysErr("lstat", path, errno), "pair token state could not be read for revocation"));
  }
  if (!privateOwnedRegular(before)) return base::Fail(base::Error("pair token state is not a private owned regular file"));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    return base::Fail(base::Wrap(sysErr("open", path, errno), "pair token state could not be opened for revocation"));
  }
  struct stat opened {};
  // Device and inode together identify a file, so a difference means the name passed to another
  // file between the lstat and the open.
  if (::fstat(fd.get(), &opened) != 0 || !privateOwnedRegular(opened) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return base::Fail(base::Error("pair token state changed while opening it for revocation"));
  }
  auto data = base::ReadUpTo(fd.get(), kMaxTokenRecordBytes);
  bool closeFailed = fd.Close() != 0;
  if (!data || closeFailed || data->empty() || data->size() > kMaxTokenRecordBytes) {
    if (data) base::Wipe(*data);
    return base::Fail(base::Error("pair token state could not be read safely for revocation"));
  }
  auto record = Record::Decode(*data);
  base::Wipe(*data);
  // Only the token ID is needed from here on, so the key goes first.
  if (record) base::Wipe(record->SecretHash);
  if (!record || record->TokenID != tokenID) return base::Fail(corrupt());
  // A last look, because unlink works by name and can't be tied to the open descriptor.
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || !privateOwnedRegular(after) || after.st_dev != opened.st_dev ||
      after.st_ino != opened.st_ino) {
    return base::Fail(base::Error("pair token state changed before revocation"));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Wrap(sysErr("remove", path, errno), "pair token could not be revoked"));
  }
  // Without the sync the record could come back after a crash, so a failure here isn't reported as
  // a finished revocation.
  if (auto s = syncPairDirectory(dirOf(path)); !s) {
    return base::Fail(base::Wrap(s.error(), "pair token revocation was not durably synchronized"));
  }
  return revocation(Revocation::Outcome::Removed);
}

// Adds the pair ID to the note of a spent token. It takes no lock of its own; the one that
// ConsumeProof hands out through `held` keeps other holders away if the caller still has it.
base::Result<void> Store::NoteSpentPair(const Record& spent, std::string_view pairID,
                                        Clock::time_point now) const {
  const std::string& tokenID = spent.TokenID;
  if (!ValidTokenID(tokenID)) return base::Fail(base::Error("pair token ID is invalid"));
  const std::string marker = RecordPath(tokenID) + std::string(kSpentSuffix);
  struct stat st {};
  SpentMarker note;
  // Only plain absence starts a new note. After any other lstat failure readSpent tries the file
  // and reports what is wrong.
  if (::lstat(marker.c_str(), &st) != 0 && errno == ENOENT) {
    // The consumption could not keep its note: this one says what it would have.
    note.TokenID = tokenID;
    note.Spent.Purpose = spent.Purpose;
    // The moment of spending wasn't kept, so the time of this call is used for it.
    note.Spent.SpentAt = UnixSeconds(now);
    note.ExpiresAt = spent.ExpiresAt;
  } else {
    auto found = readSpent(marker);
    if (!found) return base::Fail(base::Wrapf(found.error(), "{}: {}", marker, found.error()));
    if (found->TokenID != tokenID) return base::Fail(base::Error("pair token spent state is corrupt"));
    note = std::move(*found);
  }
  note.Spent.PairID = pairID;
  // Replace, because a note without a pair ID is normally there already.
  return publishRecordFile(marker, encodeSpent(tokenID, note.Spent, note.ExpiresAt), base::StagedFile::Mode::Replace);
}

// Gathers pair IDs from the notes, at most `limit` of them, in directory order and with repeats
// kept. Unreadable notes and errors of the walk shorten the list without a word, so an ID missing
// from it may still have been used.
std::vector<std::string> SpentPairIDs(std::string_view root, std::size_t limit) {
  namespace fs = std::filesystem;
  std::vector<std::string> ids;
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(root), fs::directory_options::none, ec);
  if (ec) return ids;
  // The store's own layout is two levels deep; whatever else is there is
  // looked at a bounded number of times.
  std::size_t looked = 0;
  // With a limit of 100 the walk ends after 1600 entries, however few of them were notes.
  for (; it != fs::recursive_directory_iterator() && ids.size() < limit && looked < 16 * limit; it.increment(ec)) {
    if (ec) break;
    ++looked;
    // Entries of the root have depth 0 and those of a shard depth 1, where the descent stops.
    if (it.depth() >= 1) it.disable_recursion_pending();
    const std::string name = it->path().filename().string();
    if (!name.ends_with(std::string(".json") + std::string(kSpentSuffix))) continue;
    auto spent = readSpent(it->path().string());
    if (spent && !spent->Spent.PairID.empty()) ids.push_back(std::move(spent->Spent.PairID));
  }
  return ids;
}

// Deletes expired records, .used files and notes past their keeping time. What can't be read or
// has another ending is left alone, lock files included. A failed unlink isn't reported, and the
// entry waits for the next run.
base::Result<void> Store::Cleanup(Clock::time_point now) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root_, fs::directory_options::none, ec);
  if (ec) return base::Fail(sysErr("walk", root_, ec.value()));
  const std::int64_t nowSeconds = UnixSeconds(now);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(sysErr("walk", root_, ec.value()));
    const fs::path& p = it->path();
    std::error_code sec;
    // Doesn't follow links, so a link to a directory isn't taken for a shard.
    fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      // What registrations and rewrites killed here left.
      sweepShard(p.string());
      continue;
    }
    std::string name = p.filename().string();
    std::string path = p.string();
    if (name.ends_with(std::string(".json") + std::string(kSpentSuffix))) {
      auto spent = readSpent(path);
      // With expires_at 1000 the note is kept through second 2593000 and goes after it.
      if (spent && spent->ExpiresAt < nowSeconds - kSpentKeptSeconds) ::unlink(path.c_str());
      continue;
    }
    if (name.ends_with(".json.used")) {
      // An interrupted consumption: the token is spent, and the marker
      // still holds its proof key.
      ::unlink(path.c_str());
      continue;
    }
    if (!name.ends_with(".json")) continue;
    auto data = readRecordFile(path);
    if (!data) continue;
    auto record = Record::Decode(*data);
    base::Wipe(*data);
    if (!record) continue;
    base::Wipe(record->SecretHash);
    // The same bound as in lookup, so a record isn't removed while its last valid second lasts.
    if (record->ExpiresAt < nowSeconds) ::unlink(path.c_str());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check and the error is picked up here.
  if (ec) return base::Fail(sysErr("walk", root_, ec.value()));
  return {};
}

}  // namespace korvane::pairing
