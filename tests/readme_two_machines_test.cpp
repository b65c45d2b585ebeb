// The README's two-machine steps, word for word, with the shipped example
// configurations: a hub and an edge stand in for two servers as two network
// namespaces joined by a veth pair, each with its own /etc, /var/lib and
// /root, so the commands use the default paths the README uses. They pair,
// serve, pass status and doctor, and a user's file comes through the
// example's TCP map from a web server behind the edge; then again over the
// ws_inner_tls carrier with the pins the README's commands print; then,
// with the serve units running, the two pair again for a new map as the
// README's "Pairing again with the services installed" says.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/base/tools_for_test.hpp"
#include "tests/road_for_test.hpp"

namespace {

using namespace korvane::tests;
namespace fs = std::filesystem;

const std::string kSource = KORVANE_SOURCE_DIR;
const std::string kHubIP = "10.77.0.1";

// The README's placeholders filled in the way the operator fills them.
std::string filled(std::string text, const std::string& placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// The programs run from where step 1 installs them, as the README's
// commands call them.
std::string programPath() { return "/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"; }

// The tree the README's commands run in: the source tree's examples, and as
// its build/release the build these tests belong to, which has every program
// the demo builds (DemoBuild checks that the demo builds every one that is
// installed).
fs::path makeCheckout(const fs::path& at) {
  fs::create_directories(at / "build");
  fs::create_directory_symlink(fs::path(kSource) / "examples", at / "examples");
  fs::create_directory_symlink(KORVANE_BUILD_DIR, at / "build" / "release");
  return at;
}

// One stand-in server: private mount and network namespaces held open by a
// sleeping shell, with /etc and /usr/local as overlays (the host's stay
// untouched) and empty /var/lib and /root, all on a tmpfs under `scratch`
// that ends with the namespace. Commands enter it with nsenter, in `tree`
// (where the README's `cp examples/...` and `cmake --install build/release`
// run).
class Machine {
 public:
  Machine(const std::string& scratch, const fs::path& tree)
      : holder_("/usr/bin/unshare",
                {"--mount", "--net", "--propagation", "private", "--", "/bin/sh", "-c",
                 "set -e; mount -t tmpfs tmpfs \"$0\"; "
                 "for d in etc usr/local; do mkdir -p \"$0/upper/$d\" \"$0/work/$d\"; "
                 "mount -t overlay overlay -o \"lowerdir=/$d,upperdir=$0/upper/$d,workdir=$0/work/$d\" \"/$d\"; done; "
                 "mount -t tmpfs -o mode=0755 tmpfs /var/lib; mount -t tmpfs -o mode=0700 tmpfs /root; "
                 "ip link set lo up; echo ready; exec sleep 1d",
                 scratch}),
        tree_(tree.string()) {
    ready_ = holder_.waitForOutput("ready\n", 30s);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Why this machine could not be made, or nothing.
  std::optional<std::string> Unavailable() {
    if (ready_) return std::nullopt;
    return "a namespace with an /etc overlay could not be made: " + holder_.finish(false, 5s).err;
  }
  pid_t Pid() const { return holder_.pid(); }

  std::vector<std::string> Enter(const std::string& command) const {
    return {"--target", std::to_string(holder_.pid()), "--mount", "--net", "--wd=" + tree_, "--",
            "/bin/sh", "-c", command};
  }
  // Runs a command line to its end.
  Result Run(const std::string& command, Clock::duration limit = 2min) const {
    return run("/usr/bin/nsenter", Enter(command), "", {{"PATH", programPath()}}, limit);
  }
  // Starts one long-running command, which the shell replaces itself with
  // so that a signal reaches the program.
  std::unique_ptr<Child> Start(const std::string& command) const {
    return std::make_unique<Child>("/usr/bin/nsenter", Enter("exec " + command),
                                   std::map<std::string, std::string>{{"PATH", programPath()}});
  }

 private:
  Child holder_;
  std::string tree_;
  bool ready_ = false;
};

std::string described(const Result& r) { return "exit " + std::to_string(r.code) + "\n" + r.out + r.err; }

// Text with every run of blanks and line ends made one space, so that a
// phrase is found however the README's lines wrap it.
std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// A stand-in for systemctl, for a machine without a service manager:
// `start UNIT` runs the ExecStart line of the installed unit file in the
// background, as systemd would, and `stop UNIT` ends it with SIGTERM and
// waits until it has ended (at most a minute). Each unit's process ID is
// kept in `dir`/UNIT.pid, its output in `dir`/UNIT.log.
std::string unitStandIn(const fs::path& dir) {
  return "#!/bin/sh\nd=" + dir.string() + R"sh(
unit=$2
case $unit in *.service) ;; *) unit=$unit.service ;; esac
ended() { [ ! -e /proc/$1 ] || [ "$(cut -d' ' -f3 /proc/$1/stat)" = Z ]; }
case $1 in
start)
  line=$(sed -n 's/^ExecStart=//p' /usr/local/lib/systemd/system/$unit)
  [ -n "$line" ] || { echo "Unit $unit not found." >&2; exit 5; }
  if [ -f $d/$unit.pid ] && ! ended $(cat $d/$unit.pid); then exit 0; fi
  $line </dev/null >>$d/$unit.log 2>&1 &
  echo $! >$d/$unit.pid ;;
stop)
  [ -f $d/$unit.pid ] || exit 0
  pid=$(cat $d/$unit.pid)
  kill -TERM $pid 2>/dev/null
  i=0
  while ! ended $pid; do
    i=$((i + 1)); [ $i -le 600 ] || { echo "$unit did not stop" >&2; exit 1; }
    sleep 0.1
  done
  rm $d/$unit.pid ;;
