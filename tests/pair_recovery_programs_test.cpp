// Pair recovery with the real programs on loopback: korvane-hub pairs and
// recovers, korvane-edge joins, recovers and joins again, each in private
// temporary directories; a recovered edge serves users again.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/edge/serve.hpp"
#include "internal/app/hub/pair_config_for_test.hpp"
#include "internal/base/files_for_test.hpp"
#include "internal/base/tools_for_test.hpp"
#include "internal/identity/identity.hpp"
#include "tests/programs_for_test.hpp"
#include "tests/road_for_test.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using app::hub::testing::PairConfig;
using base::testing::readFile;
using tests::Child;
using tests::kEdge;
using tests::kHub;
using tests::run;

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Polls until pred holds or the time runs out.
template <typename Pred>
bool eventually(Pred pred) {
  for (auto end = tests::Clock::now() + 20s; tests::Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (pred()) return true;
  }
  return false;
}

// A hub and an edge that share one carrier port, nobody listening on it yet.
class PairRecoveryProgramsTest : public ::testing::Test {
 protected:
  PairRecoveryProgramsTest()
      : port(std::to_string(korvane::testing::freePort(asio::ip::tcp::v4()))), hub("127.0.0.1:" + port) {}

  void SetUp() override {
    ::unsetenv("KORVANE_LANG");
    // The hub's map listens on a port of its own, so that serve can bind it,
    // and leads to the echoing target behind the edge.
    std::string text = readFile(hub.Path());
    mapPort = korvane::testing::freePort(asio::ip::tcp::v4());
    text.replace(text.find("127.0.0.1:18080"), 15, tests::loopbackAddress(mapPort));
    text.replace(text.find("target_port = 80\n"), 17, "target_port = " + std::to_string(target.port) + "\n");
    // Carriers over TLS on both sides (the default first carrier is QUIC).
    text.replace(text.find("profile = \"manual\"\n"), 19, "profile = \"manual\"\nprimary = \"tls\"\n");
    writeFile(hub.Path(), text);
    edgeDir = hub.dir + "/edge";
    fs::create_directory(edgeDir);
    fs::permissions(edgeDir, fs::perms::owner_all);
    writeEdgeConfig(creds() + "/carrier.pem", creds() + "/carrier-ca.pem");
  }

  std::string creds() const { return edgeDir + "/credentials"; }
  std::string state() const { return edgeDir + "/state"; }
  std::string edgeConfig() const { return edgeDir + "/edge.toml"; }
  std::string nodeKey() const { return creds() + "/node.key"; }

