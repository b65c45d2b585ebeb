/*
 * Drives the edge's pair commands against a hub in the same process and checks the files, the
 * printed text and the error messages they leave behind. A typical test has the hub register a
 * bundle, stores it as a private file, writes a configuration and calls join(), whose output lands
 * in out_. Later tests take a finished join as their starting point, damage one thing in the
 * stored state or certificates, and read it back. The token file removal and the certificate
 * preparation are also called directly, without an exchange. Paths, keys and the hub's view of a
 * token come from the shared fixture.
 */
#include "internal/app/edge/pair_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/edge/carrier_material.hpp"
#include "internal/app/edge/pair_state.hpp"
#include "internal/app/edge/pairing_hub_for_test.hpp"
#include "internal/base/json.hpp"
#include "internal/pairing/certificates.hpp"

namespace korvane::app::edge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pairing::testing::kTestCarrierName;

using testing::modeOf;
using testing::readFile;
using testing::writeFile;

// An edge with its configuration under the fixture's directory, paired
// against the in-process hub listener.
class PairCommandTest : public testing::EdgePairFixture {
 protected:
  // Builds the parsed command by hand, so no argument parsing is involved. An empty tokenFile
  // makes the join read the bundle from its input instead, and the ten seconds bound a join that
  // would otherwise hang the test.
  cli::Command joinCommand(const std::string& configPath, const std::string& tokenFile, bool json = false) {
    cli::Command cmd;
    cmd.Name = "pair-join";
    cmd.ConfigPath = configPath;
    cmd.TokenFile = tokenFile;
    cmd.Timeout = 10s;
    cmd.JSON = json;
    cmd.Lang = "en";
    return cmd;
  }

  // Replaces out_ before it runs the join, so a test that joins twice sees only the last output.
  // The third stream is null, and the reader lives only for this call.
  base::Result<void> join(const cli::Command& cmd, std::string input = "") {
    cli::StringReader in(std::move(input));
    out_ = cli::StringWriter();
    return runPairJoin(base::Context::Background(), cli::IO{&in, &out_, nullptr}, cmd);
  }

  // Reads back the file that writeConfig produced, with the edge role, so that a test looks for
  // the pair under the same paths that the configuration names.
  config::Config loadedConfig(const std::string& path) {
    auto c = common::LoadRoleConfig(path, "edge");
    EXPECT_TRUE(c) << c.error().Message();
    return c->Config;
  }

  // True while neither the receipt, the pair state, the edge certificate nor the node key exists.
  // The hub CA has no check of its own: it is written after carrier.pem, so a missing certificate
  // stands for both.
  bool nothingOfThePair() {
    return !fs::exists(state_ + "/pending-pair.json") && !fs::exists(state_ + "/pair-recovery.json") &&
           !fs::exists(creds_ + "/carrier.pem") && !fs::exists(creds_ + "/node.key");
  }

  // What the latest join() printed; each call starts it afresh.
  cli::StringWriter out_;
};

