// The TLS policy every carrier applies: TLS 1.3 only, exactly one application
// protocol, mutual certificate authentication, and optional pinning of the
// peer's public key after normal chain verification.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/transport/peer_pin.hpp"

namespace korvane::transport {

extern const base::Error ErrInsecureTLSConfig;  // "transport: insecure TLS configuration is forbidden"
extern const base::Error ErrPeerAuthRequired;   // "transport: mTLS or a peer SPKI pin is required"
extern const base::Error ErrPeerPinMismatch;    // "transport: peer SPKI pin mismatch"

inline constexpr std::size_t kMaxPeerPins = 16;
inline constexpr std::uint16_t kTLS13 = 0x0304;
// The application protocol of the "tls" carrier.
inline constexpr std::string_view kTLSCarrierALPN = "korvane-mux/1";

enum class ClientAuth { None, RequireAndVerify };

// Text that holds a secret (a private key in PEM form). Every copy overwrites
// its bytes when it is destroyed, replaced or cleared, so that the secret
// lives in memory no longer than some holder needs it.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.Clear(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      Clear();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      Clear();
      text_ = std::move(other.text_);
      other.Clear();
    }
    return *this;
  }
  ~SecretText() { Clear(); }

  std::string_view View() const { return text_; }
  bool empty() const { return text_.empty(); }
  void Clear() noexcept;

 private:
  std::string text_;
};

// What a TLS endpoint is made of. Key material comes from memory when the PEM
// fields are set (a caller that has read and checked the files hands over
// exactly those bytes), else from the files, read when a listener or dialer
// is built.
struct TLSConfig {
  // PEM certificates: this side's certificate, then any intermediates.
  std::string CertificateFile;
  // PEM block "KORVANE ED25519 PRIVATE KEY" holding a PKCS #8 Ed25519 key.
  std::string PrivateKeyFile;
  // PEM certificates trusted for the peer: the roots a dialer verifies the
  // hub against, and the client CAs a listener verifies edges against.
  std::string CAFile;
  // The same material in memory; each one set is used instead of its file.
  std::string CertificatePEM;
  SecretText PrivateKeyPEM;
  std::string CAPEM;
  // The name the dialer verifies the hub's certificate for (and sends as SNI
  // when it is not an IP address).
  std::string ServerName;
  std::uint16_t MinVersion = 0;  // 0: unset
  std::uint16_t MaxVersion = 0;  // 0: unset
  std::vector<std::string> NextProtos;
  bool InsecureSkipVerify = false;
  ClientAuth ClientAuthMode = ClientAuth::None;
  // Runs after the chain has been verified, on every handshake, with the
  // peer's leaf certificate in DER (empty when the peer sent none). An error
  // fails the handshake.
  std::function<base::Result<void>(base::ByteView leafDER)> VerifyConnection;
};

// The policy-conforming copy shared by listeners and dialers. `config` is
// never changed; a null `config` is refused.
base::Result<TLSConfig> prepareTLSBase(const TLSConfig* config, std::span<const PeerPin> pins,
                                       std::string_view protocol);
// The server-side copy every hub listener uses.
base::Result<TLSConfig> prepareServerTLS(const TLSConfig* config, std::span<const PeerPin> pins,
                                         std::string_view protocol);
// The client-side copy every edge dialer uses.
base::Result<TLSConfig> prepareClientTLS(const TLSConfig* config, std::span<const PeerPin> pins,
                                         std::string_view protocol);

// The SHA-256 of a DER certificate's SubjectPublicKeyInfo, as a pin.
base::Result<PeerPin> PinOfCertificate(base::ByteView certDER);

// Whether this side's certificate and private key are set, from memory or file.
bool HasCertificate(const TLSConfig& config);
bool HasPrivateKey(const TLSConfig& config);
bool HasCA(const TLSConfig& config);

// Checks that the PEM certificates (leaf first, then any intermediates, every
// "CERTIFICATE" block parsing) and the node key PEM form a key pair: the
// leaf's public key is the key's.
base::Result<void> CheckKeyPairPEM(std::string_view certificatePEM, std::string_view privateKeyPEM);

// How many certificates a trust pool takes from PEM text: every "CERTIFICATE"
// block that parses as one; other blocks and broken ones are passed over.
std::size_t PoolCertificateCount(std::string_view pem);

}  // namespace korvane::transport
