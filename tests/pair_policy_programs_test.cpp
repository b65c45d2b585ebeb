// Which pairs vouch for a hub's maps, with the real programs: a hub and its
// edges paired by the operator's own commands (pair create, pair listen,
// pair join) while the hub's maps change between pairings. An edge that
// paired again serves under its newest pair only, so the hub's doctor (and
// with it korvane-install) judges the maps by that pair; and while serving,
// a map's user connections go only to edges whose pair holds the map, or
// are closed at the hub when none of those is connected.
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/udp.hpp>

#include "internal/forwarder/tproxy_netns_for_test.hpp"
#include "tests/network_fixture_for_test.hpp"
#include "tests/road_for_test.hpp"

namespace {

using namespace korvane::tests;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using korvane::testutil::Shell;

template <typename Pred>
bool eventually(Pred pred) {
  return holdsWithin(60s, std::move(pred));
}

// One explicit map of the hub: users reach 127.0.0.1:`listen`.
struct HubMap {
  std::string name, network;
  std::uint16_t listen = 0, targetPort = 0;
};

// A hub and any number of edges in one private directory, configured as an
// operator would, all on the TLS carrier at one loopback port. The hub's
// configuration lies at `hubConfig` (its node files under the directory).
class PairRoad {
 public:
  explicit PairRoad(std::string hubConfig = "") {
    char tmpl[] = "/tmp/korvane-pairs-XXXXXX";
    dir = ::mkdtemp(tmpl);
    hubConfig_ = hubConfig.empty() ? dir + "/hub/hub.toml" : std::move(hubConfig);
    carrierPort = freeCarrierPort();
  }
  ~PairRoad() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  PairRoad(const PairRoad&) = delete;
  PairRoad& operator=(const PairRoad&) = delete;

  const std::string& Hub() const { return hubConfig_; }
  std::string Edge(const std::string& name) const { return dir + "/" + name + "/edge.toml"; }

  // The hub's configuration with these maps (root's alone, as korvane-install
  // wants it).
  void SetMaps(const std::vector<HubMap>& maps) {
    const std::string node = dir + "/hub";
    fs::create_directories(node);
    std::string text = common("iran", "hub-road", node, 4) + "[forwarding]\nmode = \"explicit\"\n";
    for (const auto& m : maps) {
      text += fmt::format(
          "[[forwarding.maps]]\nname = \"{}\"\nnetwork = \"{}\"\nlisten = \"127.0.0.1:{}\"\ntarget_host = "
          "\"127.0.0.1\"\ntarget_port = {}\n",
          m.name, m.network, m.listen, m.targetPort);
    }
    fs::create_directories(fs::path(hubConfig_).parent_path());
    ::unlink(hubConfig_.c_str());
    std::ofstream(hubConfig_) << text;
    fs::permissions(hubConfig_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  }

  // The hub's configuration switched to full-port forwarding through the
  // two proxy ports.
  void SetFullPort(std::uint16_t tcpProxy, std::uint16_t udpProxy) {
    const std::string node = dir + "/hub";
    fs::create_directories(node);
    fs::create_directories(fs::path(hubConfig_).parent_path());
    ::unlink(hubConfig_.c_str());
    std::ofstream(hubConfig_) << common("iran", "hub-road", node, 4)
                              << fmt::format("[forwarding]\nmode = \"full_port\"\nfull_port_tcp_proxy = {}\n"
                                             "full_port_udp_proxy = {}\n",
                                             tcpProxy, udpProxy);
    fs::permissions(hubConfig_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  }

  // The hub's directory of the pair `id`.
  std::string PairDir(const std::string& id) const { return dir + "/hub/state/pairs/" + id; }

  // pair create, pair listen, pair join for edge `name` (its configuration
  // written on first use) under the hub's configuration of the moment; ""
  // when it went through, else what failed.
  std::string Pair(const std::string& name) {
    const std::string node = dir + "/" + name;
    if (!fs::exists(Edge(name))) {
      fs::create_directories(node);
      std::ofstream(Edge(name)) << common("kharej", name, node, 2) << "[forwarding]\nmode = \"disabled\"\n";
    }
    const std::string bundles = dir + "/bundle";
    fs::create_directories(bundles);
    fs::permissions(bundles, fs::perms::owner_all);
    return pairEdge(Hub(), Edge(name), carrierPort, bundles + "/" + name + ".kvp");
  }

  // The pair edge `name` joined last.
  std::string PairID(const std::string& name) const {
    std::ifstream in(dir + "/" + name + "/state/pending-pair.json");
    return nlohmann::json::parse(in, nullptr, false).value("pair_id", "");
  }

  std::string dir;
  std::uint16_t carrierPort = 0;

 private:
  std::string common(const char* role, const std::string& name, const std::string& node, int sessionPool) const {
    return nodeConfigText(role, name, node, fmt::format("primary = \"tls\"\nsession_pool = {}", sessionPool),
                          carrierPort);
  }

  std::string hubConfig_;
};

nlohmann::json statusOf(const std::string& bin, const std::string& config) {
  auto r = run(bin, {"status", "--config", config, "--json"});
  if (r.code != 0) return nlohmann::json{{"error", r.err}};
  return nlohmann::json::parse(r.out, nullptr, false);
}

long sessionsOf(const std::string& bin, const std::string& config) {
  auto s = statusOf(bin, config);
  return s.value("state", "") == "active" ? s["pool"]["sessions"].get<long>() : -1;
}

std::uint64_t flowsOf(const std::string& bin, const std::string& config, const char* counter) {
  auto s = statusOf(bin, config);
  return s.contains("flows") ? s["flows"][counter].get<std::uint64_t>() : ~std::uint64_t{0};
}

// The status of `config` as written after this call: once it has been
// written again, its counters hold everything that happened before.
nlohmann::json freshStatusOf(const std::string& bin, const std::string& config) {
  const std::string before = statusOf(bin, config).value("updated_at", "");
  nlohmann::json now;
  holdsWithin(30s, [&] {
    now = statusOf(bin, config);
    return now.value("updated_at", "") != before;
  });
  return now;
}

int stopped(Child& c) {
  c.signal(SIGTERM);
  return c.finish().code;
}

// What the pair_policy line of the hub's doctor says, "" when it has none.
std::string pairPolicyLine(const std::string& doctorOut) {
  const std::string mark = "] pair_policy \u2014 ";
  const auto at = doctorOut.find(mark);
  if (at == std::string::npos) return "";
  const auto start = doctorOut.rfind('[', at);
  return doctorOut.substr(start, doctorOut.find('\n', at) - start);
}

// A UDP target on loopback that sends every datagram back.
class UDPEcho {
 public:
  UDPEcho() : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = socket_.local_endpoint().port();
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        const auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stopping_) return;
        socket_.send_to(asio::buffer(buf, n), from, 0, ec);
      }
    });
  }
  ~UDPEcho() {
    stopping_ = true;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);  // wakes the blocked receive
    boost::system::error_code ec;
    socket_.send_to(asio::buffer("x", 1), socket_.local_endpoint(), 0, ec);
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Whether a datagram to 127.0.0.1:`port` comes back, within `tries` sends
// half a second apart.
bool udpEchoes(std::uint16_t port, const std::string& data, int tries = 20) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), port);
  char buf[65536];
  for (int i = 0; i < tries; ++i) {
    s.send_to(asio::buffer(data), to);
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 500) == 1) {
      const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == data) return true;
    }
  }
  return false;
}

