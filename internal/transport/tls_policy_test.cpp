/*
 * Checks how a caller's TLS configuration is vetted and turned into the one the transport runs
 * with. The prepare functions come first: they get configurations with something missing or
 * forbidden, and the tests compare the resulting errors, then show accepted counterparts. These
 * functions ask whether material is present, not whether it parses, so placeholder paths and texts
 * do for them. Parsing is covered with PEM files from the shared test PKI, through
 * CheckKeyPairPEM, PoolCertificateCount and TLSContext::New, which takes the configuration that
 * prepareServerTLS returned. The last test covers the mark recoverableAccept puts on an error.
 */
#include "internal/transport/tls_policy.hpp"

#include <gtest/gtest.h>

#include "internal/transport/carrier.hpp"
#include "internal/transport/test_util_test.hpp"
#include "internal/transport/tls_engine.hpp"

namespace korvane::transport {
namespace {

// Complete by presence alone: the prepare calls that succeed with these paths show that naming a
// file is enough at that stage and that none has to be readable.
TLSConfig serverConfig() {
  TLSConfig c;
  c.CertificateFile = "/nonexistent/hub.pem";
  c.PrivateKeyFile = "/nonexistent/hub.key";
  c.CAFile = "/nonexistent/ca.pem";
  return c;
}

// The pins are value-initialized because the tests here depend on how many there are, not on what
// they hold.
std::vector<PeerPin> pins(std::size_t n) { return std::vector<PeerPin>(n); }

TEST(TLSPolicyTest, BaseRefusals) {
  EXPECT_EQ(prepareTLSBase(nullptr, {}, "p").error().Message(), "transport: nil TLS config");

  TLSConfig insecure = serverConfig();
  insecure.InsecureSkipVerify = true;
  auto r = prepareTLSBase(&insecure, {}, "p");
  ASSERT_FALSE(r);
  // SameAs holds here because the bare ErrInsecureTLSConfig comes back; the version refusal
  // further down adds text around it and so needs base::Is.
  EXPECT_TRUE(r.error().SameAs(ErrInsecureTLSConfig));

  TLSConfig c = serverConfig();
  // Both sides of the limit: 17 pins are refused by count, 16 still pass.
  auto many = pins(17);
  EXPECT_EQ(prepareTLSBase(&c, many, "p").error().Message(), "transport: 17 peer pins exceed maximum 16");
  auto sixteen = pins(16);
  EXPECT_TRUE(prepareTLSBase(&c, sixteen, "p").has_value());

  TLSConfig old = serverConfig();
  // 0x0303 is TLS 1.2 on the wire and 0x0304 is TLS 1.3, so a ceiling of exactly 1.3 must be
  // accepted.
  old.MaxVersion = 0x0303;
  r = prepareTLSBase(&old, {}, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transport: insecure TLS configuration is forbidden: maximum TLS version is below 1.3");
  EXPECT_TRUE(base::Is(r.error(), ErrInsecureTLSConfig));
  old.MaxVersion = 0x0304;
  EXPECT_TRUE(prepareTLSBase(&old, {}, "p").has_value());
}

TEST(TLSPolicyTest, BaseMakesTLS13OnlyCopyWithOneProtocol) {
  TLSConfig c = serverConfig();
  // Two protocols go in and the single one passed as an argument must come out: the caller's list
  // is replaced, not extended.
  c.NextProtos = {"h2", "http/1.1"};
  auto r = prepareTLSBase(&c, {}, "korvane-mux/1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MinVersion, kTLS13);
  EXPECT_EQ(r->NextProtos, std::vector<std::string>{"korvane-mux/1"});
  EXPECT_FALSE(r->VerifyConnection);  // no pins: chain verification alone decides
  EXPECT_EQ(c.NextProtos.size(), 2u);  // the caller's configuration is untouched
  EXPECT_EQ(c.MinVersion, 0);
}

TEST(TLSPolicyTest, PinHookRunsPriorHookFirstAndNeedsACertificate) {
  const base::Error prior("prior hook refused");
  TLSConfig c = serverConfig();
  int priorCalls = 0;
  // The hook captures locals by reference, so the prepared configuration that holds a copy of it
  // must not outlive this test.
  c.VerifyConnection = [&](base::ByteView) -> base::Result<void> {
    ++priorCalls;
    return base::Fail(prior);
  };
  auto one = pins(1);
  auto r = prepareTLSBase(&c, one, "p");
  ASSERT_TRUE(r && r->VerifyConnection);
  // An empty certificate would fail the pin check too. Getting the prior hook's own error back
  // therefore proves that this hook ran first and that its refusal ended the check.
  auto v = r->VerifyConnection({});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().SameAs(prior));
  EXPECT_EQ(priorCalls, 1);

  // With the prior hook gone, the same empty input reaches the pin check, which must refuse it as
  // a mismatch rather than let it pass.
  c.VerifyConnection = nullptr;
  r = prepareTLSBase(&c, one, "p");
  v = r->VerifyConnection({});  // no certificate
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().SameAs(ErrPeerPinMismatch));
}

TEST(TLSPolicyTest, ServerAndClientRequirements) {
  TLSConfig noCA = serverConfig();
  noCA.CAFile.clear();
  // Without a CA, neither zero nor two pins can stand in for one; both counts end in the same
  // refusal.
  for (std::size_t n : {0u, 2u}) {
    auto p = pins(n);
    auto r = prepareServerTLS(&noCA, p, "p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "transport: mTLS or a peer SPKI pin is required: server ClientCAs is nil");
    EXPECT_TRUE(base::Is(r.error(), ErrPeerAuthRequired));
  }
  // The CA stays set here, so the refusal can come only from the missing certificate.
  TLSConfig noCert = serverConfig();
  noCert.CertificateFile.clear();
  EXPECT_EQ(prepareServerTLS(&noCert, {}, "p").error().Message(), "transport: server certificate is required");

  TLSConfig good = serverConfig();
  auto ok = prepareServerTLS(&good, {}, "p");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ClientAuthMode, ClientAuth::RequireAndVerify);

  // The same configuration that earns a server its own message gives a client the bare
  // ErrPeerAuthRequired.
  auto client = prepareClientTLS(&noCert, {}, "p");
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().SameAs(ErrPeerAuthRequired));
  EXPECT_TRUE(prepareClientTLS(&good, {}, "p").has_value());
  EXPECT_EQ(prepareClientTLS(nullptr, {}, "p").error().Message(), "transport: nil TLS config");
}

TEST(TLSPolicyTest, MaterialFromMemoryOrFileCounts) {
  TLSConfig c;
  EXPECT_FALSE(HasCertificate(c) || HasPrivateKey(c) || HasCA(c));
  // The texts are not valid PEM, yet both prepare calls accept them: in-memory material counts as
  // present as soon as it is non-empty.
  c.CertificatePEM = "pem";
  c.PrivateKeyPEM = SecretText("pem");
  c.CAPEM = "pem";
  EXPECT_TRUE(HasCertificate(c) && HasPrivateKey(c) && HasCA(c));
  EXPECT_TRUE(prepareServerTLS(&c, {}, "p").has_value());
  EXPECT_TRUE(prepareClientTLS(&c, {}, "p").has_value());
  // The certificate text is still there. The server check nevertheless reports a missing
  // certificate, since a certificate without its key counts as none.
  c.PrivateKeyPEM.Clear();
  EXPECT_EQ(prepareServerTLS(&c, {}, "p").error().Message(), "transport: server certificate is required");
  EXPECT_TRUE(prepareClientTLS(&c, {}, "p").error().SameAs(ErrPeerAuthRequired));
}

TEST(TLSPolicyTest, SecretTextCopiesAndMovesWithoutLeftovers) {
  SecretText a(std::string(200, 'k'));
  SecretText b = a;
  EXPECT_EQ(b.View(), a.View());
  SecretText c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: the moved-from holder is cleared on purpose
  EXPECT_EQ(c.View(), std::string(200, 'k'));
  // Replaces 200 characters with 5, so a leftover tail of the old text would show in the
  // comparison.
  b = SecretText("short");
  EXPECT_EQ(b.View(), "short");
  c.Clear();
  EXPECT_TRUE(c.empty());
}

TEST(TLSPolicyTest, KeyPairCheck) {
  const auto& pki = testing::PKI::Get();
  auto f = [&](const std::string& name) { return testing::readFile(pki.Path(name)); };
  // Proper PEM armour around a body that is no certificate, which separates a parse failure from a
  // missing block.
  const std::string brokenCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // An empty `want` means the pair must be accepted; otherwise it is the exact error message.
  struct Case {
    std::string name, cert, key, want;
  } cases[] = {
      {"hub pair", f("ca.pem"), f("hub.nkey"), ""},
      {"edge pair", f("edge.pem"), f("edge.nkey"), ""},
      {"edge cert after text and a key block", "junk\n" + f("hub.nkey") + f("edge.pem"), f("edge.nkey"), ""},
      {"other key", f("edge.pem"), f("hub.nkey"), "transport: private key does not match certificate public key"},
      {"leaf decides, not the next one", f("edge.pem") + f("ca.pem"), f("hub.nkey"),
       "transport: private key does not match certificate public key"},
      {"no certificate", "", f("hub.nkey"), "transport: certificate PEM holds no certificate"},
      {"only a key block", f("hub.nkey"), f("hub.nkey"), "transport: certificate PEM holds no certificate"},
      {"broken certificate", brokenCert, f("hub.nkey"),
       "transport: certificate PEM holds a certificate that cannot be parsed"},
      {"broken intermediate", f("edge.pem") + brokenCert, f("edge.nkey"),
       "transport: certificate PEM holds a certificate that cannot be parsed"},
      {"plain PKCS #8 label", f("edge.pem"), f("edge.key"),
       "transport: private key is not a KORVANE ED25519 PRIVATE KEY PEM block"},
      {"no key", f("edge.pem"), "", "transport: private key holds no PEM block"},
  };
  for (const auto& c : cases) {
    auto r = CheckKeyPairPEM(c.cert, c.key);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so r.error() is not
      // touched on a good result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

// Unlike CheckKeyPairPEM, which refuses a text with one broken certificate, the pool count skips
// what it cannot parse and goes on.
TEST(TLSPolicyTest, PoolTakesEveryParsableCertificate) {
  const auto& pki = testing::PKI::Get();
  auto f = [&](const std::string& name) { return testing::readFile(pki.Path(name)); };
  const std::string brokenCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(PoolCertificateCount(""), 0u);
  EXPECT_EQ(PoolCertificateCount("no PEM here"), 0u);
  EXPECT_EQ(PoolCertificateCount(f("hub.nkey")), 0u);
  EXPECT_EQ(PoolCertificateCount(brokenCert), 0u);
  EXPECT_EQ(PoolCertificateCount(f("ca.pem")), 1u);
  // Two good certificates with a broken one, a key block and plain text between them: the count is
  // 2, so nothing in between stops the scan.
  EXPECT_EQ(PoolCertificateCount(f("ca.pem") + brokenCert + f("hub.nkey") + "text\n" + f("other.pem")), 2u);
}

TEST(TLSPolicyTest, ContextDropsItsCopyOfTheKeyText) {
  const auto& pki = testing::PKI::Get();
  TLSConfig c;
  c.CertificatePEM = testing::readFile(pki.Path("ca.pem"));
  c.PrivateKeyPEM = SecretText(testing::readFile(pki.Path("hub.nkey")));
  // The hub's certificate doubles as its CA, so one file supplies both texts.
  c.CAPEM = c.CertificatePEM;
  auto prepared = prepareServerTLS(&c, {}, kTLSCarrierALPN);
  ASSERT_TRUE(prepared);
  auto tc = TLSContext::New(*prepared, true);
  ASSERT_TRUE(tc) << tc.error().Message();
  // Only the key is dropped; the certificate text stays readable in the context's configuration.
  EXPECT_TRUE((*tc)->Config().PrivateKeyPEM.empty());
  EXPECT_FALSE((*tc)->Config().CertificatePEM.empty());

  // A pair that does not fit, and a CA text without a certificate.
  TLSConfig wrong = c;
  // Preparing still succeeds, as both texts are present; the mismatch surfaces only when New loads
  // the pair.
  wrong.PrivateKeyPEM = SecretText(testing::readFile(pki.Path("edge.nkey")));
  prepared = prepareServerTLS(&wrong, {}, kTLSCarrierALPN);
  ASSERT_TRUE(prepared);
  tc = TLSContext::New(*prepared, true);
  ASSERT_FALSE(tc);
  EXPECT_TRUE(tc.error().Message().starts_with("transport: TLS private key does not fit certificate: "))
      << tc.error().Message();
  // Copied from `c`, whose key is still in place although the first context has dropped its own
  // copy.
  TLSConfig noPool = c;
  noPool.CAPEM = "nothing";
  prepared = prepareServerTLS(&noPool, {}, kTLSCarrierALPN);
  ASSERT_TRUE(prepared);
  tc = TLSContext::New(*prepared, true);
  ASSERT_FALSE(tc);
  EXPECT_EQ(tc.error().Message(), "transport: load TLS CA: no certificates");
}

TEST(RecoverableAcceptTest, SurvivesWrappingAndKeepsText) {
  const base::Error cause("tls: bad certificate");
  // The mark adds no text of its own: the message is just the prefix and the cause, and the cause
  // can still be found through it.
  base::Error rec = recoverableAccept(base::WrapPrefix("transport: TLS handshake", cause));
  EXPECT_EQ(rec.Message(), "transport: TLS handshake: tls: bad certificate");
  EXPECT_TRUE(IsRecoverableAcceptError(rec));
  EXPECT_TRUE(base::Is(rec, cause));
  base::Error outer = base::WrapPrefix("hub app: accept", rec);
  EXPECT_TRUE(IsRecoverableAcceptError(outer));
  // The mark belongs to the wrapper, so the bare cause does not carry it, and an absent error is
  // not recoverable either.
  EXPECT_FALSE(IsRecoverableAcceptError(cause));
  EXPECT_FALSE(IsRecoverableAcceptError(std::optional<base::Error>{}));
}

}  // namespace
}  // namespace korvane::transport
