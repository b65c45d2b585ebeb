/*
 * Runs the hub's pair create, revoke and listen commands in this process and checks exit codes,
 * both output streams and what is left on disk. Arguments, mostly built by create(), go through
 * run(); the outcome is then read back from the token store, the credentials directory and the
 * stored pairs. Most tests start with a successful create, because it makes the node key, the
 * carrier files and the token record that the later steps revoke, lock or hand to the issue step.
 * The issue step is called directly, with no listener or network exchange around it.
 */
#include "internal/app/hub/pair_commands.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files_for_test.hpp"
#include <nlohmann/json.hpp>

#include "internal/app/common/catalog.hpp"
#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/hub/pair_config_for_test.hpp"
#include "internal/app/hub/pair_store.hpp"
#include "internal/app/hub/run.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/token_store.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {
namespace {

namespace fs = std::filesystem;
using base::testing::readFile;
using namespace std::chrono_literals;
using testing::PairConfig;

using testing::InterruptAfterWrite;
using testing::run;

// GoogleTest builds a new fixture for each test, so the configuration starts without state or
// credentials and the record counts cover only the test's own creates.
class PairCommandsTest : public ::testing::Test {
 protected:
  PairConfig config;

  // Messages are compared word for word in English unless a test passes --lang, so a language set
  // in the caller's environment must not reach the commands.
  void SetUp() override { ::unsetenv("KORVANE_LANG"); }