TEST_F(PairCommandTest, JoinWritesTheCompletedPairAndRemovesTheBundle) {
  auto b = registered();
  std::string cfgPath = writeConfig({});
  std::string token = bundleFile(b);
  auto r = join(joinCommand(cfgPath, token, true));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fs::exists(token));
  // An untouched token reports 5 attempts in the tests below; -1 is the answer once the exchange
  // has used it up.
  EXPECT_EQ(attemptsLeft(b.Claims.TokenID), -1);

  config::Config cfg = loadedConfig(cfgPath);
  // Reads the state through the production loader, so its binding checks also run on what the join
  // has just written.
  auto pair = loadPendingPair(cfg);
  ASSERT_TRUE(pair) << pair.error().Message();
  auto node = identity::Load(creds_ + "/node.key");
  ASSERT_TRUE(node);
  EXPECT_EQ(pair->EdgeKeyHash, node->PublicHash());
  EXPECT_EQ(pair->HubKeyHash, hub_.id.PublicHash());
  EXPECT_EQ(pair->Endpoint, endpoint_);
  // The pair ID is built from the first eight characters of the token ID: a token ID of
  // "abcdefgh1234" gives "pair-abcdefgh".
  EXPECT_EQ(pair->PairID, "pair-" + b.Claims.TokenID.substr(0, 8));
  EXPECT_EQ(pair->Features, b.Claims.Features);
  // Ties the three sources together: the certificates on disk, the node key and the hashes in the
  // pair state have to agree.
  EXPECT_TRUE(verifyStoredEdgeCarrierMaterial(&*node, cfg, *pair, std::chrono::system_clock::now()));
  for (const char* f : {"/state/pending-pair.json", "/state/pair-recovery.json", "/credentials/carrier.pem",
                        "/credentials/carrier-ca.pem", "/credentials/node.key"}) {
    // The exact mode is compared, so a file that gained even a group read bit fails here.
    EXPECT_EQ(modeOf(dir_ + f), 0600u) << f;
  }
  EXPECT_EQ(modeOf(state_), 0700u);
  // One PEM block each: the edge certificate and the hub CA.
  auto edgeDER = pairing::ParseCertificatePEM(readFile(creds_ + "/carrier.pem"));
  auto hubDER = pairing::ParseCertificatePEM(readFile(creds_ + "/carrier-ca.pem"));
  // Both results are dereferenced below, so the test has to stop here if either file did not
  // parse.
  ASSERT_TRUE(edgeDER && hubDER);
  EXPECT_EQ(*hubDER, hub_.carrier);
  // The hash is computed again from the stored certificate, so the recorded value cannot drift
  // from the file it describes.
  EXPECT_EQ(*pairing::CertificateHash(*edgeDER), pair->EdgeCarrierCertificateHash);

  // The receipt holds the same pair state and both certificates.
  pairRecoveryReceipt receipt;
  // The callback can return only success or an error, so the decoded receipt is carried out
  // through the captured variable. A decoding error passes back through ReadPrivateJSON and fails
  // the assertion.
  ASSERT_TRUE(common::ReadPrivateJSON(state_ + "/pair-recovery.json", [&](const nlohmann::ordered_json& v) -> base::Result<void> {
    auto decoded = pairRecoveryReceipt::ReadJSON(v);
    if (!decoded) return base::Fail(decoded.error());
    receipt = *decoded;
    return {};
  }));
  EXPECT_EQ(receipt.Version, 1);
  EXPECT_EQ(receipt.Pending, *pair);
  // The receipt keeps the certificates as base64url of their DER bytes, not as PEM, so the parsed
  // DER is encoded again for the comparison.
  EXPECT_EQ(receipt.HubCarrierCertificate, base::EncodeBase64URL(*hubDER));
  EXPECT_EQ(receipt.EdgeCarrierCertificate, base::EncodeBase64URL(*edgeDER));

  // An exact comparison, which also pins the alphabetical order of the members and the single
  // newline at the end. Scripts that read this line would notice a change in either.
  EXPECT_EQ(out_.str(),
            fmt::format(R"({{"carrier_server_name":"{}","edge_carrier_certificate_hash":"{}","edge_key_hash":"{}","forwarding_policy_hash":"{}","hub_carrier_certificate_hash":"{}","hub_key_hash":"{}","joined":true,"pair_id":"{}"}})"
                        "\n",
                        kTestCarrierName, pair->EdgeCarrierCertificateHash, pair->EdgeKeyHash,
                        pair->ForwardingPolicyHash, pair->HubCarrierCertificateHash, pair->HubKeyHash, pair->PairID));

  // A second join with a new bundle replaces the pair; the node key stays.
  auto again = registered();
  // Run without JSON this time, so the same flow also covers the plain text output.
  auto r2 = join(joinCommand(cfgPath, bundleFile(again)));
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(out_.str(), "Pair bundle verified and staged. No network listener was activated.\nPair ID: pair-" +
                            again.Claims.TokenID.substr(0, 8) + "\n");
  auto second = loadPendingPair(cfg);
  ASSERT_TRUE(second);
  // An equal key hash shows that the existing node.key was loaded and not created again, while the
  // pair ID below changes because it follows the new token.
  EXPECT_EQ(second->EdgeKeyHash, pair->EdgeKeyHash);
  EXPECT_NE(second->PairID, pair->PairID);
}

TEST_F(PairCommandTest, JoinFromHiddenInputInPersian) {
  auto b = registered();
  // With no token file named, the bundle has to come from the input.
  auto cmd = joinCommand(writeConfig({}), "");
  cmd.Lang = "fa";
  // Only the text before the first newline is the bundle. If the second line were read as well,
  // the envelope would no longer verify.
  auto r = join(cmd, b.Encoded + "\nignored second line\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(out_.str().starts_with("بسته جفت سازی")) << out_.str();
  // The pair ID line keeps its English label in Persian output too, so it can be found whatever
  // the language.
  EXPECT_TRUE(out_.str().ends_with("\nPair ID: pair-" + b.Claims.TokenID.substr(0, 8) + "\n"));

  // This input has no newline; the end of the input ends the line as well, so the error comes from
  // verifying the envelope and not from reading it.
  auto bad = join(cmd, "KVP2.");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "edge app: verify pair bundle: pair bundle envelope is invalid");
}

