#include "internal/pairing/exchange_server.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "internal/pairing/bundle_test_fixture.hpp"

namespace korvane::pairing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TestHub;
using testing::WholeNow;

class ExchangeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pair-exchange-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = Store::NewStore(dir_ + "/pairing-tokens");
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
  }
  void TearDown() override { fs::remove_all(dir_); }

  ExchangeServer server() {
    ExchangeServer s;
    s.Store = &*store_;
    s.HubIdentity = &hub_.id;
    s.Issue = [](const base::Context&, const Record&, const identity::PublicKey&) -> base::Result<ExchangeResult> {
      return base::Fail(base::Error("not issuing here"));
    };
    return s;
  }

  std::string dir_;
  TestHub hub_;
  std::optional<Store> store_;
};

TEST_F(ExchangeServerTest, StartRefusals) {
  auto plain = hub_.Bundle();
  ASSERT_TRUE(plain);
  ASSERT_TRUE(store_->Register(WholeNow(), plain->Claims));
  struct Case {
    const char* name;
    std::function<void(ExchangeServer&)> set;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no store", [](ExchangeServer& s) { s.Store = nullptr; }, "pair exchange server is incomplete"},
      {"no issue", [](ExchangeServer& s) { s.Issue = nullptr; }, "pair exchange server is incomplete"},
      {"bad token restriction", [](ExchangeServer& s) { s.AllowedTokenID = "bad token"; },
       "pair exchange token restriction is invalid"},
      {"recovery without token", [](ExchangeServer& s) { s.RecoveryPairID = "pair-00000001"; },
       "pair recovery listener requires one existing pair and token"},
      {"recovery with a plain token",
       [&](ExchangeServer& s) {
         s.RecoveryPairID = "pair-00000001";
         s.AllowedTokenID = plain->Claims.TokenID;
       },
       "pair recovery listener token is invalid or outside existing pair scope"},
      {"concurrency", [](ExchangeServer& s) { s.MaxConcurrent = 33; }, "pair exchange concurrency exceeds 32"},
      {"short timeout", [](ExchangeServer& s) { s.Timeout = 500ms; }, "pair exchange timeout must be 1s..1m"},
      {"long timeout", [](ExchangeServer& s) { s.Timeout = 61s; }, "pair exchange timeout must be 1s..1m"},
      {"ready fails",
       [](ExchangeServer& s) {
         s.Ready = [](const std::string&) -> base::Result<void> { return base::Fail(base::Error("boom")); };
       },
       "announce temporary pair TLS endpoint: boom"},
  };
  for (const auto& c : cases) {
    ExchangeServer s = server();
    c.set(s);
    auto r = s.ListenAndServe(base::Context::Background(), "127.0.0.1:0");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST_F(ExchangeServerTest, RequireSuccessReportsAnEndWithoutExchange) {
  ExchangeServer s = server();
  s.RequireSuccess = true;
  s.Ready = [](const std::string&) -> base::Result<void> { return {}; };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto r = s.ListenAndServe(ctx, "127.0.0.1:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pair recovery listener ended without a completed exchange");
  EXPECT_EQ(s.MaxConcurrent, 8);
  EXPECT_EQ(s.Timeout, 45s);
}

struct ProcessResult {
  int status;
  std::string output;
};

ProcessResult run(const std::string& command) {
  ProcessResult out{-1, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.output.append(buf, n);
  out.status = ::pclose(p);
  return out;
}

// An outside TLS client completes the handshake for a live token's server
// name with the temporary certificate as its only root, and is refused for
// an unknown name.
TEST_F(ExchangeServerTest, OpenSSLClientHandshake) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  auto b = hub_.Bundle();
  ASSERT_TRUE(b);
  ASSERT_TRUE(store_->Register(WholeNow(), b->Claims));
  auto der = base::DecodeBase64URL(b->Claims.TLSCertificate);
  auto pem = CertificatePEM({*der});
  ASSERT_TRUE(pem);
  std::string caFile = dir_ + "/pair-ca.pem";
  std::ofstream(caFile) << *pem;

  ExchangeServer s = server();
  std::promise<std::string> ready;
  auto bound = ready.get_future();
  s.Ready = [&](const std::string& address) -> base::Result<void> {
    ready.set_value(address);
    return {};
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto served = std::async(std::launch::async, [&s, ctx = ctx] { return s.ListenAndServe(ctx, "127.0.0.1:0"); });
  std::string address = bound.get();

  auto client = [&](const std::string& name) {
    return run("openssl s_client -connect " + address + " -servername " + name +
               " -alpn korvane-pair/2 -CAfile " + caFile + " -verify_return_error </dev/null");
  };
  auto ok = client(b->Claims.TLSServerName);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("New, TLSv1.3"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("ALPN protocol: korvane-pair/2"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("Verify return code: 0 (ok)"), std::string::npos) << ok.output;

  auto other = hub_.Bundle();
  ASSERT_TRUE(other);
  auto refused = client(other->Claims.TLSServerName);  // not registered
  EXPECT_NE(refused.status, 0) << refused.output;
  auto wrongALPN = run("openssl s_client -connect " + address + " -servername " + b->Claims.TLSServerName +
                       " -alpn h2 -CAfile " + caFile + " -verify_return_error -brief </dev/null");
  EXPECT_NE(wrongALPN.status, 0) << wrongALPN.output;
  auto tls12 = run("openssl s_client -tls1_2 -connect " + address + " -servername " + b->Claims.TLSServerName +
                   " -CAfile " + caFile + " -verify_return_error -brief </dev/null");
  EXPECT_NE(tls12.status, 0) << tls12.output;

  cancel();
  EXPECT_TRUE(served.get());
  // Handshakes alone never touch the token.
  auto left = store_->LookupByTokenID(b->Claims.TokenID, WholeNow());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->AttemptsLeft, 5);
}

}  // namespace
}  // namespace korvane::pairing
