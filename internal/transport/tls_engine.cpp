/*
 * Turns PEM text or files into OpenSSL objects and builds the SSL_CTX that handshakes share.
 * TLSContext::New sets the protocol limits first, then loads certificate, key and trust pool, and
 * installs the callbacks last. During a handshake OpenSSL calls back into verifyCertificate and,
 * on a server, selectProtocol, both of which get the TLSContext as their argument. What belongs to
 * a single handshake lives in a HandshakeState tied to its SSL object by Attach. The PEM helpers
 * also serve the functions that check a key pair or hand out DER.
 */
#include "internal/transport/tls_engine.hpp"

#include <fstream>
#include <limits>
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

// Compared exactly with the block's label: a plain "PRIVATE KEY" block is refused even if its
// content is the same PKCS #8 key.
constexpr std::string_view kNodeKeyPEMType = "KORVANE ED25519 PRIVATE KEY";
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;


// The slot under which Attach stores the HandshakeState and verifyCertificate finds it again. The
// static is initialised once, even with several threads, so both sides use the same number for the
// life of the process.
int handshakeStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Calls fn(type, der) for each PEM block of `pem`, in order, until fn returns
// false or a block cannot be decoded (which ends the text as far as we read).
template <typename F>
void forEachPEMBlock(std::string_view pem, F&& fn) {
  // BIO_new_mem_buf takes its length as an int, and a negative one makes it look for a terminating
  // zero, which a string_view need not have.
  if (pem.empty() || pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long derLen = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &derLen) != 1) break;
    // The name and the DER bytes are freed right after the call, so fn must copy or parse what it
    // wants to keep.
    const bool more = fn(std::string_view(name), base::ByteView(der, static_cast<std::size_t>(derLen)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!more) break;
  }
  // Running out of blocks is itself an error to OpenSSL ("no start line"). Left on the queue, it
  // would turn up as the cause of some later, unrelated failure.
  ERR_clear_error();
}

// A DER certificate that parses completely, or null.
X509Ptr parseCertificate(base::ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past what it has read and ignores anything behind it. A block of 800 bytes
  // whose certificate ends after 790 leaves `p` 10 bytes short of the end and is refused.
  if (!cert || p != der.data() + der.size()) return nullptr;
  return cert;
}

// This side's certificates: leaf first. Every "CERTIFICATE" block must parse,
// for a chain with a broken member would fail only in the peer's hands.
base::Result<std::vector<X509Ptr>> certificateChain(std::string_view pem) {
  std::vector<X509Ptr> chain;
  bool broken = false;
  forEachPEMBlock(pem, [&](std::string_view type, base::ByteView der) {
    // Other blocks are skipped, so a key or parameters in the same text do no harm. The order of
    // the text is kept and not checked: callers take the first certificate as the leaf.
    if (type != "CERTIFICATE") return true;
    auto cert = parseCertificate(der);
    if (!cert) {
      broken = true;
      return false;
    }
    chain.push_back(std::move(cert));
    return true;
  });
  ERR_clear_error();
  if (broken) return base::Fail(base::Error("transport: certificate PEM holds a certificate that cannot be parsed"));
  if (chain.empty()) return base::Fail(base::Error("transport: certificate PEM holds no certificate"));
  return chain;
}

// The certificates a trust pool takes: broken and foreign blocks are passed over.
std::vector<X509Ptr> poolCertificates(std::string_view pem) {
  std::vector<X509Ptr> pool;
  forEachPEMBlock(pem, [&](std::string_view type, base::ByteView der) {
    if (type == "CERTIFICATE") {
      if (auto cert = parseCertificate(der)) pool.push_back(std::move(cert));
    }
    return true;
  });
  ERR_clear_error();
  return pool;
}