// Everything that would fail after the exchange without depending on its
// result fails before it: the token stays good and nothing is created.
TEST_F(PairCommandTest, RefusalsBeforeTheTokenIsSpent) {
  // One bundle serves all the cases. That works only because no refusal spends the token, which
  // the attempts check in the loop confirms each time.
  auto b = registered();
  struct Case {
    std::string name;
    Layout layout;
    // A function, so that the file is written just before its own join, after the loop has removed
    // the one from the case before.
    std::function<std::string()> token;
    // Compared as a prefix, since some messages go on with details from a lower layer.
    std::string error;
  };
  std::string shared = dir_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // The mode is set separately because mkdir applies the umask. 01777 is world-writable with the
  // sticky bit, as /tmp usually is, so the file's own 0600 is not enough to pass.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::vector<Case> cases = {
      {"token file of mode 0644", {}, [&] { return bundleFile(b, 0644); },
       "edge app: read private pair token file: app: private file permissions are too broad: 0644"},
      {"token file in a shared directory", {}, [&] { return bundleFile(b, 0600, shared); },
       "edge app: private token file would not be erasable after the join: private token directory is not private"},
      {"token file directly in /", {}, [&] { return std::string("/korvane-test-bundle-") + std::to_string(::getpid()); },
       ""},
      {"endpoint host in another letter case", {.address = "LOCALHOST:1"}, [&] { return bundleFile(b); },
       "edge app: signed pair endpoint must exactly match the sole configured carrier address and server_name"},
      {"server name differs", {.serverName = "other.example.test"}, [&] { return bundleFile(b); },
       "edge app: signed pair endpoint must exactly match the sole configured carrier address and server_name"},
      {"two endpoints", {.extraEndpoint = "[[transport.endpoints]]\nname = \"b\"\naddress = \"127.0.0.1:2\"\n"},
       [&] { return bundleFile(b); }, "edge app: automatic carrier TLS endpoint: "},
      {"CA outside the credentials directory", {.caFile = "/tmp/carrier-ca.pem"}, [&] { return bundleFile(b); },
       "app: paired TLS TLS CA must stay inside node.credentials_dir"},
      {"local forwarding conflicts", {.forwarding = "mode = \"range\"\ntcp_ranges = [\"8000-8000\"]"},
       [&] { return bundleFile(b); },
       "edge app: apply signed pair forwarding policy: app: local Edge forwarding policy conflicts with the signed Hub "
       "pair policy"},
  };
  for (auto& c : cases) {
    std::string token = c.token();
    // The function of this case only builds a path, so the bundle is written and the expected
    // message filled in here. The process ID in the name keeps parallel test runs apart.
    if (c.name == "token file directly in /") {
      writeFile(token, b.Encoded, 0600);
      c.error = "edge app: private token file would not be erasable after the join: private token file path is invalid";
    }
    auto r = join(joinCommand(writeConfig(c.layout), token));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(fs::exists(token)) << c.name;
    // The node key counts too: the join creates it when absent, so these checks have to come
    // before that step and not merely before the exchange.
    EXPECT_TRUE(nothingOfThePair()) << c.name;
    // 5 is the full number of attempts. Since the bundle is shared, an attempt lost in one case
    // would also show in the cases after it.
    EXPECT_EQ(attemptsLeft(b.Claims.TokenID), 5) << c.name;
    // Clears the path for the next case; the file placed directly in / also lies outside the
    // fixture's directory.
    fs::remove(token);
  }
  // Checked after the loop, so a single count covers all the cases together.
  EXPECT_EQ(issued_.load(), 0);
}

TEST_F(PairCommandTest, ResponseMetadataMustMatchTheBundle) {
  std::string cfgPath = writeConfig({});
  for (auto tamper : std::vector<std::function<void(pairing::ExchangeResult&)>>{
           [](pairing::ExchangeResult& r) { r.Features.push_back("tcp_forward"); },
           [](pairing::ExchangeResult& r) { r.Features.clear(); },
       }) {
    // Changes the hub's answer on its way to the edge. One variant adds a feature, the other drops
    // them all, so both a longer and a shorter list have to be refused.
    tamper_ = tamper;
    // Each round needs a new bundle, because the exchange has already run by the time the mismatch
    // is found.
    auto b = registered();
    std::string token = bundleFile(b);
    auto r = join(joinCommand(cfgPath, token));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "edge app: pair join response metadata does not match the signed bundle");
    // Removing the token file is the last step of a join, so a refusal at the comparison leaves
    // it. The missing receipt shows that the comparison comes before the first write.
    EXPECT_TRUE(fs::exists(token));
    EXPECT_FALSE(fs::exists(state_ + "/pair-recovery.json"));
    EXPECT_FALSE(fs::exists(creds_ + "/carrier.pem"));
  }
  // Scope names in another order are the same scopes.
  tamper_ = [](pairing::ExchangeResult& r) { std::reverse(r.Features.begin(), r.Features.end()); };
  // Two features are needed for the reversal to matter: the bundle says l3, tcp_forward and the
  // answer says tcp_forward, l3.
  auto b = registered(disabledPolicy(), {"l3", "tcp_forward"});
  auto r = join(joinCommand(cfgPath, bundleFile(b)));
  ASSERT_TRUE(r) << r.error().Message();
}

