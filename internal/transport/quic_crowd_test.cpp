// The QUIC carrier listener against a crowd that holds more handshakes than
// the listener has slots for, as the TCP carrier listeners are tried in
// crowd_test.cpp: QUIC's crowd proves its addresses and leaves its
// handshakes half done, a new one as soon as it can.
#include "internal/transport/quic_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include <gtest/gtest.h>

#include "internal/transport/test_util_test.hpp"
#include "tests/quic_half_handshake_for_test.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CarrierResult = base::Result<std::unique_ptr<Carrier>>;

// Accepts as the hub's acceptor tasks do: past the reports of failed clients.
asio::awaitable<CarrierResult> acceptPastQUICFailures(Listener& l, base::Context ctx) {
  for (;;) {
    auto r = co_await l.Accept(ctx);
    if (r || !IsRecoverableAcceptError(r.error())) co_return r;
  }
}

// 48 clients, each from an address of its own (more addresses than the
// listener's 32 handshake slots), answer the Retry, read the hub's first
// flight and never answer it, and start again from a new address every 2 s:
// a new half-done handshake every 42 ms, which takes any slot that comes
// free. Once the crowd holds every slot, an edge dials its four carriers at
// once, from one address under that address's cap, and gets them all: a
// handshake that has not completed within its budget gives its slot to a
// waiting one. Were the crowd's handshakes to keep their slots until their
// handshake timeout (10 s), the edge's Initials would find none free before
// its own dials timed out.
TEST(QUICCrowdTest, AnEdgeGetsItsCarriersThroughHalfDoneHandshakes) {
  constexpr int kSlots = 32;
  constexpr int kCarriers = 4;
  testing::IO io;
  QUICConfig settings;
  settings.MaxHandshakes = kSlots;
  // What the hub gives each address for an edge's pool of four.
  settings.MaxHandshakesPerIP = kCarriers + 2;
  auto l = ListenQUIC(io.Executor(), base::Context::Background(), "127.0.0.1:0", testing::PKI::Get().Hub(), {},
                      &settings);
  ASSERT_TRUE(l) << l.error().Message();

  tests::HalfHandshakes crowd((*l)->Addr().port, 48, 2s, 15);
  ASSERT_TRUE(testing::eventually([&] { return (*l)->Handshakes() == kSlots; }, 30s))
      << (*l)->Handshakes() << " slots held, " << crowd.Flights() << " flights";

  // A guard against a hang only: each dial ends at its own 10 s.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  const auto start = Clock::now();
  std::vector<std::future<CarrierResult>> hubSide, edgeSide;
  for (int i = 0; i < kCarriers; ++i) {
    hubSide.push_back(io.Start(acceptPastQUICFailures(**l, ctx)));
    edgeSide.push_back(io.Start(testing::startDialKind("quic", (*l)->Addr().port, testing::PKI::Get().Edge())));
  }
  int dialled = 0;
  std::vector<std::unique_ptr<Carrier>> kept;
  for (auto& f : edgeSide) {
    auto e = f.get();
    EXPECT_TRUE(e) << e.error().Message();
    if (e) {
      ++dialled;
      kept.push_back(std::move(*e));
    }
  }
  const auto took = Clock::now() - start;
  if (dialled < kCarriers) cancel();  // some Accepts wait for nothing
  for (auto& f : hubSide) {
    auto h = f.get();
    if (dialled == kCarriers) {
      EXPECT_TRUE(h) << h.error().Message();
    }
    if (h) kept.push_back(std::move(*h));
  }
  EXPECT_LE((*l)->Handshakes(), kSlots);
  std::printf("quic: %d of %d carriers in %lld ms; the crowd's handshakes reached the hub's flight %d times\n",
              dialled, kCarriers,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              crowd.Flights());
  for (auto& c : kept) (void)c->Close();
}

}  // namespace
}  // namespace korvane::transport
