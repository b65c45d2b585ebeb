#include "internal/base/client_hello_gate.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Checks a place's budget through NextEvictable: `act` moves it, and the
// budget must then run out `budget` after a moment within the call.
template <typename Act>
void expectBudget(ClientHelloGate& gate, std::string_view source, std::chrono::nanoseconds budget, Act act) {
  const auto before = Clock::now();
  act();
  const auto after = Clock::now();
  const auto next = gate.NextEvictable(source);
  ASSERT_TRUE(next.has_value());
  EXPECT_GE(*next, before + budget);
  EXPECT_LE(*next, after + budget);
}

TEST(ClientHelloGateTest, AStepsBudgetCountsTheRoundTripUpToItsCap) {
  struct Case {
    std::chrono::nanoseconds roundTrip, budget;
  };
  const Case cases[] = {
      {0ns, kStepBudget},
      {-5ms, kStepBudget},
      {250ms, kStepBudget + 250ms},
      {kRoundTripCap, kMaxStepBudget},
      {10s, kMaxStepBudget},
  };
  for (const Case& c : cases) EXPECT_EQ(StepBudget(c.roundTrip), c.budget) << c.roundTrip.count();
}

// The grace until the first step; each step then gives a step's budget from
// its coming, the first step once however often it is reported, and no more
// than kMaxSteps steps in all.
TEST(ClientHelloGateTest, StepsRenewTheBudgetAFewTimesOnly) {
  asio::io_context io;
  ClientHelloGate gate;
  std::shared_ptr<ClientHelloGate::Place> place;
  expectBudget(gate, "a", kFirstStepGrace, [&] { place = gate.Enter(io.get_executor(), "a"); });
  expectBudget(gate, "a", StepBudget(300ms), [&] { EXPECT_TRUE(place->TookFirstStep(300ms)); });
  const auto first = gate.NextEvictable("a");
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(place->TookFirstStep(300ms));
  EXPECT_EQ(gate.NextEvictable("a"), first) << "a first step counts once";
  for (int step = 2; step <= kMaxSteps; ++step) {
    expectBudget(gate, "a", StepBudget(100ms), [&] { EXPECT_TRUE(place->TookNextStep(100ms)); });
  }
  const auto last = gate.NextEvictable("a");
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(place->TookNextStep(100ms));
  EXPECT_EQ(gate.NextEvictable("a"), last) << "steps past kMaxSteps add nothing";
}

// A waiting connection evicts only a connection past its budget, of its
// source when it names one, the one that has held its slot longest first;
// the eviction closes it on its executor, and a proven or evicted place is
// out of reach.
TEST(ClientHelloGateTest, EvictionTakesTheLongestHeldPastItsBudget) {
  asio::io_context io;
  ClientHelloGate gate;
  std::atomic<int> closedA{0}, closedB{0}, closedC{0};
  auto a = gate.Enter(io.get_executor(), "x");
  auto b = gate.Enter(io.get_executor(), "x");
  auto c = gate.Enter(io.get_executor(), "y");
  ASSERT_TRUE(a->OnEvict([&] { ++closedA; }));
  ASSERT_TRUE(b->OnEvict([&] { ++closedB; }));
  ASSERT_TRUE(c->OnEvict([&] { ++closedC; }));
  EXPECT_FALSE(gate.Evict()) << "all within their grace";
  ASSERT_TRUE(c->TookFirstStep(kRoundTripCap));  // within its step's budget from now on
  std::this_thread::sleep_for(kFirstStepGrace + 50ms);
  EXPECT_FALSE(gate.Evict("z"));
  EXPECT_FALSE(gate.Evict("y"));
  EXPECT_TRUE(gate.Evict("x"));
  EXPECT_TRUE(a->Evicted()) << "the one held longest goes first";
  EXPECT_FALSE(b->Evicted());
  EXPECT_FALSE(a->Leave());
  EXPECT_FALSE(a->TookFirstStep());
  EXPECT_TRUE(gate.Evict("x"));
  EXPECT_TRUE(b->Evicted());
  EXPECT_FALSE(gate.Evict("x"));
  EXPECT_TRUE(c->Leave());  // proven: out of reach
  EXPECT_EQ(gate.NextEvictable("y"), std::nullopt);
  EXPECT_EQ(gate.NextEvictable(), std::nullopt);
  io.run();
  EXPECT_EQ(closedA, 1);
  EXPECT_EQ(closedB, 1);
  EXPECT_EQ(closedC, 0);
}

// What a place runs once proven runs at its first Leave only: not at its
// end without one, nor after an eviction.
TEST(ClientHelloGateTest, TheProvenHookRunsOnceAndOnlyOnLeave) {
  asio::io_context io;
  ClientHelloGate gate;
  int proven = 0;
  auto left = gate.Enter(io.get_executor(), "a");
  left->OnProven([&] { ++proven; });
  EXPECT_TRUE(left->Leave());
  EXPECT_TRUE(left->Leave());
  EXPECT_EQ(proven, 1);

  auto dropped = gate.Enter(io.get_executor(), "a");
  dropped->OnProven([&] { ++proven; });
  dropped.reset();
  EXPECT_EQ(proven, 1);

  auto evicted = gate.Enter(io.get_executor(), "a");
  evicted->OnProven([&] { ++proven; });
  std::this_thread::sleep_for(kFirstStepGrace + 50ms);
  ASSERT_TRUE(gate.Evict("a"));
  EXPECT_FALSE(evicted->Leave());
  EXPECT_EQ(proven, 1);
}

// The kernel's round trip of a connected TCP socket: a loopback one is
// known and short; a descriptor that is no TCP socket has none.
TEST(ClientHelloGateTest, TheKernelsRoundTripOfATCPConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  const auto rtt = TCPRoundTrip(server.native_handle());
  EXPECT_GT(rtt, 0ns);
  EXPECT_LT(rtt, 1s);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  EXPECT_EQ(TCPRoundTrip(pipe[0]), 0ns);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
}  // namespace korvane::base
