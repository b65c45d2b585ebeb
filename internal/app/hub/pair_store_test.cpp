/*
 * Checks the writer of Hub pair directories on a real file system. The tests write through
 * writePair into a fresh state directory under /tmp, then look at bytes, modes, error texts and
 * names left in the pairs root. record and signedPolicy give a record and ledger that agree, so a
 * refusal comes from changing one input or from what already stands on disk. The rename hook is
 * shared by all tests: two of them set it to act, or to end the process, just before the pair gets
 * its final name.
 */
#include "internal/app/hub/pair_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/app/common/pair_ledger.hpp"
#include "internal/base/files_for_test.hpp"

#include "internal/base/system_error.hpp"

namespace korvane::app::hub {
namespace {

namespace fs = std::filesystem;
using base::testing::readFile;
using base::testing::modeOf;
using common::storedPairMetadata;

// Stored in each record and also given to the read calls, so both sides name the same hub key.
const std::string kHubHash(64, 'a');

// Built on the first call and returned by reference afterwards. record hashes this policy and
// writePair puts it into the ledger, so both must take it from here for the two files to agree.
const pairing::ForwardingPolicy& signedPolicy() {
  static const pairing::ForwardingPolicy policy = [] {
    pairing::ForwardingPolicy p;
    p.Mode = "explicit";
    p.Maps = {{"web", "tcp", "127.0.0.1", 8080}};
    return p;
  }();
  return policy;
}

// A record complete enough to be written under pairID. The three key and certificate hashes use
// different letters, so fields that got swapped would show in the encoded bytes. The policy hash
// is dereferenced unchecked, which relies on signedPolicy being a policy that can be hashed.
storedPairMetadata record(std::string pairID) {
  return storedPairMetadata{.PairID = std::move(pairID),
                            .HubKeyHash = kHubHash,
                            .EdgeKeyHash = std::string(64, 'b'),
                            .Features = {"tcp_forward"},
                            .IranEndpoint = "203.0.113.7:443",
                            .CarrierServerName = "carrier.example",
                            .HubCarrierCertificateHash = std::string(64, 'c'),
                            .ForwardingPolicyHash = *pairing::ForwardingPolicyHash(signedPolicy())};
}

// The pair directory as the issue step writes it: the record and its ledger.
base::Result<std::string> writePair(std::string_view root, std::string_view pairID, const storedPairMetadata& r) {
  // The ledger takes its ID from the record, not from the pairID argument. When a test passes a
  // directory name that differs from the record's, record and ledger still agree and only the name
  // is wrong.
  return writeHubPairDirectory(root, pairID, r, {.PairID = r.PairID, .Sequence = 1, .ForwardingPolicy = signedPolicy()});
}

class PairStoreTest : public ::testing::Test {
 protected:
  // Owns everything a test creates, as TearDown deletes this tree. root lies below it and does not
  // exist after SetUp, so a test's first write also covers creating it.
  fs::path state;
  std::string root;

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korvane-pair-store-XXXXXX";
    state = ::mkdtemp(tmpl);
    root = common::HubPairsRoot(state.string());
  }
  void TearDown() override {
    // Later tests run in the same process, and a hook left set would fire in their writes.
    testing::pairDirectoryBeforeRenameHook = nullptr;
    std::error_code ec;
    fs::remove_all(state, ec);
  }

  // Names in the pairs root that a writer left behind.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a root that cannot be opened gives an end iterator instead of an
    // exception. An empty result therefore also covers a root that was never created.
    for (const auto& e : fs::directory_iterator(root, ec)) {
      auto name = e.path().filename().string();
      if (name.starts_with(kPairTemporaryPrefix)) out.push_back(name);
    }
    return out;
  }
};

