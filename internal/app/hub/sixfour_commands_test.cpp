/*
 * Drives the hub's six-four phases as an operator would: each test builds an argument list, has
 * the command parser turn it into a command, and runs it against a private copy of a paired hub
 * and edge. SetUp records a full-port pair whose policy matches the written config, and env_ pins
 * the routed address and the clock, so results do not depend on the machine. Files flow through
 * the inbox: a request becomes a Prepare token, the edge's vote is built from that token, and
 * later phases read both. Tests judge a phase by its error text, its output and the artifacts left
 * in the state directory, which shows whether a refusal came before anything was made durable.
 */
#include "internal/app/hub/sixfour_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/hub/pair_store.hpp"
#include "internal/app/hub/run.hpp"
#include "internal/app/sixfourstate/store.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/config.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/fixture_for_test.hpp"

namespace korvane::app::hub {
namespace {

namespace fs = std::filesystem;
using app::testing::NodeConfigOptions;
using app::testing::PairedNodes;
using sixfour::FromUnix;
using sixfour::testing::Err;
using sixfour::testing::kT0;

// SetUp derives the recorded policy hash from this text, so a config written with other ports no
// longer matches the pair, as LoaderRefusals shows.
constexpr std::string_view kPolicy =
    "[forwarding]\nmode = \"full_port\"\nprotected_tcp_ports = [22, 443]\nprotected_udp_ports = [53]\n"
    "full_port_tcp_proxy = 15001\nfull_port_udp_proxy = 15002\n";

// Captures `ip` by copy, because the source is stored in env_ and called long after this function
// has returned. A malformed address would throw when a phase calls the source, not here.
AddressSource fixedAddress(std::string ip) {
  return [ip] { return base::Result<transport::NetAddr>(transport::NetAddr::IP("udp", boost::asio::ip::make_address(ip), 40000)); };
}

// Keeps the printed text beside the result, so a test can also check that a refused phase printed
// nothing.
struct PhaseRun {
  base::Result<void> result;
  std::string out;
};

class HubSixFourTest : public ::testing::Test {
 protected:
  // Runs before each test and is also called by hand for each PairSelection case, so it has to
  // rebuild everything that depends on nodes_: the config path, the inbox, the pair record and
  // env_.
  void SetUp() override {
    nodes_ = PairedNodes::Get().Fresh();
    NodeConfigOptions o;
    o.forwarding = std::string(kPolicy);
    config_ = nodes_->hub.WriteConfig(o);
    inbox_ = nodes_->dir / "inbox";
    fs::create_directory(inbox_);
    // Sets mode 0700 whatever the umask was; both the phases' inputs and their output files live
    // here.
    fs::permissions(inbox_, fs::perms::owner_all);
    // The fixture's record names another policy and lacks the full-port
    // scope: record the pair as a full-port pair instead.
    fs::remove_all(pairsRoot());
    // Decodes the text made from the same options as the written config, so the policy hashed into
    // the record is the one a phase will find when it loads that config.
    auto cfg = config::Decode(nodes_->hub.ConfigText(o));
    ASSERT_TRUE(cfg);
    record_.PairID = std::string(app::testing::kTestPairID);
    record_.HubKeyHash = PairedNodes::Get().hubKeyHash;
    record_.EdgeKeyHash = PairedNodes::Get().edgeKeyHash;
    record_.Features = {"full_port", "tcp_forward", "udp_forward"};
    record_.IranEndpoint = "127.0.0.1:443";
    record_.CarrierServerName = std::string(app::testing::kTestServerName);
    record_.HubCarrierCertificateHash = sixfour::testing::H("hub carrier certificate");
    const auto policy = *common::PairForwardingPolicy(cfg->Forwarding);
    record_.ForwardingPolicyHash = *pairing::ForwardingPolicyHash(policy);
    // Stores the policy itself next to the record that carries its hash; both come from `policy`,
    // so they agree.
    ASSERT_TRUE(writeHubPairDirectory(pairsRoot(), record_.PairID, record_,
                                      {.PairID = record_.PairID, .Sequence = 1, .ForwardingPolicy = policy}));
    env_.Source = fixedAddress("11.0.0.1");
    // Freezes the phase clock at kT0. Requests and decisions are dated relative to kT0, so the
    // window tests can hit their limits to the second.
    env_.Now = FromUnix(kT0);
  }

  std::string pairsRoot() const { return (nodes_->hub.StateDir() / "pairs").string(); }
  std::string stateDir() const { return nodes_->hub.StateDir().string(); }

