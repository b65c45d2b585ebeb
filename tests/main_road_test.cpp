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
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/programs_for_test.hpp"

namespace {

using namespace korvane::tests;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

template <typename Pred>
bool eventually(Pred pred, Clock::duration limit = 30s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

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

// The target behind the edge: echoes everything.
std::unique_ptr<Server> echoTarget() {
  return std::make_unique<Server>([](tcp::socket& s) {
    char buf[65536];
    boost::system::error_code ec;
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      asio::write(s, asio::buffer(buf, n), ec);
      if (ec) return;
    }
  });
}

// Sends `data` through the port and reads it back whole, writing and reading
// at once; "" when it came back unchanged, else what went wrong.
std::string echoThrough(std::uint16_t port, const std::string& data) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread writer([&] {
    boost::system::error_code wec;
    asio::write(s, asio::buffer(data), wec);
  });
  std::string got(data.size(), '\0');
  asio::read(s, asio::buffer(got), ec);
  writer.join();
  if (ec) return "read: " + ec.message();
  return got == data ? "" : "the bytes came back changed";
}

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

// A hub and an edge in one private directory, written as an operator would.
class Nodes {
 public:
  explicit Nodes(std::uint16_t targetPort) {
    char tmpl[] = "/tmp/korvane-main-road-XXXXXX";
    dir = ::mkdtemp(tmpl);
    carrierPort = freePort();
    mapPort = freePort();
    this->targetPort = targetPort;
  }
  ~Nodes() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string Hub() const { return dir + "/hub/hub.toml"; }
  std::string Edge() const { return dir + "/edge/edge.toml"; }

  // `dial` is what the edge dials: the carrier port, or something in front
  // of it. `roles` are the configurations written.
  void Write(std::uint16_t dial, std::vector<std::string_view> roles = {"hub", "edge"}) {
    for (std::string_view role : roles) {
      const std::string node = dir + "/" + std::string(role);
      fs::create_directories(node);
      const bool hub = role == "hub";
      std::string text = fmt::format(
          "schema_version = 1\n[node]\nrole = \"{}\"\nname = \"{}-main\"\nstate_dir = \"{}/state\"\n"
          "credentials_dir = \"{}/credentials\"\nnode_key_file = \"{}/credentials/node.key\"\n"
          "[transport]\nmode = \"forward\"\nprofile = \"manual\"\nprimary = \"tls\"\nsession_pool = 2\n"
          "max_streams = 256\nmax_frame_bytes = 65536\nqueue_bytes = 67108864\n"
          "[[transport.endpoints]]\nname = \"main\"\naddress = \"{}\"\nserver_name = \"carrier.korvane.test\"\n"
          "[transport.tls]\nmin_version = \"1.3\"\ncertificate_file = \"{}/credentials/carrier.pem\"\n"
          "private_key_file = \"{}/credentials/node.key\"\nca_file = \"{}/credentials/carrier-ca.pem\"\n"
          "[transport.reconnect]\ninitial_backoff = \"50ms\"\nmax_backoff = \"200ms\"\n"
          "[health]\ninterval = \"1s\"\nfailure_threshold = 3\nrecovery_threshold = 2\nprobe_rounds = 3\n"
          "max_probe_bytes = 65536\n[network]\nmss_clamp = \"auto\"\n",
          hub ? "iran" : "kharej", role, node, node, node, loopback(hub ? carrierPort : dial), node, node, node);
      if (hub) {
        text += fmt::format(
            "[forwarding]\nmode = \"explicit\"\n[[forwarding.maps]]\nname = \"echo\"\nnetwork = \"tcp\"\n"
            "listen = \"127.0.0.1:{}\"\ntarget_host = \"127.0.0.1\"\ntarget_port = {}\n",
            mapPort, targetPort);
      } else {
        text += "[forwarding]\nmode = \"disabled\"\n";
      }
      std::ofstream(node + "/" + std::string(role) + ".toml") << text;
    }
  }

  // The operator's pairing: pair create, pair listen, pair join. "" when it
  // went through, else what failed.
  std::string Pair(std::uint16_t dial) {
    Write(dial);
    fs::create_directories(dir + "/bundle");
    fs::permissions(dir + "/bundle", fs::perms::owner_all);
    const std::string bundle = dir + "/bundle/pair.kvp";
    auto created = run(kHub, {"pair", "create", "--config", Hub(), "--endpoint", loopback(dial), "--out-file", bundle});
    if (created.code != 0) return "pair create: " + created.err;
    Child listener(kHub, {"pair", "listen", "--config", Hub(), "--listen", loopback(carrierPort), "--timeout", "1m",
                          "--json"});
    if (!listener.waitForOutput("\"listening\":true")) return "pair listen: " + listener.finish().err;
    auto joined = run(kEdge, {"pair", "join", "--config", Edge(), "--token-file", bundle, "--json"});
    auto listened = listener.finish();
    if (joined.code != 0) return "pair join: " + joined.err;
    if (listened.code != 0) return "pair listen: " + listened.err;
    return "";
  }

