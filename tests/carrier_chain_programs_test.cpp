// Both real programs serving with the automatic carrier chain (QUIC first,
// then TLS): a user's bytes through a hub map to a target behind the edge,
// over QUIC when UDP gets through, and over TLS when the hub's UDP port is
// closed or UDP is dropped on the way.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/tools_for_test.hpp"
#include "tests/road_for_test.hpp"

namespace {

using namespace korvane::tests;

// The chain an operator gets by leaving the primary carrier automatic and
// naming TLS as the fallback.
constexpr const char* kAutomaticChain = "primary = \"auto\"\nfallback = [\"tls\"]";

nlohmann::json statusOf(const std::string& bin, const std::string& config) {
  auto r = run(bin, {"status", "--config", config, "--json"});
  return r.code == 0 ? nlohmann::json::parse(r.out, nullptr, false) : nlohmann::json{{"error", r.err}};
}

long sessionsOf(const std::string& bin, const std::string& config) {
  auto s = statusOf(bin, config);
  return s.contains("pool") ? s["pool"]["sessions"].get<long>() : -1;
}

// One user with a megabyte and eight users at once, all echoed whole.
void usersGetThrough(std::uint16_t mapPort) {
  EXPECT_EQ(userEchoes(mapPort, korvane::testing::randomBytes(1 << 20, 1)), "");
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> users;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    users.emplace_back([&, i] {
      outcomes[i] = userEchoes(mapPort, korvane::testing::randomBytes((128 << 10) + i, static_cast<unsigned>(i)));
    });
  }
  for (auto& u : users) u.join();
  for (const auto& o : outcomes) EXPECT_EQ(o, "");
}

// Serves both programs (the hub with `hubArgs` after its configuration) and
// checks that users get through and that the edge's carriers are `want`.
void servesOver(PairedPrograms& nodes, const std::vector<std::string>& hubArgs, CarrierSockets want,
                Clock::duration firstUserWithin) {
  std::vector<std::string> args = {"serve", "--config", nodes.Hub()};
  args.insert(args.end(), hubArgs.begin(), hubArgs.end());
  Child hub(kHub, args);
  // The edge starts once the hub listens: a dial the hub is not yet there to
  // answer moves a worker on to the chain's next kind, as it should.
  const bool hubServesQUIC = hubArgs.empty();
  ASSERT_TRUE(holdsWithin(30s, [&] {
    const auto l = socketsOf(hub.pid(), nodes.carrierPort, true);
    return l.tcp > 0 && (!hubServesQUIC || l.udp > 0);
  })) << describe(socketsOf(hub.pid(), nodes.carrierPort, true));
  Child edge(kEdge, {"serve", "--config", nodes.Edge()});
  ASSERT_TRUE(holdsWithin(firstUserWithin, [&] { return userEchoes(nodes.mapPort, "first") == ""; }))
      << userEchoes(nodes.mapPort, "first") << "\nhub: " << statusOf(kHub, nodes.Hub()).dump()
      << "\nedge: " << statusOf(kEdge, nodes.Edge()).dump();
  usersGetThrough(nodes.mapPort);

  // The whole pool is up, on the carrier expected.
  EXPECT_TRUE(holdsWithin(30s, [&] { return sessionsOf(kHub, nodes.Hub()) == 2; }))
      << statusOf(kHub, nodes.Hub()).dump();
  EXPECT_TRUE(holdsWithin(10s, [&] { return carrierSocketsOf(edge.pid(), nodes.carrierPort) == want; }))
      << describe(carrierSocketsOf(edge.pid(), nodes.carrierPort)) << ", want " << describe(want);
  EXPECT_EQ(statusOf(kEdge, nodes.Edge()).value("transport", ""), "quic,tls");

  edge.signal(SIGTERM);
  auto edgeEnded = edge.finish();
  EXPECT_EQ(edgeEnded.code, 0) << edgeEnded.err;
  hub.signal(SIGTERM);
  auto hubEnded = hub.finish();
  EXPECT_EQ(hubEnded.code, 0) << hubEnded.err;
}

class CarrierChainProgramsTest : public ::testing::Test {
 protected:
  EchoTarget target;
  PairedPrograms nodes{target.port, kAutomaticChain};
};

// UDP gets through: both programs run every carrier over QUIC.
TEST_F(CarrierChainProgramsTest, TheAutomaticChainCarriesOverQUIC) {
  ASSERT_EQ(nodes.Pair(), "");
  servesOver(nodes, {}, {.tcp = 0, .udp = 2}, 30s);
}

// The hub serves TLS alone, so its UDP port is closed: the edge's QUIC dial
// fails on the port-unreachable report and the next carrier is TLS.
TEST_F(CarrierChainProgramsTest, AClosedUDPPortFallsBackToTLS) {
  ASSERT_EQ(nodes.Pair(), "");
  servesOver(nodes, {"--transport", "tls"}, {.tcp = 2, .udp = 0}, 30s);
}

// UDP to the hub's carrier port is dropped by a firewall rule, so nothing
// answers the edge's QUIC dial: it gives up at the handshake timeout and
// carries over TLS. Runs itself again inside a network namespace of its own.
TEST_F(CarrierChainProgramsTest, DroppedUDPFallsBackToTLS) {
  if (::getenv("KORVANE_CHAIN_NETNS") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and an nft rule";
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/sbin/nft", X_OK) != 0) {
      GTEST_SKIP() << "unshare or nft is not installed";
    }
    char self[4096];
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    Child inside("/usr/bin/unshare",
                 {"--net", "--", "/bin/sh", "-c",
                  "/usr/bin/ip link set lo up && exec \"$0\" "
                  "--gtest_filter=CarrierChainProgramsTest.DroppedUDPFallsBackToTLS",
                  self},
                 {{"KORVANE_CHAIN_NETNS", "1"}});
    auto r = inside.finish(false, 3min);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return;
  }
  ASSERT_EQ(nodes.Pair(), "");
  const std::string port = std::to_string(nodes.carrierPort);
  auto ruled = run("/usr/sbin/nft", {"-f", "-"},
                   "table inet korvane_chain_test {\n chain input {\n  type filter hook input priority 0;\n"
                   "  udp dport " + port + " counter drop\n }\n}\n");
  ASSERT_EQ(ruled.code, 0) << ruled.err;
  // Each dial waits out the QUIC handshake timeout (10 s) before TLS.
  servesOver(nodes, {}, {.tcp = 2, .udp = 0}, 60s);
  // The edge did try QUIC first: its Initials met the rule.
  auto listed = run("/usr/sbin/nft", {"-j", "list", "table", "inet", "korvane_chain_test"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  long dropped = 0;
  const auto table = nlohmann::json::parse(listed.out);
  for (const auto& item : table["nftables"]) {
    if (!item.contains("rule")) continue;
    for (const auto& e : item["rule"]["expr"]) {
      if (e.contains("counter")) dropped += e["counter"]["packets"].get<long>();
    }
  }
  EXPECT_GT(dropped, 0) << listed.out;
}

}  // namespace
