// korvane-hub serve, status and doctor as an operator runs them: the real
// program as a process on loopback.
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/test_edge_for_test.hpp"
#include "tests/programs_for_test.hpp"

namespace {

using namespace korvane::tests;
using korvane::app::testing::NodeConfigOptions;
using korvane::app::testing::PairedNodes;
using korvane::app::testing::TestEdge;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Polls until pred holds or the time runs out.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20000ms) {
  return korvane::forwarder::testing::Eventually(pred, limit);
}

std::uint16_t freeTCPPort() {
  asio::io_context io;
  tcp::acceptor a(io, {tcp::v4(), 0});
  return a.local_endpoint().port();
}

std::uint16_t freeUDPPort() {
  asio::io_context io;
  udp::socket s(io, {udp::v4(), 0});
  return s.local_endpoint().port();
}

// Local TCP and UDP ports in the listening state, as `ss -ltnu` shows them.
std::set<std::string> listening() {
  auto r = run("/usr/bin/ss", {"-ltnuH"});
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string netid, state, recvq, sendq, local;
    f >> netid >> state >> recvq >> sendq >> local;
    out.insert(netid + " " + local.substr(local.rfind(':') + 1));
  }
  return out;
}

// Connections waiting in the accept queue of the TCP port listening on
// `port` (the Recv-Q that `ss -ltn` shows for it), or -1 when none listens.
// Summed over the port's listeners (a map listens once per network thread).
int acceptQueue(std::uint16_t port) {
  auto r = run("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(port)});
  std::istringstream f(r.out);
  std::string line;
  int total = 0;
  int listeners = 0;
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    std::string state;
    int queued = -1;
    if (!(fields >> state >> queued)) return -1;
    total += queued;
    ++listeners;
  }
  return listeners > 0 ? total : -1;
}

nlohmann::json statusOf(const std::string& config) {
  auto r = run(kHub, {"status", "--config", config, "--json"});
  if (r.code != 0) return nlohmann::json{{"error", r.err}};
  return nlohmann::json::parse(r.out, nullptr, false);
}

std::string stateOf(const std::string& config) {
  auto s = statusOf(config);
  return s.is_object() && s.contains("state") ? s["state"].get<std::string>() : s.dump();
}

// A target on loopback. Each connection is echoed, held open without a word,
// streamed to without end, or told "bye" and ended (its own half), as the
// mode says.
class Target {
 public:
  enum class Mode { echo, hold, stream, byeThenWait };
  explicit Target(Mode mode = Mode::echo) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, mode] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        conns_.push_back(s);
        if (mode == Mode::hold) continue;
        workers_.emplace_back([this, s, mode] {
          serve(*s, mode);
          // Ends the connection; the descriptor goes with the target.
          ::shutdown(s->native_handle(), SHUT_RDWR);
        });
      }
    });
  }
  ~Target() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& s : conns_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> streamed{0};  // bytes written by Mode::stream

 private:
  void serve(tcp::socket& s, Mode mode) {
    boost::system::error_code e;
    if (mode == Mode::stream) {
      const std::string chunk(65536, 'd');
      while (!e) streamed += asio::write(s, asio::buffer(chunk), e);
      return;
    }
    if (mode == Mode::byeThenWait) {
      asio::write(s, asio::buffer("bye", 3), e);
      s.shutdown(tcp::socket::shutdown_send, e);
    }
    char buf[4096];
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), e);
      if (e) return;
      if (mode == Mode::echo) asio::write(s, asio::buffer(buf, n), e);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<tcp::socket>> conns_;
};

// Sends `text` through the hub's map port and reads it back.
std::string echoThrough(std::uint16_t port, const std::string& text) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  asio::write(s, asio::buffer(text), ec);
  std::string got(text.size(), '\0');
  asio::read(s, asio::buffer(got), ec);
  if (ec) return "read: " + ec.message();
  return got;
}

class HubServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes = PairedNodes::Get().Fresh();
    options.endpointAddress = "127.0.0.1:" + std::to_string(freeTCPPort());
  }
  std::string writeConfig() { return nodes->hub.WriteConfig(options); }
  std::uint16_t carrierPort() const {
    return static_cast<std::uint16_t>(std::stoi(options.endpointAddress.substr(options.endpointAddress.rfind(':') + 1)));
  }
  // The edge's configuration, pointed at this hub.
  korvane::config::Config edgeConfig() {
    NodeConfigOptions o;
    o.endpointAddress = options.endpointAddress;
    auto loaded = korvane::app::common::LoadRoleConfig(nodes->edge.WriteConfig(o, "edge.toml"), "edge");
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return loaded ? loaded->Config : korvane::config::Config{};
  }
  std::string tcpMap(std::uint16_t listen, std::uint16_t target, std::string_view name = "web") {
    return fmt::format(
        "[[forwarding.maps]]\nname = \"{}\"\nnetwork = \"tcp\"\nlisten = \"127.0.0.1:{}\"\n"
        "target_host = \"127.0.0.1\"\ntarget_port = {}\n",
        name, listen, target);
  }

  std::unique_ptr<PairedNodes::Copy> nodes;
  NodeConfigOptions options;
};

TEST_F(HubServeTest, ServesUntilSIGTERM) {
  Target target;
  const auto tcpPort = freeTCPPort();
  const auto udpPort = freeUDPPort();
  options.forwarding = "[forwarding]\nmode = \"explicit\"\n" + tcpMap(tcpPort, target.port) +
                       fmt::format("[[forwarding.maps]]\nname = \"dns\"\nnetwork = \"udp\"\n"
                                   "listen = \"127.0.0.1:{}\"\ntarget_host = \"127.0.0.1\"\ntarget_port = 53\n",
                                   udpPort);
  const auto config = writeConfig();
  const std::string carrier = std::to_string(carrierPort());

  // Before any serve run: stopped.
  auto before = run(kHub, {"status", "--config", config});
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out,
            "Korvane hub\nState: stopped\nTransport: -\nSessions: 0 healthy / 0 total\nActive streams: 0\n"
            "Active flows: 0\n");

  Child serve(kHub, {"serve", "--config", config});
  ASSERT_TRUE(eventually([&] { return stateOf(config) == "active"; })) << stateOf(config);
  auto s = statusOf(config);
  EXPECT_EQ(s["transport"], "tls");
  EXPECT_EQ(s["pool"]["sessions"], 0);
  EXPECT_EQ(s["flows"]["total_flows"], 0);
  ASSERT_TRUE(eventually([&] {
    auto l = listening();
    return l.contains("tcp " + carrier) && l.contains("tcp " + std::to_string(tcpPort)) &&
           l.contains("udp " + std::to_string(udpPort));
  }));

  // An edge connects, and a user's connection reaches the target behind it.
  // The edge has its session once its admission is acknowledged, a moment
  // before the hub has put it into its pool; a user who comes in between has
  // no session to go through and is closed: wait for the hub's side.
  TestEdge edge;
  auto connected = edge.Connect(edgeConfig());
  ASSERT_TRUE(connected) << connected.error().Message();
  ASSERT_TRUE(eventually([&] { return statusOf(config)["pool"]["healthy_sessions"] == 1; })) << statusOf(config).dump();
  EXPECT_EQ(echoThrough(tcpPort, "through the tunnel"), "through the tunnel");
  ASSERT_TRUE(eventually([&] {
    auto st = statusOf(config);
    return st["pool"]["sessions"] == 1 && st["pool"]["healthy_sessions"] == 1 && st["flows"]["total_flows"] == 1 &&
           st["flows"]["bytes_up"] == 18 && st["flows"]["bytes_down"] == 18;
  })) << statusOf(config).dump();

  auto text = run(kHub, {"status", "--config", config, "--lang", "fa"});
  EXPECT_EQ(text.out,
            "Korvane hub\nState: active\nTransport: tls\nSessions: 1 healthy / 1 total\nActive streams: 0\n"
            "Active flows: 0\n");

  serve.signal(SIGTERM);
  auto r = serve.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  s = statusOf(config);
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_EQ(s["pool"]["sessions"], 0);
  EXPECT_EQ(s["flows"]["total_flows"], 1);
  auto l = listening();
  EXPECT_FALSE(l.contains("tcp " + carrier));
  EXPECT_FALSE(l.contains("tcp " + std::to_string(tcpPort)));
  EXPECT_TRUE(eventually([&] { return edge.Sessions()[0]->Err().has_value(); }));
}

