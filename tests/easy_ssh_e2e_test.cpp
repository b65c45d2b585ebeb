// EASY end to end: the real korvane-hub on a pseudo-terminal against a real
// OpenSSH server. The server is Debian's openssh-server, unpacked (never
// installed: installing starts a host service) into the build directory once,
// and run unprivileged as a test user that exists only inside a mount
// namespace, on a free loopback port with its own host keys. The operator's
// key sits in an ssh-agent. Every remote command goes through a forced
// command that logs it, so the test sees exactly what EASY ran.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using korvane::base::Context;
using korvane::base::ProcessSpec;
using korvane::base::RunProcess;

const std::string kHub = KORVANE_HUB_BIN;
const std::string kToolPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

std::string readFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Runs a helper program to its end; the failure text, or nullopt.
std::optional<std::string> runTool(std::vector<std::string> argv, std::vector<std::string> env = {kToolPath},
                                   std::chrono::milliseconds timeout = 60s, std::string* out = nullptr) {
  ProcessSpec spec;
  spec.Path = argv.front();
  spec.Args.assign(argv.begin() + 1, argv.end());
  spec.Env = std::move(env);
  spec.Timeout = timeout;
  spec.StdoutLimit = 1 << 20;
  spec.StderrLimit = 1 << 16;
  spec.MergeOutput = true;
  auto r = RunProcess(Context::Background(), spec);
  if (!r) return r.error().Message();
  if (out != nullptr) *out = r->Stdout;
  if (!r->Succeeded()) {
    return argv.front() + " exited " + std::to_string(r->ExitCode) + (r->TimedOut ? " (timed out)" : "") + ": " +
           r->Stdout;
  }
  return std::nullopt;
}

