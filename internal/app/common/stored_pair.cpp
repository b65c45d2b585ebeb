#include "internal/app/common/stored_pair.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/app/common/private_files.hpp"
#include "internal/base/system_error.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/json_fields.hpp"
#include "internal/pairing/server_name.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::common {

namespace {

base::Error bindingInvalid() { return base::Error("hub app: completed pair metadata binding is invalid"); }

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string HubPairsRoot(std::string_view stateDir) {
  return transactionlock::CleanPath(std::string(stateDir) + "/" + std::string(kPairsDirName));
}

bool ValidStoredPairID(std::string_view pairID) { return pairing::ValidCertificatePairID(pairID); }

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

base::Result<storedPairMetadata> storedPairMetadata::Decode(const nlohmann::ordered_json& value) {
  auto obj = base::StrictObject::From(value);
  if (!obj) return base::Fail(obj.error());
  storedPairMetadata r;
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

base::Result<void> validateStoredPairMetadata(std::string_view expectedPairID, std::string_view hubKeyHash,
                                              const storedPairMetadata& record) {
  if (record.PairID != expectedPairID || !ValidStoredPairID(record.PairID) || record.HubKeyHash != hubKeyHash ||
      record.EdgeKeyHash.size() != 64 || record.Features.empty()) {
    return base::Fail(bindingInvalid());
  }
  if (!pairing::CarrierServerName(record.IranEndpoint)) {
    return base::Fail(base::Error("hub app: completed pair carrier endpoint is invalid"));
  }
  auto name = pairing::ValidateCarrierServerName(record.CarrierServerName);
  if (!name || *name != record.CarrierServerName || !lowerHex64(record.HubCarrierCertificateHash)) {
    return base::Fail(base::Error("hub app: completed pair carrier binding is invalid"));
  }
  return {};
}

namespace {

// A directory opened by handle without following a link, so that a link
// planted under the pairs root cannot point a read elsewhere.
base::Result<base::UniqueFd> openRealDir(int at, const std::string& name, const std::string& shown) {
  base::UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.ok()) return fd;
  const int err = errno;
  if (err == ELOOP || err == ENOTDIR) return base::Fail(base::Errorf("app: {} is not a real directory", shown));
  return base::Fail(base::WrapPrefix("app: open pair directory", base::SystemError("open", shown, err)));
}

}  // namespace

base::Result<base::UniqueFd> openStoredPairDirectory(std::string_view pairsRoot, std::string_view pairID) {
  // The ID becomes a path element: "..", "/" and the like never get that far.
  if (!ValidStoredPairID(pairID)) return base::Fail(bindingInvalid());
  const std::string root(pairsRoot);
  auto rootFd = openRealDir(AT_FDCWD, root, root);
  if (!rootFd) return base::Fail(rootFd.error());
  return openRealDir(rootFd->get(), std::string(pairID), root + "/" + std::string(pairID));
}

base::Result<storedPairMetadata> readStoredPairAt(int pairDir, std::string_view path) {
  storedPairMetadata record;
  auto read = ReadPrivateJSONAt(pairDir, kPairRecordFile, path, [&](const nlohmann::ordered_json& value) -> base::Result<void> {
    auto decoded = storedPairMetadata::Decode(value);
    if (!decoded) return base::Fail(decoded.error());
    record = std::move(*decoded);
    return {};
  });
  if (!read) return base::Fail(read.error());
  return record;
}

base::Result<storedPairMetadata> readStoredPairRecord(std::string_view pairsRoot, std::string_view pairID) {
  auto pairFd = openStoredPairDirectory(pairsRoot, pairID);
  if (!pairFd) return base::Fail(pairFd.error());
  return readStoredPairAt(pairFd->get(),
                          std::string(pairsRoot) + "/" + std::string(pairID) + "/" + std::string(kPairRecordFile));
}

base::Result<storedPairMetadata> readStoredPair(std::string_view stateDir, std::string_view pairID,
                                                std::string_view hubKeyHash) {
  auto record = readStoredPairRecord(HubPairsRoot(stateDir), pairID);
  if (!record) return base::Fail(record.error());
  if (auto v = validateStoredPairMetadata(pairID, hubKeyHash, *record); !v) return base::Fail(v.error());
  return record;
}

bool sameFeatureSet(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace korvane::app::common