const std::string kSteps = "pair create, pair listen, pair join, then the new Pair ID into the edge's node.pair_id";

// An edge paired while the hub had map "web", the hub's map changed to
// "other" and the same edge paired again, then "web" put back without
// pairing again. The edge serves under its newer pair, which does not hold
// "web": the hub's doctor fails pair_policy naming the map, the pair it was
// judged against and the one that no longer counts, and korvane-install
// refuses with that check, changing nothing. Paired once more with "web",
// both pass. (korvane-install works on /etc/korvane and
// /usr/local/sbin: in private namespaces, /etc is an overlay, the programs
// are bound into a tmpfs, and systemctl is a stand-in.)
TEST(PairPolicyPrograms, APairOfTheSameEdgeMadeLaterDecidesWhichMapsAreCovered) {
  korvane::testutil::ScratchDir scratch;
  KORVANE_IN_NETNS(
      [&] {
        const std::string s = scratch.path();
        ASSERT_EQ(Shell("mkdir -p " + s + "/etc " + s + "/etc-work && mount -t overlay overlay -o lowerdir=/etc,"
                        "upperdir=" + s + "/etc,workdir=" + s + "/etc-work /etc && install -d -m 0755 /etc/korvane && "
                        "mount -t tmpfs -o mode=0755 tmpfs /usr/local/sbin && mount -t tmpfs tmpfs /run/systemd && "
                        "mkdir /run/systemd/system")
                      .code,
                  0);
        for (const std::string& bin : {std::string(KORVANE_HUB_BIN), std::string(KORVANE_INSTALL_BIN)}) {
          const std::string at = "/usr/local/sbin/" + fs::path(bin).filename().string();
          std::ofstream{at};
          ASSERT_EQ(::mount(bin.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << at;
        }
        // The stand-in service manager: it records every call and answers
        // as systemd does for a serve unit that keeps running.
        korvane::testutil::writePrivate(s + "/systemctl",
                                        "#!/bin/sh\necho \"$*\" >> " + s + "/systemctl.log\n"
                                        "case \"$1\" in\n"
                                        "  show) echo ActiveState=active; echo SubState=running; echo NRestarts=0;\n"
                                        "    echo InvocationID=0123456789abcdef0123456789abcdef ;;\n"
                                        "  is-active) [ \"$2\" = --quiet ] || echo active ;;\n"
                                        "esac\n",
                                        0755);
        ASSERT_EQ(::mount((s + "/systemctl").c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr), 0);

        PairRoad road("/etc/korvane/hub.toml");
        const HubMap web{"web", "tcp", 8080, 9080}, other{"other", "tcp", 8081, 9081};
        road.SetMaps({web});
        ASSERT_EQ(road.Pair("edge"), "");
        const std::string first = road.PairID("edge");
        road.SetMaps({other});
        ASSERT_EQ(road.Pair("edge"), "");
        const std::string second = road.PairID("edge");
        ASSERT_NE(first, second);
        road.SetMaps({web});

        const std::string detail =
            "forwarding map(s) \"web\" are only in superseded pairs' signed policies (judged against \"" + second +
            "\", which superseded \"" + first + "\" of the same edge) and the edge refuses their flows: pair again (" +
            kSteps + ") to sign them";
        auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
        EXPECT_EQ(doctor.code, 1) << doctor.out << doctor.err;
        EXPECT_EQ(pairPolicyLine(doctor.out), "[FAIL] pair_policy \u2014 " + detail) << doctor.out;
        // Nothing was taken from the hub's pairs.
        EXPECT_TRUE(fs::exists(road.dir + "/hub/state/pairs/" + first + "/pair.json"));

        // The order is the hub's own record, not the files' times: the newer
        // pair's file set an hour back (a clock that was ahead at the first
        // pairing, or stepped back at the second), or the pairs restored by
        // a plain copy that wrote the newer one first (a moment apart, so
        // that the files' times differ), change nothing.
        const std::string pairs = road.dir + "/hub/state/pairs";
        ASSERT_EQ(Shell("touch -d '1 hour ago' " + pairs + "/" + second + "/pair.json").code, 0);
        doctor = run(kHub, {"doctor", "--config", road.Hub()});
        EXPECT_EQ(pairPolicyLine(doctor.out), "[FAIL] pair_policy \u2014 " + detail) << doctor.out;
        ASSERT_EQ(Shell("mv " + pairs + " " + pairs + ".saved && mkdir -m 700 " + pairs + " && cp -r " + pairs +
                        ".saved/" + second + " " + pairs + "/ && sleep 0.05 && cp -r " + pairs + ".saved/" + first +
                        " " + pairs + "/ && rm -r " + pairs + ".saved")
                      .code,
                  0);
        doctor = run(kHub, {"doctor", "--config", road.Hub()});
        EXPECT_EQ(pairPolicyLine(doctor.out), "[FAIL] pair_policy \u2014 " + detail) << doctor.out;

        auto refused = run("/usr/local/sbin/korvane-install", {"--role", "hub"}, "", {{"KORVANE_INSTALL_SERVE_SETTLE_MS", "50"}});
        EXPECT_EQ(refused.code, 1) << refused.out;
        EXPECT_EQ(refused.err, "korvane-install: korvane-hub doctor reports failed checks: pair_policy (" + detail +
                                   "); the service is installed only once they pass (pairing makes the node key and "
                                   "the carrier files): mend them, check with korvane-hub doctor, then run "
                                   "korvane-install --role hub again; nothing was changed\n");
        EXPECT_FALSE(fs::exists(s + "/systemctl.log")) << korvane::testutil::slurp(s + "/systemctl.log");

        // Paired again with the map, as the doctor says: both pass.
        ASSERT_EQ(road.Pair("edge"), "");
        doctor = run(kHub, {"doctor", "--config", road.Hub()});
        EXPECT_EQ(doctor.code, 0) << doctor.out << doctor.err;
        EXPECT_EQ(pairPolicyLine(doctor.out),
                  "[OK] pair_policy \u2014 every forwarding map is in a current pair's signed policy")
            << doctor.out;
        auto installed = run("/usr/local/sbin/korvane-install", {"--role", "hub"}, "", {{"KORVANE_INSTALL_SERVE_SETTLE_MS", "50"}});
        EXPECT_EQ(installed.code, 0) << installed.out << installed.err;
        EXPECT_NE(korvane::testutil::slurp(s + "/systemctl.log").find("enable korvane-hub.service\n"),
                  std::string::npos);
      },
      korvane::testutil::NamespaceOptions{.privateVarLib = true, .timeoutSeconds = 300});
}

// Two edges, of which only one paired while the hub had the maps "only"
// (TCP) and "only-udp": every user of those maps reaches that edge, also
// when the other edge's sessions joined the pool first. Once that edge is
// gone, the hub closes their users itself (its flows count them) instead of
// sending them to the other edge, which would refuse them; the map both
// pairs hold still reaches the other edge.
TEST(PairPolicyPrograms, AMapsUsersGoOnlyToAnEdgeWhosePairHoldsIt) {
  EchoTarget target;
  UDPEcho udpTarget;
  PairRoad road;
  const auto port = [] { return korvane::testing::unusedPort(korvane::testing::kTCPPort | korvane::testing::kUDPPort); };
  const HubMap both{"both", "tcp", port(), target.port}, only{"only", "tcp", port(), target.port},
      onlyUDP{"only-udp", "udp", port(), udpTarget.port};
  road.SetMaps({both});
  ASSERT_EQ(road.Pair("other"), "");
  road.SetMaps({both, only, onlyUDP});
  ASSERT_EQ(road.Pair("holder"), "");
  auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 0) << doctor.out << doctor.err;

  Child hub(kHub, {"serve", "--config", road.Hub()});
  auto other = std::make_unique<Child>(kEdge, std::vector<std::string>{"serve", "--config", road.Edge("other")});
  // The other edge's sessions come first: equal loads would give them the
  // next users.
  ASSERT_TRUE(eventually([&] { return sessionsOf(kHub, road.Hub()) == 2; })) << statusOf(kHub, road.Hub()).dump();
  auto holder = std::make_unique<Child>(kEdge, std::vector<std::string>{"serve", "--config", road.Edge("holder")});
  ASSERT_TRUE(eventually([&] { return sessionsOf(kHub, road.Hub()) == 4; })) << statusOf(kHub, road.Hub()).dump();

  constexpr int kUsers = 6;
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(userEchoes(only.listen, "only " + std::to_string(i)), "") << i;
  EXPECT_TRUE(udpEchoes(onlyUDP.listen, "only-udp"));
  EXPECT_TRUE(eventually([&] { return flowsOf(kEdge, road.Edge("holder"), "total_flows") == kUsers + 1; }))
      << statusOf(kEdge, road.Edge("holder")).dump();
  auto seen = freshStatusOf(kEdge, road.Edge("other"));
  EXPECT_EQ(seen["flows"]["total_flows"], 0) << seen.dump();
  EXPECT_EQ(seen["flows"]["errors"], 0) << seen.dump();

  // Only the other edge left: the map both hold still reaches it.
  EXPECT_EQ(stopped(*holder), 0);
  ASSERT_TRUE(eventually([&] { return sessionsOf(kHub, road.Hub()) == 2; })) << statusOf(kHub, road.Hub()).dump();
  EXPECT_EQ(userEchoes(both.listen, "both"), "");
  const auto before = freshStatusOf(kHub, road.Hub());
  constexpr int kRefused = 3;
  for (int i = 0; i < kRefused; ++i) EXPECT_NE(userEchoes(only.listen, "refused", 10s), "") << i;
  EXPECT_FALSE(udpEchoes(onlyUDP.listen, "refused", kRefused));
  // A TCP user closed at the hub counts as an error of its map, a datagram
  // turned away as a drop.
  EXPECT_TRUE(eventually([&] {
    auto now = statusOf(kHub, road.Hub());
    return now["flows"]["errors"] == before["flows"]["errors"].get<std::uint64_t>() + kRefused &&
           now["flows"]["drops"] == before["flows"]["drops"].get<std::uint64_t>() + kRefused;
  })) << before.dump() << "\n" << statusOf(kHub, road.Hub()).dump();
  // None of them reached the other edge.
  seen = freshStatusOf(kEdge, road.Edge("other"));
  EXPECT_EQ(seen["flows"]["total_flows"], 1) << seen.dump();
  EXPECT_EQ(seen["flows"]["errors"], 0) << seen.dump();

  EXPECT_EQ(stopped(*other), 0);
  EXPECT_EQ(stopped(hub), 0);
}

// An edge paired while the hub had one map, "web", and fifteen maps added
// since: the hub knows from the pair's ledger exactly which maps the edge
// accepts, however many came later. The doctor names only the added maps,
// "web" goes to the edge, and the users of an added map are closed at the
// hub and counted there, never sent to the edge that would refuse them.
TEST(PairPolicyPrograms, APairsMapsAreKnownHoweverManyMapsCameSince) {
  EchoTarget target;
  PairRoad road;
  const auto port = [] { return korvane::testing::unusedPort(korvane::testing::kTCPPort); };
  const HubMap web{"web", "tcp", port(), target.port};
  road.SetMaps({web});
  ASSERT_EQ(road.Pair("edge"), "");
  std::vector<HubMap> maps = {web};
  std::string added;
  for (int i = 0; i < 15; ++i) {
    maps.push_back({fmt::format("added{:02}", i), "tcp", port(), target.port});
    added += (added.empty() ? "" : ", ") + fmt::format("\"added{:02}\"", i);
  }
  road.SetMaps(maps);
  auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 1) << doctor.out << doctor.err;
  EXPECT_EQ(pairPolicyLine(doctor.out),
            "[FAIL] pair_policy \u2014 forwarding map(s) " + added + " are in no signed policy of the pairs this hub "
            "has (judged against \"" + road.PairID("edge") + "\": a map added after pairing, or one whose pair was "
            "removed) and no edge carries their flows: pair an edge for them (" + kSteps + "), or remove them from "
            "forwarding.maps")
      << doctor.out;

  Child hub(kHub, {"serve", "--config", road.Hub()});
  Child edge(kEdge, {"serve", "--config", road.Edge("edge")});
  ASSERT_TRUE(eventually([&] { return sessionsOf(kHub, road.Hub()) == 2; })) << statusOf(kHub, road.Hub()).dump();
  EXPECT_EQ(userEchoes(web.listen, "web"), "");
  const auto hubBefore = freshStatusOf(kHub, road.Hub());
  const auto edgeBefore = freshStatusOf(kEdge, road.Edge("edge"));
  EXPECT_NE(userEchoes(maps[4].listen, "added", 10s), "");
  const auto hubAfter = freshStatusOf(kHub, road.Hub());
  const auto edgeAfter = freshStatusOf(kEdge, road.Edge("edge"));
  EXPECT_EQ(hubAfter["flows"]["errors"], hubBefore["flows"]["errors"].get<std::uint64_t>() + 1) << hubAfter.dump();
  for (const char* counter : {"total_flows", "errors", "drops"}) {
    EXPECT_EQ(edgeAfter["flows"][counter], edgeBefore["flows"][counter]) << counter << ": " << edgeAfter.dump();
  }
  EXPECT_EQ(stopped(edge), 0);
  EXPECT_EQ(stopped(hub), 0);
}

