// One multiplexed stream over the QUIC carrier pair against the same stream
// over the TLS carrier pair, measured round by round in the same run. The
// QUIC figure is only worth something beside TLS: the goal is a ratio.
//
//   transport_quic_bench [MiB] [--lossy]
//
// --lossy (root only) puts the hub and the edge in two network namespaces
// of their own joined by a veth pair, each dropping 0.5 % of what it sends
// (an nft rule), and measures both carriers across that link.
//
// The hub side (listener) and the edge side (dialer) each run on their own
// io_context; see bench_util.hpp for threads, pinning and rounds.

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/carrier_bench_util.hpp"
#include "internal/transport/quic_dialer.hpp"
#include "internal/transport/quic_listener.hpp"
#include "internal/transport/tls_dialer.hpp"
#include "internal/transport/tls_listener.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace korvane;
using bench::Run;
using bench::Side;

namespace {

using CarrierResult = base::Result<std::unique_ptr<transport::Carrier>>;

asio::awaitable<CarrierResult> acceptOne(transport::Listener& l) {
  for (;;) {
    auto r = co_await l.Accept(base::Context::Background());
    if (r || !transport::IsRecoverableAcceptError(r.error())) co_return r;
  }
}

// The two namespaces of the lossy link: the hub stays in this process's
// own (new) namespace, the edge side's threads move into the other.
struct LossyLink {
  int edgeNS = -1;
  std::string hubAddr = "10.77.0.1", edgeAddr = "10.77.0.2";

  bool Setup() {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare");
      return false;
    }
    bool ok = bench::Sh("ip link set lo up") && bench::Sh("ip link add kvh type veth peer name kve") &&
              bench::Sh("ip addr add " + hubAddr + "/24 dev kvh") && bench::Sh("ip link set kvh up") && dropRule();
    if (!ok) return false;
    // The edge's namespace: made and set up by a thread of its own, whose
    // children (the ip and nft commands) inherit it.
    std::thread t([&] {
      if (::unshare(CLONE_NEWNET) != 0) return;
      edgeNS = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    t.join();
    if (edgeNS < 0) return false;
    const std::string fdPath = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(edgeNS);
    // `ip` takes a namespace by its file; move the peer end there.
    if (!bench::Sh("ip link set kve netns " + fdPath)) return false;
    bool edgeOK = false;
    std::thread e([&] {
      if (::setns(edgeNS, CLONE_NEWNET) != 0) return;
      edgeOK = bench::Sh("ip link set lo up") && bench::Sh("ip addr add " + edgeAddr + "/24 dev kve") &&
               bench::Sh("ip link set kve up") && dropRule();
    });
    e.join();
    return edgeOK;
  }

  static bool dropRule() {
    return bench::Sh("nft add table inet kvloss") &&
           bench::Sh("nft 'add chain inet kvloss out { type filter hook output priority 0; }'") &&
           bench::Sh("nft add rule inet kvloss out numgen random mod 1000 '<' 5 counter drop");
  }

  // How many datagrams and segments the hub's side has dropped.
  static std::string HubDrops() {
    FILE* f = ::popen("nft list chain inet kvloss out 2>/dev/null", "r");
    if (f == nullptr) return "?";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    ::pclose(f);
    auto at = out.find("counter packets ");
    if (at == std::string::npos) return "?";
    at += 16;
    return out.substr(at, out.find(' ', at) - at);
  }

  // Moves every thread of `side` into the edge's namespace.
  void MoveEdge(Side& side, int threads) {
    for (int i = 0; i < threads; ++i) {
      bench::Run(side.io.get_executor(), [](int fd) -> asio::awaitable<bool> {
        co_return ::setns(fd, CLONE_NEWNET) == 0;
      }(edgeNS));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  bool lossy = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lossy") == 0) {
      lossy = true;
    } else {
      mib = std::strtoull(argv[i], nullptr, 10);
    }
  }
  const std::size_t total = mib << 20;
  LossyLink link;
  if (lossy && (::geteuid() != 0 || !link.Setup())) {
    std::fprintf(stderr, "--lossy needs root and network namespaces\n");
    return 1;
  }
  char tmpl[] = "/tmp/korvane-quic-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  if (!bench::MakePKI(dir, ",IP:" + link.hubAddr)) {
    std::fprintf(stderr, "cannot make test certificates with the openssl command\n");
    return 1;
  }
  const int nthreads = bench::ThreadsPerSide();
  Side hubSide(nthreads, 0), edgeSide(nthreads, nthreads);
  // With one thread per side, moving "each" thread is exact; with more, the
  // posts may land twice on one thread, so every thread is asked in turn.
  if (lossy) link.MoveEdge(edgeSide, nthreads * 4);
  const std::string host = lossy ? link.hubAddr : "127.0.0.1";

