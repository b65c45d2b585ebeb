// Pairing with the real korvane-hub as a process: pair create and pair listen,
// an edge joining over loopback (the edge's join client in this process),
// the stored pair, the certificates judged by openssl, the pairing listener
// reached by openssl s_client, the pair-state lock held against a second
// listener, and concurrent creates agreeing on one carrier CA.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files_for_test.hpp"
#include <nlohmann/json.hpp>

#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/edge/pair_bundle_input.hpp"
#include "internal/app/edge/pair_join.hpp"
#include "internal/app/hub/pair_config_for_test.hpp"
#include "internal/base/text.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/bundle.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "tests/programs_for_test.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using base::testing::readFile;
using app::hub::testing::PairConfig;
using tests::Child;
using tests::kHub;
using tests::run;
using namespace std::chrono_literals;

const std::string kOpenSSL = "/usr/bin/openssl";

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Starts `pair listen` on an ephemeral loopback port and returns its bound
// address once it has announced it.
std::string startListener(Child& listener) {
  if (!listener.waitForOutput("\"listening\":true")) return "";
  auto ready = nlohmann::json::parse(listener.out());
  return ready["address"];
}

std::vector<std::string> listenArgs(const PairConfig& c) {
  return {"pair", "listen", "--config", c.Path(), "--listen", "127.0.0.1:0", "--timeout", "1m", "--json"};
}

