// One multiplexed stream over each HTTP-based carrier pair on loopback,
// against the same stream over the TLS carrier in the same rounds: the price
// of WSS (WebSocket framing over the same TLS), of WS-inner-TLS (our TLS
// inside WebSocket messages over plain TCP) and of split HTTPS (HTTP/2 over
// TLS, downloads and uploads apart).
//
//   transport_ws_bench [MiB]      (default 256 per measurement)
//   transport_ws_bench --delay-ms N [MiB]
//
// With --delay-ms every carrier crosses the benchmarks' delay line (N ms each
// way, a 16 MiB window; the delay_line program beside this one): TLS, and
// split HTTPS both ways, whose upload carries one chunk per round trip.
//
// The hub side (listener) and the edge side (dialer) each run on their own
// io_context; see bench_util.hpp for threads, pinning and rounds.

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bench/carrier_bench_util.hpp"
#include "internal/transport/split_https.hpp"
#include "internal/transport/tls_dialer.hpp"
#include "internal/transport/tls_listener.hpp"
#include "internal/transport/ws_inner_tls.hpp"
#include "internal/transport/wss.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace korvane;

namespace {

using bench::Run;
using bench::Side;
using CarrierResult = base::Result<std::unique_ptr<transport::Carrier>>;

asio::awaitable<CarrierResult> acceptOne(transport::Listener& l) {
  co_return co_await l.Accept(base::Context::Background());
}

asio::awaitable<CarrierResult> dialTLS(transport::TLSDialer d, std::string address) {
  co_return co_await d.Dial(base::Context::Background(), std::move(address));
}
asio::awaitable<CarrierResult> dialWSS(transport::WSSDialer d, std::string url) {
  co_return co_await d.Dial(base::Context::Background(), std::move(url));
}
asio::awaitable<CarrierResult> dialSplit(transport::SplitHTTPSDialer d, std::string url) {
  co_return co_await d.Dial(base::Context::Background(), std::move(url));
}
asio::awaitable<CarrierResult> dialInner(transport::WSInnerTLSDialer d, std::string url) {
  co_return co_await d.Dial(base::Context::Background(), std::move(url));
}

// The pin of the certificate in `pem`, through its DER form beside it.
transport::PeerPin pinOf(const fs::path& pem) {
  const fs::path der = fs::path(pem).replace_extension(".der");
  bench::Sh("openssl x509 -in " + pem.string() + " -outform DER -out " + der.string());
  std::ifstream in(der, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return *transport::PinOfCertificate(base::AsBytes(bytes));
}

// The delay_line program beside this one, relaying to `port` on loopback
// with `delayMs` each way; stopped when this goes.
class DelayLine {
 public:
  DelayLine(std::uint16_t port, int delayMs) {
    const std::string program = fs::read_symlink("/proc/self/exe").parent_path() / "delay_line";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--target", "127.0.0.1:" + std::to_string(port),
                                     "--delay-ms", std::to_string(delayMs), "--window", std::to_string(16 << 20)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), ::environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // "listening 127.0.0.1:PORT\n"
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (auto colon = line.rfind(':'); line.starts_with("listening ") && colon != std::string::npos) {
      Port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
    }
  }
  ~DelayLine() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  std::uint16_t Port = 0;  // 0: it did not start

 private:
  pid_t pid_ = -1;
};

struct Setup {
  transport::TLSConfig hub, edge;
  transport::PeerPin hubPin, edgePin;
  int delayMs = 0;  // > 0: every carrier crosses a delay line
};

// A listener of `kind` on the hub side and a carrier dialled to it from the
// edge side, then one stream timed across them: from the edge to the hub,
// or from the hub to the edge when `download`. MiB/s, 0 on failure.
double rateOver(std::string_view kind, const Setup& s, Side& edgeSide, Side& hubSide, std::size_t total, bool& ok,
                bool download = false) {
  const auto hubEx = hubSide.io.get_executor();
  std::unique_ptr<transport::Listener> listener;
  std::function<CarrierResult(const std::string& port)> dial;
  if (kind == transport::KindTLS) {
    auto l = transport::ListenTLS(hubEx, base::Context::Background(), "127.0.0.1:0", s.hub, {});
    auto d = transport::NewTLSDialer(s.edge, {});
    if (!l || !d) return ok = false, 0;
    listener = std::move(*l);
    dial = [&, d = *d](const std::string& port) {
      return Run(edgeSide.io.get_executor(), dialTLS(d, "127.0.0.1:" + port));
    };
  } else if (kind == transport::KindWSS) {
    transport::WSSOptions o;
    o.Host = "127.0.0.1";
    auto l = transport::ListenWSS(hubEx, base::Context::Background(), "127.0.0.1:0", s.hub, o);
    auto d = transport::NewWSSDialer(s.edge, o);
    if (!l || !d) return ok = false, 0;
    listener = std::move(*l);
    dial = [&, d = *d](const std::string& port) {
      return Run(edgeSide.io.get_executor(), dialWSS(d, "wss://127.0.0.1:" + port + "/korvane/v1"));
    };
  } else if (kind == transport::KindSplitHTTPS) {
    transport::SplitHTTPSOptions o;
    o.Host = "127.0.0.1";
    auto l = transport::ListenSplitHTTPS(hubEx, base::Context::Background(), "127.0.0.1:0", s.hub, o);
    auto d = transport::NewSplitHTTPSDialer(s.edge, o);
    if (!l || !d) return ok = false, 0;
    listener = std::move(*l);
    dial = [&, d = *d](const std::string& port) {
      return Run(edgeSide.io.get_executor(),
                 dialSplit(d, "https://127.0.0.1:" + port + std::string(transport::kSplitHTTPSPath)));
    };
  } else {
    transport::WSInnerTLSOptions h, e;
    h.Host = e.Host = "127.0.0.1";
    h.PeerPins = {s.edgePin};
    e.PeerPins = {s.hubPin};
    auto l = transport::ListenWSInnerTLS(hubEx, base::Context::Background(), "127.0.0.1:0", s.hub, h);
    auto d = transport::NewWSInnerTLSDialer(s.edge, e);
    if (!l || !d) {
      std::fprintf(stderr, "setup %s: %s\n", std::string(kind).c_str(), (!l ? l.error() : d.error()).what());
      return ok = false, 0;
    }
    listener = std::move(*l);
    dial = [&, d = *d](const std::string& port) {
      return Run(edgeSide.io.get_executor(),
                 dialInner(d, "ws://127.0.0.1:" + port + std::string(transport::kWSInnerPath)));
    };
  }
  std::optional<DelayLine> delay;
  std::uint16_t port = listener->Addr().port;
  if (s.delayMs > 0) {
    delay.emplace(port, s.delayMs);
    if (delay->Port == 0) {
      std::fprintf(stderr, "the delay line did not start\n");
      return ok = false, 0;
    }
    port = delay->Port;
  }
  auto accepted = std::async(std::launch::async, [&] { return Run(hubEx, acceptOne(*listener)); });
  auto e = dial(std::to_string(port));
  auto h = accepted.get();
  if (!e || !h) {
    std::fprintf(stderr, "carrier %s: %s\n", std::string(kind).c_str(), (!e ? e.error() : h.error()).what());
    ok = false;
    return 0;
  }
  std::shared_ptr<base::ByteStream> edge(std::move(*e)), hub(std::move(*h));
  // The sender's session dials its stream.
  if (download) return bench::MuxStreamRate(hubSide, edgeSide, hub, edge, total, ok);
  return bench::MuxStreamRate(edgeSide, hubSide, edge, hub, total, ok);
}

}  // namespace

