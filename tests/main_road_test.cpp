// The main road with both real programs as processes on loopback: a hub and
// an edge paired with pair create, pair listen and pair join, both serving,
// a user's bytes through a TCP map of the hub to a target behind the edge;
// and what a user meets when it goes wrong: the hub restarted under a running
// edge, a pair the hub no longer holds, a hub whose carrier CA is not the
// one the edge paired with.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/road_for_test.hpp"

namespace {

using namespace korvane::tests;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

template <typename Pred>
bool eventually(Pred pred) {
  return holdsWithin(30s, std::move(pred));
}

// Accepts on loopback and hands each connection to `serve` on its own thread.
class Server {
 public:
  explicit Server(std::function<void(tcp::socket&)> serve, std::uint16_t listenPort = 0)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), listenPort}), serve_(std::move(serve)) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        sockets_.push_back(s);
        workers_.emplace_back([this, s] { serve_(*s); });
      }
    });
  }
  ~Server() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket&)> serve_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
};

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A relay on the port the edge dials, in front of the hub's carrier port,
// that counts the carrier connections the edge made and how many of them
// have ended, so a test can wait for the edge to have tried, and been turned
// away, several times.
class CarrierWatch {
 public:
  CarrierWatch(std::uint16_t listenPort, std::uint16_t hubPort)
      : server_(
            [this, hubPort](tcp::socket& s) {
              ++opened;
              relay(s, hubPort);
              ++ended;
            },
            listenPort) {}
  std::uint16_t Port() const { return server_.port; }
  std::atomic<int> opened{0}, ended{0};

 private:
  static void relay(tcp::socket& client, std::uint16_t hubPort) {
    asio::io_context io;
    tcp::socket hub(io);
    boost::system::error_code ec;
    hub.connect({asio::ip::make_address("127.0.0.1"), hubPort}, ec);
    if (ec) return;
    auto pump = [](tcp::socket& from, tcp::socket& to) {
      char buf[65536];
      boost::system::error_code e;
      for (;;) {
        auto n = from.read_some(asio::buffer(buf), e);
        if (e) break;
        asio::write(to, asio::buffer(buf, n), e);
        if (e) break;
      }
      ::shutdown(to.native_handle(), SHUT_WR);
      ::shutdown(from.native_handle(), SHUT_RD);
    };
    std::thread up([&] { pump(client, hub); });
    pump(hub, client);
    up.join();
  }
  Server server_;
};

// The main road's nodes: the TLS carrier only.
class Nodes : public PairedPrograms {
 public:
  explicit Nodes(std::uint16_t targetPort) : PairedPrograms(targetPort, "primary = \"tls\"") {}
};

nlohmann::json statusOf(const std::string& bin, const std::string& config) {
  auto r = run(bin, {"status", "--config", config, "--json"});
  if (r.code != 0) return nlohmann::json{{"error", r.err}};
  return nlohmann::json::parse(r.out, nullptr, false);
}

long sessionsOf(const std::string& bin, const std::string& config) {
  auto s = statusOf(bin, config);
  return s.contains("pool") ? s["pool"]["sessions"].get<long>() : -1;
}

int stopped(Child& c) {
  c.signal(SIGTERM);
  return c.finish().code;
}

class MainRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target = std::make_unique<EchoTarget>();
  }
  std::unique_ptr<EchoTarget> target;
};

// The two programs pair with each other: the hub holds the pair the edge
// joined, and the spent bundle is gone.
TEST(MainRoadPairing, TheHubHoldsThePairTheEdgeJoined) {
  Nodes nodes(9);
  ASSERT_EQ(nodes.Pair(), "");
  EXPECT_FALSE(fs::exists(nodes.dir + "/bundle/pair.kvp"));
  std::ifstream in(nodes.dir + "/edge/state/pending-pair.json");
  auto edgePair = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(edgePair.is_object());
  const std::string pairID = edgePair.value("pair_id", "");
  std::ifstream rec(nodes.dir + "/hub/state/pairs/" + pairID + "/pair.json");
  auto hubPair = nlohmann::json::parse(rec, nullptr, false);
  ASSERT_TRUE(hubPair.is_object()) << pairID;
  EXPECT_EQ(hubPair["edge_key_hash"], edgePair["edge_key_hash"]);
  EXPECT_EQ(hubPair["hub_key_hash"], edgePair["hub_key_hash"]);
  EXPECT_EQ(hubPair["iran_endpoint"], loopbackAddress(nodes.carrierPort));
}