// Covers the whole round trip: path returned, bytes, modes, directory contents, then the reader's
// view of both files.
TEST_F(PairStoreTest, WritesTheRecordByteForByteAndReadsItBack) {
  auto path = writePair(root, "pair_0123-ab", record("pair_0123-ab"));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, root + "/pair_0123-ab");
  EXPECT_EQ(readFile(*path + "/pair.json"), record("pair_0123-ab").Encode());
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(*path), 0700u);
  EXPECT_EQ(modeOf(*path + "/pair.json"), 0600u);
  EXPECT_EQ(modeOf(*path + "/ledger.json"), 0600u);
  // Exactly pair.json and ledger.json, so a stray working file inside the finished pair would fail
  // here too.
  EXPECT_EQ(std::distance(fs::directory_iterator(*path), fs::directory_iterator()), 2);
  EXPECT_TRUE(temporaries().empty());

  auto back = common::readHubPair(root, "pair_0123-ab", kHubHash);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Record.Encode(), record("pair_0123-ab").Encode());
  ASSERT_TRUE(back->Ledger);
  EXPECT_EQ(back->Ledger->Sequence, 1u);
  EXPECT_EQ(back->Ledger->ForwardingPolicy, signedPolicy());

  // A ledger that is not the record's never gets written.
  auto other = record("pair_other");
  // The ledger still carries signedPolicy, whose hash is no longer the one in the record.
  other.ForwardingPolicyHash = std::string(64, 'd');
  auto refused = writePair(root, "pair_other", other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "hub app: completed pair ledger is invalid");
  EXPECT_FALSE(fs::exists(root + "/pair_other"));
}

// Each case has one reason to be refused, and the exact message shows that this reason, not
// another, stopped the write.
TEST_F(PairStoreTest, RefusalsWriteNothing) {
  auto big = record("pair_big_1");
  // 20000 features of 20 characters are 400000 bytes before any JSON punctuation.
  big.Features.assign(20000, std::string(20, 'f'));  // beyond the private write limit
  struct Case {
    std::string name;
    std::string root;
    std::string pairID;
    storedPairMetadata record;
    std::string want;
  } cases[] = {
      {"relative root", "var/lib/pairs", "pair_0123", record("pair_0123"), "hub app: pair output root must be absolute"},
      {"record for another name", root, "pair_0123", record("pair_9999"),
       "hub app: completed pair metadata binding is invalid"},
      {"pair ID as a path", root, "../escape", record("../escape"),
       "hub app: completed pair metadata binding is invalid"},
      {"record beyond the write limit", root, "pair_big_1", big, "app: private state exceeds size limit"},
  };
  for (const auto& c : cases) {
    auto r = writePair(c.root, c.pairID, c.record);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // Looks below the fixture's root even where the case passes another one. For "../escape" the
    // joined path names an entry beside the root, which is where an unchecked ID would have
    // landed.
    EXPECT_FALSE(fs::exists(fs::path(root) / c.pairID)) << c.name;
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
}

// Covers four things that can hold the name: a finished pair, an empty directory, a plain file and
// a dangling link.
TEST_F(PairStoreTest, AnExistingEntryOfThePairNameIsLeftAsItIs) {
  ASSERT_TRUE(writePair(root, "pair_first", record("pair_first")));
  const std::string firstBytes = readFile(root + "/pair_first/pair.json");
  // A plain POSIX rename may replace an empty directory, so this entry needs more protection than
  // a full one.
  fs::create_directory(root + "/pair_empty");
  std::ofstream(root + "/pair_file") << "not a pair";
  // The target does not exist, so a check that followed links would take the name for free.
  fs::create_symlink("/nowhere", root + "/pair_link");

  for (std::string id : {"pair_first", "pair_empty", "pair_file", "pair_link"}) {
    auto r = writePair(root, id, record(id));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Message(), "hub app: Hub pair output directory already exists") << id;
  }
  EXPECT_EQ(readFile(root + "/pair_first/pair.json"), firstBytes);
  EXPECT_TRUE(fs::is_empty(root + "/pair_empty"));
  EXPECT_EQ(readFile(root + "/pair_file"), "not a pair");
  EXPECT_TRUE(fs::is_symlink(root + "/pair_link"));
  EXPECT_TRUE(temporaries().empty());
}