  const transport::TLSConfig hub = bench::HubTLS(dir), edge = bench::EdgeTLS(dir);
  bool ok = true;
  std::vector<double> quic, tls;
  const int rounds = lossy ? 3 : 5;
  for (int round = 0; round < rounds; round++) {
    for (bool viaQUIC : {true, false}) {
      std::unique_ptr<transport::Listener> l;
      if (viaQUIC) {
        auto q = transport::ListenQUIC(hubSide.io.get_executor(), base::Context::Background(), host + ":0", hub, {},
                                       nullptr);
        if (!q) {
          std::fprintf(stderr, "listen: %s\n", q.error().what());
          return 1;
        }
        l = std::move(*q);
      } else {
        auto t = transport::ListenTLS(hubSide.io.get_executor(), base::Context::Background(), host + ":0", hub, {});
        if (!t) {
          std::fprintf(stderr, "listen: %s\n", t.error().what());
          return 1;
        }
        l = std::move(*t);
      }
      const std::string addr = host + ":" + std::to_string(l->Addr().port);
      auto accepted = std::async(std::launch::async, [&] { return Run(hubSide.io.get_executor(), acceptOne(*l)); });
      CarrierResult e = base::Fail(base::Error("no dialer"));
      if (viaQUIC) {
        auto d = transport::NewQUICDialer(edge, {}, nullptr);
        if (d) e = Run(edgeSide.io.get_executor(), d->Dial(base::Context::Background(), addr));
      } else {
        auto d = transport::NewTLSDialer(edge, {});
        if (d) e = Run(edgeSide.io.get_executor(), d->Dial(base::Context::Background(), addr));
      }
      auto h = accepted.get();
      if (!e || !h) {
        std::fprintf(stderr, "carrier: %s\n", (!e ? e.error() : h.error()).what());
        return 1;
      }
      const double rate = bench::MuxStreamRate(edgeSide, hubSide, std::shared_ptr<base::ByteStream>(std::move(*e)),
                                               std::shared_ptr<base::ByteStream>(std::move(*h)), total, ok);
      (viaQUIC ? quic : tls).push_back(rate);
    }
  }
  fs::remove_all(dir);

  std::printf("transport_quic_bench: %zu MiB one way, %zu KiB writes, %s, %d io threads per side, %d rounds\n",
              total >> 20, bench::kChunk >> 10, lossy ? "veth pair dropping 0.5 % each way" : "loopback", nthreads,
              rounds);
  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-30s %8.1f MiB/s (median %.1f)\n", what, bench::Best(v), bench::Median(v));
  };
  line("mux stream over TLS carrier:", tls);
  line("mux stream over QUIC carrier:", quic);
  if (lossy) std::printf("  packets the hub's side dropped:  %s\n", LossyLink::HubDrops().c_str());
  const auto ratio = bench::RatioOf(quic, tls);
  std::printf("  mux stream over QUIC / over TLS: %.2f (goal >= 0.30; best to best %.2f, median of rounds %.2f)\n",
              ratio.Goal(), ratio.bestToBest, ratio.medianOfRounds);
  return ok ? 0 : 1;
}
