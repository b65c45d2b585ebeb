// The road a user's bytes take through both real programs: a target behind
// the edge that echoes, a user that sends through a hub map and reads back,
// a hub and an edge paired by the operator's own commands in one private
// directory, and which carrier sockets a running program holds.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/tools_for_test.hpp"
#include "tests/programs_for_test.hpp"

namespace korvane::tests {

// Polls until `pred` holds or `limit` has passed.
template <typename Pred>
bool holdsWithin(Clock::duration limit, Pred pred) {
  for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return pred();
}

// A loopback port free for TCP and for UDP alike, as a carrier endpoint
// that QUIC and TLS listen on needs. Released before it is returned.
inline std::uint16_t freeCarrierPort() {
  return korvane::testing::unusedPort(korvane::testing::kTCPPort | korvane::testing::kUDPPort);
}

inline std::string loopbackAddress(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A TCP target on loopback that serves every connection with `serve`, each
// on a thread of its own; when it goes, its connections are shut down.
class LoopbackTarget {
 public:
  explicit LoopbackTarget(std::function<void(boost::asio::ip::tcp::socket&)> serve)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    port = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        auto s = std::make_shared<boost::asio::ip::tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        conns_.push_back(s);
        serving_.emplace_back([s, serve] { serve(*s); });
      }
    });
  }
  ~LoopbackTarget() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& s : conns_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : serving_) t.join();
  }
  LoopbackTarget(const LoopbackTarget&) = delete;
  LoopbackTarget& operator=(const LoopbackTarget&) = delete;

  std::uint16_t port = 0;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> conns_;
  std::vector<std::thread> serving_;
};

// A TCP target on loopback that echoes every connection until its end.
class EchoTarget : public LoopbackTarget {
 public:
  EchoTarget() : LoopbackTarget(echo) {}

 private:
  static void echo(boost::asio::ip::tcp::socket& s) {
    char buf[65536];
    boost::system::error_code ec;
    for (;;) {
      const auto n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      boost::asio::write(s, boost::asio::buffer(buf, n), ec);
      if (ec) break;
    }
    ::shutdown(s.native_handle(), SHUT_WR);
  }
};

// A user on loopback sends `data` to `port` while reading it back; "" when
// it came back whole and unchanged, else what went wrong (a read that waits
// longer than `patience` for a byte gives up).
inline std::string userEchoes(std::uint16_t port, const std::string& data,
                              std::chrono::seconds patience = std::chrono::seconds(20)) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "connect: " + ec.message();
  timeval limit{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::thread writer([&] {
    boost::system::error_code wec;
    asio::write(s, asio::buffer(data), wec);
  });
  std::string back(data.size(), '\0');
  asio::read(s, asio::buffer(back), ec);
  ::shutdown(s.native_handle(), SHUT_RDWR);  // a writer the far side stopped reading ends too
  writer.join();
  if (ec) return "read: " + ec.message();
  return back == data ? "" : "the bytes came back changed";
}

// The carrier sockets process `pid` holds towards `port`: TCP connections
// established to it and UDP sockets connected to it.
struct CarrierSockets {
  int tcp = 0;
  int udp = 0;
  bool operator==(const CarrierSockets&) const = default;
};

inline std::string describe(const CarrierSockets& s) {
  return fmt::format("{} TCP, {} UDP", s.tcp, s.udp);
}

// The sockets of process `pid` whose remote port is `port` (`listening`
// false: established TCP, connected UDP) or whose own port is (`listening`
// true: TCP in the listening state, UDP bound to it).
inline CarrierSockets socketsOf(pid_t pid, std::uint16_t port, bool listening) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[128];
      const auto n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<std::size_t>(n));
      if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(d);
  }
  // Lines of /proc/PID/net/{tcp,udp}{,6}: "sl local rem st tx:rx tr:when
  // retrnsmt uid timeout inode ...", addresses as HEX:PORTHEX; TCP states
  // 01 established, 0A listening.
  auto count = [&](const char* table, const char* tcpState) {
    int n = 0;
    std::ifstream in(proc + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::string& address = listening ? local : remote;
      const auto colon = address.rfind(':');
      if (colon == std::string::npos || std::stoul(address.substr(colon + 1), nullptr, 16) != port) continue;
      if (tcpState != nullptr && state != tcpState) continue;
      if (inodes.contains(inode)) ++n;
    }
    return n;
  };
  const char* tcpState = listening ? "0A" : "01";
  return {count("tcp", tcpState) + count("tcp6", tcpState), count("udp", nullptr) + count("udp6", nullptr)};
}

inline CarrierSockets carrierSocketsOf(pid_t pid, std::uint16_t port) { return socketsOf(pid, port, false); }

// Redial and heartbeat settings that keep tests short: a lost carrier is
// noticed within 3 s and redialled within half a second.
inline constexpr const char* kQuickRedialAndHeartbeat =
    "[transport.reconnect]\ninitial_backoff = \"50ms\"\nmax_backoff = \"500ms\"\n"
    "[health]\ninterval = \"1s\"\nfailure_threshold = 3\n";