// pair create and pair listen for edge `name` of `road`, and its pair join
// killed as it begins to write what it received (strace's fault injection):
// the hub has published the new pair, the edge never got it. The new pair's
// ID, or "" when it was not published.
std::string pairCutAfterIssue(PairRoad& road, const std::string& name) {
  const std::string endpoint = loopbackAddress(road.carrierPort);
  const std::string bundle = road.dir + "/bundle/" + name + "-cut.kvp";
  const std::string pairs = road.dir + "/hub/state/pairs";
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(pairs)) before.insert(e.path().filename().string());
  auto created = run(kHub, {"pair", "create", "--config", road.Hub(), "--endpoint", endpoint, "--out-file", bundle});
  EXPECT_EQ(created.code, 0) << created.err;
  Child listener(kHub, {"pair", "listen", "--config", road.Hub(), "--listen", endpoint, "--timeout", "1m", "--json"});
  EXPECT_TRUE(listener.waitForOutput("\"listening\":true")) << listener.err();
  auto joined = run("/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat,rename,renameat2", "-e",
                                        "inject=renameat,rename,renameat2:signal=KILL:when=1", kEdge, "pair", "join",
                                        "--config", road.Edge(name), "--token-file", bundle, "--json"},
                    "", {}, 60s);
  EXPECT_NE(joined.code, 0) << joined.out << joined.err;
  std::string added;
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(pairs)) {
      const std::string id = e.path().filename().string();
      if (!before.contains(id) && !id.starts_with(".") && fs::exists(e.path() / "ledger.json")) added = id;
    }
    return !added.empty();
  }));
  listener.signal(SIGTERM);
  listener.finish();
  return added;
}