*) echo "stand-in systemctl: $*" >&2; exit 1 ;;
esac
)sh";
}

// The files step 1 of the README says `cmake --install` puts in place: the
// indented /usr/local/... lines after "That puts".
std::vector<std::string> installedFilesListed(const std::string& readme) {
  std::vector<std::string> files;
  auto at = readme.find("That puts, with the default prefix `/usr/local`:\n\n");
  if (at == std::string::npos) return files;
  at = readme.find("\n\n", at) + 2;
  while (readme.compare(at, 15, "    /usr/local/") == 0) {
    const auto end = readme.find('\n', at);
    const std::string line = readme.substr(at + 4, end - at - 4);
    files.push_back(line.substr(0, line.find(' ')));
    at = end + 1;
  }
  return files;
}

// The programs that `scripts/demo` builds: the targets of its `cmake --build`.
std::set<std::string> demoBuildTargets() {
  std::set<std::string> targets;
  std::istringstream script(korvane::testing::readFile(kSource + "/scripts/demo"));
  for (std::string line; std::getline(script, line);) {
    if (!line.starts_with("cmake --build ")) continue;
    std::istringstream words(line.substr(0, line.find('|')));
    bool named = false;
    for (std::string word; words >> word;) {
      if (named) targets.insert(word);
      named = named || word == "--target";
    }
  }
  return targets;
}

// Step 1 of the README installs from the build that `scripts/demo` made, so
// the demo must build every program that `cmake --install` installs, and
// every program the README runs from build/release.
TEST(DemoBuild, BuildsEveryProgramTheReadmeInstallsOrRuns) {
  const auto targets = demoBuildTargets();
  ASSERT_TRUE(targets.contains("korvane-hub")) << "no `cmake --build ... --target` line found in scripts/demo";

  korvane::testing::TempDir prefix;
  auto installed = run("/usr/bin/cmake", {"--install", KORVANE_BUILD_DIR, "--prefix", prefix.path.string()}, "", {},
                       2min);
  ASSERT_EQ(installed.code, 0) << described(installed);
  std::set<std::string> programs;
  for (const auto& entry : fs::directory_iterator(prefix.path / "sbin")) programs.insert(entry.path().filename().string());
  EXPECT_TRUE(programs.contains("korvane-install")) << "the install step installs fewer programs than before";
  for (const auto& program : programs) {
    EXPECT_TRUE(targets.contains(program)) << "cmake --install installs " << program << ", which scripts/demo does not build";
  }

  const std::string readme = korvane::testing::readFile(kSource + "/README.md");
  for (auto at = readme.find("build/release/cmd/"); at != std::string::npos;
       at = readme.find("build/release/cmd/", at + 1)) {
    const auto name = readme.substr(at + 18, readme.find('/', at + 18) - at - 18);
    EXPECT_TRUE(targets.contains(name)) << "the README runs build/release/cmd/" << name
                                        << ", which scripts/demo does not build";
  }
  // What the README lists as installed is what is installed.
  std::set<std::string> listedPrograms;
  for (const auto& file : installedFilesListed(readme)) {
    if (file.starts_with("/usr/local/sbin/")) listedPrograms.insert(file.substr(16));
  }
  EXPECT_EQ(listedPrograms, programs);
}

