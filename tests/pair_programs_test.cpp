// Pairing with the real korvane-hub as a process: pair create and pair listen,
// an edge joining over loopback (the edge's join client in this process),
// the stored pair, the certificates judged by openssl, the pairing listener
// reached by openssl s_client, the pair-state lock held against a second
// listener, and concurrent creates agreeing on one carrier CA.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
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


// A pair made over loopback with the real listener: the bundle's token ID
// and the pair ID.
struct madePair {
  std::string TokenID;
  std::string PairID;
};
madePair pairOverLoopback(const PairConfig& config, const std::string& bundleName, std::uint8_t seed) {
  const std::string bundle = config.Out(bundleName);
  const std::string tokenID = nlohmann::json::parse(createBundle(config, config.endpoint, bundle))["token_id"];
  Child listener(kHub, {"pair", "listen", "--config", config.Path(), "--listen", config.endpoint, "--timeout", "1m",
                        "--json"});
  EXPECT_EQ(startListener(listener), config.endpoint) << listener.finish().err;
  auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, seed));
  auto joined = app::edge::Join(base::Context::Background(), &edge, claimsOf(bundle), std::chrono::seconds(20));
  EXPECT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(listener.finish().code, 0);
  return {tokenID, joined ? joined->PairID : ""};
}

// An --out-file in a directory others may enter, outside the user's home
// (a web server's root, say): pair create names another place, and leaves
// the directory as it is, with nothing written there and nothing made.
TEST_F(PairProgramsTest, AnOpenDirectoryOutsideTheHomeIsNeverToBeClosedForABundle) {
  PairConfig config;
  const std::string www = config.dir + "/www";
  ASSERT_TRUE(fs::create_directory(www));
  ASSERT_EQ(::chmod(www.c_str(), 0755), 0);
  writeFile(www + "/index.html", "served\n");
  auto refused = run(kHub, {"pair", "create", "--config", config.Path(), "--endpoint", "203.0.113.9:8443",
                            "--out-file", www + "/pair.kvp"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find(www + " is open to others, who may rely on it as it is: give --out-file a file in a "
                                   "private directory of yours"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("chmod"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("chown"), std::string::npos) << refused.err;
  struct stat st {};
  ASSERT_EQ(::stat(www.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(www + "/pair.kvp"));
  EXPECT_EQ(readFile(www + "/index.html"), "served\n");
  EXPECT_FALSE(fs::exists(config.Creds() + "/carrier.pem"));
  EXPECT_EQ(tokenRecords(config), 0);
}

// When the next pair could be given no place in the hub's order (a ledger
// cut short, the sequence file a directory), pair create makes no bundle and
// pair listen does not start: an edge's token is never spent on a pairing
// that cannot end in a pair. Both say what the doctor's pair_sequence says.
TEST_F(PairProgramsTest, APairingThatCouldGiveNoPlaceIsRefusedBeforeATokenIsSpent) {
  PairConfig config("127.0.0.1:" + std::to_string(korvane::testing::unusedPort(korvane::testing::kTCPPort)));
  const madePair first = pairOverLoopback(config, "first.kvp", 31);
  ASSERT_FALSE(first.PairID.empty());
  const std::string ledger = app::common::HubPairsRoot(config.State()) + "/" + first.PairID + "/ledger.json";
  const std::string sequence = config.State() + "/pair-sequence.json";
  const std::string kept = readFile(ledger);
  // A bundle made while pairing could still give a place.
  const std::string waiting = config.Out("waiting.kvp");
  const std::string waitingToken = nlohmann::json::parse(createBundle(config, config.endpoint, waiting))["token_id"];

  struct Case {
    std::string name;
    std::function<void()> damage, repair;
    std::string names;  // the file the refusal names
  } cases[] = {
      {"a ledger cut short", [&] { fs::resize_file(ledger, kept.size() / 2); },
       [&] {
         fs::remove(ledger);
         writeFile(ledger, kept);
         ::chmod(ledger.c_str(), 0600);
       },
       ledger},
      {"the sequence file a directory",
       [&] {
         fs::remove(sequence);
         fs::create_directory(sequence);
       },
       [&] { fs::remove(sequence); }, sequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto doctor = run(kHub, {"doctor", "--config", config.Path(), "--json"});
    EXPECT_EQ(doctor.code, 1);
    std::string why;
    const auto report = nlohmann::json::parse(doctor.out);
    for (const auto& check : report["checks"]) {
      if (check["name"] == "pair_sequence") why = check["detail"];
    }
    ASSERT_TRUE(why.starts_with("the next pairing cannot give the new pair a place: ")) << doctor.out;
    EXPECT_NE(why.find(c.names), std::string::npos) << why;

    const int tokens = tokenRecords(config);
    const std::string bundle = config.Out("refused-" + std::to_string(tokens) + ".kvp");
    auto create = run(kHub, {"pair", "create", "--config", config.Path(), "--endpoint", config.endpoint,
                             "--out-file", bundle});
    EXPECT_EQ(create.code, 1);
    EXPECT_EQ(create.out, "");
    EXPECT_EQ(create.err, "Error: hub app: " + why + "; nothing was created\n");
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_EQ(tokenRecords(config), tokens);

    auto listen = run(kHub, {"pair", "listen", "--config", config.Path(), "--listen", config.endpoint, "--timeout",
                             "1m", "--token-id", waitingToken});
    EXPECT_EQ(listen.code, 1);
    EXPECT_EQ(listen.out, "");
    EXPECT_EQ(listen.err, "Error: hub app: " + why + "; the listener was not started, so no token was spent\n");
    auto store = pairing::Store::NewStore(config.State() + "/pairing-tokens");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->LookupByTokenID(waitingToken, std::chrono::system_clock::now())) << "still unspent";
    c.repair();
  }
  // Mended, the waiting bundle pairs, after the first pair.
  Child listener(kHub, {"pair", "listen", "--config", config.Path(), "--listen", config.endpoint, "--timeout", "1m",
                        "--json"});
  ASSERT_EQ(startListener(listener), config.endpoint) << listener.finish().err;
  auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, 32));
  auto joined = app::edge::Join(base::Context::Background(), &edge, claimsOf(waiting), std::chrono::seconds(20));
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(listener.finish().code, 0);
}

// pair revoke of a token whose spent note cannot be read says so, naming
// the note and why, and never that no pair was made with it (one was, and
// stays). A note that reads but whose time is no time is printed as it is.
// --json and the exit status stay as they are.
TEST_F(PairProgramsTest, ARevokeWhoseSpentNoteCannotBeReadSaysSo) {
  PairConfig config("127.0.0.1:" + std::to_string(korvane::testing::unusedPort(korvane::testing::kTCPPort)));
  const madePair made = pairOverLoopback(config, "bundle.kvp", 33);
  ASSERT_FALSE(made.PairID.empty());
  const std::string note =
      pairing::Store::NewStore(config.State() + "/pairing-tokens")->RecordPath(made.TokenID) + ".spent";
  const std::string kept = readFile(note);
  ASSERT_NE(kept.find(made.PairID), std::string::npos) << kept;
  const std::string pairs = app::common::HubPairsRoot(config.State());
  auto put = [&](const std::string& text) {
    fs::remove(note);
    writeFile(note, text);
    ASSERT_EQ(::chmod(note.c_str(), 0600), 0);
  };
  auto withSpentAt = [&](const std::string& value) {
    auto v = nlohmann::ordered_json::parse(kept);
    v["spent_at"] = nlohmann::ordered_json::parse(value);
    return v.dump();
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string why;  // empty: the note's content is unreadable, and so is said
  } cases[] = {
      {"cut short", [&] { put(kept.substr(0, kept.size() / 2)); }, ""},
      {"a member twice", [&] { put(kept.substr(0, kept.size() - 1) + R"(,"pair_id":"another-pair-id"})"); }, ""},
      {"a link",
       [&] {
         put(kept);
         fs::rename(note, note + ".real");
         fs::create_symlink(note + ".real", note);
       },
       "it is a symbolic link"},
      {"a named pipe",
       [&] {
         fs::remove(note);
         ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
       },
       "it is a named pipe"},
      {"open to others",
       [&] {
         put(kept);
         ::chmod(note.c_str(), 0644);
       },
       "it is open to others (mode 0644, not 0600)"},
      {"another user's",
       [&] {
         put(kept);
         ASSERT_EQ(::chown(note.c_str(), 65534, 65534), 0);
       },
       "it belongs to uid 65534, not to the user the hub runs as (uid " + std::to_string(::geteuid()) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's" && ::geteuid() != 0) continue;
    c.damage();
    auto revoke = run(kHub, {"pair", "revoke", "--config", config.Path(), "--token-id", made.TokenID});
    EXPECT_EQ(revoke.code, 0) << revoke.err;
    const std::string lead = "Pair token " + made.TokenID + " was not revoked: it was spent, but its note " + note +
                             " cannot be read (";
    const std::string tail = "), so which pair was made with it is not known here. To shut a pair's edge out, remove "
                             "that pair's directory under " + pairs + " and restart the hub's serve.\n";
    EXPECT_TRUE(revoke.out.starts_with(lead) && revoke.out.ends_with(tail)) << revoke.out;
    if (!c.why.empty()) {
      EXPECT_EQ(revoke.out, lead + c.why + tail);
    }
    EXPECT_EQ(revoke.out.find("no pair made with it"), std::string::npos) << revoke.out;
    auto json = run(kHub, {"pair", "revoke", "--config", config.Path(), "--token-id", made.TokenID, "--json"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out, R"({"revoked":true,"token_id":")" + made.TokenID + "\"}\n");
    fs::remove(note);
    fs::remove(note + ".real");
  }

  // A time the note gives that is no time is given as the note has it.
  for (const std::string raw : {"9223372036854775807", "-5"}) {
    SCOPED_TRACE(raw);
    put(withSpentAt(raw));
    auto revoke = run(kHub, {"pair", "revoke", "--config", config.Path(), "--token-id", made.TokenID});
    EXPECT_EQ(revoke.code, 0) << revoke.err;
    EXPECT_EQ(revoke.out, "Pair token " + made.TokenID + " was not revoked: a join spent it (its note gives spent_at " +
                              raw + ", which is no time), and pair " + made.PairID +
                              " was made with it. To shut that pair's edge out, remove its directory (rm -r " + pairs +
                              "/" + made.PairID + ") and restart the hub's serve.\n");
  }
  put(withSpentAt("4102444800"));
  auto revoke = run(kHub, {"pair", "revoke", "--config", config.Path(), "--token-id", made.TokenID});
  EXPECT_NE(revoke.out.find("a join spent it at 2100-01-01T00:00:00Z, and pair " + made.PairID), std::string::npos)
      << revoke.out;
  EXPECT_TRUE(fs::is_directory(pairs + "/" + made.PairID));
}

// A node key lock that is no private file of the hub's user (a link, a
// pipe, a directory, a file others may read, another user's file) keeps a
// new hub from making its key: pair create says what the lock is and how to
// remove it, the doctor names it, and the way out, followed as printed,
// works. A link's target is left as it was.
TEST_F(PairProgramsTest, AnUnfitKeyLockIsNamedWithAWayOut) {
  struct Case {
    std::string name;
    std::function<void(const std::string& lock, const std::string& dir)> make;
    std::string what;
  } cases[] = {
      {"a link",
       [](const std::string& lock, const std::string& dir) {
         writeFile(dir + "/target", "kept\n");
         fs::create_symlink(dir + "/target", lock);
       },
       "is a symbolic link"},
      {"a named pipe", [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "is a named pipe"},
      {"a directory", [](const std::string& lock, const std::string&) { fs::create_directory(lock); },
       "is a directory"},
      {"a file others may read",
       [](const std::string& lock, const std::string&) {
         writeFile(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
       },
       "is open to others (mode 0644)"},
      {"another user's file",
       [](const std::string& lock, const std::string&) {
         writeFile(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       "belongs to uid 65534, not to uid " + std::to_string(::geteuid()) + " that runs this command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's file" && ::geteuid() != 0) continue;
    PairConfig config;
    ASSERT_EQ(::mkdir(config.Creds().c_str(), 0700), 0);
    const std::string lock = config.Creds() + "/node.key.lock";
    c.make(lock, config.dir);
    const std::string removal = (c.name == "a directory" ? "rmdir " : "rm ") + lock;
    const std::string said = "the node's credentials lock " + lock + " " + c.what +
                             ", and a lock is taken only on a private regular file of the user that runs this "
                             "command: remove it (" + removal + "), and the next command that needs it makes it again";
    auto create = [&] {
      return run(kHub, {"pair", "create", "--config", config.Path(), "--endpoint", "203.0.113.9:8443", "--out-file",
                        config.Out("pair.kvp")});
    };
    auto refused = create();
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Error: create node key: " + said + "\n");
    EXPECT_FALSE(fs::exists(config.Creds() + "/node.key"));
    EXPECT_FALSE(fs::exists(config.Out("pair.kvp")));

    auto doctor = run(kHub, {"doctor", "--config", config.Path()});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_NE(doctor.out.find("[FAIL] node_identity \u2014 node identity is unavailable or unsafe: " + said + "\n"),
              std::string::npos)
        << doctor.out;

    auto followed = run("/bin/sh", {"-c", removal});
    ASSERT_EQ(followed.code, 0) << followed.err;
    auto made = create();
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_TRUE(fs::exists(config.Out("pair.kvp")));
    if (c.name == "a link") {
      EXPECT_EQ(readFile(config.dir + "/target"), "kept\n");
    }
  }
}

}  // namespace
}  // namespace korvane
