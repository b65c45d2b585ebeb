// The QUIC carrier listener against a crowd that holds more handshakes than
// the listener has slots for, as the TCP carrier listeners are tried in
// crowd_test.cpp: QUIC's crowd proves its addresses and leaves its
// handshakes half done, a new one as soon as it can.
#include "internal/transport/quic_listener.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include <gtest/gtest.h>

#include "internal/base/delay_relay_for_test.hpp"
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

// An edge whose round trip takes more than a second (a relay holds each
// datagram 600 ms each way) takes a handshake slot, and then half-done
// handshakes keep coming, one about every 40 ms, and take every other slot
// and each slot that is given up. The edge's handshake needs a round trip
// after the Initial that took its slot; its budget counts the round trip
// the listener measured from its Retry to that Initial (up to the cap the
// TCP kinds use), so no newcomer takes its slot before its answer can be
// back. With a flat second the first newcomer after that second would.
TEST(QUICCrowdTest, AHandshakeAcrossALongPathFinishesWhileNewcomersArrive) {
  constexpr int kSlots = 4;
  testing::IO io;
  QUICConfig settings;
  settings.MaxHandshakes = kSlots;
  auto l = ListenQUIC(io.Executor(), base::Context::Background(), "127.0.0.1:0", testing::PKI::Get().Hub(), {},
                      &settings);
  ASSERT_TRUE(l) << l.error().Message();
  base::testing::UDPDelayRelay path((*l)->Addr().port, 600ms);
  // A guard against a hang only: the dial ends at its own 10 s.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto hubSide = io.Start(acceptPastQUICFailures(**l, ctx));
  const auto start = Clock::now();
  auto edgeSide = io.Start(testing::startDialKind("quic", path.Port(), testing::PKI::Get().Edge()));
  // Its Initial with the Retry's token has come (two round trips after the
  // dial began): the crowd starts.
  ASSERT_TRUE(testing::eventually([&] { return (*l)->Handshakes() == 1; }, 30s));
  tests::HalfHandshakes crowd((*l)->Addr().port, 24, 1s, 5);
  auto e = edgeSide.get();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(e) << e.error().Message() << " (after " << crowd.Flights() << " of the crowd's handshakes)";
  auto h = hubSide.get();
  EXPECT_TRUE(h) << h.error().Message();
  std::printf("quic: a carrier across a 1.2 s round trip in %lld ms; the crowd's handshakes reached the hub's "
              "flight %d times meanwhile\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              crowd.Flights());
  (void)(*e)->Close();
  if (h) (void)(*h)->Close();
}

}  // namespace
}  // namespace korvane::transport