  // Runs one phase. `args` must start with the phase name: {"context"} becomes six-to-four context
  // --config <path>. env_ is read at each call, so a test can move the clock or the address
  // between two phases.
  PhaseRun Phase(std::vector<std::string> args) {
    args.insert(args.begin(), "six-to-four");
    args.insert(args.end(), {"--config", config_});
    auto cmd = cli::Parse(cli::kRoleHub, args);
    // A parse failure is recorded as a test failure and also returned as a failed result, so a
    // test that expects a refusal cannot pass because of a mistyped option. ASSERT_TRUE cannot be
    // used in a function that returns a value.
    EXPECT_TRUE(cmd) << Err(cmd);
    if (!cmd) return {base::Fail(cmd.error()), ""};
    cli::StringWriter out;
    auto r = runHubSixFour(base::Context::Background(), cli::IO{nullptr, &out, nullptr}.Normalize(), *cmd, env_);
    return {r, out.str()};
  }

  // A private file in the operator's inbox.
  std::string Inbox(const std::string& name, std::string_view bytes) {
    const auto p = inbox_ / name;
    // Mode 0600, set explicitly. The file goes straight into the inbox, so two calls with the same
    // name in one test refer to the same path.
    app::testing::writeFile(p, bytes, fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }
  std::string Out(const std::string& name) const { return (inbox_ / name).string(); }

  // `expiresIn` counts from kT0, not from env_.Now, so moving the clock shortens the remaining
  // lifetime. The default of 300 seconds is the longest that PrepareLifetimeWindow finds accepted.
  // `txid` picks the transaction: equal values mean the same transaction.
  sixfour::PrepareRequest Request(std::int64_t expiresIn = 300, std::uint8_t txid = 0x42) const {
    auto r = pair_.Request(txid);
    r.ExpiresAt = kT0 + expiresIn;
    return r;
  }
  std::string RequestFile(const sixfour::PrepareRequest& r, const std::string& name = "prepare-request.json") {
    return Inbox(name, *sixfour::Canonical(r));
  }
  // The request names no pair and no transaction; the phase learns those from the Prepare passed
  // with --prepare-file. `decidedAt` is the time that gets checked against the decision window.
  std::string DecisionFile(std::string_view decision, std::int64_t decidedAt, const std::string& name) {
    return Inbox(name, *sixfour::Canonical(sixfour::DecisionRequest{1, std::string(decision), "operator_ok", decidedAt}));
  }

  // Signs the Prepare of `r` through the phase and returns its token file.
  std::string SignedPrepare(const sixfour::PrepareRequest& r, const std::string& name = "prepare.token") {
    // The request file's name is derived from the token's name, so Prepares signed under different
    // names in one test do not overwrite each other's requests.
    auto run = Phase({"sign-prepare", "--pair-id", record_.PairID, "--claims-file", RequestFile(r, name + ".req"),
                      "--out-file", Out(name)});
    EXPECT_TRUE(run.result) << Err(run.result);
    return Out(name);
  }

  // The edge's vote on the Prepare in `preparePath`, signed as the edge would.
  std::string Vote(const std::string& preparePath, const std::string& name, std::int64_t preparedAt = kT0 + 10) {
    // Verifies the Prepare token under the hub's key hash to recover its claims and hash, builds
    // the vote on those, and signs it with the edge's identity. Another `preparedAt` therefore
    // yields a different, properly signed vote on the same Prepare.
    sixfour::PrepareClaims prepare;
    const auto token = app::testing::readTestFile(preparePath);
    auto hash = sixfour::VerifyReplayAndHash(token, sixfour::kDomainPrepare, record_.HubKeyHash, prepare);
    EXPECT_TRUE(hash);
    auto yes = sixfour::BuildPreparedYes(pair_.YesRequest(preparedAt), prepare, *hash, FromUnix(kT0 + 10));
    EXPECT_TRUE(yes) << Err(yes);
    auto signedYes = sixfour::SignWithHash(&*PairedNodes::Get().edgeIdentity, sixfour::kDomainPreparedYes, *yes);
    return Inbox(name, signedYes->Token);
  }

  // Lists file names directly inside the state directory, without descending into subdirectories
  // such as pairs.
  std::vector<std::string> Artifacts() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(stateDir())) {
      if (e.path().extension() == ".artifact") out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets two listings be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }

