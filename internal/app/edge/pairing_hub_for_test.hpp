// Test fixture: the hub's side of pairing run in-process on loopback (token
// store, temporary pairing listener and an issue step that issues real edge
// carrier certificates under the hub's carrier CA), and bundles for it.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/pairing/bundle_test_fixture.hpp"
#include "internal/pairing/exchange_server.hpp"
#include "internal/pairing/token_store.hpp"

namespace korvane::app::edge::testing {

class PairingHubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-edge-pair-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = pairing::Store::NewStore(dir_ + "/pairing-tokens");
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
  }
  void TearDown() override {
    (void)stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the pairing listener on 127.0.0.1 and waits until it is bound.
  void start(pairing::ExchangeServer server) {
    server.Store = &*store_;
    server.HubIdentity = &hub_.id;
    if (!server.Issue) server.Issue = issueFunc();
    std::promise<std::string> ready;
    auto address = ready.get_future();
    server.Ready = [&ready](const std::string& bound) -> base::Result<void> {
      ready.set_value(bound);
      return {};
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    server_ = server;
    served_ = std::async(std::launch::async, [this, ctx = ctx] { return server_.ListenAndServe(ctx, "127.0.0.1:0"); });
    endpoint_ = address.get();
  }

  base::Result<void> stop() {
    if (!served_.valid()) return {};
    cancel_();
    return served_.get();
  }

  pairing::IssueFunc issueFunc() {
    return [this](const base::Context&, const pairing::Record& r,
                  const identity::PublicKey& edgeKey) -> base::Result<pairing::ExchangeResult> {
      ++issued_;
      std::string pairID = r.Purpose.empty() ? "pair-" + r.TokenID.substr(0, 8) : r.ExistingPairID;
      auto hubDER = base::DecodeBase64URL(r.HubCarrierCertificate);
      if (!hubDER) return base::Fail(hubDER.error());
      auto cert = pairing::IssueEdgeCarrierCertificate(&hub_.id, *hubDER, edgeKey, pairID,
                                                       std::chrono::system_clock::now());
      if (!cert) return base::Fail(cert.error());
      pairing::ExchangeResult out{pairID,       base::EncodeBase64URL(*cert), r.HubCarrierCertificateHash,
                                  r.ForwardingPolicyHash, r.HubKeyHash, identity::PublicKeyHash(edgeKey),
                                  r.Features};
      if (tamper_) tamper_(out);
      return out;
    };
  }

  // A bundle for the running listener with the given policy and scopes,
  // registered in the token store.
  pairing::CreatedBundle registered(pairing::ForwardingPolicy policy = disabledPolicy(),
                                    std::vector<std::string> features = {"l3"}) {
    auto b = pairing::CreateBundleWithCarrierServerName(&hub_.id, endpoint_, pairing::testing::kTestCarrierName,
                                                        features, std::chrono::minutes(5), policy, hub_.carrier,
                                                        pairing::testing::WholeNow());
    EXPECT_TRUE(b) << b.error().Message();
    EXPECT_TRUE(store_->Register(pairing::testing::WholeNow(), b->Claims));
    return *b;
  }

  static pairing::ForwardingPolicy disabledPolicy() {
    pairing::ForwardingPolicy p;
    p.Mode = std::string(pairing::kPolicyModeDisabled);
    return p;
  }

  // Attempts left on a token, or -1 once it is spent (or unknown).
  std::int64_t attemptsLeft(const std::string& tokenID) {
    auto r = store_->LookupByTokenID(tokenID, pairing::testing::WholeNow());
    return r ? r->AttemptsLeft : -1;
  }

  std::string dir_;
  pairing::testing::TestHub hub_;
  std::optional<pairing::Store> store_;
  pairing::ExchangeServer server_;
  base::CancelFunc cancel_;
  std::future<base::Result<void>> served_;
  std::string endpoint_;
  std::atomic<int> issued_{0};
  std::function<void(pairing::ExchangeResult&)> tamper_;
  identity::NodeIdentity edge_ = pairing::testing::NewIdentity();
};

}  // namespace korvane::app::edge::testing