  std::string dir;
  std::uint16_t carrierPort = 0, mapPort = 0, targetPort = 0;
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

// False while korvane-edge is built without its serve command.
bool edgeServes() {
  auto r = run(kEdge, {"serve", "--config", "/nonexistent/edge.toml"});
  return r.err.find("command is not implemented") == std::string::npos;
}

class MainRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!edgeServes()) GTEST_SKIP() << "korvane-edge has no serve command in this build";
    target = echoTarget();
  }
  std::unique_ptr<Server> target;
};

// The two programs pair with each other: the hub holds the pair the edge
// joined, and the spent bundle is gone.
TEST(MainRoadPairing, TheHubHoldsThePairTheEdgeJoined) {
  Nodes nodes(9);
  ASSERT_EQ(nodes.Pair(nodes.carrierPort), "");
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
  EXPECT_EQ(hubPair["iran_endpoint"], loopback(nodes.carrierPort));
}

TEST_F(MainRoadTest, PairServeAndCarryTraffic) {
  Nodes nodes(target->port);
  ASSERT_EQ(nodes.Pair(nodes.carrierPort), "");
  Child hub(kHub, {"serve", "--config", nodes.Hub()});
  Child edge(kEdge, {"serve", "--config", nodes.Edge()});

  ASSERT_TRUE(eventually([&] { return echoThrough(nodes.mapPort, "hello") == ""; }))
      << echoThrough(nodes.mapPort, "hello") << "\nhub: " << statusOf(kHub, nodes.Hub()).dump()
      << "\nedge: " << statusOf(kEdge, nodes.Edge()).dump();
  // A few megabytes both ways, and several users at once.
  EXPECT_EQ(echoThrough(nodes.mapPort, randomBytes(4 << 20)), "");
  std::vector<std::thread> users;
  std::vector<std::string> outcomes(8);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    users.emplace_back([&, i] { outcomes[i] = echoThrough(nodes.mapPort, randomBytes((256 << 10) + i)); });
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
  ASSERT_EQ(nodes.Pair(nodes.carrierPort), "");
  auto hub = std::make_unique<Child>(kHub, std::vector<std::string>{"serve", "--config", nodes.Hub()});
  Child edge(kEdge, {"serve", "--config", nodes.Edge()});
  ASSERT_TRUE(eventually([&] { return echoThrough(nodes.mapPort, "before") == ""; }));

  ASSERT_EQ(stopped(*hub), 0);
  // The edge keeps running through the outage and redials.
  hub = std::make_unique<Child>(kHub, std::vector<std::string>{"serve", "--config", nodes.Hub()});
  EXPECT_TRUE(eventually([&] { return echoThrough(nodes.mapPort, randomBytes(1 << 20)) == ""; }))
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
    ASSERT_EQ(nodes.Pair(nodes.carrierPort), "");
    ASSERT_EQ(other.Pair(other.carrierPort), "");
    c.breakIt(nodes, other);
    // The hub moves to another carrier port; the edge still dials the paired
    // one, where a watch relays to the hub.
    const std::uint16_t paired = nodes.carrierPort;
    nodes.carrierPort = freePort();
    nodes.Write(paired, {"hub"});
    CarrierWatch watch(paired, nodes.carrierPort);

    Child hub(kHub, {"serve", "--config", nodes.Hub()});
    Child edge(kEdge, {"serve", "--config", nodes.Edge()});
    // Several carriers tried and ended: the edge was turned away and redialled.
    EXPECT_TRUE(eventually([&] { return watch.ended >= 4; })) << watch.opened << " " << watch.ended;
    EXPECT_EQ(sessionsOf(kHub, nodes.Hub()), 0) << statusOf(kHub, nodes.Hub()).dump();
    EXPECT_NE(statusOf(kEdge, nodes.Edge()).value("state", ""), "active");
    EXPECT_NE(echoThrough(nodes.mapPort, "refused"), "");

    EXPECT_EQ(stopped(edge), 0);
    EXPECT_EQ(stopped(hub), 0);
  }
}

}  // namespace
