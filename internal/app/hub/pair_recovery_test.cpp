/*
 * Drives the recovery commands against a hub that already holds one completed pair, and checks
 * output text, exit codes, token files and the stored pair record. The fixture builds that pair by
 * calling the issue step directly, and each test starts from a fresh one. Most tests go through
 * run as a user would; the last one loads the hub state itself and calls the recovery issue step
 * without a listener. Refusals are matched on their exact error text, so rewording a message in
 * the hub code breaks these tests.
 */
#include "internal/app/hub/pair_recovery.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/hub/pair_commands.hpp"
#include "internal/app/hub/pair_config_for_test.hpp"
#include "internal/app/hub/pair_store.hpp"
#include "internal/app/hub/run.hpp"
#include "internal/base/files_for_test.hpp"
#include "internal/base/tools_for_test.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/token_store.hpp"

namespace korvane::app::hub {
namespace {

namespace fs = std::filesystem;
using base::testing::readFile;
using namespace std::chrono_literals;
using testing::PairConfig;

using testing::InterruptAfterWrite;
using testing::run;

// Replaces the whole file. The stream is a temporary that closes at the end of the statement, so a
// read on the next line sees the full text. A failed open or write is not reported.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A hub with one completed pair (made by pair create and the issue step) on a
// carrier port nobody listens on.
class PairRecoveryTest : public ::testing::Test {
 protected:
  // The config is built from the port, so port has to stay declared ahead of config: members are
  // initialised in declaration order, whatever order is written here.
  PairRecoveryTest()
      : port(std::to_string(korvane::testing::freePort(boost::asio::ip::tcp::v4()))),
        config("127.0.0.1:" + port) {}

  void SetUp() override {
    ::unsetenv("KORVANE_LANG");
    // Sets up the pair in order: create a plain pairing token, look up its record, then hand that
    // record and the edge key to the issue step. The JSON output is what supplies the token ID.
    auto o = run({"pair", "create", "--config", config.Path(), "--endpoint", "127.0.0.1:" + port, "--out-file",
                  config.Out("pair.kvp"), "--json"});
    ASSERT_EQ(o.code, 0) << o.err;
    auto record = store().LookupByTokenID(nlohmann::json::parse(o.out)["token_id"].get<std::string>(),
                                          std::chrono::system_clock::now());
    ASSERT_TRUE(record);
    auto hub = common::LoadOrCreateIdentity(config.Creds() + "/node.key");
    ASSERT_TRUE(hub);
    // Calling the issue step directly admits the edge without a listener or a network exchange. It
    // yields the pair ID that pairFile and the command helpers depend on, so they are of no use
    // before this point.
    auto issued = pairIssueStep(*hub, config.State())(base::Context::Background(), *record,
                                                                            edge.Public());
    ASSERT_TRUE(issued) << issued.error().Message();
    pairID = issued->PairID;
    // Byte-for-byte snapshot of the stored record; later tests compare against it to show that
    // recovery left pair.json alone.
    pairRecord = readFile(pairFile());
    // As if the edge had spent it: only recovery tokens are counted below.
    ASSERT_TRUE(store().Revoke(base::Context::Background(), record->TokenID));
  }

  // Opens the store anew on each call, so a lookup reads the same directory the commands have just
  // written to.
  pairing::Store store() { return *pairing::Store::NewStore(pairingTokenStoreRoot(config.State())); }
  std::string pairFile() const { return common::HubPairsRoot(config.State()) + "/" + pairID + "/pair.json"; }
  // The pair ID sits at index 5 of this list, and one test overwrites that element by index.
  // Adding an argument in front of it would break that test.
  std::vector<std::string> create(const std::string& out) {
    return {"pair", "recovery-create", "--config", config.Path(), "--pair-id", pairID, "--out-file", out};
  }
  std::vector<std::string> listen(const std::string& tokenID, const std::string& address) {
    return {"pair", "recovery-listen", "--config", config.Path(), "--pair-id", pairID,
            "--token-id", tokenID, "--listen", address, "--timeout", "1m"};
  }
  // A registered recovery token.
  std::string recoveryToken() {
    // A new name for each bundle (r1.kvr, then r2.kvr), because an output path that already exists
    // is refused.
    const std::string out = config.Out("r" + std::to_string(++bundles) + ".kvr");
    auto o = run(create(out));
    EXPECT_EQ(o.code, 0) << o.err;
    // The output is parsed only after success, since parsing something that is not JSON would
    // throw. ASSERT cannot be used here because the function returns a value.
    return o.code == 0 ? nlohmann::json::parse(o.out)["token_id"].get<std::string>() : "";
  }
  int tokenRecords() {
    int n = 0;
    std::error_code ec;
    // With the error code overload, a token directory that does not exist gives an empty walk and
    // a count of 0 instead of an exception.
    for (const auto& e : fs::recursive_directory_iterator(pairingTokenStoreRoot(config.State()), ec)) {
      n += e.path().extension() == ".json";
    }
    return n;
  }
  // Replaces the first match only. A missing match is a test failure, so a case cannot pass by
  // leaving the configuration unchanged, but ASSERT leaves just this helper and the calling test
  // runs on.
  void editConfig(const std::string& from, const std::string& to) {
    std::string text = readFile(config.Path());
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    writeText(config.Path(), text.replace(at, from.size(), to));
  }