std::string createBundle(const PairConfig& c, const std::string& endpoint, const std::string& out) {
  auto r = run(kHub, {"pair", "create", "--config", c.Path(), "--endpoint", endpoint, "--out-file", out, "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

pairing::BundleClaims claimsOf(const std::string& bundleFile) {
  auto claims = app::edge::ParseBundle(base::TrimSpace(readFile(bundleFile)), std::chrono::system_clock::now());
  EXPECT_TRUE(claims) << claims.error().Message();
  return claims ? *claims : pairing::BundleClaims{};
}

class PairProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KORVANE_LANG"); }
};

TEST_F(PairProgramsTest, AnEdgeJoinsOverLoopbackAndTheHubStoresThePair) {
  PairConfig config;
  Child listener(kHub, listenArgs(config));
  const std::string address = startListener(listener);
  ASSERT_FALSE(address.empty()) << listener.finish().err;
  // The bundle names the listener's endpoint, which must be the carrier port.
  config.Write(address);
  const std::string bundle = config.Out("bundle.kvp");
  createBundle(config, address, bundle);

  auto claims = claimsOf(bundle);
  auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, 11));
  auto joined = app::edge::Join(base::Context::Background(), &edge, claims, std::chrono::seconds(20));
  ASSERT_TRUE(joined) << joined.error().Message();

  // One success ends the listener, successfully, with nothing but its Ready line.
  auto ended = listener.finish();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.err, "");
  EXPECT_EQ(std::count(ended.out.begin(), ended.out.end(), '\n'), 1) << ended.out;

  auto stored = app::common::readStoredPair(config.State(), joined->PairID, claims.HubKeyHash);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->EdgeKeyHash, edge.PublicHash());
  EXPECT_EQ(stored->IranEndpoint, address);
  EXPECT_EQ(stored->CarrierServerName, "carrier.example");
  EXPECT_EQ(stored->HubCarrierCertificateHash, claims.HubCarrierCertificateHash);
  EXPECT_EQ(stored->ForwardingPolicyHash, claims.ForwardingPolicyHash);
  struct stat st {};
  ASSERT_EQ(::stat((app::common::HubPairsRoot(config.State()) + "/" + joined->PairID + "/pair.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // openssl judges the hub CA and the issued edge certificate.
  const std::string ca = config.Creds() + "/carrier-ca.pem";
  auto text = run(kOpenSSL, {"x509", "-in", ca, "-noout", "-text"});
  ASSERT_EQ(text.code, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("CA:TRUE, pathlen:0"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Digital Signature, Certificate Sign"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos);
  EXPECT_NE(text.out.find("DNS:carrier.example"), std::string::npos) << text.out;
  auto verifyCA = run(kOpenSSL, {"verify", "-CAfile", ca, ca});
  EXPECT_EQ(verifyCA.code, 0) << verifyCA.out << verifyCA.err;

  auto edgeDER = base::DecodeBase64URL(joined->EdgeCarrierCertificate);
  ASSERT_TRUE(edgeDER);
  const std::string edgePEM = config.dir + "/edge.pem";
  writeFile(edgePEM, *pairing::CertificatePEM({*edgeDER}));
  text = run(kOpenSSL, {"x509", "-in", edgePEM, "-noout", "-text"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("CA:FALSE"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("X509v3 Extended Key Usage: \n                TLS Web Client Authentication\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("URI:korvane://pair/" + joined->PairID + "/edge"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("DNS:"), std::string::npos) << text.out;
  auto verifyEdge = run(kOpenSSL, {"verify", "-CAfile", ca, "-purpose", "sslclient", edgePEM});
  EXPECT_EQ(verifyEdge.code, 0) << verifyEdge.out << verifyEdge.err;
  EXPECT_NE(verifyEdge.out.find(": OK"), std::string::npos) << verifyEdge.out;
  // Not a server certificate, and not a CA.
  EXPECT_NE(run(kOpenSSL, {"verify", "-CAfile", ca, "-purpose", "sslserver", edgePEM}).code, 0);
  EXPECT_NE(run(kOpenSSL, {"verify", "-CAfile", edgePEM, edgePEM}).code, 0);
}

TEST_F(PairProgramsTest, TheListenerAnswersItsBundlesNameAndRefusesOthers) {
  PairConfig config;
  const std::string bundle = config.Out("bundle.kvp");
  auto created = nlohmann::json::parse(createBundle(config, config.endpoint, bundle));
  const std::string name = pairing::PairTLSServerName(created["token_id"].get<std::string>());

  Child listener(kHub, listenArgs(config));
  const std::string address = startListener(listener);
  ASSERT_FALSE(address.empty()) << listener.finish().err;

  auto known = run(kOpenSSL, {"s_client", "-connect", address, "-tls1_3", "-alpn", "korvane-pair/2", "-servername", name});
  EXPECT_NE(known.out.find("ALPN protocol: korvane-pair/2"), std::string::npos) << known.out << known.err;
  EXPECT_NE(known.out.find("New, TLSv1.3, Cipher is"), std::string::npos) << known.out;

  auto unknown = run(kOpenSSL, {"s_client", "-connect", address, "-tls1_3", "-alpn", "korvane-pair/2", "-servername",
                                "0123.unknown.pair.korvane.invalid"});
  EXPECT_NE(unknown.code, 0);
  EXPECT_NE((unknown.out + unknown.err).find("unrecognized name"), std::string::npos) << unknown.out << unknown.err;
  EXPECT_EQ(unknown.out.find("ALPN protocol: korvane-pair/2"), std::string::npos);

  // The operator's interrupt ends the listener as a normal stop.
  listener.signal(SIGINT);
  auto ended = listener.finish();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.err, "");
}

TEST_F(PairProgramsTest, ASecondListenerIsRefusedWhileTheFirstHoldsThePairState) {
  PairConfig config;
  Child first(kHub, listenArgs(config));
  ASSERT_FALSE(startListener(first).empty()) << first.finish().err;

  auto second = run(kHub, listenArgs(config));
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: hub app: pair state is being changed: mutation transaction is already active\n");
  const std::string lock = config.State() + "/pair-state.lock";
  EXPECT_NE(run("/usr/bin/flock", {"-n", lock, "true"}).code, 0);

  first.signal(SIGTERM);
  auto ended = first.finish();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(run("/usr/bin/flock", {"-n", lock, "true"}).code, 0);
}

// The hub's serve holds the carrier port where pair listen should be (the
// README's pairing again, with the hub's service left running): pair join
// keeps the TLS cause and says what holds the port and what to do. Done as
// it says, with the serve stopped and pair listen there, the same bundle
// joins. In a network namespace of its own, so that the ports are free.
TEST_F(PairProgramsTest, AJoinThatReachesTheHubsServeSaysWhatToDo) {
  KORVANE_IN_NETNS([] {
    const std::string endpoint = "127.0.0.1:8443";
    PairConfig config(endpoint);
    const std::string bundle = config.Out("bundle.kvp");
    createBundle(config, endpoint, bundle);
    const auto claims = claimsOf(bundle);
    auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, 12));

    // Its carriers over TLS, on the TCP port pair listen would take.
    Child serve(kHub, {"serve", "--config", config.Path(), "--transport", "tls"});
    const auto until = tests::Clock::now() + 60s;
    while (run(kHub, {"status", "--config", config.Path()}).out.find("State: active\n") == std::string::npos) {
      ASSERT_LT(tests::Clock::now(), until) << serve.finish().err;
      std::this_thread::sleep_for(100ms);
    }
    auto refused = app::edge::Join(base::Context::Background(), &edge, claims, std::chrono::seconds(20));
    ASSERT_FALSE(refused);
    const std::string said = refused.error().Message();
    EXPECT_TRUE(said.starts_with("pair join TLS dial: tlsv1 alert no application protocol")) << said;
    EXPECT_TRUE(said.ends_with(": " + endpoint +
                               " is held by something that is not the hub's pair listen, most often the hub's serve: "
                               "on the hub, stop it (systemctl stop korvane-hub, or Ctrl-C where korvane-hub serve "
                               "runs by hand), start korvane-hub pair listen there, then run this command again"))
        << said;

    serve.signal(SIGINT);
    EXPECT_EQ(serve.finish().code, 0);
    Child listener(kHub, {"pair", "listen", "--config", config.Path(), "--listen", endpoint, "--timeout", "1m", "--json"});
    ASSERT_EQ(startListener(listener), endpoint) << listener.finish().err;
    auto joined = app::edge::Join(base::Context::Background(), &edge, claims, std::chrono::seconds(20));
    EXPECT_TRUE(joined) << joined.error().Message();
    EXPECT_EQ(listener.finish().code, 0);
  });
}

// Two creates at once on a hub without carrier files: one certificate ends in
// both files, and both bundles name it.
TEST_F(PairProgramsTest, ConcurrentCreatesAgreeOnOneCarrierCA) {
  for (int round = 0; round < 3; ++round) {
    PairConfig config;
    auto args = [&](const std::string& out) {
      return std::vector<std::string>{"pair", "create", "--config", config.Path(), "--endpoint", "203.0.113.9:8443",
                                      "--out-file", config.Out(out)};
    };
    // The node key first, so that both runs race only for the carrier files.
    ASSERT_TRUE(app::common::LoadOrCreateIdentity(config.Creds() + "/node.key"));
    Child a(kHub, args("a.kvp"));
    Child b(kHub, args("b.kvp"));
    auto ra = a.finish();
    auto rb = b.finish();
    ASSERT_EQ(ra.code, 0) << ra.err;
    ASSERT_EQ(rb.code, 0) << rb.err;

    const std::string cert = config.Creds() + "/carrier.pem";
    const std::string ca = config.Creds() + "/carrier-ca.pem";
    EXPECT_EQ(readFile(cert), readFile(ca));
    auto verify = run(kOpenSSL, {"verify", "-CAfile", ca, cert});
    EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
    auto der = pairing::ParseCertificatePEM(readFile(cert));
    ASSERT_TRUE(der);
    const std::string hash = *pairing::CertificateHash(*der);
    EXPECT_EQ(claimsOf(config.Out("a.kvp")).HubCarrierCertificateHash, hash);
    EXPECT_EQ(claimsOf(config.Out("b.kvp")).HubCarrierCertificateHash, hash);
  }
}

int tokenRecords(const PairConfig& c) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(c.State() + "/pairing-tokens", ec)) {
    n += e.path().extension() == ".json";
  }
  return n;
}

// Two pair creates on a hub that has no node key yet, the first held back
// while the second makes the key, the carrier files and its bundle, then
// failing for its own --out-file: it takes back its own token and nothing
// else, so the second run's bundle stays good and the hub still has the key
// it was signed with.
TEST_F(PairProgramsTest, AFailedCreateLeavesWhatAConcurrentOneMade) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  PairConfig config;
  const std::string key = config.Creds() + "/node.key";
  auto args = [&](const std::string& out) {
    return std::vector<std::string>{"pair", "create", "--config", config.Path(), "--endpoint", "203.0.113.9:8443",
                                    "--out-file", config.Out(out)};
  };
  // The first run looks for the key, finds none, and is held there for
  // three seconds; strace writes the call's line as it enters it.
  const std::string trace = config.dir + "/strace.log";
  std::vector<std::string> held = {"-f", "-qq", "-o", trace, "-P", key, "-e", "trace=openat", "-e",
                                   "inject=openat:delay_exit=3000000:when=1", kHub};
  for (const auto& a : args("first.kvp")) held.push_back(a);
  // LeakSanitizer cannot work under ptrace.
  const std::map<std::string, std::string> untracedLeaks = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  Child first("/usr/bin/strace", held, untracedLeaks);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (readFile(trace).find("node.key") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(readFile(trace).find("node.key"), std::string::npos);
  // Its place is taken meanwhile (it checked it before it looked for the
  // key), and the second run goes through.
  writeFile(config.Out("first.kvp"), "taken\n");
  auto second = run(kHub, args("second.kvp"));
  ASSERT_EQ(second.code, 0) << second.err;
  const std::string keyBytes = readFile(key), pubBytes = readFile(key + ".pub");
  const std::string carrier = readFile(config.Creds() + "/carrier.pem");

  auto failed = first.finish();
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("exists already: remove it, or give --out-file another name; its token was withdrawn; "
                            "the node key and carrier files stay for the next pair create\n"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(readFile(key), keyBytes);
  EXPECT_EQ(readFile(key + ".pub"), pubBytes);
  EXPECT_EQ(readFile(config.Creds() + "/carrier.pem"), carrier);
  EXPECT_EQ(readFile(config.Creds() + "/carrier-ca.pem"), carrier);
  EXPECT_EQ(readFile(config.Out("first.kvp")), "taken\n");
  EXPECT_EQ(tokenRecords(config), 1) << "the second run's token, and only it";
  // The second bundle is still one this hub signed.
  auto node = identity::Load(key);
  ASSERT_TRUE(node);
  EXPECT_EQ(claimsOf(config.Out("second.kvp")).HubKeyHash, node->PublicHash());
  auto doctor = run(kHub, {"doctor", "--config", config.Path()});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
}

// A pair create killed at any of its writes leaves no empty or partial
// bundle: the file is there whole or not at all, and a later run leaves no
// temporary file behind.
TEST_F(PairProgramsTest, ACreateKilledAtAnyWriteLeavesNoPartialBundle) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  PairConfig config;
  bool finished = false;
  for (int k = 1; k < 64 && !finished; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k));
    const std::string out = config.Out("bundle" + std::to_string(k) + ".kvp");
    auto r = run("/usr/bin/strace",
                 {"-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                  "inject=write:signal=KILL:when=" + std::to_string(k), kHub, "pair", "create", "--config",
                  config.Path(), "--endpoint", "203.0.113.9:8443", "--out-file", out},
                 "", {{"ASAN_OPTIONS", "detect_leaks=0"}});  // LeakSanitizer cannot work under ptrace
    finished = r.code == 0;
    if (fs::exists(out)) {
      const std::string bundle = readFile(out);
      EXPECT_TRUE(bundle.size() > 100 && bundle.ends_with("\n")) << bundle;
      EXPECT_EQ(claimsOf(out).IranEndpoint, "203.0.113.9:8443");
    }
  }
  EXPECT_TRUE(finished) << "the last run went through";
  // What the killed runs left, a later run sweeps or never made.
  auto again = run(kHub, {"pair", "create", "--config", config.Path(), "--endpoint", "203.0.113.9:8443", "--out-file",
                          config.Out("last.kvp")});
  EXPECT_EQ(again.code, 0) << again.err;
  for (const std::string& dir : {config.dir + "/out", config.Creds()}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".")) << dir << "/" << name;
    }
  }
}