// The node key of the first PEM block of `pem`; `where` (" <path>" or empty)
// names its origin in errors.
base::Result<std::shared_ptr<EVP_PKEY>> parseNodeKeyPEM(std::string_view pem, std::string_view where) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::Fail(base::Errorf("transport: private key{} is too large", where));
  }
  // Empty text needs no check of its own: either the BIO is null or the read finds no block, and
  // both end in the "holds no PEM block" error.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLen = 0;
  const bool parsed = bio && PEM_read_bio(bio.get(), &name, &header, &der, &derLen) == 1;
  bio.reset();
  if (!parsed) {
    ERR_clear_error();
    return base::Fail(base::Errorf("transport: private key{} holds no PEM block", where));
  }
  // Kept as a flag because the name is freed before the error is reported; that way the buffers
  // are released in one place for good and bad blocks alike.
  const bool rightType = name != nullptr && std::string_view(name) == kNodeKeyPEMType;
  OPENSSL_free(name);
  OPENSSL_free(header);
  EVP_PKEY* key = nullptr;
  if (rightType) {
    // d2i advances the pointer it is given, so it gets a copy; `der` must still point at the start
    // of the buffer when it is freed.
    const unsigned char* p = der;
    // PKCS #8 PrivateKeyInfo.
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, derLen);
    if (p8 != nullptr) {
      key = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  // The buffer holds the private key in the clear, so it is wiped as well as freed, and before any
  // of the returns below.
  OPENSSL_clear_free(der, static_cast<std::size_t>(derLen));
  if (!rightType) {
    return base::Fail(base::Errorf("transport: private key{} is not a {} PEM block", where, kNodeKeyPEMType));
  }
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail(base::Errorf("transport: private key{} is not PKCS #8", where));
  }
  // Ownership is taken before the type check so that a key of the wrong type is freed on that
  // return too. An RSA key under the right label gets this far, since PKCS #8 can carry any
  // algorithm.
  std::shared_ptr<EVP_PKEY> owned(key, &EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    return base::Fail(base::Errorf("transport: private key{} is not Ed25519", where));
  }
  return owned;
}

}  // namespace

