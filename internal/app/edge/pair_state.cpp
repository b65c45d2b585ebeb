/*
 * Converts the completed pair state and the join receipt to and from JSON, checks that state when
 * it is loaded, and removes a token file through directory handles. The receipt nests a whole pair
 * state, so both files go through the same PendingPair code. Decoding settles types and member
 * names; loadPendingPair then ties the values together by recomputing hashes. Removal and its
 * check without removal share one walk that ends in an open directory handle, and the unlink and
 * the sync both act on that handle.
 */
#include "internal/app/edge/pair_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/app/common/private_files.hpp"
#include "internal/app/edge/carrier_material.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/json_fields.hpp"
#include "internal/pairing/server_name.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::edge {

namespace {

std::string statePath(const config::Config& cfg, std::string_view name) {
  return transactionlock::CleanPath(cfg.Node.StateDir + "/" + std::string(name));
}

base::Result<void> takeTexts(base::StrictObject& obj,
                             std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (auto [key, field] : fields) {
    if (auto s = pairing::TakeText(obj, key, *field); !s) return base::Fail(s.error());
  }
  return {};
}

// An absent version becomes 0 here instead of an error. The current pair state version is not 0,
// so loadPendingPair still refuses such a file, with its incomplete-state message.
base::Result<std::int64_t> takeVersion(base::StrictObject& obj) {
  auto v = obj.TakeInt("version", INT32_MIN, INT32_MAX, "int");
  if (!v) return base::Fail(v.error());
  return v->value_or(0);
}

}  // namespace

// A member added here needs a matching take in ReadJSON, since Finish there refuses what was not
// taken and a file written by this code would no longer load.
void PendingPair::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("version").Int(Version);
  w.Key("pair_id").String(PairID);
  w.Key("hub_public_key").String(HubPublicKey);
  w.Key("hub_key_hash").String(HubKeyHash);
  w.Key("edge_key_hash").String(EdgeKeyHash);
  w.Key("endpoint").String(Endpoint);
  w.Key("carrier_server_name").String(CarrierServerName);
  w.Key("hub_carrier_certificate_hash").String(HubCarrierCertificateHash);
  w.Key("edge_carrier_certificate_hash").String(EdgeCarrierCertificateHash);
  w.Key("forwarding_policy");
  ForwardingPolicy.WriteJSON(w);
  w.Key("forwarding_policy_hash").String(ForwardingPolicyHash);
  w.Key("features");
  pairing::WriteTextList(w, Features);
  w.EndObject();
}

base::Result<PendingPair> PendingPair::ReadJSON(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  PendingPair p;
  auto version = takeVersion(*obj);
  if (!version) return base::Fail(version.error());
  p.Version = *version;
  if (auto s = takeTexts(*obj, {{"pair_id", &p.PairID},
                                {"hub_public_key", &p.HubPublicKey},
                                {"hub_key_hash", &p.HubKeyHash},
                                {"edge_key_hash", &p.EdgeKeyHash},
                                {"endpoint", &p.Endpoint},
                                {"carrier_server_name", &p.CarrierServerName},
                                {"hub_carrier_certificate_hash", &p.HubCarrierCertificateHash},
                                {"edge_carrier_certificate_hash", &p.EdgeCarrierCertificateHash}});
      !s) {
    return base::Fail(s.error());
  }
  auto policy = obj->TakeRaw("forwarding_policy");
  if (!policy) return base::Fail(policy.error());
  // An absent or null policy leaves the default one in place and decoding still succeeds. The
  // policy's validity and its hash are judged later, in loadPendingPair.
  if (*policy && !(*policy)->is_null()) {
    auto decoded = pairing::ForwardingPolicy::ReadJSON(**policy);
    if (!decoded) return base::Fail(decoded.error());
    p.ForwardingPolicy = std::move(*decoded);
  }
  if (auto s = pairing::TakeText(*obj, "forwarding_policy_hash", p.ForwardingPolicyHash); !s) {
    return base::Fail(s.error());
  }
  if (auto s = pairing::TakeTextList(*obj, "features", p.Features); !s) return base::Fail(s.error());
  if (auto s = obj->Finish(); !s) return base::Fail(s.error());
  return p;
}

void pairRecoveryReceipt::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("version").Int(Version);
  w.Key("pending");
  Pending.WriteJSON(w);
  w.Key("hub_carrier_certificate").String(HubCarrierCertificate);
  w.Key("edge_carrier_certificate").String(EdgeCarrierCertificate);
  w.EndObject();
}

