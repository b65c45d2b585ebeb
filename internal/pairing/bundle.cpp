/*
 * Creates and checks the signed text bundle that lets another node pair with a hub. Creation
 * validates the caller's inputs first, then draws fresh random values, derives a server name from
 * the token, issues a short-lived self-signed certificate for that name, and signs the finished
 * claims into an envelope that becomes prefixed base64url text. Validation goes the other way: it
 * recomputes each derived value from the claims and refuses the bundle when one differs. The two
 * sides share the normalizing, hashing and naming helpers, so a change to one of those changes
 * both what is issued and what is accepted. The JSON writer and reader must likewise agree on
 * member names, because the strict reader refuses members it does not know.
 */
#include "internal/pairing/bundle.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/pairing/json_fields.hpp"
#include "internal/base/big_endian.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/ip_address.hpp"
#include "internal/identity/openssl_error.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/server_name.hpp"

namespace korvane::pairing {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kPairCertificateCommonName = "Korvane temporary pairing";
// Hashed in front of the token ID to derive the certificate's serial number, so changing it
// changes the serial issued for a given token.
constexpr std::string_view kPairCertificateSerialLabel = "korvane-pair-certificate";
// NormalizeFeatures refuses a name that is not in this list, both when a bundle is created and
// when one is validated, so a new scope has to be added here before it can be used.
constexpr std::array<std::string_view, 5> kKnownScopes = {kScopeTCPForward, kScopeUDPForward, kScopeFullPort,
                                                          kScopeL3, kScopeSmartAuto};


base::Error err(std::string_view text) { return base::Error(std::string(text)); }

// Turns a certificate time into Unix seconds. The null test comes first because ASN1_TIME_to_tm
// reads a null pointer as the current time, which would make a missing date look like a real one.
// timegm takes the fields as UTC; mktime would shift them by the local time zone.
std::optional<std::int64_t> asn1Unix(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Accepts exactly 64 lowercase hex digits, the form of a SHA-256 digest in text. Uppercase is
// refused, so a digest has a single accepted spelling.
bool isHex64Lower(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads one member into a record field, the types checked; unknown members
// are refused only by the strict reader.
struct ClaimsReader {
  base::StrictObject obj;

  base::Result<void> text(std::string_view key, std::string& out) { return TakeText(obj, key, out); }
  // An absent member leaves out as it was, so the field keeps the default it had in BundleClaims.
  // Only a failed read is an error here; Validate judges the value itself.
  base::Result<void> integer(std::string_view key, std::int64_t& out) {
    auto v = obj.TakeInt(key, INT64_MIN, INT64_MAX, "int64");
    if (!v) return base::Fail(v.error());
    if (*v) out = **v;
    return {};
  }
};

// Fills the claims member by member and stops at the first one that cannot be read. It checks
// shape only: contents and the bindings between fields are left to Validate. With strict false the
// sole difference is that the final check for unknown members is skipped, so a bundle with
// additional members can still be read.
base::Result<BundleClaims> readClaims(const nlohmann::ordered_json& v, bool strict) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  ClaimsReader r{std::move(*obj)};
  BundleClaims c;
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"token_id", &c.TokenID},
           {"secret", &c.Secret},
           {"iran_endpoint", &c.IranEndpoint},
           {"hub_public_key", &c.HubPublicKey},
           {"hub_key_hash", &c.HubKeyHash},
           {"tls_server_name", &c.TLSServerName},
           {"tls_certificate", &c.TLSCertificate},
           {"carrier_server_name", &c.CarrierServerName},
           {"hub_carrier_certificate", &c.HubCarrierCertificate},
           {"hub_carrier_certificate_hash", &c.HubCarrierCertificateHash},
           {"forwarding_policy_hash", &c.ForwardingPolicyHash},
           {"nonce", &c.Nonce}}) {
    if (auto s = r.text(key, *field); !s) return base::Fail(s.error());
  }
  auto policy = r.obj.TakeRaw("forwarding_policy");
  if (!policy) return base::Fail(policy.error());
  // A missing policy and an explicit null are treated alike: the default-constructed policy stays
  // in place.
  if (*policy && !(*policy)->is_null()) {
    auto p = pairing::ForwardingPolicy::ReadJSON(**policy);
    if (!p) return base::Fail(p.error());
    c.ForwardingPolicy = std::move(*p);
  }
  if (auto s = TakeTextList(r.obj, "features", c.Features); !s) return base::Fail(s.error());
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::int64_t*>>{
           {"iat", &c.IssuedAt}, {"exp", &c.ExpiresAt}, {"max_attempts", &c.MaxAttempts}}) {
    if (auto s = r.integer(key, *field); !s) return base::Fail(s.error());
  }
  if (strict) {
    // Has to run after all the reads above, since a member that has not been taken by then counts
    // as unknown. A new claim therefore needs its own read before this point.
    if (auto s = r.obj.Finish(); !s) return base::Fail(s.error());
  }
  return c;
}