TEST(ExampleConfigurations, ConfigValidateAcceptsBoth) {
  for (const auto& [bin, file] : {std::pair{kHub, "hub.toml"}, std::pair{kEdge, "edge.toml"}}) {
    SCOPED_TRACE(file);
    auto r = run(bin, {"config", "validate", "--config", kSource + "/examples/" + file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Configuration is valid.\n");
  }
}

class ReadmeTwoMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/curl", "/usr/bin/python3"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    readme = korvane::testing::readFile(kSource + "/README.md");
    ASSERT_FALSE(readme.empty());
    fs::create_directories(dir.path / "hub");
    fs::create_directories(dir.path / "edge");
    fs::create_directories(dir.path / "files");
    const fs::path tree = makeCheckout(dir.path / "tree");
    hub = std::make_unique<Machine>((dir.path / "hub").string(), tree);
    edge = std::make_unique<Machine>((dir.path / "edge").string(), tree);
    for (auto* m : {hub.get(), edge.get()}) {
      if (auto why = m->Unavailable()) GTEST_SKIP() << *why;
    }
    // The cable between the two servers.
    auto linked = hub->Run("ip link add veth-hub type veth peer name veth-edge netns " + std::to_string(edge->Pid()));
    ASSERT_EQ(linked.code, 0) << described(linked);
    for (const auto& [m, link, address] : {std::tuple{hub.get(), "veth-hub", kHubIP + "/24"},
                                           std::tuple{edge.get(), "veth-edge", std::string("10.77.0.2/24")}}) {
      auto up = m->Run(std::string("ip addr add ") + address + " dev " + link + " && ip link set " + link + " up");
      ASSERT_EQ(up.code, 0) << described(up);
    }
  }

  // A command of the README on one machine: it must stand in the README as
  // written (placeholders and all), and it must succeed.
  Result Step(const Machine& m, const std::string& command, std::map<std::string, std::string> values = {}) {
    EXPECT_NE(readme.find(command), std::string::npos) << "the README no longer says: " << command;
    std::string line = command;
    for (const auto& [placeholder, value] : values) line = filled(line, placeholder, value);
    auto r = m.Run(line);
    EXPECT_EQ(r.code, 0) << line << "\n" << described(r);
    return r;
  }
  // Step 3's commands on both machines, the bundle carried to the edge's
  // /root, private, as scp would; the Pair ID that `pair join` printed, or
  // "" when a step failed.
  std::string PairByStep3() {
    Step(*hub, "korvane-hub pair create --endpoint HUB-IP:443 --out-file /root/pair.kvp", {{"HUB-IP", kHubIP}});
    auto listener = Background(*hub, "korvane-hub pair listen --listen 0.0.0.0:443");
    if (!listener->waitForOutput("Temporary authenticated pair listener: 0.0.0.0:443", 60s)) {
      ADD_FAILURE() << described(listener->finish());
      return "";
    }
    auto bundle = hub->Run("cat /root/pair.kvp");
    EXPECT_EQ(bundle.code, 0) << described(bundle);
    auto carried = run("/usr/bin/nsenter",
                       {"--target", std::to_string(edge->Pid()), "--mount", "--", "/bin/sh", "-c",
                        "umask 077 && cat >/root/pair.kvp"},
                       bundle.out);
    EXPECT_EQ(carried.code, 0) << described(carried);
    auto joined = Step(*edge, "korvane-edge pair join --token-file /root/pair.kvp");
    auto listened = listener->finish(false, 60s);
    EXPECT_EQ(listened.code, 0) << described(listened);
    Step(*hub, "rm /root/pair.kvp");
    const auto at = joined.out.find("Pair ID: ");
    if (at == std::string::npos) {
      ADD_FAILURE() << described(joined);
      return "";
    }
    return joined.out.substr(at + 9, joined.out.find('\n', at) - at - 9);
  }

  // The README says `words`, however its lines wrap them.
  bool Says(const std::string& words) { return oneLine(readme).find(oneLine(words)) != std::string::npos; }

  // The shipped units run under the stand-in systemctl on each machine.
  void InstallUnitStandIns() {
    for (const auto& [m, name] : {std::pair{hub.get(), "units-hub"}, std::pair{edge.get(), "units-edge"}}) {
      const fs::path units = dir.path / name;
      fs::create_directories(units);
      std::ofstream(units / "systemctl") << unitStandIn(units);
      fs::permissions(units / "systemctl", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
      auto bound = m->Run("mount --bind " + (units / "systemctl").string() + " /usr/bin/systemctl");
      ASSERT_EQ(bound.code, 0) << described(bound);
    }
  }
  // A unit's output under the stand-in so far.
  std::string UnitLog(const char* machine, const char* unit) {
    return korvane::testing::readFile(dir.path / machine / (std::string(unit) + ".log"));
  }
  // Whatever the stand-in started and a failed test left running ends with
  // the test.
  void TearDown() override {
    for (const char* name : {"units-hub", "units-edge"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir.path / name, ec)) {
        if (entry.path().extension() != ".pid") continue;
        const std::string pid = korvane::testing::readFile(entry.path());
        if (!pid.empty() && std::stoi(pid) > 1) ::kill(std::stoi(pid), SIGKILL);
      }
    }
  }

  std::unique_ptr<Child> Background(const Machine& m, const std::string& command,
                                    std::map<std::string, std::string> values = {}) {
    EXPECT_NE(readme.find(command), std::string::npos) << "the README no longer says: " << command;
    std::string line = command;
    for (const auto& [placeholder, value] : values) line = filled(line, placeholder, value);
    return m.Start(line);
  }

  std::string readme;
  korvane::testing::TempDir dir;
  std::unique_ptr<Machine> hub, edge;
};