std::string opensslError(std::string_view fallback) {
  // The first error queued is usually the root cause, with later ones added as the failure travels
  // up. This is also why New empties the queue before it starts.
  unsigned long code = ERR_get_error();
  std::string text(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

base::Result<std::shared_ptr<EVP_PKEY>> loadNodeKeyPEM(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("transport: read private key {}: cannot open", path));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file of exactly 65536 bytes passes, one of 65537 does not. The text is wiped on both paths,
  // since even a refused file may hold a key.
  if (pem.size() > kMaxKeyFileBytes) {
    base::Wipe(pem);
    return base::Fail(base::Errorf("transport: private key {} is too large", path));
  }
  auto key = parseNodeKeyPEM(pem, " " + path);
  base::Wipe(pem);
  return key;
}

// Only the leaf is compared with the key; the rest of the chain just has to parse. An empty text
// or a broken block fails before any comparison.
base::Result<void> CheckKeyPairPEM(std::string_view certificatePEM, std::string_view privateKeyPEM) {
  auto chain = certificateChain(certificatePEM);
  if (!chain) return base::Fail(chain.error());
  auto key = parseNodeKeyPEM(privateKeyPEM, "");
  if (!key) return base::Fail(key.error());
  EVP_PKEY* certKey = X509_get0_pubkey(chain->front().get());
  // EVP_PKEY_eq has negative results for keys of different types or that it cannot compare, so
  // only 1 counts as a match. The certificate's key is borrowed from the chain and must not be
  // freed.
  const bool same = certKey != nullptr && EVP_PKEY_eq(certKey, key->get()) == 1;
  ERR_clear_error();
  if (!same) return base::Fail(base::Error("transport: private key does not match certificate public key"));
  return {};
}

// Counts by the same rule New applies to CAPEM, so a count of 0 here is a pool New would refuse.
std::size_t PoolCertificateCount(std::string_view pem) { return poolCertificates(pem).size(); }

namespace {

base::Bytes certificateDER(X509* cert) {
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the buffer itself, and the caller has to free it.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  base::Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

base::Result<std::vector<base::Bytes>> CertificateChainDER(std::string_view pem) {
  auto chain = certificateChain(pem);
  if (!chain) return base::Fail(chain.error());
  std::vector<base::Bytes> out;
  for (const auto& cert : *chain) out.push_back(certificateDER(cert.get()));
  return out;
}

std::vector<base::Bytes> PoolCertificatesDER(std::string_view pem) {
  std::vector<base::Bytes> out;
  // Skipped blocks leave no gap: three certificates of which the second is broken give two
  // entries.
  for (const auto& cert : poolCertificates(pem)) out.push_back(certificateDER(cert.get()));
  return out;
}

// The key is parsed and encoded anew instead of passing on the block's bytes, so the result has
// been through the label, PKCS #8 and Ed25519 checks.
base::Result<base::Bytes> NodeKeyPKCS8DER(std::string_view pem) {
  auto key = parseNodeKeyPEM(pem, "");
  if (!key) return base::Fail(key.error());
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key->get());
  if (p8 == nullptr) return base::Fail(base::Errorf("transport: private key cannot be encoded: {}", opensslError()));
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return base::Fail(base::Errorf("transport: private key cannot be encoded: {}", opensslError()));
  base::Bytes out(der, der + n);
  // Wipes OpenSSL's copy of the key; `out` is still key material, now in the caller's hands.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

TLSContext::TLSContext(TLSConfig config, bool server)
    : ctx_(server ? ssl::context::tls_server : ssl::context::tls_client), config_(std::move(config)), server_(server) {
  for (const auto& p : config_.NextProtos) {
    // ALPN's wire form: each name follows a single byte with its length, so "h2" becomes the three
    // bytes 2, 'h', '2'. A name must therefore be 1 to 255 bytes long.
    alpnWire_.push_back(static_cast<char>(p.size()));
    alpnWire_ += p;
  }
}

// Works on the TLSContext's own copy of the configuration. The callbacks installed below receive
// its raw address, and an SSL object keeps only the SSL_CTX alive, so whoever runs a handshake
// must hold the shared_ptr until it ends. On any failure the half-built context is dropped with
// `tc`.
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
  // Under TLS 1.3 the no-ticket option alone merely makes a server send stateful tickets; a count
  // of zero stops it from sending them at all.
  SSL_CTX_set_num_tickets(ctx, 0);

  // PEM text takes precedence over a file, here as for the key and the CA below.
  if (!c.CertificatePEM.empty()) {
    auto chain = certificateChain(c.CertificatePEM);
    if (!chain) return base::Fail(base::WrapPrefix("transport: load TLS certificate", chain.error()));
    if (SSL_CTX_use_certificate(ctx, chain->front().get()) != 1) {
      return base::Fail(base::Errorf("transport: load TLS certificate: {}", opensslError()));
    }
    for (std::size_t i = 1; i < chain->size(); ++i) {
      // The add1 call takes a reference of its own, as SSL_CTX_use_certificate does for the leaf,
      // so `chain` may free its certificates at the end of the block. Counting starts at 1 because
      // the leaf is already set.
      if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
        return base::Fail(base::Errorf("transport: load TLS certificate chain: {}", opensslError()));
      }
    }
  } else if (!c.CertificateFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, c.CertificateFile.c_str()) != 1) {
      return base::Fail(base::Errorf("transport: load TLS certificate {}: {}", c.CertificateFile, opensslError()));
    }
  }
  // The certificate has to be in place first, as the private key is checked against it.
  if (HasCertificate(c)) {
    auto key = !c.PrivateKeyPEM.empty() ? parseNodeKeyPEM(c.PrivateKeyPEM.View(), "") : loadNodeKeyPEM(c.PrivateKeyFile);
    // The SSL_CTX holds the key from here on: the text has done its work.
    tc->config_.PrivateKeyPEM.Clear();
    // Looked at only after the text has been cleared, so that a key that fails to load does not
    // stay in the configuration either.
    if (!key) return base::Fail(key.error());
    if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      const std::string which = c.CertificatePEM.empty() ? " " + c.CertificateFile : "";
      return base::Fail(
          base::Errorf("transport: TLS private key does not fit certificate{}: {}", which, opensslError()));
    }
  }
  if (!c.CAPEM.empty()) {
    auto pool = poolCertificates(c.CAPEM);
    // Since broken blocks are passed over silently, a wholly unreadable bundle shows up only as an
    // empty pool; refusing it here gives a clear error in place of failing handshakes later.
    if (pool.empty()) return base::Fail(base::Error("transport: load TLS CA: no certificates"));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& cert : pool) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        return base::Fail(base::Errorf("transport: load TLS CA: {}", opensslError()));
      }
      // These names are sent to clients to help them choose a certificate. What is accepted
      // depends on the store alone.
      if (server && SSL_CTX_add_client_CA(ctx, cert.get()) != 1) {
        return base::Fail(base::Errorf("transport: load TLS client CA: {}", opensslError()));
      }
    }
  } else if (!c.CAFile.empty()) {
    if (SSL_CTX_load_verify_file(ctx, c.CAFile.c_str()) != 1) {
      return base::Fail(base::Errorf("transport: load TLS CA {}: {}", c.CAFile, opensslError()));
    }
    if (server) {
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c.CAFile.c_str());
      // The context takes ownership of `names`, so they are not freed here. If the list cannot be
      // read, the server only loses the hint to clients, and the error is cleared.
      if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
      ERR_clear_error();
    }
  } else if (!server) {
    // A client without a configured CA uses the system's roots. A server gets no such fallback:
    // its store stays empty, so the system's roots never vouch for a client.
    SSL_CTX_set_default_verify_paths(ctx);
  }

  if (server) {
    int mode = SSL_VERIFY_NONE;
    // SSL_VERIFY_PEER alone would let a client in that sends no certificate; the second flag makes
    // that a failure. In any other mode the server asks for no certificate.
    if (c.ClientAuthMode == ClientAuth::RequireAndVerify) mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, &TLSContext::selectProtocol, tc.get());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Unlike the calls around it, SSL_CTX_set_alpn_protos returns 0 on success.
    if (!tc->alpnWire_.empty() &&
        SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(tc->alpnWire_.data()),
                                static_cast<unsigned>(tc->alpnWire_.size())) != 0) {
      return base::Fail(base::Errorf("transport: set TLS application protocol: {}", opensslError()));
    }
  }
  // Chain verification first, in full; the policy hook (pins) only after it
  // has succeeded, so a pin match can never excuse a chain error.
  SSL_CTX_set_cert_verify_callback(ctx, &TLSContext::verifyCertificate, tc.get());
  // Must come after the loading above, as it visits only the certificates the context holds by
  // now.
  settleCertificateExtensions(ctx);
  return tc;
}

