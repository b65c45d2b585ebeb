// Every listener that takes unauthenticated connections against a crowd
// that holds more connections than the listener has room for.

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/client_hello_for_test.hpp"
#include "internal/base/client_hello_gate.hpp"
#include "internal/base/crowd_for_test.hpp"
#include "internal/transport/split_https.hpp"
#include "internal/transport/test_util_test.hpp"
#include "internal/transport/tls_policy.hpp"
#include "internal/transport/ws_inner_tls.hpp"
#include "internal/transport/wss.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

using base::testing::HoldingCrowd;

// Accepts as the hub's acceptor tasks do: past the reports of failed clients.
asio::awaitable<CarrierResult> acceptPastFailures(Listener& l, base::Context ctx) {
  for (;;) {
    auto r = co_await l.Accept(ctx);
    if (r || !IsRecoverableAcceptError(r.error())) co_return r;
  }
}

struct CrowdCase {
  std::string name;
  std::string kind;
  testing::KindLimits limits;  // room smaller than the defaults, for a cheap crowd
  int sources, perSource;
  HoldingCrowd::Opening opening;
  // Members from the edge's own address (127.0.0.1), as a crowd behind the
  // same NAT would hold it: silent, or opening as `atEdgeOpening` says.
  int atEdgeAddress = 0;
  // Carriers the edge has up before the crowd comes; they stay up.
  int carriersUp = 0;
  // The one-way delay of the edge's path to the hub (through a relay).
  std::chrono::milliseconds pathDelay{0};
  HoldingCrowd::Opening atEdgeOpening{};
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

std::string hello(std::string_view alpn) { return base::testing::ClientHelloFor("hub.test", std::string(alpn)); }

class CrowdTest : public ::testing::TestWithParam<CrowdCase> {
 protected:
  testing::IO io;
};

// A crowd larger than the listener's room, from many addresses, opens with
// what any client can send without a credential (a ClientHello with the
// kind's application protocol; for WS-inner-TLS the upgrade and, 1.8 s
// later, the ClientHello inside) and then holds its connections, coming
// back whenever it is cut. An edge that dials its four carriers meanwhile
// gets them all: a connection that has not completed its handshake gives its
// slot to a waiting one once it is late with its next step, and a crowd
// member has at most a step's time for each of its few steps, however it
// spaces them. A connection that kept its slot for the whole handshake
// timeout once its ClientHello had come, or a WS-inner-TLS one that kept it
// as long as it took a step every 1.8 s, would keep the edge's dials behind
// the crowd past their 10 s.
//
// The same holds when the edge's path is long (a relay delays each
// direction, and the listener sees a loopback peer): the edge's steps come
// on time for its path, each within a step's time of the listener's answer,
// where a budget for the whole handshake from the accept would run out
// before a WS-inner-TLS edge's second step came; when part of the crowd
// holds the edge's own address at its cap (an address at its cap gives up
// its connection longest past its budget to a newcomer of its own); and
// when the edge has carriers up that would otherwise leave the crowd's
// share of the slots to the crowd alone.
TEST_P(CrowdTest, AnEdgeGetsItsCarriersThroughAHoldingCrowd) {
  const CrowdCase& c = GetParam();
  const testing::PKI& pki = testing::PKI::Get();
  auto l = testing::listenKind(io, c.kind, {}, c.limits);
  ASSERT_TRUE(l);

  // A guard against a hang only: each dial ends at its own 10 s.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  // The edge's path: straight to the listener, or through a relay.
  std::optional<testing::DelayRelay> relay;
  if (c.pathDelay > 0ms) relay.emplace(l->Addr().port, c.pathDelay);
  const std::uint16_t edgePort = relay ? relay->Port() : l->Addr().port;
  // Dials `n` carriers at once and keeps both ends of those that came up;
  // returns how many did.
  std::vector<std::unique_ptr<Carrier>> held;
  auto dialAll = [&](int n) {
    std::vector<std::future<CarrierResult>> hubSide, edgeSide;
    for (int i = 0; i < n; ++i) {
      hubSide.push_back(io.Start(acceptPastFailures(*l, ctx)));
      edgeSide.push_back(io.Start(testing::startDialKind(c.kind, edgePort, pki.Edge())));
    }
    int dialled = 0;
    for (auto& f : edgeSide) {
      auto e = f.get();
      EXPECT_TRUE(e) << e.error().Message();
      if (!e) continue;
      held.push_back(std::move(*e));
      ++dialled;
    }
    if (dialled < n) cancel();  // some Accepts wait for nothing
    for (auto& f : hubSide) {
      auto h = f.get();
      if (dialled == n) {
        EXPECT_TRUE(h) << h.error().Message();
      }
      if (h) held.push_back(std::move(*h));
    }
    return dialled;
  };
  ASSERT_EQ(dialAll(c.carriersUp), c.carriersUp);

  HoldingCrowd crowd(l->Addr().port, HoldingCrowd::Sources("127.0.3.", c.sources, c.perSource), c.opening);
  HoldingCrowd atEdge(l->Addr().port, std::vector<std::string>(static_cast<std::size_t>(c.atEdgeAddress), "127.0.0.1"),
                      c.atEdgeOpening);
  ASSERT_TRUE(crowd.Started(30s));
  ASSERT_TRUE(atEdge.Started(30s));
  // The edge comes while the crowd holds its address, not as it takes it:
  // once the listener has taken every member in, past the grace of a
  // connection that has sent nothing, or past the step's budget of one
  // that sent its ClientHello (before, a newcomer of that address is
  // refused, and an edge dials again).
  if (c.atEdgeAddress > 0) {
    ASSERT_TRUE(testing::eventually([&] { return testing::acceptQueueEmpty(l->Addr().port); }));
    std::this_thread::sleep_for((c.atEdgeOpening.first.empty() ? std::chrono::milliseconds(base::kFirstStepGrace)
                                                                 : base::kMaxStepBudget) +
                                100ms);
  }

  constexpr int kCarriers = 4;
  const auto start = Clock::now();
  const int dialled = dialAll(kCarriers);
  const auto took = Clock::now() - start;
  std::printf("%s: %d of %d carriers in %lld ms; the hub cut the crowd %d times\n", c.name.c_str(), dialled,
              kCarriers, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              crowd.Cuts() + atEdge.Cuts());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CrowdTest,
    ::testing::Values(
        CrowdCase{"tls", std::string(KindTLS), {32, 8}, 8, 6, {hello(kTLSCarrierALPN), 0ms, {}}},
        CrowdCase{"wss", std::string(KindWSS), {16, 6}, 8, 6, {hello(kWSSALPN), 0ms, {}}},
        CrowdCase{"split_https", std::string(KindSplitHTTPS), {16, 6}, 8, 6, {hello(kSplitHTTPSALPN), 0ms, {}}},
        CrowdCase{"ws_inner_tls",
                  std::string(KindWSInnerTLS),
                  {16, 5},
                  16,
                  5,
                  {testing::wsInnerUpgradeRequest(), 1800ms, testing::wsClientBinaryFrame(hello(kWSInnerALPN))}},
        // The edge's own address held at its cap by silent connections.
        CrowdCase{"tls_edge_address_held", std::string(KindTLS), {32, 8}, 0, 0, {}, 8},
        CrowdCase{"wss_edge_address_held", std::string(KindWSS), {16, 6}, 0, 0, {}, 6},
        CrowdCase{"split_https_edge_address_held", std::string(KindSplitHTTPS), {16, 6}, 0, 0, {}, 6},
        CrowdCase{"ws_inner_tls_edge_address_held", std::string(KindWSInnerTLS), {16, 5}, 0, 0, {}, 5},
        // ... and by members that send a whole ClientHello and then hold.
        CrowdCase{"tls_edge_address_held_by_hellos", std::string(KindTLS), {32, 8}, 0, 0, {}, 8, 0, 0ms,
                  {hello(kTLSCarrierALPN), 0ms, {}}},
        CrowdCase{"wss_edge_address_held_by_hellos", std::string(KindWSS), {16, 6}, 0, 0, {}, 6, 0, 0ms,
                  {hello(kWSSALPN), 0ms, {}}},
        // An edge on a long path: 300 ms each way.
        CrowdCase{"tls_far", std::string(KindTLS), {32, 8}, 8, 6, {hello(kTLSCarrierALPN), 0ms, {}}, 0, 0, 300ms},
        CrowdCase{"wss_far", std::string(KindWSS), {16, 6}, 8, 6, {hello(kWSSALPN), 0ms, {}}, 0, 0, 300ms},
        CrowdCase{"split_https_far", std::string(KindSplitHTTPS), {16, 6}, 8, 6, {hello(kSplitHTTPSALPN), 0ms, {}}, 0, 0,
                  300ms},
        CrowdCase{"ws_inner_tls_far",
                  std::string(KindWSInnerTLS),
                  {16, 5},
                  16,
                  5,
                  {testing::wsInnerUpgradeRequest(), 1800ms, testing::wsClientBinaryFrame(hello(kWSInnerALPN))},
                  0,
                  0,
                  300ms},
        // Carriers up in every slot: the edge's next ones still get in.
        CrowdCase{"wss_slots_full_of_carriers", std::string(KindWSS), {4, 4}, 0, 0, {}, 0, 4},
        CrowdCase{"ws_inner_tls_slots_full_of_carriers", std::string(KindWSInnerTLS), {4, 4}, 0, 0, {}, 0, 4},
        // A hub sized for a session pool of 30 (64 slots, 32 per address)
        // whose edge has 28 carriers up: 4 killed ones come back through a
        // crowd past the slots.
        CrowdCase{"wss_pool_30", std::string(KindWSS), {64, 32}, 8, 50, {hello(kWSSALPN), 0ms, {}}, 0, 28}),
    [](const ::testing::TestParamInfo<CrowdCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::transport