TEST_F(ReadmeTwoMachinesTest, PairServeAndCarryAFile) {
  const std::map<std::string, std::string> ip{{"HUB-IP", kHubIP}};

  // 1. The programs, installed from the build as the README lists them.
  const auto listed = installedFilesListed(readme);
  ASSERT_FALSE(listed.empty()) << "the README no longer lists what step 1 installs";
  for (auto* m : {hub.get(), edge.get()}) {
    Step(*m, "cmake --install build/release");
    for (const auto& file : listed) {
      EXPECT_EQ(m->Run("test -f " + file).code, 0) << file << " was not installed";
    }
    EXPECT_EQ(m->Run("command -v korvane-hub && command -v korvane-edge").out,
              "/usr/local/sbin/korvane-hub\n/usr/local/sbin/korvane-edge\n");
  }
  ASSERT_FALSE(HasFailure());

  // 2. The configurations.
  Step(*hub, "mkdir -p /etc/korvane");
  Step(*hub, "cp examples/hub.toml /etc/korvane/hub.toml");
  EXPECT_EQ(Step(*hub, "korvane-hub config validate").out, "Configuration is valid.\n");
  Step(*edge, "mkdir -p /etc/korvane");
  Step(*edge, "cp examples/edge.toml /etc/korvane/edge.toml");
  Step(*edge, "sed -i 's/^address = .*/address = \"HUB-IP:443\"/' /etc/korvane/edge.toml", ip);
  EXPECT_EQ(Step(*edge, "korvane-edge config validate").out, "Configuration is valid.\n");
  ASSERT_FALSE(HasFailure());

  // 3. Pairing, with serve not running.
  const std::string pairID = PairByStep3();
  ASSERT_FALSE(pairID.empty());
  // Without the Pair ID the edge's doctor fails, as the README warns.
  auto unset = edge->Run("korvane-edge doctor");
  EXPECT_EQ(unset.code, 1) << described(unset);
  EXPECT_NE(unset.out.find("[FAIL] pair_id"), std::string::npos) << unset.out;
  Step(*edge, "sed -i 's/^pair_id = .*/pair_id = \"PAIR-ID\"/' /etc/korvane/edge.toml", {{"PAIR-ID", pairID}});
  Step(*edge, "korvane-edge doctor");
  ASSERT_FALSE(HasFailure());

  // 4. Serving, and the target behind the edge: the example map leads to
  // the edge's 127.0.0.1:8080.
  const std::string payload = korvane::testing::randomBytes(4 << 20, 42);
  std::ofstream(dir.path / "files" / "sample.bin", std::ios::binary) << payload;
  auto web = edge->Start("/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory " +
                         (dir.path / "files").string() + " 8080");
  ASSERT_TRUE(holdsWithin(30s, [&] {
    return edge->Run("curl -fsS -o /dev/null http://127.0.0.1:8080/").code == 0;
  })) << "the web server behind the edge did not start";
  // Both serving (started by `serve`), then the README's checks, a user's
  // download through the hub's map, and both stopped.
  auto bothActive = [&] {
    return holdsWithin(60s, [&] {
      return hub->Run("korvane-hub status").out.find("State: active\n") != std::string::npos &&
             edge->Run("korvane-edge status").out.find("State: active\n") != std::string::npos;
    });
  };
  const std::string fetched = (dir.path / "fetched.bin").string();
  auto fetchesThrough = [&](int port) {
    std::filesystem::remove(fetched);
    auto got = hub->Run("curl -fsS --max-time 60 -o " + fetched + " http://" + kHubIP + ":" + std::to_string(port) +
                        "/sample.bin");
    EXPECT_EQ(got.code, 0) << described(got);
    EXPECT_TRUE(korvane::testing::readFile(fetched) == payload) << "the file came through port " << port << " changed";
  };
  auto servesAndCarries = [&](std::unique_ptr<Child> hubServe, std::unique_ptr<Child> edgeServe,
                              const std::string& transport) {
    // 5. Checking.
    EXPECT_TRUE(bothActive()) << described(hub->Run("korvane-hub status")) << described(edge->Run("korvane-edge status"));
    for (const auto& [m, status, doctor] : {std::tuple{hub.get(), "korvane-hub status", "korvane-hub doctor"},
                                            std::tuple{edge.get(), "korvane-edge status", "korvane-edge doctor"}}) {
      auto shown = Step(*m, status);
      EXPECT_NE(shown.out.find("Transport: " + transport + "\n"), std::string::npos) << shown.out;
      auto checked = Step(*m, doctor);
      EXPECT_NE(checked.out.find(": healthy\n"), std::string::npos) << checked.out;
    }
    fetchesThrough(8080);
    for (auto* serving : {edgeServe.get(), hubServe.get()}) {
      serving->signal(SIGTERM);
      EXPECT_EQ(serving->finish(false, 60s).code, 0);
    }
  };
  servesAndCarries(Background(*hub, "korvane-hub serve"), Background(*edge, "korvane-edge serve"), "quic,tls");

  // The ws_inner_tls carrier, enabled on both and pinned both ways with the
  // pins that the README's commands print.
  const std::string hubPinOnEdge =
      "printf 'sha256/%s\\n' \"$(openssl x509 -in /etc/korvane/edge-credentials/carrier-ca.pem -noout -pubkey | "
      "openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64)\"";
  const std::string edgePin = Step(*edge, filled(hubPinOnEdge, "carrier-ca.pem", "carrier.pem")).out;
  const std::string hubPin = Step(*edge, hubPinOnEdge).out;
  EXPECT_EQ(hub->Run(filled(filled(hubPinOnEdge, "edge-credentials", "hub-credentials"), "carrier-ca.pem",
                            "carrier.pem")).out,
            hubPin);
  ASSERT_TRUE(hubPin.starts_with("sha256/") && hubPin.size() == 52) << hubPin;
  for (const auto& [m, file, pin] : {std::tuple{hub.get(), "hub.toml", edgePin.substr(0, 51)},
                                     std::tuple{edge.get(), "edge.toml", hubPin.substr(0, 51)}}) {
    auto edited = m->Run("sed -i 's/^ws_inner_tls = false.*/ws_inner_tls = true/; s|^peer_key_hash = .*|peer_key_hash = \"" +
                         pin + "\"|' /etc/korvane/" + file);
    ASSERT_EQ(edited.code, 0) << described(edited);
  }
  servesAndCarries(hub->Start("korvane-hub serve --transport ws_inner_tls"),
                   edge->Start("korvane-edge serve --transport ws_inner_tls"), "ws_inner_tls");
  ASSERT_FALSE(HasFailure());

  // Pairing again with the services installed, for a second map on the
  // hub's port 8081 to the same target.
  InstallUnitStandIns();
  if (HasFatalFailure()) return;
  Step(*hub, "systemctl start korvane-hub");
  Step(*edge, "systemctl start korvane-edge");
  ASSERT_TRUE(holdsWithin(60s, [&] {
    return hub->Run("korvane-hub status").out.find("State: active\n") != std::string::npos;
  })) << UnitLog("units-hub", "korvane-hub.service");
  // With the hub's service running, the pairing listener finds its port
  // taken, in the README's words.
  const std::string taken = "Error: listen temporary pair TLS endpoint: Address already in use: 0.0.0.0:443 is held "
                            "by another program, most often the hub's serve: stop it";
  EXPECT_TRUE(Says(taken.substr(0, taken.find(" is held")))) << "the README no longer quotes: " << taken;
  auto refused = hub->Run("korvane-hub pair listen --listen 0.0.0.0:443");
  EXPECT_EQ(refused.code, 1) << described(refused);
  EXPECT_EQ(refused.err, taken + " (systemctl stop korvane-hub, or Ctrl-C where korvane-hub serve runs by hand), run "
                                 "this command again, and start serve once the edge has joined\n");
  Step(*hub, "systemctl stop korvane-hub");
  Step(*edge, "systemctl stop korvane-edge");
  EXPECT_EQ(UnitLog("units-hub", "korvane-hub.service"), "");
  EXPECT_EQ(UnitLog("units-edge", "korvane-edge.service"), "");
  // A stopped serve leaves doctor healthy; status tells.
  EXPECT_TRUE(Says("with a `serve` that failed to start or was stopped it still says \"healthy\""));
  auto stoppedDoctor = Step(*hub, "korvane-hub doctor");
  EXPECT_NE(stoppedDoctor.out.find(": healthy\n"), std::string::npos) << stoppedDoctor.out;
  EXPECT_NE(Step(*hub, "korvane-hub status").out.find("State: stopped\n"), std::string::npos);
  auto added = hub->Run("printf '\\n[[forwarding.maps]]\\nname = \"web2\"\\nnetwork = \"tcp\"\\nlisten = \"0.0.0.0:8081\"\\n"
                        "target_host = \"127.0.0.1\"\\ntarget_port = 8080\\nproxy_protocol = \"\"\\n' >> /etc/korvane/hub.toml");
  ASSERT_EQ(added.code, 0) << described(added);
  // Step 3 again, then both started.
  const std::string newPairID = PairByStep3();
  ASSERT_FALSE(newPairID.empty());
  EXPECT_NE(newPairID, pairID);
  Step(*edge, "sed -i 's/^pair_id = .*/pair_id = \"PAIR-ID\"/' /etc/korvane/edge.toml", {{"PAIR-ID", newPairID}});
  Step(*hub, "systemctl start korvane-hub");
  Step(*edge, "systemctl start korvane-edge");
  ASSERT_TRUE(bothActive()) << UnitLog("units-hub", "korvane-hub.service") << UnitLog("units-edge", "korvane-edge.service");
  fetchesThrough(8081);
  Step(*edge, "systemctl stop korvane-edge");
  Step(*hub, "systemctl stop korvane-hub");
  web->signal(SIGTERM);
  web->finish(false, 30s);
}

