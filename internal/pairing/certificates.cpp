/*
 * Creates, checks and encodes the X.509 certificates of the carrier connection. The hub
 * certificate is a self-signed Ed25519 CA bound to one server name; with the same key the hub
 * issues client certificates, each bound to an edge key and a pair ID. Both creators fill a
 * Profile, pass it to buildCertificate and run the result through the public validator before
 * returning it, so a change to the profile needs a matching change in the checks. Validators stop
 * at the first failure, and their order decides which message a caller sees. OpenSSL's error queue
 * is the one state shared between calls.
 */
#include "internal/pairing/certificates.hpp"

#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/crypto.hpp"
#include "internal/identity/openssl_error.hpp"
#include "internal/identity/pem.hpp"
#include "internal/pairing/server_name.hpp"

namespace korvane::pairing {

namespace {

using std::chrono::seconds;

const char* const kHubInputInvalid = "pairing: Hub carrier certificate input is invalid";
const char* const kHubInvalid = "pairing: Hub carrier certificate is invalid";
const char* const kHubKeyBinding = "pairing: Hub carrier certificate key binding is invalid";
const char* const kHubTrustUsage = "pairing: Hub carrier certificate trust or usage is invalid";
const char* const kHubEndpointBinding = "pairing: Hub carrier certificate endpoint binding is invalid";
const char* const kHubExtraNames = "pairing: Hub carrier certificate contains extra endpoint names";
const char* const kHubLifetime = "pairing: Hub carrier certificate lifetime is invalid";
// Used where the hub certificate is checked without its server name; usage and lifetime share one
// message there, while the full validator reports them separately.
const char* const kHubTrustUsageLifetime = "pairing: Hub carrier certificate trust, usage, or lifetime is invalid";
const char* const kEdgeInputInvalid = "pairing: Edge carrier certificate input is invalid";
const char* const kEdgeInvalid = "pairing: Edge carrier certificate is invalid";
const char* const kEdgeKeyBinding = "pairing: Edge carrier certificate key binding is invalid";
const char* const kEdgeTrustUsage = "pairing: Edge carrier certificate trust or usage is invalid";
const char* const kEdgePairBinding = "pairing: Edge carrier certificate pair binding is invalid";
const char* const kEdgeLifetime = "pairing: Edge carrier certificate lifetime is invalid";
const char* const kEdgeChain = "pairing: Edge carrier certificate chain is invalid";

// Slack on the total lifetime. Certificates start 300 s before they are issued, so a hub
// certificate spans 3650 days plus 300 s, and the limit of 3650 days plus 600 s leaves 300 s to
// spare.
constexpr std::int64_t kTenMinutes = 10 * 60;

// These deleters tie OpenSSL objects to unique_ptr, so they are released on early returns too.
struct BasicConstraintsFree {
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

std::int64_t unixSeconds(Clock::time_point t) {
  // floor and not a plain cast: half a second before 1970 gives -1, where truncation would give 0.
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

std::optional<std::int64_t> asn1Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters because ASN1_TIME_to_tm fills in the current time for a null pointer.
  // timegm then reads the fields as UTC; mktime would shift them by the local time zone.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

struct Validity {
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
};

// Gives both ends or nothing, so callers never compare against a half-read validity.
std::optional<Validity> validityOf(X509* x) {
  auto nb = asn1Seconds(X509_get0_notBefore(x));
  auto na = asn1Seconds(X509_get0_notAfter(x));
  if (!nb || !na) return std::nullopt;
  return Validity{*nb, *na};
}

// False as well when the certificate holds a key of another type, since no Ed25519 key can then be
// extracted.
bool keyEquals(X509* x, base::ByteView expected) {
  auto key = CertificateEd25519Key(x);
  return key && base::ConstantTimeEqual(base::ByteView(*key), expected);
}

// Extended key usages in the order the certificate lists them; nullopt when
// the extension is absent or unreadable.
std::optional<std::vector<int>> extendedKeyUsages(X509* x) {
  int crit = 0;
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &crit, nullptr)));
  if (!eku) return std::nullopt;
  std::vector<int> out;
  // A usage OpenSSL does not know becomes NID_undef but still takes a place in the list, so the
  // callers' comparison with an exact list refuses it.
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) out.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)));
  return out;
}