// Signature under its own key, a CA whose key usage (where present) allows
// certificate signing, and valid for the server name.
bool selfSignedFor(X509* cert, std::string_view serverName) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // Verifying the certificate with its own public key proves that it is self-signed. X509_verify
  // checks the signature alone, not the dates, so Validate compares the end date separately.
  if (key == nullptr || X509_verify(cert, key) != 1) return false;
  if (X509_check_ca(cert) < 1) return false;
  // Key usage is an optional extension. When it is absent it sets no limit; when it is present it
  // must include certificate signing.
  if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN) == 0) {
    return false;
  }
  // X509_check_host returns 1 for a match, 0 for a mismatch and a negative value on an internal
  // error, so only an exact 1 may count as success.
  return X509_check_host(cert, serverName.data(), serverName.size(), 0, nullptr) == 1;
}

// Gives the key hash in the form used by HubKeyHash, so that Validate can compare the two
// directly. The result is empty when no Ed25519 key can be read from the certificate.
std::optional<std::string> ed25519KeyHash(X509* cert) {
  auto key = CertificateEd25519Key(cert);
  if (!key) return std::nullopt;
  return identity::PublicKeyHash(*key);
}

// Builds an extension from OpenSSL's configuration text and appends it. The certificate serves as
// both issuer and subject in the context, which suits a self-signed one. The public key must
// already be set, because the value "hash" for the subject key identifier is computed from it.
base::Result<void> addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return base::Fail(identity::OpenSSLError("certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
  // succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(identity::OpenSSLError("add certificate extension"));
  return {};
}

}  // namespace

std::int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Accepts 8 to 128 characters from the base64url alphabet, without padding.
bool ValidTokenID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Spreads the 64 hex digits of the token's SHA-256 over two labels of 32, because a DNS label may
// hold at most 63 characters. Validate calls this again to check the name in a bundle, so the
// layout must stay in step with DigestFromPairServerName.
std::string PairTLSServerName(std::string_view tokenID) {
  std::string digest = base::Sha256Hex(tokenID);
  return digest.substr(0, 32) + "." + digest.substr(32) + std::string(kPairServerNameSuffix);
}

// Reverses PairTLSServerName as far as the digest; the token ID itself cannot be recovered from
// the name. The part before the suffix must be 65 characters, 32 digits, a dot and 32 digits,
// hence the dot at index 32 and the second half starting at 33. The match is case-sensitive.
std::optional<std::string> DigestFromPairServerName(std::string_view name) {
  if (name.size() <= kPairServerNameSuffix.size() || !name.ends_with(kPairServerNameSuffix)) return std::nullopt;
  std::string_view labels = name.substr(0, name.size() - kPairServerNameSuffix.size());
  if (labels.size() != 65 || labels[32] != '.') return std::nullopt;
  std::string digest = std::string(labels.substr(0, 32)) + std::string(labels.substr(33));
  if (!isHex64Lower(digest)) return std::nullopt;
  return digest;
}

base::Result<std::string> RandomText(std::size_t byteCount) {
  auto bytes = base::RandomBytes(byteCount);
  if (!bytes) return base::Fail(bytes.error());
  std::string text = base::EncodeBase64URL(*bytes);
  // Clears the raw bytes once they are encoded. The returned text still carries the same secret,
  // so wiping that falls to the caller.
  base::Wipe(*bytes);
  return text;
}