// A pair directory that appears between the check and the rename (another
// writer, an operator) is not replaced either: the rename itself refuses.
TEST_F(PairStoreTest, TheRenameNeverReplacesADirectoryThatAppearedMeanwhile) {
  // Static so that the lambda below can use it without a capture. It is assigned separately
  // because each run of the test has a new root, while a static initializer runs once.
  static std::string racer;
  racer = root + "/pair_raced";
  // Runs after the writer has found the name free. The directory is empty on purpose, since that
  // is the kind a plain rename would replace.
  testing::pairDirectoryBeforeRenameHook = [] { fs::create_directory(racer); };
  ASSERT_TRUE(fs::create_directories(root));
  // The directory was made under the umask, and a root with group or other bits is refused before
  // the hook could run.
  fs::permissions(root, fs::perms::owner_all);
  auto r = writePair(root, "pair_raced", record("pair_raced"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hub app: Hub pair output directory already exists");
  EXPECT_TRUE(fs::is_empty(racer));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PairStoreTest, APairsRootThatIsALinkOrTooOpenIsRefusedNotRepaired) {
  // As root, chmod through such a link would have made its target 0700.
  const fs::path elsewhere = state / "system-dir";
  fs::create_directory(elsewhere);
  // Set explicitly to 0755, because the mode given at creation depends on the umask. The later
  // check needs a known starting value.
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory_symlink(elsewhere, root);
  auto r = writePair(root, "pair_0123", record("pair_0123"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("hub app: create Hub pair output root: ")) << r.error().Message();
  EXPECT_EQ(modeOf(elsewhere), 0755u);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(root));

  // A real directory with group and other bits: refused, mode kept.
  fs::remove(root);
  // The link itself was removed, not its target, so the name is free for a real directory. Its
  // mode becomes 0750.
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  r = writePair(root, "pair_0123", record("pair_0123"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("hub app: create Hub pair output root: ")) << r.error().Message();
  EXPECT_EQ(modeOf(root), 0750u);
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(PairStoreTest, ACrashBeforeTheRenameLeavesNoPairAndTheNextLockHolderSweepsIt) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit ends the child without running destructors or exit handlers, so nothing tidies up the
    // temporary directory, much as in a crash. Status 0 can only come from here; if writePair
    // returns, the child exits with 1.
    testing::pairDirectoryBeforeRenameHook = [] { ::_exit(0); };
    (void)writePair(root, "pair_0123", record("pair_0123"));
    ::_exit(1);  // the hook did not run
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The written record sits only in a temporary directory: no pair is visible.
  EXPECT_FALSE(fs::exists(root + "/pair_0123"));
  // The reader takes the state directory, while writePair takes the pairs root below it. The error
  // must be of the not-exist kind, so an interrupted write looks like no pair and not like a
  // damaged one.
  auto read = common::readStoredPair(state.string(), "pair_0123", kHubHash);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::IsNotExist(read.error())) << read.error().Message();
  auto left = temporaries();
  // Asserted, not just expected, because the next line indexes left[0].
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(root + "/" + left[0] + "/pair.json"));

  // No sweep is called here: taking the lock is what removes the leftover.
  auto lock = acquirePairStateLock(state.string());
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(temporaries().empty());
  // And the pair can be written now.
  EXPECT_TRUE(writePair(root, "pair_0123", record("pair_0123")));
}

TEST_F(PairStoreTest, ThePairStateLockExcludesOtherHoldersAndFlock) {
  auto lock = acquirePairStateLock(state.string());
  ASSERT_TRUE(lock) << lock.error().Message();
  const std::string path = pairStateLockPath(state.string());
  EXPECT_EQ(path, state.string() + "/pair-state.lock");
  // Tries the lock from another process with the flock tool. -n makes it give up at once instead
  // of waiting, so 0 means the lock was free; -1 means the shell did not exit normally.
  auto flockNB = [&] {
    int rc = std::system(("flock -n " + path + " true").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  EXPECT_NE(flockNB(), 0);
  auto second = acquirePairStateLock(state.string());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), transactionlock::ErrTransactionActive));
  lock->Release();
  // Also proves that the tool works here, so the earlier nonzero result came from the lock and not
  // from a missing command.
  EXPECT_EQ(flockNB(), 0);
}

TEST_F(PairStoreTest, SweepingKeepsPairsAndOtherEntries) {
  ASSERT_TRUE(writePair(root, "pair_kept", record("pair_kept")));
  // Creates the prefixed directory and a subdirectory in one call, so the sweep has to delete a
  // tree. The prefixed plain file below checks that it is not limited to directories.
  fs::create_directories(root + "/" + std::string(kPairTemporaryPrefix) + "old/sub");
  std::ofstream(root + "/" + std::string(kPairTemporaryPrefix) + "old/pair.json") << "{}";
  std::ofstream(root + "/" + std::string(kPairTemporaryPrefix) + "file") << "x";
  std::ofstream(root + "/notes.txt") << "operator's";
  ASSERT_TRUE(sweepHubPairTemporaries(root));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(fs::exists(root + "/pair_kept/pair.json"));
  EXPECT_TRUE(fs::exists(root + "/notes.txt"));
  // Nothing to sweep where there is no pairs root.
  EXPECT_TRUE(sweepHubPairTemporaries((state / "absent").string()));
}

}  // namespace
}  // namespace korvane::app::hub
