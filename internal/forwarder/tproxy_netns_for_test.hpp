// Test helper for full-port forwarding against the real packet filter. Run
// inside a network namespace made by the test (RunInNetworkNamespace): a
// second namespace for the client, held by a sleeping process, joined to
// this one by a veth link; this side is the hub at 11.0.0.1, the client is
// 11.0.0.2, and TPROXY rules hand every TCP and UDP port of the hub's address
// arriving on the link to the given proxy ports.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/firewall/netns_for_test.hpp"
#include "internal/forwarder/edge_fixture_for_test.hpp"

namespace korvane::forwarder::testing {

inline constexpr const char* kHubAddress = "11.0.0.1";

// A program started in the background, ended (SIGTERM, then reaped) with
// the object.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    // Built before fork: the child may not allocate while other threads run.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test process even when that dies without cleaning up.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline std::string netnsOf(pid_t pid) {
  char buf[128] = {};
  auto path = "/proc/" + std::to_string(pid) + "/ns/net";
  auto n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The tools the set-up and the tests run; empty when all are there, else the
// first one missing.
inline std::string missingTool() {
  for (const char* tool : {"/usr/bin/curl", "/usr/bin/iperf3", "/usr/bin/python3", "/usr/sbin/nft", "/usr/bin/nsenter",
                           "/usr/bin/unshare", "/usr/bin/ip", "/usr/bin/ss"}) {
    if (::access(tool, X_OK) != 0) return tool;
  }
  return "";
}

class TProxyNetwork {
 public:
  TProxyNetwork(std::uint16_t tcpProxy, std::uint16_t udpProxy)
      : holder_({"/usr/bin/unshare", "--net", "/bin/sleep", "600"}) {
    const std::string own = netnsOf(::getpid());
    if (!Eventually([&] {
          auto ns = netnsOf(holder_.pid());
          return !ns.empty() && ns != own;
        })) {
      ADD_FAILURE() << "the client namespace did not appear";
      return;
    }
    const std::string pid = std::to_string(holder_.pid());
    auto r = testutil::Shell(
        "set -e\n"
        "ip link add vh type veth peer name vc\n"
        "ip link set vc netns " + pid + "\n"
        "ip addr add 11.0.0.1/24 dev vh\n"
        "ip link set vh up\n"
        "nsenter -t " + pid + " -n sh -c 'ip link set lo up; ip addr add 11.0.0.2/24 dev vc; "
        "ip link set vc up; ip route add default via 11.0.0.1'\n"
        "nft -f - <<'EOF'\n"
        "table ip korvane_test {\n"
        "  chain pre {\n"
        "    type filter hook prerouting priority mangle; policy accept;\n"
        "    iifname \"vh\" fib daddr type local meta l4proto tcp tproxy to :" + std::to_string(tcpProxy) +
        " meta mark set 1 accept\n"
        "    iifname \"vh\" fib daddr type local meta l4proto udp tproxy to :" + std::to_string(udpProxy) +
        " meta mark set 1 accept\n"
        "  }\n"
        "}\n"
        "EOF\n"
        "ip rule add fwmark 1 lookup 100\n"
        "ip route add local 0.0.0.0/0 dev lo table 100\n");
    ok_ = r.code == 0;
    EXPECT_TRUE(ok_) << r.out;
  }
  bool ok() const { return ok_; }
  // Runs a shell command line in the client's namespace.
  testutil::ShellResult Client(const std::string& command,
                               std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    return testutil::Shell("nsenter -t " + std::to_string(holder_.pid()) + " -n " + command, timeout);
  }
  // Sends one datagram from the client to the hub's address and prints the
  // answer and where it came from ("<answer> <address> <port>").
  testutil::ShellResult ClientDatagram(std::uint16_t port, const std::string& pythonBytes, bool awaitAnswer = true) const {
    std::string script = "import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(5);"
                         "s.sendto(" + pythonBytes + ",('11.0.0.1'," + std::to_string(port) + "))";
    if (awaitAnswer) script += ";d,a=s.recvfrom(65536);print(d.decode(),a[0],a[1])";
    return Client("/usr/bin/python3 -c \"" + script + "\"");
  }

 private:
  Background holder_;
  bool ok_ = false;
};

// True when something listens on 127.0.0.1:port ("t" for TCP, "u" for UDP).
inline bool ListeningOnLoopback(const char* proto, std::uint16_t port) {
  return testutil::Shell(std::string("ss -Hln") + proto + " | grep -q '127.0.0.1:" + std::to_string(port) + " '").code ==
         0;
}

}  // namespace korvane::forwarder::testing