base::Result<pairRecoveryReceipt> pairRecoveryReceipt::ReadJSON(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  pairRecoveryReceipt r;
  auto version = takeVersion(*obj);
  if (!version) return base::Fail(version.error());
  r.Version = *version;
  auto pending = obj->TakeRaw("pending");
  if (!pending) return base::Fail(pending.error());
  // An absent or null pair state decodes as a default PendingPair with version 0 and empty texts,
  // so success here says nothing about the contents.
  if (*pending && !(*pending)->is_null()) {
    auto decoded = PendingPair::ReadJSON(**pending);
    if (!decoded) return base::Fail(decoded.error());
    r.Pending = std::move(*decoded);
  }
  if (auto s = takeTexts(*obj, {{"hub_carrier_certificate", &r.HubCarrierCertificate},
                                {"edge_carrier_certificate", &r.EdgeCarrierCertificate}});
      !s) {
    return base::Fail(s.error());
  }
  if (auto s = obj->Finish(); !s) return base::Fail(s.error());
  return r;
}

std::string PendingPairPath(const config::Config& cfg) { return statePath(cfg, "pending-pair.json"); }
std::string pairRecoveryPath(const config::Config& cfg) { return statePath(cfg, "pair-recovery.json"); }

void sweepPairFileTemporaries(const config::Config& cfg) {
  for (const std::string& path : {pairRecoveryPath(cfg), cfg.Transport.TLS.CertificateFile, cfg.Transport.TLS.CAFile,
                                  PendingPairPath(cfg)}) {
    // A configured path that is empty or relative is skipped, and a failed sweep does not stop the
    // remaining paths.
    if (path.starts_with('/')) (void)common::SweepPrivateTemporaries(path);
  }
}

// Uppercase is refused so that one hash has one spelling and can be compared as plain text.
bool lowerHexCertificateHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const base::Error ErrPairIDConflict("edge app: node.pair_id conflicts with completed pair state");

base::Result<void> checkConfiguredPairID(const config::Config& cfg, const PendingPair& pair) {
  if (!cfg.Node.PairID.empty() && cfg.Node.PairID != pair.PairID) {
    // What to put in the configuration instead.
    return base::Fail(base::Wrapf(ErrPairIDConflict, "{}; the completed pair's ID is {}", ErrPairIDConflict, pair.PairID));
  }
  return {};
}

base::Result<PendingPair> loadPendingPair(const config::Config& cfg) {
  PendingPair p;
  auto read = common::ReadPrivateJSON(PendingPairPath(cfg), [&p](const nlohmann::ordered_json& v) -> base::Result<void> {
    auto decoded = PendingPair::ReadJSON(v);
    if (!decoded) return base::Fail(decoded.error());
    p = std::move(*decoded);
    return {};
  });
  if (!read) return base::Fail(read.error());

  // Features is not in this list, so a pair without features loads.
  if (p.Version != kPendingPairVersion || p.PairID.empty() || p.HubPublicKey.empty() || p.HubKeyHash.empty() ||
      p.EdgeKeyHash.empty() || p.Endpoint.empty() || p.CarrierServerName.empty() ||
      p.HubCarrierCertificateHash.empty() || p.EdgeCarrierCertificateHash.empty() || p.ForwardingPolicyHash.empty()) {
    return base::Fail(base::Error("edge app: completed pair state is incomplete"));
  }
  // The stored key has to decode, have the exact public key length and hash to HubKeyHash. The
  // length test stands before the hash because || stops early, so PublicKeyHash only sees a key of
  // the right size.
  auto hubKey = base::DecodeBase64URL(p.HubPublicKey);
  if (!hubKey || hubKey->size() != identity::kPublicKeySize || identity::PublicKeyHash(*hubKey) != p.HubKeyHash) {
    return base::Fail(base::Error("edge app: completed pair Hub public key binding is invalid"));
  }
  if (auto s = pairing::ValidateForwardingPolicy(p.ForwardingPolicy); !s) {
    return base::Fail(base::WrapPrefix("edge app: completed pair forwarding policy", s.error()));
  }
  // The hash is recomputed from the decoded policy, so a policy that no longer matches its stored
  // hash fails the load. Validation comes first and gives a malformed policy the more specific
  // message.
  auto policyHash = pairing::ForwardingPolicyHash(p.ForwardingPolicy);
  if (!policyHash || *policyHash != p.ForwardingPolicyHash) {
    return base::Fail(base::Error("edge app: completed pair forwarding policy hash is invalid"));
  }
  // Only whether a server name can be derived from the endpoint counts here. The derived name is
  // not compared with CarrierServerName, which may be chosen separately.
  if (!pairing::CarrierServerName(p.Endpoint)) {
    return base::Fail(base::Error("edge app: completed pair carrier endpoint is invalid"));
  }
  // The stored name must equal what validation returns, so a name that validation would rewrite is
  // refused, not silently corrected.
  auto name = pairing::ValidateCarrierServerName(p.CarrierServerName);
  if (!name || *name != p.CarrierServerName || !lowerHexCertificateHash(p.HubCarrierCertificateHash) ||
      !lowerHexCertificateHash(p.EdgeCarrierCertificateHash)) {
    return base::Fail(base::Error("edge app: completed pair carrier binding is invalid"));
  }
  return p;
}

