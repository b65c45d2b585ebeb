/*
 * Loads certificate, private key and CA material into GnuTLS credentials once, then builds QUIC
 * sessions that share them. The context is made first; each session then ties itself to a
 * per-connection state through the GnuTLS session pointer, and the verification callback finds the
 * context and the expected name again through that pointer. The callback writes its reason for
 * refusing into the same state, since GnuTLS itself gets only an error code. Context and state
 * must both outlive the session, which holds plain pointers to them.
 */
#include "internal/transport/quic_tls.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "internal/base/crypto.hpp"
#include "internal/base/ip_address.hpp"
#include "internal/transport/http_host.hpp"
#include "internal/transport/tls_engine.hpp"

namespace korvane::transport {

namespace {

// TLS 1.3 alone, AEAD ciphers QUIC defines, and no middlebox compatibility
// mode (QUIC forbids its ChangeCipherSpec).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";
constexpr std::size_t kMaterialLimit = 2 * 1024 * 1024;

// Reads a whole file into memory. An empty file gives an empty string, not an error, so callers
// find missing content when they parse it.
base::Result<std::string> readMaterial(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("transport: read {} {}: cannot open", what, path));
  std::string text;
  text.reserve(4096);
  char buf[4096];
  // The last, short read sets the stream's fail state but still delivers bytes, hence the gcount
  // test. A 5000-byte file gives 4096, then 904, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked after each append, so the text passes the limit by at most one buffer before it is
    // wiped and refused. Exactly 2 MiB is still accepted.
    if (text.size() > kMaterialLimit) {
      base::Wipe(text);
      return base::Fail(base::Errorf("transport: {} {} is too large", what, path));
    }
  }
  return text;
}

std::string gnutlsError(int rc) { return gnutls_strerror(rc); }

// Owns imported certificates until the end of the scope, so an early return halfway through a
// chain still frees those already added.
struct crtList {
  std::vector<gnutls_x509_crt_t> crts;
  ~crtList() {
    for (auto c : crts) gnutls_x509_crt_deinit(c);
  }
  base::Result<void> add(const base::Bytes& der) {
    gnutls_x509_crt_t crt = nullptr;
    if (int rc = gnutls_x509_crt_init(&crt); rc < 0) return base::Fail(base::Error(gnutlsError(rc)));
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (int rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER); rc < 0) {
      // The handle isn't in the vector yet, so the destructor wouldn't free it.
      gnutls_x509_crt_deinit(crt);
      return base::Fail(base::Error(gnutlsError(rc)));
    }
    crts.push_back(crt);
    return {};
  }
};

// The session pointer holds the address of `ref`. The cast back to the whole state works because
// `ref` is its first member and so has the same address; another member placed before it would
// break this.
quicTLSState* stateOf(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref == nullptr ? nullptr : reinterpret_cast<quicTLSState*>(ref);
}

}  // namespace

QUICTLSContext::~QUICTLSContext() {
  // Either handle can be null here, because New drops a half-built context when one of its steps
  // fails.
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
}

