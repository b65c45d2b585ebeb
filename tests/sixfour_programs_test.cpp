// The six-four transaction between the two programs as processes, each with
// its own state directory: the edge paired for real (korvane-edge pair join
// against the hub's pairing exchange, which records the pair in the hub's
// state directory as the hub's issue step does), every phase file carried as
// a byte copy into the other side's private inbox, and the values of the
// six-four helper made by the test stand-in. Each program runs in a network
// namespace of its own whose loopback holds a public-looking address with a
// default route through it, so that both find a routed public IPv4.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/common/pair_policy.hpp"
#include "internal/app/edge/pairing_hub_for_test.hpp"
#include "internal/config/config.hpp"
#include "tests/programs_for_test.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::edge::testing::readFile;
using app::edge::testing::writeFile;

using tests::kEdge;
using tests::kHub;
const std::string kHelper = KORVANE_SIXFOUR_HELPER_BIN;
constexpr std::string_view kHubIP = "11.0.0.1";
constexpr std::string_view kEdgeIP = "12.0.0.1";

constexpr std::string_view kHubForwarding =
    "[forwarding]\nmode = \"full_port\"\nprotected_tcp_ports = [22, 443]\nprotected_udp_ports = [53]\n"
    "full_port_tcp_proxy = 15001\nfull_port_udp_proxy = 15002\n";

using Ran = tests::Result;
using tests::run;

// A generous bound for a program in a namespace of its own: creating one
// waits on the kernel, which other tests keep busy with theirs.
constexpr auto kNamespaceLimit = std::chrono::minutes(2);

// The program in a fresh network namespace whose only route leaves through
// `ip` on its loopback.
Ran inNamespace(std::string_view ip, const std::string& bin, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "--net", "--", "/bin/sh", "-c",
      fmt::format("ip link set lo up && ip addr add {0}/32 dev lo && ip route add default dev lo src {0} && exec \"$@\"", ip),
      "sh", bin};
  argv.insert(argv.end(), args.begin(), args.end());
  return run("/usr/bin/unshare", argv, "", {}, kNamespaceLimit);
}

// A network namespace like inNamespace's, held open for a whole test by a
// sleeping child; programs join it instead of each making one, which keeps
// hundreds of runs cheap.
class HeldNamespace {
 public:
  explicit HeldNamespace(std::string_view ip)
      : holder_("/usr/bin/unshare",
                {"--net", "--", "/bin/sh", "-c",
                 fmt::format("ip link set lo up && ip addr add {0}/32 dev lo && ip route add default dev lo src {0} && "
                             "echo ready && exec sleep 3600",
                             ip)}) {}
  bool Ready() { return holder_.waitForOutput("ready\n", kNamespaceLimit); }
  Ran Run(const std::string& bin, std::vector<std::string> args) {
    args.insert(args.begin(), {"--net=/proc/" + std::to_string(holder_.pid()) + "/ns/net", "--", bin});
    return run("/usr/bin/nsenter", args, "", {}, kNamespaceLimit);
  }

 private:
  tests::Child holder_;
};

