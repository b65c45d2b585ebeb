// The carrier TLS policy on GnuTLS, the TLS engine that ngtcp2 drives: TLS
// 1.3 only, one ALPN checked explicitly, a required and verified client
// certificate, the CA chain and the pins checked on every handshake, no
// tickets. Internal to the transport component.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "internal/base/error.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::transport {

class QUICTLSContext;

// What one connection's TLS session knows about itself. GnuTLS's session
// pointer must be the ngtcp2_crypto_conn_ref, so it comes first.
struct quicTLSState {
  ngtcp2_crypto_conn_ref ref{};
  const QUICTLSContext* context = nullptr;
  std::string serverName;  // client side: the name or address the hub is verified for
  // Why verification refused the peer, so that the failure names the policy's
  // cause (a pin mismatch, say) rather than a TLS alert.
  std::optional<base::Error> verifyErr;
};

// Credentials and priorities of one listener or dialer, shared read-only by
// every session it makes.
class QUICTLSContext {
 public:
  // Loads the key material of a configuration prepared by prepareServerTLS
  // or prepareClientTLS.
  static base::Result<std::shared_ptr<QUICTLSContext>> New(const TLSConfig& prepared, bool server);
  ~QUICTLSContext();
  QUICTLSContext(const QUICTLSContext&) = delete;
  QUICTLSContext& operator=(const QUICTLSContext&) = delete;

  // A session configured for QUIC whose pointer is `state`, which must
  // outlive it. The caller frees it with gnutls_deinit.
  base::Result<gnutls_session_t> NewSession(quicTLSState* state) const;
  // After the handshake: the negotiated protocol is ours.
  base::Result<void> CheckNegotiated(gnutls_session_t session) const;

  const TLSConfig& Config() const { return config_; }
  bool Server() const { return server_; }

 private:
  QUICTLSContext(TLSConfig config, bool server) : config_(std::move(config)), server_(server) {}
  static int verifyPeer(gnutls_session_t session);

  TLSConfig config_;
  bool server_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

}  // namespace korvane::transport