TEST_F(PairCommandTest, FailedCAWriteLeavesTheReceiptForRecovery) {
  // The CA's directory is not private, so its write fails after the
  // receipt and the certificate were written.
  std::string caDir = creds_ + "/ca";
  // mkdir creates one level only, so the credentials directory, normally left to the join, has to
  // exist before its subdirectory.
  ASSERT_EQ(::mkdir(creds_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(caDir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(caDir.c_str(), 0755), 0);
  auto b = registered();
  std::string token = bundleFile(b);
  // The CA path stays inside the credentials directory, so the layout check before the exchange
  // accepts it and the loose directory mode is met only at the write.
  auto r = join(joinCommand(writeConfig({.caFile = caDir + "/carrier-ca.pem"}), token));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("edge app: store carrier CA: ")) << r.error().Message();
  // These five checks pin the write order. The receipt and the certificate precede the CA; the
  // pair state and the token file removal follow it, so neither happened. The receipt already
  // holds the pair state and both certificates.
  EXPECT_TRUE(fs::exists(state_ + "/pair-recovery.json"));
  EXPECT_TRUE(fs::exists(creds_ + "/carrier.pem"));
  EXPECT_FALSE(fs::exists(caDir + "/carrier-ca.pem"));
  EXPECT_FALSE(fs::exists(state_ + "/pending-pair.json"));
  EXPECT_TRUE(fs::exists(token));
}

TEST_F(PairCommandTest, InspectShowsTheBundleAndLeavesItInPlace) {
  pairing::ForwardingPolicy policy;
  policy.Mode = "explicit";
  policy.Maps = std::vector<pairing::ForwardingPolicyMap>{{"web", "tcp", "127.0.0.1", 8080}};
  auto b = registered(policy, {"tcp_forward"});
  std::string token = bundleFile(b);
  cli::Command cmd;
  cmd.Name = "pair-inspect";
  cmd.TokenFile = token;
  cli::StringWriter text;
  // The input is null and no configuration is named: with a token file given, inspecting needs
  // neither.
  ASSERT_TRUE(runPairInspect(cli::IO{nullptr, &text, nullptr}, cmd));
  // exp is printed in UTC whatever the local zone.
  ::setenv("TZ", "Asia/Tehran", 1);
  ::tzset();
  // The text above was printed in the original zone and the JSON below is printed under Tehran
  // time, yet both have to contain this one string. At an offset of 3:30, a local rendering would
  // turn 12:00 into 15:30.
  const std::string expires = base::FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(b.Claims.ExpiresAt)));
  EXPECT_TRUE(expires.ends_with("Z"));
  EXPECT_EQ(text.str(), fmt::format("Pair bundle and its signed Hub identity bindings are valid.\n"
                                    "Endpoint: \"{}\"\n"
                                    "Carrier server name: \"{}\"\n"
                                    "Features: [\"tcp_forward\"]\n"
                                    "Forwarding policy: {}\n"
                                    "Forwarding policy hash: {}\n"
                                    "Hub public-key hash: {}\n"
                                    "Expires at: {}\n",
                                    endpoint_, kTestCarrierName, policy.ToJSON(), b.Claims.ForwardingPolicyHash,
                                    hub_.id.PublicHash(), expires));
  cmd.JSON = true;
  cli::StringWriter json;
  ASSERT_TRUE(runPairInspect(cli::IO{nullptr, &json, nullptr}, cmd));
  // The members come in a fixed order that is not alphabetical, unlike the join's output, and the
  // policy is embedded as an object, not as a quoted string.
  EXPECT_EQ(json.str(),
            fmt::format(R"({{"bundle_verified":true,"endpoint":"{}","carrier_server_name":"{}","features":["tcp_forward"],"forwarding_policy":{},"forwarding_policy_hash":"{}","hub_key_hash":"{}","hub_carrier_certificate_hash":"{}","expires_at":"{}"}})"
                        "\n",
                        endpoint_, kTestCarrierName, policy.ToJSON(), b.Claims.ForwardingPolicyHash,
                        hub_.id.PublicHash(), b.Claims.HubCarrierCertificateHash, expires));
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(fs::exists(token));
  // Still the full number of attempts, so inspecting did not use the token.
  EXPECT_EQ(attemptsLeft(b.Claims.TokenID), 5);

  // Refusals: a loose file mode, an expired bundle; nothing printed.
  ASSERT_EQ(::chmod(token.c_str(), 0644), 0);
  // Shared by both refusals, so the single check at the end shows that neither printed anything.
  cli::StringWriter none;
  auto loose = runPairInspect(cli::IO{nullptr, &none, nullptr}, cmd);
  ASSERT_FALSE(loose);
  // Inspecting puts its own prefix before the error from reading the bundle, which is why "edge
  // app:" appears twice.
  EXPECT_EQ(loose.error().Message(),
            "edge app: inspect private pair bundle: edge app: read private pair token file: app: private file "
            "permissions are too broad: 0644");
  EXPECT_TRUE(fs::exists(token));
  auto expired = pairing::CreateBundleWithCarrierServerName(&hub_.id, endpoint_, kTestCarrierName, {"l3"}, 5min,
                                                            disabledPolicy(), hub_.carrier,
                                                            pairing::testing::WholeNow() - 6min);
  // The bundle was dated six minutes back with a lifetime of five: issued at 12:00, it ended at
  // 12:05 and is read at 12:06.
  ASSERT_TRUE(expired);
  cli::StringReader in(expired->Encoded);
  // Without a token file the bundle is taken from the input, so the expiry is tested apart from
  // any file check.
  cmd.TokenFile.clear();
  auto old = runPairInspect(cli::IO{&in, &none, nullptr}, cmd);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(),
            "edge app: inspect private pair bundle: edge app: verify pair bundle: pair bundle is expired or clock skew "
            "is too large");
  EXPECT_EQ(none.str(), "");
}