  // config_ and inbox_ refer to files of this copy, so they must be renewed whenever nodes_ is
  // replaced.
  std::unique_ptr<PairedNodes::Copy> nodes_;
  std::string config_;
  fs::path inbox_;
  // The pair as written to disk. Tests take the pair ID and the hub key hash from here, both for
  // arguments and for expected error texts.
  common::storedPairMetadata record_;
  hubSixFourEnvironment env_;
  sixfour::testing::Pair pair_;  // only its requests are used: the keys are the nodes'
};

// The output is the same JSON line with and without --json, and no --out-file is needed.
TEST_F(HubSixFourTest, ContextPrintsThePairWithoutOutFile) {
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"context"};
    if (json) args.push_back("--json");
    auto run = Phase(args);
    ASSERT_TRUE(run.result) << Err(run.result);
    // rfind with position 0 matches at the very start or not at all, so this is a prefix check.
    // The next check ties public_ipv4 to the closing brace and newline, making it the last member.
    EXPECT_EQ(run.out.rfind("{\"v\":1,\"role\":\"iran\",\"pair_binding\":{", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\"public_ipv4\":\"11.0.0.1\"}\n"), std::string::npos) << run.out;
  }
}

TEST_F(HubSixFourTest, PairSelection) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string want;
  };
  // Paths are taken when a case runs: every case gets fresh nodes.
  auto second = [&] { return pairsRoot() + "/second_pair_0001"; };
  // Without --pair-id the phase has to find exactly one candidate. An empty second directory
  // already makes the choice ambiguous, so candidates are counted before their contents matter.
  const std::vector<Case> cases = {
      {"two pairs", [&] { fs::create_directory(second()); }, {}, "hub app: multiple pairs are available; select --pair-id explicitly"},
      {"no pair", [&] { fs::remove_all(pairsRoot()); fs::create_directory(pairsRoot()); }, {},
       "hub app: no completed pair is available for 6to4"},
      {"pairs root missing", [&] { fs::remove_all(pairsRoot()); }, {}, "hub app: completed pair directory is unavailable"},
      {"a file named like a pair",
       [&] {
         // The recorded pair is removed first; otherwise the file would be a second candidate next
         // to a real one and the case would not isolate the wrong file type.
         fs::remove_all(pairsRoot());
         fs::create_directory(pairsRoot());
         app::testing::writeFile(second(), "x", fs::perms::owner_read);
       },
       {}, "hub app: pair candidate is not a real directory"},
      {"257 entries",
       [&] {
         // These 256 files plus the recorded pair's directory make 257 entries. Dot files count
         // too, so the bound applies to what is read from the directory, not to usable pairs.
         for (int i = 0; i < 256; ++i) app::testing::writeFile(pairsRoot() + "/.junk" + std::to_string(i), "", fs::perms::owner_read);
       },
       {}, "hub app: pair enumeration exceeded its bound; select --pair-id explicitly"},
      {"a pair directory that is a link",
       [&] {
         // The directory is moved away intact and linked back under its own name, so its contents
         // stay valid and the link is the sole reason for the refusal.
         const auto real = nodes_->dir / "elsewhere";
         fs::rename(pairsRoot() + "/" + record_.PairID, real);
         fs::create_directory_symlink(real, pairsRoot() + "/" + record_.PairID);
       },
       {"--pair-id", std::string(app::testing::kTestPairID)}, "is not a real directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases delete or rename parts of the pair store, so each starts from new nodes. `arrange`
    // must run after this, because its paths depend on nodes_.
    SetUp();
    c.arrange();
    std::vector<std::string> args = {"context"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Phase(args);
    ASSERT_FALSE(run.result);
    // A substring match, since the symlink case expects just the end of its message.
    EXPECT_NE(run.result.error().Message().find(c.want), std::string::npos) << run.result.error().Message();
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(HubSixFourTest, LoaderRefusals) {
  // The routed address must be a public one, by the same rule serve uses.
  for (std::string ip : {"10.0.0.5", "100.64.0.1", "192.0.2.7", "192.88.99.1"}) {
    // The addresses are, in order, from private, shared carrier, documentation and 6to4 relay
    // anycast space.
    SCOPED_TRACE(ip);
    env_.Source = fixedAddress(ip);
    auto run = Phase({"context"});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().Message(), "hub app: 6to4 requires the exact public IPv4 of the routed local address");
  }
  // Back to an accepted address, so the next refusal can come from the policy and not from the
  // address.
  env_.Source = fixedAddress("11.0.0.1");

  NodeConfigOptions changed;
  changed.forwarding = "[forwarding]\nmode = \"full_port\"\nprotected_tcp_ports = [22]\nfull_port_tcp_proxy = 15001\n"
                       "full_port_udp_proxy = 15002\n";
  // The new policy drops TCP port 443 and the UDP list, while the pair record keeps the old hash.
  // Phase still passes config_, so this has to rewrite that same file.
  nodes_->hub.WriteConfig(changed);
  auto run = Phase({"context"});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Message(), "hub app: active forwarding policy differs from the completed pair binding");
}

// Both key files are removed, and each phase must fail while loading the identity. A newly
// generated key would not match the hub key hash recorded for the pair, so the test also checks
// that no key file appears.
TEST_F(HubSixFourTest, AMissingNodeKeyIsNotCreated) {
  fs::remove(nodes_->hub.KeyFile());
  fs::remove(nodes_->hub.KeyFile().string() + ".pub");
  for (std::string phase : {"context", "recovery-decision"}) {
    SCOPED_TRACE(phase);
    std::vector<std::string> args = {phase};
    if (phase == "recovery-decision") args.insert(args.end(), {"--txid", pair_.Request().TXID});
    auto run = Phase(args);
    ASSERT_FALSE(run.result);
    EXPECT_NE(run.result.error().Message().find("hub app: load node identity"), std::string::npos)
        << run.result.error().Message();
    EXPECT_FALSE(fs::exists(nodes_->hub.KeyFile()));
  }
}

TEST_F(HubSixFourTest, PrepareLifetimeWindow) {
  // Both ends of the window are inclusive: 60 and 300 seconds are accepted, 59 and 301 refused.
  const std::vector<std::pair<std::int64_t, bool>> cases = {{59, false}, {60, true}, {300, true}, {301, false}};
  std::uint8_t txid = 0x50;
  for (const auto& [seconds, accepted] : cases) {
    SCOPED_TRACE(seconds);
    // Each case gets its own transaction, 0x51 to 0x54. With a shared one, a later request would
    // conflict with the Prepare already made durable for it.
    auto r = Request(seconds, ++txid);
    auto run = Phase({"sign-prepare", "--pair-id", record_.PairID, "--claims-file",
                      RequestFile(r, "req" + std::to_string(txid)), "--out-file", Out("p" + std::to_string(txid))});
    if (accepted) {
      EXPECT_TRUE(run.result) << Err(run.result);
    } else {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().Message(), "hub app: 6to4 Prepare lifetime is outside the current rollback window");
    }
  }
  // Two accepted cases times two files each gives 4; the refused cases must leave nothing behind.
  EXPECT_EQ(Artifacts().size(), 4u);  // a token and its claims for each accepted one
}

