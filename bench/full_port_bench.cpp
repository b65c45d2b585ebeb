// Full-port forwarding under the real packet filter (root only: it makes its
// own network namespace, so nothing outside it changes).
//
// 1. One TCP connection through full-port forwarding against one through an
//    explicit TCP map, in the same set-up: both to the hub's public-looking
//    address 11.0.0.1 on the namespace's loopback, one port steered by TPROXY
//    to the transparent listener, the other served by the map; both reach the
//    same target through the same session pair. Goal: ratio >= 0.9.
// 2. UDP datagrams of 1200 bytes per second through the transparent socket
//    to a counting target, with the forwarder's drops and the datagrams lost
//    on the way.
// 3. New UDP flows per second: each datagram from a new client socket, so
//    each one makes a reply socket and a stream; with drops.
//
// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_util.hpp"
#include "bench/tcp_transfer_util.hpp"
#include "internal/forwarder/edge_fixture_for_test.hpp"
#include "internal/forwarder/full_port.hpp"

namespace {

namespace asio = boost::asio;
using namespace korvane;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr std::uint16_t kUDPProxy = 15002;
constexpr std::size_t kDatagram = 1200;

bool sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

// A namespace of this process's own (made before any thread exists: the
// change reaches only the calling thread and the ones it starts), with
// 11.0.0.1 on loopback and every UDP port of it from 1024 up steered to the
// UDP proxy port. TCP ports are steered one at a time by steerTCP.
bool setUp() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return false;
  }
  return sh("ip link set lo up") && sh("ip addr add 11.0.0.1/32 dev lo") && sh("nft add table ip kvbench") &&
         sh("nft 'add chain ip kvbench pre { type filter hook prerouting priority mangle; policy accept; }'") &&
         sh("nft 'add rule ip kvbench pre ip daddr 11.0.0.1 udp dport 1024-65535 tproxy to :15002 meta mark set 1 "
            "accept'") &&
         sh("ip rule add fwmark 1 lookup 100") && sh("ip route add local 0.0.0.0/0 dev lo table 100");
}

bool steerTCP(std::uint16_t port) {
  return sh("nft 'add rule ip kvbench pre ip daddr 11.0.0.1 tcp dport " + std::to_string(port) +
            " tproxy to :15001 meta mark set 1 accept'");
}

