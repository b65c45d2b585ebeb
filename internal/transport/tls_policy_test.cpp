#include "internal/transport/tls_policy.hpp"

#include <gtest/gtest.h>

#include "internal/transport/carrier.hpp"

namespace korvane::transport {
namespace {

TLSConfig serverConfig() {
  TLSConfig c;
  c.CertificateFile = "/nonexistent/hub.pem";
  c.PrivateKeyFile = "/nonexistent/hub.key";
  c.CAFile = "/nonexistent/ca.pem";
  return c;
}

std::vector<PeerPin> pins(std::size_t n) { return std::vector<PeerPin>(n); }

TEST(TLSPolicyTest, BaseRefusals) {
  EXPECT_EQ(prepareTLSBase(nullptr, {}, "p").error().Message(), "transport: nil TLS config");

  TLSConfig insecure = serverConfig();
  insecure.InsecureSkipVerify = true;
  auto r = prepareTLSBase(&insecure, {}, "p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrInsecureTLSConfig));

  TLSConfig c = serverConfig();
  auto many = pins(17);
  EXPECT_EQ(prepareTLSBase(&c, many, "p").error().Message(), "transport: 17 peer pins exceed maximum 16");
  auto sixteen = pins(16);
  EXPECT_TRUE(prepareTLSBase(&c, sixteen, "p").has_value());

  TLSConfig old = serverConfig();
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
  c.VerifyConnection = [&](base::ByteView) -> base::Result<void> {
    ++priorCalls;
    return base::Fail(prior);
  };
  auto one = pins(1);
  auto r = prepareTLSBase(&c, one, "p");
  ASSERT_TRUE(r && r->VerifyConnection);
  auto v = r->VerifyConnection({});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().SameAs(prior));
  EXPECT_EQ(priorCalls, 1);

  c.VerifyConnection = nullptr;
  r = prepareTLSBase(&c, one, "p");
  v = r->VerifyConnection({});  // no certificate
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().SameAs(ErrPeerPinMismatch));
}

TEST(TLSPolicyTest, ServerAndClientRequirements) {
  TLSConfig noCA = serverConfig();
  noCA.CAFile.clear();
  for (std::size_t n : {0u, 2u}) {
    auto p = pins(n);
    auto r = prepareServerTLS(&noCA, p, "p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "transport: mTLS or a peer SPKI pin is required: server ClientCAs is nil");
    EXPECT_TRUE(base::Is(r.error(), ErrPeerAuthRequired));
  }
  TLSConfig noCert = serverConfig();
  noCert.CertificateFile.clear();
  EXPECT_EQ(prepareServerTLS(&noCert, {}, "p").error().Message(), "transport: server certificate is required");

  TLSConfig good = serverConfig();
  auto ok = prepareServerTLS(&good, {}, "p");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ClientAuthMode, ClientAuth::RequireAndVerify);

  auto client = prepareClientTLS(&noCert, {}, "p");
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().SameAs(ErrPeerAuthRequired));
  EXPECT_TRUE(prepareClientTLS(&good, {}, "p").has_value());
  EXPECT_EQ(prepareClientTLS(nullptr, {}, "p").error().Message(), "transport: nil TLS config");
}

TEST(RecoverableAcceptTest, SurvivesWrappingAndKeepsText) {
  const base::Error cause("tls: bad certificate");
  base::Error rec = recoverableAccept(base::WrapPrefix("transport: TLS handshake", cause));
  EXPECT_EQ(rec.Message(), "transport: TLS handshake: tls: bad certificate");
  EXPECT_TRUE(IsRecoverableAcceptError(rec));
  EXPECT_TRUE(base::Is(rec, cause));
  base::Error outer = base::WrapPrefix("hub app: accept", rec);
  EXPECT_TRUE(IsRecoverableAcceptError(outer));
  EXPECT_FALSE(IsRecoverableAcceptError(cause));
  EXPECT_FALSE(IsRecoverableAcceptError(std::optional<base::Error>{}));
}

}  // namespace
}  // namespace korvane::transport
