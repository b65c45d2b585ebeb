// The pair's own carrier certificates. The hub carrier certificate is
// self-signed with the hub node key, names one carrier server name, and is at
// once the hub's TLS server certificate and the CA of edge client
// certificates. The edge carrier certificate is a client certificate for the
// edge node key, issued under it and bound to one pair identifier.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/identity/identity.hpp"
#include "internal/identity/openssl_error.hpp"

namespace korvane::pairing {

using Clock = std::chrono::system_clock;
using Certificate = identity::X509Ptr;  // a parsed certificate (OpenSSL X509)

inline constexpr std::string_view kCarrierOrganization = "Korvane private carrier";
inline constexpr std::string_view kEdgeCommonNamePrefix = "Korvane Edge ";
inline constexpr std::size_t kMaxCertificateDER = 16384;
inline constexpr std::size_t kMaxCertificatePEM = 32768;

inline constexpr std::chrono::seconds kCertificateBackdate{5 * 60};
inline constexpr std::chrono::hours kHubCertificateLifetime{3650 * 24};
inline constexpr std::chrono::hours kEdgeCertificateLifetime{1825 * 24};
inline constexpr std::chrono::hours kMinimumRemainingHubLifetime{30 * 24};

struct HubCarrierCertificate {
  base::Bytes der;
  std::string serverName;  // canonical
};

// "^[A-Za-z0-9_-]{8,256}$"
bool ValidCertificatePairID(std::string_view pairID);
// "korvane://pair/<pair id>/edge"
std::string EdgeCertificateURI(std::string_view pairID);

base::Result<HubCarrierCertificate> CreateHubCarrierCertificateForServerName(const identity::NodeIdentity* hub,
                                                                             std::string_view serverName,
                                                                             Clock::time_point now);

base::Result<Certificate> ValidateHubCarrierCertificateForServerName(base::ByteView der, base::ByteView hubPublicKey,
                                                                     std::string_view serverName,
                                                                     Clock::time_point now);

base::Result<base::Bytes> IssueEdgeCarrierCertificate(const identity::NodeIdentity* hub, base::ByteView hubDER,
                                                      base::ByteView edgePublicKey, std::string_view pairID,
                                                      Clock::time_point now);

base::Result<Certificate> ValidateEdgeCarrierCertificate(base::ByteView der, base::ByteView hubDER,
                                                         base::ByteView edgePublicKey, std::string_view pairID,
                                                         Clock::time_point now);

// One "CERTIFICATE" block per DER, in list order; an empty list gives "".
base::Result<std::string> CertificatePEM(const std::vector<base::Bytes>& ders);
// The DER of the one "CERTIFICATE" block of `pem`.
base::Result<base::Bytes> ParseCertificatePEM(std::string_view pem);
// SHA-256 of the DER in 64 lower-case hexadecimal characters.
base::Result<std::string> CertificateHash(base::ByteView der);

// A DER certificate of 1..16384 bytes that parses completely, or null.
Certificate ParseCertificateDER(base::ByteView der);

// The certificate's raw Ed25519 public key, or nullopt for any other key type.
std::optional<identity::PublicKey> CertificateEd25519Key(X509* cert);

}  // namespace korvane::pairing