TEST_F(MainRoadTest, PairServeAndCarryTraffic) {
  Nodes nodes(target->port);
  ASSERT_EQ(nodes.Pair(), "");
  Child hub(kHub, {"serve", "--config", nodes.Hub()});
  Child edge(kEdge, {"serve", "--config", nodes.Edge()});

  ASSERT_TRUE(eventually([&] { return userEchoes(nodes.mapPort, "hello") == ""; }))
      << userEchoes(nodes.mapPort, "hello") << "\nhub: " << statusOf(kHub, nodes.Hub()).dump()
      << "\nedge: " << statusOf(kEdge, nodes.Edge()).dump();
  // A few megabytes both ways, and several users at once.
  EXPECT_EQ(userEchoes(nodes.mapPort, randomBytes(4 << 20)), "");
  std::vector<std::thread> users;
  std::vector<std::string> outcomes(8);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    users.emplace_back([&, i] { outcomes[i] = userEchoes(nodes.mapPort, randomBytes((256 << 10) + i)); });
  }
  for (auto& u : users) u.join();
  for (const auto& o : outcomes) EXPECT_EQ(o, "");

  // Both report themselves active with the pool's sessions up.
  EXPECT_TRUE(eventually([&] {
    auto h = statusOf(kHub, nodes.Hub()), e = statusOf(kEdge, nodes.Edge());
    return h.value("state", "") == "active" && e.value("state", "") == "active" && sessionsOf(kHub, nodes.Hub()) == 2;
  })) << statusOf(kHub, nodes.Hub()).dump() << "\n" << statusOf(kEdge, nodes.Edge()).dump();
  auto hubStatus = statusOf(kHub, nodes.Hub());
  EXPECT_GE(hubStatus["flows"]["total_flows"].get<long>(), 10) << hubStatus.dump();

  EXPECT_EQ(stopped(edge), 0);
  EXPECT_EQ(stopped(hub), 0);
  EXPECT_EQ(statusOf(kHub, nodes.Hub()).value("state", ""), "stopped");
  EXPECT_EQ(statusOf(kEdge, nodes.Edge()).value("state", ""), "stopped");
}

TEST_F(MainRoadTest, TheEdgeComesBackWhenTheHubRestarts) {
  Nodes nodes(target->port);
  ASSERT_EQ(nodes.Pair(), "");
  auto hub = std::make_unique<Child>(kHub, std::vector<std::string>{"serve", "--config", nodes.Hub()});
  Child edge(kEdge, {"serve", "--config", nodes.Edge()});
  ASSERT_TRUE(eventually([&] { return userEchoes(nodes.mapPort, "before") == ""; }));

  ASSERT_EQ(stopped(*hub), 0);
  // The edge keeps running through the outage and redials.
  hub = std::make_unique<Child>(kHub, std::vector<std::string>{"serve", "--config", nodes.Hub()});
  EXPECT_TRUE(eventually([&] { return userEchoes(nodes.mapPort, randomBytes(1 << 20)) == ""; }))
      << statusOf(kHub, nodes.Hub()).dump() << "\n" << statusOf(kEdge, nodes.Edge()).dump();
  EXPECT_TRUE(eventually([&] { return sessionsOf(kHub, nodes.Hub()) == 2; }));

  EXPECT_EQ(stopped(edge), 0);
  EXPECT_EQ(stopped(*hub), 0);
}

// Carriers that the hub turns away: each case changes one thing after a good
// pairing, then the edge must try several times and never get a session.
TEST_F(MainRoadTest, RefusedCarriersNeverCarryTraffic) {
  struct Case {
    const char* name;
    // Breaks the nodes after pairing; `other` is a second, separately paired node set.
    std::function<void(Nodes& nodes, Nodes& other)> breakIt;
  };
  const std::vector<Case> cases = {
      // The hub no longer holds the pair: refused at carrier admission.
      {"a pair the hub no longer holds",
       [](Nodes& nodes, Nodes&) { fs::remove_all(nodes.dir + "/hub/state/pairs"); }},
      // The hub presents the carrier certificate of another pair's CA: the
      // TLS handshake fails.
      {"a hub carrier certificate under another CA",
       [](Nodes& nodes, Nodes& other) {
         for (const char* f : {"/hub/credentials/carrier.pem", "/hub/credentials/carrier-ca.pem",
                               "/hub/credentials/node.key"}) {
           fs::copy_file(other.dir + f, nodes.dir + f, fs::copy_options::overwrite_existing);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes(target->port);
    Nodes other(target->port);
    ASSERT_EQ(nodes.Pair(), "");
    ASSERT_EQ(other.Pair(), "");
    c.breakIt(nodes, other);
    // The hub moves to another carrier port; the edge still dials the paired
    // one, where a watch relays to the hub.
    const std::uint16_t hubPort = freeCarrierPort();
    nodes.MoveHubCarrier(hubPort);
    CarrierWatch watch(nodes.carrierPort, hubPort);

    Child hub(kHub, {"serve", "--config", nodes.Hub()});
    Child edge(kEdge, {"serve", "--config", nodes.Edge()});
    // Several carriers tried and ended: the edge was turned away and redialled.
    EXPECT_TRUE(eventually([&] { return watch.ended >= 4; })) << watch.opened << " " << watch.ended;
    EXPECT_EQ(sessionsOf(kHub, nodes.Hub()), 0) << statusOf(kHub, nodes.Hub()).dump();
    EXPECT_NE(statusOf(kEdge, nodes.Edge()).value("state", ""), "active");
    EXPECT_NE(userEchoes(nodes.mapPort, "refused"), "");

    EXPECT_EQ(stopped(edge), 0);
    EXPECT_EQ(stopped(hub), 0);
  }
}

// A second edge paired with the same hub: a copy of the first edge's
// configuration with its own directory, paired by the operator's commands.
std::string pairSecondEdge(Nodes& nodes, const std::string& edgeDir) {
  std::string text = korvane::testing::readFile(nodes.Edge());
  const std::string from = nodes.dir + "/edge/";
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), edgeDir + "/");
    at += edgeDir.size() + 1;
  }
  fs::create_directories(edgeDir);
  std::ofstream(edgeDir + "/edge.toml") << text;
  return pairEdge(nodes.Hub(), edgeDir + "/edge.toml", nodes.carrierPort, nodes.dir + "/bundle/second.kvp");
}

