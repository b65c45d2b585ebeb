// The real programs, run as processes: exit codes, help, version, the
// configuration check, the menu through a pipe and through a terminal, and
// an interrupt.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/programs_for_test.hpp"

namespace {

using namespace std::chrono_literals;
using namespace korvane::tests;

// Expected texts, byte for byte.
const std::string kHubHelpEnglish =
    "korvane-hub — Korvane secure commands\n"
    "\n"
    "  version [--json]\n"
    "  config validate --config PATH [--json]\n"
    "  status --config PATH [--json]\n"
    "  doctor --config PATH [--json]\n"
    "  pair create --endpoint HOST:PORT --out-file /PRIVATE/PATH\n"
    "  pair listen --listen IP:PORT\n"
    "  pair revoke --token-id ID\n"
    "  pair recovery-create --pair-id EXISTING --out-file /PRIVATE/PATH\n"
    "  pair recovery-listen --pair-id EXISTING --token-id ID --listen IP:PORT\n"
    "  plan full-port --config PATH [--json]\n"
    "  network apply --config PATH --plan-file PATH --approval-file PATH --activation-capsule PATH\n"
    "  network commit --config PATH --activation-capsule PATH | network restore --config PATH\n"
    "  network recover|expire|remove --instance NAME\n"
    "  serve --config PATH [--transport tls|quic|wss]\n"
    "  easy --dry-run --config PATH  # confirm host key and discover Kharej read-only\n";
// Only the headline and the note after the easy command are translated; the command lines in
// between match the English text, so a change to one of them has to be made in both constants.
const std::string kHubHelpPersian =
    "korvane-hub — فرمان های امن Korvane\n"
    "\n"
    "  version [--json]\n"
    "  config validate --config PATH [--json]\n"
    "  status --config PATH [--json]\n"
    "  doctor --config PATH [--json]\n"
    "  pair create --endpoint HOST:PORT --out-file /PRIVATE/PATH\n"
    "  pair listen --listen IP:PORT\n"
    "  pair revoke --token-id ID\n"
    "  pair recovery-create --pair-id EXISTING --out-file /PRIVATE/PATH\n"
    "  pair recovery-listen --pair-id EXISTING --token-id ID --listen IP:PORT\n"
    "  plan full-port --config PATH [--json]\n"
    "  network apply --config PATH --plan-file PATH --approval-file PATH --activation-capsule PATH\n"
    "  network commit --config PATH --activation-capsule PATH | network restore --config PATH\n"
    "  network recover|expire|remove --instance NAME\n"
    "  serve --config PATH [--transport tls|quic|wss]\n"
    "  easy --dry-run --config PATH  # تایید host key و کشف فقط خواندنی Kharej\n";
// The edge list differs from the hub's in its pair commands: inspect, join, recover and
// recovery-join stand where the hub has create, listen, revoke and the two recovery ones. The
// misuse test also expects this whole text on standard error after the error line.
const std::string kEdgeHelpEnglish =
    "korvane-edge — Korvane secure commands\n"
    "\n"
    "  version [--json]\n"
    "  config validate --config PATH [--json]\n"
    "  status --config PATH [--json]\n"
    "  doctor --config PATH [--json]\n"
    "  pair inspect [--token-file /PRIVATE/PATH] [--json]  # read-only; hidden stdin by default\n"
    "  pair join  # hidden stdin or --token-file\n"
    "  pair recover --config PATH  # private local crash receipt\n"
    "  pair recovery-join --config PATH --out-file PATH --hub-key-hash HASH --policy-hash HASH --hub-ca-hash HASH --feature SCOPE  # fresh KVR1, same existing Edge identity\n"
    "  plan full-port --config PATH [--json]\n"
    "  network apply --config PATH --plan-file PATH --approval-file PATH --activation-capsule PATH\n"
    "  network commit --config PATH --activation-capsule PATH | network restore --config PATH\n"
    "  network recover|expire|remove --instance NAME\n"
    "  serve --config PATH [--transport tls|quic|wss]\n"
    "  easy --dry-run --config PATH  # confirm host key and discover Kharej read-only\n";
// As with the hub, just the first line and the closing easy note differ from the English edge
// text.
const std::string kEdgeHelpPersian =
    "korvane-edge — فرمان های امن Korvane\n"
    "\n"
    "  version [--json]\n"
    "  config validate --config PATH [--json]\n"
    "  status --config PATH [--json]\n"
    "  doctor --config PATH [--json]\n"
    "  pair inspect [--token-file /PRIVATE/PATH] [--json]  # read-only; hidden stdin by default\n"
    "  pair join  # hidden stdin or --token-file\n"
    "  pair recover --config PATH  # private local crash receipt\n"
    "  pair recovery-join --config PATH --out-file PATH --hub-key-hash HASH --policy-hash HASH --hub-ca-hash HASH --feature SCOPE  # fresh KVR1, same existing Edge identity\n"
    "  plan full-port --config PATH [--json]\n"
    "  network apply --config PATH --plan-file PATH --approval-file PATH --activation-capsule PATH\n"
    "  network commit --config PATH --activation-capsule PATH | network restore --config PATH\n"
    "  network recover|expire|remove --instance NAME\n"
    "  serve --config PATH [--transport tls|quic|wss]\n"
    "  easy --dry-run --config PATH  # تایید host key و کشف فقط خواندنی Kharej\n";
// The prompt line ends in a line feed, so through a pipe the reply to a choice follows this text
// directly and a test can compare the two joined together. The 1 in brackets is what an empty
// answer selects.
const std::string kMenuEnglish =
    "Korvane\n"
    "1. EASY — Automatic Setup (Recommended)\n"
    "2. ADVANCED / MANUAL Setup\n"
    "3. Manage Tunnels & Ports\n"
    "4. Status / Test / Repair\n"
    "5. Server Optimizer\n"
    "6. Update / Backup / Restore\n"
    "7. Uninstall\n"
    "0. Exit\n"
    "Select [1]:\n";
const std::string kMenuPersian =
    "Korvane\n"
    "1. EASY — راه اندازی خودکار (پیشنهاد شده)\n"
    "2. ADVANCED / MANUAL — راه اندازی پیشرفته\n"
    "3. مدیریت تونل ها و پورت ها\n"
    "4. وضعیت / تست / تعمیر\n"
    "5. بهینه ساز سرور\n"
    "6. بروزرسانی / پشتیبان / بازیابی\n"
    "7. حذف نصب\n"
    "0. خروج\n"
    "انتخاب [1]:\n";
// Reply to choice 4 of the menu.
const std::string kDiagnosticsEnglish = "Run status and doctor with the exact role config; doctor is read-only.\n";
// Reply to choice 3 of the menu, checked in the terminal test with KORVANE_LANG=fa.
const std::string kManagePersian = "از config اعتبارسنجی شده و فرمان های صریح serve، pair و plan full-port در --help استفاده کنید.\n";
// The edge's reply to choice 1. It belongs to standard output; the error line that goes with exit
// code 2 is separate and goes to standard error.
const std::string kEasyUnsupportedEnglish = "EASY SSH discovery is Hub-only. On the Hub, run: korvane-hub easy --dry-run\n";
const std::string kEasyUnsupportedPersian = "کشف SSH در EASY فقط برای Hub است. روی Hub اجرا کنید: korvane-hub easy --dry-run\n";
const std::string kConfigValidPersian = "پیکربندی معتبر است.\n";
// Gives the name the programs print for themselves. Any path other than kHub counts as the edge,
// so pass one of the two constants.
std::string programName(const std::string& bin) { return bin == kHub ? "hub" : "edge"; }

// A configuration file on disk that lasts as long as the object, so the object has to outlive
// every run that is given its path. The text is complete apart from the role, which decides which
// of the two programs accepts it: "iran" for the hub, "kharej" for the edge.
class TempConfig {
 public:
  explicit TempConfig(std::string_view role) {
    // mkstemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/korvane-cli-XXXXXX";
    int fd = ::mkstemp(name);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
    // GoogleTest does not allow that in a constructor.
    EXPECT_GE(fd, 0);
    path_ = name;
    // The test creates none of the credential files named here, and the endpoint lies in a range
    // reserved for documentation. The validation tests rely on the text alone being enough for
    // exit code 0.
    std::string text = std::string("schema_version = 1\n[node]\nrole = \"") + std::string(role) +
                       "\"\nname = \"node-main\"\nstate_dir = \"/var/lib/korvane\"\n"
                       "credentials_dir = \"/etc/korvane/credentials\"\n"
                       "node_key_file = \"/etc/korvane/credentials/node.key\"\n"
                       "[transport]\nmode = \"forward\"\nprofile = \"manual\"\nsession_pool = 4\nmax_streams = 256\n"
                       "max_frame_bytes = 65536\nqueue_bytes = 67108864\n"
                       "[[transport.endpoints]]\nname = \"main\"\naddress = \"192.0.2.1:443\"\n"
                       "[transport.tls]\nmin_version = \"1.3\"\ncertificate_file = \"/etc/korvane/credentials/carrier.pem\"\n"
                       "private_key_file = \"/etc/korvane/credentials/node.key\"\n"
                       "ca_file = \"/etc/korvane/credentials/carrier-ca.pem\"\n"
                       "[transport.reconnect]\ninitial_backoff = \"1s\"\nmax_backoff = \"30s\"\n"
                       "[forwarding]\nmode = \"disabled\"\n"
                       "[health]\ninterval = \"5s\"\nfailure_threshold = 3\nrecovery_threshold = 2\n"
                       "probe_rounds = 3\nmax_probe_bytes = 65536\n"
                       "[network]\nmss_clamp = \"auto\"\n";
    // Comparing with the full length catches a short write as well as the -1 of a failed one.
    EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
  }
  ~TempConfig() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Starting a program while other threads of the test allocate: the child of
// the fork must reach exec without waiting for a lock another thread held
// when the fork happened. With an allocation after fork a sanitizer build hung
// in a few of every hundred starts.
TEST(CliProgramsTest, StartsWhileOtherThreadsAllocate) {
  // Relaxed loads are enough for this flag: it guards no other data, and a thread only has to see
  // the change at some later pass.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t) {
    busy.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
        // Each pass builds and frees 64 strings of 100 to 163 characters. That is too long for the
        // buffer inside a std::string, so the threads keep going to the heap and are likely to be
        // inside the allocator at the moment of a fork.
        std::vector<std::string> churn;
        for (int i = 0; i < 64; ++i) churn.emplace_back(std::string(100 + i, 'x'));
      }
    });
  }
  int stuck = 0;
  // The loop ends at the first start that fails, so stuck is 0 or 1 and one hang does not cost the
  // time limit again for the remaining starts.
  for (int i = 0; i < 150 && stuck == 0; ++i) {
    if (run("/bin/true", {}, "", {}, 10s).code != 0) ++stuck;
  }
  // The flag has to be set before the joins, or the busy loops would not end. Keep fatal
  // assertions out of the lines above: returning with the threads still joinable would call
  // std::terminate.
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(stuck, 0) << "a started program never reached its end";
}