  void writeEdgeConfig(const std::string& certificate, const std::string& ca) {
    writeFile(edgeConfig(), fmt::format(R"(schema_version = 1
[node]
role = "kharej"
name = "edge-main"
state_dir = "{state}"
credentials_dir = "{creds}"
node_key_file = "{creds}/node.key"
[transport]
mode = "forward"
profile = "manual"
primary = "tls"
session_pool = 1
max_streams = 256
max_frame_bytes = 65536
queue_bytes = 67108864
[[transport.endpoints]]
name = "main"
address = "127.0.0.1:{port}"
server_name = "carrier.example"
[transport.tls]
certificate_file = "{certificate}"
private_key_file = "{creds}/node.key"
ca_file = "{ca}"
min_version = "1.3"
[transport.reconnect]
initial_backoff = "1s"
max_backoff = "30s"
[forwarding]
mode = "disabled"
[health]
interval = "5s"
failure_threshold = 3
recovery_threshold = 2
probe_rounds = 3
max_probe_bytes = 65536
[network]
mss_clamp = "auto"
)",
                                        fmt::arg("state", state()), fmt::arg("creds", creds()),
                                        fmt::arg("port", port), fmt::arg("certificate", certificate),
                                        fmt::arg("ca", ca)));
  }

  // pair listen on the carrier port, then pair create for it.
  std::string startPairing(Child& listener, const std::string& bundle) {
    EXPECT_TRUE(listener.waitForOutput("\"listening\":true")) << listener.out();
    auto r = run(kHub, {"pair", "create", "--config", hub.Path(), "--endpoint", "127.0.0.1:" + port, "--out-file",
                        bundle, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  std::vector<std::string> joinArgs(const std::string& bundle) {
    return {"pair", "join", "--config", edgeConfig(), "--token-file", bundle, "--json"};
  }
  // The hub's record of the pair.
  nlohmann::json hubPair(const std::string& pairID) {
    return nlohmann::json::parse(readFile(app::common::HubPairsRoot(hub.State()) + "/" + pairID + "/pair.json"));
  }
  int verifyCarrierCertificate() {
    return run("/usr/bin/openssl", {"verify", "-purpose", "sslclient", "-CAfile", creds() + "/carrier-ca.pem",
                                    creds() + "/carrier.pem"})
        .code;
  }

  // The original pairing; returns the edge's join output.
  nlohmann::json pairOriginally() {
    Child listener(kHub, {"pair", "listen", "--config", hub.Path(), "--listen", "127.0.0.1:" + port, "--json"});
    startPairing(listener, hub.Out("pair.kvp"));
    auto joined = run(kEdge, joinArgs(hub.Out("pair.kvp")));
    EXPECT_EQ(joined.code, 0) << joined.err;
    EXPECT_EQ(listener.finish().code, 0);
    return joined.code == 0 ? nlohmann::json::parse(joined.out) : nlohmann::json();
  }
  // The edge's pair files, everything but the node key.
  std::vector<std::string> pairFiles() const {
    return {creds() + "/carrier.pem", creds() + "/carrier-ca.pem", state() + "/pending-pair.json",
            state() + "/pair-recovery.json"};
  }
  // A recovery bundle issued and offered by the hub, and the edge's
  // recovery join with it, run by `wrap` (strace's options) when given.
  tests::Result recoveryJoin(const nlohmann::json& original, const std::vector<std::string>& wrap = {}) {
    const std::string pairID = original["pair_id"];
    const std::string bundle = hub.Out("recovery-" + std::to_string(++recoveries) + ".kvr");
    auto created = run(kHub, {"pair", "recovery-create", "--config", hub.Path(), "--pair-id", pairID, "--out-file",
                              bundle});
    EXPECT_EQ(created.code, 0) << created.err;
    const std::string tokenID = nlohmann::json::parse(created.out)["token_id"];
    Child listener(kHub, {"pair", "recovery-listen", "--config", hub.Path(), "--pair-id", pairID, "--token-id",
                          tokenID, "--listen", "127.0.0.1:" + port, "--timeout", "1m"});
    EXPECT_TRUE(listener.waitForOutput("\"listening\":true"));
    std::vector<std::string> args = wrap;
    if (!wrap.empty()) args.push_back(kEdge);
    const std::vector<std::string> join = {
        "pair", "recovery-join", "--config", edgeConfig(), "--token-file", bundle, "--out-file", edgeDir + "/unused",
        "--hub-key-hash",
        original["hub_key_hash"], "--policy-hash", original["forwarding_policy_hash"], "--hub-ca-hash",
        original["hub_carrier_certificate_hash"], "--feature", "tcp_forward"};
    args.insert(args.end(), join.begin(), join.end());
    auto joined = run(wrap.empty() ? kEdge : "/usr/bin/strace", args);
    // A join killed before the exchange leaves the hub waiting for it.
    listener.signal(SIGTERM);
    listener.finish();
    return joined;
  }

  std::string port;
  int recoveries = 0;
  PairConfig hub;
  std::string edgeDir;
  tests::EchoTarget target;
  std::uint16_t mapPort = 0;
};

// The edge's own serve preflight, a carrier dialled with the production
// factory and its admission by the running hub.
base::Result<void> admittedByHub(const std::string& edgeConfig) {
  cli::Command cmd;
  cmd.Name = "serve";
  cmd.ConfigPath = edgeConfig;
  cmd.Lang = "en";
  auto pre = app::edge::preflightServe(std::chrono::system_clock::now(), cmd);
  if (!pre) return base::Fail(pre.error());
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<base::Result<void>> {
        auto endpoint = app::common::SelectEndpoint(pre->Effective, "");
        if (!endpoint) co_return base::Fail(endpoint.error());
        app::common::ProductionCarrierFactory factory;
        auto dialed = co_await factory.Dial(base::Context::Background(), pre->Effective, *endpoint, "tls");
        if (!dialed) co_return base::Fail(dialed.error());
        auto proved = co_await pre->Options.ProveCarrier(base::Context::Background(), dialed->get());
        (*dialed)->Close();
        co_return proved;
      },
      asio::use_future);
  io.run();
  return done.get();
}

TEST_F(PairRecoveryProgramsTest, LostCarrierFilesAreRecoveredAndTheHubAdmitsTheSameEdgeAgain) {
  // The original pairing.
  Child listener(kHub, {"pair", "listen", "--config", hub.Path(), "--listen", "127.0.0.1:" + port, "--json"});
  startPairing(listener, hub.Out("pair.kvp"));
  auto joined = run(kEdge, joinArgs(hub.Out("pair.kvp")));
  ASSERT_EQ(joined.code, 0) << joined.err;
  EXPECT_EQ(listener.finish().code, 0);
  const auto original = nlohmann::json::parse(joined.out);
  const std::string pairID = original["pair_id"];
  const std::string keyBytes = readFile(nodeKey());
  const std::string hubCA = readFile(creds() + "/carrier-ca.pem");
  const std::string hubRecord = readFile(app::common::HubPairsRoot(hub.State()) + "/" + pairID + "/pair.json");

  // Everything but the node key is lost.
  for (const auto& f : {creds() + "/carrier.pem", creds() + "/carrier-ca.pem", state() + "/pending-pair.json",
                        state() + "/pair-recovery.json"}) {
    ASSERT_TRUE(fs::remove(f)) << f;
  }

  auto created = run(kHub, {"pair", "recovery-create", "--config", hub.Path(), "--pair-id", pairID, "--out-file",
                            hub.Out("recovery.kvr")});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string tokenID = nlohmann::json::parse(created.out)["token_id"];
  Child recovery(kHub, {"pair", "recovery-listen", "--config", hub.Path(), "--pair-id", pairID, "--token-id", tokenID,
                        "--listen", "127.0.0.1:" + port, "--timeout", "1m"});
  ASSERT_TRUE(recovery.waitForOutput("\"listening\":true")) << recovery.finish().err;
  EXPECT_EQ(recovery.out(), R"({"address":"127.0.0.1:)" + port + R"(","listening":true})" "\n");

  auto rejoined = run(kEdge, {"pair", "recovery-join", "--config", edgeConfig(), "--token-file",
                              hub.Out("recovery.kvr"), "--out-file", edgeDir + "/unused",
                              "--hub-key-hash", original["hub_key_hash"], "--policy-hash",
                              original["forwarding_policy_hash"], "--hub-ca-hash",
                              original["hub_carrier_certificate_hash"], "--feature", "tcp_forward"});
  ASSERT_EQ(rejoined.code, 0) << rejoined.err;
  EXPECT_TRUE(rejoined.out.ends_with("\nPair ID: " + pairID + "\n")) << rejoined.out;
  auto ended = recovery.finish();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_FALSE(fs::exists(hub.Out("recovery.kvr")));

  // The same identity: the node key, the pair ID, the CA; a new certificate
  // under it; the hub's record untouched.
  EXPECT_EQ(readFile(nodeKey()), keyBytes);
  EXPECT_EQ(readFile(creds() + "/carrier-ca.pem"), hubCA);
  EXPECT_EQ(verifyCarrierCertificate(), 0);
  auto pending = nlohmann::json::parse(readFile(state() + "/pending-pair.json"));
  EXPECT_EQ(pending["pair_id"], pairID);
  EXPECT_EQ(pending["edge_key_hash"], original["edge_key_hash"]);
  EXPECT_EQ(readFile(app::common::HubPairsRoot(hub.State()) + "/" + pairID + "/pair.json"), hubRecord);

  // The hub serves again and admits the edge's carrier with that identity.
  Child serve(kHub, {"serve", "--config", hub.Path()});
  const bool listening = eventually([&] {
    auto s = run(kHub, {"status", "--config", hub.Path(), "--json"});
    if (s.code != 0 || s.out.find("\"state\":\"active\"") == std::string::npos) return false;
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))}, ec);
    return !ec;
  });
  if (!listening) {
    serve.signal(SIGTERM);
    FAIL() << "hub serve: " << serve.finish().err << run(kHub, {"status", "--config", hub.Path(), "--json"}).out;
  }
  auto admitted = admittedByHub(edgeConfig());
  EXPECT_TRUE(admitted) << admitted.error().Message();

  // The edge's own serve carries a user's connection through the hub's map
  // again, as the recovered pair.
  Child edgeServe(kEdge, {"serve", "--config", edgeConfig()});
  EXPECT_TRUE(eventually([&] { return tests::userEchoes(mapPort, "after recovery") == ""; }))
      << tests::userEchoes(mapPort, "after recovery") << "\nedge: "
      << run(kEdge, {"status", "--config", edgeConfig(), "--json"}).out;
  EXPECT_EQ(tests::userEchoes(mapPort, korvane::testing::randomBytes(256 << 10, 27)), "");
  EXPECT_TRUE(eventually([&] {
    return run(kEdge, {"status", "--config", edgeConfig(), "--json"}).out.find("\"state\":\"active\"") !=
           std::string::npos;
  })) << run(kEdge, {"status", "--config", edgeConfig(), "--json"}).out;
  EXPECT_EQ(readFile(nodeKey()), keyBytes);
  edgeServe.signal(SIGTERM);
  auto edgeEnded = edgeServe.finish();
  EXPECT_EQ(edgeEnded.code, 0) << edgeEnded.err;
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.finish().code, 0);
}

