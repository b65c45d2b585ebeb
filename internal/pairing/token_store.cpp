#include "internal/pairing/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "internal/base/bounded_read.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/pairing/json_fields.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::pairing {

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
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

base::Result<void> writeAllFd(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysErr("write", path, errno));
    }
    if (n == 0) return base::Fail(base::ErrShortWrite);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Every record read goes through here: never through a link, never blocking
// on a pipe, private and owned, 1..65536 bytes. A hostile entry planted in
// the store is refused rather than read.
base::Result<std::string> readRecordFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(sysErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(sysErr("stat", path, errno));
  if (!privateOwnedRegular(st)) return base::Fail(base::Error("pair token record is not a private owned regular file"));
  if (st.st_size < 1 || st.st_size > static_cast<off_t>(kMaxTokenRecordBytes)) {
    return base::Fail(base::Error("pair token record size is invalid"));
  }
  auto data = base::ReadUpTo(fd.get(), kMaxTokenRecordBytes);
  if (!data) return base::Fail(sysErr("read", path, data.error()));
  if (data->empty() || data->size() > kMaxTokenRecordBytes) {
    base::Wipe(*data);
    return base::Fail(base::Error("pair token record size is invalid"));
  }
  return std::move(*data);
}

base::Result<void> syncPairDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(sysErr("open", dir, errno));
  int syncErr = ::fsync(fd.get()) == 0 ? 0 : errno;
  int closeErr = fd.Close() == 0 ? 0 : errno;
  if (syncErr != 0) return base::Fail(sysErr("sync", dir, syncErr));
  if (closeErr != 0) return base::Fail(sysErr("close", dir, closeErr));
  return {};
}

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

base::Result<void> removeRecordDurably(const std::string& path) {
  std::optional<base::Error> removeErr;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) removeErr = sysErr("remove", path, errno);
  auto synced = syncPairDirectory(dirOf(path));
  if (removeErr) return base::Fail(*removeErr);
  return synced;
}

