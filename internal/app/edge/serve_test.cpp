/*
 * Tests what lies between a paired edge's files on disk and the engine: the preflight of serve,
 * its agreement with doctor and with the configuration check, and the endpoint override. joined()
 * comes first in each test; it carries out a real pair-join and leaves the configuration path, the
 * loaded configuration and the pair record that the other helpers use. A test then changes a file
 * or a flag, compares the refusal word for word or by its start, and puts the good content back,
 * because the next step builds on it. Most checks call the preflight or the override function
 * directly, and one goes through the command runner to see the exit code and output.
 */
#include "internal/app/edge/serve.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/app/common/commands.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/edge/doctor.hpp"
#include "internal/app/edge/endpoint_override.hpp"
#include "internal/app/edge/pair_command.hpp"
#include "internal/app/edge/pair_state.hpp"
#include "internal/app/edge/pairing_hub_for_test.hpp"
#include "internal/app/edge/run.hpp"

namespace korvane::app::edge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Holds the outcome of one completed pairing. The members at the end are empty until joined() has
// run.
class ServeTest : public testing::EdgePairFixture {
 protected:
  // A completed pair on this edge, joined through the in-process listener.
  void joined(Layout layout = {}) {
    cfgPath_ = writeConfig(layout);
    auto b = registered();
    std::string token = bundleFile(b);
    cli::Command cmd;
    cmd.Name = "pair-join";
    cmd.ConfigPath = cfgPath_;
    cmd.TokenFile = token;
    cmd.Timeout = 10s;
    cli::StringWriter out;
    auto r = runPairJoin(base::Context::Background(), cli::IO{nullptr, &out, nullptr}, cmd);
    ASSERT_TRUE(r) << r.error().Message();
    // Reads the configuration back from the file, so cfg_ is what serve itself would load and not
    // what the test meant to write.
    auto c = common::LoadRoleConfig(cfgPath_, "edge");
    ASSERT_TRUE(c);
    cfg_ = c->Config;
    // The pair record saved by the join. Tests take the expected ID, hub key hash and endpoint
    // from it, as these differ from run to run.
    auto p = loadPendingPair(cfg_);
    ASSERT_TRUE(p);
    pair_ = *p;
  }

  // Sets only the name and the path, so a test that adds one flag knows that this flag caused the
  // refusal.
  cli::Command serveCommand() {
    cli::Command cmd;
    cmd.Name = "serve";
    cmd.ConfigPath = cfgPath_;
    return cmd;
  }

  // Turns the preflight into a single string to compare: empty when it passes, otherwise the
  // error's message.
  std::string preflightError(const cli::Command& cmd) {
    auto r = preflightServe(std::chrono::system_clock::now(), cmd);
    return r ? "" : r.error().Message();
  }

  // Writes an override that is bound to the completed pair unless told otherwise: an empty
  // original or pairID stands for the pair's own value. The hub key hash is always the pair's. To
  // test a really empty field, the file has to be written by hand.
  void writeOverride(std::string replacement, std::string original = "", std::string pairID = "",
                     std::int64_t version = 1, mode_t mode = 0600) {
    if (original.empty()) original = pair_.Endpoint;
    if (pairID.empty()) pairID = pair_.PairID;
    writeFile(state_ + "/endpoint-override.json",
              fmt::format(R"({{"schema_version":{},"pair_id":"{}","hub_key_hash":"{}","original_endpoint":"{}","replacement_endpoint":"{}"}})",
                          version, pairID, pair_.HubKeyHash, original, replacement),
              mode);
  }

  // The text after the last colon, kept as a string so that tests can put digits in front of it.
  std::string port() const { return endpoint_.substr(endpoint_.rfind(':') + 1); }

  std::string cfgPath_;
  config::Config cfg_;
  PendingPair pair_;
};

