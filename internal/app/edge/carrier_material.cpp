/*
 * Checks the hub and edge carrier certificates of a join, stores them as PEM files, and checks the
 * stored files again later. The signed bundle yields the hub certificate, the exchange result adds
 * the edge certificate, and both travel as DER in one in-memory value until commit writes them.
 * The hub certificate is validated before the edge one, because the edge check takes it as an
 * input. The later check trusts nothing from the join's memory: it reads the files back and
 * compares them with the completed pair.
 */
#include "internal/app/edge/carrier_material.hpp"

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/edge/pair_state.hpp"
#include "internal/pairing/certificates.hpp"

namespace korvane::app::edge {

namespace {

// Caps the read of each stored certificate file at 64 KiB.
constexpr std::int64_t kMaxStoredCertificateBytes = 65536;

// Shared by two comparisons, the bundle's hash against its own certificate and the exchange's hash
// against the bundle's, so both report the same text.
base::Error hubHashBindingError() { return base::Error("edge app: Hub carrier certificate hash binding is invalid"); }

// Returns DER, the form the validators and the hash take. The label goes into both messages, so a
// failure reads for example "edge app: read stored carrier CA" or "edge app: parse stored carrier
// CA".
base::Result<base::Bytes> readStoredCertificate(const std::string& path, std::string_view what) {
  auto pem = common::ReadRegularBounded(path, kMaxStoredCertificateBytes);
  if (!pem) return base::Fail(base::WrapPrefix(fmt::format("edge app: read stored {}", what), pem.error()));
  auto der = pairing::ParseCertificatePEM(*pem);
  if (!der) return base::Fail(base::WrapPrefix(fmt::format("edge app: parse stored {}", what), der.error()));
  return std::move(*der);
}

}  // namespace

// A failed decode and a wrong length both give an empty key, with no reason attached. A caller
// that needs its own message for a bad key has to test for empty.
base::Bytes nodePublicFromBundle(const pairing::BundleClaims& claims) {
  auto key = base::DecodeBase64URL(claims.HubPublicKey);
  if (!key || key->size() != identity::kPublicKeySize) return {};
  return std::move(*key);
}

// Goes from the local configuration to the signed claims, and returns the decoded hub certificate
// so that the caller needn't decode it again.
base::Result<base::Bytes> checkSignedCarrierMaterial(const config::Config& cfg, const pairing::BundleClaims& claims,
                                                     std::chrono::system_clock::time_point now) {
  if (auto s = common::ValidatePairedTLSPaths("edge", cfg); !s) return base::Fail(s.error());
  auto endpoint = common::SelectEndpoint(cfg, "");
  if (!endpoint) return base::Fail(base::WrapPrefix("edge app: automatic carrier TLS endpoint", endpoint.error()));
  // Exact texts: the hub signed these, and the edge dials what it signed.
  if (endpoint->Address != claims.IranEndpoint || endpoint->ServerName != claims.CarrierServerName) {
    // Nothing is normalised in the comparison: an address of "Hub.example:443" is refused against
    // a signed "hub.example:443", although DNS ignores case.
    return base::Fail(base::Error(
        "edge app: signed pair endpoint must exactly match the sole configured carrier address and server_name"));
  }
  auto hubDER = base::DecodeBase64URL(claims.HubCarrierCertificate);
  if (!hubDER) return base::Fail(base::Error("edge app: signed Hub carrier certificate encoding is invalid"));
  if (auto c = pairing::ValidateHubCarrierCertificateForServerName(*hubDER, nodePublicFromBundle(claims),
                                                                   claims.CarrierServerName, now);
      !c) {
    return base::Fail(base::WrapPrefix("edge app: signed Hub carrier certificate", c.error()));
  }
  // The hash is computed from the decoded bytes rather than taken from the claim. Once the two
  // match, later steps can use the claimed hash as the certificate's own.
  auto hash = pairing::CertificateHash(*hubDER);
  if (!hash || *hash != claims.HubCarrierCertificateHash) return base::Fail(hubHashBindingError());
  return std::move(*hubDER);
}

base::Result<edgeCarrierMaterial> prepareEdgeCarrierMaterial(const identity::NodeIdentity* node,
                                                             const config::Config& cfg,
                                                             const pairing::BundleClaims& claims,
                                                             const pairing::ExchangeResult& result,
                                                             std::chrono::system_clock::time_point now) {
  // Comes before any other work because the node's public key is read further down.
  if (node == nullptr) {
    return base::Fail(base::Error("edge app: automatic carrier TLS requires the paired node identity"));
  }
  // Repeats the full check with this call's configuration and time, so the result doesn't depend
  // on the caller having run it earlier.
  auto hubDER = checkSignedCarrierMaterial(cfg, claims, now);
  if (!hubDER) return base::Fail(hubDER.error());
  // The bundle's hash matched above; the hub must have bound the same one.
  if (result.HubCarrierCertificateHash != claims.HubCarrierCertificateHash) return base::Fail(hubHashBindingError());
  auto edgeDER = base::DecodeBase64URL(result.EdgeCarrierCertificate);
  if (!edgeDER) return base::Fail(base::Error("edge app: Edge carrier certificate encoding is invalid"));
  // Ties the edge certificate to the hub certificate validated above, to this node's key and to
  // the pair ID from the exchange result. This is why the hub certificate has to be settled first.
  if (auto c = pairing::ValidateEdgeCarrierCertificate(*edgeDER, *hubDER, node->Public(), result.PairID, now); !c) {
    return base::Fail(base::WrapPrefix("edge app: Edge carrier certificate", c.error()));
  }
  // Computed here from the certificate bytes; the hub's hash in the value below is the claimed
  // one, already proven equal.
  auto edgeHash = pairing::CertificateHash(*edgeDER);
  if (!edgeHash) return base::Fail(edgeHash.error());
  // Filled by position: the two certificates share a type, as do the two hashes, so swapping
  // either pair would still compile.
  return edgeCarrierMaterial{claims.CarrierServerName, std::move(*hubDER), std::move(*edgeDER),
                             claims.HubCarrierCertificateHash, std::move(*edgeHash)};
}

// Both certificates are turned into PEM before the first write, so an encoding failure leaves both
// files as they were. The method changes nothing in the material, so a repeated call writes the
// same two files again.
base::Result<void> edgeCarrierMaterial::commit(const config::Config& cfg) const {
  auto edgePEM = pairing::CertificatePEM({edgeCarrierCertificate});
  if (!edgePEM) return base::Fail(edgePEM.error());
  auto hubPEM = pairing::CertificatePEM({hubCarrierCertificate});
  if (!hubPEM) return base::Fail(hubPEM.error());
  if (auto w = common::WritePrivateBytesAtomic(cfg.Transport.TLS.CertificateFile, *edgePEM); !w) {
    return base::Fail(base::WrapPrefix("edge app: store carrier certificate", w.error()));
  }
  if (auto w = common::WritePrivateBytesAtomic(cfg.Transport.TLS.CAFile, *hubPEM); !w) {
    return base::Fail(base::WrapPrefix("edge app: store carrier CA", w.error()));
  }
  return {};
}

// The configuration supplies only the file paths and the layout to check; the expected key, server
// name, pair ID and hashes come from the completed pair.
base::Result<void> verifyStoredEdgeCarrierMaterial(const identity::NodeIdentity* node, const config::Config& cfg,
                                                   const PendingPair& pair, std::chrono::system_clock::time_point now) {
  if (node == nullptr) return base::Fail(base::Error("edge app: completed carrier TLS identity is unavailable"));
  if (auto s = common::ValidatePairedTLSPaths("edge", cfg); !s) return base::Fail(s.error());
  auto edgeDER = readStoredCertificate(cfg.Transport.TLS.CertificateFile, "carrier certificate");
  if (!edgeDER) return base::Fail(edgeDER.error());
  auto hubDER = readStoredCertificate(cfg.Transport.TLS.CAFile, "carrier CA");
  if (!hubDER) return base::Fail(hubDER.error());
  // Decoded here rather than through nodePublicFromBundle, since the key comes from the pair
  // state, not from bundle claims, and a bad one gets its own message.
  auto hubKey = base::DecodeBase64URL(pair.HubPublicKey);
  if (!hubKey || hubKey->size() != identity::kPublicKeySize) {
    return base::Fail(base::Error("edge app: completed pair Hub public key is invalid"));
  }
  if (auto c = pairing::ValidateHubCarrierCertificateForServerName(*hubDER, *hubKey, pair.CarrierServerName, now);
      !c) {
    return base::Fail(base::WrapPrefix("edge app: stored carrier CA", c.error()));
  }
  if (auto c = pairing::ValidateEdgeCarrierCertificate(*edgeDER, *hubDER, node->Public(), pair.PairID, now); !c) {
    return base::Fail(base::WrapPrefix("edge app: stored carrier certificate", c.error()));
  }
  // Passing the checks above doesn't prove these are the same certificates: another one issued for
  // the same key and pair could pass too. The hashes pin the exact bytes recorded for the pair.
  auto hubHash = pairing::CertificateHash(*hubDER);
  auto edgeHash = pairing::CertificateHash(*edgeDER);
  // The two failure tests come first so that neither hash is dereferenced unless it exists. A hash
  // that can't be computed is reported like one that differs.
  if (!hubHash || !edgeHash || *hubHash != pair.HubCarrierCertificateHash ||
      *edgeHash != pair.EdgeCarrierCertificateHash) {
    return base::Fail(base::Error("edge app: stored carrier certificate hashes differ from completed pair state"));
  }
  return {};
}

}  // namespace korvane::app::edge