base::Result<void> atomicWriteRecord(const std::string& path, const Record& record) {
  std::string data = record.Encode();
  std::string dir = dirOf(path);
  auto suffix = base::RandomBytes(8);
  if (!suffix) {
    base::Wipe(data);
    return base::Fail(suffix.error());
  }
  std::string tmp = dir + "/.pair-record-" + base::EncodeHex(*suffix);
  Fd fd(::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    base::Wipe(data);
    return base::Fail(sysErr("create", tmp, errno));
  }
  auto fail = [&](base::Error e) -> base::Result<void> {
    fd.Close();
    ::unlink(tmp.c_str());
    base::Wipe(data);
    return base::Fail(std::move(e));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(sysErr("chmod", tmp, errno));
  if (auto s = writeAllFd(fd.get(), data, tmp); !s) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(sysErr("sync", tmp, errno));
  if (fd.Close() != 0) return fail(sysErr("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysErr("rename", tmp, errno));
  base::Wipe(data);
  return syncPairDirectory(dir);
}

// Takes the record lock, trying again every 25 ms while another task or
// process holds it, until the caller's context ends.
base::Result<transactionlock::Lock> acquireDirectoryLock(const base::Context& ctx, const std::string& lockPath) {
  for (;;) {
    auto lock = transactionlock::Acquire(lockPath);
    if (lock) return std::move(*lock);
    if (!base::Is(lock.error(), transactionlock::ErrTransactionActive)) {
      return base::Fail(base::Wrapf(lock.error(), "pair token lock: {}", lock.error().Message()));
    }
    if (ctx.WaitFor(kTokenLockRetry)) {
      base::Error cause = ctx.Err().value_or(base::Canceled);
      return base::Fail(base::Wrapf(cause, "pair token lock: {}", cause.Message()));
    }
  }
}

bool isHexLower64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool Record::ValidPurpose() const {
  if (Purpose.empty()) return ExistingPairID.empty() && ExpectedEdgeKeyHash.empty();
  return Purpose == kRecoverExistingPair && ValidTokenID(ExistingPairID) && isHexLower64(ExpectedEdgeKeyHash);
}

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

base::Result<Record> Record::Decode(std::string_view bytes) {
  auto v = base::ParseJSON(bytes);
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
  if (*policy && !(*policy)->is_null()) {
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

std::string Store::recordPathForDigest(std::string_view digest) const {
  return root_ + "/" + std::string(digest.substr(0, 2)) + "/" + std::string(digest) + ".json";
}

std::string Store::RecordPath(std::string_view tokenID) const {
  return recordPathForDigest(base::Sha256Hex(tokenID));
}

base::Result<void> Store::Register(Clock::time_point now, const BundleClaims& claims) const {
  return registerRecord(now, claims, ProofScope{});
}

base::Result<void> Store::RegisterRecovery(Clock::time_point now, const RecoveryClaims& claims) const {
  if (auto s = claims.Validate(now); !s) return s;
  return registerRecord(now, claims.Pair,
                        ProofScope{std::string(kRecoverExistingPair), claims.PairID, claims.EdgeKeyHash});
}

base::Result<void> Store::registerRecord(Clock::time_point now, const BundleClaims& claims,
                                         const ProofScope& scope) const {
  if (auto s = claims.Validate(now); !s) return s;
  Record r;
  r.Purpose = scope.Purpose;
  r.ExistingPairID = scope.ExistingPairID;
  r.ExpectedEdgeKeyHash = scope.ExpectedEdgeKeyHash;
  r.TokenID = claims.TokenID;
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
  r.AttemptsLeft = claims.MaxAttempts;

  std::string path = RecordPath(r.TokenID);
  std::string shard = dirOf(path);
  int rc;
  do {
    rc = ::mkdir(shard.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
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
  Fd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    int e = errno;
    base::Wipe(data);
    if (e == EEXIST) return base::Fail(base::Error("pair token ID already exists"));
    return base::Fail(sysErr("create", path, e));
  }
  auto fail = [&](base::Error e) -> base::Result<void> {
    fd.Close();
    ::unlink(path.c_str());
    (void)syncPairDirectory(shard);
    base::Wipe(data);
    return base::Fail(std::move(e));
  };
  if (auto s = writeAllFd(fd.get(), data, path); !s) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(sysErr("sync", path, errno));
  if (fd.Close() != 0) return fail(sysErr("close", path, errno));
  if (auto s = syncPairDirectory(shard); !s) {
    return fail(base::Wrapf(s.error(), "persist pair token registration: {}", s.error().Message()));
  }
  base::Wipe(data);
  return {};
}

base::Result<Record> Store::lookupDigest(std::string_view digest, std::string_view serverName,
                                         Clock::time_point now) const {
  auto data = readRecordFile(recordPathForDigest(digest));
  if (!data) return base::Fail(unusable());
  auto record = Record::Decode(*data);
  base::Wipe(*data);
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

base::Result<Record> Store::LookupByTokenID(std::string_view tokenID, Clock::time_point now) const {
  if (!ValidTokenID(tokenID)) return base::Fail(base::Error("pair token ID is invalid"));
  return LookupByServerName(PairTLSServerName(tokenID), now);
}

base::Result<Record> Store::ConsumeProof(const base::Context& ctx, std::string_view tokenID, std::string_view nonce,
                                         std::string_view edgeKeyHash, base::ByteView challenge,
                                         base::ByteView secretProof, Clock::time_point now) const {
  std::string path = RecordPath(tokenID);
  auto lock = acquireDirectoryLock(ctx, path + ".lock");
  if (!lock) return base::Fail(lock.error());

  auto data = readRecordFile(path);
  if (!data) return base::Fail(unusable());
  auto decoded = Record::Decode(*data);
  base::Wipe(*data);
  if (!decoded) return base::Fail(corrupt());
  Record record = std::move(*decoded);
  auto wipeRecord = [&record] { base::Wipe(record.SecretHash); };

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
  if (base::ConstantTimeEqual(nonce, record.Nonce) &&
      (record.Purpose != kRecoverExistingPair || base::ConstantTimeEqual(edgeKeyHash, record.ExpectedEdgeKeyHash))) {
    auto key = base::DecodeHex(record.SecretHash);
    if (key && key->size() == 32) {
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
    if (::rename(path.c_str(), used.c_str()) != 0) {
      return base::Fail(base::Wrap(sysErr("rename", path, errno), "pair token could not be consumed atomically"));
    }
    if (auto s = syncPairDirectory(dirOf(path)); !s) {
      return base::Fail(base::Wrap(s.error(), "pair token consumption could not be persisted"));
    }
    if (auto s = removeRecordDurably(used); !s) {
      return base::Fail(base::Wrap(s.error(), "pair token tombstone could not be removed durably"));
    }
    return record;
  }

  record.AttemptsLeft -= 1;
  if (record.AttemptsLeft <= 0) {
    wipeRecord();
    if (auto s = removeRecordDurably(path); !s) {
      return base::Fail(base::Wrap(s.error(), "pair token exhaustion could not be persisted"));
    }
    return base::Fail(unusable());
  }
  auto written = atomicWriteRecord(path, record);
  wipeRecord();
  if (!written) return base::Fail(base::Wrap(written.error(), "pair token state could not be updated"));
  return base::Fail(unusable());
}

base::Result<void> Store::Revoke(const base::Context& ctx, std::string_view tokenID) const {
  if (!ValidTokenID(tokenID)) return base::Fail(base::Error("pair token ID is invalid"));
  std::string path = RecordPath(tokenID);
  auto lock = acquireDirectoryLock(ctx, path + ".lock");
  if (!lock) return base::Fail(lock.error());

  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::Wrap(sysErr("lstat", path, errno), "pair token state could not be read for revocation"));
  }
  if (!privateOwnedRegular(before)) return base::Fail(base::Error("pair token state is not a private owned regular file"));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    return base::Fail(base::Wrap(sysErr("open", path, errno), "pair token state could not be opened for revocation"));
  }
  struct stat opened {};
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
  if (record) base::Wipe(record->SecretHash);
  if (!record || record->TokenID != tokenID) return base::Fail(corrupt());
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || !privateOwnedRegular(after) || after.st_dev != opened.st_dev ||
      after.st_ino != opened.st_ino) {
    return base::Fail(base::Error("pair token state changed before revocation"));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Wrap(sysErr("remove", path, errno), "pair token could not be revoked"));
  }
  if (auto s = syncPairDirectory(dirOf(path)); !s) {
    return base::Fail(base::Wrap(s.error(), "pair token revocation was not durably synchronized"));
  }
  return {};
}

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
    fs::file_status st = it->symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    std::string name = p.filename().string();
    std::string path = p.string();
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
    if (record->ExpiresAt < nowSeconds) ::unlink(path.c_str());
  }
  if (ec) return base::Fail(sysErr("walk", root_, ec.value()));
  return {};
}

}  // namespace korvane::pairing