TEST_F(ServeTest, PreflightBuildsTheEffectiveConfiguration) {
  joined({.forwarding = "mode = \"disabled\""});
  auto r = preflightServe(std::chrono::system_clock::now(), serveCommand());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Effective.Transport.Endpoints[0].Address, endpoint_);
  EXPECT_EQ(r->Effective.Forwarding.Mode, "disabled");
  // The engine refuses to start without this function, so the preflight has to supply it.
  EXPECT_TRUE(r->Options.ProveCarrier);
  EXPECT_EQ(r->Options.EndpointName, "");

  // --hub-key-hash is compared exactly; an empty one is not checked.
  auto cmd = serveCommand();
  // Lower case is the stored form: this one passes, while the same digits in upper case are
  // refused below because no case folding takes place.
  cmd.HubKeyHash = base::ToLowerASCII(pair_.HubKeyHash);
  EXPECT_EQ(preflightError(cmd), "");
  std::string upper = pair_.HubKeyHash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cmd.HubKeyHash = upper;
  EXPECT_EQ(preflightError(cmd), "edge app: --hub-key-hash conflicts with the accepted pair bundle");
  // Starts from a fresh command, so the wrong hash above can't be what causes the next refusal.
  cmd = serveCommand();
  cmd.Endpoint = "other";
  EXPECT_TRUE(preflightError(cmd).starts_with("app: ")) << preflightError(cmd);
  cmd = serveCommand();
  cmd.Transport = "carrier-pigeon";
  EXPECT_NE(preflightError(cmd), "");
}

// Doctor refuses the node.pair_id that serve refuses, a near miss and the ID
// of an earlier pair alike, and names the ID to put there instead.
TEST_F(ServeTest, DoctorRefusesThePairIDServeRefuses) {
  joined();
  const auto text = readFile(cfgPath_);
  auto withPairID = [&](const std::string& id) {
    // Inserts the line into a copy of the original text, so the IDs of successive calls replace
    // each other and do not pile up as duplicate keys.
    writeFile(cfgPath_, std::string(text).insert(text.find("node_key_file"), "pair_id = \"" + id + "\"\n"), 0600);
  };
  // Runs doctor with the loader for completed pairs and hands the report back through `out`, which
  // is filled on failure too, as the report is what names the failed check.
  auto doctor = [&](std::string& out) {
    cli::Command cmd;
    cmd.Name = "doctor";
    cmd.ConfigPath = cfgPath_;
    cmd.Lang = "en";
    cli::StringWriter w;
    auto r = runDoctor(cli::IO{nullptr, &w, nullptr}, cmd, loadCompletedPairForDoctor);
    out = w.str();
    return r;
  };
  std::string nearMiss = pair_.PairID;
  // Changes the last character to one that is certain to differ: 'a' becomes 'b' and anything else
  // becomes 'a'. The length stays the same, so only a full comparison notices.
  nearMiss.back() = nearMiss.back() == 'a' ? 'b' : 'a';
  for (const std::string& id : {nearMiss, std::string("pair-other1")}) {
    SCOPED_TRACE(id);
    withPairID(id);
    EXPECT_EQ(preflightError(serveCommand()),
              "edge app: node.pair_id conflicts with completed pair state; the completed pair's ID is " + pair_.PairID);
    std::string out;
    auto r = doctor(out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrEdgeDoctorFailed));
    EXPECT_TRUE(out.starts_with("Korvane doctor (edge): failed\n")) << out;
    // The identity check is the last line of the report and carries the same words as serve's
    // refusal.
    EXPECT_TRUE(out.ends_with("[FAIL] paired_identity \u2014 node.pair_id conflicts with completed pair state; "
                              "the completed pair's ID is " + pair_.PairID + "\n"))
        << out;
  }
  // The correct ID, written through the same helper, passes both commands, so the refusals came
  // from the ID and not from the edit.
  withPairID(pair_.PairID);
  EXPECT_EQ(preflightError(serveCommand()), "");
  std::string out;
  EXPECT_TRUE(doctor(out)) << out;
  EXPECT_TRUE(out.ends_with("[OK] paired_identity \u2014 completed pair identity is available\n")) << out;
}

