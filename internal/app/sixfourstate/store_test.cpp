/*
 * Exercises the store within one process, against a real private directory that the fixture
 * creates for each test. The tests call New, Path, PersistExact and the two loads directly, and
 * compare exact error texts, file modes and directory listings. Most cases spoil one property of a
 * working directory or file, expect the refusal that names it, and put the property back so that
 * the next case fails for its own reason alone. The journal tests go through
 * withLockedJournalFiles, which creates the role's journal area on first use.
 */
#include "internal/app/sixfourstate/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/base/system_error.hpp"

#include <gtest/gtest.h>

#include "internal/app/sixfourstate/store_fixture_for_test.hpp"

namespace korvane::app::sixfourstate {
namespace {

using testing::Err;
using testing::StoreTest;

const std::string kTXID = sixfour::testing::TXIDOf(0x42);

TEST_F(StoreTest, NewRefusesUnsafeStateDirectories) {
  const TrustAnchor anchor{pair.Hub.PublicHash(), ""};
  auto open = [&](std::string_view stateDir) { return Err(Store::New(Config("iran", stateDir), anchor)); };
  EXPECT_EQ(open(dir_), "ok");

  const std::string invalid = "sixfour phase store: invalid private state directory: ";
  // The owner's access is unchanged here; group access alone is enough for a refusal.
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  EXPECT_EQ(open(dir_), invalid + "state directory mode must be exactly 0700: 0750");
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);

  // The link is made beside the state directory, not in it, so TearDown would not remove it.
  const std::string link = dir_ + "-link";
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  // Only the start is compared, because the system's own error text follows.
  EXPECT_EQ(open(link).rfind(invalid + "open state directory component: open " + link + ": ", 0), 0u) << open(link);
  ::unlink(link.c_str());

  // Both spellings lead into an existing directory, yet the error is about the path and not about
  // opening it: the text is checked first.
  EXPECT_EQ(open(dir_ + "/"), "sixfour phase store: state directory must be absolute and canonical");
  EXPECT_EQ(open(dir_ + "/./x"), "sixfour phase store: state directory must be absolute and canonical");
  // A relative state directory is already refused by the configuration check.
  EXPECT_EQ(Err(config::Decode(testing::ConfigText("iran", "relative/dir"))).rfind("invalid config", 0), 0u);

  // Only root can give a directory away, so other users skip this case. Ownership is restored
  // because the stores opened below use the same directory.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(open(dir_), invalid + "state directory is not owned by the effective user");
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  }

  EXPECT_EQ(Err(Store::New(Config("iran"), TrustAnchor{std::string(sixfour::kZeroHash), ""})),
            "sixfour phase store: trusted node keys are invalid");
  // The same anchor that serves a hub is refused for the edge, which must also know its own key.
  EXPECT_EQ(Err(Store::New(Config("kharej"), TrustAnchor{pair.Hub.PublicHash(), ""})),
            "sixfour phase store: trusted node keys are invalid");
  EXPECT_EQ(Hub().Role(), "hub");
  EXPECT_EQ(Edge().Role(), "edge");
}

TEST_F(StoreTest, PathRules) {
  Store hub = Hub();
  EXPECT_EQ(*hub.Path(kTXID, "token-a"), dir_ + "/korvane-6to4-hub-" + kTXID + "-token-a.artifact");
  EXPECT_EQ(*Edge().Path(kTXID, "final-receipt"), dir_ + "/korvane-6to4-edge-" + kTXID + "-final-receipt.artifact");
  const std::string notCanonical = "sixfour phase store: transaction ID is not canonical";
  EXPECT_EQ(Err(hub.Path(kTXID + "=", "token-a")), notCanonical);
  EXPECT_EQ(Err(hub.Path(kTXID + "A", "token-a")), notCanonical);
  // The replacement keeps the ID's length, so a length check alone would let this path traversal
  // through.
  EXPECT_EQ(Err(hub.Path("../" + kTXID.substr(3), "token-a")), notCanonical);
  EXPECT_EQ(Err(hub.Path(kTXID, "token-e")), "sixfour phase store: artifact kind is not allowlisted");
  EXPECT_EQ(Err(hub.Path(kTXID, "../token-a")), "sixfour phase store: artifact kind is not allowlisted");
  // A default-constructed store has no root or role, and must fail before it builds a path from
  // them.
  EXPECT_EQ(Err(Store().Path(kTXID, "token-a")), "sixfour phase store: unavailable store");
  EXPECT_EQ(Err(Store().PersistExact(kTXID, "token-a", "x")), "sixfour phase store: unavailable store");
}