  std::string port;
  PairConfig config;
  // A fixed seed gives the same edge key on each run. The issue step test uses a seed of eights
  // for a key that must differ.
  identity::NodeIdentity edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, 7));
  std::string pairID;
  std::string pairRecord;
  int bundles = 0;
};

TEST_F(PairRecoveryTest, CreatePrintsJSONAlwaysAndRegistersATokenScopedToThePair) {
  const std::string out = config.Out("recovery.kvr");
  const std::string carrier = readFile(config.Creds() + "/carrier.pem");
  auto o = run(create(out));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::smatch m;
  // The pattern fixes the key order and the single trailing newline as well as the values. The
  // matches point into o.out, so they must be read before o is assigned again further down.
  ASSERT_TRUE(std::regex_match(
      o.out, m, std::regex(R"re(\{"expires_at":"[0-9T:-]+Z","token_file":"([^"]+)","token_id":"([A-Za-z0-9_-]+)"\}\n)re")))
      << o.out;
  EXPECT_EQ(m[1], out);
  EXPECT_EQ(base::testing::modeOf(out), 0600u);
  const std::string bundle = readFile(out);
  EXPECT_TRUE(bundle.starts_with("KVR1.")) << bundle;
  // The first newline must also be the last byte: "KVR1.x\n" has size 7 and its newline at 6.
  EXPECT_EQ(bundle.find('\n'), bundle.size() - 1);

  auto record = store().LookupByTokenID(m[2].str(), std::chrono::system_clock::now());
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->Purpose, "recover_existing_pair");
  EXPECT_EQ(record->ExistingPairID, pairID);
  EXPECT_EQ(record->ExpectedEdgeKeyHash, edge.PublicHash());
  EXPECT_EQ(record->IranEndpoint, "127.0.0.1:" + port);
  // Recovery reads the pair and the carrier material; it writes neither.
  EXPECT_EQ(readFile(pairFile()), pairRecord);
  EXPECT_EQ(readFile(config.Creds() + "/carrier.pem"), carrier);

  // --json changes nothing.
  auto again = create(config.Out("again.kvr"));
  again.push_back("--json");
  o = run(again);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("{\"expires_at\":")) << o.out;
}

TEST_F(PairRecoveryTest, CreateRefusesAPairTheConfigurationNoLongerDescribesBeforeAnyTokenExists) {
  const std::string creds = config.Creds();
  const std::string caPEM = readFile(creds + "/carrier-ca.pem");
  auto hub = identity::Load(creds + "/node.key");
  ASSERT_TRUE(hub);
  // Made with the same node key and server name as the hub's own certificate, so a refusal must
  // come from the certificate itself and not from a key or name mismatch.
  auto other = pairing::CreateHubCarrierCertificateForServerName(&*hub, "carrier.example",
                                                                 std::chrono::system_clock::now() - 1h);
  ASSERT_TRUE(other);
  const std::string otherPEM = *pairing::CertificatePEM({other->der});
  // The text ends with [health] because it replaces that header; the new map is thereby inserted
  // just before the section.
  const std::string udpMap =
      "[[forwarding.maps]]\nname = \"dns\"\nnetwork = \"udp\"\nlisten = \"127.0.0.1:18053\"\n"
      "target_host = \"127.0.0.1\"\ntarget_port = 53\n[health]";
  // One change to the hub per case, with the exact error it must cause. The changes run later,
  // inside the loop, and not while the table is built.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string err;
  } cases[] = {
      {"a UDP map added", [&] { editConfig("[health]", udpMap); },
       "hub app: recovery pair scope differs from configured forwarding"},
      {"a map target changed", [&] { editConfig("target_port = 80", "target_port = 81"); },
       "hub app: recovery policy differs from admitted pair"},
      {"the carrier port moved", [&] { editConfig("127.0.0.1:" + port + "\"", "127.0.0.1:1\""); },
       "hub app: recovery carrier endpoint differs from admitted pair"},
      {"the server name changed", [&] { editConfig("\"carrier.example\"", "\"other.example\""); },
       "hub app: recovery carrier endpoint differs from admitted pair"},
      {"the CA file deleted", [&] { fs::remove(creds + "/carrier-ca.pem"); },
       "hub app: recovery requires the existing Hub carrier CA"},
      {"another certificate in the certificate file", [&] { writeText(creds + "/carrier.pem", otherPEM); },
       "hub app: recovery Hub carrier material differs"},
      {"another certificate in both files",
       [&] {
         // With both files replaced they agree with each other, so this case gets past the
         // comparison that stops the previous one and fails against the admitted pair instead.
         writeText(creds + "/carrier.pem", otherPEM);
         writeText(creds + "/carrier-ca.pem", otherPEM);
       },
       "hub app: recovery Hub CA differs from admitted pair"},
  };
  const std::string configText = readFile(config.Path());
  for (const auto& c : cases) {
    c.change();
    auto o = run(create(config.Out("recovery.kvr")));
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.err, "Error: " + c.err + "\n") << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    // The fixture revoked its own pairing token, so a count above 0 would mean the refused command
    // had left a token behind.
    EXPECT_EQ(tokenRecords(), 0) << c.name;
    EXPECT_FALSE(fs::exists(config.Out("recovery.kvr"))) << c.name;
    // Everything is put back after each case so that changes do not add up. The CA text serves for
    // both files because they hold the same certificate. The deleted CA file is created anew with
    // default permissions, which is why its mode is set again afterwards.
    writeText(config.Path(), configText);
    writeText(creds + "/carrier.pem", caPEM);
    writeText(creds + "/carrier-ca.pem", caPEM);
    ::chmod((creds + "/carrier-ca.pem").c_str(), 0600);
  }

  // Only the host of the endpoint changed: still the same pair.
  editConfig("127.0.0.1:" + port + "\"", "192.0.2.1:" + port + "\"");
  auto o = run(create(config.Out("recovery.kvr")));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(tokenRecords(), 1);
}