bool keyUsageIs(X509* x, std::uint32_t want) {
  // Without this test a missing extension would look like every usage at once, because
  // X509_get_key_usage then returns all bits set.
  if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) == 0) return false;
  // Equality, not a mask: one additional usage bit is enough to refuse.
  return X509_get_key_usage(x) == want;
}

// Basic constraints: nullopt when absent; else {ca, path length or -1}.
std::optional<std::pair<bool, long>> basicConstraints(X509* x, bool& unreadable) {
  int crit = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr)));
  // OpenSSL sets crit to -1 when the extension is absent. A null result with another value means
  // that it occurs more than once or does not decode, and callers must be able to tell that from
  // absence.
  unreadable = !bc && crit != -1;
  if (!bc) return std::nullopt;
  // -1 keeps "no limit given" apart from a real limit of 0, which the hub check insists on.
  long pathLen = bc->pathlen != nullptr ? ASN1_INTEGER_get(bc->pathlen) : -1;
  return std::make_pair(bc->ca != 0, pathLen);
}

struct AltNames {
  std::vector<std::string> dns, uri, email;
  std::vector<std::string> ips;  // raw address bytes
};

// An absent extension gives empty lists, while a repeated or undecodable one gives nullopt.
// Callers refuse nullopt outright and judge empty lists by their own rules.
std::optional<AltNames> altNames(X509* x) {
  int crit = 0;
  std::unique_ptr<GENERAL_NAMES, identity::GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &crit, nullptr)));
  AltNames out;
  if (!names) {
    if (crit == -1) return out;  // no extension: no names
    return std::nullopt;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    auto text = [](const ASN1_STRING* s) {
      // The length is passed explicitly, so a zero byte inside a name stays part of it. Otherwise
      // "a", a zero byte and "b" would compare equal to "a".
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    };
    switch (gn->type) {
      case GEN_DNS: out.dns.push_back(text(gn->d.dNSName)); break;
      case GEN_URI: out.uri.push_back(text(gn->d.uniformResourceIdentifier)); break;
      case GEN_EMAIL: out.email.push_back(text(gn->d.rfc822Name)); break;
      case GEN_IPADD: out.ips.push_back(text(gn->d.iPAddress)); break;
      default: break;
    }
  }
  return out;
}

// The usage and trust checks every hub carrier certificate must pass:
// self-signed Ed25519, a CA for exactly one level, signing only, for server
// and client authentication in that order and nothing else.
bool hubTrustAndUsage(X509* x) {
  if (X509_get_signature_nid(x) != NID_ED25519) return false;
  // Checking the signature against the certificate's own key is what proves it self-signed. A
  // failed check leaves entries in the error queue, which are cleared so that they do not show up
  // in a later, unrelated error.
  if (X509_verify(x, X509_get0_pubkey(x)) != 1) {
    identity::ClearOpenSSLErrors();
    return false;
  }
  bool unreadable = false;
  auto bc = basicConstraints(x, unreadable);
  // Path length 0 lets the hub sign end certificates but no further CA. A CA without a limit
  // reports -1 and is refused too.
  if (!bc || !bc->first || bc->second != 0) return false;
  if (!keyUsageIs(x, KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN)) return false;
  auto eku = extendedKeyUsages(x);
  // Comparing vectors fixes the number and the order of usages, so {client, server} fails as well.
  return eku && *eku == std::vector<int>{NID_server_auth, NID_client_auth};
}

std::int64_t days(std::int64_t n) { return n * 24 * 3600; }

// Hub checks for callers that have no server name to compare. Issuing passes the hub key it will
// sign with; edge validation passes null, and then whichever Ed25519 key the certificate carries
// is accepted.
base::Result<Certificate> hubWithoutEndpoint(base::ByteView der, const base::ByteView* expectedKey,
                                             Clock::time_point now) {
  if (der.empty() || der.size() > kMaxCertificateDER) return base::Fail(base::Error(kHubInputInvalid));
  Certificate cert = ParseCertificateDER(der);
  if (!cert) return base::Fail(base::Error(kHubInvalid));
  if (!CertificateEd25519Key(cert.get()) || (expectedKey != nullptr && !keyEquals(cert.get(), *expectedKey))) {
    return base::Fail(base::Error(kHubKeyBinding));
  }
  auto validity = validityOf(cert.get());
  std::int64_t t = unixSeconds(now);
  // The start may lie up to 300 s ahead of `now`, and more than 30 days must remain: an end
  // exactly 2592000 s from now is refused.
  if (!hubTrustAndUsage(cert.get()) || !validity || validity->notBefore > t + 300 ||
      validity->notAfter <= t + days(30)) {
    return base::Fail(base::Error(kHubTrustUsageLifetime));
  }
  return cert;
}