TEST_F(StoreTest, WriteOnceWithIdenticalReplay) {
  Store hub = Hub();
  auto first = hub.PersistExact(kTXID, "token-a", "first");
  ASSERT_EQ(Err(first), "ok");
  // A replay returns the same path as the first write, so a caller cannot tell the two apart.
  EXPECT_EQ(*hub.PersistExact(kTXID, "token-a", "first"), *first);
  auto other = hub.PersistExact(kTXID, "token-a", "second");
  ASSERT_FALSE(other);
  // The conflict is recognised by identity although the message has the artifact kind added to it.
  EXPECT_TRUE(base::Is(other.error(), ErrPhaseArtifactConflict));
  EXPECT_EQ(other.error().Message(), "sixfour phase artifact conflicts with durable state for token-a");
  EXPECT_EQ(*hub.LoadExact(kTXID, "token-a"), "first");

  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the artifact: no temporary file stays behind.
  EXPECT_EQ(Entries(), std::vector<std::string>{"korvane-6to4-hub-" + kTXID + "-token-a.artifact"});
}

// PersistExact is called here without the journal lock, so the threads really race to publish.
// Those that lose must find identical bytes, report success and leave no temporary file behind.
TEST_F(StoreTest, ThreadsWritingOneArtifactAllSucceed) {
  Store hub = Hub();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (hub.PersistExact(kTXID, "final-receipt", "receipt\n")) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(Entries(), std::vector<std::string>{"korvane-6to4-hub-" + kTXID + "-final-receipt.artifact"});
}

TEST_F(StoreTest, SizeBoundsAndLoads) {
  Store hub = Hub();
  // The limit is inclusive: 262144 bytes are stored, 262145 are refused, and so is an empty
  // artifact.
  EXPECT_EQ(Err(hub.PersistExact(kTXID, "token-b", std::string(kMaxArtifactBytes, 'x'))), "ok");
  EXPECT_EQ(hub.LoadExact(kTXID, "token-b")->size(), kMaxArtifactBytes);
  EXPECT_EQ(Err(hub.PersistExact(kTXID, "token-c", std::string(kMaxArtifactBytes + 1, 'x'))),
            "sixfour phase store: artifact has an invalid size");
  EXPECT_EQ(Err(hub.PersistExact(kTXID, "token-c", "")), "sixfour phase store: artifact has an invalid size");

  // Nothing was written under this kind: LoadOptional reports that as a success without a value,
  // LoadExact as an error that IsNotExist still recognises through the wrapping.
  auto missing = hub.LoadOptional(kTXID, "token-d");
  ASSERT_EQ(Err(missing), "ok");
  EXPECT_FALSE(missing->has_value());
  auto exact = hub.LoadExact(kTXID, "token-d");
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().Message().rfind("sixfour phase store: load artifact: ", 0), 0u);
  EXPECT_TRUE(base::IsNotExist(exact.error()));

  // An artifact that is not private is reported, never replaced.
  const std::string path = *hub.Path(kTXID, "token-b");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(Err(hub.LoadOptional(kTXID, "token-b")),
            "sixfour phase store: load artifact: app: private input mode must be exactly 0600: 0644");
  // The bytes are identical to the stored ones, but a copy that is not private cannot be accepted
  // as a replay.
  auto replay = hub.PersistExact(kTXID, "token-b", std::string(kMaxArtifactBytes, 'x'));
  ASSERT_FALSE(replay);
  EXPECT_NE(replay.error().Message().find("; inspect possible replay: app: private input mode must be exactly 0600"),
            std::string::npos)
      << replay.error().Message();
}