// A pair listen killed at each of the renames that publish a pair (the
// sequence file, the record and the ledger in the temporary directory, the
// directory itself) leaves either no pair or a whole one with its ledger;
// the next run of a pairing command sweeps what the killed one left, and a
// pair made later comes after every one made before.
TEST_F(PairProgramsTest, AListenerKilledAtEachRenameLeavesWholePairsAndNoTemporaries) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  PairConfig config;
  const std::string root = app::common::HubPairsRoot(config.State());
  auto leftovers = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(config.State(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".")) found.push_back(e.path().string());
    }
    return found;
  };
  // The hub's key first: the renames counted are the pair's.
  ASSERT_TRUE(app::common::LoadOrCreateIdentity(config.Creds() + "/node.key"));
  std::uint64_t last = 0;
  for (const std::string call : {"renameat", "renameat2"}) {
    bool finished = false;
    for (int k = 1; k < 8 && !finished; ++k) {
      SCOPED_TRACE(call + " " + std::to_string(k));
      std::vector<std::string> traced = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                         "inject=" + call + ":signal=KILL:when=" + std::to_string(k), kHub};
      for (const auto& a : listenArgs(config)) traced.push_back(a);
      Child listener("/usr/bin/strace", traced, {{"ASAN_OPTIONS", "detect_leaks=0"}});
      const std::string address = startListener(listener);
      ASSERT_FALSE(address.empty()) << listener.finish().err;
      config.Write(address);
      const std::string bundle = config.Out("bundle-" + call + std::to_string(k) + ".kvp");
      createBundle(config, address, bundle);
      auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, static_cast<std::uint8_t>(k)));
      auto joined = app::edge::Join(base::Context::Background(), &edge, claimsOf(bundle), std::chrono::seconds(20));
      finished = listener.finish().code == 0;
      EXPECT_EQ(finished, joined.has_value());

      // The next pairing command sweeps what was left, under the lock.
      Child next(kHub, {"pair", "listen", "--config", config.Path(), "--listen", "127.0.0.1:0", "--timeout", "1s"});
      EXPECT_EQ(next.finish().code, 0);
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      auto node = identity::Load(config.Creds() + "/node.key");
      ASSERT_TRUE(node);
      auto pairs = app::common::listHubPairs(root, node->PublicHash());
      EXPECT_TRUE(pairs.Damaged.empty()) << pairs.Damaged[0].Refusal.Named.Message();
      for (const auto& p : pairs.Readable) {
        ASSERT_TRUE(p.Ledger) << p.Record.PairID;
        if (joined && p.Record.PairID == joined->PairID) {
          EXPECT_GT(p.Ledger->Sequence, last) << "a later pair comes after every earlier one";
          last = p.Ledger->Sequence;
        }
      }
    }
    EXPECT_TRUE(finished) << "the last run went through";
  }
}

}  // namespace
}  // namespace korvane
