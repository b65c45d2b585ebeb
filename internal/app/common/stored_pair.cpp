#include "internal/app/common/stored_pair.hpp"

#include <algorithm>

#include "internal/app/common/private_files.hpp"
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

base::Result<storedPairMetadata> readStoredPairUnder(std::string_view pairsRoot, std::string_view pairID,
                                                     std::string_view hubKeyHash) {
  // The ID becomes a path element: "..", "/" and the like never get that far.
  if (!ValidStoredPairID(pairID)) return base::Fail(bindingInvalid());
  const std::string path = std::string(pairsRoot) + "/" + std::string(pairID) + "/" + std::string(kPairRecordFile);
  storedPairMetadata record;
  auto read = ReadPrivateJSON(path, [&](const nlohmann::ordered_json& value) -> base::Result<void> {
    auto decoded = storedPairMetadata::Decode(value);
    if (!decoded) return base::Fail(decoded.error());
    record = std::move(*decoded);
    return {};
  });
  if (!read) return base::Fail(read.error());
  if (auto v = validateStoredPairMetadata(pairID, hubKeyHash, record); !v) return base::Fail(v.error());
  return record;
}

base::Result<storedPairMetadata> readStoredPair(std::string_view stateDir, std::string_view pairID,
                                                std::string_view hubKeyHash) {
  return readStoredPairUnder(HubPairsRoot(stateDir), pairID, hubKeyHash);
}

bool sameFeatureSet(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace korvane::app::common