TEST_F(PairRecoveryProgramsTest, RecoverCompletesAJoinKilledAfterTheExchange) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  Child listener(kHub, {"pair", "listen", "--config", hub.Path(), "--listen", "127.0.0.1:" + port, "--json"});
  startPairing(listener, hub.Out("pair.kvp"));
  // Killed at its third rename (the first puts the new node key's public
  // file in place): the receipt is in place, nothing else.
  std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat", "-e",
                                   "inject=renameat:signal=KILL:when=3", kEdge};
  for (auto& a : joinArgs(hub.Out("pair.kvp"))) args.push_back(a);
  auto killed = run("/usr/bin/strace", args);
  EXPECT_NE(killed.code, 0);
  EXPECT_EQ(listener.finish().code, 0) << "the exchange completed";
  ASSERT_TRUE(fs::exists(state() + "/pair-recovery.json"));
  ASSERT_FALSE(fs::exists(state() + "/pending-pair.json"));
  const std::string keyBytes = readFile(nodeKey());

  // A configuration that would store the certificate over the node key fails
  // and leaves the key as it was.
  writeEdgeConfig(nodeKey(), creds() + "/carrier-ca.pem");
  auto refused = run(kEdge, {"pair", "recover", "--config", edgeConfig()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Error: app: automatic paired TLS certificate/CA paths must not replace the node private key\n");
  EXPECT_EQ(readFile(nodeKey()), keyBytes);
  EXPECT_FALSE(fs::exists(state() + "/pending-pair.json"));

  writeEdgeConfig(creds() + "/carrier.pem", creds() + "/carrier-ca.pem");
  auto recovered = run(kEdge, {"pair", "recover", "--config", edgeConfig(), "--json"});
  ASSERT_EQ(recovered.code, 0) << recovered.err;
  auto out = nlohmann::json::parse(recovered.out);
  EXPECT_EQ(out["recovered"], true);
  const std::string pairID = out["pair_id"];
  EXPECT_EQ(verifyCarrierCertificate(), 0);
  auto pending = nlohmann::json::parse(readFile(state() + "/pending-pair.json"));
  EXPECT_EQ(pending["pair_id"], pairID);
  EXPECT_EQ(hubPair(pairID)["edge_key_hash"], pending["edge_key_hash"]);
  EXPECT_EQ(pending["edge_key_hash"], identity::Load(nodeKey())->PublicHash());
}

// A recovery join killed at each of its renames and flushes to disk, then
// finished by the command the state calls for (pair recover once the receipt
// is written, else a new recovery join): the edge ends up paired, and no
// temporary file of the killed writes is left.
TEST_F(PairRecoveryProgramsTest, RecoveryJoinKilledAtEveryStepIsFinishedWithoutLeftovers) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const auto original = pairOriginally();
  ASSERT_FALSE(original.is_null());
  const std::string pairID = original["pair_id"];
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& dir : {state(), creds()}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(".korvane-state-")) out.push_back(e.path().string());
      }
    }
    return out;
  };
  for (const std::string syscall : {"renameat", "fsync"}) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("killed at {} {}", syscall, k));
      ASSERT_LT(k, 100);
      for (const auto& f : pairFiles()) fs::remove(f);
      // The leak checker cannot run under a tracer.
      auto killed = recoveryJoin(original, {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                            "trace=" + syscall, "-e",
                                            fmt::format("inject={}:signal=KILL:when={}", syscall, k), "--"});
      if (killed.code == 0) {
        EXPECT_GT(k, 1);
        break;
      }
      ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
      auto finished = fs::exists(state() + "/pair-recovery.json")
                          ? run(kEdge, {"pair", "recover", "--config", edgeConfig()})
                          : recoveryJoin(original);
      ASSERT_EQ(finished.code, 0) << finished.err;
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      EXPECT_EQ(nlohmann::json::parse(readFile(state() + "/pending-pair.json"))["pair_id"], pairID);
      EXPECT_EQ(verifyCarrierCertificate(), 0);
    }
  }
}

}  // namespace
}  // namespace korvane