// Checks the form of the endpoint without resolving it, so a host name passes if its length,
// characters and port are acceptable. Only IP literals get the address checks at the end.
base::Result<void> ValidateEndpoint(std::string_view endpoint) {
  auto split = base::SplitHostPort(endpoint);
  if (!split) return base::Fail(base::Wrapf(split.error(), "iran endpoint must be an explicit host:port: {}",
                                            split.error().Message()));
  const auto& [host, port] = *split;
  if (host.empty() || port.empty()) return base::Fail(err("iran endpoint must be an explicit host:port"));
  if (host.size() > 253 || host.find_first_of(" \t\r\n") != std::string::npos) {
    return base::Fail(err("iran endpoint host is invalid"));
  }
  if (!base::IsCanonicalPort(port)) return base::Fail(err("iran endpoint port must be a canonical numeric port"));
  std::string_view bare = host;
  bare = bare.substr(0, bare.find('%'));
  if (bare.ends_with('.')) bare.remove_suffix(1);
  if (auto ip = ParseIPLiteral(bare); ip && (ip->IsUnspecified() || ip->IsMulticast())) {
    return base::Fail(err("iran endpoint cannot be unspecified or multicast"));
  }
  return {};
}

// Returns the features in sorted order, which is the canonical form that Validate demands. An
// unknown name, a duplicate and an empty list are each refused rather than repaired.
base::Result<std::vector<std::string>> NormalizeFeatures(const std::vector<std::string>& features) {
  std::vector<std::string> sorted = features;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (std::find(kKnownScopes.begin(), kKnownScopes.end(), sorted[i]) == kKnownScopes.end()) {
      return base::Fail(base::Errorf("pair bundle feature {} is unsupported", base::Quote(sorted[i])));
    }
    // Sorting has put equal names next to each other, so comparing with the previous entry finds
    // every duplicate.
    if (i > 0 && sorted[i] == sorted[i - 1]) return base::Fail(err("pair bundle feature list contains duplicates"));
  }
  if (sorted.empty()) return base::Fail(err("pair bundle requires one or more supported features"));
  return sorted;
}

// Returns the one name the certificate is issued for, or an empty string when there is no single
// answer: no alternative names, several of them, or a DNS name together with an address. Entries
// of other types are ignored. Callers must treat the empty string as no name.
std::string CertificateServerName(X509* cert) {
  std::unique_ptr<GENERAL_NAMES, identity::GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return "";
  std::vector<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      // The data is taken with its explicit length, since an ASN.1 string need not end at a NUL
      // byte.
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
      int len = ASN1_STRING_length(n->d.iPAddress);
      char buf[64] = {};
      if (len == 4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
      } else if (len == 16) {
        // Canonical IPv6 text through the carrier server-name rules.
        std::string raw;
        // Joins the 16 bytes as eight hex groups without leading zeros, so the bytes 0d b8 become
        // "db8". If the validator below refuses the result, this uncompressed text is used as it
        // is.
        for (int k = 0; k < 16; k += 2) {
          if (k) raw += ':';
          raw += fmt::format("{:x}", base::LoadBE16(d + k));
        }
        auto canon = ValidateCarrierServerName(raw);
        std::snprintf(buf, sizeof buf, "%s", canon ? canon->c_str() : raw.c_str());
      }
      // An address that is neither 4 nor 16 bytes long leaves buf empty. The empty entry still
      // counts, so a DNS name beside it does not pass as the only name.
      ips.emplace_back(buf);
    }
  }
  if (ips.size() == 1 && dns.empty()) return ips[0];
  if (dns.size() == 1 && ips.empty()) {
    // Lowercases the name and drops one trailing dot, so "Hub.Example." and "hub.example" give the
    // same text for the exact comparison in Validate.
    std::string name = base::ToLowerASCII(dns[0]);
    if (name.ends_with('.')) name.pop_back();
    return name;
  }
  return "";
}

std::optional<std::int64_t> CertificateNotAfter(X509* cert) { return asn1Unix(X509_get0_notAfter(cert)); }

credential::Signer BundleSigner(const identity::NodeIdentity& hub) {
  // The identity is captured by copy, so the signer does not depend on the lifetime of the
  // caller's object.
  return [hub](base::ByteView input) -> base::Result<base::Bytes> {
    identity::Signature sig = hub.Sign(input);
    return base::Bytes(sig.begin(), sig.end());
  };
}

