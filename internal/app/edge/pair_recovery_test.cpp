/*
 * Runs the edge commands in-process against a test hub and checks both ways back to a completed
 * pair. The fixture first makes a real join and keeps its output and files; a test then deletes or
 * alters some of them, runs a command, and compares the result with what was kept. Recovery joins
 * need a second listener on the same port, so recoveryBundle stops the first one before it starts
 * the other. The refusal tests go through tables of changes and restore the altered files after
 * each case, so that one case cannot influence the next.
 */
#include "internal/app/edge/pair_recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/common/role_config.hpp"
#include "internal/app/edge/pairing_hub_for_test.hpp"
#include "internal/app/edge/run.hpp"
#include "internal/cli/command.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::edge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// What one command run left behind: exit code, standard output and error output, kept apart so
// that error lines can be compared exactly.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// An edge that joined a pair with the in-process hub; the tests then lose
// parts of its state and bring it back.
class PairRecoveryTest : public testing::EdgePairFixture {
 protected:
  // Every test starts from a finished join. If that join fails, the ASSERT ends SetUp and the test
  // body does not run.
  void SetUp() override {
    EdgePairFixture::SetUp();
    ::unsetenv("KORVANE_LANG");
    config_ = writeConfig({});
    auto b = registered();
    auto joined = run({"pair", "join", "--config", config_, "--token-file", bundleFile(b), "--json"});
    ASSERT_EQ(joined.code, 0) << joined.err;
    joinOutput_ = nlohmann::json::parse(joined.out);
    pairID_ = joinOutput_["pair_id"];
    // Kept as bytes, so a test can require that recovery restores identical files and not merely
    // files that exist.
    for (const auto& f : files()) saved_[f] = readFile(f);
  }

  // Calls the command's entry point directly, so no process is started. With the default input the
  // command finds an empty stream, and a run without a token file cannot wait for a terminal.
  Outcome run(std::vector<std::string> args, std::string input = "") {
    cli::StringReader in(std::move(input));
    cli::StringWriter out, err;
    int code = edge::Run(base::Context::Background(), args, &in, &out, &err);
    return {code, out.str(), err.str()};
  }

  // The two certificate files, the pair state and the receipt. Deleting all four gives the state
  // recovery-join requires; pair recover still needs the last one.
  std::vector<std::string> files() const {
    return {creds_ + "/carrier.pem", creds_ + "/carrier-ca.pem", state_ + "/pending-pair.json",
            state_ + "/pair-recovery.json"};
  }
  // Replaces the first occurrence only. A text that is not found fails the test, but the ASSERT
  // returns just from this helper, so the caller goes on with the configuration unchanged.
  void editConfig(const std::string& from, const std::string& to) {
    std::string text = readFile(config_);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    writeFile(config_, text.replace(at, from.size(), to), 0644);
  }