TEST_F(PairRecoveryTest, AnUnknownPairABusyPairStateAndAnUnwritableBundleLeaveNoToken) {
  auto unknown = create(config.Out("recovery.kvr"));
  unknown[5] = "NoSuchPair_01";
  auto o = run(unknown);
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
  EXPECT_EQ(tokenRecords(), 0);

  {
    // Held for this block only; the create after it needs the lock to be free again.
    auto held = acquirePairStateLock(config.State());
    ASSERT_TRUE(held);
    o = run(create(config.Out("recovery.kvr")));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Error: hub app: recovery pair state is busy: mutation transaction is already active\n");
    // This token ID was never issued, yet the error is still the busy one: the lock is tried
    // before the token is looked up.
    o = run(listen("abcdefgh", "127.0.0.1:" + port));
    EXPECT_EQ(o.err, "Error: hub app: recovery pair state is busy: mutation transaction is already active\n");
  }

  // The bundle file exists already: the new token is withdrawn again.
  writeText(config.Out("taken.kvr"), "mine\n");
  o = run(create(config.Out("taken.kvr")));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: app: private output path already exists\n");
  EXPECT_EQ(readFile(config.Out("taken.kvr")), "mine\n");
  EXPECT_EQ(tokenRecords(), 0);
}

TEST_F(PairRecoveryTest, ListenChecksPortAndTokenThenAnnouncesAndFailsWithoutAnExchange) {
  const std::string tokenID = recoveryToken();
  // The token is valid here, so the port is the sole reason for refusal. The same token is used
  // again below, which shows that a refused listen does not spend it.
  auto o = run(listen(tokenID, "127.0.0.1:1"));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: hub app: recovery listener port differs from admitted endpoint\n");

  // A plain pairing token is not a recovery of this pair.
  auto plain = run({"pair", "create", "--config", config.Path(), "--endpoint", "127.0.0.1:" + port, "--out-file",
                    config.Out("plain.kvp"), "--json"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // This token exists in the store, so it passes the lookup and is refused for not belonging to a
  // recovery of the pair. The unknown ID that follows fails at the lookup itself, with a different
  // message.
  o = run(listen(nlohmann::json::parse(plain.out)["token_id"], "127.0.0.1:" + port));
  EXPECT_EQ(o.err, "Error: hub app: recovery token differs from existing admitted pair\n");
  o = run(listen("never_issued", "127.0.0.1:" + port));
  EXPECT_EQ(o.err, "Error: pair token is invalid, expired, or already used\n");

  // Another host on the pair's port is fine; the Ready line is JSON either
  // way, and an end without an exchange is a failure.
  for (bool json : {false, true}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The writer is given the cancel function so that the listener can end once its Ready line is
    // out, instead of waiting for the one minute timeout.
    InterruptAfterWrite out(cancel);
    auto args = listen(tokenID, "127.0.0.2:" + port);
    if (json) args.push_back("--json");
    o = run(args, ctx, &out);
    EXPECT_EQ(out.text, R"({"address":"127.0.0.2:)" + port + R"(","listening":true})" "\n");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Error: pair recovery listener ended without a completed exchange\n");
  }
  // Two listens that ended without an exchange leave the token usable, so the operator can simply
  // listen again. The lock taken next shows that both runs released theirs.
  EXPECT_TRUE(store().LookupByTokenID(tokenID, std::chrono::system_clock::now()));
  EXPECT_TRUE(acquirePairStateLock(config.State()));
}

TEST_F(PairRecoveryTest, TheIssueStepReissuesForTheRecordedEdgeKeyOnly) {
  const std::string tokenID = recoveryToken();
  auto record = store().LookupByTokenID(tokenID, std::chrono::system_clock::now());
  ASSERT_TRUE(record);
  cli::Command cmd;
  cmd.ConfigPath = config.Path();
  cmd.PairID = pairID;
  auto state = loadRecoveryHub(cmd);
  ASSERT_TRUE(state) << state.error().Message();
  // Has to run before the issue step is built: it fills in the record, the CA and the policy, and
  // the step receives the state by value as it is at that moment.
  ASSERT_TRUE(loadPair(*state, pairID));
  const auto issue = recoveryIssueStep(*state);

  auto other = *identity::NodeIdentity::FromSeed(base::Bytes(32, 8));
  // The record is valid here and only the key is wrong; the next call has the right key and a
  // record without its purpose. Each refusal therefore has one possible cause.
  auto refused = issue(base::Context::Background(), *record, other.Public());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "hub app: recovery Edge key differs from existing pair");
  auto plain = *record;
  plain.Purpose.clear();
  refused = issue(base::Context::Background(), plain, edge.Public());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "hub app: recovery token differs from existing admitted pair");

  auto result = issue(base::Context::Background(), *record, edge.Public());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->PairID, pairID);
  EXPECT_EQ(result->EdgeKeyHash, edge.PublicHash());
  EXPECT_EQ(result->HubKeyHash, state->Node.PublicHash());
  EXPECT_EQ(result->Features, std::vector<std::string>{"tcp_forward"});
  // The certificate is carried as base64url text and must be decoded to DER before it can be
  // checked against the CA, the edge key and the pair ID.
  auto edgeDER = base::DecodeBase64URL(result->EdgeCarrierCertificate);
  ASSERT_TRUE(edgeDER);
  EXPECT_TRUE(pairing::ValidateEdgeCarrierCertificate(*edgeDER, state->HubCarrierCA, edge.Public(), pairID,
                                                      std::chrono::system_clock::now()));
  EXPECT_EQ(readFile(pairFile()), pairRecord);
  // The edge serves under this pair again: it is its newest now, after any
  // pair the hub made since.
  auto pair = common::readHubPair(common::HubPairsRoot(config.State()), pairID, state->Node.PublicHash());
  ASSERT_TRUE(pair && pair->Ledger);
  // One pair made and one successful reissue give 2, so the two refused calls above took no place
  // in the sequence.
  EXPECT_EQ(pair->Ledger->Sequence, 2u);

  // The carrier files are judged as they are when the edge arrives.
  fs::remove(config.Creds() + "/carrier-ca.pem");
  // The same issue function that succeeded above now refuses, so the CA file is read on each call
  // and not remembered from loading. This stays last because the file is not restored.
  refused = issue(base::Context::Background(), *record, edge.Public());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "hub app: recovery requires the existing Hub carrier CA");
}

}  // namespace
}  // namespace korvane::app::hub
