/*
 * Runs LoadOrCreateIdentity on real files, with a fresh temporary directory for each test. The
 * fixture pins the umask and names a key path whose parent directory does not exist yet, so the
 * first call in a test has to make everything. The tests then compare modes, bytes and
 * modification times before and after further calls, to show that loading and failing leave the
 * key as it was. The last test holds the credentials lock itself and runs the loader on a second
 * thread.
 */
#include "internal/app/common/identity_loader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace korvane::app::common {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened also reads as an empty string, so a comparison of two results does
// not prove that the file exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the setuid, setgid and sticky bits, so a stray special
  // bit fails the comparison with 0600 too.
  return st.st_mode & 07777;
}

class LoadOrCreateIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process and would change the modes the tests check, so it is
    // fixed here and put back in TearDown.
    oldMask_ = ::umask(022);
    char tmpl[] = "/tmp/korvane-loader-XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl must be a writable array and is copied
    // to root_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    key_ = root_ / "credentials" / "node.key";
  }
  void TearDown() override {
    fs::remove_all(root_);
    ::umask(oldMask_);
  }
  mode_t oldMask_ = 0;
  fs::path root_;
  fs::path key_;
};

TEST_F(LoadOrCreateIdentityTest, CreatesAMissingKeyThenLoadsIt) {
  auto created = LoadOrCreateIdentity(key_.string());
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(modeOf(key_), 0600u);
  EXPECT_EQ(modeOf(key_.string() + ".pub"), 0644u);
  EXPECT_EQ(modeOf(key_.parent_path()), 0700u);

  std::string before = readAll(key_);
  auto mtime = fs::last_write_time(key_);
  // With the public file gone, a load that wrote it again would be noticed below.
  fs::remove(key_.string() + ".pub");
  auto again = LoadOrCreateIdentity(key_.string());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Public(), created->Public());
  EXPECT_EQ(readAll(key_), before);
  EXPECT_EQ(fs::last_write_time(key_), mtime);
  EXPECT_FALSE(fs::exists(key_.string() + ".pub")) << "loading writes nothing";
}

TEST_F(LoadOrCreateIdentityTest, OtherLoadFailuresLeaveTheFileAlone) {
  ASSERT_TRUE(LoadOrCreateIdentity(key_.string()));
  ASSERT_EQ(::chmod(key_.c_str(), 0640), 0);
  std::string before = readAll(key_);
  auto r = LoadOrCreateIdentity(key_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "private key permissions are too broad: 0640");
  EXPECT_EQ(readAll(key_), before);
  EXPECT_EQ(modeOf(key_), 0640u);

  // The target still has mode 0640, so the expected message also shows that the link is refused
  // before any mode is judged.
  fs::path link = key_.parent_path() / "link.key";
  fs::create_symlink(key_, link);
  auto viaLink = LoadOrCreateIdentity(link.string());
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Message(), "private key must be a regular file");

  fs::path damaged = key_.parent_path() / "damaged.key";
  std::ofstream(damaged) << "not a key\n";
  // Under umask 022 the new file would be 0644 and fail for its mode, before its content was
  // looked at.
  fs::permissions(damaged, fs::perms::owner_read | fs::perms::owner_write);
  auto bad = LoadOrCreateIdentity(damaged.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid private key PEM");
  EXPECT_EQ(readAll(damaged), "not a key\n");
}

// Loading and making the key are one step under the node's credentials
// lock: while another process holds it (making a key it may yet take back),
// no key is loaded or made here; a key whose public file describes it is
// final and loaded at once; a holder that never finishes is given up on.
TEST_F(LoadOrCreateIdentityTest, AKeyBeingMadeElsewhereIsWaitedFor) {
  auto held = identity::LockCredentials(key_.string());
  ASSERT_TRUE(held) << held.error().Message();
  std::optional<base::Result<identity::NodeIdentity>> made;
  std::thread other([&] { made = LoadOrCreateIdentity(key_.string()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // This must not be an ASSERT: returning with the thread still joinable would end the program.
  EXPECT_FALSE(fs::exists(key_)) << "nothing is made while another holds the lock";
  // Release has to come before join, since the thread is waiting for this very lock.
  held->Release();
  other.join();
  ASSERT_TRUE(*made) << made->error().Message();

  held = identity::LockCredentials(key_.string());
  ASSERT_TRUE(held);
  auto final = LoadOrCreateIdentity(key_.string());
  ASSERT_TRUE(final) << final.error().Message();
  EXPECT_EQ(final->Public(), (*made)->Public());

  auto busy = identity::LockCredentials(key_.string(), std::chrono::milliseconds(100));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), identity::ErrCredentialsBusy)) << busy.error().Message();
  EXPECT_EQ(busy.error().Message(), "another process holds " + key_.string() +
                                        ".lock and has not finished making this node's credentials within 100ms: run "
                                        "this command again once it has");
}

}  // namespace
}  // namespace korvane::app::common