// What serve recorded beside a pair's ledger, "" when nothing.
std::string admittedRecord(const PairRoad& road, const std::string& id) {
  return korvane::testutil::slurp(road.PairDir(id) + "/admitted.json");
}

// An edge paired again while the hub gained a map, its pair join cut after
// the hub published the new pair: the edge serves on under its older pair,
// and the hub's users of the added map are refused. Until a carrier of that
// edge comes, nothing is wrong (pair, then start the edge, is the normal
// road); once its carriers are admitted with the older pair, the doctor
// fails naming both pairs, the map the edge does not get, and the way out,
// while the older pair's map is carried. Paired again and started with the
// new pair, it passes.
TEST(PairPolicyPrograms, AnEdgeServedUnderAnOlderPairThanItsNewestFailsTheDoctor) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  EchoTarget target;
  PairRoad road;
  const auto port = [] { return korvane::testing::unusedPort(korvane::testing::kTCPPort); };
  const HubMap web{"web", "tcp", port(), target.port}, ssh{"ssh", "tcp", port(), target.port};
  road.SetMaps({web});
  ASSERT_EQ(road.Pair("edge"), "");
  const std::string first = road.PairID("edge");
  road.SetMaps({web, ssh});
  const std::string never = pairCutAfterIssue(road, "edge");
  ASSERT_NE(never, "");
  ASSERT_EQ(road.PairID("edge"), first) << "the edge never received the new pair";

  const std::string ok = "[OK] pair_policy \u2014 every forwarding map is in a current pair's signed policy";
  auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 0) << doctor.out << doctor.err;
  EXPECT_EQ(pairPolicyLine(doctor.out), ok) << doctor.out;

  {
    Child hub(kHub, {"serve", "--config", road.Hub()});
    Child edge(kEdge, {"serve", "--config", road.Edge("edge")});
    ASSERT_TRUE(eventually([&] { return sessionsOf(kHub, road.Hub()) == 2; })) << statusOf(kHub, road.Hub()).dump();
    EXPECT_EQ(userEchoes(web.listen, "web"), "");
    EXPECT_NE(userEchoes(ssh.listen, "ssh", 10s), "");
    const std::string prefix = "[FAIL] pair_policy \u2014 the edge of pair \"" + never +
                               "\" was admitted with its older pair \"" + first + "\" at ";
    const std::string rest = ", after \"" + never + "\" was published, and that pair does not hold forwarding map(s) "
                             "\"ssh\", so the edge gets none of their users: the edge never received \"" + never +
                             "\" (its pair join was cut short) or still runs under the older pair: pair again (" +
                             kSteps + ")";
    std::string line;
    EXPECT_TRUE(eventually([&] {
      doctor = run(kHub, {"doctor", "--config", road.Hub()});
      line = pairPolicyLine(doctor.out);
      return line.starts_with(prefix);
    })) << doctor.out;
    EXPECT_EQ(doctor.code, 1) << doctor.out;
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    ASSERT_GT(line.size(), prefix.size() + 20) << line;
    // The moment, then the rest: "YYYY-MM-DDTHH:MM:SSZ".
    EXPECT_EQ(line.substr(prefix.size() + 20), rest) << line;
    EXPECT_EQ(admittedRecord(road, never), "") << "no carrier came with the new pair";
    // The older pair's map is carried all the while.
    EXPECT_EQ(userEchoes(web.listen, "web again"), "");
    EXPECT_EQ(stopped(edge), 0);
    EXPECT_EQ(stopped(hub), 0);
  }
  // Stopped, the doctor still knows.
  doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 1) << doctor.out;

  // Paired again, as it says: before the edge is started with the new pair,
  // and once it serves under it, nothing is wrong.
  ASSERT_EQ(road.Pair("edge"), "");
  const std::string third = road.PairID("edge");
  doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  EXPECT_EQ(pairPolicyLine(doctor.out), ok) << doctor.out;
  Child hub(kHub, {"serve", "--config", road.Hub()});
  Child edge(kEdge, {"serve", "--config", road.Edge("edge")});
  ASSERT_TRUE(eventually([&] { return sessionsOf(kHub, road.Hub()) == 2; })) << statusOf(kHub, road.Hub()).dump();
  EXPECT_EQ(userEchoes(ssh.listen, "ssh"), "");
  EXPECT_TRUE(eventually([&] { return !admittedRecord(road, third).empty(); }));
  doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  EXPECT_EQ(pairPolicyLine(doctor.out), ok) << doctor.out;
  EXPECT_EQ(stopped(edge), 0);
  EXPECT_EQ(stopped(hub), 0);
}

