// Pairing with the real korvane-hub as a process: pair create and pair listen,
// an edge joining over loopback (the edge's join client in this process),
// the stored pair, the certificates judged by openssl, the pairing listener
// reached by openssl s_client, the pair-state lock held against a second
// listener, and concurrent creates agreeing on one carrier CA.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files_for_test.hpp"
#include "internal/base/no_tmpfile_for_test.hpp"
#include "internal/base/tools_for_test.hpp"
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
#include "internal/pairing/token_store.hpp"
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

// Entries of `dir`, at any depth, whose names begin with a dot: what an
// interrupted write leaves behind.
std::vector<std::string> dotEntries(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".")) found.push_back(e.path().string());
  }
  return found;
}

// Every token record under the store decodes: none is empty or cut short
// (a staging file, named with a dot, is no record).
void expectWholeTokenRecords(const PairConfig& c) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(c.State() + "/pairing-tokens", ec)) {
    if (e.path().extension() != ".json" || e.path().filename().string().starts_with(".")) continue;
    auto record = pairing::Record::Decode(readFile(e.path()));
    EXPECT_TRUE(record && !record->TokenID.empty()) << e.path() << ": " << readFile(e.path()).size() << " bytes";
  }
}

// A pair create killed at any of its writes, or at any rename or link that
// gives one of its files its name (the node key, the carrier files, the
// token record, the bundle), each time on a hub with none of them yet,
// leaves no empty or partial file: each is there whole or not at all, and
// what it left, the next pair create sweeps. The same where the file system
// makes no anonymous files and every file is staged under a name.
TEST_F(PairProgramsTest, ACreateKilledAtAnyWriteOrRenameLeavesNothingPartial) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  for (const bool named : {false, true}) {
    bool (*const staging)() = named ? base::testing::ForbidAnonymousFiles : nullptr;
    // Files that replace give their names by renameat, those that must not
    // by renameat2 or (anonymous ones) linkat.
    for (const std::string call : {"write", "renameat", "renameat2", "linkat"}) {
      if (named && call == "linkat") continue;  // named staging gives names by rename
      bool finished = false;
      for (int k = 1; k < 32 && !finished; ++k) {
        SCOPED_TRACE(std::string(named ? "named staging, " : "") + "killed at " + call + " " + std::to_string(k));
        PairConfig config;
        const std::string out = config.Out("bundle.kvp");
        auto r = run("/usr/bin/strace",
                     {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                      "inject=" + call + ":signal=KILL:when=" + std::to_string(k), kHub, "pair", "create", "--config",
                      config.Path(), "--endpoint", "203.0.113.9:8443", "--out-file", out},
                     "", {{"ASAN_OPTIONS", "detect_leaks=0"}}, 20s, staging);  // LeakSanitizer cannot work under ptrace
        ASSERT_NE(r.code, 126) << "the seccomp filter could not be set";
        finished = r.code == 0;
        if (fs::exists(out)) {
          const std::string bundle = readFile(out);
          EXPECT_TRUE(bundle.size() > 100 && bundle.ends_with("\n")) << bundle;
          EXPECT_EQ(claimsOf(out).IranEndpoint, "203.0.113.9:8443");
        }
        expectWholeTokenRecords(config);
        // The next pair create goes through, and leaves no temporary of
        // either run behind.
        auto next = run(kHub,
                        {"pair", "create", "--config", config.Path(), "--endpoint", "203.0.113.9:8443", "--out-file",
                         config.Out("next.kvp")},
                        "", {}, 20s, staging);
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_EQ(dotEntries(config.dir), std::vector<std::string>{});
        expectWholeTokenRecords(config);
      }
      EXPECT_TRUE(finished) << "the last run went through";
    }
  }
}