// Each carrier across the delay line: TLS, split HTTPS download and upload.
int acrossTheDelayLine(const Setup& s, std::size_t total, Side& hubSide, Side& edgeSide) {
  bool ok = true;
  std::vector<double> tls, splitDown, splitUp;
  for (int round = 0; round < 3; round++) {
    tls.push_back(rateOver(transport::KindTLS, s, edgeSide, hubSide, total, ok));
    splitDown.push_back(rateOver(transport::KindSplitHTTPS, s, edgeSide, hubSide, total, ok, true));
    splitUp.push_back(rateOver(transport::KindSplitHTTPS, s, edgeSide, hubSide, total, ok));
  }
  std::printf("transport_ws_bench: %zu MiB one way over one mux stream across the delay line (%d ms each way, "
              "%d ms round trip, 16 MiB window), 3 rounds\n",
              total >> 20, s.delayMs, 2 * s.delayMs);
  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-34s %8.2f MiB/s (median %.2f)\n", what, bench::Best(v), bench::Median(v));
  };
  line("mux stream over TLS carrier:", tls);
  line("split HTTPS download (hub to edge):", splitDown);
  line("split HTTPS upload (edge to hub):", splitUp);
  const auto d = bench::RatioOf(splitDown, tls), u = bench::RatioOf(splitUp, tls);
  std::printf("  split HTTPS download / TLS: %.3f (median of rounds %.3f)\n", d.Goal(), d.medianOfRounds);
  std::printf("  split HTTPS upload / TLS:   %.3f (median of rounds %.3f)\n", u.Goal(), u.medianOfRounds);
  // One upload, and one HTTP/2 window of download (64 KiB, a chunk), per
  // round trip; an upload carries what one carrier write brings, which the
  // multiplexer makes one data frame (at most 32 KiB).
  const double rtt = 2 * s.delayMs / 1000.0;
  std::printf("  per round trip: 64 KiB gives %.2f MiB/s, 32 KiB %.2f MiB/s\n", (64.0 / 1024) / rtt,
              (32.0 / 1024) / rtt);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  int delayMs = 0;
  if (argc > 2 && std::string_view(argv[1]) == "--delay-ms") {
    delayMs = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  const std::size_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : delayMs > 0 ? 8 : 256) << 20;
  char tmpl[] = "/tmp/korvane-ws-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  if (!bench::MakePKI(dir)) {
    std::fprintf(stderr, "cannot make test certificates with the openssl command\n");
    return 1;
  }
  Setup s;
  s.hub = bench::HubTLS(dir);
  s.edge = bench::EdgeTLS(dir);
  s.edge.ServerName = "127.0.0.1";
  s.hubPin = pinOf(dir / "ca.pem");
  s.edgePin = pinOf(dir / "edge.pem");
  s.delayMs = delayMs;

  const int nthreads = bench::ThreadsPerSide();
  Side hubSide(nthreads, 0), edgeSide(nthreads, nthreads);
  if (delayMs > 0) {
    const int rc = acrossTheDelayLine(s, total, hubSide, edgeSide);
    fs::remove_all(dir);
    return rc;
  }
  bool ok = true;
  std::vector<double> tls, wss, inner, splitDown, splitUp;
  for (int round = 0; round < 5; round++) {
    tls.push_back(rateOver(transport::KindTLS, s, edgeSide, hubSide, total, ok));
    wss.push_back(rateOver(transport::KindWSS, s, edgeSide, hubSide, total, ok));
    inner.push_back(rateOver(transport::KindWSInnerTLS, s, edgeSide, hubSide, total, ok));
    splitDown.push_back(rateOver(transport::KindSplitHTTPS, s, edgeSide, hubSide, total, ok, true));
    splitUp.push_back(rateOver(transport::KindSplitHTTPS, s, edgeSide, hubSide, total, ok));
  }
  fs::remove_all(dir);

  std::printf("transport_ws_bench: %zu MiB one way over one mux stream, loopback, %d io threads per side, 5 rounds\n",
              total >> 20, nthreads);
  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-34s %8.1f MiB/s (median %.1f)\n", what, bench::Best(v), bench::Median(v));
  };
  line("mux stream over TLS carrier:", tls);
  line("mux stream over WSS:", wss);
  line("mux stream over WS-inner-TLS:", inner);
  line("split HTTPS download (hub to edge):", splitDown);
  line("split HTTPS upload (edge to hub):", splitUp);
  const auto w = bench::RatioOf(wss, tls), i = bench::RatioOf(inner, tls);
  std::printf("  WSS / TLS:          %.2f (goal >= 0.70; best to best %.2f, median of rounds %.2f)\n", w.Goal(),
              w.bestToBest, w.medianOfRounds);
  std::printf("  WS-inner-TLS / TLS: %.2f (goal >= 0.50; best to best %.2f, median of rounds %.2f)\n", i.Goal(),
              i.bestToBest, i.medianOfRounds);
  const auto d = bench::RatioOf(splitDown, tls), u = bench::RatioOf(splitUp, tls);
  std::printf("  split HTTPS download / TLS: %.2f (goal >= 0.50; best to best %.2f, median of rounds %.2f)\n", d.Goal(),
              d.bestToBest, d.medianOfRounds);
  std::printf("  split HTTPS upload / TLS:   %.2f (no goal: one upload in flight, so a round trip per chunk)\n",
              u.Goal());
  return ok ? 0 : 1;
}