// Users who hold their connections do not keep serve from stopping: one who
// never reads while his target streams (the hub's relay is stuck writing to
// him) and one who keeps his half open after the target has ended its own.
// SIGTERM ends serve with "stopped" and exit 0 within a few seconds, and a
// cut download reaches its user as a reset.
TEST_F(HubServeTest, SIGTERMStopsServeWhileUsersHoldTheirConnections) {
  Target streaming(Target::Mode::stream);
  Target ending(Target::Mode::byeThenWait);
  const auto streamPort = freeTCPPort();
  const auto byePort = freeTCPPort();
  options.forwarding = "[forwarding]\nmode = \"explicit\"\n" + tcpMap(streamPort, streaming.port, "download") +
                       tcpMap(byePort, ending.port, "bye");
  const auto config = writeConfig();
  Child serve(kHub, {"serve", "--config", config});
  ASSERT_TRUE(eventually([&] { return stateOf(config) == "active"; })) << stateOf(config);
  TestEdge edge;
  auto connected = edge.Connect(edgeConfig());
  ASSERT_TRUE(connected) << connected.error().Message();
  ASSERT_TRUE(eventually([&] { return statusOf(config)["pool"]["healthy_sessions"] == 1; })) << statusOf(config).dump();

  constexpr int kEach = 8;
  asio::io_context io;
  std::vector<tcp::socket> readers, holders;
  for (int i = 0; i < kEach; ++i) {
    tcp::socket r(io);
    r.connect({asio::ip::make_address("127.0.0.1"), streamPort});
    readers.push_back(std::move(r));
    tcp::socket h(io);
    h.connect({asio::ip::make_address("127.0.0.1"), byePort});
    std::string bye(3, '\0');
    asio::read(h, asio::buffer(bye));
    EXPECT_EQ(bye, "bye");
    holders.push_back(std::move(h));
  }
  ASSERT_TRUE(eventually([&] { return statusOf(config)["flows"]["active_flows"] == 2 * kEach; }))
      << statusOf(config).dump();
  // Once every buffer on the way is full, the target's writes stop growing.
  ASSERT_TRUE(eventually([&] {
    const auto before = streaming.streamed.load();
    std::this_thread::sleep_for(300ms);
    return before > 0 && streaming.streamed.load() == before;
  }));

  serve.signal(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  auto r = serve.finish(false, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_LT(took, 15s);
  auto s = statusOf(config);
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_EQ(s["flows"]["active_flows"], 0);
  for (auto& user : readers) {
    boost::system::error_code end;
    char buf[65536];
    while (!end) user.read_some(asio::buffer(buf), end);
    EXPECT_NE(end, asio::error::eof) << "a cut download looked complete";
  }
}

// Users who exhaust the hub's descriptors (here a limit of 64) neither end
// serve nor keep out the next carrier.
TEST_F(HubServeTest, ADescriptorFloodDoesNotEndServing) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  Target hold(Target::Mode::hold);
  Target echo;
  const auto floodPort = freeTCPPort();
  const auto echoPort = freeTCPPort();
  options.sessionPool = 2;
  options.forwarding = "[forwarding]\nmode = \"explicit\"\n" + tcpMap(floodPort, hold.port) +
                       fmt::format("[[forwarding.maps]]\nname = \"echo\"\nnetwork = \"tcp\"\n"
                                   "listen = \"127.0.0.1:{}\"\ntarget_host = \"127.0.0.1\"\ntarget_port = {}\n",
                                   echoPort, echo.port);
  const auto config = writeConfig();
  // In the sanitized test build, the type check probes memory through a new
  // pipe, and in a process whose descriptors are all in use it reports a
  // false "invalid vptr": that one check (built recoverable) only reports
  // in this process.
  std::string ubsan = "halt_on_error=0";
  if (const char* own = std::getenv("UBSAN_OPTIONS")) ubsan = std::string(own) + ":" + ubsan;
  Child serve("/usr/bin/prlimit", {"--nofile=64", kHub, "serve", "--config", config}, {{"UBSAN_OPTIONS", ubsan}});
  ASSERT_TRUE(eventually([&] { return stateOf(config) == "active"; })) << stateOf(config);
  TestEdge first;
  auto connected = first.Connect(edgeConfig());
  ASSERT_TRUE(connected) << connected.error().Message();

  auto openDescriptors = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(serve.pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  };
  // The flood: far more connections than the hub has descriptors, all held.
  const int atRest = openDescriptors();
  asio::io_context io;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 150; ++i) {
    tcp::socket c(io);
    boost::system::error_code ec;
    c.connect({asio::ip::make_address("127.0.0.1"), floodPort}, ec);
    if (!ec) flood.push_back(std::move(c));
  }
  ASSERT_GT(flood.size(), 64u);
  // The hub runs into its limit, and serving goes on through it.
  if (!eventually([&] { return openDescriptors() >= 63; })) {
    serve.signal(SIGTERM);
    auto ended = serve.finish();
    FAIL() << "descriptors: " << openDescriptors() << "\nserve: " << ended.code << " " << ended.err;
  }
  EXPECT_EQ(::kill(serve.pid(), 0), 0);
  // The flood goes away with resets. (A user that only closes its sending
  // half keeps its flow, and the descriptor, for as long as the target
  // holds its own half open: that is not the hub's to end.)
  for (auto& c : flood) {
    boost::system::error_code ec;
    c.set_option(asio::socket_base::linger(true, 0), ec);
    c.close(ec);
  }
  flood.clear();
  // The hub lets go of the flood's descriptors. Those of the flood it could
  // not accept wait, reset, in its accept queue; it takes them too (each
  // holds a descriptor again until its first read fails), so the flood is
  // over only once that queue is empty as well.
  EXPECT_TRUE(eventually([&] { return acceptQueue(floodPort) == 0 && openDescriptors() < atRest + 8; }))
      << "queued " << acceptQueue(floodPort) << ", descriptors " << openDescriptors() << " (at rest " << atRest << ")";

  // A carrier that comes after the flood is admitted, and traffic flows.
  TestEdge second;
  auto r = second.Connect(edgeConfig());
  if (!r) {
    serve.signal(SIGTERM);
    auto ended = serve.finish();
    FAIL() << r.error().Message() << "\nserve: " << ended.code << " " << ended.err << "\nstatus: " << statusOf(config).dump();
  }
  ASSERT_TRUE(eventually([&] { return statusOf(config)["pool"]["sessions"] == 2; })) << statusOf(config).dump();
  EXPECT_EQ(echoThrough(echoPort, "after the flood"), "after the flood");
  EXPECT_EQ(stateOf(config), "active");
  serve.signal(SIGTERM);
  auto done = serve.finish();
  EXPECT_EQ(done.code, 0) << done.err;
}