base::Result<void> stagePairRecoveryReceipt(const config::Config& cfg, const PendingPair& pending,
                                            const edgeCarrierMaterial& material) {
  // Checked before the write, so an incomplete call leaves a receipt already on disk untouched.
  if (material.hubCarrierCertificate.empty() || material.edgeCarrierCertificate.empty()) {
    return base::Fail(base::Error("edge app: pair recovery material is incomplete"));
  }
  pairRecoveryReceipt receipt{kPairRecoveryReceiptVersion, pending,
                              base::EncodeBase64URL(material.hubCarrierCertificate),
                              base::EncodeBase64URL(material.edgeCarrierCertificate)};
  auto written = common::WritePrivateAtomic(pairRecoveryPath(cfg), [&](base::JsonWriter& w) { receipt.WriteJSON(w); });
  if (!written) return base::Fail(base::WrapPrefix("edge app: persist private pair recovery receipt", written.error()));
  return {};
}

namespace {

// The token file's own directory, opened readable (so it can be synced), and
// the file's name in it, after every check of the removal has passed.
struct tokenFileEntry {
  base::UniqueFd dir;
  std::string name;
};

base::Result<tokenFileEntry> openTokenFileEntry(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return base::Fail(base::Error("private token file path must be absolute"));
  }
  std::string cleaned = transactionlock::CleanPath(path);
  std::vector<std::string> parts;
  // Splits after the leading slash. "/a/b" yields "a" at start 1 and "b" at start 3, then start 5
  // exceeds size 4 and the loop ends. A bare "/" yields one empty part, which the check below
  // refuses.
  for (std::size_t start = 1; start <= cleaned.size();) {
    std::size_t slash = cleaned.find('/', start);
    if (slash == std::string::npos) slash = cleaned.size();
    parts.push_back(cleaned.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() < 2 || parts.back().empty() || parts.back() == "." || parts.back() == "..") {
    return base::Fail(base::Error("private token file path is invalid"));
  }

  base::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return base::Fail(base::SystemError("open", "/", errno));
  // Each step opens one component relative to the handle before it, and O_NOFOLLOW with
  // O_DIRECTORY makes a symbolic link fail at any level.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == "." || part == "..") {
      return base::Fail(base::Error("private token directory path is invalid"));
    }
    // True for the last directory: "/a/b/token" has three parts, and i = 1 gives 1 + 2 == 3. That
    // one is opened with O_RDONLY because fsync does not work on an O_PATH handle; the directories
    // above are only passed through.
    const bool own = i + 2 == parts.size();
    int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (own ? O_RDONLY : O_PATH);
    base::UniqueFd next(::openat(dir.get(), part.c_str(), flags));
    if (!next.ok()) return base::Fail(base::Error("private token directory is not a real directory"));
    dir = std::move(next);
  }

  // Any group or other permission bit fails the test: 0700 passes, while 0750 & 077 leaves 050.
  struct stat dirStat {};
  if (::fstat(dir.get(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode) || (dirStat.st_mode & 077) != 0) {
    return base::Fail(base::Error("private token directory is not private"));
  }
  struct stat fileStat {};
  // AT_SYMLINK_NOFOLLOW examines a link itself, which is then not a regular file. The owner is
  // compared with the directory's owner. A link count above 1 is refused because unlinking this
  // name would leave the content reachable under another. A missing file ends in this same error.
  if (::fstatat(dir.get(), parts.back().c_str(), &fileStat, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fileStat.st_mode) ||
      fileStat.st_uid != dirStat.st_uid || (fileStat.st_mode & 077) != 0 || fileStat.st_size > kMaxTokenFileBytes ||
      fileStat.st_nlink != 1) {
    return base::Fail(base::Error("private token file changed before removal"));
  }
  return tokenFileEntry{std::move(dir), parts.back()};
}

}  // namespace

base::Result<void> secureRemoveTokenFile(std::string_view path) {
  auto entry = openTokenFileEntry(path);
  if (!entry) return base::Fail(entry.error());
  if (::unlinkat(entry->dir.get(), entry->name.c_str(), 0) != 0) {
    return base::Fail(base::SystemError("unlink", path, errno));
  }
  // Syncing the directory makes the removal survive a crash. If the sync fails, the caller gets an
  // error although the name is already gone, and a second call then fails in openTokenFileEntry.
  if (::fsync(entry->dir.get()) != 0) return base::Fail(base::SystemError("sync", path, errno));
  return {};
}

base::Result<void> eraseTokenFile(std::string_view path) {
  if (path.empty()) return {};
  return secureRemoveTokenFile(path);
}

// The handle is dropped on return and nothing is reserved, so the later removal repeats the whole
// walk and can still fail if the file changed in between.
base::Result<void> checkTokenFileRemovable(std::string_view path) {
  auto entry = openTokenFileEntry(path);
  if (!entry) return base::Fail(entry.error());
  return {};
}

}  // namespace korvane::app::edge