// Works in two steps: OpenSSL first confirms that the name matches, then the name list must hold
// that name and nothing else. The certificate is moved in and handed back on success; on failure
// it is freed here.
base::Result<Certificate> exactCertificateName(Certificate cert, const std::string& name) {
  auto names = altNames(cert.get());
  bool isIP = IsIPLiteral(name);
  // The flag stops OpenSSL from falling back to the common name when there is no DNS name.
  // X509_check_host also accepts wildcards, so "*.example.test" passes this step for
  // "hub.example.test" and is only refused by the comparison further down.
  int matched = isIP ? X509_check_ip_asc(cert.get(), name.c_str(), 0)
                     : X509_check_host(cert.get(), name.data(), name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                       nullptr);
  if (matched != 1 || !names || !names->uri.empty() || !names->email.empty()) {
    return base::Fail(base::Error(kHubEndpointBinding));
  }
  bool exact = false;
  if (isIP) {
    ASN1_OCTET_STRING* want = a2i_IPADDRESS(name.c_str());
    // Raw address bytes are compared, so different spellings of one IPv6 address count as equal.
    exact = want != nullptr && names->dns.empty() && names->ips.size() == 1 &&
            names->ips[0] == std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(want)),
                                         ASN1_STRING_length(want));
    // Freeing null does nothing, so a name that did not encode needs no branch of its own.
    ASN1_OCTET_STRING_free(want);
  } else if (names->ips.empty() && names->dns.size() == 1) {
    std::string_view dns = names->dns[0];
    if (!dns.empty() && dns.back() == '.') dns.remove_suffix(1);
    exact = base::EqualFoldASCII(dns, name);
  }
  if (!exact) return base::Fail(base::Error(kHubExtraNames));
  return cert;
}

// X.509 serials are positive and at most 20 bytes long. With the top bit set, DER would put a zero
// byte in front and make 21, so that bit is cleared.
base::Result<base::Bytes> randomSerial() {
  auto raw = base::RandomBytes(20);
  if (!raw) return base::Fail(base::WrapPrefix("pairing: generate certificate serial", raw.error()));
  (*raw)[0] &= 0x7f;
  return *raw;
}

// Printable ASCII: the only text an IA5String name of ours may hold.
bool ia5(std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative and
    // below 0x20, or above 0x7e.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

base::Result<void> addName(X509_NAME* name, int nid, std::string_view value) {
  // Added as a UTF8String directly: the common-name length bound OpenSSL
  // applies to multibyte input would refuse long host names and pair IDs.
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                                 -1, 0) != 1) {
    return base::Fail(identity::OpenSSLError("set certificate name"));
  }
  return {};
}

// The outcome is in `status`, not in the pointer: when adding an entry fails, the name returned is
// not null but incomplete. Callers must test `status` first.
std::unique_ptr<X509_NAME, identity::X509NameFree> carrierName(std::string_view commonName, base::Result<void>& status) {
  std::unique_ptr<X509_NAME, identity::X509NameFree> name(X509_NAME_new());
  if (!name) {
    status = base::Fail(identity::OpenSSLError("allocate certificate name"));
    return name;
  }
  status = addName(name.get(), NID_organizationName, kCarrierOrganization);
  if (status) status = addName(name.get(), NID_commonName, commonName);
  return name;
}