TEST_F(HubServeTest, ACarrierPortThatIsTakenFails) {
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  options.endpointAddress = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const auto config = writeConfig();
  auto r = run(kHub, {"serve", "--config", config});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: hub app: activate tls carrier listener: transport: TLS listen: ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  auto s = statusOf(config);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["transport"], "tls");
}

TEST_F(HubServeTest, ASecondServeOfTheSameNodeFailsAtOnce) {
  const auto config = writeConfig();
  Child serve(kHub, {"serve", "--config", config});
  ASSERT_TRUE(eventually([&] { return stateOf(config) == "active"; }));
  auto second = run(kHub, {"serve", "--config", config});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Error: hub app: another serve is already running with state directory " +
                            nodes->hub.StateDir().string() + "\n");
  EXPECT_EQ(stateOf(config), "active");
  serve.signal(SIGINT);
  EXPECT_EQ(serve.finish().code, 0);
  EXPECT_EQ(stateOf(config), "stopped");
}

TEST_F(HubServeTest, PreflightFailuresOpenNothingAndWriteNoStatus) {
  // Without a node key, serve makes one and goes on to the endpoint check.
  fs::remove(nodes->hub.KeyFile());
  const auto config = writeConfig();
  auto r = run(kHub, {"serve", "--config", config, "--endpoint", "spare"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: app: configured endpoint \"spare\" was not found\n");
  EXPECT_TRUE(fs::exists(nodes->hub.KeyFile()));
  EXPECT_FALSE(fs::exists(nodes->hub.StateDir() / "status.json"));

  r = run(kHub, {"serve", "--config", nodes->edge.WriteConfig({}, "edge.toml")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: app: hub binary refuses config for role \"kharej\"\n");
}

TEST_F(HubServeTest, DoctorOnGoodAndBrokenNodes) {
  auto r = run(kHub, {"doctor", "--config", writeConfig(), "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto v = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(v["role"], "hub");
  EXPECT_EQ(v["healthy"], true);
  EXPECT_EQ(v["checks"].dump(),
            R"([{"name":"config","status":"ok","detail":"schema and role are valid"},)"
            R"({"name":"node_identity","status":"ok","detail":"node identity is readable"},)"
            R"({"name":"transport_endpoints","status":"ok","detail":"1 bounded endpoint(s) configured"},)"
            R"({"name":"tls_material","status":"ok","detail":"TLS material is present"}])");

  fs::remove(nodes->hub.certificateFile);
  r = run(kHub, {"doctor", "--config", writeConfig(), "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: hub doctor reported failed checks\n");
  v = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(v["healthy"], false);
  EXPECT_EQ(v["checks"][3].dump(),
            R"({"name":"tls_material","status":"fail","detail":"TLS certificate, key, or CA is unavailable"})");

  r = run(kHub, {"doctor", "--config", (nodes->dir / "none.toml").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Korvane doctor (hub): failed\n[FAIL] config — configuration is missing or invalid\n");

  // The edge adds its pair check.
  r = run(kEdge, {"doctor", "--config", nodes->edge.WriteConfig({}, "edge.toml"), "--json"});
  EXPECT_EQ(r.code, 1);
  v = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(v["role"], "edge");
  EXPECT_EQ(v["checks"].back()["name"], "paired_identity");
}

// Serve starts with CAP_NET_ADMIN, CAP_NET_RAW and CAP_NET_BIND_SERVICE
// (inheritable and ambient, as a service manager grants them) under a
// non-root user; afterwards no thread holds more than CAP_NET_BIND_SERVICE,
// and a port map below 1024 still binds.
TEST_F(HubServeTest, CapabilitiesAreDroppedOnEveryThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start serve with granted capabilities";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  std::uint16_t low = 0;
  for (std::uint16_t p = 1000; p < 1024 && low == 0; ++p) {
    asio::io_context io;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    a.bind({asio::ip::make_address("127.0.0.1"), p}, ec);
    if (!ec) low = p;
  }
  if (low == 0) GTEST_SKIP() << "no free port below 1024";
  options.forwarding = fmt::format(
      "[forwarding]\nmode = \"explicit\"\n[[forwarding.maps]]\nname = \"low\"\nnetwork = \"tcp\"\n"
      "listen = \"127.0.0.1:{}\"\ntarget_host = \"127.0.0.1\"\ntarget_port = 80\n",
      low);
  const auto config = writeConfig();
  // The node belongs to the unprivileged user that serve runs as.
  for (const auto& e : fs::recursive_directory_iterator(nodes->dir)) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown(nodes->dir.c_str(), 65534, 65534);

  Child serve("/usr/bin/setpriv",
              {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+net_admin,+net_raw,+net_bind_service",
               "--ambient-caps=+net_admin,+net_raw,+net_bind_service", kHub, "serve", "--config", config});
  ASSERT_TRUE(eventually([&] { return stateOf(config) == "active"; })) << stateOf(config);
  ASSERT_TRUE(eventually([&] { return listening().contains("tcp " + std::to_string(low)); }));

  int tasks = 0;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(serve.pid()) + "/task")) {
    std::ifstream in(t.path() / "status");
    std::map<std::string, std::string> caps;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Cap")) caps[line.substr(0, 6)] = line.substr(line.find('\t') + 1);
    }
    SCOPED_TRACE(t.path().string());
    // The main thread and the network threads hold CAP_NET_BIND_SERVICE; the
    // signal watcher gave up everything when it started.
    const bool main = t.path().filename() == std::to_string(serve.pid());
    for (const char* set : {"CapEff", "CapPrm"}) {
      if (main) {
        EXPECT_EQ(caps[set], "0000000000000400") << set;
      } else {
        EXPECT_TRUE(caps[set] == "0000000000000400" || caps[set] == "0000000000000000") << set << " " << caps[set];
      }
    }
    EXPECT_EQ(caps["CapInh"], "0000000000000000");
    EXPECT_EQ(caps["CapAmb"], "0000000000000000");
    ++tasks;
  }
  EXPECT_GE(tasks, 3) << "the main thread, the signal watcher and the network threads";
  serve.signal(SIGTERM);
  auto r = serve.finish();
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