// With umask 0277, a directory requested as 0700 would come out as 0500 and a file requested as
// 0600 as 0400, so creation has to set the modes explicitly.
TEST_F(StoreTest, FirstPersistenceCreatesTheJournalAreaDespiteTheUmask) {
  // An unusual umask must not leave the journal area unusable.
  const mode_t old = ::umask(0277);
  auto r = withLockedJournalFiles(ctx, dir_, "hub", kJournalLockWait, [](const linuxJournalFiles& files) {
    EXPECT_GE(files.activeFD, 0);
    EXPECT_GE(files.completedFD, 0);
    return base::Result<void>();
  });
  ::umask(old);
  // The umask belongs to the whole process, so it is restored before the first assertion that can
  // leave the test.
  ASSERT_EQ(Err(r), "ok");
  EXPECT_EQ(Entries(), std::vector<std::string>{"korvane-6to4-hub"});
  EXPECT_EQ(Entries("korvane-6to4-hub"), (std::vector<std::string>{".journal.lock", "active", "completed"}));
  auto mode = [&](const std::string& p) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of an entry would show its own
    // mode.
    EXPECT_EQ(::lstat((dir_ + "/korvane-6to4-hub" + p).c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(""), 0700u);
  EXPECT_EQ(mode("/active"), 0700u);
  EXPECT_EQ(mode("/completed"), 0700u);
  EXPECT_EQ(mode("/.journal.lock"), 0600u);
  // The callback's result comes back unchanged.
  base::Error mine("callback failed");
  auto failed = withLockedJournalFiles(ctx, dir_, "hub", kJournalLockWait,
                                       [&](const linuxJournalFiles&) { return base::Result<void>(base::Fail(mine)); });
  ASSERT_FALSE(failed);
  // SameAs compares identity, so a wrapped error or a copy of the text would not pass.
  EXPECT_TRUE(failed.error().SameAs(mine));
}

TEST_F(StoreTest, ArtifactsArePrivateDespiteTheUmask) {
  // The opposite extreme: this umask removes no bits, so anything wider than 0600 in the request
  // would show.
  const mode_t old = ::umask(0);
  auto path = Hub().PersistExact(kTXID, "token-a", "bytes");
  ::umask(old);
  ASSERT_EQ(Err(path), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StoreTest, UnsafeJournalLockIsRefused) {
  auto journal = [&] {
    return Err(withLockedJournalFiles(ctx, dir_, "edge", kJournalLockWait,
                                      [](const linuxJournalFiles&) { return base::Result<void>(); }));
  };
  // The first call creates the edge's journal area and the lock file that the cases below alter.
  ASSERT_EQ(journal(), "ok");
  const std::string lock = dir_ + "/korvane-6to4-edge/.journal.lock";

  // The lock file must stay empty. The temporary stream closes at the end of the statement, so the
  // byte is on file before the next call.
  std::ofstream(lock) << "x";
  EXPECT_EQ(journal(), "validate journal lock: journal file has an invalid size");
  ASSERT_EQ(::truncate(lock.c_str(), 0), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  EXPECT_EQ(journal(), "validate journal lock: journal file mode must be exactly 0600: 0644");
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  const std::string second = dir_ + "/second-link";
  // The second name raises the link count to 2; removing it makes the lock acceptable again.
  ASSERT_EQ(::link(lock.c_str(), second.c_str()), 0);
  EXPECT_EQ(journal(), "validate journal lock: journal file must have exactly one hard link");
  ::unlink(second.c_str());
  EXPECT_EQ(journal(), "ok");

  // A sound lock is not enough: the directories beside it are checked as well.
  ASSERT_EQ(::chmod((dir_ + "/korvane-6to4-edge/active").c_str(), 0755), 0);
  EXPECT_EQ(journal(), "journal directory mode must be exactly 0700: 0755");
}

}  // namespace
}  // namespace korvane::app::sixfourstate
