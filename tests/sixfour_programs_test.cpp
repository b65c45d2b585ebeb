// The six-four transaction between the two programs as processes, each with
// its own state directory: the edge paired for real (korvane-edge pair join
// against the hub's pairing exchange, which records the pair in the hub's
// state directory as the hub's issue step does), every phase file carried as
// a byte copy into the other side's private inbox, the hashes of each side
// from the real korvane-sixfour-helper, and the edge's final receipt from the
// helper carrying out the Decision against a recording stand-in for `ip`
// (this kernel has no sit device). Each program runs in a network
// namespace of its own whose loopback holds a public-looking address with a
// default route through it, so that both find a routed public IPv4.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/common/pair_policy.hpp"
#include "internal/app/edge/pairing_hub_for_test.hpp"
#include "internal/config/config.hpp"
#include "internal/sixfour/builders.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/receipt.hpp"
#include "tests/programs_for_test.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::edge::testing::readFile;
using app::edge::testing::writeFile;

using tests::kEdge;
using tests::kHub;
const std::string kHelper = KORVANE_SIXFOUR_HELPER_BIN;
constexpr std::string_view kHubIP = "11.0.0.1";
constexpr std::string_view kEdgeIP = "12.0.0.1";

constexpr std::string_view kHubForwarding =
    "[forwarding]\nmode = \"full_port\"\nprotected_tcp_ports = [22, 443]\nprotected_udp_ports = [53]\n"
    "full_port_tcp_proxy = 15001\nfull_port_udp_proxy = 15002\n";

using Ran = tests::Result;
using tests::run;

// A generous bound for a program in a namespace of its own: creating one
// waits on the kernel, which other tests keep busy with theirs.
constexpr auto kNamespaceLimit = std::chrono::minutes(2);

// The program in a fresh network namespace whose only route leaves through
// `ip` on its loopback.
Ran inNamespace(std::string_view ip, const std::string& bin, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "--net", "--", "/bin/sh", "-c",
      fmt::format("ip link set lo up && ip addr add {0}/32 dev lo && ip route add default dev lo src {0} && exec \"$@\"", ip),
      "sh", bin};
  argv.insert(argv.end(), args.begin(), args.end());
  return run("/usr/bin/unshare", argv, "", {}, kNamespaceLimit);
}

// A network namespace like inNamespace's, held open for a whole test by a
// sleeping child; programs join it instead of each making one, which keeps
// hundreds of runs cheap.
class HeldNamespace {
 public:
  explicit HeldNamespace(std::string_view ip)
      : holder_("/usr/bin/unshare",
                {"--net", "--", "/bin/sh", "-c",
                 fmt::format("ip link set lo up && ip addr add {0}/32 dev lo && ip route add default dev lo src {0} && "
                             "echo ready && exec sleep 3600",
                             ip)}) {}
  bool Ready() { return holder_.waitForOutput("ready\n", kNamespaceLimit); }
  Ran Run(const std::string& bin, std::vector<std::string> args) {
    args.insert(args.begin(), {"--net=/proc/" + std::to_string(holder_.pid()) + "/ns/net", "--", bin});
    return run("/usr/bin/nsenter", args, "", {}, kNamespaceLimit);
  }

 private:
  tests::Child holder_;
};

