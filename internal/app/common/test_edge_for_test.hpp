// Test fixture: an edge built from the library pieces, for tests of the hub
// until they can run the edge program itself. It dials one carrier with the
// production factory, proves itself in carrier admission, runs a session on
// the dialing side and connects each stream the hub opens to its target on
// this machine.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/app/common/admission.hpp"
#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/forwarder/edge_fixture_for_test.hpp"
#include "internal/mux/session.hpp"

namespace korvane::app::testing {

namespace asio = boost::asio;

class TestEdge {
 public:
  explicit TestEdge(int threads = 2) : io_(threads) {}
  ~TestEdge() { Close(); }

  // One carrier to the hub named by `edgeConfig` (an edge configuration),
  // admitted as the pair of PairedNodes. Returns the admission or dial error.
  base::Result<void> Connect(const config::Config& edgeConfig, std::string kind = "tls") {
    auto r = asio::co_spawn(io_.io, connect(edgeConfig, std::move(kind)), asio::use_future).get();
    if (!r) return base::Fail(r.error());
    sessions_.push_back(*r);
    return {};
  }

  const std::vector<std::shared_ptr<mux::Session>>& Sessions() const { return sessions_; }

  // Ends every session; the hub sees its carriers close.
  void Close() {
    for (auto& s : sessions_) s->Abort();
    sessions_.clear();
  }

 private:
  asio::awaitable<base::Result<std::shared_ptr<mux::Session>>> connect(config::Config cfg, std::string kind) {
    const auto& nodes = PairedNodes::Get();
    auto endpoint = common::SelectEndpoint(cfg, "");
    if (!endpoint) co_return base::Fail(endpoint.error());
    common::ProductionCarrierFactory factory;
    auto dialed = co_await factory.Dial(base::Context::Background(), cfg, *endpoint, kind);
    if (!dialed) co_return base::Fail(dialed.error());
    std::shared_ptr<transport::Carrier> carrier = std::move(*dialed);
    const auto hubKey = nodes.hubIdentity->Public();
    auto proved = co_await common::proveEdgeCarrier(
        base::Context::Background(), carrier.get(), &*nodes.edgeIdentity, std::string(kTestPairID),
        std::chrono::seconds(10), common::kAdmissionVersion, base::Bytes(hubKey.begin(), hubKey.end()), "");
    if (!proved) {
      carrier->Close();
      co_return base::Fail(proved.error());
    }
    auto session = mux::NewSession(carrier, mux::SideDialer, mux::DefaultConfig());
    if (!session) {
      carrier->Close();
      co_return base::Fail(session.error());
    }
    asio::co_spawn(asio::make_strand(io_.io), forwarder::testing::ServeEdge(*session, base::Context::Background()),
                   asio::detached);
    co_return *session;
  }

  forwarder::testing::IoThreads io_;
  std::vector<std::shared_ptr<mux::Session>> sessions_;
};

}  // namespace korvane::app::testing