// The unpacked sshd, fetched once per build directory. Concurrent test
// processes take turns through a lock file; the unpacked tree appears under
// its final name only when complete.
std::optional<std::string> unpackedSSHD(std::string& why) {
  const std::string buildDir = fs::canonical("/proc/self/exe").parent_path();
  const std::string cache = buildDir + "/easy-openssh-server";
  const std::string sshd = cache + "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) == 0) return sshd;

  int lock = ::open((cache + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    why = "cannot lock " + cache + ".lock";
    if (lock >= 0) ::close(lock);
    return std::nullopt;
  }
  std::optional<std::string> found;
  if (::access(sshd.c_str(), X_OK) == 0) {
    found = sshd;
  } else {
    const std::string work = cache + ".work";
    fs::remove_all(work);
    fs::create_directories(work + "/tree");
    // apt-get writes into its working directory; it has no option for another.
    if (auto err = runTool({"/bin/sh", "-c", "cd \"$1\" && exec apt-get download -q openssh-server", "sh", work},
                           {kToolPath}, 180s)) {
      why = "apt-get download openssh-server failed (no package mirror?): " + *err;
    } else {
      std::string deb;
      for (const auto& e : fs::directory_iterator(work)) {
        if (e.path().extension() == ".deb") deb = e.path();
      }
      if (deb.empty()) {
        why = "apt-get download left no .deb";
      } else if (auto err = runTool({"/usr/bin/dpkg-deb", "-x", deb, work + "/tree"})) {
        why = "dpkg-deb -x failed: " + *err;
      } else {
        fs::rename(work + "/tree", cache);
        found = sshd;
      }
    }
    fs::remove_all(work);
  }
  ::close(lock);
  return found;
}

// A uid and gid that the machine's own account database does not use.
std::pair<uid_t, gid_t> unusedIDs() {
  for (uid_t id = 4242; id < 60000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return {id, id};
  }
  return {0, 0};
}

int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A background process in its own process group, output to a file.
class Background {
 public:
  Background() = default;
  Background(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log) {
    auto args = cstrings(argv);
    auto envp = cstrings(env);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(fd);
    ::close(null);
  }
  Background(Background&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Background& operator=(Background&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Background() { stop(); }

  pid_t pid() const { return pid_; }
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits for `ready` to hold, checking every few milliseconds; false when
// `failed` holds first or the time runs out.
template <typename Ready, typename Failed>
bool waitFor(Ready ready, Failed failed, Clock::duration limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    if (failed()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// The program on a pseudo-terminal, driven line by line.
class Terminal {
 public:
  Terminal(std::vector<std::string> argv, std::vector<std::string> env) {
    auto args = cstrings(argv);
    auto envp = cstrings(env);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` appears after what was matched before.
  bool expect(std::string_view text, Clock::duration limit = 30s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto at = output_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (!pump(deadline)) {
        ADD_FAILURE() << "the terminal never showed \"" << text << "\"; it showed:\n" << output_;
        return false;
      }
    }
  }
  void send(std::string_view line) {
    std::string l(line);
    l += "\n";
    EXPECT_EQ(::write(master_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads to the end and returns the exit code.
  int finish(Clock::duration limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (pump(deadline)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  bool pump(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has closed the terminal
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::size_t mark_ = 0;
};

// The terminal turns every line feed into CR LF.
std::string onTerminal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class EasySSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the SSH test user exists only inside a mount namespace";
    if (auto err = runTool({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/true"})) {
      GTEST_SKIP() << "cannot make a mount namespace here: " << *err;
    }
    std::string why;
    auto sshd = unpackedSSHD(why);
    if (!sshd) GTEST_SKIP() << why;
    sshd_ = *sshd;
    std::tie(uid_, gid_) = unusedIDs();
    ASSERT_NE(uid_, 0u);

    char name[] = "/tmp/korvane-easy-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the server's user walks through it
    for (const char* sub : {"/home", "/operator", "/tmp", "/remote-bin"}) fs::create_directory(dir_ + sub);
    ::chmod((dir_ + "/operator").c_str(), 0700);
    ::chmod((dir_ + "/tmp").c_str(), 0700);

    // Keys: two host keys of the server, the operator's key for the agent.
    for (auto [file, type] : {std::pair{"host_ed25519", "ed25519"}, std::pair{"host_ecdsa", "ecdsa"}}) {
      ASSERT_EQ(runTool({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", dir_ + "/" + file}),
                std::nullopt);
    }
    ASSERT_EQ(runTool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir_ + "/operator/id"}),
              std::nullopt);
    writeFile(dir_ + "/authorized_keys", readFile(dir_ + "/operator/id.pub"));
    edFingerprint_ = fingerprint(dir_ + "/host_ed25519.pub");
    ecdsaFingerprint_ = fingerprint(dir_ + "/host_ecdsa.pub");

    // The account database inside the namespaces: the test user is added,
    // and root's home moves into the test's directory so that the operator's
    // real ~/.ssh is never involved.
    const std::string user = "korvane-easy:x:" + std::to_string(uid_) + ":" + std::to_string(gid_) + "::" + dir_ +
                             "/home:/bin/sh\n";
    std::string passwd;
    std::istringstream lines(readFile("/etc/passwd"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("root:", 0) == 0) {
        // root:x:0:0:gecos:home:shell; the home is the sixth field.
        std::vector<std::string> fields;
        std::stringstream ls(line);
        for (std::string f; std::getline(ls, f, ':');) fields.push_back(f);
        if (fields.size() == 7) fields[5] = dir_ + "/operator";
        line.clear();
        for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
      }
      passwd += line + "\n";
    }
    writeFile(dir_ + "/passwd", passwd + user);
    writeFile(dir_ + "/group", readFile("/etc/group") + "korvane-easy:x:" + std::to_string(gid_) + ":\n");
    writeFile(dir_ + "/shadow", readFile("/etc/shadow") + "korvane-easy:*:19000:0:99999:7:::\n", 0640);

    // What the remote shell finds: uname and id, a korvane-edge, no systemctl and no nft.
    ::symlink("/usr/bin/uname", (dir_ + "/remote-bin/uname").c_str());
    ::symlink("/usr/bin/id", (dir_ + "/remote-bin/id").c_str());
    writeFile(dir_ + "/remote-bin/korvane-edge", "#!/bin/sh\nexit 0\n", 0755);

    // The forced command: logs, may stop the server or hold, then runs the command.
    writeFile(dir_ + "/forced.sh",
              "#!/bin/sh\n"
              "D='" + dir_ + "'\n"
              "printf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> \"$D/home/commands.log\"\n"
              "if [ -f \"$D/stop-on\" ] && [ \"$SSH_ORIGINAL_COMMAND\" = \"$(cat \"$D/stop-on\")\" ]; then\n"
              "  kill -KILL \"$(cat \"$D/sshd.pid\")\"; kill -KILL 0\n"
              "fi\n"
              "if [ -p \"$D/hold\" ] && [ \"$SSH_ORIGINAL_COMMAND\" = 'command -v nft' ]; then\n"
              "  cat \"$D/hold\" >/dev/null\n"
              "fi\n"
              "PATH=\"$D/remote-bin\" exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
              0755);
    for (const char* owned : {"/home", "/host_ed25519", "/host_ecdsa", "/authorized_keys", "/forced.sh"}) {
      ASSERT_EQ(::chown((dir_ + owned).c_str(), uid_, gid_), 0) << owned;
    }

    // The operator's agent.
    agent_ = Background({"/usr/bin/ssh-agent", "-D", "-a", dir_ + "/agent.sock"}, {kToolPath}, dir_ + "/agent.log");
    ASSERT_TRUE(waitFor([&] { return ::access((dir_ + "/agent.sock").c_str(), F_OK) == 0; },
                        [&] { return agent_.exited(); }))
        << readFile(dir_ + "/agent.log");
    ASSERT_EQ(runTool({"/usr/bin/ssh-add", "-q", dir_ + "/operator/id"},
                      {kToolPath, "SSH_AUTH_SOCK=" + dir_ + "/agent.sock"}),
              std::nullopt);
    ::unlink((dir_ + "/operator/id").c_str());
    ::unlink((dir_ + "/operator/id.pub").c_str());

    startServer();
  }

  void TearDown() override {
    if (dir_.empty()) return;  // skipped before anything was made
    // A remote command held open ends when its pipe gets a writer that goes away.
    int hold = ::open((dir_ + "/hold").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (hold >= 0) ::close(hold);
    server_.stop();
    agent_.stop();
    fs::remove_all(dir_);
  }

  std::string fingerprint(const std::string& pub) {
    std::string out;
    EXPECT_EQ(runTool({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", pub}, {kToolPath}, 10s, &out), std::nullopt);
    std::istringstream s(out);
    std::string bits, fp;
    s >> bits >> fp;
    return fp;
  }

  // sshd on a free loopback port; a port taken between the choice and the
  // bind is simply chosen again.
  void startServer() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freeLoopbackPort();
      ASSERT_GT(port_, 0);
      writeFile(dir_ + "/sshd_config",
                "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\n"
                "HostKey " + dir_ + "/host_ed25519\nHostKey " + dir_ + "/host_ecdsa\n"
                "PidFile none\nUsePAM no\nStrictModes no\n"
                "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "AllowUsers korvane-easy\nLogLevel VERBOSE\nForceCommand " + dir_ + "/forced.sh\n");
      ::unlink((dir_ + "/sshd.log").c_str());
      server_ = Background({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                            "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
                            "mount --bind \"$3\" /etc/shadow && shift 3 && exec \"$@\"",
                            "sh", dir_ + "/passwd", dir_ + "/group", dir_ + "/shadow", "/usr/bin/setpriv",
                            "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
                            sshd_, "-D", "-e", "-f", dir_ + "/sshd_config"},
                           {kToolPath}, dir_ + "/sshd.log");
      writeFile(dir_ + "/sshd.pid", std::to_string(server_.pid()));
      if (waitFor([&] { return readFile(dir_ + "/sshd.log").find("Server listening on") != std::string::npos; },
                  [&] { return server_.exited(); })) {
        return;
      }
      if (readFile(dir_ + "/sshd.log").find("Address already in use") == std::string::npos) break;
    }
    FAIL() << "sshd did not start: " << readFile(dir_ + "/sshd.log");
  }

  // korvane-hub with `args` on a terminal, inside a mount namespace that
  // shows the test's account database (root's home in the test directory).
  std::unique_ptr<Terminal> startHub(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                     "mount --bind \"$1\" /etc/passwd && shift && exec \"$@\"", "sh",
                                     dir_ + "/passwd", kHub};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.end(), {kToolPath, "HOME=" + dir_ + "/operator", "TMPDIR=" + dir_ + "/tmp",
                           "SSH_AUTH_SOCK=" + dir_ + "/agent.sock", "TERM=dumb", "LANG=C.UTF-8"});
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    }
    return std::make_unique<Terminal>(argv, env);
  }

  // Answers the three target prompts.
  void answerTarget(Terminal& t) {
    ASSERT_TRUE(t.expect("Kharej hostname: "));
    t.send("127.0.0.1");
    ASSERT_TRUE(t.expect("SSH user [root]: "));
    t.send("korvane-easy");
    ASSERT_TRUE(t.expect("SSH port [22]: "));
    t.send(std::to_string(port_));
  }

  std::vector<std::string> pinFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/tmp")) names.push_back(e.path());
    return names;
  }
  std::string commandLog() const { return readFile(dir_ + "/home/commands.log"); }
  std::string serverLog() const { return readFile(dir_ + "/sshd.log"); }

  std::string reviewEnglish(const std::string& algorithm, const std::string& fp) const {
    struct utsname u {};
    ::uname(&u);
    return "EASY review (dry-run only)\n"
           "Target: korvane-easy@127.0.0.1:" + std::to_string(port_) + "\n"
           "Pinned host key: " + algorithm + " " + fp + "\n"
           "System: Linux / " + std::string(u.machine) + " / uid=" + std::to_string(uid_) + "\n"
           "systemctl: not found\n"
           "nft: not found\n"
           "korvane-edge: " + dir_ + "/remote-bin/korvane-edge\n"
           "Local SSH identity: root (agent: true)\n"
           "Persistent known_hosts unchanged: " + dir_ + "/operator/.ssh/known_hosts\n"
           "\n"
           "Result: read-only discovery completed. No Kharej file, network, firewall, route, sysctl, or service was "
           "changed. Staging and automatic setup are not implemented in EASY yet.\n";
  }

  static constexpr std::string_view kProbes =
      "uname -s\nuname -m\nid -u\ncommand -v systemctl\ncommand -v nft\ncommand -v korvane-edge\n";

  std::string sshd_;
  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int port_ = 0;
  Background agent_, server_;
  std::string edFingerprint_, ecdsaFingerprint_;
};

TEST_F(EasySSHTest, HappyPathInEnglish) {
  auto t = startHub({"easy", "--dry-run"});
  answerTarget(*t);
  ASSERT_TRUE(t->expect(onTerminal(
      "Compare the SSH host-key fingerprint through an independent Kharej console/provider channel:\n"
      "  ssh-ed25519  " + edFingerprint_ + "\n"
      "  ecdsa-sha2-nistp256  " + ecdsaFingerprint_ + "\n")));
  ASSERT_TRUE(t->expect("Type the exact verified SHA256 fingerprint: "));
  EXPECT_TRUE(pinFiles().empty());
  EXPECT_EQ(commandLog(), "") << "nothing runs over SSH before the confirmation";
  t->send(edFingerprint_);
  EXPECT_TRUE(t->expect(onTerminal(reviewEnglish("ssh-ed25519", edFingerprint_))));
  EXPECT_TRUE(t->expect(onTerminal("\nManual pairing remains available: ")));
  EXPECT_EQ(t->finish(), 0) << t->output();

  EXPECT_EQ(commandLog(), kProbes);
  EXPECT_EQ(count(serverLog(), "Accepted publickey for korvane-easy"), 6u) << serverLog();
  EXPECT_TRUE(pinFiles().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/operator/.ssh")) << "the operator's known_hosts was touched";
}

TEST_F(EasySSHTest, HappyPathInPersianThroughTheMenu) {
  auto t = startHub({}, {"KORVANE_LANG=fa"});
  ASSERT_TRUE(t->expect("انتخاب [1]:"));
  t->send("1");
  answerTarget(*t);
  ASSERT_TRUE(t->expect(onTerminal("اثر انگشت host key را از کنسول/پنل مستقل Kharej تطبیق دهید:\n")));
  ASSERT_TRUE(t->expect("Type the exact verified SHA256 fingerprint: "));
  // The ECDSA key this time: the probes must accept exactly that one.
  t->send(ecdsaFingerprint_);
  struct utsname u {};
  ::uname(&u);
  EXPECT_TRUE(t->expect(onTerminal(
      "مرور EASY (فقط dry-run)\n"
      "هدف: korvane-easy@127.0.0.1:" + std::to_string(port_) + "\n"
      "Host key پین شده: ecdsa-sha2-nistp256 " + ecdsaFingerprint_ + "\n"
      "سیستم: Linux / " + std::string(u.machine) + " / uid=" + std::to_string(uid_) + "\n"
      "systemctl: not found\n"
      "nft: not found\n"
      "korvane-edge: " + dir_ + "/remote-bin/korvane-edge\n"
      "هویت محلی SSH: root (agent: true)\n"
      "known_hosts بدون تغییر: " + dir_ + "/operator/.ssh/known_hosts\n"
      "\n"
      "نتیجه: کشف خواندنی انجام شد.")));
  EXPECT_TRUE(t->expect(onTerminal("\nمسیر دستی pairing همچنان فعال است: ")));
  EXPECT_EQ(t->finish(), 0) << t->output();
  EXPECT_EQ(commandLog(), kProbes);
  EXPECT_TRUE(pinFiles().empty());
}

TEST_F(EasySSHTest, WrongFingerprintRunsNothingOverSSH) {
  auto t = startHub({"easy", "--dry-run"});
  answerTarget(*t);
  ASSERT_TRUE(t->expect("Type the exact verified SHA256 fingerprint: "));
  t->send(edFingerprint_.substr(std::string("SHA256:").size()));  // without its prefix
  EXPECT_TRUE(t->expect(onTerminal("\nManual pairing remains available: ")));
  EXPECT_TRUE(t->expect(
      "Error: hub EASY: host-key fingerprint was not an exact match; no SSH command was run\r\n"));
  EXPECT_EQ(t->finish(), 1);

  // The server saw the two key scans and nothing else: no login was tried.
  const std::string log = serverLog();
  EXPECT_EQ(count(log, "Connection from 127.0.0.1"), 2u) << log;
  EXPECT_EQ(count(log, "[preauth]"), 2u) << log;
  EXPECT_EQ(log.find("publickey"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir_ + "/home/commands.log"));
  EXPECT_TRUE(pinFiles().empty());
}

// The server goes away after the confirmed key was pinned and the first three
// probes answered: the next probe's connection failure is a failure, never
// "systemctl: not found" followed by "discovery completed".
TEST_F(EasySSHTest, ServerStoppedAfterConfirmationIsAFailure) {
  writeFile(dir_ + "/stop-on", "command -v systemctl\n");
  auto t = startHub({"easy", "--dry-run"});
  answerTarget(*t);
  ASSERT_TRUE(t->expect("Type the exact verified SHA256 fingerprint: "));
  t->send(edFingerprint_);
  EXPECT_TRUE(t->expect(onTerminal("\nManual pairing remains available: ")));
  EXPECT_TRUE(t->expect("Error: hub EASY: read-only SSH systemctl discovery exited 255\r\n"));
  EXPECT_EQ(t->finish(), 1);
  EXPECT_EQ(t->output().find("not found"), std::string::npos) << t->output();
  EXPECT_EQ(t->output().find("discovery completed"), std::string::npos) << t->output();
  EXPECT_EQ(commandLog(), "uname -s\nuname -m\nid -u\ncommand -v systemctl\n");
  EXPECT_TRUE(pinFiles().empty());
}

// Ctrl-C while a probe waits on the server: the probe's ssh is stopped, the
// pin file is removed, and the command fails.
TEST_F(EasySSHTest, InterruptDuringAProbeRemovesThePin) {
  ASSERT_EQ(::mkfifo((dir_ + "/hold").c_str(), 0666), 0);
  ::chown((dir_ + "/hold").c_str(), uid_, gid_);
  auto t = startHub({"easy", "--dry-run"});
  answerTarget(*t);
  ASSERT_TRUE(t->expect("Type the exact verified SHA256 fingerprint: "));
  t->send(edFingerprint_);
  ASSERT_TRUE(waitFor([&] { return commandLog().find("command -v nft") != std::string::npos; }, [] { return false; }));

  // While the probe runs, the pin file holds exactly the confirmed key.
  auto pins = pinFiles();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(fs::path(pins[0]).filename().string().rfind("korvane-known-hosts-", 0), 0u);
  std::istringstream pub(readFile(dir_ + "/host_ed25519.pub"));
  std::string algorithm, blob;
  pub >> algorithm >> blob;
  EXPECT_EQ(readFile(pins[0]), "[127.0.0.1]:" + std::to_string(port_) + " " + algorithm + " " + blob + "\n");
  EXPECT_EQ(fs::status(pins[0]).permissions(), fs::perms(0644));

  t->signal(SIGINT);
  EXPECT_TRUE(t->expect(onTerminal("\nManual pairing remains available: ")));
  EXPECT_TRUE(t->expect(
      "Error: hub EASY: read-only SSH nft discovery failed: OpenSSH command timed out: context canceled\r\n"));
  EXPECT_EQ(t->finish(), 1);
  EXPECT_TRUE(pinFiles().empty());

  // No ssh of that run is left: none names the pin file any more.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string cmdline = readFile(e.path().string() + "/cmdline");
    EXPECT_EQ(cmdline.find(pins[0]), std::string::npos) << "left running: pid " << e.path().filename();
  }
}

}  // namespace
