// korvane-edge serve and korvane-hub serve as real processes after a real
// pairing (the hub's pairing listener runs in this test process and records
// the pair where the hub's serve reads it): real tools (curl, iperf3, socat)
// carry traffic through the hub's port maps, the carrier and the edge to
// targets behind it.
//
// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/edge/pairing_hub_for_test.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/process.hpp"
#include "internal/base/tools_for_test.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;
namespace asio = boost::asio;
using korvane::testing::Child;
using korvane::testing::freePort;
using korvane::testing::haveTool;
using korvane::testing::randomBytes;

const std::string kEdge = KORVANE_EDGE_BIN;
const std::string kHub = KORVANE_HUB_BIN;

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::vector<std::string> childEnv() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = ::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// `serve` of one program running until its context ends (SIGTERM to it).
class Serving {
 public:
  Serving(const std::string& program, const std::string& configPath) {
    std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
    base::ProcessSpec spec;
    spec.Path = program;
    spec.Args = {"serve", "--config", configPath};
    spec.Env = childEnv();
    spec.Timeout = 15min;
    spec.StdoutLimit = spec.StderrLimit = 1 << 20;
    // A server's orderly end, with the sanitizer's leak check at exit, can
    // take seconds on a loaded machine; the tests bound it themselves.
    spec.KillGrace = 30s;
    run_ = std::async(std::launch::async, [spec, ctx = ctx_] { return base::RunProcess(ctx, spec); });
  }
  ~Serving() {
    if (run_.valid()) (void)Stop();
  }
  // SIGTERM, then the result.
  base::ProcessResult Stop() {
    stop_();
    auto r = run_.get();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }
  bool Exited() { return run_.wait_for(0s) == std::future_status::ready; }
  // What an early exit left, for a failure message; "" while running.
  std::string Ended() {
    if (!Exited()) return "";
    auto r = Stop();
    return "exit " + std::to_string(r.ExitCode) + " signal " + std::to_string(r.Signal) + ": " + r.Stderr;
  }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::future<base::Result<base::ProcessResult>> run_;
};

// Targets behind the edge, started before the pairing so that the hub's
// signed policy can name their ports.
struct Targets {
  korvane::testing::TempDir dir;
  std::string blob;
  std::unique_ptr<Child> http, echo;
  std::uint16_t httpPort = 0, echoPort = 0, closedPort = 0;

  void StartHTTP(std::size_t size) {
    fs::create_directory(dir.path / "www");
    blob = randomBytes(size, 11);
    std::ofstream(dir.path / "www" / "blob", std::ios::binary) << blob;
    http = std::make_unique<Child>(std::vector<std::string>{"python3", "-u", "-m", "http.server", "0", "--bind",
                                                            "127.0.0.1", "--directory", (dir.path / "www").string()},
                                   dir.path / "http.log");
    ASSERT_TRUE(Eventually([&] {
      auto log = http->Output();
      auto at = log.find(" port ");
      if (at == std::string::npos || log.find('(', at) == std::string::npos) return false;
      httpPort = static_cast<std::uint16_t>(std::atoi(log.c_str() + at + 6));
      return httpPort > 0;
    })) << http->Output();
  }
  void StartUDPEcho() {
    echo = std::make_unique<Child>(
        std::vector<std::string>{"socat", "-d", "-d", "-b", "65536", "UDP4-LISTEN:0,bind=127.0.0.1,fork", "PIPE"},
        dir.path / "echo.log");
    ASSERT_TRUE(Eventually([&] {
      const std::string log = echo->Output();
      const std::string mark = "listening on UDP AF=2 127.0.0.1:";
      auto at = log.find(mark);
      if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
      echoPort = static_cast<std::uint16_t>(std::atoi(log.c_str() + at + mark.size()));
      return echoPort != 0;
    })) << echo->Output();
  }
};

// A map of the hub's configuration: users reach `listen` on loopback.
struct HubMap {
  std::string name, network;
  std::uint16_t listen = 0;
  std::string targetHost;
  std::uint16_t targetPort = 0;
};

nlohmann::json readJSON(const std::string& path) {
  auto v = nlohmann::json::parse(korvane::testing::readFile(path), nullptr, false);
  return v.is_discarded() ? nlohmann::json(nullptr) : v;
}

enum class Writes { AtOnce, AfterTheEnd };

