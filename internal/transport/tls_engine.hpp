// The OpenSSL side of the TLS policy: one SSL_CTX per prepared configuration,
// shared read-only by every handshake of a listener or dialer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "internal/base/error.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

// What one handshake learned from the verification hook, so that the
// handshake error names the policy's cause (a pin mismatch, say) instead of
// OpenSSL's generic verification failure.
struct HandshakeState {
  std::optional<base::Error> verifyErr;
};

class TLSContext {
 public:
  // Loads the key material of a prepared configuration.
  static base::Result<std::shared_ptr<TLSContext>> New(const TLSConfig& prepared, bool server);

  boost::asio::ssl::context& Native() { return ctx_; }
  const TLSConfig& Config() const { return config_; }
  bool Server() const { return server_; }

  // Ties a handshake's state to its SSL object; the state must outlive the
  // handshake.
  static void Attach(SSL* ssl, HandshakeState* state);
  // After a successful handshake: the negotiated protocol is ours.
  base::Result<void> CheckNegotiated(SSL* ssl) const;

  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  TLSContext(TLSConfig config, bool server);

 private:
  boost::asio::ssl::context ctx_;
  TLSConfig config_;
  std::string alpnWire_;
  bool server_;

  static void settleCertificateExtensions(SSL_CTX* ctx);
  static int verifyCertificate(X509_STORE_CTX* store, void* arg);
  static int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                            unsigned int inlen, void* arg);
};

// The private key of a PEM file holding one "KORVANE ED25519 PRIVATE KEY"
// block (PKCS #8, Ed25519).
base::Result<std::shared_ptr<EVP_PKEY>> loadNodeKeyPEM(const std::string& path);

// The same material as DER, for a TLS engine other than OpenSSL's: this
// side's certificates (leaf first; every "CERTIFICATE" block must parse),
// the certificates a trust pool takes from `pem` (broken and foreign blocks
// passed over), and the PKCS #8 form of a node key (checked as above).
base::Result<std::vector<base::Bytes>> CertificateChainDER(std::string_view pem);
std::vector<base::Bytes> PoolCertificatesDER(std::string_view pem);
base::Result<base::Bytes> NodeKeyPKCS8DER(std::string_view pem);

// The oldest error on OpenSSL's queue (`fallback` when it is empty), and the
// queue emptied.
std::string opensslError(std::string_view fallback = "unknown error");

}  // namespace korvane::transport