TEST_F(HubSixFourTest, SignPrepareReissuesItsDurableToken) {
  const auto request = RequestFile(Request());
  auto first = Phase({"sign-prepare", "--pair-id", record_.PairID, "--claims-file", request, "--out-file", Out("p1")});
  ASSERT_TRUE(first.result) << Err(first.result);
  // Later, with the clock moved on, the same request gives the same token.
  env_.Now = FromUnix(kT0 + 100);
  // Writes to p1 again, which already holds this very token. That is accepted, while the occupied
  // path further down, holding other bytes, is refused.
  auto again = Phase({"sign-prepare", "--pair-id", record_.PairID, "--claims-file", request, "--out-file", Out("p1")});
  ASSERT_TRUE(again.result) << Err(again.result);
  // The output includes the token's SHA-256, so equal output also means an equal token.
  EXPECT_EQ(first.out, again.out);
  EXPECT_EQ(first.out.find("6to4 prepare token stored privately: " + Out("p1") + "\nSHA-256: "), 0u) << first.out;

  // Still transaction 0x42, now with a different SSH port and protected list, so the request
  // clashes with the claims already stored for that transaction.
  auto changed = Request();
  changed.SSHPort = 2222;
  changed.ProtectedTCP = std::vector<std::uint16_t>{22, 443, 2222, 15001};
  auto conflict = Phase({"sign-prepare", "--pair-id", record_.PairID, "--claims-file", RequestFile(changed, "changed"),
                         "--out-file", Out("p2")});
  ASSERT_FALSE(conflict.result);
  EXPECT_EQ(conflict.result.error().Message(), "hub app: Prepare request conflicts with its durable transaction");

  // An occupied output path fails after the Prepare is durable; a free one
  // then gets the same token.
  Inbox("taken", "something else");
  auto taken = Phase({"sign-prepare", "--pair-id", record_.PairID, "--claims-file", request, "--out-file", Out("taken"), "--json"});
  ASSERT_FALSE(taken.result);
  EXPECT_EQ(taken.result.error().Message(), "hub app: persist exact 6to4 prepare token: app: private output path already exists");
  auto free = Phase({"sign-prepare", "--pair-id", record_.PairID, "--claims-file", request, "--out-file", Out("p3")});
  ASSERT_TRUE(free.result) << Err(free.result);
  // Compares the token files byte for byte: the failed write to the occupied path neither lost nor
  // replaced the durable token.
  EXPECT_EQ(app::testing::readTestFile(Out("p3")), app::testing::readTestFile(Out("p1")));
}

