/*
 * Runs the edge's six-to-four phases against an edge that has really joined a pair through the
 * in-process pairing hub. SetUp performs the join and collects in binding_ what the hub would know
 * about the pair; the helpers then play the hub, signing Prepare and Decision tokens with its key
 * and leaving them as inbox files. Phase parses a command line and runs it with the address and
 * clock held in env_. Helpers and phases share that one clock, so token lifetimes do not depend on
 * how long a test runs. Refusals are mostly checked by their exact text.
 */
#include "internal/app/edge/sixfour_commands.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/common/pair_policy.hpp"
#include "internal/app/edge/pair_command.hpp"
#include "internal/app/edge/pairing_hub_for_test.hpp"
#include "internal/app/edge/run.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/sixfour/builders.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/token.hpp"

namespace korvane::app::edge {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Prepare lists these ports again with the proxy port appended per protocol: 22 and 443 become 22,
// 443, 15001, and 53 becomes 53, 15002. Keep the two places in step.
constexpr std::string_view kForwarding =
    "mode = \"full_port\"\nprotected_tcp_ports = [22, 443]\nprotected_udp_ports = [53]\n"
    "full_port_tcp_proxy = 15001\nfull_port_udp_proxy = 15002";

// The lambda owns a copy of the string, so it stays valid after the caller's argument is gone. The
// text is parsed on each call, so a malformed address throws when the phase asks for it, not here.
std::function<base::Result<transport::NetAddr>()> fixedAddress(std::string ip) {
  return [ip] { return base::Result<transport::NetAddr>(transport::NetAddr::IP("udp", boost::asio::ip::make_address(ip), 40000)); };
}

// Folds success into "ok", so one string comparison covers both outcomes and a mismatch prints the
// actual error.
std::string Err(const base::Result<void>& r) { return r ? "ok" : r.error().Message(); }

// An edge joined for real against the in-process pairing hub, with a
// full-port pair policy; the hub's tokens are signed here with its key.
class EdgeSixFourTest : public testing::EdgePairFixture {
 protected:
  // The base SetUp must come first: the hub, the directories and the bundle helpers used below
  // belong to it. A failed ASSERT here makes GoogleTest skip the test body.
  void SetUp() override {
    EdgePairFixture::SetUp();
    config_ = writeConfig({.forwarding = std::string(kForwarding)});
    auto cfg = config::Decode(readFile(config_));
    ASSERT_TRUE(cfg);
    // The policy comes from the same config file the edge will read, so the registered bundle and
    // the edge's own settings describe the same forwarding.
    policy_ = *common::PairForwardingPolicy(cfg->Forwarding);
    auto b = registered(policy_, {"full_port", "tcp_forward", "udp_forward"});
    auto cmd = cli::Parse(cli::kRoleEdge, std::vector<std::string>{"pair", "join", "--config", config_, "--token-file", bundleFile(b)});
    ASSERT_TRUE(cmd);
    cli::StringWriter out;
    ASSERT_TRUE(runPairJoin(base::Context::Background(), cli::IO{nullptr, &out, nullptr}.Normalize(), *cmd));
    // The pair ID is derived from the first eight characters of the bundle's token ID: a token ID
    // starting "a1b2c3d4e5" gives "pair-a1b2c3d4".
    pairID_ = "pair-" + b.Claims.TokenID.substr(0, 8);
    inbox_ = dir_ + "/inbox";
    ASSERT_EQ(::mkdir(inbox_.c_str(), 0700), 0);
    env_.Source = fixedAddress("12.0.0.1");
    env_.Now = std::chrono::system_clock::now();
    binding_.V = 1;
    binding_.PairID = pairID_;
    binding_.HubKeyHash = hub_.id.PublicHash();
    // Read from the state the join left on disk, so this has to stay after runPairJoin.
    binding_.EdgeKeyHash = readPairState()["edge_key_hash"];
    binding_.Features = {"full_port", "tcp_forward", "udp_forward"};
    binding_.HubCarrierCertificateHash = b.Claims.HubCarrierCertificateHash;
    binding_.ForwardingPolicyHash = b.Claims.ForwardingPolicyHash;
  }

  nlohmann::json readPairState() { return nlohmann::json::parse(readFile(state_ + "/pending-pair.json")); }

  // Tests pass only the phase and its options: {"context"} becomes six-to-four context --config
  // with the fixture's config path. A parse error is returned like a phase error, so callers tell
  // them apart only by message.
  base::Result<void> Phase(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "six-to-four");
    args.insert(args.end(), {"--config", config_});
    auto cmd = cli::Parse(cli::kRoleEdge, args);
    if (!cmd) return base::Fail(cmd.error());
    cli::StringWriter w;
    auto r = runEdgeSixFour(base::Context::Background(), cli::IO{nullptr, &w, nullptr}.Normalize(), *cmd, env_);
    // Copied whatever the result, so a failed phase's output can be examined too. A parse error
    // returns earlier and leaves the caller's string untouched.
    if (out != nullptr) *out = w.str();
    return r;
  }

