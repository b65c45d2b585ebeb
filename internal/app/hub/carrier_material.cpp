#include "internal/app/hub/carrier_material.hpp"

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/base/system_error.hpp"
#include "internal/config/address.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/server_name.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {

namespace testing {
void (*carrierMaterialBeforeStoreHook)() = nullptr;
}  // namespace testing

namespace {

using base::Fail;

// The carrier server name the advertised endpoint must go with: the selected
// endpoint's server_name, canonical, on the same port as the advertised one.
base::Result<std::string> carrierServerNameFor(std::string_view advertisedEndpoint, const config::Endpoint& endpoint) {
  const base::Error mismatch(
      "hub app: advertised pair endpoint must match the configured carrier port and use the canonical configured "
      "server_name");
  auto advertised = config::SplitHostPort(advertisedEndpoint);
  auto configured = config::SplitHostPort(endpoint.Address);
  if (!advertised || !configured || advertised->port != configured->port) return Fail(mismatch);
  auto name = pairing::ValidateCarrierServerName(endpoint.ServerName);
  if (!name || *name != endpoint.ServerName) return Fail(mismatch);
  return *name;
}

// Creates an absent material file, never replacing one: true when written,
// false when another run created it first (`lost` then says so).
base::Result<bool> createAbsent(const std::string& path, std::string_view pem, std::string_view prefix,
                                std::optional<base::Error>& lost) {
  auto stored = common::CreatePrivateBytesAtomic(path, pem);
  if (stored) return true;
  if (!base::Is(stored.error(), base::ErrExist)) return Fail(base::WrapPrefix(prefix, stored.error()));
  lost = base::WrapPrefix(prefix, stored.error());
  return false;
}

}  // namespace

base::Result<std::optional<base::Bytes>> readCarrierCertificateIfPresent(std::string_view path) {
  auto data = common::ReadRegularBounded(path, kMaxCarrierCertificateFileBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::optional<base::Bytes>{};
    return Fail(data.error());
  }
  auto der = pairing::ParseCertificatePEM(*data);
  if (!der) return Fail(der.error());
  return std::optional<base::Bytes>(std::move(*der));
}

base::Result<base::Bytes> ensureHubCarrierMaterial(const identity::NodeIdentity& node,
                                                   std::string_view advertisedEndpoint,
                                                   std::chrono::system_clock::time_point now,
                                                   const config::Config& cfg,
                                                   std::vector<std::string>* created) {
  if (auto layout = common::ValidatePairedTLSPaths("hub", cfg); !layout) return Fail(layout.error());
  auto endpoint = common::SelectEndpoint(cfg, "");
  if (!endpoint) return Fail(base::WrapPrefix("hub app: automatic carrier TLS endpoint", endpoint.error()));
  auto serverName = carrierServerNameFor(advertisedEndpoint, *endpoint);
  if (!serverName) return Fail(serverName.error());

  const std::string certPath = transactionlock::CleanPath(cfg.Transport.TLS.CertificateFile);
  const std::string caPath = transactionlock::CleanPath(cfg.Transport.TLS.CAFile);
  const auto hubKey = node.Public();

  // The node's credentials lock: no other run of this release writes these
  // files meanwhile, and what a run killed while writing them left is no
  // longer anyone's, so it goes. Where the lock cannot be made at all (the
  // key's directory is not one it can live in), the files are judged and
  // written as they stand, with nothing swept.
  auto lock = identity::LockCredentials(cfg.Node.NodeKeyFile);
  if (lock) {
    (void)common::SweepPrivateTemporaries(certPath);
    if (caPath != certPath) (void)common::SweepPrivateTemporaries(caPath);
  } else if (base::Is(lock.error(), identity::ErrCredentialsBusy)) {
    return Fail(base::WrapPrefix("hub app: carrier material", lock.error()));
  }

  // A file that another run creates between our look and our write is not
  // replaced: the look is taken again and that run's certificate used. Each
  // round that loses a race finds one more file present, so two rounds
  // after the first are enough.
  std::optional<base::Error> lost;
  for (int round = 0; round < 3; ++round) {
    auto cert = readCarrierCertificateIfPresent(certPath);
    if (!cert) return Fail(base::WrapPrefix("hub app: read configured carrier certificate", cert.error()));
    auto ca = readCarrierCertificateIfPresent(caPath);
    if (!ca) return Fail(base::WrapPrefix("hub app: read configured carrier CA", ca.error()));
    if (*cert && *ca && **cert != **ca) {
      return Fail(base::Error("hub app: configured automatic carrier certificate and CA differ"));
    }

    base::Bytes der;
    if (*cert || *ca) {
      der = *cert ? **cert : **ca;
      if (auto valid = pairing::ValidateHubCarrierCertificateForServerName(der, hubKey, *serverName, now); !valid) {
        return Fail(base::WrapPrefix("hub app: configured automatic carrier certificate is not reusable", valid.error()));
      }
    } else {
      auto created = pairing::CreateHubCarrierCertificateForServerName(&node, *serverName, now);
      if (!created) return Fail(created.error());
      der = std::move(created->der);
    }
    auto pem = pairing::CertificatePEM({der});
    if (!pem) return Fail(pem.error());
    if (testing::carrierMaterialBeforeStoreHook != nullptr) testing::carrierMaterialBeforeStoreHook();

    if (!*cert) {
      auto stored = createAbsent(certPath, *pem, "hub app: store carrier certificate", lost);
      if (!stored) return Fail(stored.error());
      if (!*stored) continue;
      if (created != nullptr) created->push_back(certPath);
    }
    if (caPath != certPath && !*ca) {
      auto stored = createAbsent(caPath, *pem, "hub app: store carrier CA", lost);
      if (!stored) return Fail(stored.error());
      if (!*stored) continue;
      if (created != nullptr) created->push_back(caPath);
    }
    return der;
  }
  return Fail(*lost);
}

base::Result<base::Bytes> issueEdgeCarrierCertificate(const identity::NodeIdentity& node,
                                                      const identity::PublicKey& edgePublicKey,
                                                      std::string_view pairID,
                                                      std::chrono::system_clock::time_point now,
                                                      const pairing::Record& record) {
  if (record.HubCarrierCertificate.empty() || record.HubCarrierCertificateHash.empty()) {
    return Fail(base::Error("hub app: pair record omits carrier certificate state"));
  }
  auto der = base::DecodeBase64URL(record.HubCarrierCertificate);
  if (!der) return Fail(base::Error("hub app: pair record carrier certificate encoding is invalid"));
  auto hash = pairing::CertificateHash(*der);
  if (!hash || *hash != record.HubCarrierCertificateHash) {
    return Fail(base::Error("hub app: pair record carrier certificate hash is invalid"));
  }
  if (auto valid = pairing::ValidateHubCarrierCertificateForServerName(*der, node.Public(), record.CarrierServerName,
                                                                        now);
      !valid) {
    return Fail(base::WrapPrefix("hub app: pair record carrier certificate is invalid", valid.error()));
  }
  return pairing::IssueEdgeCarrierCertificate(&node, *der, edgePublicKey, pairID, now);
}

}  // namespace korvane::app::hub
