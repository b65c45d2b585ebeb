/*
 * Exercises path cleaning, locking and directory checks against the real filesystem, with a fresh
 * TempDir for the tests that touch it. Exclusion is observed in four ways: a second Acquire in the
 * same process, the IsHeld probe, the external flock program and two forked children. Refusals are
 * mostly compared by exact message, so rewording an error in the implementation breaks tests here.
 * The cases that need a foreign owner run just under root, because changing a file's owner takes
 * that privilege.
 */
#include "internal/transactionlock/transaction_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/system_error.hpp"

namespace korvane::transactionlock {
namespace {

namespace fs = std::filesystem;

// mkdtemp creates the directory with mode 0700 for the current user, so it already passes as a
// private parent and lock files can sit directly in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-lock-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem_error, which must not
    // leave a destructor.
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Masks off the file type and keeps the permission and special bits, so results compare directly
// with values such as 0700.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Two equal inode numbers on the same filesystem show that a path still names the same existing
// file.
ino_t inodeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Runs util-linux flock(1) non-blocking on the file; its exit status.
int flockNonBlocking(const std::string& path) {
  // With -n the tool does not wait: it exits with 1 when the lock is taken, and otherwise with the
  // status of "true", which is 0.
  std::string cmd = "flock -n '" + path + "' true";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The pairs cover both sides of "..": at the root it vanishes ("/../a" gives "/a"), while a
// relative path keeps what it cannot cancel ("a/../.." gives "..").
TEST(CleanPathTest, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/..", "/"},       {"/../a", "/a"},     {"a/../..", ".."},
      {"//a/../b", "/b"},  {"/a/b/c/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(ParentPath("/a/b"), "/a");
  EXPECT_EQ(ParentPath("/a"), "/");
  // The root must be its own parent, or the walk up in EnsurePrivateDirectory would not notice
  // that it has arrived.
  EXPECT_EQ(ParentPath("/"), "/");
}

TEST(AcquireTest, RefusesPathsThatNameNoFile) {
  // "/a/." and "/tmp/x/." would be plausible files once cleaned, so they show that the raw
  // spelling is judged. The refusal comes before any directory is created.
  for (const char* p : {"", "relative/lock", "/", "/a/.", "/tmp/x/.", "//"}) {
    auto r = Acquire(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "transaction lock path must be an absolute file path") << p;
  }
}

TEST(AcquireTest, CreatesMissingPrivateDirectoriesAndAnEmptyPrivateFile) {
  TempDir tmp;
  const std::string lockPath = tmp / "a/b/c/state.lock";
  auto lock = Acquire(lockPath);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(lock->Held());
  // mkdir and open apply the umask, so these exact modes assume one that leaves the owner's bits
  // alone.
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(tmp / d), 0700u) << d;
  EXPECT_EQ(modeOf(lockPath), 0600u);
  EXPECT_EQ(fs::file_size(lockPath), 0u);
}

TEST(AcquireTest, SecondAcquireInTheSameProcessIsRefusedUntilRelease) {
  TempDir tmp;
  const std::string lockPath = tmp / "x.lock";
  auto first = Acquire(lockPath);
  ASSERT_TRUE(first);
  // Remembered to show at the end that the third Acquire reuses the file instead of replacing it.
  const ino_t ino = inodeOf(lockPath);

  // A messy spelling of the same path is cleaned and finds the same lock.
  auto second = Acquire(tmp.path() + "//./sub/../x.lock");
  // "sub" does not exist; cleaning drops "sub/.." before the filesystem is asked. The refusal
  // comes from flock, since each Acquire opens the file anew.
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(ErrTransactionActive));
  EXPECT_EQ(second.error().Message(), "mutation transaction is already active");

  first->Release();
  EXPECT_FALSE(first->Held());
  auto third = Acquire(lockPath);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(inodeOf(lockPath), ino);  // the file stays and is reused
}

TEST(IsHeldTest, SeesAHolderWithoutTakingOrCreatingAnything) {
  TempDir tmp;
  const std::string lockPath = tmp / "state/serve.lock";
  auto none = IsHeld(lockPath);
  ASSERT_TRUE(none) << none.error().Message();
  // Here even the directory "state" is missing, which must read as not held and not as an error.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(tmp / "state")) << "the probe creates nothing";

  auto lock = Acquire(lockPath);
  ASSERT_TRUE(lock) << lock.error().Message();
  auto held = IsHeld(lockPath);
  ASSERT_TRUE(held) << held.error().Message();
  // The probe opens the file separately, so it conflicts with a lock held by this same process.
  EXPECT_TRUE(*held);
  lock->Release();
  auto free = IsHeld(lockPath);
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_FALSE(*free);
  // The probe left the lock free for the next holder.
  EXPECT_TRUE(Acquire(lockPath));
}

TEST(AcquireTest, UtilLinuxFlockSeesTheLock) {
  TempDir tmp;
  const std::string lockPath = tmp / "x.lock";
  auto lock = Acquire(lockPath);
  ASSERT_TRUE(lock);
  // Shows that the lock is an ordinary flock that other programs can observe. The test needs the
  // flock tool on the PATH.
  EXPECT_EQ(flockNonBlocking(lockPath), 1);
  lock->Release();
  EXPECT_EQ(flockNonBlocking(lockPath), 0);
}

TEST(AcquireTest, TwoProcessesRacingOneWins) {
  TempDir tmp;
  const std::string lockPath = tmp / "race/x.lock";
  // Three pipes order the race: start lets the children go, report brings back one verdict letter
  // from each, and done keeps them alive until the parent closes it.
  int start[2], report[2], done[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path, so it never runs the TempDir destructor, which
    // would delete the directory under the others.
    if (pid == 0) {
      // Only the parent keeps the write ends, so that closing them is seen.
      ::close(start[1]);
      ::close(done[1]);
      ::close(report[0]);
      char c;
      if (::read(start[0], &c, 1) != 1) ::_exit(3);
      auto lock = Acquire(lockPath);
      // W is a win, A the expected refusal, and E any other error, which makes the comparison
      // below fail.
      char verdict = lock ? 'W' : (lock.error().SameAs(ErrTransactionActive) ? 'A' : 'E');
      if (::write(report[1], &verdict, 1) != 1) ::_exit(3);
      // Hold the lock until the parent has seen both verdicts.
      if (::read(done[0], &c, 1) < 0) ::_exit(3);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Both children exist by now and block on the pipe; one byte for each lets them start almost
  // together.
  ASSERT_EQ(::write(start[1], "gg", 2), 2);
  std::string verdicts;
  for (int i = 0; i < 2; ++i) {
    char v;
    ASSERT_EQ(::read(report[0], &v, 1), 1);
    verdicts += v;
  }
  // Either child may win and either may report first; sorting turns "WA" into "AW", so one
  // comparison covers both orders.
  std::sort(verdicts.begin(), verdicts.end());
  EXPECT_EQ(verdicts, "AW");
  EXPECT_EQ(flockNonBlocking(lockPath), 1);  // still held by the winner
  ::close(done[1]);
  for (pid_t pid : children) {
    int status = 0;
    // The winner's lock ends when its process does, so both children must be reaped before the
    // Acquire below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The holder's exit released it.
  auto after = Acquire(lockPath);
  EXPECT_TRUE(after) << after.error().Message();
  // done[1] is absent because it was closed above to let the children finish.
  for (int fd : {start[0], start[1], report[0], report[1], done[0]}) ::close(fd);
}

TEST(AcquireTest, RefusesALinkAndABadLockFile) {
  TempDir tmp;
  const std::string target = tmp / "real.lock";
  {
    // The inner scope releases the lock at once and leaves just the file, so the refusals below
    // cannot come from a holder.
    auto l = Acquire(target);
    ASSERT_TRUE(l);
  }
  const std::string link = tmp / "link.lock";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto viaLink = Acquire(link);
  ASSERT_FALSE(viaLink);
  // rfind from position 0 tests for a prefix; the rest of the message holds the path and the
  // system's reason.
  EXPECT_EQ(viaLink.error().Message().rfind("open transaction lock: ", 0), 0u) << viaLink.error().Message();
  ASSERT_TRUE(viaLink.error().Cause().has_value());

  // 0640 & 077 is 040, so a single group bit is enough to refuse the file.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto broad = Acquire(target);
  ASSERT_FALSE(broad);
  EXPECT_EQ(broad.error().Message(), "transaction lock is not a private owned regular file");

  // Puts the mode right again, so that the owner is the one thing wrong in the next step.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    auto foreign = Acquire(target);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().Message(), "transaction lock is not a private owned regular file");
  }
}

TEST(EnsurePrivateDirectoryTest, RefusalsAreNotRepaired) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  ASSERT_EQ(::mkdir((tmp / "broad").c_str(), 0750), 0);
  // mkdir's mode is cut by the umask; chmod sets exactly 0750, whatever the umask is.
  ASSERT_EQ(::chmod((tmp / "broad").c_str(), 0750), 0);
  { std::FILE* f = std::fopen((tmp / "file").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  // For "file/sub" lstat gives ENOTDIR, and the walk up then meets the file itself. The link is
  // refused although its target is a private directory, because lstat looks at the link.
  std::vector<Case> cases = {
      {"relative", "var/lib/x", "transaction directory path must be absolute"},
      {"group bits", tmp / "broad", "transaction directory is not a private real directory"},
      {"file in the way", tmp / "file/sub", "transaction directory path contains a non-directory"},
      {"file as target", tmp / "file", "transaction directory path contains a non-directory"},
      {"link as target", tmp / "link", "transaction directory path contains a non-directory"},
  };
  for (const auto& c : cases) {
    auto r = EnsurePrivateDirectory(c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(modeOf(tmp / "broad"), 0750u);  // never re-moded

  // A lock inside such a directory reports the directory's refusal unchanged.
  auto lock = Acquire(tmp / "broad/x.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(), "transaction directory is not a private real directory");

  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir((tmp / "foreign").c_str(), 0700), 0);
    // The mode stays 0700, so the mode check passes and the refusal comes from the owner check.
    ASSERT_EQ(::chown((tmp / "foreign").c_str(), 65534, 65534), 0);
    auto r = EnsurePrivateDirectory(tmp / "foreign");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "transaction directory is not owned by the service account");
  }
  // Intermediate directories that already exist are not judged; only the target is.
  auto nested = EnsurePrivateDirectory(tmp / "broad/inner");
  ASSERT_TRUE(nested) << nested.error().Message();
  // The new directory gets 0700 and does not take over the 0750 of its parent.
  EXPECT_EQ(modeOf(tmp / "broad/inner"), 0700u);
}

// A link anywhere on the way, a shared directory and a missing one are told
// apart; the descriptor of an accepted one names that very directory.
TEST(OpenPrivateDirectoryTest, WalksWithoutFollowingLinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "a/b").c_str(), 0700), 0);
  // The walk starts at "/" and covers the temporary directory's own path too, so that path must
  // contain no symbolic link.
  auto opened = OpenPrivateDirectory(dir / "a/b");
  ASSERT_TRUE(opened) << opened.error().Message();
  struct stat viaFd {}, viaPath {};
  ASSERT_EQ(::fstat(opened->get(), &viaFd), 0);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &viaPath), 0);
  EXPECT_EQ(viaFd.st_ino, viaPath.st_ino);

  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  // Covers the link as a middle component, and the next line covers it as the last one. Both would
  // lead to acceptable directories if links were followed.
  EXPECT_EQ(OpenPrivateDirectory(dir / "link/b").error().Message(), "transaction directory path contains a non-directory");
  EXPECT_EQ(OpenPrivateDirectory(dir / "link").error().Message(), "transaction directory path contains a non-directory");
  // 0755 & 077 is 055, so the directory that was accepted above is now refused.
  ASSERT_EQ(::chmod((dir / "a/b").c_str(), 0755), 0);
  EXPECT_EQ(OpenPrivateDirectory(dir / "a/b").error().Message(), "transaction directory is not a private real directory");
  EXPECT_TRUE(base::IsNotExist(OpenPrivateDirectory(dir / "a/missing").error()));
  EXPECT_EQ(OpenPrivateDirectory("relative").error().Message(), "transaction directory path must be absolute");
}

TEST(LockTest, ReleaseRunsOnceAndEmptyLocksAreHarmless) {
  Lock empty;
  empty.Release();
  empty.Release();
  EXPECT_FALSE(empty.Held());

  TempDir tmp;
  auto lock = Acquire(tmp / "x.lock");
  ASSERT_TRUE(lock);
  std::vector<std::thread> threads;
  // Four threads race to release one lock. Just one may unlock and close, and the others must
  // return without harm.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { lock->Release(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(lock->Held());
  lock->Release();

  // A lock that goes out of scope releases too.
  { auto scoped = Acquire(tmp / "x.lock"); ASSERT_TRUE(scoped); }
  auto again = Acquire(tmp / "x.lock");
  EXPECT_TRUE(again);
  // Moving keeps the one hold.
  Lock moved = std::move(*again);
  EXPECT_TRUE(moved.Held());
  // "again" gave its hold to "moved", which still has it, so a new Acquire is refused.
  EXPECT_FALSE(Acquire(tmp / "x.lock"));
}

}  // namespace
}  // namespace korvane::transactionlock