  // Returns the full path, so a call can stand directly in a phase's argument list.
  std::string Inbox(const std::string& name, std::string_view bytes) {
    writeFile(inbox_ + "/" + name, bytes, 0600);
    return inbox_ + "/" + name;
  }

  // A Prepare from the hub for this pair, as a file in the inbox.
  std::string Prepare(const std::string& name, std::uint8_t txid = 0x42, std::string foreign = "12.0.0.1") {
    sixfour::PrepareRequest r;
    r.V = 1;
    // The ID is one byte repeated 32 times, so a test can rebuild it, or a different one, from a
    // single number.
    r.TXID = base::EncodeBase64URL(base::Bytes(32, txid));
    r.Instance = "tun0";
    r.ForeignIPv4 = foreign;
    r.ProtectedTCP = std::vector<std::uint16_t>{22, 443, 15001};
    r.ProtectedUDP = std::vector<std::uint16_t>{53, 15002};
    r.SSHPort = 22;
    r.IranConfigSHA256 = base::Sha256Hex("iran config");
    r.IranPlanSHA256 = base::Sha256Hex("iran plan");
    r.IranPendingReceiptSHA256 = base::Sha256Hex("iran pending receipt");
    r.ExpiresAt = sixfour::UnixSeconds(*env_.Now) + 240;
    auto claims = sixfour::BuildPrepare(r, binding_, "11.0.0.1", *env_.Now);
    EXPECT_TRUE(claims) << claims.error().Message();
    auto token = sixfour::Sign(&hub_.id, sixfour::kDomainPrepare, *claims, *env_.Now);
    EXPECT_TRUE(token);
    return Inbox(name, *token);
  }

  // With the clock fixed, two calls with the same plan write identical bytes under different
  // names; another plan changes just the plan hash.
  std::string YesRequest(const std::string& name, std::string_view plan = "foreign plan") {
    sixfour::PreparedYesRequest r{1, base::Sha256Hex("foreign config"), base::Sha256Hex(plan),
                                  base::Sha256Hex("foreign pending receipt"), sixfour::UnixSeconds(*env_.Now)};
    return Inbox(name, *sixfour::Canonical(r));
  }

  std::string Decision(const std::string& name, const std::string& prepareFile, std::string_view decision) {
    sixfour::PrepareClaims prepare;
    // Verification also fills `prepare` from the token, and the returned hash ties the Decision to
    // this very Prepare.
    auto hash = sixfour::VerifyReplayAndHash(readFile(prepareFile), sixfour::kDomainPrepare, hub_.id.PublicHash(), prepare);
    EXPECT_TRUE(hash);
    sixfour::DecisionRequest req{1, std::string(decision), "operator_ok", sixfour::UnixSeconds(*env_.Now)};
    auto claims = sixfour::BuildDecision(req, *hash, prepare, sixfour::kZeroHash, std::nullopt);
    EXPECT_TRUE(claims) << claims.error().Message();
    return Inbox(name, *sixfour::Sign(&hub_.id, sixfour::kDomainDecision, *claims, *env_.Now));
  }

  std::string config_, pairID_, inbox_;
  pairing::ForwardingPolicy policy_;
  sixfour::PairBinding binding_;
  edgeSixFourEnvironment env_;
};

// The edge judges its address by the hub's rule: shared, documentation and
// relay ranges are refused up front instead of failing later at the hub.
TEST_F(EdgeSixFourTest, PublicAddressRule) {
  for (std::string ip : {"10.0.0.5", "100.64.0.1", "198.51.100.1", "203.0.113.9", "192.88.99.1", "169.254.1.1"}) {
    SCOPED_TRACE(ip);
    env_.Source = fixedAddress(ip);
    auto r = Phase({"context"});
    EXPECT_EQ(Err(r), "edge app: 6to4 requires a currently assigned public IPv4");
  }
  // The same fixture with only the address changed now succeeds, so the refusals above came from
  // the address alone.
  env_.Source = fixedAddress("12.0.0.1");
  std::string out;
  ASSERT_TRUE(Phase({"context"}, &out)) << out;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the rest of the output stays open.
  EXPECT_EQ(out.rfind("{\"v\":1,\"role\":\"foreign\",", 0), 0u) << out;
}