base::Result<std::shared_ptr<QUICTLSContext>> QUICTLSContext::New(const TLSConfig& prepared, bool server) {
  std::shared_ptr<QUICTLSContext> tc(new QUICTLSContext(prepared, server));
  // The stored configuration loses its inline key, so Config() doesn't expose it. The loading
  // below therefore reads from `prepared`, not from `config_`.
  tc->config_.PrivateKeyPEM.Clear();
  const TLSConfig& c = prepared;

  if (int rc = gnutls_priority_init(&tc->priority_, kPriority, nullptr); rc < 0) {
    return base::Fail(base::Errorf("transport: QUIC TLS priorities: {}", gnutlsError(rc)));
  }
  if (int rc = gnutls_certificate_allocate_credentials(&tc->credentials_); rc < 0) {
    return base::Fail(base::Errorf("transport: QUIC TLS credentials: {}", gnutlsError(rc)));
  }

  if (HasCertificate(c)) {
    std::string certPEM = c.CertificatePEM;
    // Inline PEM wins; the file is read only when the inline text is empty. The key and the CA
    // follow the same rule.
    if (certPEM.empty()) {
      auto text = readMaterial(c.CertificateFile, "certificate");
      if (!text) return base::Fail(base::WrapPrefix("transport: load TLS certificate", text.error()));
      certPEM = std::move(*text);
    }
    auto chain = CertificateChainDER(certPEM);
    if (!chain) return base::Fail(base::WrapPrefix("transport: load TLS certificate", chain.error()));
    SecretText keyPEM = c.PrivateKeyPEM;
    if (keyPEM.empty()) {
      auto text = readMaterial(c.PrivateKeyFile, "private key");
      if (!text) return base::Fail(text.error());
      keyPEM = SecretText(std::move(*text));
    }
    auto keyDER = NodeKeyPKCS8DER(keyPEM.View());
    // Cleared before the conversion result is looked at, so the PEM copy is wiped on failure too.
    keyPEM.Clear();
    if (!keyDER) return base::Fail(keyDER.error());
    crtList crts;
    for (const auto& der : *chain) {
      if (auto r = crts.add(der); !r) {
        base::Wipe(*keyDER);
        return base::Fail(base::WrapPrefix("transport: load TLS certificate", r.error()));
      }
    }
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_datum_t kd{keyDER->data(), static_cast<unsigned>(keyDER->size())};
    int rc = gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    // Wiped before `rc` is tested, which covers success and failure alike. An import error skips
    // the next call and ends in the same message as a key that doesn't match.
    base::Wipe(*keyDER);
    if (rc >= 0) {
      rc = gnutls_certificate_set_x509_key(tc->credentials_, crts.crts.data(), static_cast<int>(crts.crts.size()), key);
    }
    gnutls_x509_privkey_deinit(key);
    if (rc < 0) {
      return base::Fail(base::Errorf("transport: TLS private key does not fit certificate: {}", gnutlsError(rc)));
    }
  }

  std::string caPEM = c.CAPEM;
  if (caPEM.empty() && !c.CAFile.empty()) {
    auto text = readMaterial(c.CAFile, "CA");
    if (!text) return base::Fail(base::WrapPrefix("transport: load TLS CA", text.error()));
    caPEM = std::move(*text);
  }
  // With CA text given, only its certificates are added as trust anchors, and text holding none is
  // an error. Without it, a client falls back to the system store, while a server gets no anchors
  // here, so public CAs don't vouch for its clients.
  if (!caPEM.empty()) {
    auto pool = PoolCertificatesDER(caPEM);
    if (pool.empty()) return base::Fail(base::Error("transport: load TLS CA: no certificates"));
    crtList cas;
    for (const auto& der : pool) {
      if (auto r = cas.add(der); !r) return base::Fail(base::WrapPrefix("transport: load TLS CA", r.error()));
    }
    int rc = gnutls_certificate_set_x509_trust(tc->credentials_, cas.crts.data(), static_cast<int>(cas.crts.size()));
    if (rc < 0) return base::Fail(base::Errorf("transport: load TLS CA: {}", gnutlsError(rc)));
  } else if (!server) {
    gnutls_certificate_set_x509_system_trust(tc->credentials_);
  }
  return tc;
}

base::Result<gnutls_session_t> QUICTLSContext::NewSession(quicTLSState* state) const {
  gnutls_session_t s = nullptr;
  // No tickets: every handshake is a full one, so that certificates and pins
  // are checked every time.
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rc = gnutls_init(&s, flags); rc < 0) {
    return base::Fail(base::Errorf("transport: QUIC TLS session: {}", gnutlsError(rc)));
  }
  // Frees the session before reporting, so after a failed step the caller has nothing to release.
  // Use it only once gnutls_init has succeeded.
  auto fail = [&](std::string_view what, int rc) {
    gnutls_deinit(s);
    return base::Fail(base::Errorf("transport: QUIC TLS session: {}: {}", what, gnutlsError(rc)));
  };
  if (int rc = gnutls_priority_set(s, priority_); rc < 0) return fail("priorities", rc);
  int rc = server_ ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The ngtcp2 helper's failure value isn't a GnuTLS code, so a generic one supplies the text.
  if (rc != 0) return fail("QUIC", GNUTLS_E_INTERNAL_ERROR);
  if (rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials_); rc < 0) return fail("credentials", rc);
  state->context = this;
  // ngtcp2's GnuTLS callbacks expect a pointer to the connection reference, so `ref` is stored
  // rather than the state's own type.
  gnutls_session_set_ptr(s, &state->ref);
  // Only the first configured protocol is offered, and CheckNegotiated compares with the same
  // entry. The list must not be empty.
  const std::string& proto = config_.NextProtos.front();
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(proto.data())),
                      static_cast<unsigned>(proto.size())};
  if (rc = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0) return fail("ALPN", rc);
  if (server_) {
    if (config_.ClientAuthMode == ClientAuth::RequireAndVerify) {
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    }
  } else {
    // SNI carries DNS names, not IP literals. For an address the extension is left out, but
    // verifyPeer still matches the certificate against it.
    if (!isIPLiteral(state->serverName) && !state->serverName.empty()) {
      rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, state->serverName.data(), state->serverName.size());
      if (rc < 0) return fail("server name", rc);
    }
  }
  gnutls_session_set_verify_function(s, &QUICTLSContext::verifyPeer);
  return s;
}