// Values such as "hash" and "keyid:always" are worked out from the two certificates in the
// context, so the subject's public key must already be set, and an issuer must already carry its
// key identifier.
base::Result<void> addExtension(X509* subject, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return base::Fail(identity::OpenSSLError(fmt::format("build extension {}", OBJ_nid2sn(nid))));
  int ok = X509_add_ext(subject, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether adding worked or not.
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(identity::OpenSSLError("add extension"));
  return {};
}

// Ownership moves step by step: the encoded value passes to `gn`, then `gn` passes to `names`.
// Until the push, every early return has to free `gn` by hand.
base::Result<void> addAltName(X509* x, int type, std::string_view value) {
  std::unique_ptr<GENERAL_NAMES, identity::GeneralNamesFree> names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!names || gn == nullptr) {
    GENERAL_NAME_free(gn);
    return base::Fail(identity::OpenSSLError("allocate subject alternative name"));
  }
  if (type == GEN_IPADD) {
    // The result is 4 or 16 raw bytes. The temporary string supplies the terminating zero that a
    // string_view does not promise.
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(std::string(value).c_str());
    if (ip == nullptr) {
      GENERAL_NAME_free(gn);
      return base::Fail(identity::OpenSSLError("encode IP address name"));
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  } else {
    if (!ia5(value)) {
      GENERAL_NAME_free(gn);
      return base::Fail(base::Errorf("subject alternative name {} cannot be encoded as an IA5String", base::Quote(value)));
    }
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s == nullptr || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(gn);
      return base::Fail(identity::OpenSSLError("encode subject alternative name"));
    }
    GENERAL_NAME_set0_value(gn, type, s);
  }
  sk_GENERAL_NAME_push(names.get(), gn);
  // X509V3_ADD_DEFAULT fails if the extension already exists, so this can be called once per
  // certificate.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return base::Fail(identity::OpenSSLError("add subject alternative name"));
  }
  return {};
}

// What differs between the two kinds of certificate. Times are Unix seconds, `hub` selects the set
// of extensions, and altNameType is the OpenSSL GEN_ constant that says how altName is encoded.
struct Profile {
  std::string commonName;
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
  identity::PublicKey subjectKey{};
  bool hub = false;
  int altNameType = 0;
  std::string altName;
};

// Builds and signs one certificate; `issuer` is null for the self-signed hub.
base::Result<base::Bytes> buildCertificate(const Profile& p, X509* issuer, const identity::NodeSigner& signer,
                                           const base::Bytes& serial) {
  identity::X509Ptr x(X509_new());
  if (!x) return base::Fail(identity::OpenSSLError("allocate certificate"));
  // Extensions exist only in version 3 certificates.
  if (X509_set_version(x.get(), X509_VERSION_3) != 1) return base::Fail(identity::OpenSSLError("set version"));

  std::unique_ptr<BIGNUM, identity::BignumFree> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  // Zero is not a valid serial number, so an all-zero draw becomes 1.
  if (bn && BN_is_zero(bn.get())) BN_one(bn.get());
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return base::Fail(identity::OpenSSLError("set serial number"));
  }

  base::Result<void> status;
  auto subject = carrierName(p.commonName, status);
  if (!status) return base::Fail(status.error());
  // The issuer name is copied from the issuer's subject, because chain building finds the issuer
  // by comparing these two names.
  if (X509_set_subject_name(x.get(), subject.get()) != 1 ||
      X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject.get()) != 1) {
    return base::Fail(identity::OpenSSLError("set names"));
  }
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(p.notBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(p.notAfter)) == nullptr) {
    return base::Fail(identity::OpenSSLError("set validity"));
  }
  identity::EvpPkeyPtr pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p.subjectKey.data(), p.subjectKey.size()));
  if (!pub || X509_set_pubkey(x.get(), pub.get()) != 1) return base::Fail(identity::OpenSSLError("set public key"));

  // The hub acts as its own issuer. The public key had to be set before this point because the key
  // identifier is a hash of it.
  X509* issuerCert = issuer != nullptr ? issuer : x.get();
  if (p.hub) {
    // hubTrustAndUsage demands exactly these constraints and usages, in this order, so the two
    // must change together. The key identifier is what edge certificates later refer to.
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                              std::pair{NID_ext_key_usage, "serverAuth,clientAuth"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
      if (auto ok = addExtension(x.get(), issuerCert, nid, value); !ok) return base::Fail(ok.error());
    }
  } else {
    // "always" makes issuing fail when the hub certificate has no key identifier, instead of
    // leaving the reference out.
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_key_usage, "critical,digitalSignature"},
                              std::pair{NID_ext_key_usage, "clientAuth"},
                              std::pair{NID_authority_key_identifier, "keyid:always"}}) {
      if (auto ok = addExtension(x.get(), issuerCert, nid, value); !ok) return base::Fail(ok.error());
    }
  }
  // The last addition before signing: the signature covers the extensions, so anything added later
  // would invalidate it.
  if (auto ok = addAltName(x.get(), p.altNameType, p.altName); !ok) return base::Fail(ok.error());

  // Ed25519 signs the whole input itself: no digest is named.
  if (X509_sign(x.get(), signer.Key(), nullptr) <= 0) return base::Fail(identity::OpenSSLError("sign certificate"));
  // Starting from null makes i2d_X509 allocate the buffer itself; with another value it would
  // write through that pointer. The buffer is copied and then freed with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len <= 0) return base::Fail(identity::OpenSSLError("encode certificate"));
  base::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Nothing for any other key type, so callers also use it as a type check. The key pointer is