// The README's six-four section, word for word, between two stand-in servers
// with public-looking addresses: the hub switched to full-port before
// pairing as the section asks, then every phase from the context to the
// hub's check of the Ack, both helpers' `apply` included. This kernel has no
// sit device: each server's /usr/bin/ip is a stand-in that plays the tunnel
// with a veth pair and runs everything else with the real `ip`.
class ReadmeSixFourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/python3", "/usr/bin/basenc"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    readme = korvane::testing::readFile(kSource + "/README.md");
    ASSERT_FALSE(readme.empty());
    for (const char* d : {"hub", "edge", "ip-hub", "ip-edge"}) fs::create_directories(dir.path / d);
    const fs::path tree = makeCheckout(dir.path / "tree");
    hub = std::make_unique<Machine>((dir.path / "hub").string(), tree);
    edge = std::make_unique<Machine>((dir.path / "edge").string(), tree);
    for (auto* m : {hub.get(), edge.get()}) {
      if (auto why = m->Unavailable()) GTEST_SKIP() << *why;
      // Step 1 of the README: the programs under their installed names.
      auto installed = m->Run("cmake --install build/release");
      ASSERT_EQ(installed.code, 0) << described(installed);
    }
    auto linked = hub->Run("ip link add veth-hub type veth peer name veth-edge netns " + std::to_string(edge->Pid()));
    ASSERT_EQ(linked.code, 0) << described(linked);
    for (const auto& [m, link, address, name] : {std::tuple{hub.get(), "veth-hub", kHubPublic, "ip-hub"},
                                                 std::tuple{edge.get(), "veth-edge", kEdgePublic, "ip-edge"}}) {
      auto up = m->Run(std::string("ip addr add ") + address + "/24 dev " + link + " && ip link set " + link +
                       " up && ip route add default dev " + link);
      ASSERT_EQ(up.code, 0) << described(up);
      const fs::path standIn = dir.path / name;
      fs::copy_file("/usr/bin/ip", standIn / "real-ip");
      {
        std::ofstream script(standIn / "ip");
        script << "#!/bin/sh\nd=" << standIn.string() << R"sh(
echo "$*" >> $d/ip.log
if [ "$1 $2 $3 $4 $5" = "-d -j link show dev" ] && [ -f "$d/sit-$6" ] && $d/real-ip link show dev "$6" >/dev/null 2>&1; then
  read local remote < "$d/sit-$6"
  printf '[{"ifname":"%s","link_type":"sit","linkinfo":{"info_kind":"sit","info_data":{"remote":"%s","local":"%s"}}}]\n' "$6" "$remote" "$local"
  exit 0
fi
if [ "$1 $2 $3" = "tunnel add name" ]; then
  if $d/real-ip link show dev "$4" >/dev/null 2>&1; then echo 'add tunnel "sit0" failed: File exists' >&2; exit 1; fi
  $d/real-ip link add "$4" type veth peer name "$4-p" && echo "$8 ${10}" > "$d/sit-$4"
  exit $?
fi
if [ "$1 $2 $3" = "tunnel del name" ]; then
  $d/real-ip link del "$4"; rc=$?; rm -f "$d/sit-$4"; exit $rc
fi
exec $d/real-ip "$@"
)sh";
      }
      fs::permissions(standIn / "ip", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
      auto bound = m->Run("mount --bind " + (standIn / "ip").string() + " /usr/bin/ip");
      ASSERT_EQ(bound.code, 0) << described(bound);
    }
  }

  // A command of the README, run as the section says: in a root shell after
  // `umask 077`, in the source tree.
  Result Step(const Machine& m, const std::string& command, const std::map<std::string, std::string>& values = {}) {
    EXPECT_NE(readme.find(command), std::string::npos) << "the README no longer says: " << command;
    std::string line = command;
    for (const auto& [placeholder, value] : values) line = filled(line, placeholder, value);
    auto r = m.Run("umask 077; " + line);
    EXPECT_EQ(r.code, 0) << line << "\n" << described(r);
    return r;
  }
  // The operator's copy of a file to the same path on the other server, private.
  void Carry(const Machine& from, const Machine& to, const std::string& path) {
    auto bytes = from.Run("cat " + path);
    ASSERT_EQ(bytes.code, 0) << described(bytes);
    auto carried = run("/usr/bin/nsenter",
                       {"--target", std::to_string(to.Pid()), "--mount", "--", "/bin/sh", "-c", "umask 077 && cat >" + path},
                       bytes.out);
    ASSERT_EQ(carried.code, 0) << described(carried);
  }
  std::string Calls(const char* name) { return korvane::testing::readFile(dir.path / name / "ip.log"); }

  const std::string kHubPublic = "11.0.0.1";
  const std::string kEdgePublic = "11.0.0.2";
  std::string readme;
  korvane::testing::TempDir dir;
  std::unique_ptr<Machine> hub, edge;
};

