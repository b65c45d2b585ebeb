// Test helper: the first flight of a TLS 1.3 client (one record holding a
// whole ClientHello) for a server name and an application protocol, made by
// OpenSSL without any credential, as anyone could send it.
#pragma once

#include <string>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace korvane::base::testing {

inline std::string ClientHelloFor(const std::string& serverName, const std::string& alpn) {
  std::string out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* sent = BIO_new(BIO_s_mem());
  if (ssl != nullptr && in != nullptr && sent != nullptr) {
    SSL_set_bio(ssl, in, sent);
    in = sent = nullptr;  // owned by `ssl` now
    const std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
    SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);  // wants the server's answer
    char* data = nullptr;
    const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
    if (n > 0) out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(in);
  BIO_free(sent);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

}  // namespace korvane::base::testing