// The artifacts of a state directory, sorted.
std::vector<std::string> artifacts(const std::string& stateDir) {
  std::vector<std::string> out;
  if (!fs::exists(stateDir)) return out;
  for (const auto& e : fs::directory_iterator(stateDir)) {
    if (e.path().extension() == ".artifact") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The temporary files of interrupted writes in a state directory.
std::vector<std::string> temporaries(const std::string& stateDir) {
  std::vector<std::string> out;
  if (!fs::exists(stateDir)) return out;
  for (const auto& e : fs::directory_iterator(stateDir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".korvane-state-") || (name.starts_with(".") && name.ends_with(".tmp"))) out.push_back(name);
  }
  return out;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SixFourProgramsTest : public app::edge::testing::EdgePairFixture {
 protected:
  void SetUp() override {
    EdgePairFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each program runs in a network namespace of its own";
    auto probe = run("/usr/bin/unshare", {"--net", "--", "/bin/true"}, "", {}, kNamespaceLimit);
    ASSERT_NE(probe.code, 128 + SIGKILL) << "a new network namespace took longer than the limit";
    if (probe.code != 0) GTEST_SKIP() << "network namespaces are unavailable: " << probe.err;

    hubConfig_ = writeHubConfig();
    auto cfg = config::Decode(readFile(hubConfig_));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto policy = app::common::PairForwardingPolicy(cfg->Forwarding);
    ASSERT_TRUE(policy);
    edgeConfig_ = writeConfig({});
    auto bundle = registered(*policy, {"full_port", "tcp_forward", "udp_forward"});
    auto joined = run(kEdge, {"pair", "join", "--config", edgeConfig_, "--token-file", bundleFile(bundle), "--json"});
    ASSERT_EQ(joined.code, 0) << joined.err;
    pairID_ = nlohmann::json::parse(joined.out)["pair_id"];

    for (auto* d : {&hubIn_, &edgeIn_, &hubOut_, &edgeOut_, &helperDir_}) {
      static int n = 0;
      *d = dir_ + "/box" + std::to_string(++n);
      ASSERT_EQ(::mkdir(d->c_str(), 0700), 0);
    }
  }

  std::string writeHubConfig() {
    const std::string text = fmt::format(
        "schema_version = 1\n[node]\nrole = \"iran\"\nname = \"hub-main\"\nstate_dir = \"{0}/state\"\n"
        "credentials_dir = \"{0}\"\nnode_key_file = \"{0}/node.key\"\n"
        "[transport]\nmode = \"forward\"\nprofile = \"manual\"\nsession_pool = 2\nmax_streams = 256\n"
        "max_frame_bytes = 65536\nqueue_bytes = 67108864\n"
        "[[transport.endpoints]]\nname = \"main\"\naddress = \"{1}\"\nserver_name = \"{2}\"\n"
        "[transport.tls]\nmin_version = \"1.3\"\ncertificate_file = \"{0}/carrier.pem\"\nprivate_key_file = \"{0}/node.key\"\n"
        "ca_file = \"{0}/carrier.pem\"\n"
        "[transport.reconnect]\ninitial_backoff = \"1s\"\nmax_backoff = \"30s\"\n"
        "[health]\ninterval = \"5s\"\nfailure_threshold = 3\nrecovery_threshold = 2\nprobe_rounds = 3\nmax_probe_bytes = 65536\n"
        "[network]\nmss_clamp = \"auto\"\n{3}",
        hubDir_, endpoint_, pairing::testing::kTestCarrierName, kHubForwarding);
    const std::string path = dir_ + "/hub.toml";
    writeFile(path, text, 0644);
    return path;
  }

  Ran Hub(std::vector<std::string> args) {
    args.insert(args.begin(), "six-to-four");
    args.insert(args.end(), {"--config", hubConfig_});
    return Program(kHubIP, hubNs_.get(), kHub, std::move(args));
  }
  Ran Edge(std::vector<std::string> args) {
    args.insert(args.begin(), "six-to-four");
    args.insert(args.end(), {"--config", edgeConfig_});
    return Program(kEdgeIP, edgeNs_.get(), kEdge, std::move(args));
  }
  // The program in its side's held namespace when there is one, under
  // strace when a kill is to be injected.
  Ran Program(std::string_view ip, HeldNamespace* ns, std::string bin, std::vector<std::string> args) {
    if (!inject_.empty()) {
      args.insert(args.begin(), bin);
      args.insert(args.begin(), inject_.begin(), inject_.end());
      bin = "/usr/bin/strace";
    }
    return ns != nullptr ? ns->Run(bin, std::move(args)) : inNamespace(ip, bin, std::move(args));
  }
  // Both programs run in namespaces held for the rest of the test.
  void HoldNamespaces() {
    hubNs_ = std::make_unique<HeldNamespace>(kHubIP);
    edgeNs_ = std::make_unique<HeldNamespace>(kEdgeIP);
    ASSERT_TRUE(hubNs_->Ready());
    ASSERT_TRUE(edgeNs_->Ready());
  }

  // One phase of a transaction: `inputs` makes what the operator would
  // carry in for one attempt, `run` runs the phase with them (again after
  // a crash, with the same inputs).
  struct Step {
    std::string name;
    std::function<void()> inputs;
    std::function<Ran()> run;
  };

  // The phases of a COMMIT after a vote, with both recovery decisions.
  std::vector<Step> CommitSteps(const std::string& txid) {
    const std::string tag = txid.substr(0, 6);
    auto fresh = [this, tag](std::string_view what) { return fmt::format("{}.{}.{}", tag, what, ++inputs_); };
    const std::string prepareOut = hubOut_ + "/" + tag + ".prepare";
    const std::string prepareAtEdge = edgeIn_ + "/" + tag + ".prepare";
    const std::string prepareAtHub = hubIn_ + "/" + tag + ".own-prepare";
    const std::string prepareClaims = edgeOut_ + "/" + tag + ".prepare.json";
    const std::string yesOut = edgeOut_ + "/" + tag + ".yes";
    const std::string yesAtHub = hubIn_ + "/" + tag + ".yes";
    const std::string yesAtEdge = edgeIn_ + "/" + tag + ".own-yes";
    const std::string decisionOut = hubOut_ + "/" + tag + ".decision";
    const std::string decisionAtEdge = edgeIn_ + "/" + tag + ".decision";
    const std::string decisionAtHub = hubIn_ + "/" + tag + ".own-decision";
    const std::string decisionClaims = edgeOut_ + "/" + tag + ".decision.json";
    const std::string ackOut = edgeOut_ + "/" + tag + ".ack";
    auto in = std::make_shared<std::string>();  // the current attempt's request or receipt
    auto plan = std::make_shared<std::string>();
    return {
        {"hub sign-prepare",
         [=, this] {
           const std::string dir = helperDir_ + "/" + fresh("prepare");
           EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
           Helper({"hub-prepare", "--dir", dir, "--config", hubConfig_, "--txid", txid, "--instance", "tun0",
                   "--foreign-ipv4", std::string(kEdgeIP), "--ssh-port", "22", "--protected-tcp", "22,443,15001",
                   "--protected-udp", "53,15002", "--expires-at", std::to_string(nowSeconds() + 240)});
           *in = Carry(dir + "/prepare-request.json", hubIn_, fresh("prepare-request"));
         },
         [=, this] {
           return Hub({"sign-prepare", "--pair-id", pairID_, "--claims-file", *in, "--out-file", prepareOut});
         }},
        {"edge verify-prepare", [=, this] { Carry(prepareOut, edgeIn_, fs::path(prepareAtEdge).filename().string()); },
         [=, this] { return Edge({"verify-prepare", "--token-file", prepareAtEdge, "--out-file", prepareClaims}); }},
        {"edge sign-prepared",
         [=, this] {
           const std::string dir = helperDir_ + "/" + fresh("edge");
           EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
           Helper({"edge-prepared", "--dir", dir, "--config", edgeConfig_, "--prepare-claims", prepareClaims,
                   "--prepared-at", std::to_string(nowSeconds())});
           *in = Carry(dir + "/prepared-request.json", edgeIn_, fresh("prepared-request"));
           *plan = dir + "/foreign-plan.json";
         },
         [=, this] {
           return Edge({"sign-prepared", "--prepare-file", prepareAtEdge, "--claims-file", *in, "--out-file", yesOut});
         }},
        {"hub verify-prepared",
         [=, this] {
           Carry(yesOut, hubIn_, fs::path(yesAtHub).filename().string());
           Carry(prepareOut, hubIn_, fs::path(prepareAtHub).filename().string());
         },
         [=, this] {
           return Hub({"verify-prepared", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--token-file", yesAtHub,
                       "--out-file", hubOut_ + "/" + tag + ".yes.json"});
         }},
        {"hub sign-decision", [=, this] { *in = DecisionRequest(fresh("commit"), "commit", nowSeconds()); },
         [=, this] {
           return Hub({"sign-decision", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--prepared-file",
                       yesAtHub, "--claims-file", *in, "--out-file", decisionOut});
         }},
        {"edge verify-decision",
         [=, this] {
           Carry(decisionOut, edgeIn_, fs::path(decisionAtEdge).filename().string());
           Carry(yesOut, edgeIn_, fs::path(yesAtEdge).filename().string());
         },
         [=, this] {
           return Edge({"verify-decision", "--prepare-file", prepareAtEdge, "--prepared-file", yesAtEdge,
                        "--token-file", decisionAtEdge, "--out-file", decisionClaims});
         }},
        {"edge sign-ack",
         [=, this] {
           *in = FinalReceipt(fresh("receipt"), decisionClaims, decisionAtEdge, *plan, "commit_active");
         },
         [=, this] {
           return Edge({"sign-ack", "--prepare-file", prepareAtEdge, "--decision-file", decisionAtEdge,
                        "--final-receipt-file", *in, "--out-file", ackOut});
         }},
        {"hub verify-ack",
         [=, this] {
           Carry(ackOut, hubIn_, tag + ".ack");
           Carry(decisionOut, hubIn_, fs::path(decisionAtHub).filename().string());
         },
         [=, this] {
           return Hub({"verify-ack", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--decision-file",
                       decisionAtHub, "--token-file", hubIn_ + "/" + tag + ".ack", "--out-file",
                       hubOut_ + "/" + tag + ".ack.json"});
         }},
        {"hub recovery-decision", [] {}, [=, this] { return Hub({"recovery-decision", "--txid", txid}); }},
        {"edge recovery-decision", [] {}, [=, this] { return Edge({"recovery-decision", "--txid", txid}); }},
    };
  }

  // Kills the step at its k-th call of each of `syscalls` for k = 1, 2, ...
  // until it runs to its end, each time from the state it started in, with
  // fresh inputs; after each kill the step run again with the same inputs
  // must finish, and no temporary file may be left in either state
  // directory. Returns the number of points killed at, per system call; the
  // step's last run to its end stays.
  std::map<std::string, int> KillAtEveryCall(const Step& step, const std::vector<std::string>& syscalls) {
    const std::vector<std::string> kept = {hubStateDir_, state_, hubOut_, edgeOut_};
    for (const auto& d : kept) EXPECT_EQ(run("/bin/cp", {"-a", d, d + ".kept"}).code, 0) << d;
    auto restore = [&] {
      for (const auto& d : kept) {
        fs::remove_all(d);
        EXPECT_EQ(run("/bin/cp", {"-a", d + ".kept", d}).code, 0) << d;
      }
    };
    std::map<std::string, int> points;
    for (std::size_t n = 0; n < syscalls.size() && !HasFailure(); ++n) {
      const std::string& syscall = syscalls[n];
      for (int k = 1; k < 200; ++k) {
        SCOPED_TRACE(fmt::format("{} killed at {} {}", step.name, syscall, k));
        step.inputs();
        // The leak checker cannot run under a tracer.
        inject_ = {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + syscall,
                   "-e", fmt::format("inject={}:signal=KILL:when={}", syscall, k), "--"};
        Ran killed = step.run();
        inject_.clear();
        if (killed.code == 0) {
          points[syscall] = k - 1;
          if (n + 1 < syscalls.size()) restore();
          break;
        }
        EXPECT_EQ(killed.code, 128 + SIGKILL) << killed.err;
        Ran again = step.run();
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(temporaries(hubStateDir_), std::vector<std::string>{});
        EXPECT_EQ(temporaries(state_), std::vector<std::string>{});
        restore();
        if (HasFailure()) break;
      }
    }
    for (const auto& d : kept) fs::remove_all(d + ".kept");
    return points;
  }

  // A phase that must succeed, run twice: the second run finds everything
  // durable and its output file in place, and prints the same.
  Ran Twice(const std::function<Ran()>& phase, const std::string& outFile = "") {
    Ran first = phase();
    EXPECT_EQ(first.code, 0) << first.err;
    const std::string written = outFile.empty() ? "" : readFile(outFile);
    Ran second = phase();
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    if (!outFile.empty()) {
      EXPECT_EQ(readFile(outFile), written);
    }
    return first;
  }

  // The operator's copy of a file into a private inbox.
  std::string Carry(const std::string& from, const std::string& inbox, const std::string& name = "") {
    const std::string to = inbox + "/" + (name.empty() ? fs::path(from).filename().string() : name);
    writeFile(to, readFile(from), 0600);
    return to;
  }

  Ran Helper(std::vector<std::string> args) {
    auto r = run(kHelper, std::move(args));
    EXPECT_EQ(r.code, 0) << r.err;
    return r;
  }

  std::string PrepareRequest(const std::string& txid, std::int64_t expiresAt) {
    Helper({"hub-prepare", "--dir", helperDir_ + "/" + txid.substr(0, 6), "--config", hubConfig_, "--txid", txid,
            "--instance", "tun0", "--foreign-ipv4", std::string(kEdgeIP), "--ssh-port", "22", "--protected-tcp",
            "22,443,15001", "--protected-udp", "53,15002", "--expires-at", std::to_string(expiresAt)});
    return Carry(helperDir_ + "/" + txid.substr(0, 6) + "/prepare-request.json", hubIn_, txid.substr(0, 6) + ".prepare-request");
  }
  std::string DecisionRequest(const std::string& name, std::string_view decision, std::int64_t decidedAt) {
    Helper({"decision", "--out", helperDir_ + "/" + name, "--decision", std::string(decision), "--reason-code",
            "operator_ok", "--decided-at", std::to_string(decidedAt)});
    return Carry(helperDir_ + "/" + name, hubIn_);
  }
  // The edge helper's plan and request for the vote, from the edge's
  // verified Prepare claims.
  std::string PreparedRequest(const std::string& tag, const std::string& prepareClaims, std::int64_t preparedAt) {
    const std::string dir = helperDir_ + "/" + tag + "-edge";
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Helper({"edge-prepared", "--dir", dir, "--config", edgeConfig_, "--prepare-claims", prepareClaims, "--prepared-at",
            std::to_string(preparedAt)});
    return Carry(dir + "/prepared-request.json", edgeIn_, tag + ".prepared-request");
  }
  std::string FinalReceipt(const std::string& name, const std::string& decisionClaims, const std::string& decisionToken,
                           const std::string& plan, std::string_view outcome) {
    Helper({"final-receipt", "--out", edgeIn_ + "/" + name, "--decision-claims", decisionClaims, "--decision-token",
            decisionToken, "--plan", plan, "--outcome", std::string(outcome)});
    return edgeIn_ + "/" + name;
  }

  std::string hubState() const { return hubStateDir_; }

  std::string hubConfig_, edgeConfig_, pairID_;
  std::string hubIn_, edgeIn_, hubOut_, edgeOut_, helperDir_;
  std::unique_ptr<HeldNamespace> hubNs_, edgeNs_;
  std::vector<std::string> inject_;  // strace's options, when a kill is to be injected
  int inputs_ = 0;
};

std::string txidOf(char fill) { return base::EncodeBase64URL(base::Bytes(32, static_cast<std::uint8_t>(fill))); }

TEST_F(SixFourProgramsTest, CommitFromContextsToRecovery) {
  const std::string txid = txidOf('C');
  const std::string tag = txid.substr(0, 6);
  ASSERT_EQ(::mkdir((helperDir_ + "/" + tag).c_str(), 0700), 0);

  // Both contexts: the pair and each side's routed public address.
  auto hubContext = Twice([&] { return Hub({"context", "--out-file", hubOut_ + "/context.json"}); }, hubOut_ + "/context.json");
  EXPECT_EQ(hubContext.out, "Verified 6to4 context claims stored privately: " + hubOut_ + "/context.json\n");
  auto hubView = nlohmann::json::parse(readFile(hubOut_ + "/context.json"));
  EXPECT_EQ(hubView["role"], "iran");
  EXPECT_EQ(hubView["public_ipv4"], std::string(kHubIP));
  auto edgeContext = Twice([&] { return Edge({"context"}); });
  auto edgeView = nlohmann::json::parse(edgeContext.out);
  EXPECT_EQ(edgeView["role"], "foreign");
  EXPECT_EQ(edgeView["public_ipv4"], std::string(kEdgeIP));
  EXPECT_EQ(edgeView["pair_binding_sha256"], hubView["pair_binding_sha256"]);
  EXPECT_EQ(edgeView["pair_binding"]["pair_id"], pairID_);

  // Prepare on the hub.
  const std::string request = PrepareRequest(txid, nowSeconds() + 240);
  const std::string prepareOut = hubOut_ + "/prepare.token";
  auto prepared = Twice([&] {
    return Hub({"sign-prepare", "--pair-id", pairID_, "--claims-file", request, "--out-file", prepareOut, "--json"});
  }, prepareOut);
  auto preparedView = nlohmann::json::parse(prepared.out);
  EXPECT_EQ(preparedView["kind"], "prepare");
  EXPECT_EQ(preparedView["token_sha256"], base::Sha256Hex(readFile(prepareOut)));

  // The edge verifies it; a flipped byte fails and leaves nothing durable,
  // and so does a copy with a second hard link.
  const std::string prepareAtEdge = Carry(prepareOut, edgeIn_);
  std::string flipped = readFile(prepareAtEdge);
  flipped[flipped.size() / 2] ^= 0x01;
  writeFile(edgeIn_ + "/flipped.token", flipped, 0600);
  auto bad = Edge({"verify-prepare", "--token-file", edgeIn_ + "/flipped.token", "--out-file", edgeOut_ + "/bad.json"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: ") && bad.err.find("6to4") != std::string::npos) << bad.err;
  EXPECT_TRUE(artifacts(state_).empty());
  EXPECT_FALSE(fs::exists(edgeOut_ + "/bad.json"));
  ASSERT_EQ(::link(prepareAtEdge.c_str(), (edgeIn_ + "/second-link").c_str()), 0);
  auto linked = Edge({"verify-prepare", "--token-file", prepareAtEdge, "--out-file", edgeOut_ + "/linked.json"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(linked.err, "Error: app: private input must have exactly one hard link\n");
  EXPECT_TRUE(artifacts(state_).empty());
  ASSERT_EQ(::unlink((edgeIn_ + "/second-link").c_str()), 0);

  const std::string prepareClaims = edgeOut_ + "/prepare.json";
  Twice([&] { return Edge({"verify-prepare", "--token-file", prepareAtEdge, "--out-file", prepareClaims}); }, prepareClaims);

  // The vote.
  // The vote's time is taken when it is made: each program run in a new
  // namespace can take many seconds on a loaded machine, and a vote must not
  // predate its Prepare by more than the clock skew allowed.
  const std::string votedRequest = PreparedRequest(tag, prepareClaims, nowSeconds());
  const std::string yesOut = edgeOut_ + "/yes.token";
  Twice([&] {
    return Edge({"sign-prepared", "--prepare-file", prepareAtEdge, "--claims-file", votedRequest, "--out-file", yesOut});
  }, yesOut);
  const std::string yesAtHub = Carry(yesOut, hubIn_);
  Twice([&] {
    return Hub({"verify-prepared", "--pair-id", pairID_, "--prepare-file", Carry(prepareOut, hubIn_, "own-prepare.token"),
                "--token-file", yesAtHub, "--out-file", hubOut_ + "/yes.json"});
  }, hubOut_ + "/yes.json");

  // The COMMIT; a different second Decision conflicts with it.
  const std::string prepareAtHub = Carry(prepareOut, hubIn_, "prepare.token");
  const std::string decisionOut = hubOut_ + "/decision.token";
  const std::string commitRequest = DecisionRequest("commit.json", "commit", nowSeconds());
  Twice([&] {
    return Hub({"sign-decision", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--prepared-file", yesAtHub,
                "--claims-file", commitRequest, "--out-file", decisionOut});
  }, decisionOut);
  auto second = Hub({"sign-decision", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--claims-file",
                     DecisionRequest("abort.json", "abort", nowSeconds()), "--out-file", hubOut_ + "/second.token"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Error: hub app: Decision request conflicts with the durable decision\n");
  EXPECT_FALSE(fs::exists(hubOut_ + "/second.token"));

  // The edge verifies the Decision, its helper reports, and the edge acks.
  const std::string decisionAtEdge = Carry(decisionOut, edgeIn_);
  const std::string yesAtEdge = Carry(yesOut, edgeIn_, "own-yes.token");
  const std::string decisionClaims = edgeOut_ + "/decision.json";
  Twice([&] {
    return Edge({"verify-decision", "--prepare-file", prepareAtEdge, "--prepared-file", yesAtEdge, "--token-file",
                 decisionAtEdge, "--out-file", decisionClaims});
  }, decisionClaims);
  const std::string receipt = FinalReceipt("receipt", decisionClaims, decisionAtEdge,
                                           helperDir_ + "/" + tag + "-edge/foreign-plan.json", "commit_active");
  const std::string ackOut = edgeOut_ + "/ack.token";
  Twice([&] {
    return Edge({"sign-ack", "--prepare-file", prepareAtEdge, "--decision-file", decisionAtEdge, "--final-receipt-file",
                 receipt, "--out-file", ackOut, "--json"});
  }, ackOut);
  // Another outcome the Decision also allows is refused: the helper's first
  // report is the durable one.
  const std::string other = FinalReceipt("receipt2", decisionClaims, decisionAtEdge,
                                         helperDir_ + "/" + tag + "-edge/foreign-plan.json", "commit_recorded_inactive");
  auto otherAck = Edge({"sign-ack", "--prepare-file", prepareAtEdge, "--decision-file", decisionAtEdge,
                        "--final-receipt-file", other, "--out-file", edgeOut_ + "/ack2.token"});
  EXPECT_EQ(otherAck.code, 1);
  EXPECT_NE(otherAck.err.find("sixfour phase artifact conflicts with durable state"), std::string::npos) << otherAck.err;

  // The hub verifies the Ack.
  const std::string ackAtHub = Carry(ackOut, hubIn_);
  auto verifiedAck = Twice([&] {
    return Hub({"verify-ack", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--decision-file",
                Carry(decisionOut, hubIn_, "own-decision.token"), "--token-file", ackAtHub, "--out-file",
                hubOut_ + "/ack.json", "--json"});
  }, hubOut_ + "/ack.json");
  EXPECT_EQ(nlohmann::json::parse(verifiedAck.out)["verified"], true);
  EXPECT_EQ(nlohmann::json::parse(readFile(hubOut_ + "/ack.json"))["outcome"], "commit_active");

  // Both sides' recovery decisions agree on the transcript.
  auto hubRecovery = nlohmann::json::parse(Twice([&] { return Hub({"recovery-decision", "--txid", txid}); }).out);
  auto edgeRecovery = nlohmann::json::parse(Twice([&] { return Edge({"recovery-decision", "--txid", txid}); }).out);
  for (const char* key : {"prepare_token_sha256", "prepared_yes_token_sha256", "decision_token_sha256", "prepared_claims_sha256"}) {
    EXPECT_EQ(hubRecovery[key], edgeRecovery[key]) << key;
  }
  EXPECT_EQ(hubRecovery["prepare_token_sha256"], base::Sha256Hex(readFile(prepareOut)));
  EXPECT_EQ(hubRecovery["decision_token_sha256"], base::Sha256Hex(readFile(decisionOut)));
  EXPECT_EQ(hubRecovery["decision"]["decision"], "commit");
}

TEST_F(SixFourProgramsTest, AbortBeforeAndAfterAVote) {
  struct Case {
    char fill;
    bool vote;
    std::string_view outcome;
  };
  for (const auto& c : {Case{'E', false, "abort_clean"}, Case{'V', true, "abort_restored"}}) {
    SCOPED_TRACE(c.vote ? "after a vote" : "before a vote");
    const std::string txid = txidOf(c.fill);
    const std::string tag = txid.substr(0, 6);
    ASSERT_EQ(::mkdir((helperDir_ + "/" + tag).c_str(), 0700), 0);
    const std::string prepareOut = hubOut_ + "/" + tag + ".prepare";
    auto signedPrepare = Hub({"sign-prepare", "--pair-id", pairID_, "--claims-file", PrepareRequest(txid, nowSeconds() + 120),
                              "--out-file", prepareOut});
    ASSERT_EQ(signedPrepare.code, 0) << signedPrepare.err;
    const std::string prepareAtEdge = Carry(prepareOut, edgeIn_);
    const std::string prepareClaims = edgeOut_ + "/" + tag + ".prepare.json";
    auto verified = Edge({"verify-prepare", "--token-file", prepareAtEdge, "--out-file", prepareClaims});
    ASSERT_EQ(verified.code, 0) << verified.err;
    // The plan the edge helper would restore; without a vote it only made one.
    const std::string votedRequest = PreparedRequest(tag, prepareClaims, nowSeconds());

    std::vector<std::string> hubPrepared, edgePrepared;
    if (c.vote) {
      const std::string yesOut = edgeOut_ + "/" + tag + ".yes";
      auto yes = Edge({"sign-prepared", "--prepare-file", prepareAtEdge, "--claims-file", votedRequest, "--out-file", yesOut});
      ASSERT_EQ(yes.code, 0) << yes.err;
      hubPrepared = {"--prepared-file", Carry(yesOut, hubIn_)};
    }
    const std::string prepareAtHub = Carry(prepareOut, hubIn_, tag + ".own-prepare");
    const std::string decisionOut = hubOut_ + "/" + tag + ".decision";
    std::vector<std::string> sign = {"sign-decision", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--claims-file",
                                     DecisionRequest(tag + ".abort", "abort", nowSeconds()), "--out-file", decisionOut};
    sign.insert(sign.end(), hubPrepared.begin(), hubPrepared.end());
    auto decided = Hub(sign);
    ASSERT_EQ(decided.code, 0) << decided.err;

    const std::string decisionAtEdge = Carry(decisionOut, edgeIn_);
    const std::string decisionClaims = edgeOut_ + "/" + tag + ".decision.json";
    auto seen = Edge({"verify-decision", "--prepare-file", prepareAtEdge, "--token-file", decisionAtEdge, "--out-file",
                      decisionClaims});
    ASSERT_EQ(seen.code, 0) << seen.err;
    EXPECT_EQ(nlohmann::json::parse(readFile(decisionClaims))["prepared_yes_token_sha256"] == std::string(64, '0'), !c.vote);
    const std::string receipt = FinalReceipt(tag + ".receipt", decisionClaims, decisionAtEdge,
                                             helperDir_ + "/" + tag + "-edge/foreign-plan.json", c.outcome);
    const std::string ackOut = edgeOut_ + "/" + tag + ".ack";
    auto acked = Edge({"sign-ack", "--prepare-file", prepareAtEdge, "--decision-file", decisionAtEdge, "--final-receipt-file",
                       receipt, "--out-file", ackOut});
    ASSERT_EQ(acked.code, 0) << acked.err;

    std::vector<std::string> verify = {"verify-ack", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--decision-file",
                                       Carry(decisionOut, hubIn_, tag + ".own-decision"), "--token-file",
                                       Carry(ackOut, hubIn_), "--out-file", hubOut_ + "/" + tag + ".ack.json"};
    auto ack = Hub(verify);
    ASSERT_EQ(ack.code, 0) << ack.err;
    EXPECT_EQ(nlohmann::json::parse(readFile(hubOut_ + "/" + tag + ".ack.json"))["outcome"], std::string(c.outcome));

    auto hubRecovery = nlohmann::json::parse(Hub({"recovery-decision", "--txid", txid}).out);
    auto edgeRecovery = nlohmann::json::parse(Edge({"recovery-decision", "--txid", txid}).out);
    EXPECT_EQ(hubRecovery["prepared_yes"].is_null(), !c.vote);
    EXPECT_EQ(hubRecovery["decision_token_sha256"], edgeRecovery["decision_token_sha256"]);
    EXPECT_EQ(hubRecovery["prepared_yes_token_sha256"], edgeRecovery["prepared_yes_token_sha256"]);
  }
}

// A crash between the Decision token and its claims cache leaves the token
// alone: every later phase and both recovery decisions rebuild the cache
// from the verified token instead of failing to read it.
TEST_F(SixFourProgramsTest, ALostDecisionCacheIsRebuiltByEveryLaterPhase) {
  HoldNamespaces();
  const std::string txid = txidOf('L');
  const auto steps = CommitSteps(txid);
  const std::vector<std::string> caches = {
      hubStateDir_ + "/korvane-6to4-hub-" + txid + "-verified-claims-c.artifact",
      state_ + "/korvane-6to4-edge-" + txid + "-verified-claims-c.artifact"};
  auto runStep = [&](std::size_t i) {
    SCOPED_TRACE(steps[i].name);
    steps[i].inputs();
    Ran r = steps[i].run();
    EXPECT_EQ(r.code, 0) << r.err;
  };
  // Up to the edge's verified Decision, then each later phase, the
  // recovery decisions first, meets both caches lost.
  for (std::size_t i = 0; i <= 5; ++i) runStep(i);
  for (std::size_t i : {8, 9, 6, 7, 8, 9}) {
    for (const auto& cache : caches) fs::remove(cache);
    runStep(i);
  }
  runStep(8);
  for (const auto& cache : caches) EXPECT_TRUE(fs::exists(cache)) << cache;
}

// Each phase killed at every rename and every flush to disk it makes, then
// run again: it finishes, nothing is left half-written or lying about, and
// the transaction goes on to its end.
class SixFourKilledPhaseTest : public SixFourProgramsTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SixFourKilledPhaseTest, RecoversByRunningAgain) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  HoldNamespaces();
  const std::string txid = txidOf('K');
  const auto steps = CommitSteps(txid);
  const std::size_t killed = GetParam();
  ASSERT_LT(killed, steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i == killed) {
      auto points = KillAtEveryCall(steps[i], {"renameat2", "fsync"});
      if (HasFailure()) return;
      EXPECT_GT(points["renameat2"], 0);
      EXPECT_GT(points["fsync"], 0);
      continue;
    }
    SCOPED_TRACE(steps[i].name);
    steps[i].inputs();
    Ran r = steps[i].run();
    ASSERT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(temporaries(hubStateDir_), std::vector<std::string>{});
  EXPECT_EQ(temporaries(state_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, SixFourKilledPhaseTest, ::testing::Range<std::size_t>(0, 10));

}  // namespace
}  // namespace korvane
