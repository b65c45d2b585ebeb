// korvane-edge pair join against korvane-hub pair listen, both real
// processes, while a crowd holds the pairing listener's room.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crowd_for_test.hpp"
#include "internal/pairing/exchange_server.hpp"
#include "tests/road_for_test.hpp"

namespace korvane::tests {
namespace {

using base::testing::HoldingCrowd;

// Silent connections from the join's own address (behind the same NAT),
// more than the listener lets one address hold or wait with, renewed the
// moment they are cut: every join gets through at once, its ClientHello
// ahead of them. Waiting among them as their equal, a join would soon be the
// oldest of its address and be reset, or wait out the first-message
// deadline.
TEST(PairCrowdProgramsTest, JoinsGetThroughSilentConnectionsFromTheirOwnAddress) {
  ::unsetenv("KORVANE_LANG");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    PairedPrograms nodes(korvane::testing::unusedPort(korvane::testing::kTCPPort), "primary = \"tls\"");
    std::unique_ptr<HoldingCrowd> crowd;
    Clock::time_point start;
    const std::string failed = nodes.Pair([&] {
      crowd = std::make_unique<HoldingCrowd>(nodes.carrierPort, std::vector<std::string>(48, "127.0.0.1"),
                                             HoldingCrowd::Opening{}, 0ms);
      EXPECT_TRUE(crowd->Started(30s));
      start = Clock::now();
    });
    const auto took = Clock::now() - start;
    EXPECT_EQ(failed, "");
    ASSERT_TRUE(crowd);
    std::printf("join %d: done %lld ms after the crowd held; the listener cut the crowd %d times\n", i,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                crowd->Cuts());
    // A join waiting behind the crowd reaches the listener's first-message
    // deadline; the bound leaves room for a loaded machine.
    EXPECT_LT(took, pairing::kExchangeFirstMessageTimeout);
  }
}

}  // namespace
}  // namespace korvane::tests