// The python3 one-liner the section gives for writing a request in its canonical form.
const std::string kFill =
    "python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); [r.update((k, v) for k, v in json.loads(a).items() "
    "if k in r) for a in sys.argv[2:]]; sys.stdout.write(json.dumps(r, separators=(\",\", \":\")))' \\\n        ";

TEST_F(ReadmeSixFourTest, FromContextToAck) {
  // The configurations, the full-port switch and the pairing of steps 2 and 3.
  const std::map<std::string, std::string> hubIP{{"HUB-IP", kHubPublic}};
  Step(*hub, "mkdir -p /etc/korvane");
  Step(*hub, "cp examples/hub.toml /etc/korvane/hub.toml");
  Step(*hub, "sed -i 's/^mode = \"explicit\"/mode = \"full_port\"/; s/^full_port_tcp_proxy = 0 /full_port_tcp_proxy = 15001 /; "
             "s/^full_port_udp_proxy = 0$/full_port_udp_proxy = 15002/' /etc/korvane/hub.toml");
  EXPECT_EQ(Step(*hub, "korvane-hub config validate").out, "Configuration is valid.\n");
  Step(*edge, "mkdir -p /etc/korvane");
  Step(*edge, "cp examples/edge.toml /etc/korvane/edge.toml");
  Step(*edge, "sed -i 's/^address = .*/address = \"HUB-IP:443\"/' /etc/korvane/edge.toml", hubIP);
  Step(*hub, "korvane-hub pair create --endpoint HUB-IP:443 --out-file /root/pair.kvp", hubIP);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(readme.find("korvane-hub pair listen --listen 0.0.0.0:443"), std::string::npos);
  auto listener = hub->Start("korvane-hub pair listen --listen 0.0.0.0:443");
  ASSERT_TRUE(listener->waitForOutput("Temporary authenticated pair listener: 0.0.0.0:443", 60s))
      << described(listener->finish());
  Carry(*hub, *edge, "/root/pair.kvp");
  auto joined = Step(*edge, "korvane-edge pair join --token-file /root/pair.kvp");
  const auto at = joined.out.find("Pair ID: ");
  ASSERT_NE(at, std::string::npos) << described(joined);
  const std::string pairID = joined.out.substr(at + 9, joined.out.find('\n', at) - at - 9);
  EXPECT_EQ(listener->finish(false, 60s).code, 0);
  Step(*edge, "sed -i 's/^pair_id = .*/pair_id = \"PAIR-ID\"/' /etc/korvane/edge.toml", {{"PAIR-ID", pairID}});
  ASSERT_FALSE(HasFailure());
  const std::map<std::string, std::string> values{{"PAIR-ID", pairID}, {"EDGE-IP", kEdgePublic}};
  // Where the hub's operator finds the Pair ID.
  auto listed = Step(*hub, "grep -Ho '\"sequence\":[0-9]*' /var/lib/korvane/hub/pairs/*/ledger.json");
  EXPECT_EQ(listed.out, "/var/lib/korvane/hub/pairs/" + pairID + "/ledger.json:\"sequence\":1\n");

  // 1. Prepare, on the hub.
  Step(*hub, "install -d -m 0700 /root/6to4 /var/lib/korvane/6to4");
  Step(*hub, "korvane-hub six-to-four context --pair-id PAIR-ID --out-file /root/6to4/context.json", values);
  Step(*hub, "korvane-sixfour-helper plan --config /etc/korvane/hub.toml --dir /var/lib/korvane/6to4/tun0-1 --context "
             "/root/6to4/context.json --instance tun0 --foreign-ipv4 EDGE-IP --ssh-port 22 > /root/6to4/hub-plan.json",
       values);
  Step(*hub, kFill + "examples/6to4-prepare-request.json \"$(cat /root/6to4/hub-plan.json)\" \"{\\\"txid\\\": \\\"$(head -c 32 "
                     "/dev/urandom | basenc --base64url | tr -d =)\\\", \\\"expires_at\\\": $(($(date +%s) + 240))}\" > "
                     "/root/6to4/prepare-request.json");
  Step(*hub, "korvane-hub six-to-four sign-prepare --pair-id PAIR-ID --claims-file /root/6to4/prepare-request.json "
             "--out-file /root/6to4/prepare.token",
       values);
  ASSERT_FALSE(HasFailure());

  // 2. Vote, on the edge.
  Step(*edge, "install -d -m 0700 /root/6to4 /var/lib/korvane/6to4");
  Carry(*hub, *edge, "/root/6to4/prepare.token");
  Step(*edge, "korvane-edge six-to-four verify-prepare --token-file /root/6to4/prepare.token --out-file /root/6to4/prepare.json");
  Step(*edge, "korvane-sixfour-helper plan --config /etc/korvane/edge.toml --dir /var/lib/korvane/6to4/tun0-1 "
              "--prepare-claims /root/6to4/prepare.json > /root/6to4/edge-plan.json");
  Step(*edge, kFill + "examples/6to4-prepared-request.json \"$(cat /root/6to4/edge-plan.json)\" \"{\\\"prepared_at\\\": "
                      "$(date +%s)}\" > /root/6to4/prepared-request.json");
  Step(*edge, "korvane-edge six-to-four sign-prepared --prepare-file /root/6to4/prepare.token --claims-file "
              "/root/6to4/prepared-request.json --out-file /root/6to4/prepared.token");
  ASSERT_FALSE(HasFailure());

  // 3. Decision, on the hub, whose helper sets up its side.
  Carry(*edge, *hub, "/root/6to4/prepared.token");
  Step(*hub, "korvane-hub six-to-four verify-prepared --pair-id PAIR-ID --prepare-file /root/6to4/prepare.token "
             "--token-file /root/6to4/prepared.token --out-file /root/6to4/prepared.json",
       values);
  // The abort request the section gives instead, then the commit one that step 3 writes.
  Step(*hub, kFill + "examples/6to4-decision-request.json \"{\\\"decision\\\": \\\"abort\\\", \\\"reason_code\\\": "
                     "\\\"operator_abort\\\", \\\"decided_at\\\": $(date +%s)}\" > /root/6to4/decision-request.json");
  const std::string abortRequest = hub->Run("cat /root/6to4/decision-request.json").out;
  EXPECT_TRUE(abortRequest.starts_with("{\"v\":1,\"decision\":\"abort\",\"reason_code\":\"operator_abort\",\"decided_at\":"))
      << abortRequest;
  Step(*hub, kFill + "examples/6to4-decision-request.json \"{\\\"decided_at\\\": $(date +%s)}\" > /root/6to4/decision-request.json");
  Step(*hub, "korvane-hub six-to-four sign-decision --pair-id PAIR-ID --prepare-file /root/6to4/prepare.token "
             "--prepared-file /root/6to4/prepared.token --claims-file /root/6to4/decision-request.json --out-file "
             "/root/6to4/decision.token",
       values);
  auto hubApplied = Step(*hub, "korvane-sixfour-helper apply --config /etc/korvane/hub.toml --dir "
                               "/var/lib/korvane/6to4/tun0-1 --decision-file /root/6to4/decision.token --prepare-file "
                               "/root/6to4/prepare.token");
  EXPECT_NE(hubApplied.out.find("\"outcome\":\"commit_active\""), std::string::npos) << hubApplied.out;
  EXPECT_NE(Calls("ip-hub").find("tunnel add name tun0 mode sit local 11.0.0.1 remote 11.0.0.2 ttl 255\n"), std::string::npos)
      << Calls("ip-hub");
  ASSERT_FALSE(HasFailure());

  // 4. Ack, on the edge, and the hub's check of it.
  Carry(*hub, *edge, "/root/6to4/decision.token");
  Step(*edge, "korvane-edge six-to-four verify-decision --prepare-file /root/6to4/prepare.token --prepared-file "
              "/root/6to4/prepared.token --token-file /root/6to4/decision.token --out-file /root/6to4/decision.json");
  auto edgeApplied = Step(*edge, "korvane-sixfour-helper apply --config /etc/korvane/edge.toml --dir "
                                 "/var/lib/korvane/6to4/tun0-1 --decision-file /root/6to4/decision.token --prepare-file "
                                 "/root/6to4/prepare.token");
  EXPECT_NE(edgeApplied.out.find("\"outcome\":\"commit_active\""), std::string::npos) << edgeApplied.out;
  EXPECT_NE(Calls("ip-edge").find("-6 route add 2002:b00:1::/48 dev tun0\n"), std::string::npos) << Calls("ip-edge");
  auto address = edge->Run("ip -6 addr show dev tun0 scope global");
  EXPECT_NE(address.out.find("inet6 2002:b00:2::1/16"), std::string::npos) << described(address);
  Step(*edge, "korvane-edge six-to-four sign-ack --prepare-file /root/6to4/prepare.token --prepared-file "
              "/root/6to4/prepared.token --decision-file /root/6to4/decision.token --final-receipt-file "
              "/var/lib/korvane/6to4/tun0-1/final-receipt.json --out-file /root/6to4/ack.token");
  Carry(*edge, *hub, "/root/6to4/ack.token");
  Step(*hub, "korvane-hub six-to-four verify-ack --pair-id PAIR-ID --prepare-file /root/6to4/prepare.token --prepared-file "
             "/root/6to4/prepared.token --decision-file /root/6to4/decision.token --token-file /root/6to4/ack.token "
             "--out-file /root/6to4/ack.json",
       values);
  EXPECT_NE(hub->Run("cat /root/6to4/ack.json").out.find("\"outcome\":\"commit_active\""), std::string::npos);
}

}  // namespace