// The passive TCP opens of this network namespace so far: each carrier an
// edge dials is one.
std::uint64_t passiveOpens() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("Tcp:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "PassiveOpens") return std::stoull(value);
    }
  }
  return 0;
}

// A pair directory that carrier admission refuses keeps its edge out. The
// doctor fails naming the file, why, and the way out that fits the cause,
// and serve writes why on standard error (its log under the unit), once a
// minute per pair however often the edge dials, which it does again and
// again meanwhile (counted by the network namespace of its own).
TEST(PairPolicyPrograms, APairRecordAdmissionRefusesIsReportedByDoctorAndServe) {
  KORVANE_IN_NETNS(
      [] {
        EchoTarget target;
        PairRoad road;
        road.SetMaps({{"web", "tcp", korvane::testing::unusedPort(korvane::testing::kTCPPort), target.port}});
        ASSERT_EQ(road.Pair("edge"), "");
        const std::string id = road.PairID("edge");
        const std::string record = road.dir + "/hub/state/pairs/" + id + "/pair.json";
        const std::string ledger = road.dir + "/hub/state/pairs/" + id + "/ledger.json";
        const std::string restore = "restore it as a private 0600 file of the hub's user, or remove that pair "
                                    "directory and pair again (" + kSteps + ")";
        struct Case {
          std::string name;
          std::string file;    // the file damaged
          std::string damage;  // a shell command on $F, the file
          std::string why;     // after "<file>: "
          std::string wayOut;  // empty: `restore`
        };
        const std::vector<Case> cases = {
            {"mode 0644", record, "chmod 0644 $F", "app: private file permissions are too broad: 0644",
             "make it private to the hub's user again: chmod 600 " + record},
            {"a byte more", record, "printf x >> $F", "app: trailing private state data", ""},
            {"truncated", record, "truncate -s 20 $F", "", ""},
            {"garbage", record, "echo garbage > $F", "", ""},
            {"a link", record, "mv $F $F.real && ln -s $F.real $F", "app: expected a regular private file", ""},
            {"a FIFO", record, "rm $F && mkfifo -m 600 $F", "app: expected a regular private file", ""},
            {"removed", record, "rm $F", "", ""},
            // Which pair is the edge's newest may not hang on which of two
            // values a reader keeps.
            {"a repeated member", ledger, "sed -i 's/\"sequence\":/\"sequence\":5,\"sequence\":/' $F",
             "json: repeated field \"sequence\"", ""},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          const std::string good = korvane::testutil::slurp(c.file);
          ASSERT_EQ(Shell("F=" + c.file + "; " + c.damage).code, 0);
          auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
          EXPECT_EQ(doctor.code, 1) << doctor.out;
          const std::string why = c.file + ": " + c.why;
          const std::string line =
              "[FAIL] pair_records \u2014 carrier admission refuses these pair directories, so their edge stays out: " +
              why;
          EXPECT_NE(doctor.out.find(line), std::string::npos) << doctor.out;
          const std::string wayOut = c.wayOut.empty() ? restore : c.wayOut;
          EXPECT_NE(doctor.out.find(": " + wayOut + "\n"), std::string::npos) << doctor.out;

          Child hub(kHub, {"serve", "--config", road.Hub()});
          ASSERT_TRUE(eventually([&] { return statusOf(kHub, road.Hub()).value("state", "") == "active"; }));
          const std::uint64_t before = passiveOpens();
          Child edge(kEdge, {"serve", "--config", road.Edge("edge")});
          const std::string warned = "Warning: a carrier of pair \"" + id + "\" was refused: " + why;
          EXPECT_TRUE(hub.waitForError(warned, 30s)) << hub.err();
          // The edge dials again and again meanwhile (each of its two
          // workers more than once); the line stays one.
          EXPECT_TRUE(eventually([&] { return passiveOpens() - before >= 6; })) << passiveOpens() - before;
          EXPECT_EQ(statusOf(kEdge, road.Edge("edge")).value("state", ""), "connecting");
          EXPECT_EQ(stopped(edge), 0);
          EXPECT_EQ(stopped(hub), 0);
          std::size_t lines = 0;
          for (auto at = hub.err().find(warned); at != std::string::npos; at = hub.err().find(warned, at + 1)) ++lines;
          EXPECT_EQ(lines, 1u) << hub.err();
          const auto at = hub.err().find(warned);
          ASSERT_NE(at, std::string::npos);
          const std::string warning = hub.err().substr(at, hub.err().find('\n', at) + 1 - at);
          EXPECT_TRUE(warning.ends_with(": " + wayOut + "\n")) << warning;
          ASSERT_EQ(Shell("F=" + c.file + "; rm -f $F $F.real").code, 0);
          korvane::testutil::writePrivate(c.file, good, 0600);
        }
        auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
        EXPECT_EQ(doctor.code, 0) << doctor.out;
      },
      korvane::testutil::NamespaceOptions{.privateVarLib = false, .timeoutSeconds = 400});
}