// Two pair creates on a hub without a node key: the first makes the key,
// and the write of its public key fails (held four seconds, then ENOSPC, as
// on a full credentials file system), so it takes the key back. The second,
// started once the first's key is there, does not take that key for its
// own: it waits for the first to be done, makes the key the hub keeps, and
// its bundle joins.
TEST_F(PairProgramsTest, AKeyTakenBackByAFailedCreateIsNoOtherRunsKey) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  PairConfig config("127.0.0.1:" + std::to_string(korvane::testing::unusedPort(korvane::testing::kTCPPort)));
  const std::string key = config.Creds() + "/node.key";
  auto create = [&](const std::string& out) {
    return std::vector<std::string>{"pair", "create", "--config", config.Path(), "--endpoint", config.endpoint,
                                    "--out-file", config.Out(out)};
  };
  // The public key replaces whatever is at its name: a plain rename (renameat).
  std::vector<std::string> failing = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat", "-e",
                                      "inject=renameat:error=ENOSPC:delay_enter=4000000:when=1", kHub};
  for (const auto& a : create("first.kvp")) failing.push_back(a);
  Child first("/usr/bin/strace", failing, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(key)) << first.finish().err;
  auto second = run(kHub, create("second.kvp"), "", {}, 60s);
  auto failed = first.finish(false, 60s);
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("write public key: "), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("no space left on device"), std::string::npos) << failed.err;
  ASSERT_EQ(second.code, 0) << second.err;

  const auto claims = claimsOf(config.Out("second.kvp"));
  auto node = identity::Load(key);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(claims.HubKeyHash, node->PublicHash());
  auto pub = identity::ParsePublicPEM(readFile(key + ".pub"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, node->Public());
  Child listener(kHub, {"pair", "listen", "--config", config.Path(), "--listen", config.endpoint, "--timeout", "1m",
                        "--json"});
  ASSERT_EQ(startListener(listener), config.endpoint) << listener.finish().err;
  auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, 21));
  auto joined = app::edge::Join(base::Context::Background(), &edge, claims, std::chrono::seconds(20));
  EXPECT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(listener.finish().code, 0);
}

// A node key directory that others may write in (as /tmp) is refused before
// anything in it is touched: no file there is taken for a leftover of the
// hub's, whatever its name. In a private directory of its own the hub
// sweeps only its own leftovers, never another user's.
TEST_F(PairProgramsTest, AKeyDirectoryOthersShareKeepsTheirFiles) {
  PairConfig config;
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> names = {".korvane-staged-0011223344556677-node.key",
                                          ".node.key.tmp-0123456789abcdef", ".korvane-state-123-carrier.pem"};
  ASSERT_TRUE(fs::create_directories(config.Creds()));
  for (const auto& n : names) {
    writeFile(config.Creds() + "/" + n, "theirs\n");
    if (root) {
      ASSERT_EQ(::chown((config.Creds() + "/" + n).c_str(), 65534, 65534), 0);
    }
  }
  auto create = [&](const std::string& out) {
    return run(kHub, {"pair", "create", "--config", config.Path(), "--endpoint", "203.0.113.9:8443", "--out-file",
                      config.Out(out)});
  };
  ASSERT_EQ(::chmod(config.Creds().c_str(), 01777), 0);
  auto refused = create("first.kvp");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("protect credentials directory: " + config.Creds() + " must be owned by"),
            std::string::npos)
      << refused.err;
  for (const auto& n : names) EXPECT_EQ(readFile(config.Creds() + "/" + n), "theirs\n") << n;

  if (!root) return;  // only root can have another user's files in its own directory
  ASSERT_EQ(::chmod(config.Creds().c_str(), 0700), 0);
  auto made = create("second.kvp");
  EXPECT_EQ(made.code, 0) << made.err;
  for (const auto& n : names) EXPECT_EQ(readFile(config.Creds() + "/" + n), "theirs\n") << n;
}