// Issues the certificate for one token, signed with the hub's own key, and returns it in DER form.
// The order matters: the public key goes in before the extensions, and the signature comes last
// because it covers everything set before it.
base::Result<base::Bytes> CreatePairCertificate(const identity::NodeIdentity& hub, std::string_view tokenID,
                                                std::string_view serverName, std::chrono::nanoseconds ttl,
                                                Clock::time_point now) {
  identity::X509Ptr cert(X509_new());
  if (!cert) return base::Fail(identity::OpenSSLError("new certificate"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::Fail(identity::OpenSSLError("set version"));

  // The serial is derived from the token, so the same token gives the same serial. The NUL byte
  // marks where the label ends and the token begins.
  std::string serialInput(kPairCertificateSerialLabel);
  serialInput.push_back('\0');
  serialInput.append(tokenID);
  base::Sha256Digest digest = base::Sha256(base::AsBytes(serialInput));
  // X.509 wants a positive serial of at most 20 octets. Clearing the top bit keeps the DER integer
  // from needing an extra leading zero byte, so the first 20 bytes of the digest fit. A result of
  // zero is replaced by one below.
  digest[0] &= 0x7f;
  std::unique_ptr<BIGNUM, identity::BignumFree> serial(BN_bin2bn(digest.data(), 20, nullptr));
  if (serial && BN_is_zero(serial.get())) BN_one(serial.get());
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::Fail(identity::OpenSSLError("set serial number"));
  }

  std::unique_ptr<X509_NAME, identity::X509NameFree> name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kPairCertificateCommonName.data()),
                                 static_cast<int>(kPairCertificateCommonName.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return base::Fail(identity::OpenSSLError("set certificate name"));
  }

  // Widens the validity by a minute at both ends. With now at 1000 and a ttl of 600 s, the
  // certificate runs from 940 to 1660 while the bundle expires at 1600. This tolerates small clock
  // differences and meets Validate's rule that the certificate must outlast the bundle.
  std::int64_t start = UnixSeconds(now) - 60;
  std::int64_t end = UnixSeconds(now + std::chrono::duration_cast<Clock::duration>(ttl)) + 60;
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(start)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(end)) == nullptr) {
    return base::Fail(identity::OpenSSLError("set validity"));
  }
  identity::NodeSigner signer = hub.Signer();
  if (X509_set_pubkey(cert.get(), signer.Key()) != 1) return base::Fail(identity::OpenSSLError("set public key"));

  // OpenSSL parses this value as a comma-separated list, so serverName has to be a single plain
  // DNS name, as PairTLSServerName produces. The string must outlive the loop, which holds only a
  // pointer to it.
  std::string san = "DNS:" + std::string(serverName);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_subject_alt_name, san.c_str()}}) {
    if (auto s = addExtension(cert.get(), nid, value); !s) return base::Fail(s.error());
  }
  // The digest argument is null because Ed25519 does its own hashing, and OpenSSL refuses a
  // separate digest for it.
  if (X509_sign(cert.get(), signer.Key(), nullptr) <= 0) return base::Fail(identity::OpenSSLError("sign certificate"));
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return base::Fail(identity::OpenSSLError("encode certificate"));
  base::Bytes der(static_cast<std::size_t>(len));
  // The first i2d_X509 call only measured the encoding. This one writes it and moves the pointer
  // it is given past the end, so it gets a copy instead of the buffer's own pointer.
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

std::string EncodeBundleText(std::string_view prefix, std::string_view envelope) {
  return std::string(prefix) + base::EncodeBase64URL(base::AsBytes(envelope));
}

// Writes every member, empty ones included, in a fixed order. The names must match those in
// readClaims; a member added only here would make ReadJSON refuse the bundle.
void BundleClaims::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("token_id").String(TokenID);
  w.Key("secret").String(Secret);
  w.Key("iran_endpoint").String(IranEndpoint);
  w.Key("hub_public_key").String(HubPublicKey);
  w.Key("hub_key_hash").String(HubKeyHash);
  w.Key("tls_server_name").String(TLSServerName);
  w.Key("tls_certificate").String(TLSCertificate);
  w.Key("carrier_server_name").String(CarrierServerName);
  w.Key("hub_carrier_certificate").String(HubCarrierCertificate);
  w.Key("hub_carrier_certificate_hash").String(HubCarrierCertificateHash);
  w.Key("forwarding_policy");
  ForwardingPolicy.WriteJSON(w);
  w.Key("forwarding_policy_hash").String(ForwardingPolicyHash);
  w.Key("nonce").String(Nonce);
  w.Key("features");
  WriteTextList(w, Features);
  w.Key("iat").Int(IssuedAt);
  w.Key("exp").Int(ExpiresAt);
  w.Key("max_attempts").Int(MaxAttempts);
  w.EndObject();
}