TEST_F(EdgeSixFourTest, ForeignAddressIsCheckedOnlyOnTheLivePair) {
  // Properly signed and bound to this pair, but naming a foreign address other than the one
  // env_.Source reports.
  const auto prepare = Prepare("other.token", 0x42, "13.0.0.1");
  EXPECT_EQ(Err(Phase({"verify-prepare", "--token-file", prepare, "--out-file", inbox_ + "/p.json"})),
            "edge app: 6to4 Prepare Foreign IPv4 is not the current routed IPv4");
  // The replayed phases do not look at the live address.
  EXPECT_EQ(Err(Phase({"verify-decision", "--prepare-file", prepare, "--token-file", Decision("d", prepare, "abort"),
                       "--out-file", inbox_ + "/d.json"})),
            "ok");
}

TEST_F(EdgeSixFourTest, TheVoteIsSignedOnce) {
  const auto prepare = Prepare("prepare.token");
  ASSERT_TRUE(Phase({"verify-prepare", "--token-file", prepare, "--out-file", inbox_ + "/p.json"}));
  std::string first, again;
  ASSERT_TRUE(Phase({"sign-prepared", "--prepare-file", prepare, "--claims-file", YesRequest("yes.req"), "--out-file",
                     inbox_ + "/yes1"},
                    &first));
  // A second request file with the same content: the phase has to succeed again and hand back the
  // vote it already holds.
  ASSERT_TRUE(Phase({"sign-prepared", "--prepare-file", prepare, "--claims-file", YesRequest("yes.req2"), "--out-file",
                     inbox_ + "/yes2"},
                    &again));
  EXPECT_EQ(readFile(inbox_ + "/yes1"), readFile(inbox_ + "/yes2"));
  // Same transaction, different plan hash: signing it would leave two differing votes for one
  // Prepare, so it is refused.
  EXPECT_EQ(Err(Phase({"sign-prepared", "--prepare-file", prepare, "--claims-file", YesRequest("other.req", "other plan"),
                       "--out-file", inbox_ + "/yes3"})),
            "edge app: PreparedYes request conflicts with the durable vote");
  // Only the canonical bytes of a request are one.
  const std::string canonical = readFile(inbox_ + "/yes.req");
  // These bytes match the accepted request except for one trailing newline, so the encoding alone
  // causes the refusal.
  EXPECT_FALSE(Phase({"sign-prepared", "--prepare-file", prepare, "--claims-file", Inbox("nl.req", canonical + "\n"),
                      "--out-file", inbox_ + "/yes4"}));
  EXPECT_FALSE(fs::exists(inbox_ + "/yes4"));
}

TEST_F(EdgeSixFourTest, GivenOptionsMustMatchWhatThePhaseWorksOn) {
  const auto prepare = Prepare("prepare.token");
  const auto decision = Decision("decision.token", prepare, "abort");
  // Has the length of a hex SHA-256, so the case tests the comparison with the pair's key, not the
  // option's form.
  const std::string otherHash(64, 'b');
  const std::string otherTXID = base::EncodeBase64URL(base::Bytes(32, 0x43));
  const std::string txid = base::EncodeBase64URL(base::Bytes(32, 0x42));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The first three cases each give one well-formed value that disagrees with the pair or the
  // Prepare, and the message must name both sides. The last gives an option its phase does not
  // take.
  const std::vector<Case> cases = {
      {{"verify-decision", "--hub-key-hash", otherHash, "--prepare-file", prepare, "--token-file", decision, "--out-file",
        inbox_ + "/x1"},
       "edge app: 6to4 --hub-key-hash " + otherHash + " does not match the pair's Hub key hash " + hub_.id.PublicHash()},
      {{"recovery-decision", "--txid", txid, "--pair-id", "another_pair_01"},
       "edge app: 6to4 --pair-id another_pair_01 does not match the completed pair " + pairID_},
      {{"verify-decision", "--txid", otherTXID, "--prepare-file", prepare, "--token-file", decision, "--out-file",
        inbox_ + "/x2"},
       "edge app: 6to4 --txid " + otherTXID + " does not match the Prepare's txid " + txid},
      {{"verify-prepare", "--token-file", prepare, "--claims-file", prepare, "--out-file", inbox_ + "/x3"},
       "six-to-four verify-prepare does not read --claims-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Err(Phase(c.args)), c.want);
  }
  // Nothing was made durable by the refused phases.
  for (const auto& e : fs::directory_iterator(state_)) EXPECT_NE(e.path().extension(), ".artifact") << e.path();

  cli::StringWriter out, err;
  const std::vector<std::string> args = {"six-to-four", "verify-prepare", "--config", config_, "--token-file", prepare,
                                         "--claims-file", prepare, "--out-file", inbox_ + "/x4"};
  // Phase yields only a result, so the exit status needs the full entry point: an option the phase
  // does not read ends with status 2.
  EXPECT_EQ(edge::Run(base::Context::Background(), args, nullptr, &out, &err), 2);
}

}  // namespace
}  // namespace korvane::app::edge