// What a user of a connection that the edge ends at once sees: "reset", no
// reply. The hub may reset the connection before the user has written: the
// write then takes the reset (and the read after it finds only the end of
// the connection), so the first call that fails tells. With
// Writes::AfterTheEnd the user writes only once the hub has ended the
// connection, as a slow user would: a reset still tells it, a clean end
// would not.
std::string userSees(std::uint16_t port, Writes when = Writes::AtOnce) {
  asio::io_context cio;
  tcp::socket user(cio);
  boost::system::error_code ec;
  user.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return "connect: " + ec.message();
  if (when == Writes::AfterTheEnd) {
    pollfd ended{user.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&ended, 1, 60'000) != 1) return "the hub kept the connection";
  }
  auto seen = [](const boost::system::error_code& e) {
    return e == asio::error::connection_reset ? "reset" : e.message();
  };
  asio::write(user, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")), ec);
  if (ec) return seen(ec);
  char byte;
  user.read_some(asio::buffer(&byte, 1), ec);
  return ec ? seen(ec) : "a reply";
}

class EdgeServeProgramTest : public app::edge::testing::EdgePairFixture {
 protected:
  // Pairs this edge under `policy`, then writes the hub's configuration for
  // serving on the signed carrier endpoint (or `address`) with `maps`.
  void pairUnder(const pairing::ForwardingPolicy& policy, std::vector<std::string> features, std::vector<HubMap> maps,
            std::string address = "") {
    cfgPath_ = writeConfig({.transport = "primary = \"tls\"\nsession_pool = 2",
                            .reconnect = "initial_backoff = \"200ms\"\nmax_backoff = \"1s\"\njitter_percent = 0"});
    auto b = registered(policy, std::move(features));
    auto joined = base::RunProcess(base::Context::Background(),
                                   {kEdge, {"pair", "join", "--config", cfgPath_, "--token-file", bundleFile(b)},
                                    childEnv(), std::nullopt, 120s, 1 << 16, 1 << 16});
    ASSERT_TRUE(joined) << joined.error().Message();
    ASSERT_EQ(joined->ExitCode, 0) << joined->Stdout << joined->Stderr;
    // The pairing listener leaves the carrier port to the hub's serve.
    ASSERT_TRUE(stop());
    // The operator names the pair in the configuration, as the doctor asks.
    auto pending = nlohmann::json::parse(korvane::testing::readFile(state_ + "/pending-pair.json"));
    std::string text = korvane::testing::readFile(cfgPath_);
    const std::string keyLine = "node_key_file = \"" + creds_ + "/node.key\"\n";
    ASSERT_NE(text.find(keyLine), std::string::npos);
    text.replace(text.find(keyLine), keyLine.size(),
                 keyLine + "pair_id = \"" + pending["pair_id"].get<std::string>() + "\"\n");
    app::edge::testing::writeFile(cfgPath_, text, 0644);
    hubConfig_ = writeHubConfig(address.empty() ? endpoint_ : address, maps);
  }

  std::string writeHubConfig(const std::string& address, const std::vector<HubMap>& maps) {
    std::string text = fmt::format(R"(schema_version = 1
[node]
role = "iran"
name = "hub-main"
state_dir = "{dir}/state"
credentials_dir = "{dir}"
node_key_file = "{dir}/node.key"
[transport]
mode = "forward"
profile = "manual"
primary = "tls"
session_pool = 2
max_streams = 256
max_frame_bytes = 65536
queue_bytes = 67108864
[[transport.endpoints]]
name = "main"
address = "{address}"
server_name = "{serverName}"
[transport.tls]
certificate_file = "{dir}/carrier.pem"
private_key_file = "{dir}/node.key"
ca_file = "{dir}/carrier.pem"
min_version = "1.3"
[transport.reconnect]
initial_backoff = "100ms"
max_backoff = "1s"
[health]
interval = "1s"
failure_threshold = 3
recovery_threshold = 2
probe_rounds = 3
max_probe_bytes = 65536
[network]
mss_clamp = "auto"
[forwarding]
mode = "explicit"
)",
                                   fmt::arg("dir", hubDir_), fmt::arg("address", address),
                                   fmt::arg("serverName", pairing::testing::kTestCarrierName));
    for (const auto& m : maps) {
      text += fmt::format(
          "[[forwarding.maps]]\nname = \"{}\"\nnetwork = \"{}\"\nlisten = \"127.0.0.1:{}\"\n"
          "target_host = \"{}\"\ntarget_port = {}\n",
          m.name, m.network, m.listen, m.targetHost, m.targetPort);
    }
    const std::string path = hubDir_ + "/hub.toml";
    app::edge::testing::writeFile(path, text, 0600);
    return path;
  }

  std::string state() {
    auto v = readJSON(state_ + "/status.json");
    return v.is_object() ? v.value("state", "") : "";
  }
  nlohmann::json hubStatus() { return readJSON(hubStateDir_ + "/status.json"); }
  nlohmann::json edgeStatus() { return readJSON(state_ + "/status.json"); }
  // A status file as its serve writes it next: after whatever came before
  // this call has been counted.
  nlohmann::json nextStatus(const std::function<nlohmann::json()>& read) {
    const std::string written = read().value("updated_at", "");
    EXPECT_TRUE(Eventually([&] { return read().value("updated_at", "") != written; }, 60s));
    return read();
  }
  static std::uint64_t flows(const nlohmann::json& status, const char* counter) {
    return status.is_object() ? status["flows"][counter].get<std::uint64_t>() : ~std::uint64_t{0};
  }
  // Whether a user of `port` was closed at the hub: counted among the hub's
  // flow errors, and never seen by the edge (not one flow, error or drop
  // more in its status).
  void expectClosedAtTheHub(std::uint16_t port, Writes when = Writes::AtOnce) {
    const auto hubBefore = nextStatus([&] { return hubStatus(); });
    const auto edgeBefore = nextStatus([&] { return edgeStatus(); });
    const std::string seen = userSees(port, when);
    const auto hubAfter = nextStatus([&] { return hubStatus(); });
    const auto edgeAfter = nextStatus([&] { return edgeStatus(); });
    EXPECT_EQ(flows(hubAfter, "errors"), flows(hubBefore, "errors") + 1) << seen << "\n" << hubBefore.dump() << "\n"
                                                                        << hubAfter.dump();
    EXPECT_EQ(flows(hubAfter, "total_flows"), flows(hubBefore, "total_flows")) << hubAfter.dump();
    for (const char* counter : {"total_flows", "errors", "drops"}) {
      EXPECT_EQ(flows(edgeAfter, counter), flows(edgeBefore, counter)) << counter << ": " << edgeAfter.dump();
    }
  }
  // The hub's admitted sessions, as its status file counts them.
  int hubSessions() {
    auto v = hubStatus();
    return v.is_object() && v.value("state", "") == "active" ? v["pool"]["sessions"].get<int>() : -1;
  }

  std::string fetch(std::uint16_t port, const fs::path& into) {
    Child curl({"curl", "-sS", "--fail", "--max-time", "300", "-o", into.string(),
                "http://127.0.0.1:" + std::to_string(port) + "/blob"},
               into.string() + ".log");
    if (curl.Wait(320s) != 0) return "curl failed: " + korvane::testing::readFile(into.string() + ".log");
    return korvane::testing::readFile(into);
  }

  std::string cfgPath_, hubConfig_;
};

pairing::ForwardingPolicyMap tcpMap(std::string id, std::uint16_t port) { return {std::move(id), "tcp", "127.0.0.1", port}; }

TEST_F(EdgeServeProgramTest, TrafficRefusalsAndAHubRestart) {
  if (!haveTool("curl") || !haveTool("python3") || !haveTool("socat") || !haveTool("iperf3")) {
    GTEST_SKIP() << "curl, python3, socat or iperf3 is not installed";
  }
  Targets t;
  ASSERT_NO_FATAL_FAILURE(t.StartHTTP(100u << 20));
  ASSERT_NO_FATAL_FAILURE(t.StartUDPEcho());
  // iperf3 takes no port 0: a port found free is claimed by the server below.
  const std::uint16_t perfPort = freePort(tcp::v4());
  t.closedPort = freePort(tcp::v4());
  asio::io_context tio;
  tcp::acceptor halfClose(tio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t halfClosePort = halfClose.local_endpoint().port();

  pairing::ForwardingPolicy policy;
  policy.Mode = "explicit";
  policy.Maps = std::vector<pairing::ForwardingPolicyMap>{
      tcpMap("web", t.httpPort), tcpMap("perf", perfPort), {"perf-udp", "udp", "127.0.0.1", perfPort},
      {"echo", "udp", "127.0.0.1", t.echoPort}, tcpMap("sock", halfClosePort), tcpMap("closed", t.closedPort)};
  // The hub's own maps: the signed ones, and one the pair does not forward
  // (another port of a signed map's target).
  const auto perfMap = freePort(tcp::v4());
  const std::vector<HubMap> maps = {
      {"web", "tcp", freePort(tcp::v4()), "127.0.0.1", t.httpPort},
      {"perf", "tcp", perfMap, "127.0.0.1", perfPort},
      {"perf-udp", "udp", perfMap, "127.0.0.1", perfPort},
      {"echo", "udp", freePort(udp::v4()), "127.0.0.1", t.echoPort},
      {"sock", "tcp", freePort(tcp::v4()), "127.0.0.1", halfClosePort},
      {"closed", "tcp", freePort(tcp::v4()), "127.0.0.1", t.closedPort},
      {"stray", "tcp", freePort(tcp::v4()), "127.0.0.1", static_cast<std::uint16_t>(t.httpPort + 1)},
  };
  ASSERT_NO_FATAL_FAILURE(pairUnder(policy, {"tcp_forward", "udp_forward"}, maps));

  auto hub = std::make_unique<Serving>(kHub, hubConfig_);
  Serving edge(kEdge, cfgPath_);
  ASSERT_TRUE(Eventually([&] { return state() == "active"; }))
      << state() << "\nhub: " << hubStatus().dump() << hub->Ended() << "\nedge: " << edge.Ended();
  ASSERT_TRUE(Eventually([&] { return hubSessions() == 2; })) << hubStatus().dump();
  auto edgeCommand = [&](std::vector<std::string> args) {
    auto r = base::RunProcess(base::Context::Background(), {kEdge, std::move(args), childEnv(), std::nullopt, 60s,
                                                            1 << 16, 1 << 16});
    EXPECT_TRUE(r);
    return r ? *r : base::ProcessResult{};
  };
  // The session count reaches the status file at the next health interval.
  const std::string wantStatus =
      "Korvane edge\nState: active\nTransport: tls\nSessions: 2 healthy / 2 total\nActive streams: 0\n"
      "Active flows: 0\n";
  Eventually([&] { return edgeCommand({"status", "--config", cfgPath_}).Stdout == wantStatus; });
  EXPECT_EQ(edgeCommand({"status", "--config", cfgPath_}).Stdout, wantStatus);
  // The doctor finds the completed pair that serve runs on.
  auto doctor = edgeCommand({"doctor", "--config", cfgPath_});
  EXPECT_EQ(doctor.ExitCode, 0) << doctor.Stdout << doctor.Stderr;
  EXPECT_TRUE(doctor.Stdout.ends_with("[OK] paired_identity — completed pair identity is available\n")) << doctor.Stdout;

  // 100 MiB through an explicit TCP map, checksum compared.
  const std::string got = fetch(maps[0].listen, t.dir.path / "got");
  EXPECT_EQ(got.size(), t.blob.size()) << got.substr(0, 200);
  EXPECT_EQ(base::Sha256Hex(got), base::Sha256Hex(t.blob));

  // iperf3 over TCP both ways, and over UDP (its control connection through
  // a TCP map, its datagrams through a UDP map on the same port number).
  Child perfServer({"iperf3", "-s", "--forceflush", "-B", "127.0.0.1", "-p", std::to_string(perfPort)},
                   t.dir.path / "perf-server.log");
  ASSERT_TRUE(Eventually([&] { return perfServer.Output().find("Server listening") != std::string::npos; }))
      << perfServer.Output();
  for (std::vector<std::string> mode : {std::vector<std::string>{"-n", "32M"}, {"-n", "32M", "-R"},
                                        {"-u", "-b", "10M", "-t", "2", "-l", "1200"}}) {
    std::vector<std::string> args = {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(perfMap), "-J"};
    args.insert(args.end(), mode.begin(), mode.end());
    Child client(args, t.dir.path / "perf-client.json");
    ASSERT_EQ(client.Wait(120s), 0) << client.Output();
    auto report = nlohmann::json::parse(client.Output(), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << client.Output();
    if (mode[0] == "-u") {
      EXPECT_GT(report["end"]["sum"]["packets"].get<std::int64_t>(), 100) << client.Output();
      // Datagrams must flow; how many a sanitizer build on a machine loaded
      // by other tests drops says nothing about the path (seen: 58 %).
      EXPECT_LT(report["end"]["sum"]["lost_percent"].get<double>(), 80.0) << client.Output();
    } else {
      EXPECT_GT(report["end"]["sum_received"]["bytes"].get<std::uint64_t>(), 16u << 20);
    }
  }

  // A UDP echo through a UDP map.
  {
    asio::io_context cio;
    udp::socket client(cio, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const udp::endpoint to(asio::ip::address_v4::loopback(), maps[3].listen);
    std::vector<char> buf(70000);
    for (std::size_t size : {1u, 1200u, 9000u, 65000u}) {
      const std::string d = randomBytes(size, static_cast<unsigned>(size));
      std::optional<std::string> back;
      for (int attempt = 0; attempt < 20 && !back; ++attempt) {
        client.send_to(asio::buffer(d), to);
        pollfd p{client.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 500) == 1) {
          auto n = ::recv(client.native_handle(), buf.data(), buf.size(), 0);
          if (n >= 0) back = std::string(buf.data(), static_cast<std::size_t>(n));
        }
      }
      ASSERT_TRUE(back) << size;
      EXPECT_TRUE(*back == d) << size;
      pollfd p{client.native_handle(), POLLIN, 0};
      while (::poll(&p, 1, 20) == 1) (void)::recv(client.native_handle(), buf.data(), buf.size(), 0);
    }
  }

  // socat half-closes both ways.
  {
    const std::string upload = randomBytes(200000, 3);
    std::ofstream(t.dir.path / "in", std::ios::binary) << upload;
    std::promise<std::string> targetGot;
    std::thread target([&] {
      boost::system::error_code ec;
      tcp::socket a(tio);
      halfClose.accept(a, ec);
      std::string got;
      char buf[65536];
      for (;;) {
        auto n = a.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) break;
      }
      asio::write(a, asio::buffer("received " + std::to_string(got.size()) + "\n"), ec);
      a.close();
      tcp::socket b(tio);
      halfClose.accept(b, ec);
      asio::write(b, asio::buffer(std::string("hello, then FIN\n")), ec);
      b.shutdown(tcp::socket::shutdown_send, ec);
      got.clear();
      for (;;) {
        auto n = b.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) break;
      }
      targetGot.set_value(ec == asio::error::eof ? got : "error: " + ec.message());
    });
    const std::string addr = "TCP:127.0.0.1:" + std::to_string(maps[4].listen);
    Child first({"sh", "-c", "socat -t 10 - " + addr + " < " + (t.dir.path / "in").string()}, t.dir.path / "first.out");
    EXPECT_EQ(first.Wait(60s), 0);
    EXPECT_EQ(first.Output(), "received 200000\n");
    Child second({"sh", "-c", "(sleep 0.5; cat " + (t.dir.path / "in").string() + ") | socat -t 10 - " + addr},
                 t.dir.path / "second.out");
    EXPECT_EQ(second.Wait(60s), 0);
    EXPECT_EQ(second.Output(), "hello, then FIN\n");
    auto fut = targetGot.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(fut.get() == upload);
    target.join();
  }

  // A closed target port: the user gets a reset (the codes and texts the
  // edge ends these streams with are shown in the engine's and the handler's
  // own tests). A map the pair does not hold never reaches the edge: the hub
  // closes the user's connection itself, without a reply.
  EXPECT_EQ(userSees(maps[5].listen), "reset");
  expectClosedAtTheHub(maps[6].listen);

  // The hub stopped and started again: the edge reconnects within its
  // backoff and traffic flows again.
  auto ended = hub->Stop();
  EXPECT_EQ(ended.ExitCode, 0) << ended.Stderr;
  ASSERT_TRUE(Eventually([&] { return state() == "connecting"; }, 10s)) << state();
  hub = std::make_unique<Serving>(kHub, hubConfig_);
  ASSERT_TRUE(Eventually([&] { return hubSessions() == 2; }, 20s)) << hubStatus().dump();
  ASSERT_TRUE(Eventually([&] { return state() == "active"; }, 10s));
  EXPECT_EQ(base::Sha256Hex(fetch(maps[0].listen, t.dir.path / "again")), base::Sha256Hex(t.blob));

  // SIGTERM while the workers wait their backoff: "stopped" and exit 0 at once.
  ended = hub->Stop();
  EXPECT_EQ(ended.ExitCode, 0) << ended.Stderr;
  ASSERT_TRUE(Eventually([&] { return state() == "connecting"; }, 10s));
  const auto start = std::chrono::steady_clock::now();
  auto result = edge.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(result.ExitCode, 0) << result.Stderr;
  EXPECT_EQ(result.Stderr, "");
  EXPECT_EQ(state(), "stopped");
}

// The endpoint override across a network namespace: the hub's carrier
// address becomes a public-looking IPv4 address, and the edge reaches it
// there with the signed server name. Runs itself again inside a namespace.
TEST_F(EdgeServeProgramTest, EndpointOverrideInANamespace) {
  if (::getenv("KORVANE_EDGE_E2E_NETNS") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    char self[4096];
    auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // Loopback up and a public-looking address on it before the test (and
    // its pairing listener) starts inside the namespace.
    base::ProcessSpec spec;
    spec.Path = "/usr/bin/unshare";
    spec.Args = {"--net", "--", "/bin/sh", "-c",
                 "/usr/bin/ip link set lo up && /usr/bin/ip addr add 11.0.0.1/32 dev lo && exec \"$0\" "
                 "--gtest_filter=EdgeServeProgramTest.EndpointOverrideInANamespace",
                 self};
    spec.Env = childEnv();
    spec.Env.push_back("KORVANE_EDGE_E2E_NETNS=1");
    spec.Timeout = 5min;
    spec.StdoutLimit = spec.StderrLimit = 1 << 20;
    auto r = base::RunProcess(base::Context::Background(), spec);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ExitCode, 0) << r->Stdout << r->Stderr;
    EXPECT_NE(r->Stdout.find("[  PASSED  ] 1 test"), std::string::npos) << r->Stdout;
    return;
  }
  asio::io_context tio;
  tcp::acceptor target(tio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto targetPort = target.local_endpoint().port();
  pairing::ForwardingPolicy policy;
  policy.Mode = "explicit";
  policy.Maps = std::vector<pairing::ForwardingPolicyMap>{tcpMap("web", targetPort)};
  // The pair is signed for the loopback address; the hub then serves only on
  // the public-looking one.
  const std::string signedEndpoint = endpoint_;
  const std::string port = signedEndpoint.substr(signedEndpoint.rfind(':') + 1);
  const auto web = freePort(tcp::v4());
  ASSERT_NO_FATAL_FAILURE(
      pairUnder(policy, {"tcp_forward"}, {{"web", "tcp", web, "127.0.0.1", targetPort}}, "11.0.0.1:" + port));
  auto pending = nlohmann::json::parse(korvane::testing::readFile(state_ + "/pending-pair.json"));
  app::edge::testing::writeFile(state_ + "/endpoint-override.json",
            nlohmann::json{{"schema_version", 1},
                           {"pair_id", pending["pair_id"]},
                           {"hub_key_hash", pending["hub_key_hash"]},
                           {"original_endpoint", signedEndpoint},
                           {"replacement_endpoint", "11.0.0.1:" + port}}
                .dump());
  Serving hub(kHub, hubConfig_);
  Serving edge(kEdge, cfgPath_);
  ASSERT_TRUE(Eventually([&] { return state() == "active"; })) << state();
  auto served = std::async(std::launch::async, [&] {
    auto s = target.accept();
    asio::write(s, asio::buffer(std::string("over the override")));
  });
  asio::io_context cio;
  tcp::socket user(cio);
  user.connect(tcp::endpoint(asio::ip::address_v4::loopback(), web));
  std::string got(17, '\0');
  asio::read(user, asio::buffer(got));
  EXPECT_EQ(got, "over the override");
  served.get();
  user.close();
  auto result = edge.Stop();
  EXPECT_EQ(result.ExitCode, 0) << result.Stderr;
  auto hubEnded = hub.Stop();
  EXPECT_EQ(hubEnded.ExitCode, 0) << hubEnded.Signal << " " << hubEnded.Canceled << " " << hubEnded.Stderr;
}

base::ProcessResult runCommand(const std::string& program, std::vector<std::string> args) {
  auto r = base::RunProcess(base::Context::Background(),
                            {program, std::move(args), childEnv(), std::nullopt, 60s, 1 << 16, 1 << 16});
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::ProcessResult{};
}

// A serve killed outright writes no "stopped": status and doctor must not
// keep reporting the dead run as serving.
TEST_F(EdgeServeProgramTest, AKilledServeReadsAsStopped) {
  asio::io_context tio;
  tcp::acceptor target(tio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto targetPort = target.local_endpoint().port();
  pairing::ForwardingPolicy policy;
  policy.Mode = "explicit";
  policy.Maps = std::vector<pairing::ForwardingPolicyMap>{tcpMap("web", targetPort)};
  ASSERT_NO_FATAL_FAILURE(
      pairUnder(policy, {"tcp_forward"}, {{"web", "tcp", freePort(tcp::v4()), "127.0.0.1", targetPort}}));

  Child hub({kHub, "serve", "--config", hubConfig_}, dir_ + "/hub-serve.log");
  Child edge({kEdge, "serve", "--config", cfgPath_}, dir_ + "/edge-serve.log");
  ASSERT_TRUE(Eventually([&] { return state() == "active" && hubSessions() == 2; }))
      << state() << "\nhub: " << hubStatus().dump() << hub.Output() << "\nedge: " << edge.Output();

  struct Node {
    std::string program, role, config, statusFile;
    Child* serve;
  };
  for (const Node& n : {Node{kEdge, "edge", cfgPath_, state_ + "/status.json", &edge},
                        Node{kHub, "hub", hubConfig_, hubStateDir_ + "/status.json", &hub}}) {
    SCOPED_TRACE(n.role);
    auto healthy = runCommand(n.program, {"doctor", "--config", n.config});
    EXPECT_EQ(healthy.ExitCode, 0) << healthy.Stdout << healthy.Stderr;

    n.serve->Signal(SIGKILL);
    ASSERT_EQ(n.serve->Wait(60s), 128 + SIGKILL);
    const auto stored = readJSON(n.statusFile);
    ASSERT_EQ(stored["state"], "active") << stored.dump();

    auto text = runCommand(n.program, {"status", "--config", n.config});
    EXPECT_EQ(text.ExitCode, 0) << text.Stderr;
    EXPECT_EQ(text.Stdout, "Korvane " + n.role +
                               "\nState: stopped\nTransport: tls\nSessions: 0 healthy / 0 total\nActive streams: 0\n"
                               "Active flows: 0\n");
    auto json = runCommand(n.program, {"status", "--config", n.config, "--json"});
    EXPECT_EQ(json.ExitCode, 0) << json.Stderr;
    auto seen = nlohmann::json::parse(json.Stdout, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << json.Stdout;
    EXPECT_EQ(seen["state"], "stopped");
    // When the dead run last wrote, not the moment of reading.
    EXPECT_EQ(seen["updated_at"], stored["updated_at"]);
    EXPECT_EQ(seen["flows"]["total_flows"], stored["flows"]["total_flows"]);
    EXPECT_EQ(seen["pool"]["sessions"], 0);

    auto doctor = runCommand(n.program, {"doctor", "--config", n.config});
    EXPECT_EQ(doctor.ExitCode, 1) << doctor.Stdout;
    EXPECT_TRUE(doctor.Stdout.starts_with("Korvane doctor (" + n.role + "): failed\n")) << doctor.Stdout;
    EXPECT_NE(doctor.Stdout.find("[FAIL] runtime_status \u2014 serve ended without recording it; status last written at " +
                                 stored["updated_at"].get<std::string>() + "\n"),
              std::string::npos)
        << doctor.Stdout;
  }
}

// An edge whose hub cannot be reached serves on, "connecting": after a few
// health intervals its doctor fails and says since when, and once the hub
// is up and a carrier healthy, the doctor passes again.
TEST_F(EdgeServeProgramTest, AnEdgeThatCannotConnectFailsItsDoctor) {
  asio::io_context tio;
  tcp::acceptor target(tio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto targetPort = target.local_endpoint().port();
  pairing::ForwardingPolicy policy;
  policy.Mode = "explicit";
  policy.Maps = std::vector<pairing::ForwardingPolicyMap>{tcpMap("web", targetPort)};
  ASSERT_NO_FATAL_FAILURE(
      pairUnder(policy, {"tcp_forward"}, {{"web", "tcp", freePort(tcp::v4()), "127.0.0.1", targetPort}}));
  // A short health interval: three of them are the doctor's patience.
  std::string text = korvane::testing::readFile(cfgPath_);
  const std::string interval = "\ninterval = \"5s\"\n";
  ASSERT_NE(text.find(interval), std::string::npos);
  text.replace(text.find(interval), interval.size(), "\ninterval = \"1s\"\n");
  app::edge::testing::writeFile(cfgPath_, text, 0644);

  // No hub serves on the paired endpoint.
  Child edge({kEdge, "serve", "--config", cfgPath_}, dir_ + "/edge-serve.log");
  std::string since;
  ASSERT_TRUE(Eventually([&] {
    auto v = readJSON(state_ + "/status.json");
    if (!v.is_object() || v.value("state", "") != "connecting" || !v.contains("unhealthy_since")) return false;
    since = v["unhealthy_since"].get<std::string>();
    return true;
  })) << readJSON(state_ + "/status.json").dump() << edge.Output();
  base::ProcessResult doctor;
  EXPECT_TRUE(Eventually([&] {
    doctor = runCommand(kEdge, {"doctor", "--config", cfgPath_});
    return doctor.ExitCode == 1;
  }, 60s)) << doctor.Stdout << doctor.Stderr;
  EXPECT_TRUE(doctor.Stdout.starts_with("Korvane doctor (edge): failed\n")) << doctor.Stdout;
  EXPECT_NE(doctor.Stdout.find("\n[FAIL] runtime_status \u2014 serve has had no healthy session since " + since + "\n"),
            std::string::npos)
      << doctor.Stdout;
  EXPECT_EQ(doctor.Stderr, "Error: edge doctor reported failed checks\n");
  EXPECT_EQ(runCommand(kEdge, {"status", "--config", cfgPath_}).Stdout,
            "Korvane edge\nState: connecting\nTransport: tls\nSessions: 0 healthy / 0 total\nActive streams: 0\n"
            "Active flows: 0\n");

  Serving hub(kHub, hubConfig_);
  ASSERT_TRUE(Eventually([&] { return state() == "active"; }, 60s))
      << readJSON(state_ + "/status.json").dump() << hub.Ended() << "\nedge: " << edge.Output();
  EXPECT_FALSE(readJSON(state_ + "/status.json").contains("unhealthy_since"));
  doctor = runCommand(kEdge, {"doctor", "--config", cfgPath_});
  EXPECT_EQ(doctor.ExitCode, 0) << doctor.Stdout << doctor.Stderr;
}

// A map that the hub gained after pairing is one the pair's signed policy
// does not hold, and the edge would refuse its every flow: the hub's doctor
// names the map and says to pair again, and serve closes the map's users at
// the hub (counted in its own flows.errors) instead of sending them to the
// edge, which sees none of them.
TEST_F(EdgeServeProgramTest, AMapGainedAfterPairingIsReported) {
  asio::io_context tio;
  tcp::acceptor target(tio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto targetPort = target.local_endpoint().port();
  pairing::ForwardingPolicy policy;
  policy.Mode = "explicit";
  policy.Maps = std::vector<pairing::ForwardingPolicyMap>{tcpMap("web", targetPort)};
  const auto later = freePort(tcp::v4());
  ASSERT_NO_FATAL_FAILURE(pairUnder(policy, {"tcp_forward"},
                                    {{"web", "tcp", freePort(tcp::v4()), "127.0.0.1", targetPort},
                                     {"later", "tcp", later, "127.0.0.1", targetPort}}));
  const std::string pairID =
      nlohmann::json::parse(korvane::testing::readFile(state_ + "/pending-pair.json"))["pair_id"].get<std::string>();

  auto doctor = runCommand(kHub, {"doctor", "--config", hubConfig_});
  EXPECT_EQ(doctor.ExitCode, 1) << doctor.Stdout << doctor.Stderr;
  EXPECT_TRUE(doctor.Stdout.ends_with(
      "[FAIL] pair_policy \u2014 forwarding map(s) \"later\" are in no signed policy of the pairs this hub has "
      "(judged against \"" + pairID + "\": a map added after pairing, or one whose pair was removed) and no edge "
      "carries their flows: pair an edge for them (pair create, pair listen, pair join, then the new Pair ID into the "
      "edge's node.pair_id), or remove them from forwarding.maps; judged by guess for want of a ledger (a pair made "
      "by an earlier release, or whose ledger.json is missing): the maps of \"" + pairID + "\", by its policy hash: "
      "pair again (pair create, pair listen, pair join, then the new Pair ID into the edge's node.pair_id) to judge "
      "exactly\n"))
      << doctor.Stdout;

  Serving hub(kHub, hubConfig_);
  Serving edge(kEdge, cfgPath_);
  ASSERT_TRUE(Eventually([&] { return state() == "active" && hubSessions() == 2; }))
      << state() << "\nhub: " << hubStatus().dump() << hub.Ended() << "\nedge: " << edge.Ended();
  expectClosedAtTheHub(later);
  expectClosedAtTheHub(later, Writes::AfterTheEnd);
  EXPECT_EQ(flows(hubStatus(), "total_flows"), 0u) << hubStatus().dump();
}

}  // namespace
}  // namespace korvane