  // A registered recovery bundle for the joined pair, with the hub's
  // listener serving recoveries of it.
  std::string recoveryBundle(std::vector<std::string> features = {"l3"}) {
    // The port has to be free before the recovery listener can bind to it, because the pair and
    // the configuration both name this endpoint.
    EXPECT_TRUE(stop());
    auto node = identity::Load(creds_ + "/node.key");
    EXPECT_TRUE(node);
    auto now = pairing::testing::WholeNow();
    // Uses the hub identity, carrier certificate, endpoint and policy of the fixture together with
    // the present node key hash. That is why the scope check accepts the bundle, and why node.key
    // must still exist when this is called.
    auto b = pairing::CreateRecoveryBundle(&hub_.id, pairID_, node->PublicHash(), endpoint_,
                                           pairing::testing::kTestCarrierName, features, disabledPolicy(),
                                           hub_.carrier, now, 5min);
    EXPECT_TRUE(b) << b.error().Message();
    // The bundle must be in the store that the listener uses, which restartOnTheSamePort sets to
    // the same store_.
    EXPECT_TRUE(store_->RegisterRecovery(now, b->Claims));
    pairing::ExchangeServer server;
    server.AllowedTokenID = b->Claims.Pair.TokenID;
    server.RecoveryPairID = pairID_;
    server.StopAfterSuccess = true;
    server.RequireSuccess = true;
    restartOnTheSamePort(server);
    recoveryTokenID_ = b->Claims.Pair.TokenID;
    const std::string path = bundles_ + "/recovery.kvr";
    // The added newline also exercises the trimming: without it the text would not decode as the
    // bundle that was encoded.
    writeFile(path, b->Encoded + "\n");
    return path;
  }
  // The fixture's listener again, on the port the pair and the
  // configuration name, serving recoveries only.
  void restartOnTheSamePort(pairing::ExchangeServer server) {
    server.Store = &*store_;
    server.HubIdentity = &hub_.id;
    server.Issue = issueFunc();
    std::promise<void> ready;
    // Signals that the listener is ready. The wait at the end uses this signal, so a test does not
    // connect too early.
    server.Ready = [&ready](const std::string&) -> base::Result<void> {
      ready.set_value();
      return {};
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    server_ = server;
    // The context is copied into the task, because the task runs on after this function has
    // returned. The future must be stored: one from std::async waits in its destructor, so
    // dropping it here would block until the server ended.
    served_ = std::async(std::launch::async, [this, ctx = ctx] { return server_.ListenAndServe(ctx, endpoint_); });
    ASSERT_EQ(ready.get_future().wait_for(20s), std::future_status::ready) << "the port was taken meanwhile";
  }

  // Builds the arguments an operator would give, with the three hashes taken from the output of
  // the first join. An empty token leaves out --token-file, and an empty feature list leaves out
  // --feature. Positions matter: the hub CA hash is at index 11, where a refusal case replaces it,
  // so new arguments belong after it.
  std::vector<std::string> recoveryJoin(const std::string& token, std::vector<std::string> features = {"l3"}) {
    std::vector<std::string> args = {"pair", "recovery-join", "--config", config_, "--out-file", dir_ + "/unused",
                                     "--hub-key-hash", joinOutput_["hub_key_hash"],
                                     "--policy-hash", joinOutput_["forwarding_policy_hash"],
                                     "--hub-ca-hash", joinOutput_["hub_carrier_certificate_hash"], "--timeout", "20s"};
    if (!token.empty()) args.insert(args.end(), {"--token-file", token});
    for (const auto& f : features) args.insert(args.end(), {"--feature", f});
    return args;
  }

  std::string config_;
  nlohmann::json joinOutput_;
  std::string pairID_;
  // Set by recoveryBundle and empty before that; the tests use it to ask the store about the
  // token.
  std::string recoveryTokenID_;
  // Contents by path as they were right after the join, receipt included.
  std::map<std::string, std::string> saved_;
};

// Only the receipt is left, so everything the command writes must come from it and from the
// unchanged node key and configuration.
TEST_F(PairRecoveryTest, RecoverCommitsTheReceiptAgainAndAgain) {
  fs::remove(creds_ + "/carrier.pem");
  fs::remove(creds_ + "/carrier-ca.pem");
  fs::remove(state_ + "/pending-pair.json");
  auto o = run({"pair", "recover", "--config", config_, "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, R"({"pair_id":")" + pairID_ + R"(","recovered":true})" "\n");
  for (const auto& f : files()) EXPECT_EQ(readFile(f), saved_[f]) << f;
  EXPECT_EQ(testing::modeOf(state_ + "/pending-pair.json"), 0600u);

  // The second run finds the output files already in place and must succeed all the same, this
  // time with the plain text output.
  o = run({"pair", "recover", "--config", config_});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Pair recovery material was verified and committed.\nPair ID: " + pairID_ + "\n");
  // The receipt must survive a successful recovery, or the command could not be repeated.
  EXPECT_TRUE(fs::exists(state_ + "/pair-recovery.json"));
}

// Each case spoils one thing the receipt is checked against, and the command must stop before its
// first write.
TEST_F(PairRecoveryTest, RecoverRefusalsWriteNothing) {
  const std::string key = creds_ + "/node.key";
  const std::string keyBytes = readFile(key);
  const std::string receipt = readFile(state_ + "/pair-recovery.json");
  const std::string configText = readFile(config_);
  auto version4 = nlohmann::json::parse(receipt);
  // Only the inner version changes. The receipt's own version stays right, so this case reaches
  // the second half of the version check, which reports the same error.
  version4["pending"]["version"] = 4;
  // The changes are lambdas that run inside the loop, not while the table is built. The edited
  // path texts stop before the closing quote, so the quote already in the file ends the new value.
  // err holds just the start of the message, since some messages go on with details of the cause.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string err;
  } cases[] = {
      {"no receipt", [&] { fs::remove(state_ + "/pair-recovery.json"); },
       "edge app: read private pair recovery receipt: "},
      {"pair state version 4", [&] { writeFile(state_ + "/pair-recovery.json", version4.dump()); },
       "edge app: pair recovery receipt version is invalid"},
      {"another node key",
       [&] {
         fs::remove(key);
         ASSERT_TRUE(identity::Generate(key, key + ".pub"));
       },
       "edge app: pair recovery Edge key hash differs from this node"},
      {"the carrier address changed", [&] { editConfig(endpoint_, "127.0.0.1:1"); },
       "edge app: pair recovery carrier endpoint differs from config"},
      // The certificate files must never land on the node key or on each other.
      {"certificate path is the node key",
       [&] { editConfig("certificate_file = \"" + creds_ + "/carrier.pem", "certificate_file = \"" + key); },
       "app: automatic paired TLS certificate/CA paths must not replace the node private key"},
      {"CA path is the node key", [&] { editConfig("ca_file = \"" + creds_ + "/carrier-ca.pem", "ca_file = \"" + key); },
       "app: automatic paired TLS certificate/CA paths must not replace the node private key"},
      {"certificate path is the CA path",
       [&] { editConfig("ca_file = \"" + creds_ + "/carrier-ca.pem", "ca_file = \"" + creds_ + "/carrier.pem"); },
       "app: automatic Edge TLS certificate_file and ca_file must be distinct"},
  };
  for (const auto& c : cases) {
    // The outputs are removed before each case, so any of them found afterwards must have been
    // written by the refused command.
    fs::remove(creds_ + "/carrier.pem");
    fs::remove(creds_ + "/carrier-ca.pem");
    fs::remove(state_ + "/pending-pair.json");
    c.change();
    // Read after the change, because one case puts a new key in place. The command must leave
    // alone whichever key it finds, above all where a certificate path points at it.
    const std::string keyNow = readFile(key);
    auto o = run({"pair", "recover", "--config", config_});
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_TRUE(o.err.starts_with("Error: " + c.err)) << c.name << ": " << o.err;
    EXPECT_EQ(readFile(key), keyNow) << c.name;
    EXPECT_FALSE(fs::exists(creds_ + "/carrier.pem")) << c.name;
    EXPECT_FALSE(fs::exists(creds_ + "/carrier-ca.pem")) << c.name;
    EXPECT_FALSE(fs::exists(state_ + "/pending-pair.json")) << c.name;
    // Configuration, receipt and key are all written back, whichever of them the case touched.
    writeFile(config_, configText, 0644);
    writeFile(state_ + "/pair-recovery.json", receipt);
    writeFile(key, keyBytes);
  }
  // With everything restored the same command succeeds, so the refusals above were due to the
  // changes and not to a broken setup.
  auto o = run({"pair", "recover", "--config", config_});
  EXPECT_EQ(o.code, 0) << o.err;
}

// The edge has lost the receipt too, so only the exchange with the hub can bring the pair back.
TEST_F(PairRecoveryTest, RecoveryJoinRejoinsTheSamePairWithTheSameKey) {
  const std::string keyBytes = readFile(creds_ + "/node.key");
  const std::string token = recoveryBundle();
  // The receipt has to go as well: if it or the pair state were left, recovery-join would refuse
  // and point to pair recover.
  for (const auto& f : files()) fs::remove(f);
  auto args = recoveryJoin(token);
  args.push_back("--json");
  auto o = run(args);
  ASSERT_EQ(o.code, 0) << o.err;
  auto out = nlohmann::json::parse(o.out);
  EXPECT_EQ(out["joined"], true);
  // The pair ID and the edge key hash must equal those of the first join, which tells a rejoin
  // from a new pair.
  EXPECT_EQ(out["pair_id"], pairID_);
  EXPECT_EQ(out["edge_key_hash"], joinOutput_["edge_key_hash"]);
  EXPECT_EQ(readFile(creds_ + "/node.key"), keyBytes);
  // A successful join uses up the bundle: its file is gone, and the store no longer counts
  // attempts for the token, where the refusal test sees a number above zero.
  EXPECT_FALSE(fs::exists(token));
  EXPECT_EQ(attemptsLeft(recoveryTokenID_), -1);
  // The hub's carrier certificate is the same as in the first join, so the CA file must come back
  // byte for byte.
  EXPECT_EQ(readFile(creds_ + "/carrier-ca.pem"), saved_[creds_ + "/carrier-ca.pem"]);
  auto pending = nlohmann::json::parse(readFile(state_ + "/pending-pair.json"));
  EXPECT_EQ(pending["pair_id"], pairID_);
  EXPECT_TRUE(fs::exists(state_ + "/pair-recovery.json"));
  EXPECT_TRUE(stop());
}

// The common rule of the table is that a refusal costs nothing: the token keeps its attempts, the
// bundle file stays and no certificate is written.
TEST_F(PairRecoveryTest, RecoveryJoinRefusals) {
  const std::string token = recoveryBundle();
  for (const auto& f : files()) fs::remove(f);
  const std::string key = creds_ + "/node.key";
  const std::string keyBytes = readFile(key);
  // An ordinary pair bundle, used to show that recovery-join does not accept one in place of a
  // recovery bundle.
  auto plain = registered();
  const std::string configText = readFile(config_);
  std::string big = bundles_ + "/big.kvr";
  // One byte over the limit of 32768. The file reader refuses it before the missing prefix could
  // be noticed, hence the different start of the expected error.
  writeFile(big, std::string(32769, 'A'));

  // The cases follow roughly the order of the checks in the command. Those that pass an empty
  // token expect a refusal before any bundle is read. The arguments are computed while the table
  // is built, so a change that runs later cannot alter them.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> args;
    std::string err;  // the start of the error line
  } cases[] = {
      {"no node key", [&] { fs::remove(key); }, recoveryJoin(token),
       "edge app: recovery requires the existing Edge identity: "},
      {"node.pair_id set", [&] { editConfig("node_key_file", "pair_id = \"somepair1\"\nnode_key_file"); },
       recoveryJoin(token), "edge app: recovery join is restricted to an unfinished pair"},
      {"a pair state exists", [&] { writeFile(state_ + "/pending-pair.json", "{}"); }, recoveryJoin(""),
       "edge app: recovery receipt or completed output already exists; use pair recover"},
      {"a dangling link in place of the receipt",
       [&] { fs::create_symlink(dir_ + "/nowhere", state_ + "/pair-recovery.json"); }, recoveryJoin(""),
       "edge app: recovery receipt or completed output already exists; use pair recover"},
      {"a pair bundle", [&] { writeFile(bundles_ + "/plain.kvp", plain.Encoded + "\n"); },
       recoveryJoin(bundles_ + "/plain.kvp"),
       "edge app: verify recovery bundle: pair recovery bundle prefix or size is invalid"},
      {"a bundle file over the limit", [] {}, recoveryJoin(big), "app: "},
      {"one feature more", [] {}, recoveryJoin(token, {"l3", "tcp_forward"}),
       "edge app: recovery differs from the original approved pair scope"},
      {"no feature for a pair that has one", [] {}, recoveryJoin(token, {}),
       "edge app: recovery differs from the original approved pair scope"},
      {"another hub CA hash",
       [] {}, [&] {
         auto a = recoveryJoin(token);
         // Well formed but wrong, so the refusal comes from the comparison with the bundle and not
         // from the argument's form.
         a[11] = std::string(64, 'a');
         return a;
       }(),
       "edge app: recovery differs from the original approved pair scope"},
      {"another configured endpoint", [&] { editConfig(endpoint_, "127.0.0.1:1"); }, recoveryJoin(token),
       "edge app: recovery endpoint differs from original config"},
  };
  // The starting count is read from the store and not written as a number. It must be above zero,
  // or an unchanged count would not show that the token is still usable.
  const auto attempts = attemptsLeft(recoveryTokenID_);
  ASSERT_GT(attempts, 0);
  for (const auto& c : cases) {
    c.change();
    auto o = run(c.args);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_TRUE(o.err.starts_with("Error: " + c.err)) << c.name << ": " << o.err;
    if (c.name == "no node key") {
      EXPECT_FALSE(fs::exists(key)) << "no key is created";
    }
    // The count would change if a case got as far as the exchange with the hub, so this guards the
    // order of checks in runPairRecoveryJoin.
    EXPECT_EQ(attemptsLeft(recoveryTokenID_), attempts) << c.name << ": the token is unspent";
    EXPECT_TRUE(fs::exists(token)) << c.name;
    EXPECT_FALSE(fs::exists(creds_ + "/carrier.pem")) << c.name;
    writeFile(config_, configText, 0644);
    // This also removes the dangling link of one case, since fs::remove deletes a link itself and
    // not its target.
    for (const auto& f : files()) fs::remove(f);
    if (!fs::exists(key)) writeFile(key, keyBytes);
  }

  // A second recovery-join while one holds the lock.
  auto held = transactionlock::Acquire(state_ + "/pair-recovery-join.lock");
  // Taken within the same process under the path the command builds. Configuration and key are
  // restored by now, so the command gets past loading them and fails on the lock, whose error is
  // passed on without a prefix.
  ASSERT_TRUE(held);
  auto o = run(recoveryJoin(token));
  EXPECT_EQ(o.err, "Error: mutation transaction is already active\n");
}

// A pair without any scope could never be recovered if --feature were
// required: without --feature the command is taken, and the scope check
// decides (it passes only for a pair whose scope is empty).
TEST_F(PairRecoveryTest, RecoveryJoinWithoutFeatureMatchesOnlyAnEmptyScope) {
  // Parsing alone is tested here; the named bundle file does not exist and is not needed.
  auto parsed = cli::Parse("edge", recoveryJoin(dir_ + "/r.kvr", {}));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_TRUE(parsed->Features.empty());

  auto cfg = common::LoadRoleConfig(config_, "edge");
  ASSERT_TRUE(cfg);
  auto node = identity::Load(creds_ + "/node.key");
  ASSERT_TRUE(node);
  // Filled by hand with just the fields the scope check compares, so neither a signed bundle nor a
  // listener is needed.
  pairing::RecoveryClaims claims;
  claims.EdgeKeyHash = node->PublicHash();
  claims.Pair.HubKeyHash = parsed->HubKeyHash;
  claims.Pair.ForwardingPolicyHash = parsed->PolicyHash;
  claims.Pair.HubCarrierCertificateHash = parsed->HubCAHash;
  claims.Pair.IranEndpoint = endpoint_;
  claims.Pair.CarrierServerName = std::string(pairing::testing::kTestCarrierName);
  EXPECT_TRUE(validateRecoveryJoinScope(&*node, cfg->Config, claims, *parsed));
  // Nothing else differs from the accepted claims, so the refusal can only come from the feature
  // comparison: one feature in the bundle against none on the command line.
  claims.Pair.Features = {"l3"};
  auto refused = validateRecoveryJoinScope(&*node, cfg->Config, claims, *parsed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "edge app: recovery differs from the original approved pair scope");
}

}  // namespace
}  // namespace korvane::app::edge