// A revoke that comes while a join is spending the token (the listener held
// for four seconds at the rename that spends it) is decided once that is
// done: nothing was revoked, the join spent the token and made a pair with
// it, and the way out is to remove that pair. The join completes. The
// --json form stays as it was.
TEST_F(PairProgramsTest, ARevokeWhileAJoinSpendsTheTokenSaysWhatWasMadeWithIt) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  PairConfig config("127.0.0.1:" + std::to_string(korvane::testing::unusedPort(korvane::testing::kTCPPort)));
  const std::string bundle = config.Out("bundle.kvp");
  const std::string tokenID = nlohmann::json::parse(createBundle(config, config.endpoint, bundle))["token_id"];
  const std::string record = pairing::Store::NewStore(config.State() + "/pairing-tokens")->RecordPath(tokenID);
  // strace writes the call's line as it enters it, before the hold.
  const std::string trace = config.dir + "/strace.log";
  Child listener("/usr/bin/strace",
                 {"-f", "-qq", "-o", trace, "-P", record, "-e", "trace=rename", "-e",
                  "inject=rename:delay_enter=4000000:when=1", kHub, "pair", "listen", "--config", config.Path(),
                  "--listen", config.endpoint, "--timeout", "1m", "--json"},
                 {{"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_EQ(startListener(listener), config.endpoint) << listener.finish().err;

  auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, 22));
  const auto claims = claimsOf(bundle);
  std::optional<base::Result<pairing::ExchangeResult>> joined;
  std::thread join([&] { joined = app::edge::Join(base::Context::Background(), &edge, claims, std::chrono::seconds(30)); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (readFile(trace).find("rename(") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(readFile(trace).find("rename("), std::string::npos);
  auto revoke = run(kHub, {"pair", "revoke", "--config", config.Path(), "--token-id", tokenID}, "", {}, 60s);
  join.join();
  ASSERT_TRUE(*joined) << (*joined).error().Message();
  EXPECT_EQ(listener.finish().code, 0);

  EXPECT_EQ(revoke.code, 0) << revoke.err;
  const std::string pairDir = app::common::HubPairsRoot(config.State()) + "/" + (*joined)->PairID;
  const std::string lead = "Pair token " + tokenID + " was not revoked: a join spent it at ";
  const std::string tail = ", and pair " + (*joined)->PairID +
                           " was made with it. To shut that pair's edge out, remove its directory (rm -r " + pairDir +
                           ") and restart the hub's serve.\n";
  EXPECT_TRUE(revoke.out.starts_with(lead) && revoke.out.ends_with(tail)) << revoke.out;
  EXPECT_TRUE(fs::is_directory(pairDir));

  auto json = run(kHub, {"pair", "revoke", "--config", config.Path(), "--token-id", tokenID, "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, R"({"revoked":true,"token_id":")" + tokenID + "\"}\n");
}

// An issue step that fails after the edge's proof spent the token (the file
// that keeps the hub's order of pairs made a directory): pair listen says at
// once, on its standard error, which token is spent, why no pair was made
// and what to do; the edge hears issuance_failed; the listener ends as
// before. A revoke then says the token was spent and no pair stands for it.
TEST_F(PairProgramsTest, AFailedIssueStepIsToldOnTheListenersStandardError) {
  PairConfig config("127.0.0.1:" + std::to_string(korvane::testing::unusedPort(korvane::testing::kTCPPort)));
  const std::string bundle = config.Out("bundle.kvp");
  const std::string tokenID = nlohmann::json::parse(createBundle(config, config.endpoint, bundle))["token_id"];
  Child listener(kHub, {"pair", "listen", "--config", config.Path(), "--listen", config.endpoint, "--timeout", "1m",
                        "--json"});
  ASSERT_EQ(startListener(listener), config.endpoint) << listener.finish().err;
  const std::string sequence = config.State() + "/pair-sequence.json";
  ASSERT_TRUE(fs::create_directories(sequence));

  auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, 23));
  auto joined = app::edge::Join(base::Context::Background(), &edge, claimsOf(bundle), std::chrono::seconds(20));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Message(), "pair exchange failed: issuance_failed");
  const std::string wayOut = ". The edge was told issuance_failed. Mend what this names (korvane-hub doctor checks "
                             "the hub's files), then make a new bundle with korvane-hub pair create and join with that "
                             "one.\n";
  ASSERT_TRUE(listener.waitForError(wayOut)) << listener.err();
  const std::string said = listener.err();
  EXPECT_TRUE(said.starts_with("Error: an edge proved pair token " + tokenID +
                               ", which is now spent, but no pair was made: hub app: pairing records the places of this hub's "
                               "order of pairs in " + sequence + ", which is a directory"))
      << said;
  EXPECT_NE(said.find(sequence), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  listener.signal(SIGINT);
  EXPECT_EQ(listener.finish().code, 0);
  EXPECT_FALSE(fs::exists(app::common::HubPairsRoot(config.State())) &&
               !fs::is_empty(app::common::HubPairsRoot(config.State())));

  auto revoke = run(kHub, {"pair", "revoke", "--config", config.Path(), "--token-id", tokenID});
  EXPECT_EQ(revoke.code, 0);
  EXPECT_TRUE(revoke.out.starts_with("Pair token " + tokenID + " was not revoked: a join spent it at ")) << revoke.out;
  EXPECT_NE(revoke.out.find(", begun with it, is not in " + app::common::HubPairsRoot(config.State()) +
                            ": its making failed, or the pair was removed since.\n"),
            std::string::npos)
      << revoke.out;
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
