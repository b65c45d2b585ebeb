#include "internal/transport/tls_engine.hpp"

#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "internal/base/crypto.hpp"

namespace korvane::transport {

namespace ssl = boost::asio::ssl;

namespace {

constexpr std::string_view kNodeKeyPEMType = "KORVANE ED25519 PRIVATE KEY";
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// The oldest error on OpenSSL's queue, and the queue emptied.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

int handshakeStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

base::Result<std::shared_ptr<EVP_PKEY>> loadNodeKeyPEM(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("transport: read private key {}: cannot open", path));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.size() > kMaxKeyFileBytes) return base::Fail(base::Errorf("transport: private key {} is too large", path));

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLen = 0;
  // The memory BIO reads `pem` in place: wipe it only once parsed.
  const bool parsed = bio && PEM_read_bio(bio.get(), &name, &header, &der, &derLen) == 1;
  bio.reset();
  base::Wipe(pem);
  if (!parsed) {
    ERR_clear_error();
    return base::Fail(base::Errorf("transport: private key {} holds no PEM block", path));
  }
  const bool rightType = name != nullptr && std::string_view(name) == kNodeKeyPEMType;
  OPENSSL_free(name);
  OPENSSL_free(header);
  EVP_PKEY* key = nullptr;
  if (rightType) {
    const unsigned char* p = der;
    // PKCS #8 PrivateKeyInfo.
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, derLen);
    if (p8 != nullptr) {
      key = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  OPENSSL_clear_free(der, static_cast<std::size_t>(derLen));
  if (!rightType) {
    return base::Fail(base::Errorf("transport: private key {} is not a {} PEM block", path, kNodeKeyPEMType));
  }
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail(base::Errorf("transport: private key {} is not PKCS #8", path));
  }
  std::shared_ptr<EVP_PKEY> owned(key, &EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    return base::Fail(base::Errorf("transport: private key {} is not Ed25519", path));
  }
  return owned;
}

TLSContext::TLSContext(TLSConfig config, bool server)
    : ctx_(server ? ssl::context::tls_server : ssl::context::tls_client), config_(std::move(config)), server_(server) {
  for (const auto& p : config_.NextProtos) {
    alpnWire_.push_back(static_cast<char>(p.size()));
    alpnWire_ += p;
  }
}

base::Result<std::shared_ptr<TLSContext>> TLSContext::New(const TLSConfig& prepared, bool server) {
  ERR_clear_error();
  auto tc = std::make_shared<TLSContext>(prepared, server);
  SSL_CTX* ctx = tc->ctx_.native_handle();
  const TLSConfig& c = tc->config_;

  // TLS 1.3 and nothing else.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return base::Fail(base::Errorf("transport: TLS 1.3 unavailable: {}", opensslError()));
  }
  // Every handshake is a full one, so that certificates and pins are checked
  // every time: no tickets, no session cache, no resumption.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);

  if (!c.CertificateFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, c.CertificateFile.c_str()) != 1) {
      return base::Fail(base::Errorf("transport: load TLS certificate {}: {}", c.CertificateFile, opensslError()));
    }
    auto key = loadNodeKeyPEM(c.PrivateKeyFile);
    if (!key) return base::Fail(key.error());
    if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return base::Fail(base::Errorf("transport: TLS private key does not fit certificate {}: {}", c.CertificateFile,
                                     opensslError()));
    }
  }
  if (!c.CAFile.empty()) {
    if (SSL_CTX_load_verify_file(ctx, c.CAFile.c_str()) != 1) {
      return base::Fail(base::Errorf("transport: load TLS CA {}: {}", c.CAFile, opensslError()));
    }
    if (server) {
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c.CAFile.c_str());
      if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
      ERR_clear_error();
    }
  } else if (!server) {
    SSL_CTX_set_default_verify_paths(ctx);
  }

  if (server) {
    int mode = SSL_VERIFY_NONE;
    if (c.ClientAuthMode == ClientAuth::RequireAndVerify) mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, &TLSContext::selectProtocol, tc.get());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!tc->alpnWire_.empty() &&
        SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(tc->alpnWire_.data()),
                                static_cast<unsigned>(tc->alpnWire_.size())) != 0) {
      return base::Fail(base::Errorf("transport: set TLS application protocol: {}", opensslError()));
    }
  }
  // Chain verification first, in full; the policy hook (pins) only after it
  // has succeeded, so a pin match can never excuse a chain error.
  SSL_CTX_set_cert_verify_callback(ctx, &TLSContext::verifyCertificate, tc.get());
  return tc;
}

int TLSContext::verifyCertificate(X509_STORE_CTX* store, void* arg) {
  const auto* tc = static_cast<const TLSContext*>(arg);
  int ok = X509_verify_cert(store);
  if (ok <= 0 || !tc->config_.VerifyConnection) return ok;

  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = ssl != nullptr ? static_cast<HandshakeState*>(SSL_get_ex_data(ssl, handshakeStateIndex())) : nullptr;
  auto refuse = [&](base::Error err) {
    if (state != nullptr) state->verifyErr = std::move(err);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };
  base::Bytes leafDER;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf != nullptr) {
    unsigned char* der = nullptr;
    int n = i2d_X509(leaf, &der);
    if (n <= 0) return refuse(base::Error("transport: peer certificate cannot be encoded"));
    leafDER.assign(der, der + n);
    OPENSSL_free(der);
  }
  try {
    if (auto r = tc->config_.VerifyConnection(leafDER); !r) return refuse(r.error());
  } catch (const std::exception& e) {
    return refuse(base::Errorf("transport: verify peer: {}", e.what()));
  }
  return 1;
}

int TLSContext::selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                               unsigned int inlen, void* arg) {
  const auto* tc = static_cast<const TLSContext*>(arg);
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    std::string_view offered(reinterpret_cast<const char*>(in + i + 1), len);
    for (const auto& p : tc->config_.NextProtos) {
      if (offered == p) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

void TLSContext::Attach(SSL* ssl, HandshakeState* state) { SSL_set_ex_data(ssl, handshakeStateIndex(), state); }

base::Result<void> TLSContext::CheckNegotiated(SSL* ssl) const {
  if (!server_ || config_.NextProtos.empty()) return {};
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  if (p == nullptr || std::string_view(reinterpret_cast<const char*>(p), len) != config_.NextProtos.front()) {
    return base::Fail(base::Errorf("tls: client offered no application protocol {}", base::Quote(config_.NextProtos.front())));
  }
  return {};
}

}  // namespace korvane::transport
