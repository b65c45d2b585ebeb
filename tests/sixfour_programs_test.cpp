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
    return inNamespace(kHubIP, kHub, args);
  }
  Ran Edge(std::vector<std::string> args) {
    args.insert(args.begin(), "six-to-four");
    args.insert(args.end(), {"--config", edgeConfig_});
    return inNamespace(kEdgeIP, kEdge, args);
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
};

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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

// An edge paired with a hub that forwards explicit maps: the signed maps
// carry no listen address (that stays the hub's own), and the edge's
// context, built on the live pair, must not need one.
class SixFourExplicitMapsTest : public app::edge::testing::EdgePairFixture {};

TEST_F(SixFourExplicitMapsTest, EdgeContextOfAnExplicitMapsPair) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the edge runs in a network namespace of its own";
  auto probe = run("/usr/bin/unshare", {"--net", "--", "/bin/true"}, "", {}, kNamespaceLimit);
  ASSERT_NE(probe.code, 128 + SIGKILL) << "a new network namespace took longer than the limit";
  if (probe.code != 0) GTEST_SKIP() << "network namespaces are unavailable: " << probe.err;

  pairing::ForwardingPolicy policy;
  policy.Mode = std::string(pairing::kPolicyModeExplicit);
  policy.Maps = std::vector<pairing::ForwardingPolicyMap>{{"dns", "udp", "127.0.0.1", 53},
                                                          {"web", "tcp", "127.0.0.1", 8080}};
  auto features = pairing::ForwardingPolicyFeatures(policy);
  ASSERT_TRUE(features) << features.error().Message();
  const std::string edgeConfig = writeConfig({});
  auto joined = run(kEdge, {"pair", "join", "--config", edgeConfig, "--token-file",
                            bundleFile(registered(policy, *features)), "--json"});
  ASSERT_EQ(joined.code, 0) << joined.err;

  auto context = inNamespace(kEdgeIP, kEdge, {"six-to-four", "context", "--config", edgeConfig});
  ASSERT_EQ(context.code, 0) << context.err;
  auto view = nlohmann::json::parse(context.out);
  EXPECT_EQ(view["role"], "foreign");
  EXPECT_EQ(view["public_ipv4"], std::string(kEdgeIP));
  EXPECT_EQ(view["pair_binding"]["pair_id"], nlohmann::json::parse(joined.out)["pair_id"]);
  EXPECT_EQ(view["forwarding_policy"]["mode"], "explicit");
  ASSERT_EQ(view["forwarding_policy"]["maps"].size(), 2u) << context.out;
  EXPECT_FALSE(view["forwarding_policy"]["maps"][0].contains("listen")) << context.out;
}

}  // namespace
}  // namespace korvane