// Waits until `count` stops moving for 300 ms; the seconds until it last moved.
// The first datagram may take a while (streams open first): up to 10 s.
double settle(const std::atomic<std::uint64_t>& count, std::chrono::steady_clock::time_point start) {
  const auto first = count.load();
  for (int i = 0; i < 2000 && count.load() == first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto last = count.load();
  auto lastMove = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastMove < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto now = count.load();
    if (now != last) {
      last = now;
      lastMove = std::chrono::steady_clock::now();
    }
  }
  return std::chrono::duration<double>(lastMove - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("full-port benchmark skipped: needs root for its network namespace and TPROXY rules\n");
    return 0;
  }
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const std::size_t bytes = mib << 20;
  const int threads = bench::ThreadsPerSide();
  if (!setUp()) return 1;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const auto hub = asio::ip::make_address("11.0.0.1");
  constexpr int kRounds = 5;
  double worst = 1e9;
  for (bool download : {true, false}) {
    bench::Target target(bytes, download);
    // Connections to the target's port on the hub's address go to the
    // transparent listener, which sends them on to that port behind the edge.
    if (!steerTCP(target.port)) return 1;
    forwarder::testing::Harness h(threads, mux::DefaultConfig(), threads);
    bench::PinPool(h.io.io, threads, 0);
    bench::PinPool(h.edgeIo->io, threads, threads);
    auto map = *forwarder::NewTCPMap({"bench", "11.0.0.1:0", "127.0.0.1", target.port, {}, 0}, h.pool, h.metrics);
    tcp::acceptor mapListener(h.io.io, tcp::endpoint(hub, 0));
    const auto mapPort = mapListener.local_endpoint().port();
    h.served.push_back(asio::co_spawn(asio::make_strand(h.io.io), map->Serve(h.ctx, std::move(mapListener)),
                                      asio::use_future));
    auto full = *forwarder::NewFullPortTCP({"full-port-tcp", "127.0.0.1", {}, 0, {}}, h.pool, h.metrics);
    auto fd = forwarder::ListenTransparentTCP(base::Context::Background(), "tcp4", "0.0.0.0:15001");
    if (!fd) {
      std::fprintf(stderr, "%s\n", fd.error().Message().c_str());
      return 1;
    }
    auto acc = *forwarder::AdoptListener(h.io.io.get_executor(), std::move(*fd));
    h.served.push_back(asio::co_spawn(asio::make_strand(h.io.io),
                                      full->Serve(h.ctx, std::move(acc), forwarder::OriginalTCPDestination),
                                      asio::use_future));
    std::vector<double> mapped, fullPort;  // MiB/s
    for (int round = 0; round < kRounds; round++) {
      mapped.push_back(static_cast<double>(mib) / bench::transfer(mapPort, bytes, download, hub));
      fullPort.push_back(static_cast<double>(mib) / bench::transfer(target.port, bytes, download, hub));
    }
    const auto ratio = bench::RatioOf(fullPort, mapped);
    worst = std::min(worst, ratio.Goal());
    std::printf("%-8s %zu MiB: TCP map %.0f MiB/s (median %.0f), full-port %.0f MiB/s (median %.0f), ratio %.2f "
                "(best to best %.2f, median of rounds %.2f)\n",
                download ? "download" : "upload", mib, bench::Best(mapped), bench::Median(mapped),
                bench::Best(fullPort), bench::Median(fullPort), ratio.Goal(), ratio.bestToBest, ratio.medianOfRounds);
  }
  std::printf("full-port / TCP map throughput ratio (worst direction, %d rounds): %.2f (goal >= 0.90), %d io "
              "threads per side\n",
              kRounds, worst, threads);

  // UDP through the transparent socket.
  forwarder::testing::Harness h(threads, mux::DefaultConfig(), threads);
  auto metrics = std::make_shared<forwarder::Metrics>();
  auto fullUDP = *forwarder::NewFullPortUDP(h.pool, metrics, {"full-port-udp", "127.0.0.1", {}, {}, 0, 0, {kUDPProxy}});
  auto conn = forwarder::ListenTransparentUDP(base::Context::Background(), "udp4", "0.0.0.0:15002");
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().Message().c_str());
    return 1;
  }
  h.served.push_back(asio::co_spawn(asio::make_strand(h.io.io), fullUDP->Serve(h.ctx, *conn), asio::use_future));
  {
    forwarder::testing::UDPTarget sink(nullptr);
    asio::io_context cio;
    udp::socket client(cio, udp::endpoint(udp::v4(), 0));
    const udp::endpoint to(hub, sink.port);
    std::vector<char> payload(kDatagram, 'd');
    // The flow first, so that its stream is open before the count starts.
    client.send_to(asio::buffer(payload), to);
    while (sink.received.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    constexpr std::uint64_t kSend = 300000;
    const auto dropsBefore = metrics->Snapshot().Drops;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kSend; ++i) {
      client.send_to(asio::buffer(payload), to);
      // Paced a little, so the measure is the forwarder, not the client's
      // socket overrunning the transparent socket's buffer.
      if (i % 64 == 63) std::this_thread::yield();
    }
    const double sendSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double secs = settle(sink.received, start);
    const auto got = sink.received.load() - 1;
    std::printf("UDP %zu-byte datagrams: sent %llu in %.2f s, the target got %llu in %.2f s: %.0f datagrams/s "
                "(%.0f MiB/s); forwarder drops %llu, lost on the way %llu\n",
                kDatagram, static_cast<unsigned long long>(kSend), sendSecs, static_cast<unsigned long long>(got), secs,
                static_cast<double>(got) / secs, static_cast<double>(got * kDatagram) / secs / (1 << 20),
                static_cast<unsigned long long>(metrics->Snapshot().Drops - dropsBefore),
                static_cast<unsigned long long>(kSend - got));
  }
  {
    forwarder::testing::UDPTarget sink;
    asio::io_context cio;
    const udp::endpoint to(hub, sink.port);
    constexpr int kFlows = 4000;
    const auto before = metrics->Snapshot();
    std::vector<udp::socket> clients;
    clients.reserve(kFlows);
    for (int i = 0; i < kFlows; ++i) clients.emplace_back(cio, udp::endpoint(udp::v4(), 0));
    std::vector<char> payload(64, 'f');
    const auto start = std::chrono::steady_clock::now();
    for (auto& c : clients) c.send_to(asio::buffer(payload), to);
    const double secs = settle(sink.received, start);
    const auto after = metrics->Snapshot();
    std::printf("new UDP flows: %d senders, %llu flows made, the target got %llu datagrams in %.2f s: %.0f new "
                "flows/s; forwarder drops %llu, errors %llu\n",
                kFlows, static_cast<unsigned long long>(after.TotalFlows - before.TotalFlows),
                static_cast<unsigned long long>(sink.received.load()), secs,
                static_cast<double>(sink.received.load()) / secs,
                static_cast<unsigned long long>(after.Drops - before.Drops),
                static_cast<unsigned long long>(after.Errors - before.Errors));
  }
  return 0;
}
