/*
 * Turns a caller's TLS config into the checked copy that a listener or dialer runs with. The
 * server and client variants both pass through prepareTLSBase, then add their own demands for key
 * material. Pins are not compared at that point: they are wrapped into the VerifyConnection
 * callback, which hashes the peer's leaf through PinOfCertificate during a handshake.
 */
#include "internal/transport/tls_policy.hpp"

#include <memory>

#include <openssl/x509.h>

#include "internal/base/crypto.hpp"

namespace korvane::transport {

const base::Error ErrInsecureTLSConfig("transport: insecure TLS configuration is forbidden");
const base::Error ErrPeerAuthRequired("transport: mTLS or a peer SPKI pin is required");
const base::Error ErrPeerPinMismatch("transport: peer SPKI pin mismatch");

void SecretText::Clear() noexcept { base::Wipe(text_); }

// Only presence is tested here; a path to a file that does not exist still counts.
bool HasCertificate(const TLSConfig& c) { return !c.CertificatePEM.empty() || !c.CertificateFile.empty(); }
bool HasPrivateKey(const TLSConfig& c) { return !c.PrivateKeyPEM.empty() || !c.PrivateKeyFile.empty(); }
bool HasCA(const TLSConfig& c) { return !c.CAPEM.empty() || !c.CAFile.empty(); }

base::Result<PeerPin> PinOfCertificate(base::ByteView certDER) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const unsigned char* p = certDER.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certDER.size())),
                                                   &X509_free);
  if (!cert) return base::Fail(base::Error("transport: peer certificate cannot be parsed"));
  // Starting from null makes OpenSSL allocate the buffer, which has to be hashed before
  // OPENSSL_free releases it.
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (n <= 0) return base::Fail(base::Error("transport: peer public key cannot be encoded"));
  PeerPin pin;
  pin.digest = base::Sha256(base::ByteView(spki, static_cast<std::size_t>(n)));
  OPENSSL_free(spki);
  return pin;
}

base::Result<TLSConfig> prepareTLSBase(const TLSConfig* config, std::span<const PeerPin> pins,
                                       std::string_view protocol) {
  if (config == nullptr) return base::Fail(base::Error("transport: nil TLS config"));
  if (config->InsecureSkipVerify) return base::Fail(ErrInsecureTLSConfig);
  if (pins.size() > kMaxPeerPins) {
    return base::Fail(base::Errorf("transport: {} peer pins exceed maximum {}", pins.size(), kMaxPeerPins));
  }
  // 0 means unset and passes. 0x0303 (TLS 1.2) is refused, since the minimum forced below would
  // leave no version to negotiate.
  if (config->MaxVersion != 0 && config->MaxVersion < kTLS13) {
    return base::Fail(base::WithDetail(ErrInsecureTLSConfig, "maximum TLS version is below 1.3"));
  }
  TLSConfig out = *config;
  out.MinVersion = kTLS13;
  out.NextProtos = {std::string(protocol)};
  if (!pins.empty()) {
    // The callback owns copies of the pins, because the span's storage may be gone by the time a
    // handshake runs. An earlier callback still runs first, and its error wins.
    auto prior = config->VerifyConnection;
    std::vector<PeerPin> own(pins.begin(), pins.end());
    out.VerifyConnection = [prior = std::move(prior), own = std::move(own)](base::ByteView leaf) -> base::Result<void> {
      if (prior) {
        if (auto r = prior(leaf); !r) return r;
      }
      // A missing or unparsable leaf counts as a mismatch, so pinning fails closed under one
      // error.
      if (leaf.empty()) return base::Fail(ErrPeerPinMismatch);
      auto pin = PinOfCertificate(leaf);
      if (!pin) return base::Fail(ErrPeerPinMismatch);
      if (!matchesAnyPin(pin->digest, own)) return base::Fail(ErrPeerPinMismatch);
      return {};
    };
  }
  return out;
}

base::Result<TLSConfig> prepareServerTLS(const TLSConfig* config, std::span<const PeerPin> pins,
                                         std::string_view protocol) {
  auto out = prepareTLSBase(config, pins, protocol);
  if (!out) return out;
  // A per-client configuration callback has no counterpart here, so there is
  // no dynamic configuration to refuse.
  if (!HasCertificate(*out) || !HasPrivateKey(*out)) {
    return base::Fail(base::Error("transport: server certificate is required"));
  }
  if (!HasCA(*out)) return base::Fail(base::WithDetail(ErrPeerAuthRequired, "server ClientCAs is nil"));
  // Overrides the caller's value, so even ClientAuth::None ends up requiring a client certificate.
  out->ClientAuthMode = ClientAuth::RequireAndVerify;
  return out;
}

base::Result<TLSConfig> prepareClientTLS(const TLSConfig* config, std::span<const PeerPin> pins,
                                         std::string_view protocol) {
  auto out = prepareTLSBase(config, pins, protocol);
  if (!out) return out;
  // Pins check the hub's key only; they do not replace the dialer's own certificate, which
  // prepareServerTLS makes listeners demand.
  if (!HasCertificate(*out) || !HasPrivateKey(*out)) return base::Fail(ErrPeerAuthRequired);
  return out;
}

}  // namespace korvane::transport