// Runs the check and the removal on the same bad paths and expects the same message from both. The
// check is made before the token is spent, so it has to foresee what the removal would refuse
// afterwards.
TEST_F(PairCommandTest, TokenFileRemovalChecks) {
  std::string dir = dir_ + "/t";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string file = dir + "/bundle";
  // Deletes the old entry before writing, so that neither its mode nor a link from an earlier case
  // carries over.
  auto fresh = [&](mode_t mode) {
    fs::remove(file);
    writeFile(file, "KVP2.x", mode);
  };
  struct Case {
    std::string name;
    std::function<std::string()> setup;
    std::string error;
  };
  // The order matters, because setups build on what the previous ones left: the directory stays at
  // 0710 until the next case restores it, and the second hard link is removed by the case after
  // it.
  std::vector<Case> cases = {
      {"relative", [] { return std::string("t/bundle"); }, "private token file path must be absolute"},
      {"empty", [] { return std::string(); }, "private token file path must be absolute"},
      {"in /", [] { return std::string("/bundle"); }, "private token file path is invalid"},
      {"the root", [] { return std::string("/"); }, "private token file path is invalid"},
      {"cleans to the root", [] { return std::string("/tmp/.."); }, "private token file path is invalid"},
      // Cleaned first: what is left names the directory itself.
      {"ends in ..", [&] { return dir + "/x/.."; }, "private token file changed before removal"},
      {"a link in the path",
       [&] {
         // The bundle itself is a proper private file here, so the linked directory is the only
         // reason to refuse.
         fresh(0600);
         fs::create_directory_symlink(dir, dir_ + "/link");
         return dir_ + "/link/bundle";
       },
       "private token directory is not a real directory"},
      {"a file in the path", [&] { fresh(0600); return file + "/bundle"; }, "private token directory is not a real directory"},
      {"directory of mode 0710",
       [&] {
         fresh(0600);
         ::chmod(dir.c_str(), 0710);
         return file;
       },
       "private token directory is not private"},
      {"file of mode 0640",
       [&] {
         ::chmod(dir.c_str(), 0700);
         // The directory is private again by now, which leaves the group read bit of the file as
         // the only cause.
         fresh(0640);
         return file;
       },
       "private token file changed before removal"},
      {"two links",
       [&] {
         fresh(0600);
         // With two names for one file, removing the bundle's name would leave the contents
         // reachable through the other.
         fs::create_hard_link(file, dir + "/second");
         return file;
       },
       "private token file changed before removal"},
      {"a link at the file",
       [&] {
         fs::remove(dir + "/second");
         fs::remove(file);
         // The target is an ordinary file in the private directory, so the refusal is about the
         // link and not about where it leads.
         writeFile(dir + "/target", "x");
         fs::create_symlink(dir + "/target", file);
         return file;
       },
       "private token file changed before removal"},
      {"missing", [&] { fs::remove(file); return file; }, "private token file changed before removal"},
      {"too large",
       [&] {
         // One byte more than 64 KiB: 65536 + 1.
         writeFile(file, std::string(65537, 'x'));
         return file;
       },
       "private token file changed before removal"},
  };
  for (const auto& c : cases) {
    std::string path = c.setup();
    // The check goes first and must change nothing, so that the removal below meets the same
    // state.
    auto checked = checkTokenFileRemovable(path);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().Message(), c.error) << c.name;
    auto removed = secureRemoveTokenFile(path);
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error().Message(), c.error) << c.name;
  }
  fresh(0600);
  // The spelling is cleaned before it is judged: "//./bundle" under the directory is the plain
  // "/bundle", so it passes here and is removed below.
  EXPECT_TRUE(checkTokenFileRemovable(dir + "//./bundle"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(secureRemoveTokenFile(dir + "//./bundle"));
  EXPECT_FALSE(fs::exists(file));
  // An empty path means that no token file was given, as with hidden input, and counts as success
  // here, while checkTokenFileRemovable refuses it.
  EXPECT_TRUE(eraseTokenFile(""));
}

// The completed pair state read back: every refusal with its message.
TEST_F(PairCommandTest, LoadPendingPairRefusals) {
  auto b = registered();
  std::string cfgPath = writeConfig({});
  // A real join supplies a valid state, so each case below differs from it in one member only.
  ASSERT_TRUE(join(joinCommand(cfgPath, bundleFile(b))));
  config::Config cfg = loadedConfig(cfgPath);
  const std::string path = PendingPairPath(cfg);
  const std::string good = readFile(path);
  auto v = base::ParseJSON(good);
  ASSERT_TRUE(v);
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    std::string error;
  };
  // The replaced hashes keep the length of 64 and use hex digits, so they are refused for not
  // matching the key or the policy and not for their shape.
  std::vector<Case> cases = {
      {"version 4", [](auto& j) { j["version"] = 4; }, "edge app: completed pair state is incomplete"},
      {"unknown member", [](auto& j) { j["extra"] = 1; }, "json: unknown field \"extra\""},
      {"empty pair id", [](auto& j) { j["pair_id"] = ""; }, "edge app: completed pair state is incomplete"},
      {"hub key hash of another key", [](auto& j) { j["hub_key_hash"] = std::string(64, 'a'); },
       "edge app: completed pair Hub public key binding is invalid"},
      {"policy not canonical", [](auto& j) { j["forwarding_policy"] = {{"mode", "explicit"}, {"maps", nlohmann::ordered_json::array()}}; },
       "edge app: completed pair forwarding policy: pairing: forwarding policy is not canonical"},
      {"policy hash", [](auto& j) { j["forwarding_policy_hash"] = std::string(64, '0'); },
       "edge app: completed pair forwarding policy hash is invalid"},
      {"endpoint without a port", [](auto& j) { j["endpoint"] = "127.0.0.1"; },
       "edge app: completed pair carrier endpoint is invalid"},
      {"upper-case certificate hash",
       [](auto& j) { j["edge_carrier_certificate_hash"] = base::ToLowerASCII(j["edge_carrier_certificate_hash"].template get<std::string>()).replace(0, 1, "A"); },
       "edge app: completed pair carrier binding is invalid"},
      {"server name not canonical", [](auto& j) { j["carrier_server_name"] = "Hub.Example.Test"; },
       "edge app: completed pair carrier binding is invalid"},
  };
  for (const auto& c : cases) {
    // A copy for each case, so that the edits do not add up and hide which one caused the refusal.
    auto edited = *v;
    c.edit(edited);
    writeFile(path, edited.dump(), 0600);
    auto r = loadPendingPair(cfg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  // Written by us, the feature list of a bundle without scopes is null and reads back empty.
  auto edited = *v;
  edited["features"] = nullptr;
  writeFile(path, edited.dump(), 0600);
  auto r = loadPendingPair(cfg);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Features.empty());
  base::JsonWriter w;
  r->WriteJSON(w);
  // An empty list is written as null again, so reading and writing agree. The closing brace in the
  // expected text also fixes features as the last member.
  EXPECT_TRUE(w.str().ends_with(R"("features":null})")) << w.str();
  // The contents are valid again, which leaves the file mode as the only fault.
  writeFile(path, good, 0640);
  EXPECT_TRUE(loadPendingPair(cfg).error().Message().starts_with("app: private file permissions are too broad"));
  fs::remove(path);
  // A missing state has to remain recognisable as a missing file, so that a caller can tell it
  // from a damaged one.
  EXPECT_TRUE(base::IsNotExist(loadPendingPair(cfg).error()));
}

// The stored certificates checked again before every serve.
TEST_F(PairCommandTest, StoredMaterialChecks) {
  auto b = registered();
  std::string cfgPath = writeConfig({});
  ASSERT_TRUE(join(joinCommand(cfgPath, bundleFile(b))));
  config::Config cfg = loadedConfig(cfgPath);
  auto pair = loadPendingPair(cfg);
  ASSERT_TRUE(pair);
  auto node = identity::Load(creds_ + "/node.key");
  ASSERT_TRUE(node);
  // One moment for all the checks, also used to date the aging CA below, so the results do not
  // depend on how long the test takes.
  const auto now = std::chrono::system_clock::now();
  const std::string cert = creds_ + "/carrier.pem", ca = creds_ + "/carrier-ca.pem";
  const std::string certPEM = readFile(cert), caPEM = readFile(ca);
  // The untouched files pass first, so each failure below comes from the change made just before
  // it.
  ASSERT_TRUE(verifyStoredEdgeCarrierMaterial(&*node, cfg, *pair, now));
  EXPECT_EQ(verifyStoredEdgeCarrierMaterial(nullptr, cfg, *pair, now).error().Message(),
            "edge app: completed carrier TLS identity is unavailable");

  // Swapped files.
  writeFile(cert, caPEM);
  writeFile(ca, certPEM);
  // Both files hold a well-formed certificate in the wrong place. The error names the CA, so that
  // one is judged before the edge certificate.
  EXPECT_TRUE(verifyStoredEdgeCarrierMaterial(&*node, cfg, *pair, now).error().Message().starts_with("edge app: stored carrier CA: "));
  // An oversized certificate file.
  writeFile(cert, std::string(65537, 'x'));
  writeFile(ca, caPEM);
  EXPECT_EQ(verifyStoredEdgeCarrierMaterial(&*node, cfg, *pair, now).error().Message(),
            "edge app: read stored carrier certificate: app: file exceeds 65536 bytes");
  writeFile(cert, "not a certificate");
  EXPECT_TRUE(verifyStoredEdgeCarrierMaterial(&*node, cfg, *pair, now).error().Message().starts_with("edge app: parse stored carrier certificate: "));
  writeFile(cert, certPEM);
  // Another node key.
  auto other = pairing::testing::NewIdentity();
  EXPECT_TRUE(verifyStoredEdgeCarrierMaterial(&other, cfg, *pair, now).error().Message().starts_with("edge app: stored carrier certificate: "));
  // A pair state naming other hashes.
  auto changed = *pair;
  // The files on disk are intact and still fit the node key; only the recorded hash differs.
  changed.EdgeCarrierCertificateHash = std::string(64, 'b');
  EXPECT_EQ(verifyStoredEdgeCarrierMaterial(&*node, cfg, changed, now).error().Message(),
            "edge app: stored carrier certificate hashes differ from completed pair state");
  changed = *pair;
  // This decodes to three bytes, too few for a 32-byte public key.
  changed.HubPublicKey = "AAAA";
  EXPECT_EQ(verifyStoredEdgeCarrierMaterial(&*node, cfg, changed, now).error().Message(),
            "edge app: completed pair Hub public key is invalid");
  // A CA that expires within 30 days.
  auto aging = pairing::CreateHubCarrierCertificateForServerName(&hub_.id, kTestCarrierName,
                                                                 now - std::chrono::hours(24 * (3650 - 10)));
  // The CA is dated 3650 - 10 = 3640 days back, which leaves ten days of a 3650-day lifetime. It
  // has the right hub key and server name, so only its age is wrong.
  ASSERT_TRUE(aging);
  auto agingPEM = pairing::CertificatePEM({aging->der});
  ASSERT_TRUE(agingPEM);
  writeFile(ca, *agingPEM);
  auto r = verifyStoredEdgeCarrierMaterial(&*node, cfg, *pair, now);
  // The pair state still records the hash of the former CA, yet the lifetime is reported: the CA
  // is judged by itself before the hashes are compared.
  EXPECT_EQ(r.error().Message(), "edge app: stored carrier CA: pairing: Hub carrier certificate lifetime is invalid");
}

// Builds the exchange result by hand and calls the preparation directly, so each binding between
// bundle, result, node key and configuration can be broken alone.
TEST_F(PairCommandTest, MaterialPreparationBindings) {
  auto b = registered();
  config::Config cfg = loadedConfig(writeConfig({}));
  auto hubDER = base::DecodeBase64URL(b.Claims.HubCarrierCertificate);
  auto edgeCert = pairing::IssueEdgeCarrierCertificate(&hub_.id, *hubDER, edge_.Public(), "pair-abcdefgh",
                                                       std::chrono::system_clock::now());
  ASSERT_TRUE(edgeCert);
  // The fields are filled by position. Several neighbours are hashes of the same form, so a
  // changed order could still compile and would surface only as a wrong binding.
  pairing::ExchangeResult result{"pair-abcdefgh", base::EncodeBase64URL(*edgeCert), b.Claims.HubCarrierCertificateHash,
                                 b.Claims.ForwardingPolicyHash, b.Claims.HubKeyHash, edge_.PublicHash(), {"l3"}};
  const auto now = std::chrono::system_clock::now();
  auto m = prepareEdgeCarrierMaterial(&edge_, cfg, b.Claims, result, now);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->carrierServerName, kTestCarrierName);
  EXPECT_EQ(m->hubCarrierCertificate, *hubDER);

  EXPECT_EQ(prepareEdgeCarrierMaterial(nullptr, cfg, b.Claims, result, now).error().Message(),
            "edge app: automatic carrier TLS requires the paired node identity");
  auto r = result;
  r.HubCarrierCertificateHash = std::string(64, 'c');
  EXPECT_EQ(prepareEdgeCarrierMaterial(&edge_, cfg, b.Claims, r, now).error().Message(),
            "edge app: Hub carrier certificate hash binding is invalid");
  r = result;
  // The asterisk is not in the base64url alphabet, so decoding fails before any certificate is
  // parsed.
  r.EdgeCarrierCertificate = "***";
  EXPECT_EQ(prepareEdgeCarrierMaterial(&edge_, cfg, b.Claims, r, now).error().Message(),
            "edge app: Edge carrier certificate encoding is invalid");
  r = result;
  // The certificate was issued for "pair-abcdefgh", so a result that names another pair does not
  // fit it.
  r.PairID = "pair-otherpair";
  EXPECT_EQ(prepareEdgeCarrierMaterial(&edge_, cfg, b.Claims, r, now).error().Message(),
            "edge app: Edge carrier certificate: pairing: Edge carrier certificate pair binding is invalid");
  auto other = pairing::testing::NewIdentity();
  EXPECT_EQ(prepareEdgeCarrierMaterial(&other, cfg, b.Claims, result, now).error().Message(),
            "edge app: Edge carrier certificate: pairing: Edge carrier certificate key binding is invalid");
  auto claims = b.Claims;
  claims.HubCarrierCertificate = "***";
  EXPECT_EQ(prepareEdgeCarrierMaterial(&edge_, cfg, claims, result, now).error().Message(),
            "edge app: signed Hub carrier certificate encoding is invalid");
  claims = b.Claims;
  // A well-formed key of another identity: it decodes, and the failure comes from checking the hub
  // certificate against it.
  claims.HubPublicKey = base::EncodeBase64URL(other.Public());
  EXPECT_TRUE(prepareEdgeCarrierMaterial(&edge_, cfg, claims, result, now)
                  .error()
                  .Message()
                  .starts_with("edge app: signed Hub carrier certificate: "));
  EXPECT_TRUE(nodePublicFromBundle(claims).size() == 32);
  // One byte short of 32. The function reports this with an empty result and not with an error, so
  // its callers have to test for that.
  claims.HubPublicKey = base::EncodeBase64URL(base::Bytes(31, 1));
  EXPECT_TRUE(nodePublicFromBundle(claims).empty());
  // An endpoint with a leading zero in its port is not the signed text.
  auto zero = cfg;
  // Puts a zero before the port, so "host:4433" would become "host:04433". The port number is the
  // same, but the comparison is on the text.
  zero.Transport.Endpoints[0].Address = endpoint_.substr(0, endpoint_.rfind(':') + 1) + "0" +
                                        endpoint_.substr(endpoint_.rfind(':') + 1);
  EXPECT_EQ(prepareEdgeCarrierMaterial(&edge_, zero, b.Claims, result, now).error().Message(),
            "edge app: signed pair endpoint must exactly match the sole configured carrier address and server_name");
}

}  // namespace
}  // namespace korvane::app::edge