std::string pairIDOf(const std::string& edgeStateDir) {
  std::ifstream in(edgeStateDir + "/pending-pair.json");
  return nlohmann::json::parse(in, nullptr, false).value("pair_id", "");
}

// A lost or compromised edge: the operator takes its pair directory off the
// hub. Serve reads the pair at each carrier's admission, so every new
// carrier of that edge is refused from then on, but the carriers admitted
// before stay until serve restarts. After the restart the lost edge never
// gets a session back, and another pair's edge is admitted and carries
// users' bytes.
TEST_F(MainRoadTest, ALostEdgesPairTakenOffTheHub) {
  Nodes nodes(target->port);
  ASSERT_EQ(nodes.Pair(), "");
  const std::string second = nodes.dir + "/second";
  ASSERT_EQ(pairSecondEdge(nodes, second), "");
  const std::string lost = pairIDOf(nodes.dir + "/edge/state");
  ASSERT_FALSE(lost.empty());
  ASSERT_NE(pairIDOf(second + "/state"), lost);

  auto hub = std::make_unique<Child>(kHub, std::vector<std::string>{"serve", "--config", nodes.Hub()});
  Child lostEdge(kEdge, {"serve", "--config", nodes.Edge()});
  // The edge writes its state on its health tick, which may come after the
  // first user's bytes have gone through.
  ASSERT_TRUE(eventually([&] {
    return userEchoes(nodes.mapPort, "before") == "" && statusOf(kEdge, nodes.Edge()).value("state", "") == "active";
  })) << statusOf(kHub, nodes.Hub()).dump() << "\n" << statusOf(kEdge, nodes.Edge()).dump();

  ASSERT_TRUE(fs::remove_all(nodes.dir + "/hub/state/pairs/" + lost) > 0);
  // Not at once: the carriers admitted before keep carrying.
  EXPECT_EQ(userEchoes(nodes.mapPort, randomBytes(64 << 10)), "");
  EXPECT_EQ(statusOf(kEdge, nodes.Edge()).value("state", ""), "active");

  ASSERT_EQ(stopped(*hub), 0);
  hub = std::make_unique<Child>(kHub, std::vector<std::string>{"serve", "--config", nodes.Hub()});
  Child otherEdge(kEdge, {"serve", "--config", second + "/edge.toml"});
  EXPECT_TRUE(eventually([&] {
    return statusOf(kEdge, second + "/edge.toml").value("state", "") == "active" &&
           userEchoes(nodes.mapPort, "after") == "";
  })) << statusOf(kHub, nodes.Hub()).dump() << "\n" << statusOf(kEdge, second + "/edge.toml").dump();
  EXPECT_EQ(userEchoes(nodes.mapPort, randomBytes(1 << 20)), "");
  // The lost edge redials every half second and is turned away each time:
  // its doctor reports three health intervals without a healthy session.
  EXPECT_TRUE(eventually([&] {
    auto r = run(kEdge, {"doctor", "--config", nodes.Edge()});
    return r.code == 1 && r.out.find("serve has had no healthy session since") != std::string::npos;
  })) << run(kEdge, {"doctor", "--config", nodes.Edge()}).out;
  EXPECT_EQ(statusOf(kEdge, nodes.Edge()).value("state", ""), "connecting");
  EXPECT_EQ(statusOf(kEdge, second + "/edge.toml").value("state", ""), "active");

  EXPECT_EQ(stopped(lostEdge), 0);
  EXPECT_EQ(stopped(otherEdge), 0);
  EXPECT_EQ(stopped(*hub), 0);
}

}  // namespace