// The sections of a node's configuration up to its [forwarding]: role
// `role` ("iran" or "kharej") named `name`, its files under `node`, the
// carrier at 127.0.0.1:`port` with the `[transport]` lines given (beyond
// the fixed ones) and the redial and heartbeat sections.
inline std::string nodeConfigText(std::string_view role, std::string_view name, const std::string& node,
                                  std::string_view transportLines, std::uint16_t port,
                                  std::string_view redialAndHeartbeat = kQuickRedialAndHeartbeat) {
  return fmt::format(
      "schema_version = 1\n[node]\nrole = \"{role}\"\nname = \"{name}\"\nstate_dir = \"{node}/state\"\n"
      "credentials_dir = \"{node}/credentials\"\nnode_key_file = \"{node}/credentials/node.key\"\n"
      "[transport]\nmode = \"forward\"\nprofile = \"manual\"\n{transport}\n"
      "max_streams = 256\nmax_frame_bytes = 65536\nqueue_bytes = 67108864\n"
      "[[transport.endpoints]]\nname = \"main\"\naddress = \"127.0.0.1:{port}\"\n"
      "server_name = \"carrier.korvane.test\"\n"
      "[transport.tls]\nmin_version = \"1.3\"\ncertificate_file = \"{node}/credentials/carrier.pem\"\n"
      "private_key_file = \"{node}/credentials/node.key\"\nca_file = \"{node}/credentials/carrier-ca.pem\"\n"
      "{redial}recovery_threshold = 2\nprobe_rounds = 3\nmax_probe_bytes = 65536\n"
      "[network]\nmss_clamp = \"auto\"\n",
      fmt::arg("role", role), fmt::arg("name", name), fmt::arg("node", node), fmt::arg("transport", transportLines),
      fmt::arg("port", port), fmt::arg("redial", redialAndHeartbeat));
}

// pair create, pair listen and pair join, as the operator runs them: the hub
// of `hubConfig` pairs the edge of `edgeConfig` on the loopback carrier
// `port`, through the bundle file `bundle` (in a private directory); ""
// when it went through, else what failed. `beforeJoin` runs once the
// listener listens.
inline std::string pairEdge(const std::string& hubConfig, const std::string& edgeConfig, std::uint16_t port,
                            const std::string& bundle, const std::function<void()>& beforeJoin = {}) {
  const std::string endpoint = loopbackAddress(port);
  auto created = run(kHub, {"pair", "create", "--config", hubConfig, "--endpoint", endpoint, "--out-file", bundle});
  if (created.code != 0) return "pair create: " + created.err;
  Child listener(kHub, {"pair", "listen", "--config", hubConfig, "--listen", endpoint, "--timeout", "1m", "--json"});
  if (!listener.waitForOutput("\"listening\":true")) return "pair listen: " + listener.finish().err;
  if (beforeJoin) beforeJoin();
  auto joined = run(kEdge, {"pair", "join", "--config", edgeConfig, "--token-file", bundle, "--json"});
  auto listened = listener.finish();
  if (joined.code != 0) return "pair join: " + joined.err;
  if (listened.code != 0) return "pair listen: " + listened.err;
  return "";
}

// A hub and an edge in one private directory, configured as an operator
// would, sharing the `[transport]` lines given (beyond the fixed ones) and
// the redial and heartbeat sections; the hub maps one loopback port to
// `targetPort` behind the edge.
class PairedPrograms {
 public:
  PairedPrograms(std::uint16_t targetPort, std::string transportLines,
                 std::string redialAndHeartbeat = kQuickRedialAndHeartbeat)
      : targetPort(targetPort), transport_(std::move(transportLines)), redial_(std::move(redialAndHeartbeat)) {
    char tmpl[] = "/tmp/korvane-road-XXXXXX";
    dir = ::mkdtemp(tmpl);
    carrierPort = freeCarrierPort();
    mapPort = korvane::testing::unusedPort(korvane::testing::kTCPPort);
  }
  ~PairedPrograms() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  PairedPrograms(const PairedPrograms&) = delete;
  PairedPrograms& operator=(const PairedPrograms&) = delete;

  std::string Hub() const { return dir + "/hub/hub.toml"; }
  std::string Edge() const { return dir + "/edge/edge.toml"; }

  // pair create, pair listen, pair join; "" when it went through, else what
  // failed. `beforeJoin` runs once the listener listens.
  std::string Pair(const std::function<void()>& beforeJoin = {}) {
    write();
    const std::string bundles = dir + "/bundle";
    std::filesystem::create_directories(bundles);
    std::filesystem::permissions(bundles, std::filesystem::perms::owner_all);
    return pairEdge(Hub(), Edge(), carrierPort, bundles + "/pair.kvp", beforeJoin);
  }

  // After pairing, the hub's configuration moves its carrier to `port`; the
  // edge still dials the paired port (where a test may put a relay).
  void MoveHubCarrier(std::uint16_t port) {
    hubCarrierPort_ = port;
    write({"hub"});
  }

  std::string dir;
  std::uint16_t targetPort = 0, carrierPort = 0, mapPort = 0;
  // Changes each configuration's text before it is written (`hub` tells
  // whose): further maps, other limits.
  std::function<void(std::string& text, bool hub)> edit;

 private:
  void write(std::vector<std::string> roles = {"hub", "edge"}) const {
    for (const std::string& role : roles) {
      const std::string node = dir + "/" + role;
      std::filesystem::create_directories(node);
      const bool hub = role == "hub";
      std::string text = nodeConfigText(hub ? "iran" : "kharej", role + "-road", node, transport_ + "\nsession_pool = 2",
                                        hub && hubCarrierPort_ ? hubCarrierPort_ : carrierPort, redial_);
      text += hub ? fmt::format("[forwarding]\nmode = \"explicit\"\n[[forwarding.maps]]\nname = \"echo\"\n"
                                "network = \"tcp\"\nlisten = \"127.0.0.1:{}\"\ntarget_host = \"127.0.0.1\"\n"
                                "target_port = {}\n",
                                mapPort, targetPort)
                  : "[forwarding]\nmode = \"disabled\"\n";
      if (edit) edit(text, hub);
      std::ofstream(node + "/" + role + ".toml") << text;
    }
  }

  std::string transport_;
  std::string redial_;  // ends inside [health]
  std::uint16_t hubCarrierPort_ = 0;  // 0: the paired carrier port
};

}  // namespace korvane::tests