// Breaks one thing at a time and repairs it before the next step. A repair left out would let an
// earlier refusal hide the later ones, as the preflight stops at its first error.
TEST_F(ServeTest, PreflightRefusals) {
  joined();
  const std::string pending = state_ + "/pending-pair.json";
  const std::string good = readFile(pending);

  // The pair state missing or failing its checks: one message, cause not kept.
  fs::rename(pending, pending + ".away");
  EXPECT_EQ(preflightError(serveCommand()),
            "edge app: verified completed pair state is required for mutual carrier admission");
  fs::rename(pending + ".away", pending);
  // Puts an unknown member in front of the closing brace: {"a":1} becomes {"a":1,"extra":1}. The
  // JSON stays well formed, so it is the strict reading of the pair state that refuses it.
  writeFile(pending, good.substr(0, good.size() - 1) + ",\"extra\":1}");
  EXPECT_EQ(preflightError(serveCommand()),
            "edge app: verified completed pair state is required for mutual carrier admission");
  writeFile(pending, good);

  // node.pair_id must name the completed pair.
  auto text = readFile(cfgPath_);
  writeFile(cfgPath_, std::string(text).insert(text.find("node_key_file"), "pair_id = \"pair-other1\"\n"), 0644);
  EXPECT_EQ(preflightError(serveCommand()),
            "edge app: node.pair_id conflicts with completed pair state; the completed pair's ID is " + pair_.PairID);
  // Naming the right pair is allowed, though the key is optional: the joined file does without it.
  writeFile(cfgPath_, std::string(text).insert(text.find("node_key_file"), "pair_id = \"" + pair_.PairID + "\"\n"), 0644);
  EXPECT_EQ(preflightError(serveCommand()), "");
  writeFile(cfgPath_, text, 0644);

  // A local forwarding section that conflicts with the signed policy.
  writeConfig({.forwarding = "mode = \"range\"\ntcp_ranges = [\"8000-8001\"]"});
  EXPECT_EQ(preflightError(serveCommand()),
            "edge app: apply completed pair forwarding policy: app: local Edge forwarding policy conflicts with the "
            "signed Hub pair policy");
  // The default layout is the one joined() used, so this brings back the file that the join was
  // made with.
  writeConfig({});

  // Stored certificates that no longer match.
  const std::string cert = creds_ + "/carrier.pem", ca = creds_ + "/carrier-ca.pem";
  const std::string certPEM = readFile(cert);
  // The authority's certificate is readable PEM but not the one issued to this edge, so the check
  // has to go beyond parsing the file.
  writeFile(cert, readFile(ca));
  EXPECT_TRUE(preflightError(serveCommand()).starts_with("edge app: stored carrier certificate: "))
      << preflightError(serveCommand());
  writeFile(cert, certPEM);

  // Another node key at node.node_key_file.
  const std::string key = creds_ + "/node.key";
  // The joined key is moved and not deleted, because the pair is bound to it and the last step
  // needs it back.
  fs::rename(key, key + ".joined");
  fs::remove(key + ".pub");
  ASSERT_TRUE(identity::Generate(key, key + ".pub"));
  EXPECT_EQ(preflightError(serveCommand()), "edge app: completed pair is bound to a different Edge identity");
  // With no private key at all the error comes from loading the identity, ahead of any comparison
  // with the pair.
  fs::remove(key);
  EXPECT_TRUE(preflightError(serveCommand()).starts_with("edge app: load node identity: stat private key: "));
  fs::rename(key + ".joined", key);
  // The public key file of the generated pair is still there, yet the preflight passes: it goes by
  // the private key.
  EXPECT_EQ(preflightError(serveCommand()), "");
}

