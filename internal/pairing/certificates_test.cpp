#include "internal/pairing/certificates.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>

#include "internal/base/crypto.hpp"

namespace korvane::pairing {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr hours kDay{24};
const std::string kPairID = "pair_0123-abcd";

identity::NodeIdentity identityOf(std::uint8_t fill) { return *identity::NodeIdentity::FromSeed(base::Bytes(32, fill)); }

base::Bytes keyBytes(const identity::NodeIdentity& id) {
  auto k = id.Public();
  return base::Bytes(k.begin(), k.end());
}

Clock::time_point fixedNow() { return Clock::time_point(seconds(1'790'000'000)); }  // 2026-09

// Runs `cmd` in a shell: its exit code (-1 if it did not exit) and its output.
std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, ""};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvane-certs-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, std::string_view content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  fs::path path_;
};

std::string keyPEM(const identity::NodeIdentity& id) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, id.Signer().Key(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pemOf(const base::Bytes& der) { return *CertificatePEM({der}); }

// The lines of `openssl x509 -text` from the extensions on, blanks trimmed.
std::string x509Text(const TempDir& dir, const base::Bytes& der) {
  auto [rc, out] = shell("openssl x509 -noout -text -in " + dir.Write("text.pem", pemOf(der)));
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// True when one line of `text`, blanks trimmed, is exactly `line`.
bool has(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    auto b = l.find_first_not_of(" \t");
    auto e = l.find_last_not_of(" \t\r");
    if (b != std::string::npos && l.substr(b, e - b + 1) == line) return true;
  }
  return false;
}

struct Made {
  identity::NodeIdentity hub = identityOf(1);
  identity::NodeIdentity edge = identityOf(2);
  base::Bytes hubDER, edgeDER;
};

Made makePair(const std::string& serverName, Clock::time_point now) {
  Made m;
  auto hub = CreateHubCarrierCertificateForServerName(&m.hub, serverName, now);
  EXPECT_TRUE(hub) << hub.error().Message();
  m.hubDER = hub->der;
  auto edge = IssueEdgeCarrierCertificate(&m.hub, m.hubDER, keyBytes(m.edge), kPairID, now);
  EXPECT_TRUE(edge) << edge.error().Message();
  m.edgeDER = *edge;
  return m;
}

TEST(CarrierCertificates, ProfilesAsOpenSSLReadsThem) {
  TempDir dir;
  Made m = makePair("Carrier.Example.", Clock::now());
  std::string hub = x509Text(dir, m.hubDER);
  EXPECT_TRUE(has(hub, "Version: 3 (0x2)")) << hub;
  EXPECT_TRUE(has(hub, "Signature Algorithm: ED25519")) << hub;
  EXPECT_TRUE(has(hub, "Issuer: O = Korvane private carrier, CN = carrier.example")) << hub;
  EXPECT_TRUE(has(hub, "Subject: O = Korvane private carrier, CN = carrier.example")) << hub;
  EXPECT_TRUE(has(hub, "Public Key Algorithm: ED25519")) << hub;
  EXPECT_TRUE(has(hub, "X509v3 Basic Constraints: critical")) << hub;
  EXPECT_TRUE(has(hub, "CA:TRUE, pathlen:0")) << hub;
  EXPECT_TRUE(has(hub, "X509v3 Key Usage: critical")) << hub;
  EXPECT_TRUE(has(hub, "Digital Signature, Certificate Sign")) << hub;
  EXPECT_TRUE(has(hub, "TLS Web Server Authentication, TLS Web Client Authentication")) << hub;
  EXPECT_TRUE(has(hub, "DNS:carrier.example")) << hub;

  std::string edge = x509Text(dir, m.edgeDER);
  EXPECT_TRUE(has(edge, "Signature Algorithm: ED25519")) << edge;
  EXPECT_TRUE(has(edge, "Issuer: O = Korvane private carrier, CN = carrier.example")) << edge;
  EXPECT_TRUE(has(edge, "Subject: O = Korvane private carrier, CN = Korvane Edge " + kPairID)) << edge;
  EXPECT_TRUE(has(edge, "CA:FALSE")) << edge;
  EXPECT_TRUE(has(edge, "Digital Signature")) << edge;
  EXPECT_TRUE(has(edge, "TLS Web Client Authentication")) << edge;
  EXPECT_TRUE(has(edge, "URI:korvane://pair/" + kPairID + "/edge")) << edge;

  // IP literal: one IP name and no DNS name.
  auto ipHub = CreateHubCarrierCertificateForServerName(&m.hub, "2001:DB8::7", Clock::now());
  ASSERT_TRUE(ipHub) << ipHub.error().Message();
  EXPECT_EQ(ipHub->serverName, "2001:db8::7");
  std::string ipText = x509Text(dir, ipHub->der);
  EXPECT_TRUE(has(ipText, "IP Address:2001:DB8:0:0:0:0:0:7")) << ipText;
  EXPECT_EQ(ipText.find("DNS:"), std::string::npos) << ipText;

  auto [rc, out] = shell("openssl verify -purpose sslclient -CAfile " + dir.Write("hub.pem", pemOf(m.hubDER)) + " " +
                       dir.Write("edge.pem", pemOf(m.edgeDER)));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
}

// Mutual TLS 1.3 between two OpenSSL programs using the generated
// certificates and Ed25519 node keys.
TEST(CarrierCertificates, MutualTLSWithOpenSSLPeers) {
  TempDir dir;
  Made m = makePair("127.0.0.1", Clock::now());
  std::string hubPem = dir.Write("hub.pem", pemOf(m.hubDER));
  std::string hubKey = dir.Write("hub.key", keyPEM(m.hub));
  std::string edgePem = dir.Write("edge.pem", pemOf(m.edgeDER));
  std::string edgeKey = dir.Write("edge.key", keyPEM(m.edge));

  std::string serverCmd = "timeout 20 openssl s_server -rev -naccept 1 -tls1_3 -accept 127.0.0.1:0 -cert " + hubPem +
                          " -key " + hubKey + " -CAfile " + hubPem + " -Verify 1 -verify_return_error 2>&1";
  FILE* server = ::popen(serverCmd.c_str(), "r");
  ASSERT_NE(server, nullptr);
  std::string port, serverOut;
  char line[1024];
  while (port.empty() && std::fgets(line, sizeof(line), server) != nullptr) {
    std::string l = line;
    serverOut += l;
    if (l.starts_with("ACCEPT ")) port = l.substr(l.rfind(':') + 1, l.find_last_not_of("\r\n") - l.rfind(':'));
  }
  ASSERT_FALSE(port.empty()) << serverOut;

  auto [rc, out] = shell("printf 'hello\\nCLOSE\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                       " -tls1_3 -cert " + edgePem + " -key " + edgeKey + " -CAfile " + hubPem +
                       " -verify_return_error -verify_ip 127.0.0.1 -ign_eof");
  while (std::fgets(line, sizeof(line), server) != nullptr) serverOut += line;
  int status = ::pclose(server);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("olleh"), std::string::npos) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(serverOut.find("CONNECTION ESTABLISHED"), std::string::npos) << serverOut;
  EXPECT_EQ(serverOut.find("No peer certificate"), std::string::npos) << serverOut;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serverOut;
}

TEST(CarrierCertificates, HubValidation) {
  auto now = fixedNow();
  Made m = makePair("carrier.example", now);
  auto key = keyBytes(m.hub);
  EXPECT_TRUE(ValidateHubCarrierCertificateForServerName(m.hubDER, key, "carrier.example", now));

  base::Bytes flipped = m.hubDER;
  flipped[flipped.size() - 1] ^= 1;  // inside the signature
  base::Bytes trailing = m.hubDER;
  trailing.push_back(0);
  struct Case {
    std::string name;
    base::Bytes der;
    base::Bytes key;
    std::string serverName;
    Clock::time_point now;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, key, "carrier.example", now, "pairing: Hub carrier certificate input is invalid"},
      {"short key", m.hubDER, base::Bytes(31, 1), "carrier.example", now,
       "pairing: Hub carrier certificate input is invalid"},
      {"bad name", m.hubDER, key, " carrier.example", now, "pairing: carrier server name is invalid"},
      {"garbage", base::Bytes(100, 0x30), key, "carrier.example", now, "pairing: Hub carrier certificate is invalid"},
      {"trailing byte", trailing, key, "carrier.example", now, "pairing: Hub carrier certificate is invalid"},
      {"other key", m.hubDER, keyBytes(m.edge), "carrier.example", now,
       "pairing: Hub carrier certificate key binding is invalid"},
      {"bad signature", flipped, key, "carrier.example", now,
       "pairing: Hub carrier certificate trust or usage is invalid"},
      {"edge certificate", m.edgeDER, keyBytes(m.edge), "carrier.example", now,
       "pairing: Hub carrier certificate trust or usage is invalid"},
      {"other name", m.hubDER, key, "other.example", now,
       "pairing: Hub carrier certificate endpoint binding is invalid"},
      {"IP instead of name", m.hubDER, key, "192.0.2.1", now,
       "pairing: Hub carrier certificate endpoint binding is invalid"},
      {"30 days left", m.hubDER, key, "carrier.example", now + 3620 * kDay,
       "pairing: Hub carrier certificate lifetime is invalid"},
      {"not yet valid", m.hubDER, key, "carrier.example", now - minutes(11),
       "pairing: Hub carrier certificate lifetime is invalid"},
      {"31 days left", m.hubDER, key, "carrier.example", now + 3619 * kDay - seconds(1), ""},
      {"backdated start within grace", m.hubDER, key, "carrier.example", now - minutes(10), ""},
  };
  for (const auto& c : cases) {
    auto r = ValidateHubCarrierCertificateForServerName(c.der, c.key, c.serverName, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(CreateHubCarrierCertificateForServerName(nullptr, "carrier.example", now).error().Message(),
            "pairing: Hub identity is required for the carrier certificate");
  EXPECT_EQ(CreateHubCarrierCertificateForServerName(&m.hub, "0.0.0.0", now).error().Message(),
            "pairing: carrier endpoint host is unsafe");
}

// Certificates made by another program with the hub key, each differing from
// the hub profile in one element, are refused with the message of that check.
TEST(CarrierCertificates, HubProfileDeviationsFromAnotherIssuer) {
  TempDir dir;
  auto hub = identityOf(1);
  std::string key = dir.Write("hub.key", keyPEM(hub));
  struct Case {
    std::string name;
    std::string extensions;
    int days;
    std::string error;
    std::string serverName = "carrier.example";
  };
  const std::string bc = "basicConstraints=critical,CA:TRUE,pathlen:0\n";
  const std::string ku = "keyUsage=critical,digitalSignature,keyCertSign\n";
  const std::string eku = "extendedKeyUsage=serverAuth,clientAuth\n";
  const std::string san = "subjectAltName=DNS:carrier.example\n";
  const std::vector<Case> cases = {
      {"profile", bc + ku + eku + san, 3650, ""},
      {"second DNS name", bc + ku + eku + "subjectAltName=DNS:carrier.example,DNS:other.example\n", 3650,
       "pairing: Hub carrier certificate contains extra endpoint names"},
      {"wildcard name", bc + ku + eku + "subjectAltName=DNS:*.hub.example\n", 3650,
       "pairing: Hub carrier certificate contains extra endpoint names", "carrier.hub.example"},
      {"URI name", bc + ku + eku + "subjectAltName=DNS:carrier.example,URI:korvane://x\n", 3650,
       "pairing: Hub carrier certificate endpoint binding is invalid"},
      {"name only in the subject", bc + ku + eku, 3650, "pairing: Hub carrier certificate endpoint binding is invalid"},
      {"usages swapped", bc + ku + "extendedKeyUsage=clientAuth,serverAuth\n" + san, 3650,
       "pairing: Hub carrier certificate trust or usage is invalid"},
      {"extra usage", bc + ku + "extendedKeyUsage=serverAuth,clientAuth,codeSigning\n" + san, 3650,
       "pairing: Hub carrier certificate trust or usage is invalid"},
      {"no path length", "basicConstraints=critical,CA:TRUE\n" + ku + eku + san, 3650,
       "pairing: Hub carrier certificate trust or usage is invalid"},
      {"not a CA", "basicConstraints=critical,CA:FALSE\n" + ku + eku + san, 3650,
       "pairing: Hub carrier certificate trust or usage is invalid"},
      {"extra key usage", bc + "keyUsage=critical,digitalSignature,keyCertSign,cRLSign\n" + eku + san, 3650,
       "pairing: Hub carrier certificate trust or usage is invalid"},
      {"too long", bc + ku + eku + san, 3651, "pairing: Hub carrier certificate lifetime is invalid"},
  };
  for (const auto& c : cases) {
    std::string conf = dir.Write("req.cnf", "[req]\ndistinguished_name=dn\nx509_extensions=ext\n[dn]\n[ext]\n" + c.extensions);
    std::string out = dir.Write("out.pem", "");
    auto [rc, text] = shell("openssl req -x509 -new -config " + conf + " -key " + key +
                          " -subj '/O=Korvane private carrier/CN=carrier.example' -days " + std::to_string(c.days) +
                          " -out " + out);
    ASSERT_EQ(rc, 0) << c.name << ": " << text;
    std::ifstream in(out);
    std::stringstream pem;
    pem << in.rdbuf();
    auto der = ParseCertificatePEM(pem.str());
    ASSERT_TRUE(der) << c.name;
    auto r = ValidateHubCarrierCertificateForServerName(*der, keyBytes(hub), c.serverName, Clock::now());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

TEST(CarrierCertificates, EdgeValidation) {
  auto now = fixedNow();
  Made m = makePair("carrier.example", now);
  auto other = makePair("carrier.example", now);  // same keys, another hub certificate
  auto foreignHub = identityOf(9);
  auto foreign = CreateHubCarrierCertificateForServerName(&foreignHub, "carrier.example", now);
  ASSERT_TRUE(foreign);
  auto edgeKey = keyBytes(m.edge);
  EXPECT_TRUE(ValidateEdgeCarrierCertificate(m.edgeDER, m.hubDER, edgeKey, kPairID, now));
  EXPECT_TRUE(ValidateEdgeCarrierCertificate(m.edgeDER, other.hubDER, edgeKey, kPairID, now))
      << "same hub key and subject: the chain holds";

  auto future = IssueEdgeCarrierCertificate(&m.hub, m.hubDER, edgeKey, kPairID, now + hours(1));
  ASSERT_TRUE(future);
  struct Case {
    std::string name;
    base::Bytes der, hub, key;
    std::string pairID;
    Clock::time_point now;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short pair ID", m.edgeDER, m.hubDER, edgeKey, "1234567", now,
       "pairing: Edge carrier certificate input is invalid"},
      {"long pair ID", m.edgeDER, m.hubDER, edgeKey, std::string(257, 'a'), now,
       "pairing: Edge carrier certificate input is invalid"},
      {"dot in pair ID", m.edgeDER, m.hubDER, edgeKey, "pair.0123", now,
       "pairing: Edge carrier certificate input is invalid"},
      {"short key", m.edgeDER, m.hubDER, base::Bytes(31, 0), kPairID, now,
       "pairing: Edge carrier certificate input is invalid"},
      {"edge as CA", m.edgeDER, m.edgeDER, edgeKey, kPairID, now,
       "pairing: Hub carrier certificate trust, usage, or lifetime is invalid"},
      {"garbage", base::Bytes(64, 0x30), m.hubDER, edgeKey, kPairID, now,
       "pairing: Edge carrier certificate is invalid"},
      {"other edge key", m.edgeDER, m.hubDER, keyBytes(m.hub), kPairID, now,
       "pairing: Edge carrier certificate key binding is invalid"},
      {"foreign hub", m.edgeDER, foreign->der, edgeKey, kPairID, now,
       "pairing: Edge carrier certificate trust or usage is invalid"},
      {"hub as edge", m.hubDER, m.hubDER, keyBytes(m.hub), kPairID, now,
       "pairing: Edge carrier certificate trust or usage is invalid"},
      {"other pair ID", m.edgeDER, m.hubDER, edgeKey, "another-pair", now,
       "pairing: Edge carrier certificate pair binding is invalid"},
      {"expired", m.edgeDER, m.hubDER, edgeKey, kPairID, now + 1826 * kDay,
       "pairing: Edge carrier certificate lifetime is invalid"},
      {"not yet valid", *future, m.hubDER, edgeKey, kPairID, now,
       "pairing: Edge carrier certificate lifetime is invalid"},
      {"hub not yet valid", m.edgeDER, m.hubDER, edgeKey, kPairID, now - minutes(11),
       "pairing: Hub carrier certificate trust, usage, or lifetime is invalid"},
  };
  for (const auto& c : cases) {
    auto r = ValidateEdgeCarrierCertificate(c.der, c.hub, c.key, c.pairID, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }

  std::string longID(256, 'Z');
  auto issued = IssueEdgeCarrierCertificate(&m.hub, m.hubDER, edgeKey, longID, now);
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_TRUE(ValidateEdgeCarrierCertificate(*issued, m.hubDER, edgeKey, longID, now));
  EXPECT_EQ(IssueEdgeCarrierCertificate(&m.hub, m.hubDER, edgeKey, "pair.0123", now).error().Message(),
            "pairing: Edge carrier certificate input is invalid");
  EXPECT_EQ(IssueEdgeCarrierCertificate(nullptr, m.hubDER, edgeKey, kPairID, now).error().Message(),
            "pairing: Edge carrier certificate input is invalid");
  EXPECT_EQ(IssueEdgeCarrierCertificate(&foreignHub, m.hubDER, edgeKey, kPairID, now).error().Message(),
            "pairing: Hub carrier certificate key binding is invalid");
}

TEST(CarrierCertificates, EdgeLifetimeEndsWithTheHubCertificate) {
  auto t = fixedNow();
  Made m = makePair("carrier.example", t);
  auto edgeKey = keyBytes(m.edge);
  auto late = IssueEdgeCarrierCertificate(&m.hub, m.hubDER, edgeKey, kPairID, t + 3600 * kDay);
  ASSERT_TRUE(late) << late.error().Message();
  Certificate hub = ParseCertificateDER(m.hubDER);
  Certificate edge = ParseCertificateDER(*late);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(edge.get()), X509_get0_notAfter(hub.get())), 0);
  int day = 0, sec = 0;
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(hub.get()), X509_get0_notAfter(hub.get())), 1);
  EXPECT_EQ(day, 3650);
  EXPECT_EQ(sec, 300);

  for (auto when : {t + 3620 * kDay, t + 3625 * kDay}) {
    EXPECT_EQ(IssueEdgeCarrierCertificate(&m.hub, m.hubDER, edgeKey, kPairID, when).error().Message(),
              "pairing: Hub carrier certificate trust, usage, or lifetime is invalid");
    EXPECT_EQ(ValidateEdgeCarrierCertificate(*late, m.hubDER, edgeKey, kPairID, when).error().Message(),
              "pairing: Hub carrier certificate trust, usage, or lifetime is invalid");
  }
}

TEST(CarrierCertificates, SerialsArePositiveRandomAndBelow2To159) {
  auto hub = identityOf(3);
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto made = CreateHubCarrierCertificateForServerName(&hub, "carrier.example", Clock::now());
    ASSERT_TRUE(made);
    Certificate cert = ParseCertificateDER(made->der);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_FALSE(BN_is_zero(bn));
    EXPECT_LE(BN_num_bits(bn), 159);
    char* hex = BN_bn2hex(bn);
    seen.insert(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(CertificatePEM, EncodingParsingAndHash) {
  Made m = makePair("carrier.example", Clock::now());
  std::string one = pemOf(m.hubDER);
  EXPECT_TRUE(one.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(*ParseCertificatePEM(one), m.hubDER);
  EXPECT_EQ(*ParseCertificatePEM("comment\n" + one + "\n\n  \n"), m.hubDER);

  auto both = CertificatePEM({m.hubDER, m.edgeDER});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, one + pemOf(m.edgeDER));
  EXPECT_EQ(ParseCertificatePEM(*both).error().Message(), "pairing: certificate PEM is invalid");
  std::string keyBlock = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(ParseCertificatePEM(one + keyBlock).error().Message(), "pairing: certificate PEM is invalid");
  EXPECT_EQ(ParseCertificatePEM(keyBlock).error().Message(), "pairing: certificate PEM is invalid");
  EXPECT_EQ(ParseCertificatePEM("").error().Message(), "pairing: certificate PEM size is invalid");
  EXPECT_EQ(ParseCertificatePEM(std::string(32769, ' ')).error().Message(), "pairing: certificate PEM size is invalid");
  EXPECT_EQ(*CertificatePEM({}), "");
  EXPECT_EQ(CertificatePEM({m.hubDER, base::Bytes{1, 2, 3}}).error().Message(),
            "pairing: certificate PEM input is invalid");

  EXPECT_EQ(*CertificateHash(m.hubDER), base::Sha256Hex(m.hubDER));
  EXPECT_EQ(CertificateHash(base::Bytes{}).error().Message(), "pairing: certificate hash input is invalid");
  EXPECT_EQ(CertificateHash(base::Bytes(20000, 0x30)).error().Message(), "pairing: certificate hash input is invalid");
}

}  // namespace
}  // namespace korvane::pairing