// borrowed from the certificate and must not be freed.
std::optional<identity::PublicKey> CertificateEd25519Key(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  identity::PublicKey out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

// The ID goes into the common name and the pair URI without escaping. This alphabet has no slash,
// percent sign or space, so an ID cannot alter the structure of the URI.
bool ValidCertificatePairID(std::string_view pairID) {
  if (pairID.size() < 8 || pairID.size() > 256) return false;
  for (char c : pairID) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Issuing and validation both build the URI here, so the comparison between them is a plain string
// match.
std::string EdgeCertificateURI(std::string_view pairID) { return fmt::format("korvane://pair/{}/edge", pairID); }

Certificate ParseCertificateDER(base::ByteView der) {
  if (der.empty() || der.size() > kMaxCertificateDER) return nullptr;
  // d2i_X509 moves p past what it consumed, and the test below compares it with the end of the
  // input. Extra bytes would otherwise change the certificate's hash but not its parsed content.
  const unsigned char* p = der.data();
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes or extensions that do not decode make it no certificate.
  if (!cert || p != der.data() + der.size() || (X509_get_extension_flags(cert.get()) & EXFLAG_INVALID) != 0) {
    identity::ClearOpenSSLErrors();
    return nullptr;
  }
  return cert;
}

// Works on the canonical name returned by ValidateCarrierServerName, not on the caller's text, and
// returns that name beside the DER so that both stay in step.
base::Result<HubCarrierCertificate> CreateHubCarrierCertificateForServerName(const identity::NodeIdentity* hub,
                                                                             std::string_view serverName,
                                                                             Clock::time_point now) {
  if (hub == nullptr) return base::Fail(base::Error("pairing: Hub identity is required for the carrier certificate"));
  auto name = ValidateCarrierServerName(serverName);
  if (!name) return base::Fail(name.error());
  auto serial = randomSerial();
  if (!serial) return base::Fail(serial.error());

  std::int64_t t = unixSeconds(now);
  Profile p;
  p.commonName = *name;
  // Backdated by 300 s for peers whose clocks run behind. The validator allows another 300 s, so a
  // peer up to 600 s behind still accepts the start time.
  p.notBefore = t - 300;
  p.notAfter = t + days(3650);
  p.subjectKey = hub->Public();
  p.hub = true;
  // An IP literal needs an address entry: exactCertificateName looks for addresses and DNS names
  // in separate lists.
  p.altNameType = IsIPLiteral(*name) ? GEN_IPADD : GEN_DNS;
  p.altName = *name;
  auto der = buildCertificate(p, nullptr, hub->Signer(), *serial);
  if (!der) return base::Fail(base::WrapPrefix("pairing: create Hub carrier certificate", der.error()));

  auto pub = hub->Public();
  // A certificate that this validator would refuse is not handed out.
  if (auto ok = ValidateHubCarrierCertificateForServerName(*der, pub, *name, now); !ok) {
    return base::Fail(base::WrapPrefix("pairing: validate created Hub carrier certificate", ok.error()));
  }
  return HubCarrierCertificate{std::move(*der), std::move(*name)};
}

// Checks size, name syntax, DER, key, usage, name and lifetime in that order, so a certificate
// with several faults reports the earliest. Returns the parsed certificate, owned by the caller.
base::Result<Certificate> ValidateHubCarrierCertificateForServerName(base::ByteView der, base::ByteView hubPublicKey,
                                                                     std::string_view serverName,
                                                                     Clock::time_point now) {
  if (der.empty() || der.size() > kMaxCertificateDER || hubPublicKey.size() != identity::kPublicKeySize) {
    return base::Fail(base::Error(kHubInputInvalid));
  }
  auto name = ValidateCarrierServerName(serverName);
  if (!name) return base::Fail(name.error());
  Certificate cert = ParseCertificateDER(der);
  if (!cert) return base::Fail(base::Error(kHubInvalid));
  if (!keyEquals(cert.get(), hubPublicKey)) return base::Fail(base::Error(kHubKeyBinding));
  if (!hubTrustAndUsage(cert.get())) return base::Fail(base::Error(kHubTrustUsage));
  auto named = exactCertificateName(std::move(cert), *name);
  if (!named) return base::Fail(named.error());
  // `cert` was moved into the name check and is empty until it is taken back here.
  cert = std::move(*named);
  auto validity = validityOf(cert.get());
  std::int64_t t = unixSeconds(now);
  // A certificate created at T ends at T + 3650 days and stops being accepted at T + 3620 days,
  // because more than 30 days must remain. The last condition limits the whole span, whatever
  // `now` is.
  if (!validity || validity->notBefore > t + 300 || validity->notAfter <= t + days(30) ||
      validity->notAfter - validity->notBefore > days(3650) + kTenMinutes) {
    return base::Fail(base::Error(kHubLifetime));
  }
  return cert;
}

// The hub certificate is checked against the hub's own key before use; otherwise the new
// certificate could name an issuer whose key did not sign it.
base::Result<base::Bytes> IssueEdgeCarrierCertificate(const identity::NodeIdentity* hub, base::ByteView hubDER,
                                                      base::ByteView edgePublicKey, std::string_view pairID,
                                                      Clock::time_point now) {
  if (hub == nullptr || edgePublicKey.size() != identity::kPublicKeySize || !ValidCertificatePairID(pairID)) {
    return base::Fail(base::Error(kEdgeInputInvalid));
  }
  // The key needs a named local because the view below only points at it.
  auto hubKey = hub->Public();
  base::ByteView hubKeyView(hubKey);
  auto hubCert = hubWithoutEndpoint(hubDER, &hubKeyView, now);
  if (!hubCert) return base::Fail(hubCert.error());
  auto serial = randomSerial();
  if (!serial) return base::Fail(serial.error());

  std::int64_t t = unixSeconds(now);
  auto hubValidity = validityOf(hubCert->get());  // present: checked above
  Profile p;
  p.commonName = std::string(kEdgeCommonNamePrefix) + std::string(pairID);
  p.notBefore = t - 300;
  // An edge certificate must not outlast its issuer: with 1000 days left on the hub certificate,
  // the edge gets 1000 and not 1825. The validator refuses a later end.
  p.notAfter = std::min(t + days(1825), hubValidity->notAfter);
  // The size test at the top guarantees that this copy fits the fixed-size key exactly.
  std::copy(edgePublicKey.begin(), edgePublicKey.end(), p.subjectKey.begin());
  p.hub = false;
  p.altNameType = GEN_URI;
  p.altName = EdgeCertificateURI(pairID);
  auto der = buildCertificate(p, hubCert->get(), hub->Signer(), *serial);
  if (!der) return base::Fail(base::WrapPrefix("pairing: issue Edge carrier certificate", der.error()));

  if (auto ok = ValidateEdgeCarrierCertificate(*der, hubDER, edgePublicKey, pairID, now); !ok) {
    return base::Fail(base::WrapPrefix("pairing: validate issued Edge carrier certificate", ok.error()));
  }
  return der;
}

// Repeats the hub checks first, then looks at the edge certificate's key, usage, pair name and
// lifetime, and lastly has OpenSSL verify the chain. The result is the parsed edge certificate.
base::Result<Certificate> ValidateEdgeCarrierCertificate(base::ByteView der, base::ByteView hubDER,
                                                         base::ByteView edgePublicKey, std::string_view pairID,
                                                         Clock::time_point now) {
  if (der.empty() || der.size() > kMaxCertificateDER || edgePublicKey.size() != identity::kPublicKeySize ||
      !ValidCertificatePairID(pairID)) {
    return base::Fail(base::Error(kEdgeInputInvalid));
  }
  // With null no particular hub key is demanded here, so the caller has to know that hubDER is the
  // hub it means.
  auto hubCert = hubWithoutEndpoint(hubDER, nullptr, now);
  if (!hubCert) return base::Fail(hubCert.error());
  Certificate cert = ParseCertificateDER(der);
  if (!cert) return base::Fail(base::Error(kEdgeInvalid));
  if (!keyEquals(cert.get(), edgePublicKey)) return base::Fail(base::Error(kEdgeKeyBinding));

  bool unreadable = false;
  auto bc = basicConstraints(cert.get(), unreadable);
  auto eku = extendedKeyUsages(cert.get());
  bool signedByHub = X509_verify(cert.get(), X509_get0_pubkey(hubCert->get())) == 1;
  // Cleared whatever the result, because a failed verification leaves entries behind and the
  // outcome is already held in signedByHub.
  identity::ClearOpenSSLErrors();
  // Basic constraints may be missing, but if they are present they must be readable and must not
  // declare a CA. Client authentication has to be the only extended usage.
  if (X509_get_signature_nid(cert.get()) != NID_ED25519 || unreadable || (bc && bc->first) ||
      !keyUsageIs(cert.get(), KU_DIGITAL_SIGNATURE) || !eku || *eku != std::vector<int>{NID_client_auth} ||
      !signedByHub) {
    return base::Fail(base::Error(kEdgeTrustUsage));
  }

  auto names = altNames(cert.get());
  // The single URI must be the one of this pair and no other kind of listed name may appear, so a
  // certificate issued for one pair ID fails for another.
  if (!names || names->uri.size() != 1 || names->uri[0] != EdgeCertificateURI(pairID) || !names->dns.empty() ||
      !names->ips.empty() || !names->email.empty()) {
    return base::Fail(base::Error(kEdgePairBinding));
  }

  auto validity = validityOf(cert.get());
  auto hubValidity = validityOf(hubCert->get());
  std::int64_t t = unixSeconds(now);
  // Unlike the hub certificate, no reserve of days is required: the certificate holds until the
  // second before notAfter.
  if (!validity || !hubValidity || validity->notBefore > t + 300 || validity->notAfter <= t ||
      validity->notAfter > hubValidity->notAfter ||
      validity->notAfter - validity->notBefore > days(1825) + kTenMinutes) {
    return base::Fail(base::Error(kEdgeLifetime));
  }

  // The hub certificate is the only anchor in this store; system CAs are not loaded. `ctx` is
  // declared after `store` and so is destroyed first, while the store it refers to still exists.
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  bool chained = store && ctx && X509_STORE_add_cert(store.get(), hubCert->get()) == 1 &&
                 X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) == 1 &&
                 X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) == 1;
  if (chained) {
    // The chain is judged at the caller's `now` and not by the system clock, so it uses the same
    // moment as the lifetime check above.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(t));
    chained = X509_verify_cert(ctx.get()) == 1;
  }
  identity::ClearOpenSSLErrors();
  if (!chained) return base::Fail(base::Error(kEdgeChain));
  return cert;
}