// The artifacts of a state directory, sorted.
std::vector<std::string> artifacts(const std::string& stateDir) {
  std::vector<std::string> out;
  if (!fs::exists(stateDir)) return out;
  for (const auto& e : fs::directory_iterator(stateDir)) {
    if (e.path().extension() == ".artifact") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The temporary files of interrupted writes in a state directory.
std::vector<std::string> temporaries(const std::string& stateDir) {
  std::vector<std::string> out;
  if (!fs::exists(stateDir)) return out;
  for (const auto& e : fs::directory_iterator(stateDir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".korvane-state-") || (name.starts_with(".") && name.ends_with(".tmp"))) out.push_back(name);
  }
  return out;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SixFourProgramsTest : public app::edge::testing::EdgePairFixture {
 protected:
  void SetUp() override {
    EdgePairFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each program runs in a network namespace of its own";
    auto probe = run("/usr/bin/unshare", {"--net", "--", "/bin/true"}, "", {}, kNamespaceLimit);
    ASSERT_NE(probe.code, 128 + SIGKILL) << "a new network namespace took longer than the limit";
    if (probe.code != 0) GTEST_SKIP() << "network namespaces are unavailable: " << probe.err;

    hubConfig_ = writeHubConfig();
    auto cfg = config::Decode(readFile(hubConfig_));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto policy = app::common::PairForwardingPolicy(cfg->Forwarding);
    ASSERT_TRUE(policy);
    edgeConfig_ = writeConfig({});
    auto bundle = registered(*policy, {"full_port", "tcp_forward", "udp_forward"});
    auto joined = run(kEdge, {"pair", "join", "--config", edgeConfig_, "--token-file", bundleFile(bundle), "--json"});
    ASSERT_EQ(joined.code, 0) << joined.err;
    pairID_ = nlohmann::json::parse(joined.out)["pair_id"];

    for (auto* d : {&hubIn_, &edgeIn_, &hubOut_, &edgeOut_, &helperDir_}) {
      static int n = 0;
      *d = dir_ + "/box" + std::to_string(++n);
      ASSERT_EQ(::mkdir(d->c_str(), 0700), 0);
    }
  }

  std::string writeHubConfig() {
    const std::string text = fmt::format(
        "schema_version = 1\n[node]\nrole = \"iran\"\nname = \"hub-main\"\nstate_dir = \"{0}/state\"\n"
        "credentials_dir = \"{0}\"\nnode_key_file = \"{0}/node.key\"\n"
        "[transport]\nmode = \"forward\"\nprofile = \"manual\"\nsession_pool = 2\nmax_streams = 256\n"
        "max_frame_bytes = 65536\nqueue_bytes = 67108864\n"
        "[[transport.endpoints]]\nname = \"main\"\naddress = \"{1}\"\nserver_name = \"{2}\"\n"
        "[transport.tls]\nmin_version = \"1.3\"\ncertificate_file = \"{0}/carrier.pem\"\nprivate_key_file = \"{0}/node.key\"\n"
        "ca_file = \"{0}/carrier.pem\"\n"
        "[transport.reconnect]\ninitial_backoff = \"1s\"\nmax_backoff = \"30s\"\n"
        "[health]\ninterval = \"5s\"\nfailure_threshold = 3\nrecovery_threshold = 2\nprobe_rounds = 3\nmax_probe_bytes = 65536\n"
        "[network]\nmss_clamp = \"auto\"\n{3}",
        hubDir_, endpoint_, pairing::testing::kTestCarrierName, kHubForwarding);
    const std::string path = dir_ + "/hub.toml";
    writeFile(path, text, 0644);
    return path;
  }

  Ran Hub(std::vector<std::string> args) {
    args.insert(args.begin(), "six-to-four");
    args.insert(args.end(), {"--config", hubConfig_});
    return Program(kHubIP, hubNs_.get(), kHub, std::move(args));
  }
  Ran Edge(std::vector<std::string> args) {
    args.insert(args.begin(), "six-to-four");
    args.insert(args.end(), {"--config", edgeConfig_});
    return Program(kEdgeIP, edgeNs_.get(), kEdge, std::move(args));
  }
  // The program in its side's held namespace when there is one, under
  // strace when a kill is to be injected.
  Ran Program(std::string_view ip, HeldNamespace* ns, std::string bin, std::vector<std::string> args) {
    if (!inject_.empty()) {
      args.insert(args.begin(), bin);
      args.insert(args.begin(), inject_.begin(), inject_.end());
      bin = "/usr/bin/strace";
    }
    return ns != nullptr ? ns->Run(bin, std::move(args)) : inNamespace(ip, bin, std::move(args));
  }
  // Both programs run in namespaces held for the rest of the test.
  void HoldNamespaces() {
    hubNs_ = std::make_unique<HeldNamespace>(kHubIP);
    edgeNs_ = std::make_unique<HeldNamespace>(kEdgeIP);
    ASSERT_TRUE(hubNs_->Ready());
    ASSERT_TRUE(edgeNs_->Ready());
  }

  // One phase of a transaction: `inputs` makes what the operator would
  // carry in for one attempt, `run` runs the phase with them (again after
  // a crash, with the same inputs).
  struct Step {
    std::string name;
    std::function<void()> inputs;
    std::function<Ran()> run;
  };

  // The phases of a COMMIT after a vote, with both recovery decisions; the
  // edge's helper carries out the Decision before the edge acks it.
  static constexpr std::size_t kEdgeVerifiesDecision = 5;
  std::vector<Step> CommitSteps(const std::string& txid) {
    const std::string tag = txid.substr(0, 6);
    auto fresh = [this, tag](std::string_view what) { return fmt::format("{}.{}.{}", tag, what, ++inputs_); };
    const std::string prepareOut = hubOut_ + "/" + tag + ".prepare";
    const std::string prepareAtEdge = edgeIn_ + "/" + tag + ".prepare";
    const std::string prepareAtHub = hubIn_ + "/" + tag + ".own-prepare";
    const std::string prepareClaims = edgeOut_ + "/" + tag + ".prepare.json";
    const std::string yesOut = edgeOut_ + "/" + tag + ".yes";
    const std::string yesAtHub = hubIn_ + "/" + tag + ".yes";
    const std::string yesAtEdge = edgeIn_ + "/" + tag + ".own-yes";
    const std::string decisionOut = hubOut_ + "/" + tag + ".decision";
    const std::string decisionAtEdge = DecisionAtEdge(tag);
    const std::string decisionAtHub = hubIn_ + "/" + tag + ".own-decision";
    const std::string decisionClaims = edgeOut_ + "/" + tag + ".decision.json";
    const std::string ackOut = edgeOut_ + "/" + tag + ".ack";
    const std::string receipt = EdgePlanDir(tag) + "/final-receipt.json";
    auto in = std::make_shared<std::string>();  // the current attempt's request
    StandInIP();
    return {
        {"hub sign-prepare", [=, this] { *in = PrepareRequest(txid, nowSeconds() + 240); },
         [=, this] {
           return Hub({"sign-prepare", "--pair-id", pairID_, "--claims-file", *in, "--out-file", prepareOut});
         }},
        {"edge verify-prepare", [=, this] { Carry(prepareOut, edgeIn_, fs::path(prepareAtEdge).filename().string()); },
         [=, this] { return Edge({"verify-prepare", "--token-file", prepareAtEdge, "--out-file", prepareClaims}); }},
        {"edge sign-prepared", [=, this] { *in = PreparedRequest(tag, prepareClaims, nowSeconds()); },
         [=, this] {
           return Edge({"sign-prepared", "--prepare-file", prepareAtEdge, "--claims-file", *in, "--out-file", yesOut});
         }},
        {"hub verify-prepared",
         [=, this] {
           Carry(yesOut, hubIn_, fs::path(yesAtHub).filename().string());
           Carry(prepareOut, hubIn_, fs::path(prepareAtHub).filename().string());
         },
         [=, this] {
           return Hub({"verify-prepared", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--token-file", yesAtHub,
                       "--out-file", hubOut_ + "/" + tag + ".yes.json"});
         }},
        {"hub sign-decision", [=, this] { *in = DecisionRequest(fresh("commit"), "commit", nowSeconds()); },
         [=, this] {
           return Hub({"sign-decision", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--prepared-file",
                       yesAtHub, "--claims-file", *in, "--out-file", decisionOut});
         }},
        {"edge verify-decision",
         [=, this] {
           Carry(decisionOut, edgeIn_, fs::path(decisionAtEdge).filename().string());
           Carry(yesOut, edgeIn_, fs::path(yesAtEdge).filename().string());
         },
         [=, this] {
           return Edge({"verify-decision", "--prepare-file", prepareAtEdge, "--prepared-file", yesAtEdge,
                        "--token-file", decisionAtEdge, "--out-file", decisionClaims});
         }},
        {"edge sign-ack",
         [=, this] {
           // The edge's helper carries out the Decision once; a later apply
           // would only write the same receipt again.
           if (fs::exists(receipt)) return;
           Ran applied = WithStandIn(ApplyText(edgeConfig_, EdgePlanDir(tag), decisionAtEdge));
           EXPECT_EQ(applied.code, 0) << applied.err;
         },
         [=, this] {
           return Edge({"sign-ack", "--prepare-file", prepareAtEdge, "--decision-file", decisionAtEdge,
                        "--final-receipt-file", receipt, "--out-file", ackOut});
         }},
        {"hub verify-ack",
         [=, this] {
           Carry(ackOut, hubIn_, tag + ".ack");
           Carry(decisionOut, hubIn_, fs::path(decisionAtHub).filename().string());
         },
         [=, this] {
           return Hub({"verify-ack", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--decision-file",
                       decisionAtHub, "--token-file", hubIn_ + "/" + tag + ".ack", "--out-file",
                       hubOut_ + "/" + tag + ".ack.json"});
         }},
        {"hub recovery-decision", [] {}, [=, this] { return Hub({"recovery-decision", "--txid", txid}); }},
        {"edge recovery-decision", [] {}, [=, this] { return Edge({"recovery-decision", "--txid", txid}); }},
    };
  }

  // Kills the step at its k-th call of each of `syscalls` for k = 1, 2, ...
  // until it runs to its end, each time from the state it started in, with
  // fresh inputs; after each kill the step run again with the same inputs
  // must finish, and no temporary file may be left in either state
  // directory. Returns the number of points killed at, per system call; the
  // step's last run to its end stays.
  std::map<std::string, int> KillAtEveryCall(const Step& step, const std::vector<std::string>& syscalls) {
    const std::vector<std::string> kept = {hubStateDir_, state_, hubOut_, edgeOut_};
    for (const auto& d : kept) EXPECT_EQ(run("/bin/cp", {"-a", d, d + ".kept"}).code, 0) << d;
    auto restore = [&] {
      for (const auto& d : kept) {
        fs::remove_all(d);
        EXPECT_EQ(run("/bin/cp", {"-a", d + ".kept", d}).code, 0) << d;
      }
    };
    std::map<std::string, int> points;
    for (std::size_t n = 0; n < syscalls.size() && !HasFailure(); ++n) {
      const std::string& syscall = syscalls[n];
      for (int k = 1; k < 200; ++k) {
        SCOPED_TRACE(fmt::format("{} killed at {} {}", step.name, syscall, k));
        step.inputs();
        // The leak checker cannot run under a tracer.
        inject_ = {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + syscall,
                   "-e", fmt::format("inject={}:signal=KILL:when={}", syscall, k), "--"};
        Ran killed = step.run();
        inject_.clear();
        if (killed.code == 0) {
          points[syscall] = k - 1;
          if (n + 1 < syscalls.size()) restore();
          break;
        }
        EXPECT_EQ(killed.code, 128 + SIGKILL) << killed.err;
        Ran again = step.run();
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(temporaries(hubStateDir_), std::vector<std::string>{});
        EXPECT_EQ(temporaries(state_), std::vector<std::string>{});
        restore();
        if (HasFailure()) break;
      }
    }
    for (const auto& d : kept) fs::remove_all(d + ".kept");
    return points;
  }

  // A phase that must succeed, run twice: the second run finds everything
  // durable and its output file in place, and prints the same.
  Ran Twice(const std::function<Ran()>& phase, const std::string& outFile = "") {
    Ran first = phase();
    EXPECT_EQ(first.code, 0) << first.err;
    const std::string written = outFile.empty() ? "" : readFile(outFile);
    Ran second = phase();
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    if (!outFile.empty()) {
      EXPECT_EQ(readFile(outFile), written);
    }
    return first;
  }

  // The operator's copy of a file into a private inbox.
  std::string Carry(const std::string& from, const std::string& inbox, const std::string& name = "") {
    const std::string to = inbox + "/" + (name.empty() ? fs::path(from).filename().string() : name);
    writeFile(to, readFile(from), 0600);
    return to;
  }

  Ran Helper(std::vector<std::string> args) {
    auto r = run(kHelper, std::move(args));
    EXPECT_EQ(r.code, 0) << r.err;
    return r;
  }

  // An operator's request file, in its one canonical form, in an inbox.
  template <typename Request>
  std::string WriteRequest(const std::string& path, const Request& request) {
    auto bytes = sixfour::Canonical(request);
    EXPECT_TRUE(bytes) << bytes.error().Message();
    writeFile(path, bytes ? *bytes : "", 0600);
    return path;
  }

  // The hub helper's plan from the hub's context, and the Prepare request
  // that carries its hashes and the tunnel spec's exclusions.
  std::string PrepareRequest(const std::string& txid, std::int64_t expiresAt) {
    const std::string context = hubOut_ + "/context.json";
    if (!fs::exists(context)) {
      auto c = Hub({"context", "--out-file", context});
      EXPECT_EQ(c.code, 0) << c.err;
    }
    const std::string dir = HubPlanDir(txid);
    auto planned = nlohmann::json::parse(Helper({"plan", "--config", hubConfig_, "--dir", dir, "--context", context,
                                                 "--instance", "tun0", "--foreign-ipv4", std::string(kEdgeIP),
                                                 "--ssh-port", "22"}).out);
    auto spec = nlohmann::json::parse(readFile(dir + "/plan.json"))["tunnel_spec"];
    sixfour::PrepareRequest r;
    r.V = 1;
    r.TXID = txid;
    r.Instance = spec["instance"];
    r.ForeignIPv4 = spec["foreign_ipv4"];
    r.ProtectedTCP = spec["protected_tcp"].get<std::vector<std::uint16_t>>();
    r.ProtectedUDP = spec["protected_udp"].get<std::vector<std::uint16_t>>();
    r.SSHPort = spec["ssh_port"];
    r.IranConfigSHA256 = planned["iran_config_sha256"];
    r.IranPlanSHA256 = planned["iran_plan_sha256"];
    r.IranPendingReceiptSHA256 = planned["iran_pending_receipt_sha256"];
    r.ExpiresAt = expiresAt;
    EXPECT_EQ(r.IranPlanSHA256, base::Sha256Hex(readFile(dir + "/plan.json")));
    EXPECT_EQ(r.IranPendingReceiptSHA256, base::Sha256Hex(readFile(dir + "/pending-receipt.json")));
    return WriteRequest(hubIn_ + "/" + txid.substr(0, 6) + ".prepare-request", r);
  }
  std::string DecisionRequest(const std::string& name, std::string_view decision, std::int64_t decidedAt) {
    sixfour::DecisionRequest r;
    r.V = 1;
    r.Decision = std::string(decision);
    r.ReasonCode = "operator_ok";
    r.DecidedAt = decidedAt;
    return WriteRequest(hubIn_ + "/" + name, r);
  }
  // The edge helper's plan from the edge's verified Prepare claims, and the
  // request for the vote with its three hashes.
  std::string PreparedRequest(const std::string& tag, const std::string& prepareClaims, std::int64_t preparedAt) {
    const std::string dir = EdgePlanDir(tag);
    auto planned = nlohmann::json::parse(
        Helper({"plan", "--config", edgeConfig_, "--dir", dir, "--prepare-claims", prepareClaims}).out);
    sixfour::PreparedYesRequest r;
    r.V = 1;
    r.ForeignConfigSHA256 = planned["foreign_config_sha256"];
    r.ForeignPlanSHA256 = planned["foreign_plan_sha256"];
    r.ForeignPendingReceiptSHA256 = planned["foreign_pending_receipt_sha256"];
    r.PreparedAt = preparedAt;
    EXPECT_EQ(r.ForeignConfigSHA256, base::Sha256Hex(readFile(edgeConfig_)));
    EXPECT_EQ(r.ForeignPlanSHA256, base::Sha256Hex(readFile(dir + "/plan.json")));
    return WriteRequest(edgeIn_ + "/" + tag + ".prepared-request", r);
  }
  std::string HubPlanDir(const std::string& txid) const { return helperDir_ + "/" + txid.substr(0, 6) + "-hub"; }
  std::string EdgePlanDir(const std::string& tag) const { return helperDir_ + "/" + tag + "-edge"; }
  std::string DecisionAtEdge(const std::string& tag) const { return edgeIn_ + "/" + tag + ".decision"; }

  // A stand-in for `ip`, bound over the trusted path inside a mount
  // namespace: it records every argument vector in ip.log, answers as the
  // real tool does (the sit tunnel played by a veth pair, since this kernel
  // has no sit device; everything else run by a copy of the real `ip`), and
  // on request kills its caller before or after the Nth call, or fails it.
  // Lookups of a device (`-d -j link show dev NAME`) go to lookup.log and
  // are not counted; a tunnel it made is described as a sit device.
  void StandInIP() {
    if (!ipDir_.empty()) return;
    ipDir_ = dir_ + "/ip";
    ASSERT_EQ(::mkdir(ipDir_.c_str(), 0700), 0);
    fs::copy_file("/usr/bin/ip", ipDir_ + "/real-ip");
    writeFile(ipDir_ + "/ip", fmt::format(R"sh(#!/bin/sh
d={0}
if [ "$1 $2 $3 $4 $5" = "-d -j link show dev" ]; then
  echo "$*" >> $d/lookup.log
  if [ -f "$d/sit-$6" ] && $d/real-ip link show dev "$6" >/dev/null 2>&1; then
    read local remote < "$d/sit-$6"
    printf '[{{"ifname":"%s","link_type":"sit","linkinfo":{{"info_kind":"sit","info_data":{{"proto":"ip6ip","remote":"%s","local":"%s","ttl":255}}}}}}]\n' "$6" "$remote" "$local"
    exit 0
  fi
  exec $d/real-ip "$@"
fi
n=$(($(cat $d/ip.count 2>/dev/null || echo 0) + 1))
echo $n > $d/ip.count
echo "$*" >> $d/ip.log
[ "$n" = "$(cat $d/kill-before 2>/dev/null)" ] && kill -9 $PPID && exit 1
if [ "$n" = "$(cat $d/fail-at 2>/dev/null)" ]; then
  echo "RTNETLINK answers: Network is unreachable" >&2
  rc=2
elif [ "$1 $2 $3" = "tunnel add name" ]; then
  if $d/real-ip link show "$4" >/dev/null 2>&1; then echo "add tunnel \"sit0\" failed: File exists" >&2; rc=1
  else $d/real-ip link add "$4" type veth peer name "$4-p" && echo "$8 ${{10}}" > "$d/sit-$4"; rc=$?; fi
elif [ "$1 $2 $3" = "tunnel del name" ]; then
  if $d/real-ip link show "$4" >/dev/null 2>&1; then $d/real-ip link del "$4"; rc=$?; rm -f "$d/sit-$4"
  else echo "delete tunnel \"$4\" failed: No such device" >&2; rc=1; fi
else
  $d/real-ip "$@"; rc=$?
fi
[ "$n" = "$(cat $d/kill-after 2>/dev/null)" ] && kill -9 $PPID
exit $rc
)sh", ipDir_), 0755);
  }
  // The shell text `commands` in a fresh mount and network namespace whose
  // /usr/bin/ip is the stand-in, with a clean record; `real-ip` names the
  // copy of the real tool there. Control files name kill or failure points.
  Ran WithStandIn(const std::string& commands, const std::map<std::string, int>& control = {}) {
    for (const auto& e : fs::directory_iterator(ipDir_)) {
      const std::string name = e.path().filename().string();
      if (name != "ip" && name != "real-ip") fs::remove(e.path());
    }
    for (const auto& [name, n] : control) writeFile(ipDir_ + "/" + name, std::to_string(n) + "\n", 0600);
    const std::string script = fmt::format(
        "mount --bind {0}/ip /usr/bin/ip && {0}/real-ip link set lo up && real_ip={0}/real-ip && {1}", ipDir_, commands);
    return run("/usr/bin/unshare", {"-m", "-n", "--propagation", "private", "--", "/bin/sh", "-c", script}, "", {},
               kNamespaceLimit);
  }
  std::vector<std::string> IPCalls() const {
    std::vector<std::string> out;
    if (!fs::exists(ipDir_ + "/ip.log")) return out;
    std::stringstream lines(readFile(ipDir_ + "/ip.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> Lookups() const {
    std::vector<std::string> out;
    if (!fs::exists(ipDir_ + "/lookup.log")) return out;
    std::stringstream lines(readFile(ipDir_ + "/lookup.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  std::string ApplyText(const std::string& config, const std::string& dir, const std::string& decision,
                        const std::string& prepare = "") const {
    return fmt::format("{} apply --config {} --dir {} --decision-file {}{}", kHelper, config, dir, decision,
                       prepare.empty() ? "" : " --prepare-file " + prepare);
  }
  // A copy of a plan directory (the same plan and pending receipt, so the
  // same hashes) with a journal of its own.
  std::string CopyPlan(const std::string& from, const std::string& to) {
    EXPECT_EQ(::mkdir(to.c_str(), 0700), 0);
    for (const char* f : {"plan.json", "pending-receipt.json"}) writeFile(to + "/" + f, readFile(from + "/" + f), 0600);
    return to;
  }
  // The plan's `ip` argument vectors, each as the stand-in records it.
  std::vector<std::string> PlanCalls(const std::string& dir, const char* which) {
    std::vector<std::string> out;
    const auto plan = nlohmann::json::parse(readFile(dir + "/plan.json"));
    for (const auto& step : plan["steps"]) {
      std::string line;
      for (const auto& a : step[which]) line += (line.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  // One phase run once, with fresh inputs, as the operator would run it.
  void RunStep(const Step& step) {
    SCOPED_TRACE(step.name);
    step.inputs();
    Ran r = step.run();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // A COMMIT's phases up to the edge's verified Decision; returns that
  // Decision as carried into the edge's inbox.
  std::string DecideCommit(const std::string& txid) {
    const auto steps = CommitSteps(txid);
    for (std::size_t i = 0; i <= kEdgeVerifiesDecision; ++i) RunStep(steps[i]);
    return DecisionAtEdge(txid.substr(0, 6));
  }

  std::string hubState() const { return hubStateDir_; }

  std::string hubConfig_, edgeConfig_, pairID_;
  std::string hubIn_, edgeIn_, hubOut_, edgeOut_, helperDir_, ipDir_;
  std::unique_ptr<HeldNamespace> hubNs_, edgeNs_;
  std::vector<std::string> inject_;  // strace's options, when a kill is to be injected
  int inputs_ = 0;
};

std::string txidOf(char fill) { return base::EncodeBase64URL(base::Bytes(32, static_cast<std::uint8_t>(fill))); }

TEST_F(SixFourProgramsTest, CommitFromContextsToRecovery) {
  const std::string txid = txidOf('C');
  const std::string tag = txid.substr(0, 6);

  // Both contexts: the pair and each side's routed public address.
  auto hubContext = Twice([&] { return Hub({"context", "--out-file", hubOut_ + "/context.json"}); }, hubOut_ + "/context.json");
  EXPECT_EQ(hubContext.out, "Verified 6to4 context claims stored privately: " + hubOut_ + "/context.json\n");
  auto hubView = nlohmann::json::parse(readFile(hubOut_ + "/context.json"));
  EXPECT_EQ(hubView["role"], "iran");
  EXPECT_EQ(hubView["public_ipv4"], std::string(kHubIP));
  auto edgeContext = Twice([&] { return Edge({"context"}); });
  auto edgeView = nlohmann::json::parse(edgeContext.out);
  EXPECT_EQ(edgeView["role"], "foreign");
  EXPECT_EQ(edgeView["public_ipv4"], std::string(kEdgeIP));
  EXPECT_EQ(edgeView["pair_binding_sha256"], hubView["pair_binding_sha256"]);
  EXPECT_EQ(edgeView["pair_binding"]["pair_id"], pairID_);

  // Prepare on the hub.
  const std::string request = PrepareRequest(txid, nowSeconds() + 240);
  const std::string prepareOut = hubOut_ + "/prepare.token";
  auto prepared = Twice([&] {
    return Hub({"sign-prepare", "--pair-id", pairID_, "--claims-file", request, "--out-file", prepareOut, "--json"});
  }, prepareOut);
  auto preparedView = nlohmann::json::parse(prepared.out);
  EXPECT_EQ(preparedView["kind"], "prepare");
  EXPECT_EQ(preparedView["token_sha256"], base::Sha256Hex(readFile(prepareOut)));

  // The edge verifies it; a flipped byte fails and leaves nothing durable,
  // and so does a copy with a second hard link.
  const std::string prepareAtEdge = Carry(prepareOut, edgeIn_);
  std::string flipped = readFile(prepareAtEdge);
  flipped[flipped.size() / 2] ^= 0x01;
  writeFile(edgeIn_ + "/flipped.token", flipped, 0600);
  auto bad = Edge({"verify-prepare", "--token-file", edgeIn_ + "/flipped.token", "--out-file", edgeOut_ + "/bad.json"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: ") && bad.err.find("6to4") != std::string::npos) << bad.err;
  EXPECT_TRUE(artifacts(state_).empty());
  EXPECT_FALSE(fs::exists(edgeOut_ + "/bad.json"));
  ASSERT_EQ(::link(prepareAtEdge.c_str(), (edgeIn_ + "/second-link").c_str()), 0);
  auto linked = Edge({"verify-prepare", "--token-file", prepareAtEdge, "--out-file", edgeOut_ + "/linked.json"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(linked.err, "Error: app: private input must have exactly one hard link\n");
  EXPECT_TRUE(artifacts(state_).empty());
  ASSERT_EQ(::unlink((edgeIn_ + "/second-link").c_str()), 0);

  const std::string prepareClaims = edgeOut_ + "/prepare.json";
  Twice([&] { return Edge({"verify-prepare", "--token-file", prepareAtEdge, "--out-file", prepareClaims}); }, prepareClaims);

  // The vote.
  // The vote's time is taken when it is made: each program run in a new
  // namespace can take many seconds on a loaded machine, and a vote must not
  // predate its Prepare by more than the clock skew allowed.
  const std::string votedRequest = PreparedRequest(tag, prepareClaims, nowSeconds());
  const std::string yesOut = edgeOut_ + "/yes.token";
  Twice([&] {
    return Edge({"sign-prepared", "--prepare-file", prepareAtEdge, "--claims-file", votedRequest, "--out-file", yesOut});
  }, yesOut);
  const std::string yesAtHub = Carry(yesOut, hubIn_);
  Twice([&] {
    return Hub({"verify-prepared", "--pair-id", pairID_, "--prepare-file", Carry(prepareOut, hubIn_, "own-prepare.token"),
                "--token-file", yesAtHub, "--out-file", hubOut_ + "/yes.json"});
  }, hubOut_ + "/yes.json");

  // The COMMIT; a different second Decision conflicts with it.
  const std::string prepareAtHub = Carry(prepareOut, hubIn_, "prepare.token");
  const std::string decisionOut = hubOut_ + "/decision.token";
  const std::string commitRequest = DecisionRequest("commit.json", "commit", nowSeconds());
  Twice([&] {
    return Hub({"sign-decision", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--prepared-file", yesAtHub,
                "--claims-file", commitRequest, "--out-file", decisionOut});
  }, decisionOut);
  auto second = Hub({"sign-decision", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--claims-file",
                     DecisionRequest("abort.json", "abort", nowSeconds()), "--out-file", hubOut_ + "/second.token"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Error: hub app: Decision request conflicts with the durable decision\n");
  EXPECT_FALSE(fs::exists(hubOut_ + "/second.token"));

  // The edge verifies the Decision, its helper reports, and the edge acks.
  const std::string decisionAtEdge = Carry(decisionOut, edgeIn_);
  const std::string yesAtEdge = Carry(yesOut, edgeIn_, "own-yes.token");
  const std::string decisionClaims = edgeOut_ + "/decision.json";
  Twice([&] {
    return Edge({"verify-decision", "--prepare-file", prepareAtEdge, "--prepared-file", yesAtEdge, "--token-file",
                 decisionAtEdge, "--out-file", decisionClaims});
  }, decisionClaims);
  // The edge's helper carries out the COMMIT: exactly the plan's `ip` steps,
  // the tunnel's 6to4 address and the route to the hub's /48 in place, and
  // the receipt the edge acks. A plan changed after its hash was taken is
  // refused before any `ip` call, and no receipt is written for it.
  StandInIP();
  const std::string edgePlan = EdgePlanDir(tag);
  const std::string planText = readFile(edgePlan + "/plan.json");
  const auto actBy = nlohmann::json::parse(planText)["act_by"].get<std::int64_t>();
  struct Tamper {
    std::string what, from, to;
  };
  for (const auto& t : {Tamper{"a step", "\"remote\",\"11.0.0.1\"", "\"remote\",\"11.0.0.9\""},
                        Tamper{"the deadline", fmt::format("\"act_by\":{}", actBy), fmt::format("\"act_by\":{}", actBy + 60)}}) {
    SCOPED_TRACE(t.what);
    const std::string copy = CopyPlan(edgePlan, helperDir_ + "/tampered-" + std::to_string(t.what.size()));
    std::string changed = planText;
    ASSERT_NE(changed.find(t.from), std::string::npos);
    changed.replace(changed.find(t.from), t.from.size(), t.to);
    writeFile(copy + "/plan.json", changed, 0600);
    auto refused = WithStandIn(ApplyText(edgeConfig_, copy, decisionAtEdge));
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: six-four helper: plan file " + copy + "/plan.json changed after its hash was taken"))
        << refused.err;
    EXPECT_TRUE(IPCalls().empty());
    EXPECT_FALSE(fs::exists(copy + "/final-receipt.json"));
  }
  auto applied = WithStandIn(ApplyText(edgeConfig_, edgePlan, decisionAtEdge) +
                             " && $real_ip -6 addr show dev tun0 scope global && $real_ip -6 route show dev tun0");
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(IPCalls(), PlanCalls(edgePlan, "apply"));
  EXPECT_EQ(IPCalls().front(), "tunnel add name tun0 mode sit local 12.0.0.1 remote 11.0.0.1 ttl 255");
  EXPECT_NE(applied.out.find("inet6 2002:c00:1::1/16 scope global"), std::string::npos) << applied.out;
  EXPECT_NE(applied.out.find("\n2002:b00:1::/48 metric"), std::string::npos) << applied.out;
  const std::string receipt = edgePlan + "/final-receipt.json";
  auto report = nlohmann::json::parse(applied.out.substr(0, applied.out.find('\n')));
  EXPECT_EQ(report["outcome"], "commit_active");
  EXPECT_EQ(report["final_receipt_sha256"], base::Sha256Hex(readFile(receipt)));
  // The hub's helper sets up its side from the Decision it signed.
  auto hubApplied = WithStandIn(ApplyText(hubConfig_, HubPlanDir(txid), decisionOut, prepareOut));
  ASSERT_EQ(hubApplied.code, 0) << hubApplied.err;
  EXPECT_EQ(nlohmann::json::parse(hubApplied.out)["outcome"], "commit_active");
  EXPECT_EQ(IPCalls(), PlanCalls(HubPlanDir(txid), "apply"));
  EXPECT_EQ(IPCalls().front(), "tunnel add name tun0 mode sit local 11.0.0.1 remote 12.0.0.1 ttl 255");
  const std::string ackOut = edgeOut_ + "/ack.token";
  Twice([&] {
    return Edge({"sign-ack", "--prepare-file", prepareAtEdge, "--decision-file", decisionAtEdge, "--final-receipt-file",
                 receipt, "--out-file", ackOut, "--json"});
  }, ackOut);
  // Another outcome the Decision also allows is refused: the helper's first
  // report is the durable one.
  auto decoded = sixfour::DecodeFinalReceipt(readFile(receipt));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  decoded->Receipt.Outcome = "commit_recorded_inactive";
  const std::string other = edgeIn_ + "/receipt2";
  writeFile(other, *sixfour::Canonical(decoded->Receipt) + "\n", 0600);
  auto otherAck = Edge({"sign-ack", "--prepare-file", prepareAtEdge, "--decision-file", decisionAtEdge,
                        "--final-receipt-file", other, "--out-file", edgeOut_ + "/ack2.token"});
  EXPECT_EQ(otherAck.code, 1);
  EXPECT_NE(otherAck.err.find("sixfour phase artifact conflicts with durable state"), std::string::npos) << otherAck.err;

  // The hub verifies the Ack.
  const std::string ackAtHub = Carry(ackOut, hubIn_);
  auto verifiedAck = Twice([&] {
    return Hub({"verify-ack", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--decision-file",
                Carry(decisionOut, hubIn_, "own-decision.token"), "--token-file", ackAtHub, "--out-file",
                hubOut_ + "/ack.json", "--json"});
  }, hubOut_ + "/ack.json");
  EXPECT_EQ(nlohmann::json::parse(verifiedAck.out)["verified"], true);
  EXPECT_EQ(nlohmann::json::parse(readFile(hubOut_ + "/ack.json"))["outcome"], "commit_active");

  // Both sides' recovery decisions agree on the transcript.
  auto hubRecovery = nlohmann::json::parse(Twice([&] { return Hub({"recovery-decision", "--txid", txid}); }).out);
  auto edgeRecovery = nlohmann::json::parse(Twice([&] { return Edge({"recovery-decision", "--txid", txid}); }).out);
  for (const char* key : {"prepare_token_sha256", "prepared_yes_token_sha256", "decision_token_sha256", "prepared_claims_sha256"}) {
    EXPECT_EQ(hubRecovery[key], edgeRecovery[key]) << key;
  }
  EXPECT_EQ(hubRecovery["prepare_token_sha256"], base::Sha256Hex(readFile(prepareOut)));
  EXPECT_EQ(hubRecovery["decision_token_sha256"], base::Sha256Hex(readFile(decisionOut)));
  EXPECT_EQ(hubRecovery["decision"]["decision"], "commit");
}

TEST_F(SixFourProgramsTest, AbortBeforeAndAfterAVote) {
  struct Case {
    char fill;
    bool vote;
    std::string_view outcome;
  };
  StandInIP();
  for (const auto& c : {Case{'E', false, "abort_clean"}, Case{'V', true, "abort_restored"}}) {
    SCOPED_TRACE(c.vote ? "after a vote" : "before a vote");
    const std::string txid = txidOf(c.fill);
    const std::string tag = txid.substr(0, 6);
    const std::string prepareOut = hubOut_ + "/" + tag + ".prepare";
    auto signedPrepare = Hub({"sign-prepare", "--pair-id", pairID_, "--claims-file", PrepareRequest(txid, nowSeconds() + 120),
                              "--out-file", prepareOut});
    ASSERT_EQ(signedPrepare.code, 0) << signedPrepare.err;
    const std::string prepareAtEdge = Carry(prepareOut, edgeIn_);
    const std::string prepareClaims = edgeOut_ + "/" + tag + ".prepare.json";
    auto verified = Edge({"verify-prepare", "--token-file", prepareAtEdge, "--out-file", prepareClaims});
    ASSERT_EQ(verified.code, 0) << verified.err;
    // The plan the edge helper would restore; without a vote it only made one.
    const std::string votedRequest = PreparedRequest(tag, prepareClaims, nowSeconds());

    std::vector<std::string> hubPrepared, edgePrepared;
    if (c.vote) {
      const std::string yesOut = edgeOut_ + "/" + tag + ".yes";
      auto yes = Edge({"sign-prepared", "--prepare-file", prepareAtEdge, "--claims-file", votedRequest, "--out-file", yesOut});
      ASSERT_EQ(yes.code, 0) << yes.err;
      hubPrepared = {"--prepared-file", Carry(yesOut, hubIn_)};
    }
    const std::string prepareAtHub = Carry(prepareOut, hubIn_, tag + ".own-prepare");
    const std::string decisionOut = hubOut_ + "/" + tag + ".decision";
    std::vector<std::string> sign = {"sign-decision", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--claims-file",
                                     DecisionRequest(tag + ".abort", "abort", nowSeconds()), "--out-file", decisionOut};
    sign.insert(sign.end(), hubPrepared.begin(), hubPrepared.end());
    auto decided = Hub(sign);
    ASSERT_EQ(decided.code, 0) << decided.err;

    const std::string decisionAtEdge = Carry(decisionOut, edgeIn_);
    const std::string decisionClaims = edgeOut_ + "/" + tag + ".decision.json";
    auto seen = Edge({"verify-decision", "--prepare-file", prepareAtEdge, "--token-file", decisionAtEdge, "--out-file",
                      decisionClaims});
    ASSERT_EQ(seen.code, 0) << seen.err;
    EXPECT_EQ(nlohmann::json::parse(readFile(decisionClaims))["prepared_yes_token_sha256"] == std::string(64, '0'), !c.vote);
    // The edge's helper had set nothing up: the ABORT makes no `ip` call and
    // leaves no tunnel; after a vote it takes back the plan it had promised.
    auto applied = WithStandIn(ApplyText(edgeConfig_, EdgePlanDir(tag), decisionAtEdge) +
                               " && ! $real_ip link show dev tun0 2>/dev/null");
    ASSERT_EQ(applied.code, 0) << applied.err;
    EXPECT_EQ(nlohmann::json::parse(applied.out)["outcome"], std::string(c.outcome));
    EXPECT_TRUE(IPCalls().empty());
    const std::string receipt = EdgePlanDir(tag) + "/final-receipt.json";
    const std::string ackOut = edgeOut_ + "/" + tag + ".ack";
    auto acked = Edge({"sign-ack", "--prepare-file", prepareAtEdge, "--decision-file", decisionAtEdge, "--final-receipt-file",
                       receipt, "--out-file", ackOut});
    ASSERT_EQ(acked.code, 0) << acked.err;

    std::vector<std::string> verify = {"verify-ack", "--pair-id", pairID_, "--prepare-file", prepareAtHub, "--decision-file",
                                       Carry(decisionOut, hubIn_, tag + ".own-decision"), "--token-file",
                                       Carry(ackOut, hubIn_), "--out-file", hubOut_ + "/" + tag + ".ack.json"};
    auto ack = Hub(verify);
    ASSERT_EQ(ack.code, 0) << ack.err;
    EXPECT_EQ(nlohmann::json::parse(readFile(hubOut_ + "/" + tag + ".ack.json"))["outcome"], std::string(c.outcome));

    auto hubRecovery = nlohmann::json::parse(Hub({"recovery-decision", "--txid", txid}).out);
    auto edgeRecovery = nlohmann::json::parse(Edge({"recovery-decision", "--txid", txid}).out);
    EXPECT_EQ(hubRecovery["prepared_yes"].is_null(), !c.vote);
    EXPECT_EQ(hubRecovery["decision_token_sha256"], edgeRecovery["decision_token_sha256"]);
    EXPECT_EQ(hubRecovery["prepared_yes_token_sha256"], edgeRecovery["prepared_yes_token_sha256"]);
  }
}

TEST_F(SixFourProgramsTest, HelperKilledAtEachStepEndsCommittedAndAFailedStepIsUndone) {
  const std::string txid = txidOf('K');
  const std::string decisionAtEdge = DecideCommit(txid);
  ASSERT_FALSE(HasFailure());
  const std::string plan = EdgePlanDir(txid.substr(0, 6));
  const std::vector<std::string> steps = PlanCalls(plan, "apply");
  const std::vector<std::string> undos = PlanCalls(plan, "undo");
  auto apply = [&](const std::string& dir) { return ApplyText(edgeConfig_, dir, decisionAtEdge); };
  // The link's flags (UP), its 6to4 address and its routes.
  const std::string listing = " && $real_ip -6 addr show dev tun0 scope global && $real_ip -6 route show dev tun0";

  // An undisturbed run gives the receipt and the kernel state every
  // interrupted one must end with.
  const std::string reference = CopyPlan(plan, helperDir_ + "/reference");
  auto whole = WithStandIn(apply(reference) + " >/dev/null" + listing);
  ASSERT_EQ(whole.code, 0) << whole.err;
  const std::string receipt = readFile(reference + "/final-receipt.json");

  // Killed before or after each `ip` call, then run again in the same
  // namespace: the same receipt and state, each step carried out once (the
  // interrupted one asked again), nothing undone.
  for (std::size_t k = 1; k <= steps.size(); ++k) {
    for (const char* when : {"kill-before", "kill-after"}) {
      SCOPED_TRACE(fmt::format("{} call {}", when, k));
      const std::string dir = CopyPlan(plan, fmt::format("{}/{}-{}", helperDir_, when, k));
      auto r = WithStandIn(apply(dir) + "; echo killed=$?; " + apply(dir) + " >/dev/null" + listing,
                           {{when, static_cast<int>(k)}});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "killed=137\n" + whole.out);
      EXPECT_EQ(readFile(dir + "/final-receipt.json"), receipt);
      std::vector<std::string> expected = steps;
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(k - 1), steps[k - 1]);
      EXPECT_EQ(IPCalls(), expected);
    }
  }

  // Killed at each journal record (the K-th fdatasync), then run again: the
  // same receipt and state, every step carried out exactly once.
  if (::access("/usr/bin/strace", X_OK) == 0) {
    bool finished = false;
    int killed = 0;
    for (int k = 1; k <= 20 && !finished; ++k) {
      SCOPED_TRACE(fmt::format("killed at journal record {}", k));
      const std::string dir = CopyPlan(plan, fmt::format("{}/record-{}", helperDir_, k));
      // The leak checker cannot run under a tracer: the traced run goes without it.
      auto r = WithStandIn(fmt::format("ASAN_OPTIONS=\"${{ASAN_OPTIONS:-}}:detect_leaks=0\" /usr/bin/strace -f -qq -o /dev/null "
                                       "-e trace=fdatasync -e inject=fdatasync:signal=SIGKILL:when={} -- ",
                                       k) +
                           apply(dir) + " >/dev/null; echo killed=$?; " + apply(dir) + " >/dev/null" + listing);
      ASSERT_EQ(r.code, 0) << r.err;
      // strace passes the kill on as its own abnormal end.
      finished = r.out.starts_with("killed=0\n");
      killed += finished ? 0 : 1;
      EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), whole.out);
      EXPECT_EQ(readFile(dir + "/final-receipt.json"), receipt);
      EXPECT_EQ(IPCalls(), steps);
    }
    EXPECT_TRUE(finished);
    // At least a record before and after each step, and the outcome.
    EXPECT_GT(killed, static_cast<int>(2 * steps.size()));
  }

  // A step that fails: the steps before it are undone in reverse, exactly,
  // no receipt is written, and the tunnel is gone. A rerun then commits.
  for (std::size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE(fmt::format("step {} fails", k));
    const std::string dir = CopyPlan(plan, fmt::format("{}/fail-{}", helperDir_, k));
    auto r = WithStandIn(apply(dir) + "; echo failed=$?; $real_ip link show dev tun0 >/dev/null 2>&1 || echo clean",
                         {{"fail-at", static_cast<int>(k)}});
    EXPECT_EQ(r.out, "failed=1\nclean\n");
    EXPECT_NE(r.err.find(fmt::format("Error: six-four helper: step {} of {} `ip {}` failed", k, steps.size(), steps[k - 1])),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("no receipt was written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/final-receipt.json"));
    std::vector<std::string> expected(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(k));
    for (std::size_t j = k - 1; j-- > 0;) expected.push_back(undos[j]);
    EXPECT_EQ(IPCalls(), expected);
    if (k == steps.size()) {
      auto again = WithStandIn(apply(dir));
      ASSERT_EQ(again.code, 0) << again.err;
      EXPECT_EQ(IPCalls(), steps);
      EXPECT_EQ(readFile(dir + "/final-receipt.json"), receipt);
    }
  }
}

// A device of the tunnel's name that the helper did not create: there
// before the COMMIT, or made after a helper was killed between journaling its
// first step and running it. The run (and a rerun) refuses it and leaves it
// as it was: no 6to4 address, not brought up, no route, not deleted.
TEST_F(SixFourProgramsTest, HelperKilledAtItsFirstStepTakesOverNoForeignDevice) {
  const std::string txid = txidOf('F');
  const std::string decisionAtEdge = DecideCommit(txid);
  ASSERT_FALSE(HasFailure());
  const std::string plan = EdgePlanDir(txid.substr(0, 6));
  const std::string foreign = "$real_ip link add name tun0 type veth peer name tun0-x";
  const std::string state = "; $real_ip -6 addr show dev tun0 scope global; $real_ip -6 route show dev tun0; "
                            "$real_ip -o link show dev tun0 | grep -o 'state [A-Z]*'";
  struct Case {
    std::string what, before, between;
  };
  for (const auto& c : {Case{"there before the COMMIT", foreign + "; ", ""}, Case{"made after the kill", "", foreign + "; "}}) {
    SCOPED_TRACE(c.what);
    const std::string dir = CopyPlan(plan, helperDir_ + "/foreign-" + std::to_string(c.before.size()));
    const std::string apply = ApplyText(edgeConfig_, dir, decisionAtEdge);
    // The stand-in kills the helper just before its first step's `ip` call.
    auto r = WithStandIn(c.before + apply + " >/dev/null; echo first=$?; " + c.between + apply +
                             " >/dev/null; echo second=$?" + state,
                         {{"kill-before", 1}});
    EXPECT_EQ(r.out, std::string(c.before.empty() ? "first=137\n" : "first=1\n") + "second=1\nstate DOWN\n") << r.err;
    EXPECT_NE(r.err.find("Error: six-four helper: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tun0 is a veth device, not the sit tunnel from 12.0.0.1 to 11.0.0.1 this helper sets up; it "
                         "was not created by this helper and is left untouched"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir + "/final-receipt.json"));
    // Nothing but the add that was killed before it ran, and the rerun's add that found the device.
    for (const auto& call : IPCalls()) EXPECT_TRUE(call.starts_with("tunnel add name tun0 ")) << call;
  }
}

TEST_F(SixFourProgramsTest, HelperCommandLineMistakes) {
  const std::string dir = helperDir_ + "/cli";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "Usage:"},
      {{"tunnel"}, 2, "Error: unknown command tunnel\n"},
      {{"plan", "--config", edgeConfig_, "--dir", "relative"}, 2, "Error: --dir must be an absolute path\n"},
      {{"plan", "--config", edgeConfig_, "--dir", dir, "--context", hubOut_ + "/context.json"}, 2,
       "Error: --context is the hub's input; the edge plans from --prepare-claims\n"},
      {{"plan", "--config", hubConfig_, "--dir", dir, "--prepare-claims", edgeOut_ + "/prepare.json"}, 2,
       "Error: --prepare-claims is the edge's input; the hub plans from --context\n"},
      {{"plan", "--config", edgeConfig_, "--dir", dir, "--prepare-claims", edgeOut_ + "/absent.json"}, 1, "Error: app: "},
      {{"apply", "--config", edgeConfig_, "--dir", dir, "--decision-file", edgeIn_ + "/absent.token"}, 1, "Error: app: "},
  };
  for (const auto& c : cases) {
    auto r = run(kHelper, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir));
}

// An edge paired with a hub that forwards explicit maps: the signed maps
// carry no listen address (that stays the hub's own), and the edge's
// context, built on the live pair, must not need one.
class SixFourExplicitMapsTest : public app::edge::testing::EdgePairFixture {};

TEST_F(SixFourExplicitMapsTest, EdgeContextOfAnExplicitMapsPair) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the edge runs in a network namespace of its own";
  auto probe = run("/usr/bin/unshare", {"--net", "--", "/bin/true"}, "", {}, kNamespaceLimit);
  ASSERT_NE(probe.code, 128 + SIGKILL) << "a new network namespace took longer than the limit";
  if (probe.code != 0) GTEST_SKIP() << "network namespaces are unavailable: " << probe.err;

  pairing::ForwardingPolicy policy;
  policy.Mode = std::string(pairing::kPolicyModeExplicit);
  policy.Maps = std::vector<pairing::ForwardingPolicyMap>{{"dns", "udp", "127.0.0.1", 53},
                                                          {"web", "tcp", "127.0.0.1", 8080}};
  auto features = pairing::ForwardingPolicyFeatures(policy);
  ASSERT_TRUE(features) << features.error().Message();
  const std::string edgeConfig = writeConfig({});
  auto joined = run(kEdge, {"pair", "join", "--config", edgeConfig, "--token-file",
                            bundleFile(registered(policy, *features)), "--json"});
  ASSERT_EQ(joined.code, 0) << joined.err;

  auto context = inNamespace(kEdgeIP, kEdge, {"six-to-four", "context", "--config", edgeConfig});
  ASSERT_EQ(context.code, 0) << context.err;
  auto view = nlohmann::json::parse(context.out);
  EXPECT_EQ(view["role"], "foreign");
  EXPECT_EQ(view["public_ipv4"], std::string(kEdgeIP));
  EXPECT_EQ(view["pair_binding"]["pair_id"], nlohmann::json::parse(joined.out)["pair_id"]);
  EXPECT_EQ(view["forwarding_policy"]["mode"], "explicit");
  ASSERT_EQ(view["forwarding_policy"]["maps"].size(), 2u) << context.out;
  EXPECT_FALSE(view["forwarding_policy"]["maps"][0].contains("listen")) << context.out;
}

// A crash between the Decision token and its claims cache leaves the token
// alone: every later phase and both recovery decisions rebuild the cache
// from the verified token instead of failing to read it.
TEST_F(SixFourProgramsTest, ALostDecisionCacheIsRebuiltByEveryLaterPhase) {
  HoldNamespaces();
  const std::string txid = txidOf('L');
  const auto steps = CommitSteps(txid);
  const std::vector<std::string> caches = {
      hubStateDir_ + "/korvane-6to4-hub-" + txid + "-verified-claims-c.artifact",
      state_ + "/korvane-6to4-edge-" + txid + "-verified-claims-c.artifact"};
  // Up to the edge's verified Decision, then each later phase, the
  // recovery decisions first, meets both caches lost.
  for (std::size_t i = 0; i <= kEdgeVerifiesDecision; ++i) RunStep(steps[i]);
  for (std::size_t i : {8, 9, 6, 7, 8, 9}) {
    for (const auto& cache : caches) fs::remove(cache);
    RunStep(steps[i]);
  }
  RunStep(steps[8]);
  for (const auto& cache : caches) EXPECT_TRUE(fs::exists(cache)) << cache;
}

// Each phase killed at every rename and every flush to disk it makes, then
// run again: it finishes, nothing is left half-written or lying about, and
// the transaction goes on to its end.
class SixFourKilledPhaseTest : public SixFourProgramsTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SixFourKilledPhaseTest, RecoversByRunningAgain) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  HoldNamespaces();
  const std::string txid = txidOf('K');
  const auto steps = CommitSteps(txid);
  const std::size_t killed = GetParam();
  ASSERT_LT(killed, steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i == killed) {
      auto points = KillAtEveryCall(steps[i], {"renameat2", "fsync"});
      if (HasFailure()) return;
      EXPECT_GT(points["renameat2"], 0);
      EXPECT_GT(points["fsync"], 0);
      continue;
    }
    RunStep(steps[i]);
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_EQ(temporaries(hubStateDir_), std::vector<std::string>{});
  EXPECT_EQ(temporaries(state_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, SixFourKilledPhaseTest, ::testing::Range<std::size_t>(0, 10));

}  // namespace
}  // namespace korvane