TEST_F(HubSixFourTest, AnAddressChangeBeforeSigningSignsNothing) {
  int calls = 0;
  env_.Source = [&calls] {
    const std::string ip = ++calls == 1 ? "11.0.0.1" : "11.0.0.2";
    return base::Result<transport::NetAddr>(transport::NetAddr::IP("udp", boost::asio::ip::make_address(ip), 1));
  };
  auto run = Phase({"sign-prepare", "--pair-id", record_.PairID, "--claims-file", RequestFile(Request()), "--out-file", Out("p")});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Message(), "hub app: routed public IPv4 changed after the 6to4 pair was loaded");
  // Neither a durable token nor an output file may exist, so the address check has to come before
  // the first write.
  EXPECT_TRUE(Artifacts().empty());
  EXPECT_FALSE(fs::exists(Out("p")));
}

TEST_F(HubSixFourTest, DecisionWindowAndTheEarlyAbort) {
  const auto prepare = SignedPrepare(Request());
  // A COMMIT needs a vote: the builder refuses it.
  auto commit = Phase({"sign-decision", "--pair-id", record_.PairID, "--prepare-file", prepare, "--claims-file",
                       DecisionFile("commit", kT0, "commit.req"), "--out-file", Out("d0")});
  ASSERT_FALSE(commit.result);

  // Dated 31 seconds before the phase clock and refused; the ABORT below, dated 30 seconds before
  // it, is accepted, so the limit is inclusive.
  auto late = Phase({"sign-decision", "--pair-id", record_.PairID, "--prepare-file", prepare, "--claims-file",
                     DecisionFile("abort", kT0 - 31, "late.req"), "--out-file", Out("d1")});
  ASSERT_FALSE(late.result);
  EXPECT_EQ(late.result.error().Message(), "hub app: 6to4 decision timestamp is outside its creation window");

  // The early ABORT is signed without the pair store.
  fs::remove_all(pairsRoot());
  // Works with no pair directory left, so the phase relies on the Prepare token and the phase
  // store alone for an ABORT without a vote.
  auto abort = Phase({"sign-decision", "--pair-id", record_.PairID, "--prepare-file", prepare, "--claims-file",
                      DecisionFile("abort", kT0 - 30, "abort.req"), "--out-file", Out("d2"), "--json"});
  ASSERT_TRUE(abort.result) << Err(abort.result);
  EXPECT_EQ(abort.out.rfind("{\"claims_sha256\":\"", 0), 0u) << abort.out;
  EXPECT_NE(abort.out.find("\"kind\":\"decision\""), std::string::npos);
}

TEST_F(HubSixFourTest, AVoteOtherThanTheDurableOneIsRefused) {
  const auto prepare = SignedPrepare(Request());
  const auto vote = Vote(prepare, "yes1");
  // This step makes yes1 the durable vote; the refusals below are measured against it.
  auto verified = Phase({"verify-prepared", "--pair-id", record_.PairID, "--prepare-file", prepare, "--token-file", vote,
                         "--out-file", Out("yes1.claims")});
  ASSERT_TRUE(verified.result) << Err(verified.result);
  EXPECT_EQ(verified.out, "Verified 6to4 prepared_yes claims stored privately: " + Out("yes1.claims") + "\n");

  // A genuine edge signature on the same Prepare, dated one second later than yes1. It would pass
  // on its own, so the refusal can come from the comparison with the stored vote.
  const auto other = Vote(prepare, "yes2", kT0 + 11);
  for (std::string phase : {"sign-decision", "verify-ack"}) {
    SCOPED_TRACE(phase);
    std::vector<std::string> args = {phase, "--pair-id", record_.PairID, "--prepare-file", prepare, "--prepared-file", other,
                                     "--out-file", Out(phase + ".out")};
    if (phase == "sign-decision") {
      args.insert(args.end(), {"--claims-file", DecisionFile("commit", kT0, "c.req" + phase)});
    } else {
      // The Prepare token stands in for both the decision and the ack. Neither is valid, yet the
      // expected error is about the vote, so the vote is compared before these files are judged.
      args.insert(args.end(), {"--decision-file", prepare, "--token-file", prepare});
    }
    auto run = Phase(args);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().Message(), "hub app: PreparedYes differs from the durable vote");
  }
}

