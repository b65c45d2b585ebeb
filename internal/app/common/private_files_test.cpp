/*
 * Tests the bounded reads, atomic replacements, exclusive creations, sweeps and directory syncs
 * against real files, links, pipes and modes. Each test gets its own fresh directory, plants
 * entries that differ from an acceptable one in a known way, then compares the error text, the
 * mode and what is left on disk. Races are made repeatable through the two hooks in the testing
 * namespace, which are process-wide pointers: a test that sets one in this process has to clear it
 * again, or later tests would run it too. Crashes are made by forking a writer and killing it,
 * while the parent inspects the files it leaves.
 */
#include "internal/app/common/private_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"

namespace korvane::app::common {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own and helpers that plant entries in it by relative
// name. mkdtemp creates the directory with mode 0700, so tests can write state files directly in
// it without failing the checks on the parent directory.
class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvane-private-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, so tmpl holds the real name
    // only after this call and dir_ is set from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload taking an error code does not throw for a file system error, so a failed
    // cleanup does not turn into a test failure.
    fs::remove_all(dir_, ec);
  }

  std::string path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

  // Creates or truncates the file, then sets its mode. The stream is a temporary that is closed at
  // the end of its statement, before chmod runs, and chmod ignores the umask, so the mode is
  // exactly the one asked for. Opening follows links and blocks on a pipe without a reader, so a
  // test must remove such an entry before writing to its name.
  std::string write(std::string_view rel, std::string_view content, mode_t mode = 0600) const {
    std::string p = path(rel);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  // The mode given to mkdir is cut down by the umask; the chmod makes it exact, which the tests
  // expecting "0750" or "0755" in an error text depend on.
  std::string mkdir(std::string_view rel, mode_t mode = 0700) const {
    std::string p = path(rel);
    EXPECT_EQ(::mkdir(p.c_str(), mode), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  // Absolute and without a trailing slash, since path() adds the separator.
  std::string dir_;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so callers
// compare with content or a size that is not zero.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask 07777 keeps
// the setuid, setgid and sticky bits beside the permission bits.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Success becomes the empty string, so comparing with "" asserts that a call succeeded, and
// comparing with a text asserts both the failure and its message.
std::string errorOf(const base::Result<std::string>& r) { return r ? "" : r.error().Message(); }
std::string errorOf(const base::Result<void>& r) { return r ? "" : r.error().Message(); }

// Searching backwards from position 0 can match only at the very start, so the rest of the string
// is not scanned.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The names in a directory that the atomic replacement uses for temporaries.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The prefix is spelled out instead of taken from kPrivateTemporaryPrefix. If the two drifted
    // apart, the checks for an empty list would pass for nothing; the test that expects exactly
    // one leftover after a killed writer is what would notice.
    if (startsWith(e.path().filename().string(), ".korvane-state-")) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST_F(PrivateFilesTest, ReadRegularBounded) {
  // Mode 0644 is deliberate: this read does not judge permissions, and the same file is read
  // successfully below.
  const std::string file = write("config.toml", "abcd", 0644);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(file.c_str(), path("link").c_str()), 0);

  EXPECT_EQ(errorOf(ReadRegularBounded(file, 0)), "app: invalid bounded-file request");
  EXPECT_EQ(errorOf(ReadRegularBounded("", 10)), "app: invalid bounded-file request");
  // A pipe is refused without being opened (a blocking open would hang here).
  EXPECT_EQ(errorOf(ReadRegularBounded(path("fifo"), 10)), "app: expected a regular file");
  EXPECT_EQ(errorOf(ReadRegularBounded(path("link"), 10)), "app: expected a regular file");
  EXPECT_EQ(errorOf(ReadRegularBounded(dir_, 10)), "app: expected a regular file");
  // The limit is inclusive: the four bytes "abcd" are refused at 3 and returned whole at 4, never
  // cut short.
  EXPECT_EQ(errorOf(ReadRegularBounded(file, 3)), "app: file exceeds 3 bytes");

  auto exact = ReadRegularBounded(file, 4);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "abcd");

  auto missing = ReadRegularBounded(path("missing"), 10);
  ASSERT_FALSE(missing);
  // Only the prefix is compared because the platform's own wording follows it; the cause is tested
  // separately through the sentinel.
  EXPECT_TRUE(startsWith(missing.error().Message(), "app: stat file: ")) << missing.error().Message();
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));
}

