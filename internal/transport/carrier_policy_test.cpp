// One table of TLS policy cases, run against every carrier kind: our dialer
// against our listener over loopback.
#include <gtest/gtest.h>

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/transport/test_util_test.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using testing::IO;
using testing::PKI;
using testing::readN;
using testing::writeText;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

// Waits for a carrier past the reports of failed clients, until `ctx` ends.
asio::awaitable<CarrierResult> acceptCarrier(Listener& l, base::Context ctx) {
  // Only a carrier or an error that isn't recoverable ends the loop, so the end of `ctx` has to
  // come back as an error of the second sort.
  for (;;) {
    auto r = co_await l.Accept(ctx);
    if (r || !IsRecoverableAcceptError(r.error())) co_return r;
  }
}

// The edge's view of a carrier: dialed, and its first read answered.
asio::awaitable<base::Result<std::string>> pingPong(Carrier& edge) {
  if (auto w = co_await writeText(edge, "ping"); !w) co_return base::Fail(w.error());
  std::string got = co_await readN(edge, 4);
  // A short string tells only that the read ended early, not why. Reading once more fetches the
  // carrier's own error, which the table compares by identity; "short answer" stands in if that
  // read unexpectedly succeeds.
  if (got.size() != 4) {
    std::uint8_t b[1];
    auto r = co_await edge.ReadSome(b);
    co_return base::Fail(r ? base::Error("short answer") : r.error());
  }
  co_return got;
}

// Takes the carrier by reference, so the caller keeps it alive until the returned future is ready.
asio::awaitable<bool> answer(Carrier& hub) {
  std::string got = co_await readN(hub, 4);
  if (got != "ping") co_return false;
  co_return static_cast<bool>(co_await writeText(hub, "pong"));
}

class CarrierPolicyTest : public ::testing::TestWithParam<std::string> {
 protected:
  const PKI& pki = PKI::Get();
  IO io;

  std::unique_ptr<Listener> listen(std::vector<PeerPin> pins) { return testing::listenKind(io, GetParam(), pins); }
  CarrierResult dial(const Listener& l, const TLSConfig& cfg, std::vector<PeerPin> pins) {
    return testing::dialKind(io, GetParam(), l, cfg, pins);
  }
};

TEST_P(CarrierPolicyTest, Table) {
  // Each variant departs from the valid edge configuration in one field, so a refusal can be put
  // down to that field.
  TLSConfig misnamed = pki.Edge();
  misnamed.ServerName = "elsewhere.test";
  TLSConfig byAddress = pki.Edge();
  byAddress.ServerName.clear();
  TLSConfig strangeCA = pki.Edge();
  strangeCA.CAFile = pki.Path("other.pem");
  TLSConfig noCert = pki.Edge();
  noCert.CertificateFile.clear();

  struct Case {
    std::string name;
    TLSConfig edge;
    std::vector<PeerPin> hubPins, edgePins;
    // Also sets the number of rounds and how long the accept may wait.
    bool carried;
    // The error the failed side must name, by identity; none to check.
    std::optional<base::Error> edgeErr;
  };
  // Fields in order: name, edge configuration, hub's pins, edge's pins, carried, edge's error. A
  // matching pin does not stand in for the chain: the rogue edge is refused though the hub pins
  // its very key.
  const std::vector<Case> cases = {
      {"valid pair", pki.Edge(), {}, {}, true, {}},
      {"hub pins the edge's key as its second pin", pki.Edge(), {pki.PinOf("hub2.pem"), pki.PinOf("edge.pem")}, {},
       true, {}},
      {"edge pins the hub's key as its second pin", pki.Edge(), {}, {pki.PinOf("hub2.pem"), pki.PinOf("ca.pem")},
       true, {}},
      {"no server name: the hub is verified for the address", byAddress, {}, {}, true, {}},
      {"client certificate of another CA", pki.Rogue(), {}, {}, false, {}},
      {"a pinned key under another CA: the chain decides first", pki.Rogue(), {pki.PinOf("rogue.pem")}, {}, false,
       {}},
      {"hub's pin matches no edge key", pki.Edge(), {pki.PinOf("hub2.pem")}, {}, false, {}},
      {"edge's pin matches no hub key", pki.Edge(), {}, {pki.PinOf("hub2.pem")}, false, ErrPeerPinMismatch},
      {"hub certificate for another name", misnamed, {}, {}, false, {}},
      {"edge trusts another CA", strangeCA, {}, {}, false, {}},
      {"edge without a certificate", noCert, {}, {}, false, ErrPeerAuthRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(GetParam() + ": " + c.name);
    auto l = listen(c.hubPins);
    ASSERT_TRUE(l);
    // Two rounds: no session is resumed, every handshake is checked in full.
    for (int round = 0; round < (c.carried ? 2 : 1); ++round) {
      // acceptCarrier skips failed clients and waits on, so a refused case runs until this context
      // ends: 700 ms is its price. A carried case returns as soon as the carrier is there and can
      // afford 10 s.
      auto [actx, cancel] = base::WithTimeout(base::Context::Background(), c.carried ? 10s : 700ms);
      // Started before the dial, which holds this thread until it has a result.
      auto accepted = io.Start(acceptCarrier(*l, actx));
      auto edge = dial(*l, c.edge, c.edgePins);
      std::optional<base::Error> edgeFailure;
      std::unique_ptr<Carrier> hub;
      std::future<bool> answered;
      if (edge) {
        auto hubSide = accepted.get();
        if (hubSide) {
          hub = std::move(*hubSide);
          answered = io.Start(answer(*hub));
        }
        // Run even when the hub took nothing: under TLS 1.3 the dialer can finish its handshake
        // before the listener has judged its certificate, so the refusal may show only in this
        // exchange.
        auto pong = io.Run(pingPong(**edge));
        if (!pong) edgeFailure = pong.error();
        if (c.carried) {
          ASSERT_TRUE(hub) << hubSide.error().Message();
          ASSERT_TRUE(pong) << pong.error().Message();
          EXPECT_EQ(*pong, "pong");
          EXPECT_TRUE(answered.get());
        }
      } else {
        edgeFailure = edge.error();
        auto hubSide = accepted.get();
        EXPECT_FALSE(hubSide) << "the hub took a carrier the edge did not get";
      }
      if (c.carried) {
        EXPECT_FALSE(edgeFailure) << edgeFailure->Message();
        continue;
      }
      EXPECT_FALSE(hub) << "the hub took a refused carrier";
      ASSERT_TRUE(edgeFailure) << "the edge got a refused carrier through";
      // Checked only where the table names an error: the edge's own pin mismatch and the missing
      // certificate.
      if (c.edgeErr) {
        EXPECT_TRUE(base::Is(*edgeFailure, *c.edgeErr)) << edgeFailure->Message();
      }
    }
    // Whatever was refused, the listener goes on serving.
    auto [actx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto accepted = io.Start(acceptCarrier(*l, actx));
    auto good = dial(*l, pki.Edge(), {});
    // A refused case with hub pins (`hub2.pem` or `rogue.pem`) pins no key of the good edge
    // either, so neither result is asserted there. Cancelling spares the 10 s wait, and get() lets
    // the accept finish before the listener it refers to is destroyed.
    if (c.hubPins.empty() || c.carried) {
      ASSERT_TRUE(good) << good.error().Message();
      ASSERT_TRUE(accepted.get());
    } else {
      cancel();
      (void)accepted.get();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CarrierPolicyTest, ::testing::Values("tls", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace korvane::transport