// A hub switched to full-port as the README says, where only one of its two
// edges paired again: the other's pair still signed maps, and its edge
// refuses every full-port stream. Every user goes to the edge whose pair
// holds the policy, also with the other edge connected first, and the
// doctor names the other edge's pair. Users come from a namespace of their
// own, steered to the hub's proxy port by TPROXY rules.
TEST(PairPolicyPrograms, FullPortUsersGoOnlyToAnEdgeWhosePairSignedFullPort) {
  if (auto tool = korvane::forwarder::testing::missingTool(); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
  KORVANE_IN_NETNS(
      [] {
        const auto tcpProxy = korvane::testing::unusedPort(korvane::testing::kTCPPort);
        const auto udpProxy = korvane::testing::unusedPort(korvane::testing::kUDPPort);
        korvane::forwarder::testing::TProxyNetwork net(tcpProxy, udpProxy);
        ASSERT_TRUE(net.ok());
        EchoTarget target;  // behind the edges: users reach its port on the hub's address
        PairRoad road;
        road.SetMaps({{"web", "tcp", korvane::testing::unusedPort(korvane::testing::kTCPPort), target.port}});
        ASSERT_EQ(road.Pair("maps"), "");
        road.SetFullPort(tcpProxy, udpProxy);
        ASSERT_EQ(road.Pair("holder"), "");
        auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
        EXPECT_EQ(doctor.code, 0) << doctor.out << doctor.err;
        EXPECT_EQ(pairPolicyLine(doctor.out),
                  "[OK] pair_policy \u2014 forwarding policy is a current pair's signed policy; the current pair(s) \"" +
                      road.PairID("maps") + "\" of their edges hold none of the forwarding policy, so those edges get "
                      "no users: pair them again (" + kSteps + ") to sign it")
            << doctor.out;

        Child hub(kHub, {"serve", "--config", road.Hub()});
        Child maps(kEdge, {"serve", "--config", road.Edge("maps")});
        ASSERT_TRUE(eventually([&] { return sessionsOf(kHub, road.Hub()) == 2; })) << statusOf(kHub, road.Hub()).dump();
        Child holder(kEdge, {"serve", "--config", road.Edge("holder")});
        ASSERT_TRUE(eventually([&] { return sessionsOf(kHub, road.Hub()) == 4; })) << statusOf(kHub, road.Hub()).dump();

        constexpr int kUsers = 12;
        korvane::testutil::writePrivate(
            road.dir + "/users.py",
            fmt::format("import socket\nok = 0\nfor i in range({}):\n"
                        "    s = socket.create_connection(('11.0.0.1', {}), timeout=10)\n"
                        "    d = b'user %d' % i\n    s.sendall(d)\n    s.shutdown(socket.SHUT_WR)\n    r = b''\n"
                        "    while True:\n        c = s.recv(65536)\n        if not c:\n            break\n"
                        "        r += c\n    ok += r == d\n    s.close()\nprint(ok)\n",
                        kUsers, target.port));
        auto users = net.Client("/usr/bin/python3 " + road.dir + "/users.py");
        EXPECT_EQ(users.out, std::to_string(kUsers) + "\n");
        EXPECT_TRUE(eventually([&] { return flowsOf(kEdge, road.Edge("holder"), "total_flows") == kUsers; }))
            << statusOf(kEdge, road.Edge("holder")).dump();
        const auto refusing = freshStatusOf(kEdge, road.Edge("maps"));
        EXPECT_EQ(refusing["flows"]["total_flows"], 0) << refusing.dump();
        EXPECT_EQ(refusing["flows"]["errors"], 0) << refusing.dump();
        EXPECT_EQ(freshStatusOf(kHub, road.Hub())["flows"]["errors"], 0);
        EXPECT_EQ(stopped(holder), 0);
        EXPECT_EQ(stopped(maps), 0);
        EXPECT_EQ(stopped(hub), 0);
      },
      korvane::testutil::NamespaceOptions{.privateVarLib = false, .timeoutSeconds = 300});
}

// The way back: an edge whose only pair signed full-port, with the hub set
// back to maps. The edge would refuse every map's stream, so the hub closes
// the map's users itself and counts them, and the doctor names the map and
// the pair that holds none of it.
TEST(PairPolicyPrograms, AFullPortPairGetsNoMapsUsers) {
  EchoTarget target;
  PairRoad road;
  road.SetFullPort(korvane::testing::unusedPort(korvane::testing::kTCPPort),
                   korvane::testing::unusedPort(korvane::testing::kUDPPort));
  ASSERT_EQ(road.Pair("edge"), "");
  const std::string id = road.PairID("edge");
  const HubMap web{"web", "tcp", korvane::testing::unusedPort(korvane::testing::kTCPPort), target.port};
  road.SetMaps({web});
  auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 1) << doctor.out;
  EXPECT_EQ(pairPolicyLine(doctor.out),
            "[FAIL] pair_policy \u2014 forwarding map(s) \"web\" are in no signed policy of the pairs this hub has "
            "(judged against \"" + id + "\": a map added after pairing, or one whose pair was removed) and no edge "
            "carries their flows: pair an edge for them (" + kSteps + "), or remove them from forwarding.maps")
      << doctor.out;

  Child hub(kHub, {"serve", "--config", road.Hub()});
  Child edge(kEdge, {"serve", "--config", road.Edge("edge")});
  ASSERT_TRUE(eventually([&] { return sessionsOf(kHub, road.Hub()) == 2; })) << statusOf(kHub, road.Hub()).dump();
  const auto before = freshStatusOf(kHub, road.Hub());
  constexpr int kRefused = 3;
  for (int i = 0; i < kRefused; ++i) EXPECT_NE(userEchoes(web.listen, "refused", 10s), "") << i;
  EXPECT_TRUE(eventually([&] {
    return statusOf(kHub, road.Hub())["flows"]["errors"] == before["flows"]["errors"].get<std::uint64_t>() + kRefused;
  })) << statusOf(kHub, road.Hub()).dump();
  const auto seen = freshStatusOf(kEdge, road.Edge("edge"));
  EXPECT_EQ(seen["flows"]["total_flows"], 0) << seen.dump();
  EXPECT_EQ(seen["flows"]["errors"], 0) << seen.dump();
  EXPECT_EQ(stopped(edge), 0);
  EXPECT_EQ(stopped(hub), 0);
}