TEST(CliProgramsTest, HelpInBothLanguages) {
  struct Case {
    std::string bin;
    std::string word;
    std::string lang;  // KORVANE_LANG, "" for unset
    // Points at one of the constants above, which outlive the cases.
    const std::string* want;
  };
  // The language values also pin down how KORVANE_LANG is read: " FA " gives Persian despite the
  // blanks and capitals, while "fa_IR" is not taken as "fa" and gives English.
  for (const auto& c : {Case{kHub, "help", "", &kHubHelpEnglish}, Case{kHub, "-h", " FA ", &kHubHelpPersian},
                        Case{kEdge, "--help", "fa_IR", &kEdgeHelpEnglish}, Case{kEdge, "help", "fa", &kEdgeHelpPersian},
                        Case{kEdge, "-h", "", &kEdgeHelpEnglish}, Case{kHub, "--help", "fa", &kHubHelpPersian}}) {
    SCOPED_TRACE(c.bin + " " + c.word + " KORVANE_LANG=" + c.lang);
    std::map<std::string, std::string> env;
    // With an empty lang the variable is left out of the map altogether, which is a different case
    // from passing it with an empty value.
    if (!c.lang.empty()) env["KORVANE_LANG"] = c.lang;
    auto r = run(c.bin, {c.word, "--lang", "en"}, "", env);  // help ignores --lang
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, *c.want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliProgramsTest, MisuseExitsTwoWithEnglishUsageOnStandardError) {
  struct Case {
    std::string bin;
    std::vector<std::string> args;
    std::string message;
  };
  // One case for each kind of misuse: an unknown command, --help after a command (a request for
  // help only when it is the first word), a relative path where an absolute one is required, a
  // hub-only command given to the edge, and a leftover argument.
  const std::vector<Case> cases = {
      {kHub, {"frobnicate"}, "unknown command \"frobnicate\""},
      {kHub, {"status", "--help"}, "flag: help requested"},
      {kHub, {"pair", "create", "--endpoint", "192.0.2.1:443", "--out-file", "bundle.txt"},
       "pair create requires an absolute --out-file path"},
      {kEdge, {"easy", "--dry-run"}, "EASY SSH discovery is available only in korvane-hub"},
      {kEdge, {"status", "--lang", "fa", "extra"}, "unexpected positional arguments: extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin + " " + c.args[0]);
    // Persian is asked for in every case, and the expected text is still English: usage after an
    // error does not follow KORVANE_LANG, unlike the help command.
    auto r = run(c.bin, c.args, "", {{"KORVANE_LANG", "fa"}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + (c.bin == kHub ? kHubHelpEnglish : kEdgeHelpEnglish));
  }
}

TEST(CliProgramsTest, FailureExitsOne) {
  for (const auto& bin : {kHub, kEdge}) {
    auto r = run(bin, {"config", "validate", "--config", "/nonexistent/korvane.toml"});
    EXPECT_EQ(r.code, 1) << bin;
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the text.
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    // The first line feed must also be the last character. On empty text both sides would be the
    // largest size_t (npos, and 0 - 1 wrapped round) and compare equal, so the prefix check above
    // is what rules out empty output.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line, no usage text: " << r.err;
  }
}

TEST(CliProgramsTest, Version) {
  for (const auto& bin : {kHub, kEdge}) {
    auto r = run(bin, {"version"});
    EXPECT_EQ(r.code, 0);
    // The version number is written out here and again in the JSON check below; both must move
    // with the programs' version. The architecture after "linux/" is left open so that the test
    // runs on any.
    EXPECT_EQ(r.out.rfind("Korvane " + programName(bin) + " 0.2.31 (linux/", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), ")\n");

    r = run(bin, {"version", "--json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    // ordered_json keeps the keys in the order they were printed. The plain json type would sort
    // them, and the comparison of key order below would then say nothing about the output.
    auto v = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(v["role"], programName(bin));
    std::vector<std::string> keys;
    for (auto& [k, _] : v["build"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "toolchain_version", "os", "arch", "time"}));
    EXPECT_EQ(v["build"]["version"], "0.2.31");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliProgramsTest, ConfigValidate) {
  TempConfig hub("iran");
  TempConfig edge("kharej");
  auto r = run(kHub, {"config", "validate", "--config", hub.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Configuration is valid.\n");
  r = run(kEdge, {"config", "validate", "--config", edge.path(), "--lang", "fa"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kConfigValidPersian);
  // Persian chosen by the environment instead of the --lang flag, together with the --config=PATH
  // spelling of the option. Both routes must give the same text as the run before.
  r = run(kHub, {"config", "validate", "--config=" + hub.path()}, "", {{"KORVANE_LANG", "fa"}});
  EXPECT_EQ(r.out, kConfigValidPersian);
  r = run(kEdge, {"config", "validate", "--config", edge.path(), "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Compared as text and not parsed, so key order, the lack of spaces and the final line feed are
  // all part of what is fixed here.
  EXPECT_EQ(r.out, "{\"binary_role\":\"edge\",\"node_role\":\"kharej\",\"schema_version\":1,\"valid\":true}\n");
  // The other program's configuration is refused.
  r = run(kEdge, {"config", "validate", "--config", hub.path()});
  // A configuration for the wrong role is a failure with code 1, not misuse with code 2, so no
  // usage text follows the error line.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: app: edge binary refuses config for role \"iran\"\n");
}

// What the hub's serve refuses in a configuration on its own, config validate
// refuses with the same words, and serve refuses whatever config validate
// refuses, before anything is served.
TEST(CliProgramsTest, ConfigValidateRefusesWhatServeRefuses) {
  // mkdtemp fills in the X characters in place and creates the directory with access for its owner
  // only.
  char dir[] = "/tmp/korvane-cli-serve-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  // The configuration that each case below spoils with a single edit. All its paths lie under the
  // temporary directory, so a look for state afterwards sees nothing but what these runs left.
  const std::string base = "schema_version = 1\n[node]\nrole = \"iran\"\nname = \"hub-main\"\nstate_dir = \"" + root +
                           "/state\"\ncredentials_dir = \"" + root + "/cred\"\nnode_key_file = \"" + root +
                           "/cred/node.key\"\n"
                           "[transport]\nmode = \"forward\"\nprofile = \"manual\"\nsession_pool = 2\nmax_streams = 256\n"
                           "max_frame_bytes = 65536\nqueue_bytes = 67108864\n"
                           "[[transport.endpoints]]\nname = \"main\"\naddress = \"127.0.0.1:1\"\n"
                           "[transport.tls]\nmin_version = \"1.3\"\ncertificate_file = \"" + root +
                           "/cred/carrier.pem\"\nprivate_key_file = \"" + root + "/cred/node.key\"\nca_file = \"" + root +
                           "/cred/carrier.pem\"\n"
                           "[transport.reconnect]\ninitial_backoff = \"1s\"\nmax_backoff = \"30s\"\n"
                           "[forwarding]\nmode = \"disabled\"\n"
                           "[health]\ninterval = \"5s\"\nfailure_threshold = 3\nrecovery_threshold = 2\n"
                           "probe_rounds = 3\nmax_probe_bytes = 65536\n"
                           "[network]\nmss_clamp = \"auto\"\n";
  struct Case {
    std::string from, to, want;
  };
  // The line feed belongs to the pattern, so a case can append a further key on its own line. The
  // text occurs once in the base: the mode under [forwarding] has another value.
  const std::string mode = "mode = \"forward\"\n";
  // In TOML a key belongs to the table header above it, so inserting right after the mode line
  // puts primary and fallback into [transport]. The last case replaces the mode itself and is
  // refused by a different check, as its message shows.
  for (const auto& c : {Case{mode, mode + "primary = \"tsl\"\n", "app: automatic transport chain: app: unsupported transport \"tsl\""},
                        Case{mode, mode + "fallback = [\"tls\", \"auto\"]\n",
                             "app: automatic transport chain: app: nested automatic transport value is invalid"},
                        Case{mode, mode + "primary = \"ws_inner_tls\"\n",
                             "app: automatic transport chain: app: transport capability \"ws_inner_tls\" must be explicitly enabled"},
                        Case{mode, "mode = \"l3\"\n", "hub app: only transport.mode=forward is implemented"}}) {
    SCOPED_TRACE(c.want);
    // Each case starts again from the unspoiled text, so edits do not pile up and each refusal has
    // one cause.
    std::string text = base;
    // If the base ever lost the mode line, find would return npos and replace would throw, so a
    // case cannot quietly test an unedited file.
    text.replace(text.find(c.from), c.from.size(), c.to);
    const std::string path = root + "/hub.toml";
    // All cases write to the same path. Without O_TRUNC the end of a longer earlier text would
    // remain behind a shorter one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    auto validated = run(kHub, {"config", "validate", "--config", path});
    EXPECT_EQ(validated.code, 1);
    EXPECT_EQ(validated.out, "");
    EXPECT_EQ(validated.err, "Error: " + c.want + "\n");
    // serve normally runs until it is stopped, so the time limit bounds the test in case the file
    // is accepted after all.
    auto served = run(kHub, {"serve", "--config", path}, "", {}, 60s);
    EXPECT_EQ(served.code, 1);
    // Comparing with what validate printed, and not with the case's text again, states the rule
    // under test directly: both commands refuse in the same words.
    EXPECT_EQ(served.err, validated.err);
    // A kind chosen on the command line does not excuse the file.
    served = run(kHub, {"serve", "--config", path, "--transport", "tls"}, "", {}, 60s);
    EXPECT_EQ(served.code, 1);
    EXPECT_EQ(served.err, validated.err);
    // Checked after both serve runs: a status file in the state directory would mean that one of
    // them got further than refusing its configuration.
    EXPECT_FALSE(std::filesystem::exists(root + "/state/status.json"));
  }
  std::filesystem::remove_all(root);
}

TEST(CliProgramsTest, MenuThroughAPipe) {
  // The answer is already waiting in the pipe when the menu appears. A pipe does not echo, so the
  // output is exactly the menu and the reply.
  auto r = run(kHub, {}, "4\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kMenuEnglish + kDiagnosticsEnglish);
  EXPECT_EQ(r.err, "");

  // An empty line takes the default, choice 1, which the edge cannot carry out. The explanation on
  // standard output is in Persian, while the error line stays in English.
  r = run(kEdge, {}, "\n", {{"KORVANE_LANG", "fa"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, kMenuPersian + kEasyUnsupportedPersian);
  EXPECT_EQ(r.err, "Error: app: EASY prerequisites are incomplete\n");

  // A number that is not on the menu exits with 1, whereas the unsupported EASY choice above exits
  // with 2.
  r = run(kEdge, {}, "42\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: app: unsupported interactive selection\n");
}

// Runs a program on a pseudo-terminal, answers the menu's prompt with `line`
// and returns everything the terminal showed, with the exit code.
Result runOnTerminal(const std::string& bin, const std::string& line, std::map<std::string, std::string> env) {
  // Built before the fork so that the child does not have to allocate on its way to exec;
  // StartsWhileOtherThreadsAllocate tells what happens otherwise.
  const ExecImage image(bin, {}, env);
  int master = -1;
  // The child gets the terminal as its standard input, output and error. Both output streams
  // therefore arrive mixed in r.out, and r.err stays empty.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) image.exec();
  Result r;
  EXPECT_GT(pid, 0);
  if (pid <= 0) return r;
  // One deadline for the whole conversation, not for each read, so a program that keeps printing
  // cannot stretch it.
  auto deadline = Clock::now() + 20s;
  bool answered = false;
  // The presence of the variable alone selects the Persian prompt, whatever its value, so callers
  // should pass KORVANE_LANG only with a value that makes the program speak Persian.
  const std::string prompt = env.count("KORVANE_LANG") != 0 ? "انتخاب [1]:" : "Select [1]:";
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{master, POLLIN, 0};
    // The test of left comes first because a negative timeout would make poll wait without limit.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "terminal stalled; so far: " << r.out;
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    r.out.append(buf, static_cast<std::size_t>(n));
    // Searches everything read so far, since one read may end in the middle of the prompt or even
    // of a Persian letter. The flag keeps the answer from being sent again when more output
    // arrives.
    if (!answered && r.out.find(prompt) != std::string::npos) {
      answered = true;
      EXPECT_EQ(::write(master, line.data(), line.size()), ssize_t(line.size()));
    }
  }
  // Reached from both ways out of the loop. After a stall the child has been killed first, so
  // waiting for it here does not block for good.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  r.code = exitCode(status);
  return r;
}

// The terminal turns every line feed into CR LF.
std::string onTerminal(std::string text) {
  // For example "a\nb" becomes "a\r\nb". Expected texts have to pass through here before they are
  // compared with terminal output.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(CliProgramsTest, MenuThroughATerminal) {
  auto r = runOnTerminal(kHub, "3\n", {{"KORVANE_LANG", "fa"}});
  EXPECT_EQ(r.code, 0) << r.out;
  // A prefix check and a search instead of equality, because the terminal may echo the typed
  // answer between the menu and the reply.
  EXPECT_EQ(r.out.rfind(onTerminal(kMenuPersian), 0), 0u) << r.out;
  EXPECT_NE(r.out.find(onTerminal(kManagePersian)), std::string::npos) << r.out;

  // The edge's EASY choice (Enter alone) points to the hub and exits with 2.
  r = runOnTerminal(kEdge, "\n", {});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_EQ(r.out.rfind(onTerminal(kMenuEnglish), 0), 0u) << r.out;
  EXPECT_NE(r.out.find(onTerminal(kEasyUnsupportedEnglish)), std::string::npos) << r.out;
  // This line goes to standard error, yet it is looked for in r.out because the terminal carries
  // both streams.
  EXPECT_NE(r.out.find("Error: app: EASY prerequisites are incomplete\r\n"), std::string::npos) << r.out;
}

// An interrupted one-shot command must not look successful: the menu waiting
// for its answer is cut short by SIGTERM and the program exits with 1.
TEST(CliProgramsTest, InterruptedMenuFails) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child c(kEdge, {});
    // The signal must not be sent earlier: a program still starting up could be ended by the
    // signal's default action, and the test would not reach the waiting menu.
    ASSERT_TRUE(c.waitForOutput("Select [1]:"));
    c.signal(sig);
    // The input is kept open so that the signal, and not an end of input, is what ends the wait
    // for an answer.
    auto r = c.finish(/*keepInput=*/true);
    EXPECT_EQ(r.code, 1) << strsignal(sig);
    EXPECT_EQ(r.err, "Error: context canceled\n");
  }
}

}  // namespace