// Blocks follow the order of the input. One invalid entry fails the whole call, and an empty list
// gives an empty string.
base::Result<std::string> CertificatePEM(const std::vector<base::Bytes>& ders) {
  std::string out;
  for (const auto& der : ders) {
    if (!ParseCertificateDER(der)) return base::Fail(base::Error("pairing: certificate PEM input is invalid"));
    out += identity::EncodePEM("CERTIFICATE", der);
  }
  return out;
}

// Takes one certificate: after the first block only white space may follow, so the output of
// CertificatePEM for two certificates is refused.
base::Result<base::Bytes> ParseCertificatePEM(std::string_view pem) {
  if (pem.empty() || pem.size() > kMaxCertificatePEM) {
    return base::Fail(base::Error("pairing: certificate PEM size is invalid"));
  }
  auto block = identity::DecodePEM(pem);
  if (!block || block->type != "CERTIFICATE" || !identity::OnlyWhiteSpace(block->rest) ||
      !ParseCertificateDER(block->body)) {
    return base::Fail(base::Error("pairing: certificate PEM is invalid"));
  }
  return std::move(block->body);
}

// Covers the full DER, signature and random serial included, so a certificate created again for
// the same key and name has a different hash.
base::Result<std::string> CertificateHash(base::ByteView der) {
  if (!ParseCertificateDER(der)) return base::Fail(base::Error("pairing: certificate hash input is invalid"));
  return base::Sha256Hex(der);
}

}  // namespace korvane::pairing
