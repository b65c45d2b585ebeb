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
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/udp.hpp>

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

// A pair directory that carrier admission refuses keeps its edge out. The
// doctor fails naming the file, why, and the way out, and serve writes why
// on standard error (its log under the unit), once a minute per pair
// however often the edge dials.
TEST(PairPolicyPrograms, APairRecordAdmissionRefusesIsReportedByDoctorAndServe) {
  EchoTarget target;
  PairRoad road;
  road.SetMaps({{"web", "tcp", korvane::testing::unusedPort(korvane::testing::kTCPPort), target.port}});
  ASSERT_EQ(road.Pair("edge"), "");
  const std::string id = road.PairID("edge");
  const std::string file = road.dir + "/hub/state/pairs/" + id + "/pair.json";
  const std::string good = korvane::testutil::slurp(file);
  struct Case {
    std::string name;
    std::string damage;  // a shell command on $F, the record
    std::string why;     // after "<file>: "
  };
  const std::vector<Case> cases = {
      {"mode 0644", "chmod 0644 $F", "app: private file permissions are too broad: 0644"},
      {"a byte more", "printf x >> $F", "app: trailing private state data"},
      {"truncated", "truncate -s 20 $F", ""},
      {"garbage", "echo garbage > $F", ""},
      {"a link", "mv $F $F.real && ln -s $F.real $F", "app: expected a regular private file"},
      {"a FIFO", "rm $F && mkfifo -m 600 $F", "app: expected a regular private file"},
      {"removed", "rm $F", ""},
  };
  const std::string warned = "Warning: a carrier of pair \"" + id + "\" was refused: " + file + ": ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Shell("F=" + file + "; " + c.damage).code, 0);
    auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
    EXPECT_EQ(doctor.code, 1) << doctor.out;
    const std::string line = "[FAIL] pair_records \u2014 carrier admission refuses these pair directories, so their "
                             "edge stays out: " + file + ": " + c.why;
    EXPECT_NE(doctor.out.find(line), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find(": restore it as a private 0600 file of the hub's user, or remove that pair directory "
                              "and pair again (" + kSteps + ")\n"),
              std::string::npos)
        << doctor.out;

    Child hub(kHub, {"serve", "--config", road.Hub()});
    Child edge(kEdge, {"serve", "--config", road.Edge("edge")});
    EXPECT_TRUE(hub.waitForError(warned + c.why, 30s)) << hub.err();
    // The edge dials again and again meanwhile; the line stays one.
    ASSERT_TRUE(eventually([&] { return statusOf(kEdge, road.Edge("edge")).value("state", "") == "connecting"; }));
    EXPECT_EQ(stopped(edge), 0);
    EXPECT_EQ(stopped(hub), 0);
    std::size_t lines = 0;
    for (auto at = hub.err().find(warned); at != std::string::npos; at = hub.err().find(warned, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << hub.err();
    ASSERT_EQ(Shell("F=" + file + "; rm -f $F $F.real").code, 0);
    korvane::testutil::writePrivate(file, good, 0600);
  }
  auto doctor = run(kHub, {"doctor", "--config", road.Hub()});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
}

}  // namespace
