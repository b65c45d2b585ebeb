// An edge killed outright and started again at once, over QUIC: the hub hears
// nothing of the old edge's carriers, which keep their session slots until
// the heartbeat gives up on them. The new edge's users must not wait for that.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/road_for_test.hpp"

namespace {

using namespace korvane::tests;

// Heartbeats every 2 s that give a silent session up only after 16 s, and the
// operator's usual redial delays.
constexpr const char* kPatientHeartbeat =
    "[transport.reconnect]\ninitial_backoff = \"1s\"\nmax_backoff = \"30s\"\njitter_percent = 20\n"
    "[health]\ninterval = \"2s\"\nfailure_threshold = 8\n";
constexpr auto kHealthInterval = 2s;

long sessionsOf(const std::string& config) {
  auto r = run(kHub, {"status", "--config", config, "--json"});
  if (r.code != 0) return -1;
  auto s = nlohmann::json::parse(r.out, nullptr, false);
  return s.contains("pool") ? s["pool"]["sessions"].get<long>() : -1;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Users one after another until one gets its bytes back; when, or a negative
// duration when none did within `limit`. A user whose stream went to a dead
// carrier waits a while before it gives up.
double firstUserAfter(Clock::time_point start, std::uint16_t mapPort, Clock::duration limit) {
  while (Clock::now() - start < limit) {
    if (userEchoes(mapPort, "again", std::chrono::seconds(2)).empty()) return secondsSince(start);
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

TEST(EdgeRestartProgramsTest, AKilledQUICEdgeStartedAgainServesWithinSeconds) {
  EchoTarget target;
  PairedPrograms nodes(target.port, "primary = \"quic\"", kPatientHeartbeat);
  ASSERT_EQ(nodes.Pair(), "");
  Child hub(kHub, {"serve", "--config", nodes.Hub()});
  ASSERT_TRUE(holdsWithin(30s, [&] { return socketsOf(hub.pid(), nodes.carrierPort, true).udp > 0; }));
  auto edge = std::make_unique<Child>(kEdge, std::vector<std::string>{"serve", "--config", nodes.Edge()});
  ASSERT_TRUE(holdsWithin(30s, [&] { return userEchoes(nodes.mapPort, "first", std::chrono::seconds(5)).empty(); }));
  // The whole pool (two sessions) serves before the edge dies.
  ASSERT_TRUE(holdsWithin(30s, [&] { return sessionsOf(nodes.Hub()) == 2; }));

  edge->signal(SIGKILL);
  ASSERT_EQ(edge->finish().code, 128 + SIGKILL);
  const auto restarted = Clock::now();
  edge = std::make_unique<Child>(kEdge, std::vector<std::string>{"serve", "--config", nodes.Edge()});

  // Left alone, the dead sessions hold both slots for 16 s and more.
  const double first = firstUserAfter(restarted, nodes.mapPort, 30s);
  std::cout << "first user through " << first << " s after the restart\n";
  ASSERT_GE(first, 0) << "no user got through within 30 s";
  EXPECT_LT(first, 10) << "the new edge waited for the dead one's sessions";

  // Until the dead edge's sessions have been silent for two of the hub's
  // health intervals they cannot be told from live ones: a user given to
  // one then is reset when a new carrier takes its place (or the heartbeat
  // gives up on it). From then on, while the new edge's sessions answer,
  // they get no new streams, whether or not a carrier has taken their places
  // yet, and every user gets through. (The third interval leaves room for a
  // busy hub that reads the dead edge's last frames late.)
  std::this_thread::sleep_until(restarted + 3 * kHealthInterval);
  std::vector<std::string> outcomes(6);
  std::vector<std::thread> users;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    users.emplace_back([&, i] { outcomes[i] = userEchoes(nodes.mapPort, "user " + std::to_string(i), 10s); });
  }
  for (auto& u : users) u.join();
  std::cout << "all users through " << secondsSince(restarted) << " s after the restart\n";
  for (const auto& o : outcomes) EXPECT_EQ(o, "");
  EXPECT_LT(secondsSince(restarted), 14) << "users still went to the dead edge's sessions";

  edge->signal(SIGTERM);
  EXPECT_EQ(edge->finish().code, 0);
  hub.signal(SIGTERM);
  auto ended = hub.finish();
  EXPECT_EQ(ended.code, 0) << ended.err;
}

}  // namespace