TEST_F(HubSixFourTest, RecoveryDecisionNeedsADurablePrepare) {
  // The transaction ID is well formed but no Prepare was signed in this test, so the phase must
  // stop without printing or storing anything.
  auto run = Phase({"recovery-decision", "--txid", pair_.Request().TXID});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Message(), "hub app: durable 6to4 Prepare is missing");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Artifacts().empty());
}

// Options the grammar accepts for every phase must name what the phase works
// on, or be refused, never be silently ignored.
TEST_F(HubSixFourTest, GivenOptionsMustMatchWhatThePhaseWorksOn) {
  // Gives transaction 0x42 a durable Prepare, so the mismatches below are measured against a real
  // transaction.
  const auto prepare = SignedPrepare(Request());
  const std::string otherPair = "another_pair_01";
  const std::string otherTXID = pair_.Request(0x43).TXID;
  const auto abortReq = DecisionFile("abort", kT0, "abort.req");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each row changes one option to a well-formed value that names something else, or adds one the
  // phase does not read. In the verify-ack row the Prepare token fills the decision and ack slots,
  // so the pair check must come before those are verified.
  const std::vector<Case> cases = {
      {{"sign-decision", "--pair-id", otherPair, "--prepare-file", prepare, "--claims-file", abortReq, "--out-file", Out("x1")},
       "hub app: 6to4 --pair-id another_pair_01 does not match the Prepare's pair " + record_.PairID},
      {{"verify-ack", "--pair-id", otherPair, "--prepare-file", prepare, "--decision-file", prepare, "--token-file", prepare,
        "--out-file", Out("x2")},
       "hub app: 6to4 --pair-id another_pair_01 does not match the Prepare's pair " + record_.PairID},
      {{"recovery-decision", "--txid", pair_.Request().TXID, "--pair-id", otherPair},
       "hub app: 6to4 --pair-id another_pair_01 does not match the Prepare's pair " + record_.PairID},
      {{"sign-decision", "--pair-id", record_.PairID, "--txid", otherTXID, "--prepare-file", prepare, "--claims-file", abortReq,
        "--out-file", Out("x3")},
       "hub app: 6to4 --txid " + otherTXID + " does not match the Prepare's txid " + pair_.Request().TXID},
      {{"sign-prepare", "--pair-id", record_.PairID, "--txid", otherTXID, "--claims-file", RequestFile(Request(), "r2"),
        "--out-file", Out("x4")},
       "hub app: 6to4 --txid " + otherTXID + " does not match the request's txid " + pair_.Request().TXID},
      {{"context", "--hub-key-hash", std::string(64, 'b')},
       "hub app: 6to4 --hub-key-hash " + std::string(64, 'b') + " does not match this Hub's key hash " + record_.HubKeyHash},
      {{"context", "--out-file", Out("x5"), "--token-file", prepare}, "six-to-four context does not read --token-file"},
      {{"context", "--txid", otherTXID}, "six-to-four context does not read --txid"},
  };
  // SignedPrepare has already left artifacts, so the test compares listings before and after
  // instead of expecting an empty directory. It compares names, not contents.
  const auto before = Artifacts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto run = Phase(c.args);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().Message(), c.want);
  }
  EXPECT_EQ(Artifacts(), before);

  // A file the phase does not read is misuse: exit code 2 with the usage text.
  cli::StringWriter out, err;
  const std::vector<std::string> args = {"six-to-four", "verify-prepared", "--config", config_, "--pair-id", record_.PairID,
                                         "--prepare-file", prepare, "--token-file", prepare, "--claims-file", prepare,
                                         "--out-file", Out("x6")};
  // Goes through hub::Run instead of Phase, because the exit code and the error stream are
  // produced there. The prefix check that follows covers the error line; the text after it is not
  // compared.
  EXPECT_EQ(hub::Run(base::Context::Background(), args, nullptr, &out, &err), 2);
  EXPECT_EQ(err.str().rfind("Error: six-to-four verify-prepared does not read --claims-file\n", 0), 0u) << err.str();
}

}  // namespace
}  // namespace korvane::app::hub