// The entry the bounded reads looked at is replaced before they open it.
std::string swapFrom, swapTo;
// Renames over the target in one step, so the name is never absent. The hook is a plain function
// pointer that cannot capture anything, hence the two globals. The rename uses up its source, so
// every case has to plant a new one before it reads.
void swapEntry() { ASSERT_EQ(::rename(swapFrom.c_str(), swapTo.c_str()), 0); }

TEST_F(PrivateFilesTest, BoundedReadsTrustTheOpenedDescriptorNotTheName) {
  // Clears the hook on every way out, including the early return of a failed ASSERT; otherwise the
  // next bounded read in another test would try to rename a file that is gone.
  struct Reset {
    ~Reset() { testing::boundedReadBeforeOpenHook = nullptr; }
  } reset;
  testing::boundedReadBeforeOpenHook = swapEntry;
  const std::string target = path("swapped");

  // A pipe slipped in is opened without blocking and refused.
  write("swapped", "x", 0600);
  // The target starts as a regular file so that the look by name passes; only the check on the
  // opened descriptor can find the pipe.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  swapFrom = path("fifo");
  swapTo = target;
  EXPECT_EQ(errorOf(ReadRegularBounded(target, 10)), "app: expected a regular file");

  // A link slipped in is not followed.
  fs::remove(target);
  // The pipe now stands at the target and had to be removed first, because opening it for writing
  // would wait for a reader.
  write("swapped", "x", 0600);
  write("secret", "top secret", 0600);
  ASSERT_EQ(::symlink(path("secret").c_str(), path("link").c_str()), 0);
  swapFrom = path("link");
  // The refusal comes from the open itself, so the text differs from the "expected a regular" one
  // that a link present from the start produces.
  EXPECT_TRUE(startsWith(errorOf(ReadPrivateBounded(target, 100)), "app: open file: "));

  // A broader or larger file slipped in is judged by its descriptor.
  fs::remove(target);
  // Without the removal above, this write would go through the link and overwrite "secret" instead
  // of creating a new file.
  write("swapped", "x", 0600);
  write("broad", "x", 0644);
  swapFrom = path("broad");
  // The entry seen by name had mode 0600, so a complaint about 0644 proves that the mode was taken
  // from the descriptor.
  EXPECT_EQ(errorOf(ReadPrivateBounded(target, 10)), "app: private file permissions are too broad: 0644");
  write("swapped", "x", 0600);
  // One byte over the limit of 10, while the entry seen by name held a single byte.
  write("large", std::string(11, 'x'), 0600);
  swapFrom = path("large");
  EXPECT_EQ(errorOf(ReadRegularBounded(target, 10)), "app: file exceeds 10 bytes");
}

TEST_F(PrivateFilesTest, ReadPrivateBounded) {
  EXPECT_EQ(errorOf(ReadPrivateBounded(write("broad", "x", 0640), 10)), "app: private file permissions are too broad: 0640");
  EXPECT_EQ(errorOf(ReadPrivateBounded(write("other", "x", 0604), 10)), "app: private file permissions are too broad: 0604");
  // The order matters for an unprivileged user: the second round reopens the 0600 file for writing
  // and only then makes it 0400. The other way round, that open would be refused.
  for (mode_t m : {0600, 0400}) {
    auto r = ReadPrivateBounded(write("ok", "key", m), 3);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "key");
  }
  EXPECT_EQ(errorOf(ReadPrivateBounded(write("big", "1234", 0600), 3)), "app: file exceeds 3 bytes");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(errorOf(ReadPrivateBounded(path("fifo"), 10)), "app: expected a regular private file");
  ASSERT_EQ(::symlink(path("ok").c_str(), path("link").c_str()), 0);
  // The link points to "ok", which the loop above left readable and private, so the link itself is
  // the only reason to refuse.
  EXPECT_EQ(errorOf(ReadPrivateBounded(path("link"), 10)), "app: expected a regular private file");
  EXPECT_TRUE(startsWith(errorOf(ReadPrivateBounded(path("missing"), 10)), "app: stat private file: "));
}