// Runs when the peer's certificate has arrived, on every handshake: the ALPN
// the handshake settled on, then the chain (CA, name or address, key
// purpose), then the policy hook (pins) once the chain has passed, so a pin
// match never excuses a chain error.
int QUICTLSContext::verifyPeer(gnutls_session_t session) {
  quicTLSState* st = stateOf(session);
  // Without a state there is nowhere to record a reason, so this refusal carries only the GnuTLS
  // code.
  if (st == nullptr || st->context == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  const QUICTLSContext& tc = *st->context;
  auto refuse = [&](base::Error err) {
    st->verifyErr = std::move(err);
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  if (auto r = tc.CheckNegotiated(session); !r) return refuse(r.error());

  std::vector<gnutls_typed_vdata_st> data;
  std::optional<base::IPAddress> ip;  // outlives the check below
  if (!tc.server_) {
    const std::string& name = st->serverName;
    ip = base::ParseIP(name);
    if (ip && ip->zone.empty()) {
      // The datum points into `ip` and its length picks the address family: 4 bytes for IPv4, 16
      // for IPv6.
      data.push_back({GNUTLS_DT_IP_ADDRESS, ip->bytes.data(), ip->v4 ? 4u : 16u});
    } else {
      // Size 0 makes GnuTLS read a null-terminated string, hence c_str().
      data.push_back({GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(const_cast<char*>(name.c_str())), 0});
    }
    data.push_back({GNUTLS_DT_KEY_PURPOSE_OID,
                    reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0});
  } else {
    // A client's certificate is checked for purpose and chain but not for a name; telling clients
    // apart is left to the hook.
    data.push_back({GNUTLS_DT_KEY_PURPOSE_OID,
                    reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)), 0});
  }
  unsigned status = 0;
  int rc = gnutls_certificate_verify_peers(session, data.data(), static_cast<unsigned>(data.size()), &status);
  // A negative `rc` means the check couldn't be carried out; a non-zero `status` means it ran and
  // rejected the chain. Both must be tested, since `rc` can be 0 for a bad certificate.
  if (rc < 0) return refuse(base::Errorf("tls: certificate verification failed: {}", gnutlsError(rc)));
  if (status != 0) {
    gnutls_datum_t text{};
    std::string why = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
      why = std::string(reinterpret_cast<const char*>(text.data), text.size);
      gnutls_free(text.data);
    }
    return refuse(base::Errorf("tls: {}", why));
  }
  if (tc.config_.VerifyConnection) {
    unsigned n = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
    base::Bytes leaf;
    // The peer's own certificate comes first in the list. If there is none, the hook receives
    // empty bytes and decides.
    if (peers != nullptr && n > 0) leaf.assign(peers[0].data, peers[0].data + peers[0].size);
    // The callback is called from GnuTLS's C code, which an exception must not unwind through, so
    // a throwing hook becomes a refusal.
    try {
      if (auto r = tc.config_.VerifyConnection(leaf); !r) return refuse(r.error());
    } catch (const std::exception& e) {
      return refuse(base::Errorf("transport: verify peer: {}", e.what()));
    }
  }
  return 0;
}

base::Result<void> QUICTLSContext::CheckNegotiated(gnutls_session_t session) const {
  gnutls_datum_t proto{};
  const std::string& want = config_.NextProtos.front();
  // ALPN names come with a length and no terminator, so the comparison uses both pointer and size.
  // Having no selected protocol fails just like a different one.
  if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != want) {
    return base::Fail(base::Errorf("tls: peer offered no application protocol {}", base::Quote(want)));
  }
  if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) {
    return base::Fail(base::Error("tls: protocol version is not TLS 1.3"));
  }
  return {};
}

}  // namespace korvane::transport
