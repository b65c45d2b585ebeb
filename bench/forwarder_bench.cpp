// Throughput of one TCP connection through a hub TCP map and a session pair
// over loopback, against a direct loopback connection to the same target.
// Prints the ratio (mapped / direct) for a download and an upload; the goal
// is at least 0.5.
//
// Four parties, as on real machines: the user (this thread), the hub (the
// map and its session), the edge (its session and target connections, on its
// own io_context) and the target (a thread). See bench_util.hpp for threads,
// pinning and rounds.
//
// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_util.hpp"
#include "bench/tcp_transfer_util.hpp"
#include "internal/forwarder/edge_fixture_for_test.hpp"

namespace {

namespace asio = boost::asio;
using namespace korvane;
using tcp = asio::ip::tcp;

using bench::kChunk;
using bench::Target;
using bench::transfer;

// Seconds to move `bytes` over one stream of a session pair, without any
// TCP connection at the ends: the ceiling the map can reach.
double rawStream(std::size_t bytes) {
  const int threads = bench::ThreadsPerSide();
  forwarder::testing::IoThreads io(threads), edgeIo(threads);
  bench::PinPool(io.io, threads, 0);
  bench::PinPool(edgeIo.io, threads, threads);
  auto pair = forwarder::testing::NewSessionPair(io.io, edgeIo.io);
  auto start = std::chrono::steady_clock::now();
  auto writer = [&]() -> asio::awaitable<void> {
    protocol::OpenMetadata meta{"tcp", "127.0.0.1", 9, "raw", {}};
    auto st = co_await pair.hub->OpenStream(base::Context::Background(), meta);
    if (!st) co_return;
    std::vector<std::uint8_t> buf(128 * 1024, 'w');
    for (std::size_t left = bytes; left > 0;) {
      auto n = std::min(left, buf.size());
      if (!co_await (*st)->Write(std::span<const std::uint8_t>(buf.data(), n))) co_return;
      left -= n;
    }
    (void)co_await (*st)->CloseWrite();
  };
  auto reader = [&]() -> asio::awaitable<std::size_t> {
    auto st = co_await pair.edge->AcceptStream(base::Context::Background());
    if (!st) co_return 0;
    std::vector<std::uint8_t> buf(128 * 1024);
    std::size_t got = 0;
    for (;;) {
      auto n = co_await (*st)->Read(buf);
      if (!n) break;
      got += *n;
    }
    co_return got;
  };
  auto w = asio::co_spawn(asio::make_strand(io.io), writer(), asio::use_future);
  auto got = edgeIo.Run(reader());
  w.get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pair.hub->Abort();
  pair.edge->Abort();
  if (got != bytes) std::fprintf(stderr, "raw stream moved %zu of %zu bytes\n", got, bytes);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const std::size_t bytes = mib << 20;
  const int threads = bench::ThreadsPerSide();
  bench::PinCurrentThread(2 * threads + 1, 1);  // the user
  constexpr int kRounds = 5;
  double worst = 1e9;
  for (bool download : {true, false}) {
    Target target(bytes, download);
    forwarder::testing::Harness h(threads, mux::DefaultConfig(), threads);
    bench::PinPool(h.io.io, threads, 0);
    bench::PinPool(h.edgeIo->io, threads, threads);
    auto map = *forwarder::NewTCPMap({"bench", "127.0.0.1:0", "127.0.0.1", target.port, {}, 0}, h.pool, h.metrics);
    auto port = h.StartTCP(map);
    std::vector<double> direct, mapped;  // seconds
    for (int round = 0; round < kRounds; round++) {
      direct.push_back(transfer(target.port, bytes, download));
      mapped.push_back(transfer(port, bytes, download));
    }
    auto rates = [&](const std::vector<double>& secs) {
      std::vector<double> r;
      for (double t : secs) r.push_back(static_cast<double>(mib) / t);
      return r;
    };
    const auto directRates = rates(direct), mappedRates = rates(mapped);
    const auto ratio = bench::RatioOf(mappedRates, directRates);
    worst = std::min(worst, ratio.Goal());
    std::printf(
        "%-8s %zu MiB: direct %.0f MiB/s (median %.0f), through the map %.0f MiB/s (median %.0f), ratio %.2f "
        "(best to best %.2f, median of rounds %.2f)\n",
        download ? "download" : "upload", mib, bench::Best(directRates), bench::Median(directRates),
        bench::Best(mappedRates), bench::Median(mappedRates), ratio.Goal(), ratio.bestToBest, ratio.medianOfRounds);
  }
  double raw = rawStream(bytes);
  std::printf("one stream of a session pair alone: %.0f MiB/s\n", static_cast<double>(mib) / raw);
  std::printf("forwarder throughput ratio (worst direction, %d rounds): %.2f (goal >= 0.50), %d io threads "
              "per side\n",
              kRounds, worst, threads);
  return 0;
}
