// The edge's carrier certificates: the hub carrier CA signed into the pair
// bundle and the edge's own client certificate issued in the exchange. They
// are checked against this pair, this hub, this node and the configured
// carrier endpoint, stored as the configured TLS files, and checked again
// against the completed pair before every serve. The TLS private key is the
// node key itself, so no key is written here.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/bundle.hpp"
#include "internal/pairing/exchange_messages.hpp"

namespace korvane::app::edge {

struct PendingPair;

// The checked material of one join; lives in memory only.
struct edgeCarrierMaterial {
  std::string carrierServerName;
  base::Bytes hubCarrierCertificate;   // DER
  base::Bytes edgeCarrierCertificate;  // DER
  std::string hubCarrierCertificateHash;
  std::string edgeCarrierCertificateHash;

  // Replaces transport.tls.certificate_file with the edge certificate, then
  // transport.tls.ca_file with the hub CA, each atomically. Not one unit: a
  // failure of the second write leaves the new certificate beside the old CA.
  base::Result<void> commit(const config::Config& cfg) const;
};

// The bundle's hub key when it decodes to 32 bytes, else empty.
base::Bytes nodePublicFromBundle(const pairing::BundleClaims& claims);

// The configuration and bundle checks of the material that need no exchange
// result: the paired TLS layout, the one endpoint matching the signed one
// exactly, and the signed hub carrier CA. A join runs them before it spends
// its token, and again inside prepareEdgeCarrierMaterial.
base::Result<base::Bytes> checkSignedCarrierMaterial(const config::Config& cfg, const pairing::BundleClaims& claims,
                                                     std::chrono::system_clock::time_point now);

base::Result<edgeCarrierMaterial> prepareEdgeCarrierMaterial(const identity::NodeIdentity* node,
                                                             const config::Config& cfg,
                                                             const pairing::BundleClaims& claims,
                                                             const pairing::ExchangeResult& result,
                                                             std::chrono::system_clock::time_point now);

// Reads both stored certificates and checks them against the completed
// pair; writes nothing.
base::Result<void> verifyStoredEdgeCarrierMaterial(const identity::NodeIdentity* node, const config::Config& cfg,
                                                   const PendingPair& pair, std::chrono::system_clock::time_point now);

}  // namespace korvane::app::edge