  // Tests overwrite single arguments by position: index 5 is the endpoint value, after pair,
  // create, --config, its path and --endpoint. Keep new arguments behind it, or pass them in
  // extra. The port 8443 has to equal the one in PairConfig's default endpoint; the host may
  // differ.
  std::vector<std::string> create(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"pair", "create", "--config", config.Path(), "--endpoint", "203.0.113.9:8443",
                                     "--out-file", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // A new Store on each call, over the root the commands use, so a lookup sees what a command left
  // there.
  pairing::Store store() { return *pairing::Store::NewStore(pairingTokenStoreRoot(config.State())); }
  // Token records on disk.
  int tokenRecords() {
    int n = 0;
    std::error_code ec;
    // With the error code, a root that does not exist gives an empty range and the count 0, which
    // the tests of early refusals rely on. The extension test keeps lock files beside the records
    // out of the count.
    for (const auto& e : fs::recursive_directory_iterator(pairingTokenStoreRoot(config.State()), ec)) {
      if (e.path().extension() == ".json") ++n;
    }
    return n;
  }
};

TEST_F(PairCommandsTest, CreateWithJSONPrintsThreeMembersInOrder) {
  const std::string out = config.Out("bundle.kvp");
  // Taken before the run, so that the expiry can be bounded from both sides without knowing when
  // the command read the clock.
  const auto before = std::chrono::system_clock::now();
  auto o = run(create(out, {"--ttl", "2m", "--json"}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::smatch m;
  // The whole output has to match, so a further member, another order or a second line fails here.
  ASSERT_TRUE(std::regex_match(o.out, m,
                               std::regex(R"re(\{"expires_at":"([0-9T:-]+Z)","token_file":"([^"]+)","token_id":"([A-Za-z0-9_-]{8,128})"\}\n)re")))
      << o.out;
  EXPECT_EQ(m[2], out);
  auto expires = base::ParseRFC3339(m[1].str());
  ASSERT_TRUE(expires);
  // The printed expiry has whole seconds, so the lower bound is cut to seconds as well. A create
  // at 12:00:00.8 with 2m may print 12:02:00; a start of 12:00:00.7 left uncut would demand at
  // least 12:02:00.7.
  EXPECT_GE(*expires, std::chrono::floor<std::chrono::seconds>(before) + 2min);
  EXPECT_LE(*expires, std::chrono::system_clock::now() + 2min);

  // The bundle file: private, one line, the secret nowhere else.
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask 07777 takes in the set-ID and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string bundle = readFile(out);
  EXPECT_TRUE(bundle.starts_with("KVP2.")) << bundle;
  // The first newline is also the last character, hence one line. For an empty file both sides
  // would be npos and agree; the prefix check before it rules that out.
  EXPECT_EQ(bundle.find('\n'), bundle.size() - 1);
  EXPECT_EQ(o.out.find("KVP2."), std::string::npos);

  // The token is registered, and both carrier files hold one certificate.
  auto record = store().LookupByTokenID(m[3].str(), std::chrono::system_clock::now());
  // Looked up by the ID that was printed, which shows that the operator can hand this very ID to
  // pair revoke.
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(readFile(config.Creds() + "/carrier.pem"), readFile(config.Creds() + "/carrier-ca.pem"));
  auto der = pairing::ParseCertificatePEM(readFile(config.Creds() + "/carrier.pem"));
  ASSERT_TRUE(der);
  // The record pins the certificate by its hash, so it has to be the one now on disk.
  EXPECT_EQ(*pairing::CertificateHash(*der), record->HubCarrierCertificateHash);
}

TEST_F(PairCommandsTest, CreateInPersianAndASecondCreateOntoTheSameFile) {
  const std::string out = config.Out("bundle.kvp");
  auto o = run(create(out, {"--lang", "fa"}));
  ASSERT_EQ(o.code, 0) << o.err;
  // Without --json the notice goes to stderr and the bare path to stdout, so a script can capture
  // the path whatever the language.
  EXPECT_EQ(o.err, common::CatalogText("pair_created", "fa") + "\n");
  EXPECT_EQ(o.out, out + "\n");
  const std::string first = readFile(out);

  // The same output path again, now without --lang, so the refusal comes in English. Neither the
  // first bundle nor its token may suffer from it.
  o = run(create(out));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: hub app: write pair bundle: app: private output path already exists: " + out +
                       " exists already: remove it, or give --out-file another name; nothing was created\n");
  EXPECT_EQ(readFile(out), first);
  EXPECT_EQ(tokenRecords(), 1);  // no second token for a bundle that was never written
}

// A pair create whose bundle the place cannot take says what is wrong with
// the place and the way out that fits it, and leaves no token that could be
// redeemed. What it found or made for the node (the node key and carrier
// files) is the node's, and stays.
TEST_F(PairCommandsTest, AFailedCreateNamesThePlaceAndItsWayOut) {
  // Each expected message is this prefix, then the write's own reason, the way out and the closing
  // note that nothing was created.
  const std::string prefix = "Error: hub app: write pair bundle: app: ";
  const std::string elsewhere = "give --out-file a file in a private directory of yours (for example /root/pair.kvp)";
  struct Case {
    // The loop also finds the root-only case by this text, so change both together.
    std::string name;
    std::function<std::string(const PairConfig&)> place;  // makes the place, returns the --out-file
    std::function<std::string(const PairConfig&)> want;   // the write's own reason and the way out
  } cases[] = {
      // Outside the user's home, a directory others may enter may be one
      // they rely on (a web server's files): never to be closed for it.
      {"a directory others may enter",
       [](const PairConfig& c) {
         ::chmod((c.dir + "/out").c_str(), 0755);
         return c.Out("bundle.kvp");
       },
       [&](const PairConfig& c) {
         return "private output directory permissions are too broad: 0755: " + c.dir +
                "/out is open to others, who may rely on it as it is: " + elsewhere;
       }},
      {"a missing directory", [](const PairConfig& c) { return c.Out("new/bundle.kvp"); },
       [&](const PairConfig& c) {
         return "open private output directory: open " + c.dir + "/out/new: No such file or directory: " + c.dir +
                "/out/new does not exist: make it with mkdir -m 700 " + c.dir + "/out/new, or " + elsewhere;
       }},
      {"a directory of another user",
       [](const PairConfig& c) {
         // Giving a directory away takes root, hence the skip in the loop. The ID only has to
         // differ from the one running the test.
         EXPECT_EQ(::chown((c.dir + "/out").c_str(), 65534, 65534), 0);
         return c.Out("bundle.kvp");
       },
       [&](const PairConfig& c) {
         return "private output directory is not owned by the effective user: " + c.dir +
                "/out is not the directory of the user running pair create: " + elsewhere;
       }},
      {"a link on the way, which the write does not follow",
       [](const PairConfig& c) {
         // The link leads back to the test's own directory, so link/out is the same private
         // directory that other runs accept; only the way to it causes the refusal.
         EXPECT_EQ(::symlink(c.dir.c_str(), (c.dir + "/link").c_str()), 0);
         return c.dir + "/link/out/bundle.kvp";
       },
       [](const PairConfig& c) {
         return "open private output directory: open " + c.dir + "/link: Not a directory: " + c.dir +
                "/link/out is reached through a symbolic link: give --out-file the real path";
       }},
      {"a directory given as the file",
       [](const PairConfig& c) { return c.dir + "/out"; },
       [](const PairConfig& c) {
         // Here the parent is the directory from mkdtemp, which is private (0700), so the
         // directory checks pass and the existing path itself is what gets refused.
         return "private output path already exists: " + c.dir + "/out is a directory: give --out-file a new file "
                "inside it, such as " + c.dir + "/out/pair.kvp";
       }},
      // Directories others rely on are never to be closed: the way out is
      // another place, whoever owns them.
      {"a shared directory anyone may write in, as /tmp",
       [](const PairConfig& c) {
         ::chmod((c.dir + "/out").c_str(), 01777);
         return c.Out("bundle.kvp");
       },
       [&](const PairConfig& c) {
         // The message shows only the nine permission bits: 01777 appears as 0777, though the
         // sticky bit still counts for the wording.
         return "private output directory permissions are too broad: 0777: " + c.dir +
                "/out is a shared directory that others may write in, and must stay so: " + elsewhere;
       }},
  };
  // The same refusals against real system directories, as far as this machine has them in a usable
  // state.
  for (const std::string shared : {"/tmp", "/var/tmp", "/dev/shm", "/etc", "/usr/share"}) {
    struct stat st {};
    // A directory of another owner would be refused with the ownership message, and one closed to
    // group and others would accept the bundle. Neither fits the text expected below, so both are
    // passed over.
    if (::lstat(shared.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) continue;
    // Sticky or writable by others means shared: 1777 gives the shared wording, while 0755 gives
    // the one about others who may rely on it.
    const bool open = (st.st_mode & (S_ISVTX | S_IWOTH)) != 0;
    PairConfig fresh;
    // A name nobody else uses: the way out depends only on the directory.
    const std::string out = shared + "/" + fs::path(fresh.dir).filename().string() + ".kvp";
    auto o = run({"pair", "create", "--config", fresh.Path(), "--endpoint", "203.0.113.9:8443", "--out-file", out});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, fmt::format("{}private output directory permissions are too broad: {:04o}: {} {}: {}; nothing was "
                                 "created\n",
                                 prefix, st.st_mode & 0777, shared,
                                 open ? "is a shared directory that others may write in, and must stay so"
                                      : "is open to others, who may rely on it as it is",
                                 elsewhere));
    EXPECT_EQ(o.err.find("chmod"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(out));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "a directory of another user" && ::geteuid() != 0) continue;  // only root gives files away
    // Every case changes modes, owners or links inside its directory, so none may inherit the
    // directory of the one before.
    PairConfig fresh;
    const std::string out = c.place(fresh);
    auto o = run({"pair", "create", "--config", fresh.Path(), "--endpoint", "203.0.113.9:8443", "--out-file", out});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, prefix + c.want(fresh) + "; nothing was created\n");
    // Refused before anything was made for the bundle.
    EXPECT_FALSE(fs::exists(fresh.Creds() + "/carrier.pem"));
    // Counted here by hand because tokenRecords() looks only at the fixture's own configuration,
    // not at this case's.
    int tokens = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(pairingTokenStoreRoot(fresh.State()), ec)) {
      tokens += e.path().extension() == ".json";
    }
    EXPECT_EQ(tokens, 0);
  }

  // A run that fails after the credentials' step takes back only its own
  // token: the node key, the carrier files and an earlier bundle's token stay.
  ASSERT_EQ(run(create(config.Out("first.kvp"))).code, 0);
  // Kept as bytes, so that a key or certificate made anew by the failing run would show up as a
  // difference.
  const std::string key = readFile(config.Creds() + "/node.key");
  const std::string carrier = readFile(config.Creds() + "/carrier.pem");
  auto offPort = create(config.Out("second.kvp"));
  offPort[5] = "203.0.113.9:443";
  auto o = run(offPort);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(readFile(config.Creds() + "/node.key"), key);
  EXPECT_EQ(readFile(config.Creds() + "/carrier.pem"), carrier);
  EXPECT_EQ(readFile(config.Creds() + "/carrier-ca.pem"), carrier);
  EXPECT_FALSE(fs::exists(config.Out("second.kvp")));
  // The one record left belongs to first.kvp.
  EXPECT_EQ(tokenRecords(), 1);
}

// A directory of the user's own inside the user's home is the user's to
// close: only there does the way out ask for chmod 700.
TEST_F(PairCommandsTest, AnOpenDirectoryOfTheUsersOwnInTheHomeMayBeClosed) {
  const passwd* pw = ::getpwuid(::geteuid());
  struct stat st {};
  // The advice to use chmod 700 depends on a real home directory owned by this user. A home that
  // is missing, a link, someone else's or the root directory cannot show it, so the test is
  // skipped.
  if (pw == nullptr || pw->pw_dir == nullptr || ::lstat(pw->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || std::string(pw->pw_dir) == "/") {
    GTEST_SKIP() << "the user has no home of its own";
  }
  std::string tmpl = std::string(pw->pw_dir) + "/korvane-pair-test-XXXXXX";
  // mkdtemp fills in the X characters in place, so the final name may be read from tmpl only after
  // this call.
  if (::mkdtemp(tmpl.data()) == nullptr) GTEST_SKIP() << "the user's home takes no new directory";
  const std::string dir = tmpl;
  // A failed ASSERT returns from the test body at once; the destructor still removes the directory
  // from the user's home then.
  struct removeAfter {
    std::string d;
    ~removeAfter() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  // mkdtemp creates the directory as 0700, which would be accepted, so it is opened on purpose.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto o = run(create(dir + "/bundle.kvp"));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find(dir + " is open to others: make it private with chmod 700 " + dir + ", or give --out-file"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(dir + "/bundle.kvp"));
  // The command only advises: the directory must keep the mode 0755 it was given.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(PairCommandsTest, CreateRefusesAnEndpointOffTheCarrierPortBeforeAnythingExists) {
  auto args = create(config.Out("bundle.kvp"));
  args[5] = "203.0.113.9:443";
  auto o = run(args);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "Error: hub app: advertised pair endpoint must match the configured carrier port and use the canonical "
            "configured server_name\n");
  EXPECT_FALSE(fs::exists(config.Out("bundle.kvp")));
  EXPECT_FALSE(fs::exists(config.Creds() + "/carrier.pem"));
  EXPECT_EQ(tokenRecords(), 0);
}

TEST_F(PairCommandsTest, RevokeRemovesATokenAndAnUnknownOneCountsAsRevoked) {
  auto o = run(create(config.Out("bundle.kvp"), {"--json"}));
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string tokenID = nlohmann::json::parse(o.out)["token_id"];

  o = run({"pair", "revoke", "--config", config.Path(), "--token-id", tokenID, "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, R"({"revoked":true,"token_id":")" + tokenID + "\"}\n");
  // A lookup without a result is the proof that the record is gone, beyond what the command
  // printed.
  EXPECT_FALSE(store().LookupByTokenID(tokenID, std::chrono::system_clock::now()));

  // Not there: no failure, but not "revoked" either (a mistyped ID leaves
  // the token it meant alive).
  o = run({"pair", "revoke", "--config", config.Path(), "--token-id", "never_issued"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "No pair token never_issued is registered: nothing was revoked.\n");
  // Revoking twice reads just like revoking an ID that was never issued, and both exit with 0.
  o = run({"pair", "revoke", "--config", config.Path(), "--token-id", tokenID});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "No pair token " + tokenID + " is registered: nothing was revoked.\n");
}

// An interrupted one-shot pair command must not look successful.
TEST_F(PairCommandsTest, InterruptedCreateAndRevokeExitOne) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the command starts, so the very first look at the context has to stop it.
  cancel();
  auto o = run(create(config.Out("bundle.kvp")), ended);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: context canceled\n");
  EXPECT_FALSE(fs::exists(config.Out("bundle.kvp")));
  // Nor anything else: it ended before it began.
  EXPECT_FALSE(fs::exists(config.Creds() + "/node.key"));
  EXPECT_FALSE(fs::exists(config.Creds() + "/carrier.pem"));
  EXPECT_EQ(tokenRecords(), 0);

  // A revoke waiting for a token lock that another process holds.
  o = run(create(config.Out("bundle.kvp"), {"--json"}));
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string tokenID = nlohmann::json::parse(o.out)["token_id"];
  // The path must be the one the store locks for this token, the record path plus .lock; with
  // another name the revoke would find nothing to wait for.
  auto held = transactionlock::Acquire(store().RecordPath(tokenID) + ".lock");
  ASSERT_TRUE(held) << held.error().Message();
  auto [ctx, interrupt] = base::WithCancel(base::Context::Background());
  // The interrupt may arrive before the revoke reaches the lock or while it waits there. Both are
  // valid, so the check below fixes only the start and end of the message.
  std::thread operatorPressesCtrlC([interrupt = interrupt] { interrupt(); });
  o = run({"pair", "revoke", "--config", config.Path(), "--token-id", tokenID}, ctx);
  // Joined before any check, since destroying a std::thread that is still joinable ends the whole
  // process.
  operatorPressesCtrlC.join();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("Error: ") && o.err.ends_with("context canceled\n")) << o.err;
  EXPECT_EQ(o.out, "");
  // The interrupted revoke left the token alone. The lock is still held at this point, so the
  // lookup has to do without it.
  EXPECT_TRUE(store().LookupByTokenID(tokenID, std::chrono::system_clock::now()));
}

TEST_F(PairCommandsTest, ListenAnnouncesItsAddressAndEndsWithTheInterruptAsSuccess) {
  struct Case {
    std::vector<std::string> extra;
    // Lifetimes are printed in minutes and seconds: 2m becomes 2m0s and 90s becomes 1m30s. The
    // case without --timeout shows the default, 10m0s.
    std::string want;  // with %PORT% for the bound port
  } cases[] = {
      {{"--timeout", "2m"}, "Temporary authenticated pair listener: 127.0.0.1:%PORT% (maximum 2m0s)\n"},
      {{"--json"}, R"({"address":"127.0.0.1:%PORT%","expires_in":"10m0s","listening":true})" "\n"},
      {{"--timeout", "90s", "--json"}, R"({"address":"127.0.0.1:%PORT%","expires_in":"1m30s","listening":true})" "\n"},
  };
  // All rounds share one configuration, so a listener that kept the pair-state lock would make the
  // next round fail.
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The announcement itself triggers the interrupt, so the listener ends right after it is ready
    // and no round waits for its timeout.
    InterruptAfterWrite out(cancel);
    // Port 0 lets the system choose a free port, so the expected text can be completed only after
    // the run.
    std::vector<std::string> args = {"pair", "listen", "--config", config.Path(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto o = run(args, ctx, &out);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out.text, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << out.text;
    EXPECT_NE(m[1], "0");
    std::string want = c.want;
    want.replace(want.find("%PORT%"), 6, m[1].str());
    EXPECT_EQ(out.text, want);
  }
  // The lock was released on the way out.
  EXPECT_TRUE(acquirePairStateLock(config.State()));
}

TEST_F(PairCommandsTest, ListenRefusesWhileThePairStateIsBeingChanged) {
  // No command has run yet, so the state directory is made by hand and closed to others before the
  // lock is taken in it.
  ASSERT_TRUE(fs::create_directories(config.State()));
  fs::permissions(config.State(), fs::perms::owner_all);
  // The lock lives as long as this variable, which therefore has to outlast the run below.
  auto held = acquirePairStateLock(config.State());
  ASSERT_TRUE(held) << held.error().Message();
  auto o = run({"pair", "listen", "--config", config.Path(), "--listen", "127.0.0.1:0"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: hub app: pair state is being changed: mutation transaction is already active\n");
}

TEST_F(PairCommandsTest, TheIssueStepStoresThePairAndAnswersWithItsResult) {
  auto o = run(create(config.Out("bundle.kvp"), {"--json"}));
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string tokenID = nlohmann::json::parse(o.out)["token_id"];
  auto record = store().LookupByTokenID(tokenID, std::chrono::system_clock::now());
  ASSERT_TRUE(record);
  // Loads the key that create has just made. The record is bound to its hash, and a different key
  // would be refused as the foreign record is at the end.
  auto hub = common::LoadOrCreateIdentity(config.Creds() + "/node.key");
  ASSERT_TRUE(hub);
  // A fixed seed gives the same edge key in every run.
  auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, 6));
  const auto issue = pairIssueStep(*hub, config.State());

  auto result = issue(base::Context::Background(), *record, edge.Public());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(common::ValidStoredPairID(result->PairID));
  EXPECT_LE(result->PairID.size(), 128u);
  EXPECT_EQ(result->EdgeKeyHash, edge.PublicHash());
  EXPECT_EQ(result->HubKeyHash, hub->PublicHash());
  EXPECT_EQ(result->HubCarrierCertificateHash, record->HubCarrierCertificateHash);
  EXPECT_EQ(result->ForwardingPolicyHash, record->ForwardingPolicyHash);
  EXPECT_EQ(result->Features, record->Features);
  auto ca = base::DecodeBase64URL(record->HubCarrierCertificate);
  auto edgeDER = base::DecodeBase64URL(result->EdgeCarrierCertificate);
  ASSERT_TRUE(ca && edgeDER);
  // The certificate has to fit the hub's CA, this edge's key and the new pair ID together.
  EXPECT_TRUE(pairing::ValidateEdgeCarrierCertificate(*edgeDER, *ca, edge.Public(), result->PairID,
                                                      std::chrono::system_clock::now()));
  auto stored = common::readStoredPair(config.State(), result->PairID, hub->PublicHash());
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->EdgeKeyHash, edge.PublicHash());
  EXPECT_EQ(stored->IranEndpoint, "203.0.113.9:8443");
  EXPECT_EQ(stored->CarrierServerName, "carrier.example");
  // Beside it, its place in the hub's order and the policy it signed: the
  // next pair comes after it.
  auto pair = common::readHubPair(common::HubPairsRoot(config.State()), result->PairID, hub->PublicHash());
  ASSERT_TRUE(pair) << pair.error().Message();
  ASSERT_TRUE(pair->Ledger);
  EXPECT_EQ(pair->Ledger->Sequence, 1u);
  EXPECT_EQ(pair->Ledger->ForwardingPolicy, record->ForwardingPolicy);
  // Calling the step directly does not go through the token store, so the same record can serve
  // again. It yields another pair with the next sequence number.
  auto second = issue(base::Context::Background(), *record, edge.Public());
  ASSERT_TRUE(second) << second.error().Message();
  auto next = common::readHubPair(common::HubPairsRoot(config.State()), second->PairID, hub->PublicHash());
  ASSERT_TRUE(next && next->Ledger);
  EXPECT_EQ(next->Ledger->Sequence, 2u);

  // A token record of another hub is refused, and nothing is stored.
  auto foreign = *record;
  // Nothing but the hub key hash changes, so no other field can cause the refusal.
  foreign.HubKeyHash = std::string(64, 'f');
  // Two pairs are stored by now, so the entries are compared with a count taken before the call
  // and not with zero.
  const auto pairsBefore = std::distance(fs::directory_iterator(common::HubPairsRoot(config.State())),
                                         fs::directory_iterator());
  auto refused = issue(base::Context::Background(), foreign, edge.Public());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "hub app: pair record key binding is invalid");
  EXPECT_EQ(std::distance(fs::directory_iterator(common::HubPairsRoot(config.State())), fs::directory_iterator()),
            pairsBefore);
}

}  // namespace
}  // namespace korvane::app::hub