base::Result<BundleClaims> BundleClaims::ReadJSON(const nlohmann::ordered_json& v) { return readClaims(v, true); }

base::Result<BundleClaims> BundleClaims::ReadJSONLenient(const nlohmann::ordered_json& v) {
  return readClaims(v, false);
}

void BundleClaims::WipeSecret() {
  // Overwrites the characters before clearing, since clear alone resets the length and leaves the
  // old bytes in the buffer.
  base::Wipe(Secret);
  Secret.clear();
}

// Checks the claims on their own terms and against nowTime, returning the first failure. Later
// checks rely on earlier ones: the decoded hub key, for example, is tied to its hash before the
// carrier certificate is checked against it. The envelope's signature is not examined here.
base::Result<void> BundleClaims::Validate(Clock::time_point nowTime) const {
  for (const std::string* f : {&TokenID, &Secret, &Nonce, &HubKeyHash, &TLSServerName, &TLSCertificate,
                               &CarrierServerName, &HubCarrierCertificate, &HubCarrierCertificateHash,
                               &ForwardingPolicyHash}) {
    // The endpoint and the hub public key are not in this list; their own checks below refuse them
    // when empty.
    if (f->empty()) return base::Fail(err("pair bundle is incomplete"));
  }
  {
    auto secret = base::DecodeBase64URL(Secret);
    bool enough = secret && secret->size() >= 16;
    // The decoded copy is wiped before the result is acted on, so it is cleared on both the
    // accepting and the refusing path.
    if (secret) base::Wipe(*secret);
    if (!enough) return base::Fail(err("pair bundle secret has insufficient entropy"));
  }
  if (MaxAttempts < 1 || MaxAttempts > kBundleMaxAttempts) return base::Fail(err("pair bundle attempt limit is invalid"));
  // Compared without subtracting: a hostile iat or exp near the ends of the
  // 64-bit range must be refused, not overflow.
  if (IssuedAt >= ExpiresAt || static_cast<std::uint64_t>(ExpiresAt) - static_cast<std::uint64_t>(IssuedAt) > 600) {
    // Once iat is known to be below exp, the unsigned difference is the true distance for any pair
    // of values. An iat of 1000 with an exp of 1600 gives 600 and passes; an exp of 1601 is
    // refused.
    return base::Fail(err("pair bundle lifetime is invalid"));
  }
  std::int64_t now = UnixSeconds(nowTime);
  // A bundle is still valid in the second it expires, and the skew allowance applies only to an
  // issue time in the future. The first comparison on iat keeps the subtraction after it from
  // overflowing.
  if (now > ExpiresAt || (IssuedAt > kBundleClockSkewSeconds + INT64_MIN && now < IssuedAt - kBundleClockSkewSeconds)) {
    return base::Fail(err("pair bundle is expired or clock skew is too large"));
  }
  if (auto s = ValidateEndpoint(IranEndpoint); !s) return base::Fail(s.error());
  auto canonical = NormalizeFeatures(Features);
  if (!canonical || canonical->size() != Features.size()) return base::Fail(err("pair bundle feature list is invalid"));
  // NormalizeFeatures sorts a copy, so a difference here means the bundle listed its features in
  // another order.
  if (*canonical != Features) return base::Fail(err("pair bundle feature list is not canonical"));
  if (auto s = ValidateForwardingPolicy(ForwardingPolicy); !s) {
    return base::Fail(base::Wrapf(s.error(), "pair bundle forwarding policy is invalid: {}", s.error().Message()));
  }
  auto policyHash = pairing::ForwardingPolicyHash(ForwardingPolicy);
  if (!policyHash || !base::ConstantTimeEqual(*policyHash, ForwardingPolicyHash)) {
    return base::Fail(err("pair bundle forwarding policy hash is invalid"));
  }
  auto required = ForwardingPolicyFeatures(ForwardingPolicy);
  if (!required) return base::Fail(required.error());
  // Each feature the policy needs must be listed. Features beyond those are allowed.
  for (const auto& name : *required) {
    if (std::find(Features.begin(), Features.end(), name) == Features.end()) {
      return base::Fail(err("pair bundle feature scope omits its forwarding policy"));
    }
  }
  auto hubKey = base::DecodeBase64URL(HubPublicKey);
  if (!hubKey || hubKey->size() != identity::kPublicKeySize ||
      !base::ConstantTimeEqual(identity::PublicKeyHash(*hubKey), HubKeyHash)) {
    return base::Fail(err("pair bundle hub key binding is invalid"));
  }
  // Ties the name to the token: a bundle with another token's server name fails here.
  if (TLSServerName != PairTLSServerName(TokenID)) {
    return base::Fail(err("pair bundle TLS server name binding is invalid"));
  }
  auto tlsDER = base::DecodeBase64URL(TLSCertificate);
  if (!tlsDER || tlsDER->empty() || tlsDER->size() > kMaxCertificateDER) {
    return base::Fail(err("pair bundle TLS certificate encoding is invalid"));
  }
  Certificate tlsCert = ParseCertificateDER(*tlsDER);
  if (!tlsCert || !selfSignedFor(tlsCert.get(), TLSServerName)) {
    // Failed parsing or verification can leave entries in the thread's OpenSSL error queue, where
    // a later, unrelated call could report them as its own.
    identity::ClearOpenSSLErrors();
    return base::Fail(err("pair bundle TLS certificate is invalid"));
  }
  auto tlsKeyHash = ed25519KeyHash(tlsCert.get());
  auto tlsEnd = CertificateNotAfter(tlsCert.get());
  // The certificate must carry the hub's own key and end strictly after the bundle does, so an end
  // equal to exp is refused.
  if (!tlsKeyHash || !base::ConstantTimeEqual(*tlsKeyHash, HubKeyHash) || !tlsEnd || *tlsEnd <= ExpiresAt) {
    return base::Fail(err("pair bundle TLS certificate key or lifetime binding is invalid"));
  }
  auto carrierDER = base::DecodeBase64URL(HubCarrierCertificate);
  if (!carrierDER) return base::Fail(err("pair bundle Hub carrier certificate encoding is invalid"));
  auto serverName = ValidateCarrierServerName(CarrierServerName);
  // The name is accepted only if the validator returns it unchanged, which rules out other
  // spellings of the same name.
  if (!serverName || *serverName != CarrierServerName) return base::Fail(err("pair bundle carrier server name is invalid"));
  auto carrier = ValidateHubCarrierCertificateForServerName(*carrierDER, *hubKey, CarrierServerName, nowTime);
  if (!carrier) {
    return base::Fail(
        base::Wrapf(carrier.error(), "pair bundle Hub carrier certificate is invalid: {}", carrier.error().Message()));
  }
  auto carrierHash = CertificateHash(*carrierDER);
  auto carrierEnd = CertificateNotAfter(carrier->get());
  // CarrierServerName was found non-empty at the start, so the empty string that
  // CertificateServerName returns for an ambiguous certificate can never match it.
  if (!carrierHash || !base::ConstantTimeEqual(*carrierHash, HubCarrierCertificateHash) ||
      CertificateServerName(carrier->get()) != CarrierServerName || !carrierEnd || *carrierEnd <= ExpiresAt) {
    return base::Fail(err("pair bundle Hub carrier certificate binding is invalid"));
  }
  return {};
}