// OpenSSL works out a certificate's extensions (its key identifiers, its
// usage) the first time a verification looks at them: it writes them under
// the certificate's own lock, while a verification on another thread reads
// them without it. Every handshake of a context shares its certificates, on
// whichever network thread runs it, so they are worked out here, once, before
// the first handshake.
void TLSContext::settleCertificateExtensions(SSL_CTX* ctx) {
  // The flags are thrown away: the call is made because it has OpenSSL work out and store the
  // extensions.
  if (X509* own = SSL_CTX_get0_certificate(ctx); own != nullptr) (void)X509_get_extension_flags(own);
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1 && chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) (void)X509_get_extension_flags(sk_X509_value(chain, i));
  }
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    // A store can hold revocation lists as well, for which this returns null.
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr) {
      (void)X509_get_extension_flags(cert);
    }
  }
}

// Replaces OpenSSL's own verification step, so it has to call X509_verify_cert itself. A result of
// 1 lets the handshake go on. If the chain is good but the hook refuses, say over a pin, the
// hook's error goes into the HandshakeState, the store is marked with an application error, and 0
// ends the handshake.
int TLSContext::verifyCertificate(X509_STORE_CTX* store, void* arg) {
  const auto* tc = static_cast<const TLSContext*>(arg);
  int ok = X509_verify_cert(store);
  if (ok <= 0 || !tc->config_.VerifyConnection) return ok;

  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The way from the verification back to its handshake: store, SSL object, attached state. The
  // cause cannot be kept in the TLSContext, which concurrent handshakes share. Without an attached
  // state a refusal still holds, but its cause is lost.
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
    // The caller is OpenSSL's C code, through which an exception must not unwind, so it becomes a
    // refusal.
    return refuse(base::Errorf("transport: verify peer: {}", e.what()));
  }
  return 1;
}

// The client's order decides, because its list is the outer loop. For the bytes 2 "h2" 3 "foo",
// `i` goes from 0 to 3 and then to 7, the end. OpenSSL calls this only if the client sent the
// extension; CheckNegotiated deals with a client that sent none.
int TLSContext::selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                               unsigned int inlen, void* arg) {
  const auto* tc = static_cast<const TLSContext*>(arg);
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    // An entry that claims more bytes than remain ends the search, so nothing is read past
    // `inlen`.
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

// Has to be called before the handshake starts, or the verification finds no state. Only the
// pointer is stored; ownership stays with the caller.
void TLSContext::Attach(SSL* ssl, HandshakeState* state) { SSL_set_ex_data(ssl, handshakeStateIndex(), state); }

base::Result<void> TLSContext::CheckNegotiated(SSL* ssl) const {
  // A client, or a server with no protocols configured, has nothing to check here.
  if (!server_ || config_.NextProtos.empty()) return {};
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  // `p` is null if no protocol was agreed on, as with a client that sent no list. The name has no
  // terminating zero, hence the comparison by length.
  if (p == nullptr || std::string_view(reinterpret_cast<const char*>(p), len) != config_.NextProtos.front()) {
    return base::Fail(base::Errorf("tls: client offered no application protocol {}", base::Quote(config_.NextProtos.front())));
  }
  return {};
}

}  // namespace korvane::transport