// An edge's pairs with and without a ledger (a pair made by the release
// before ledgers, after a rollback, stands as one whose ledger.json was
// removed) are ordered by their records' times, whichever has the ledger,
// and the doctor says the order was a guess and how to make it exact: a
// newer pair that gained a map passes, a newer pair that lost one fails.
TEST(PairPolicyPrograms, PairsWithAndWithoutALedgerAreOrderedByTheirTimes) {
  const HubMap web{"web", "tcp", korvane::testing::unusedPort(korvane::testing::kTCPPort), 9080},
      web4{"web4", "tcp", korvane::testing::unusedPort(korvane::testing::kTCPPort), 9084};
  struct Case {
    std::string name;
    std::vector<HubMap> first, second;  // the maps each pairing signed; the second's ledger is removed
  };
  const std::vector<Case> cases = {
      {"the newer pair gained a map and has no ledger", {web}, {web, web4}},
      {"the newer pair lost a map and has no ledger", {web, web4}, {web}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairRoad road;
    road.SetMaps(c.first);
    ASSERT_EQ(road.Pair("edge"), "");
    const std::string older = road.PairID("edge");
    road.SetMaps(c.second);
    ASSERT_EQ(road.Pair("edge"), "");
    const std::string newer = road.PairID("edge");
    ASSERT_EQ(::unlink((road.PairDir(newer) + "/ledger.json").c_str()), 0);
    road.SetMaps({web, web4});
    auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
    const std::string order = "judged by guess for want of a ledger (a pair made by an earlier release, or whose "
                              "ledger.json is missing): which of \"" + newer + "\" and \"" + older +
                              "\" is their edge's newest, by their records' times";
    const std::string exactly = ": pair again (" + kSteps + ") to judge exactly";
    if (c.second.size() == 2) {
      EXPECT_EQ(doctor.code, 0) << doctor.out;
      EXPECT_EQ(pairPolicyLine(doctor.out),
                "[OK] pair_policy \u2014 every forwarding map is in a current pair's signed policy; " + order + exactly)
          << doctor.out;
    } else {
      EXPECT_EQ(doctor.code, 1) << doctor.out;
      EXPECT_EQ(pairPolicyLine(doctor.out),
                "[FAIL] pair_policy \u2014 forwarding map(s) \"web4\" are only in superseded pairs' signed policies "
                "(judged against \"" + newer + "\", which superseded \"" + older + "\" of the same edge) and the edge "
                "refuses their flows: pair again (" + kSteps + ") to sign them; " + order + "; the maps of \"" + newer +
                    "\", by its policy hash" + exactly)
          << doctor.out;
    }
  }
}

// Records and pair directories owned by another user (a restore or a copy
// by another account leaves them so), private as they are: a serve with the
// unit's capabilities, without CAP_DAC_OVERRIDE, cannot read them, and the
// doctor, though root with every capability, refuses them the same way and
// says to give them back; serve's line says the same.
TEST(PairPolicyPrograms, PairEntriesOfAnotherUserAreRefusedByDoctorAndServe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  EchoTarget target;
  PairRoad road;
  road.SetMaps({{"web", "tcp", korvane::testing::unusedPort(korvane::testing::kTCPPort), target.port}});
  ASSERT_EQ(road.Pair("edge"), "");
  const std::string id = road.PairID("edge");
  const std::string dir = road.PairDir(id);
  struct Case {
    std::string entry;
    std::string why;  // the refusal as both name it
  };
  const std::vector<Case> cases = {
      {dir + "/pair.json", dir + "/pair.json: app: private file is not owned by the effective user"},
      {dir + "/ledger.json", dir + "/ledger.json: app: private file is not owned by the effective user"},
      {dir, "app: " + dir + " is not owned by the effective user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_EQ(::chown(c.entry.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    const std::string wayOut = "give it back to the hub's user: chown root " + c.entry;
    auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
    EXPECT_EQ(doctor.code, 1) << doctor.out;
    EXPECT_NE(doctor.out.find("[FAIL] pair_records \u2014 carrier admission refuses these pair directories, so their "
                              "edge stays out: " + c.why + ": " + wayOut + "\n"),
              std::string::npos)
        << doctor.out;
    Child hub("/usr/bin/setpriv",
              {"--bounding-set=-all,+net_bind_service,+net_admin,+net_raw", kHub, "serve", "--config", road.Hub()});
    Child edge(kEdge, {"serve", "--config", road.Edge("edge")});
    EXPECT_TRUE(hub.waitForError("Warning: a carrier of pair \"" + id + "\" was refused: " + c.why + ": " + wayOut +
                                     "\n",
                                 30s))
        << hub.err();
    EXPECT_EQ(stopped(edge), 0);
    EXPECT_EQ(stopped(hub), 0);
    ASSERT_EQ(::chown(c.entry.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }
  auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
}

// What carrier admission refuses but no edge presents keeps no edge out: a
// damaged record of a pair its edge superseded (by the ledgers) and an
// operator's copy of a pair directory are named with their way out, the
// doctor passes, and the edge serves under its newer pair.
TEST(PairPolicyPrograms, ARefusedPairNoEdgePresentsKeepsNoEdgeOut) {
  EchoTarget target;
  PairRoad road;
  road.SetMaps({{"web", "tcp", korvane::testing::unusedPort(korvane::testing::kTCPPort), target.port}});
  ASSERT_EQ(road.Pair("edge"), "");
  const std::string older = road.PairID("edge");
  ASSERT_EQ(road.Pair("edge"), "");
  const std::string newer = road.PairID("edge");
  ASSERT_EQ(Shell("chmod 0644 " + road.PairDir(older) + "/pair.json && cp -a " + road.PairDir(newer) + " " +
                  road.PairDir(newer) + "-old")
                .code,
            0);
  auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  const std::string superseded =
      road.PairDir(older) + "/pair.json: app: private file permissions are too broad: 0644 (its edge serves under the "
      "newer pair \"" + newer + "\"): remove that pair directory (rm -r " + road.PairDir(older) + ")";
  const std::string copy = road.PairDir(newer) + "-old holds the record of pair \"" + newer +
                           "\", a copy under another name that no edge presents: remove it (rm -r " +
                           road.PairDir(newer) + "-old)";
  // The copy's name sorts before the damaged pair's or after it.
  const std::string header = "[OK] pair_records \u2014 carrier admission refuses these pair directories, which keep no "
                             "edge out: ";
  EXPECT_TRUE(doctor.out.find(header + superseded + "; " + copy + "\n") != std::string::npos ||
              doctor.out.find(header + copy + "; " + superseded + "\n") != std::string::npos)
      << doctor.out;
  Child hub(kHub, {"serve", "--config", road.Hub()});
  Child edge(kEdge, {"serve", "--config", road.Edge("edge")});
  EXPECT_TRUE(eventually([&] { return statusOf(kEdge, road.Edge("edge")).value("state", "") == "active"; }))
      << hub.err();
  EXPECT_EQ(stopped(edge), 0);
  EXPECT_EQ(stopped(hub), 0);
}

// A first pairing cut short after it took a place in the hub's order but
// before its pair was published (here: a pairs directory others may enter,
// which the pair store refuses to write in) made no pair: the doctor stays
// as it was, and does not say that every pair was removed.
TEST(PairPolicyPrograms, AnInterruptedFirstPairingLeavesTheDoctorAsItWas) {
  PairRoad road;
  road.SetMaps({{"web", "tcp", korvane::testing::unusedPort(korvane::testing::kTCPPort), 9080}});
  const std::string endpoint = loopbackAddress(road.carrierPort);
  const std::string bundles = road.dir + "/bundle";
  fs::create_directories(bundles);
  fs::permissions(bundles, fs::perms::owner_all);
  // The hub's key and carrier files, as the first pair create makes them.
  ASSERT_EQ(run(kHub, {"pair", "create", "--config", road.Hub(), "--endpoint", endpoint, "--out-file",
                       bundles + "/edge.kvp"})
                .code,
            0);
  auto before = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(before.code, 0) << before.out;
  ASSERT_EQ(::mkdir((road.dir + "/hub/state/pairs").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((road.dir + "/hub/state/pairs").c_str(), 0755), 0);

  const std::string node = road.dir + "/edge";
  fs::create_directories(node);
  std::ofstream(road.Edge("edge")) << nodeConfigText("kharej", "edge", node, "primary = \"tls\"\nsession_pool = 2",
                                                     road.carrierPort)
                                   << "[forwarding]\nmode = \"disabled\"\n";
  Child listener(kHub, {"pair", "listen", "--config", road.Hub(), "--listen", endpoint, "--timeout", "3s", "--json"});
  ASSERT_TRUE(listener.waitForOutput("\"listening\":true")) << listener.finish().err;
  auto joined = run(kEdge, {"pair", "join", "--config", road.Edge("edge"), "--token-file", bundles + "/edge.kvp"});
  EXPECT_NE(joined.code, 0) << joined.out;
  listener.finish();
  EXPECT_FALSE(fs::exists(road.dir + "/hub/state/pair-sequence.json")) << "the place this pairing took is no pair's";
  ASSERT_TRUE(fs::is_empty(road.dir + "/hub/state/pairs")) << "no pair was published";

  auto after = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(after.code, 0) << after.out;
  EXPECT_EQ(pairPolicyLine(after.out), "") << after.out;
}

}  // namespace
