#include "internal/base/staged_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/no_tmpfile_for_test.hpp"
#include "internal/base/system_error.hpp"

namespace korvane::base {
namespace {

namespace fs = std::filesystem;

class StagedFileTest : public ::testing::Test {
 protected:
  fs::path dir;
  UniqueFd dirfd;
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-staged-XXXXXX";
    dir = ::mkdtemp(tmpl);
    dirfd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirfd.ok());
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A child that stages `name` (anonymously: system calls only, safe in a
  // child of a threaded process) and is killed before it names it.
  void killedWhileStaging(const std::string& name) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto staged = StagedFile::Stage(dirfd.get(), dir.string(), name, "half", 0600, StagedFile::Mode::Exclusive);
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
};

TEST_F(StagedFileTest, TheNameAppearsOnlyWithTheWholeContent) {
  auto staged = StagedFile::Stage(dirfd.get(), dir.string(), "bundle", "secret\n", 0600, StagedFile::Mode::Exclusive);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_TRUE(names().empty()) << "nothing has a name before it is published";
  ASSERT_TRUE(staged->Publish());
  EXPECT_EQ(names(), std::vector<std::string>{"bundle"});
  EXPECT_EQ(read("bundle"), "secret\n");
  EXPECT_EQ(fs::status(dir / "bundle").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Never over an entry that is there, even one that came after staging.
  auto second = StagedFile::Stage(dirfd.get(), dir.string(), "bundle", "other\n", 0600, StagedFile::Mode::Exclusive);
  ASSERT_TRUE(second);
  auto refused = second->Publish();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrExist)) << refused.error().Message();
  EXPECT_EQ(read("bundle"), "secret\n");

  auto replaced = StagedFile::Stage(dirfd.get(), dir.string(), "bundle", "new\n", 0644, StagedFile::Mode::Replace);
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(replaced->Publish());
  EXPECT_EQ(read("bundle"), "new\n");
  EXPECT_EQ(names(), std::vector<std::string>{"bundle"});
}

// A writer killed while staging leaves no file at the name; a named staging
// file it left is swept, while a live writer's is not.
TEST_F(StagedFileTest, AKilledWriterLeavesNothingThatIsNotSwept) {
  killedWhileStaging("exclusive");
  EXPECT_TRUE(names().empty());
  // What a writer killed while it staged under a name leaves: the file,
  // with nobody holding its lock.
  std::ofstream(dir / (std::string(kStagedTemporaryPrefix) + "0011223344556677-replaced")) << "half";

  auto live = StagedFile::Stage(dirfd.get(), dir.string(), "live", "x", 0600, StagedFile::Mode::Replace);
  ASSERT_TRUE(live);
  ASSERT_EQ(names().size(), 2u);
  SweepStagedTemporaries(dirfd.get());
  ASSERT_EQ(names().size(), 1u) << "the dead writer's is gone, the live one's stays";
  ASSERT_TRUE(live->Publish());
  EXPECT_EQ(names(), std::vector<std::string>{"live"});
}

// Where the file system makes no anonymous files, the content is staged
// under a locked name: the name still appears only with the whole content,
// and a writer killed before that leaves its locked file, which the sweep
// removes once the writer is gone.
TEST_F(StagedFileTest, WithoutAnonymousFilesTheNamedStagingDoesTheSame) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed before publishing" : "published");
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!testing::ForbidAnonymousFiles()) ::_exit(3);
      auto staged = StagedFile::Stage(dirfd.get(), dir.string(), "bundle", "whole\n", 0600, StagedFile::Mode::Exclusive);
      if (!staged) ::_exit(4);
      if (killed) ::kill(::getpid(), SIGKILL);
      ::_exit(staged->Publish() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "seccomp filters are unavailable here";
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(names(), std::vector<std::string>{"bundle"});
      EXPECT_EQ(read("bundle"), "whole\n");
      fs::remove(dir / "bundle");
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto left = names();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(kStagedTemporaryPrefix) && left[0].ends_with("-bundle")) << left[0];
    SweepStagedTemporaries(dirfd.get());
    EXPECT_TRUE(names().empty());
  }
}

// The sweep goes by name only where names can be trusted: in a private
// directory of the effective user, and there only through that user's files.
TEST_F(StagedFileTest, TheSweepTakesOnlyOwnFilesInAPrivateDirectory) {
  const std::string own = std::string(kStagedTemporaryPrefix) + "0011223344556677-own";
  const std::string foreign = std::string(kStagedTemporaryPrefix) + "8899aabbccddeeff-foreign";
  std::ofstream(dir / own) << "left";
  std::ofstream(dir / foreign) << "theirs";
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / foreign).c_str(), 65534, 65534), 0);
  }

  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);  // shared, as /tmp
  SweepStagedTemporaries(dirfd.get());
  EXPECT_EQ(names().size(), 2u) << "nothing goes in a directory others may write in";

  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  SweepStagedTemporaries(dirfd.get());
  EXPECT_EQ(names(), root ? std::vector<std::string>{foreign} : std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane::base