// Builds the claims so that they meet the rules in Validate, using the same helpers. The hub
// pointer is only used during the call. All input checks that need no certificate come before any
// random value is drawn.
base::Result<CreatedBundle> CreateBundleWithCarrierServerName(const identity::NodeIdentity* hub,
                                                              std::string_view iranEndpoint,
                                                              std::string_view carrierServerName,
                                                              const std::vector<std::string>& features,
                                                              std::chrono::nanoseconds ttl,
                                                              const pairing::ForwardingPolicy& policy,
                                                              base::ByteView hubCarrierDER, Clock::time_point now) {
  if (hub == nullptr) return base::Fail(err("hub identity is required"));
  if (ttl < std::chrono::nanoseconds(1) || ttl > kMaxBundleTTL) {
    return base::Fail(err("pair bundle TTL must be positive and at most 10 minutes"));
  }
  if (auto s = ValidateEndpoint(iranEndpoint); !s) return base::Fail(s.error());
  auto serverName = ValidateCarrierServerName(carrierServerName);
  if (!serverName || *serverName != carrierServerName) {
    return base::Fail(err("pair bundle carrier server name is not canonical"));
  }
  auto scopes = NormalizeFeatures(features);
  if (!scopes) return base::Fail(scopes.error());
  auto canonicalPolicy = NormalizeForwardingPolicy(policy);
  if (!canonicalPolicy) return base::Fail(canonicalPolicy.error());
  auto required = ForwardingPolicyFeatures(*canonicalPolicy);
  if (!required) return base::Fail(required.error());
  for (const auto& name : *required) {
    if (std::find(scopes->begin(), scopes->end(), name) == scopes->end()) {
      return base::Fail(base::Errorf("pair bundle features omit forwarding policy scope {}", base::Quote(name)));
    }
  }
  // Hashes the normalized policy, the same form that is stored in the claims, so that recomputing
  // the hash from the bundle gives the same value.
  auto policyHash = pairing::ForwardingPolicyHash(*canonicalPolicy);
  if (!policyHash) return base::Fail(policyHash.error());

  BundleClaims c;
  auto tokenID = RandomText(16);
  if (!tokenID) return base::Fail(tokenID.error());
  auto secret = RandomText(32);
  if (!secret) return base::Fail(secret.error());
  auto nonce = RandomText(16);
  if (!nonce) return base::Fail(nonce.error());
  c.TokenID = std::move(*tokenID);
  c.Secret = std::move(*secret);
  c.Nonce = std::move(*nonce);

  // The token ID must be final by now: both the server name and the certificate's serial are
  // derived from it.
  c.TLSServerName = PairTLSServerName(c.TokenID);
  auto pairCert = CreatePairCertificate(*hub, c.TokenID, c.TLSServerName, ttl, now);
  if (!pairCert) {
    return base::Fail(
        base::Wrapf(pairCert.error(), "create temporary pairing certificate: {}", pairCert.error().Message()));
  }
  identity::PublicKey hubKey = hub->Public();
  auto carrier = ValidateHubCarrierCertificateForServerName(hubCarrierDER, hubKey, carrierServerName, now);
  if (!carrier) return base::Fail(carrier.error());
  auto carrierHash = CertificateHash(hubCarrierDER);
  if (!carrierHash) return base::Fail(carrierHash.error());
  auto carrierEnd = CertificateNotAfter(carrier->get());
  std::int64_t bundleEnd = UnixSeconds(now + std::chrono::duration_cast<Clock::duration>(ttl));
  // The certificate's end is in whole seconds; the bundle's end may carry a
  // fraction, so "strictly after" compares the exact instants.
  auto bundleEndExact = now + std::chrono::duration_cast<Clock::duration>(ttl);
  // With now at 1000.5 and a ttl of 600 s, exp is 1600 and the exact end is 1600.5. A carrier
  // certificate ending at 1600 is refused, and one ending at 1601 is accepted.
  if (!carrierEnd || Clock::time_point(std::chrono::seconds(*carrierEnd)) <= bundleEndExact) {
    return base::Fail(err("pair bundle Hub carrier certificate expires before the bundle"));
  }

  c.IranEndpoint = std::string(iranEndpoint);
  c.HubPublicKey = base::EncodeBase64URL(hubKey);
  c.HubKeyHash = hub->PublicHash();
  c.TLSCertificate = base::EncodeBase64URL(*pairCert);
  c.CarrierServerName = std::string(carrierServerName);
  c.HubCarrierCertificate = base::EncodeBase64URL(hubCarrierDER);
  c.HubCarrierCertificateHash = std::move(*carrierHash);
  c.ForwardingPolicy = std::move(*canonicalPolicy);
  c.ForwardingPolicyHash = std::move(*policyHash);
  c.Features = std::move(*scopes);
  c.IssuedAt = UnixSeconds(now);
  c.ExpiresAt = bundleEnd;
  c.MaxAttempts = kBundleMaxAttempts;

  // The claims have to be complete before this call, because a field changed afterwards would no
  // longer match what was signed.
  auto envelope = credential::SignWith(c.HubKeyHash, credential::kDomainPairBundle, c, BundleSigner(*hub));
  if (!envelope) return base::Fail(envelope.error());
  std::string text = EncodeBundleText(kPairBundlePrefix, *envelope);
  // The limit applies to the final text, prefix included. Base64 turns every 3 bytes into 4
  // characters, so the envelope itself has to be about a quarter smaller.
  if (text.size() > kMaxBundleText) return base::Fail(err("pair bundle exceeds the encoded size limit"));
  // The result holds the secret twice, inside the encoded text and in the claims, so WipeSecret on
  // the claims does not clear the text.
  return CreatedBundle{std::move(text), std::move(c)};
}

}  // namespace korvane::pairing