// Each planted entry breaks one rule of the owned read and keeps the others, so the expected text
// shows which check fired. The good file holds ten bytes, which the limits of 9 and 10 below rely
// on.
TEST_F(PrivateFilesTest, ReadPrivateOwnedBoundedRefusals) {
  const std::string d = mkdir("owned");
  const std::string good = write("owned/phase.json", "0123456789");
  write("owned/mode0400", "x", 0400);
  write("owned/setuid", "x", 04600);
  write("owned/linked", "x");
  // A second name raises the link count to 2 for both names, since they are the same inode.
  ASSERT_EQ(::link(path("owned/linked").c_str(), path("owned/linked2").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("owned/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(good.c_str(), path("owned/filelink").c_str()), 0);
  ASSERT_EQ(::symlink(d.c_str(), path("dirlink").c_str()), 0);
  mkdir("broad", 0750);
  write("broad/f", "x");

  // The ending of `want` selects the comparison: a text ending in ": " is followed by the
  // platform's wording and is matched as a prefix, everything else must be equal.
  struct Case {
    std::string path;
    std::int64_t limit;
    std::string want;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {good, 0, "app: invalid private bounded-file request"},
      {"", 10, "app: invalid private bounded-file request"},
      {"owned/phase.json", 10, "app: private input path must be absolute"},
      {dir_ + "//owned/phase.json", 10, "app: private input path must be canonical"},
      {dir_ + "/owned/./phase.json", 10, "app: private input path must be canonical"},
      {dir_ + "/x/../owned/phase.json", 10, "app: private input path must be canonical"},
      {dir_ + "/owned/", 10, "app: private input path must be canonical"},
      {"/", 10, "app: private input path has no file name"},
      {path("owned/mode0400"), 10, "app: private input mode must be exactly 0600: 0400"},
      {path("owned/setuid"), 10, "app: private input mode must be exactly 0600: 4600"},
      {path("owned/linked"), 10, "app: private input must have exactly one hard link"},
      {path("owned/fifo"), 10, "app: private input must be a regular file"},
      {path("owned/filelink"), 10, "app: open private input: "},
      {path("dirlink/phase.json"), 10, "app: open private input directory: "},
      {path("broad/f"), 10, "app: private input directory permissions are too broad: 0750"},
      {good, 9, "app: private input exceeds 9 bytes"},
  };
  for (const auto& c : cases) {
    std::string got = errorOf(ReadPrivateOwnedBounded(c.path, c.limit));
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(startsWith(got, c.want)) << c.path << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.path;
    }
  }
  // The read refuses links anywhere on the way from "/", so this success also needs a temporary
  // directory whose path contains none.
  auto exact = ReadPrivateOwnedBounded(good, 10);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(*exact, "0123456789");
  auto missing = ReadPrivateOwnedBounded(path("owned/missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));
}

TEST_F(PrivateFilesTest, OwnershipIsJudged) {
  // Changing the owner of a file to another user takes privileges, so an ordinary run skips this
  // test instead of failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  mkdir("foreign", 0700);
  write("foreign/f", "x");
  // Only the directory changes hands; the file in it stays with root. The "mine" pair is the
  // reverse, so each refusal below can be traced to one owner.
  ASSERT_EQ(::chown(path("foreign").c_str(), 65534, 65534), 0);
  mkdir("mine");
  write("mine/f", "x");
  ASSERT_EQ(::chown(path("mine/f").c_str(), 65534, 65534), 0);
  EXPECT_EQ(errorOf(ReadPrivateOwnedBounded(path("foreign/f"), 10)),
            "app: private input directory is not owned by the effective user");
  EXPECT_EQ(errorOf(ReadPrivateOwnedBounded(path("mine/f"), 10)), "app: private input is not owned by the effective user");
  EXPECT_EQ(errorOf(ReadOwnPrivateBounded(path("mine/f"), 10)), "app: private file is not owned by the effective user");
  // The plain private read looks at the mode and not at the owner, so the same file that the read
  // above refused is accepted here.
  EXPECT_EQ(errorOf(ReadPrivateBounded(path("mine/f"), 10)), "");
  ASSERT_EQ(::chown(path("mine/f").c_str(), 0, 0), 0);
  // Giving the file back is the only change since the refusal, which pins that refusal on the
  // owner.
  EXPECT_EQ(errorOf(ReadOwnPrivateBounded(path("mine/f"), 10)), "");
  EXPECT_EQ(errorOf(WritePrivateExclusive(path("foreign/new"), "x")),
            "app: private output directory is not owned by the effective user");
  EXPECT_EQ(errorOf(WritePrivateBytesAtomic(path("foreign/state.json"), "x")),
            "app: private state directory is not owned by the effective user");
}

TEST_F(PrivateFilesTest, ReadPrivateJSON) {
  // Builds a decoder that writes into the caller's string, which must outlive it. A member that is
  // absent leaves the string alone, and Finish refuses members that were not taken.
  auto decoder = [](std::string* name) {
    return [name](const nlohmann::ordered_json& v) -> base::Result<void> {
      auto obj = base::StrictObject::From(v);
      if (!obj) return base::Fail(obj.error());
      auto n = obj->TakeString("name");
      if (!n) return base::Fail(n.error());
      if (*n) *name = **n;
      return obj->Finish();
    };
  };
  std::string name = "default";
  ASSERT_TRUE(ReadPrivateJSON(write("a.json", "{\"name\":\"hub\"} \n\t"), decoder(&name)));
  EXPECT_EQ(name, "hub");
  name = "kept";
  ASSERT_TRUE(ReadPrivateJSON(write("b.json", "{}"), decoder(&name)));
  EXPECT_EQ(name, "kept");  // members missing from the file leave pre-filled fields alone
  EXPECT_EQ(errorOf(ReadPrivateJSON(write("c.json", "{} {}"), decoder(&name))), "app: trailing private state data");
  EXPECT_EQ(errorOf(ReadPrivateJSON(write("d.json", "{} x"), decoder(&name))), "app: trailing private state data");
  // The misspelt "nam" is never taken, so the error comes from Finish in the decoder and reaches
  // the caller unchanged.
  EXPECT_EQ(errorOf(ReadPrivateJSON(write("e.json", "{\"nam\":\"x\"}"), decoder(&name))), "json: unknown field \"nam\"");
  EXPECT_EQ(errorOf(ReadPrivateJSON(write("f.json", "{}", 0644), decoder(&name))),
            "app: private file permissions are too broad: 0644");
}

TEST_F(PrivateFilesTest, AtomicReplacement) {
  EXPECT_EQ(errorOf(WritePrivateBytesAtomic("rel/state.json", "x")), "app: private state path must be absolute");
  EXPECT_EQ(errorOf(WritePrivateBytesAtomic(path("s.json"), "")), "app: private state is empty");
  // 262145 is kMaxPrivateWriteBytes plus one; the write below takes exactly 262144 and succeeds.
  EXPECT_EQ(errorOf(WritePrivateBytesAtomic(path("s.json"), std::string(262145, 'x'))), "app: private state exceeds size limit");

  // Missing directories are created private; the file is private.
  const std::string target = path("state/a/b/status.json");
  ASSERT_TRUE(WritePrivateBytesAtomic(target, std::string(262144, 'x')));
  EXPECT_EQ(modeOf(path("state")), 0700u);
  EXPECT_EQ(modeOf(path("state/a/b")), 0700u);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(slurp(target).size(), 262144u);

  // Replacing a broader existing file leaves a private one with the new bytes.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(WritePrivateAtomic(target, [](base::JsonWriter& w) { w.BeginObject().Key("state").String("active").EndObject(); }));
  EXPECT_EQ(slurp(target), "{\"state\":\"active\"}");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_TRUE(temporaries(path("state/a/b")).empty());

  // A failed rename (a directory stands at the path) leaves no temporary.
  mkdir("state/a/b/occupied");
  write("state/a/b/occupied/inner", "x");
  // A rename cannot put a file over a directory, so this write fails at its last step, when a
  // complete temporary already exists and has to be cleaned up.
  auto failed = WritePrivateBytesAtomic(path("state/a/b/occupied"), "new");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(startsWith(failed.error().Message(), "rename ")) << failed.error().Message();
  EXPECT_TRUE(temporaries(path("state/a/b")).empty());
}

TEST_F(PrivateFilesTest, AtomicReplacementNeverReModesAnExistingDirectory) {
  // Such a path may name a system directory or run through a link: refuse it as it is.
  const std::string broad = mkdir("broad", 0755);
  EXPECT_EQ(errorOf(WritePrivateBytesAtomic(broad + "/state.json", "x")),
            "app: private state directory permissions are too broad: 0755");
  EXPECT_EQ(modeOf(broad), 0755u);
  // Refusing is not enough: nothing may have been created before the directory was judged.
  EXPECT_FALSE(fs::exists(broad + "/state.json"));

  const std::string real = mkdir("real");
  ASSERT_EQ(::symlink(real.c_str(), path("link").c_str()), 0);
  // The link leads to a 0700 directory that would be accepted under its own name, so only the link
  // causes the refusal.
  EXPECT_EQ(errorOf(WritePrivateBytesAtomic(path("link/state.json"), "x")),
            "app: private state directory must be a real directory");
  EXPECT_FALSE(fs::exists(real + "/state.json"));

  // A missing directory under a broad one is created private; the broad one stays as it was.
  ASSERT_TRUE(WritePrivateBytesAtomic(broad + "/sub/state.json", "x"));
  EXPECT_EQ(modeOf(broad + "/sub"), 0700u);
  EXPECT_EQ(modeOf(broad), 0755u);
}

// Dies in the child at the hook, between the synced write and the rename.
void killSelf() { ::raise(SIGKILL); }

TEST_F(PrivateFilesTest, AtomicReplacementKilledBeforeRenameKeepsTheOldContent) {
  const std::string target = path("status.json");
  ASSERT_TRUE(WritePrivateBytesAtomic(target, "old"));
  // The child sets the hook in its own copy of the memory, so the parent's hook stays null and its
  // later calls run normally.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing::atomicWriteBeforeRenameHook = killSelf;
    (void)WritePrivateBytesAtomic(target, std::string(100000, 'n'));
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Proves that the child died at the hook. Had the hook not run, the child would have exited
  // normally with status 0.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(slurp(target), "old");
  // The dead writer's complete temporary is all that is left of it.
  auto tmps = temporaries(dir_);
  ASSERT_EQ(tmps.size(), 1u);
  EXPECT_EQ(slurp(path(tmps[0])).size(), 100000u);

  // Its name says whose it is: the sweep for that file removes it and
  // leaves the temporaries of other files and anything else alone.
  const std::string other = write(".korvane-state-123-other.json", "x");
  // Ends like a temporary of status.json but has "x" where the other planted name has a number, so
  // the sweep must match more than the beginning and the end of a name.
  const std::string lookalike = write(".korvane-state-x-status.json", "x");
  ASSERT_TRUE(SweepPrivateTemporaries(target));
  // Three names carried the prefix before the sweep; with both planted ones still present, the one
  // removed is the dead writer's.
  EXPECT_EQ(temporaries(dir_).size(), 2u);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(lookalike));
  EXPECT_EQ(slurp(target), "old");
  // An absent directory has nothing to sweep; a directory of others is refused.
  EXPECT_TRUE(SweepPrivateTemporaries(path("absent/status.json")));
  const std::string open = mkdir("open", 0755);
  EXPECT_FALSE(SweepPrivateTemporaries(open + "/status.json"));
}

// A command that holds no lock over a file may sweep its temporaries while
// another writes it: the writer's temporary, locked until its rename, is
// left alone, and the write goes through.
std::string sweptWhileWriting;
// Runs in the writer's own thread, so the lock on the temporary has to hold even against the
// process that owns it. A traditional fcntl record lock would not, as those never conflict within
// one process.
void sweepAtRename() { (void)SweepPrivateTemporaries(sweptWhileWriting); }

TEST_F(PrivateFilesTest, ASweepLeavesTheTemporaryOfALiveWriter) {
  sweptWhileWriting = path("status.json");
  testing::atomicWriteBeforeRenameHook = sweepAtRename;
  auto written = WritePrivateBytesAtomic(sweptWhileWriting, "new");
  // Cleared before the ASSERT, whose early return would otherwise leave the hook set for later
  // tests.
  testing::atomicWriteBeforeRenameHook = nullptr;
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(slurp(sweptWhileWriting), "new");
  EXPECT_TRUE(temporaries(dir_).empty());
}

TEST_F(PrivateFilesTest, AtomicReplacementKilledAtRandomIsNeverTorn) {
  const std::string target = path("status.json");
  const std::string a(65536, 'a'), b(65536, 'b');
  ASSERT_TRUE(WritePrivateBytesAtomic(target, a));
  // The fixed seed repeats the same delays in each run, though the point where the kill lands
  // still depends on scheduling.
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot fall through into the parent's checks. It
      // starts with b, the content the file does not hold in the first round.
      for (int i = 0;; ++i) (void)WritePrivateBytesAtomic(target, i % 2 ? a : b);
    }
    // Between 0 and 19999 microseconds. A kill before the first write is fine too, as the content
    // from before the round must then still be there.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string got = slurp(target);
    // The two contents have the same size but no byte in common, so a mix is caught as surely as a
    // short file. Leftover temporaries are not checked, because a killed writer may leave one.
    EXPECT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
    EXPECT_EQ(modeOf(target), 0600u);
  }
}

TEST_F(PrivateFilesTest, ExclusiveCreation) {
  mkdir("out");
  EXPECT_EQ(errorOf(WritePrivateExclusive("out/x", "x")), "app: private output path must be absolute");
  EXPECT_EQ(errorOf(WritePrivateExclusive(path("out/x"), "")), "app: private output has an invalid size");
  EXPECT_EQ(errorOf(WritePrivateExclusive(path("out/x"), std::string(262145, 'x'))), "app: private output has an invalid size");
  EXPECT_EQ(errorOf(WritePrivateExclusive("/", "x")), "app: private output path has no file name");

  ASSERT_TRUE(WritePrivateExclusive(path("out/full"), std::string(262144, 'x')));
  EXPECT_EQ(modeOf(path("out/full")), 0600u);
  EXPECT_EQ(slurp(path("out/full")).size(), 262144u);

  // Existing entries of any kind are left as they were.
  EXPECT_EQ(errorOf(WritePrivateExclusive(path("out/full"), "y")), "app: private output path already exists");
  EXPECT_EQ(slurp(path("out/full")).size(), 262144u);
  // The link's target does not exist, so a creation that followed the link would succeed and make
  // "nowhere"; the checks below rule that out.
  ASSERT_EQ(::symlink(path("out/nowhere").c_str(), path("out/dangling").c_str()), 0);
  EXPECT_EQ(errorOf(WritePrivateExclusive(path("out/dangling"), "y")), "app: private output path already exists");
  EXPECT_FALSE(fs::exists(path("out/nowhere")));
  EXPECT_TRUE(fs::is_symlink(path("out/dangling")));

  mkdir("broad", 0750);
  EXPECT_EQ(errorOf(WritePrivateExclusive(path("broad/x"), "y")), "app: private output directory permissions are too broad: 0750");
  EXPECT_FALSE(fs::exists(path("broad/x")));
  ASSERT_EQ(::symlink(path("out").c_str(), path("outlink").c_str()), 0);
  EXPECT_TRUE(startsWith(errorOf(WritePrivateExclusive(path("outlink/x"), "y")), "app: open private output directory: "));
  EXPECT_FALSE(fs::exists(path("out/x")));
  // Unlike the atomic replacement, the exclusive write does not create a missing directory.
  auto missing = WritePrivateExclusive(path("nodir/x"), "y");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));

  // The check ahead of a creation finds what the creation would, and
  // creates nothing.
  for (const char* place : {"out/full", "out/dangling", "broad/x", "outlink/x", "nodir/x"}) {
    SCOPED_TRACE(place);
    // Two successes would compare equal as well, but each of these places was already refused
    // above or is refused for the same unchanged reason, so the comparison is between two errors
    // and the writes change nothing.
    EXPECT_EQ(errorOf(CheckPrivateExclusive(path(place))), errorOf(WritePrivateExclusive(path(place), "y")));
  }
  EXPECT_EQ(errorOf(CheckPrivateExclusive("out/x")), "app: private output path must be absolute");
  EXPECT_TRUE(CheckPrivateExclusive(path("out/new")));
  EXPECT_FALSE(fs::exists(path("out/new")));
}