// Serve runs nothing that `config validate` refuses: each refusal of the
// check on a paired edge's file ends serve's preflight with the same words,
// and through the runner serve exits 1 before it dials or writes a status.
TEST_F(ServeTest, RefusesWhatConfigValidateRefuses) {
  // Checks on one and the same file that the configuration check and serve's preflight refuse it
  // with identical words, so a user who runs the check first gets no surprise from serve.
  joined();
  const std::string good = readFile(cfgPath_);
  // This edit and the next are named because they are used twice, in the table and again through
  // the runner.
  const std::pair<std::string, std::string> innerTLS{
      "session_pool = 2\n", "session_pool = 2\nprimary = \"ws_inner_tls\"\n"};
  const std::pair<std::string, std::string> enableInner{
      "[transport.tls]", "[transport.enabled_capabilities]\nws_inner_tls = true\n\n[transport.tls]"};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> edits;  // text replaced in the joined configuration
    std::string want;                                         // validate's message, or its start
  };
  // Each row makes the smallest edit that triggers its rule. For the queue, the joined file has
  // 67108864 / 256 = 262144 bytes per stream, and the edit leaves 1048576 / 2048 = 512.
  const std::vector<Case> cases = {
      {"WS inner TLS without a pin", {innerTLS, enableInner},
       "transport: WS inner TLS requires exactly one additive peer pin"},
      {"l3", {{"mode = \"forward\"", "mode = \"l3\""}}, "edge app: only transport.mode=forward is implemented"},
      {"too many streams for the queue",
       {{"max_streams = 256", "max_streams = 2048"}, {"queue_bytes = 67108864", "queue_bytes = 1048576"}},
       "app: queue_bytes is too small for max_streams"},
      {"a peer pin that does not parse", {{"min_version = \"1.3\"", "min_version = \"1.3\"\npeer_key_hash = \"nothex\""}},
       "app: parse TLS peer pin: "},
      {"an unknown fallback", {{"session_pool = 2\n", "session_pool = 2\nfallback = [\"quic\", \"wws\"]\n"}},
       "app: automatic transport chain: app: unsupported transport \"wws\""},
      {"a carrier not enabled", {{"session_pool = 2\n", "session_pool = 2\nprimary = \"split_https\"\n"}},
       "app: automatic transport chain: app: transport capability \"split_https\" must be explicitly enabled"},
      {"a TLS key that is not the node key", {{"private_key_file = \"" + creds_ + "/node.key\"",
                                               "private_key_file = \"" + creds_ + "/tls.key\""}},
       "app: automatic paired TLS private_key_file must equal node.node_key_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the joined text, so the edits of one case never reach the next.
    std::string text = good;
    for (const auto& [from, to] : c.edits) {
      const auto at = text.find(from);
      // If the fixture's text changes and an edit no longer matches, the test stops here and does
      // not go on to check an unedited file.
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    writeFile(cfgPath_, text, 0644);
    cli::StringWriter out;
    auto validated = common::ValidateConfig(cfgPath_, "edge", "en", false, out);
    ASSERT_FALSE(validated);
    EXPECT_TRUE(validated.error().Message().starts_with(c.want)) << validated.error().Message();
    // Compared with the whole message from the check and not with c.want, which for some rows is
    // only its beginning.
    EXPECT_EQ(preflightError(serveCommand()), validated.error().Message());
  }

  // WS inner TLS without a pin through the runner, as `korvane-edge serve`
  // runs it: refused before the first dial (a serve that ran on would dial
  // until the deadline).
  writeFile(cfgPath_, good, 0644);
  std::string text = good;
  // Replaces without looking for a miss, since the first row of the table has already shown that
  // both edits match this text.
  for (const auto& [from, to] : {innerTLS, enableInner}) text.replace(text.find(from), from.size(), to);
  writeFile(cfgPath_, text, 0644);
  // Bounds the run: a serve that wrongly started would end with this context and then fail the
  // checks on exit code and error text.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  const std::vector<std::string> args = {"serve", "--config", cfgPath_};
  cli::StringReader in("");
  cli::StringWriter out, err;
  EXPECT_EQ(edge::Run(ctx, args, &in, &out, &err), 1);
  cancel();
  EXPECT_EQ(err.str(), "Error: transport: WS inner TLS requires exactly one additive peer pin\n");
  EXPECT_EQ(out.str(), "");
  // A status file is written before the first dial, so its absence shows that the engine was not
  // started.
  EXPECT_FALSE(fs::exists(state_ + "/status.json"));

  writeFile(cfgPath_, good, 0644);
  // The joined file still passes after all this, so it was the edits that caused the refusals.
  EXPECT_EQ(preflightError(serveCommand()), "");
}

TEST_F(ServeTest, EndpointOverride) {
  joined();
  // No file: unchanged (also with two endpoints).
  auto same = applyEndpointOverride(cfg_, pair_);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Transport.Endpoints[0].Address, endpoint_);
  // A second endpoint is no problem as long as there is no override file; the same configuration
  // is refused further down, once one exists.
  auto two = cfg_;
  two.Transport.Endpoints.push_back({"b", "127.0.0.1:9", "", 0});
  EXPECT_TRUE(applyEndpointOverride(two, pair_));

  const char* notPublic = "edge app: endpoint override requires one canonical public IPv4";
  const char* port = "edge app: endpoint override must preserve the signed carrier port";
  const char* bound = "edge app: endpoint override is not bound to this exact completed pair";
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string want;  // "" : accepted
  };
  // this-> is needed because the local `port` above, an error message, hides the member function.
  const std::string p = this->port();
  // Every address but the IPv6 forms is plain text followed by the signed port, so a row differs
  // from the accepted one in a single respect. A port with a leading zero is the same number and
  // is still refused, which shows that the spelling has to match.
  std::vector<Case> cases = {
      {"public IPv4", [&] { writeOverride("11.0.0.1:" + p); }, ""},
      {"6to4 relay prefix counts as public", [&] { writeOverride("192.88.99.1:" + p); }, ""},
      {"port with a leading zero", [&] { writeOverride("11.0.0.1:0" + p); }, port},
      {"another port", [&] { writeOverride("11.0.0.1:1" + p); }, port},
      {"host name", [&] { writeOverride("hub.example:" + p); }, notPublic},
      {"IPv6", [&] { writeOverride("[2001:4860::8888]:" + p); }, notPublic},
      {"IPv4-mapped IPv6", [&] { writeOverride("[::ffff:11.0.0.1]:" + p); }, notPublic},
      {"bracketed IPv4", [&] { writeOverride("[198.51.99.7]:" + p); }, notPublic},
      {"shared address space", [&] { writeOverride("100.64.1.1:" + p); }, notPublic},
      {"documentation address", [&] { writeOverride("192.0.2.10:" + p); }, notPublic},
      {"private address", [&] { writeOverride("10.1.2.3:" + p); }, notPublic},
      {"loopback", [&] { writeOverride("127.0.0.1:" + p); }, notPublic},
      {"leading zero in the address", [&] { writeOverride("11.0.0.01:" + p); }, notPublic},
      {"schema 2", [&] { writeOverride("11.0.0.1:" + p, "", "", 2); }, bound},
      {"another pair", [&] { writeOverride("11.0.0.1:" + p, "", "pair-someother"); }, bound},
      {"another original endpoint", [&] { writeOverride("11.0.0.1:" + p, "127.0.0.2:" + p); }, bound},
      {"mode 0644", [&] { writeOverride("11.0.0.1:" + p, "", "", 1, 0644); }, "edge app: read endpoint override: "},
      {"unknown key",
       [&] {
         writeFile(state_ + "/endpoint-override.json",
                   fmt::format(R"({{"schema_version":1,"pair_id":"{}","hub_key_hash":"{}","original_endpoint":"{}","replacement_endpoint":"11.0.0.1:{}","note":"x"}})",
                               pair_.PairID, pair_.HubKeyHash, pair_.Endpoint, p));
       },
       "edge app: read endpoint override: json: unknown field \"note\""},
      {"a second value",
       [&] {
         writeFile(state_ + "/endpoint-override.json",
                   fmt::format(R"({{"schema_version":1,"pair_id":"{}","hub_key_hash":"{}","original_endpoint":"{}","replacement_endpoint":"11.0.0.1:{}"}} {{}})",
                               pair_.PairID, pair_.HubKeyHash, pair_.Endpoint, p));
       },
       "edge app: read endpoint override: "},
      {"a link at the path",
       [&] {
         writeFile(dir_ + "/elsewhere.json", "{}");
         // The link's target is an ordinary file outside the state directory; the refusal is
         // expected at the reading step, before any field is compared.
         fs::create_symlink(dir_ + "/elsewhere.json", state_ + "/endpoint-override.json");
       },
       "edge app: read endpoint override: "},
  };
  for (const auto& c : cases) {
    // Clears away what the previous case left, including its mode or its link. Removing a link
    // leaves the file it points to alone.
    fs::remove(state_ + "/endpoint-override.json");
    c.write();
    auto r = applyEndpointOverride(cfg_, pair_);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_NE(r->Transport.Endpoints[0].Address, endpoint_) << c.name;
      // Only the address may move. The server name stays the signed one, so the hub reached at the
      // new address still has to answer to the same name.
      EXPECT_EQ(r->Transport.Endpoints[0].ServerName, cfg_.Transport.Endpoints[0].ServerName) << c.name;
      EXPECT_EQ(cfg_.Transport.Endpoints[0].Address, endpoint_) << "the caller's list is not changed";
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
    }
  }

  // The signed baseline must be unchanged: one endpoint, the signed address and server name.
  fs::remove(state_ + "/endpoint-override.json");
  writeOverride("11.0.0.1:" + p);
  auto r = applyEndpointOverride(cfg_, pair_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Transport.Endpoints[0].Address, "11.0.0.1:" + p);
  EXPECT_EQ(r->Transport.Endpoints.size(), 1u);
  // The file is valid and was accepted just above, so it is the second endpoint in the
  // configuration that is refused.
  EXPECT_EQ(applyEndpointOverride(two, pair_).error().Message(),
            "edge app: endpoint override requires the unchanged signed endpoint baseline");
  auto renamed = cfg_;
  renamed.Transport.Endpoints[0].ServerName = "other.example.test";
  EXPECT_EQ(applyEndpointOverride(renamed, pair_).error().Message(),
            "edge app: endpoint override requires the unchanged signed endpoint baseline");
  // The same public address as the original is accepted and changes nothing visible.
  auto samePair = pair_;
  // The pair and the configuration are both moved to the public address, so the baseline still
  // matches and the override names the address already in use.
  samePair.Endpoint = "11.0.0.1:" + p;
  auto sameCfg = cfg_;
  sameCfg.Transport.Endpoints[0].Address = samePair.Endpoint;
  // The original has to be passed explicitly, as the default would be the endpoint of pair_ and
  // not that of samePair.
  writeOverride(samePair.Endpoint, samePair.Endpoint);
  auto unchanged = applyEndpointOverride(sameCfg, samePair);
  ASSERT_TRUE(unchanged) << unchanged.error().Message();
  EXPECT_EQ(unchanged->Transport.Endpoints[0].Address, samePair.Endpoint);
  // A signed endpoint that does not split.
  auto broken = pair_;
  broken.Endpoint = "no-port";
  // The override names the same broken endpoint as the pair, so the binding check passes and the
  // split into host and port is reached. The configured address no longer matches the pair either,
  // so this error comes before the baseline check.
  writeOverride("11.0.0.1:" + p, "no-port");
  EXPECT_EQ(applyEndpointOverride(cfg_, broken).error().Message(), "edge app: completed pair endpoint is invalid");

  // Through the preflight: the server name checked is the unchanged one, the
  // engine dials the replacement.
  writeOverride("11.0.0.1:" + p);
  auto pre = preflightServe(std::chrono::system_clock::now(), serveCommand());
  ASSERT_TRUE(pre) << pre.error().Message();
  EXPECT_EQ(pre->Effective.Transport.Endpoints[0].Address, "11.0.0.1:" + p);
  EXPECT_EQ(pre->Effective.Transport.Endpoints[0].ServerName, pair_.CarrierServerName);
}

}  // namespace
}  // namespace korvane::app::edge