TEST_F(PrivateFilesTest, ExclusiveCreationRaceHasOneWinner) {
  mkdir("out");
  std::atomic<int> wins{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes 1000 copies of its own letter to the same name, with no lock between
      // the threads.
      auto r = WritePrivateExclusive(path("out/token"), std::string(1000, static_cast<char>('a' + i)));
      if (r) {
        ++wins;
      } else if (r.error().Message() == "app: private output path already exists") {
        ++exists;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  // A thread that failed with any other error is counted in neither total, so 1 and 7 together
  // account for all eight.
  EXPECT_EQ(exists.load(), 7);
  EXPECT_EQ(slurp(path("out/token")).size(), 1000u);
}

// The atomic creation never replaces: of several writers of one new file
// exactly one wins and the others find its content, not a mix.
TEST_F(PrivateFilesTest, AtomicCreationNeverReplaces) {
  // The directory "creds" does not exist yet; the first creation has to make it, privately.
  const std::string target = path("creds/carrier.pem");
  ASSERT_TRUE(CreatePrivateBytesAtomic(target, "first"));
  EXPECT_EQ(modeOf(path("creds")), 0700u);
  EXPECT_EQ(modeOf(target), 0600u);
  auto again = CreatePrivateBytesAtomic(target, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "app: private state path already exists");
  EXPECT_TRUE(base::Is(again.error(), base::ErrExist));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_TRUE(temporaries(path("creds")).empty());
  // A dangling link at the path is an entry too: left as it is.
  ASSERT_EQ(::symlink("/nonexistent", path("creds/link.pem").c_str()), 0);
  EXPECT_TRUE(base::Is(CreatePrivateBytesAtomic(path("creds/link.pem"), "x").error(), base::ErrExist));
  EXPECT_TRUE(fs::is_symlink(path("creds/link.pem")));

  std::atomic<int> wins{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The directory exists by now, so the threads compete for the file name alone.
      auto r = CreatePrivateBytesAtomic(path("creds/raced.pem"), std::string(1000, static_cast<char>('a' + i)));
      if (r) {
        ++wins;
      } else if (base::Is(r.error(), base::ErrExist)) {
        ++exists;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(exists.load(), 7);
  EXPECT_EQ(slurp(path("creds/raced.pem")).size(), 1000u);
  // The seven losers must have removed their own temporaries, not just reported the error.
  EXPECT_TRUE(temporaries(path("creds")).empty());
}

TEST_F(PrivateFilesTest, SyncPrivateDirectory) {
  const std::string d = mkdir("private");
  EXPECT_TRUE(SyncPrivateDirectory(d));
  EXPECT_EQ(errorOf(SyncPrivateDirectory("private")), "app: private directory path must be absolute");
  ASSERT_EQ(::symlink(d.c_str(), path("link").c_str()), 0);
  EXPECT_EQ(errorOf(SyncPrivateDirectory(path("link"))), "app: private directory must be a real directory");
  // The file is private, with mode 0600, so it is refused for its type and not for its
  // permissions.
  EXPECT_EQ(errorOf(SyncPrivateDirectory(write("file", "x"))), "app: private directory must be a real directory");
  EXPECT_EQ(errorOf(SyncPrivateDirectory(mkdir("broad", 0755))), "app: private directory permissions are too broad: 0755");
  // An absent directory is an error here, whereas the sweep treats it as having nothing to do.
  EXPECT_TRUE(startsWith(errorOf(SyncPrivateDirectory(path("missing"))), "app: inspect private directory: "));
}

}  // namespace
}  // namespace korvane::app::common
