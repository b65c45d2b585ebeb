// Multiplexer throughput, stream churn and idle-stream memory, measured
// against a plain loopback TCP copy in the same run. Prints ratios.
//
//   (a) one stream through a session pair over loopback TCP / plain TCP copy  goal >= 0.7
//   (b) 256 concurrent streams' total / (a)                                   goal >= 0.9
//   (c) stream open+close round trips per second
//   (d) memory per idle open stream                                           goal < 16 KiB
//
// KORVANE_MUX_BENCH_MIB sets the bytes moved per measurement (default 512),
// KORVANE_MUX_BENCH_STATS=1 prints frame counts. The hub and the edge side
// each run on their own io_context (see bench_util.hpp for threads, pinning
// and how rounds are summed up).
// GCC 12 misreads coroutine frame deallocation here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <span>
#include <vector>

#include <boost/asio.hpp>

#include "bench/bench_util.hpp"
#include "internal/mux/session.hpp"
#include "internal/mux/tcp_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace korvane;
using Clock = std::chrono::steady_clock;

using bench::Side;

// Runs `aw` on the side's io_context.
template <typename T>
T Run(Side& side, asio::awaitable<T> aw) {
  return bench::Run(side.io.get_executor(), std::move(aw));
}

// A loopback connection: the first socket on the hub side, the second on
// the edge side.
std::pair<tcp::socket, tcp::socket> Connect(Side& hubSide, Side& edgeSide) {
  tcp::acceptor acc(hubSide.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(edgeSide.io), server(hubSide.io);
  client.connect(acc.local_endpoint());
  acc.accept(server);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(server), std::move(client)};
}

constexpr int kRounds = 7;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Plain TCP: one coroutine writes on the hub side, one reads on the edge
// side, 64 KiB at a time, through the same socket adapter a session uses as
// its carrier: the ratio is the cost of the multiplexer alone.
double PlainTCP(Side& hubSide, Side& edgeSide, std::size_t total) {
  auto [a, b] = Connect(hubSide, edgeSide);
  auto writer = mux::NewTCPStream(std::move(a));
  auto reader = mux::NewTCPStream(std::move(b));
  auto start = Clock::now();
  auto w = std::async(std::launch::async, [&] {
    return Run(hubSide, [](base::ByteStream& s, std::size_t total) -> asio::awaitable<int> {
      std::vector<std::uint8_t> buf(64 * 1024, 1);
      const std::array<asio::const_buffer, 1> bufs{asio::buffer(buf)};
      for (std::size_t sent = 0; sent < total; sent += buf.size()) {
        if (!co_await s.WriteAll(bufs)) co_return 1;
      }
      s.Close();
      co_return 0;
    }(*writer, total));
  });
  Run(edgeSide, [](base::ByteStream& s, std::size_t total) -> asio::awaitable<int> {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::size_t got = 0; got < total;) {
      auto n = co_await s.ReadSome(buf);
      if (!n) break;
      got += *n;
    }
    co_return 0;
  }(*reader, total));
  w.get();
  return total / Seconds(Clock::now() - start);
}

struct SessionPair {
  std::shared_ptr<mux::Session> hub, edge;
};

SessionPair NewPair(Side& hubSide, Side& edgeSide, mux::Config cfg) {
  auto [a, b] = Connect(hubSide, edgeSide);
  cfg.DisableHeartbeat = true;
  // Each program has its own receive budget.
  mux::Config hubCfg = cfg, edgeCfg = cfg;
  hubCfg.ReceiveAllocator = *mux::NewReceiveAllocator(mux::kDefaultReceiveBudget);
  edgeCfg.ReceiveAllocator = *mux::NewReceiveAllocator(mux::kDefaultReceiveBudget);
  auto hub = mux::NewSession(mux::NewTCPStream(std::move(a)), mux::SideListener, hubCfg);
  auto edge = mux::NewSession(mux::NewTCPStream(std::move(b)), mux::SideDialer, edgeCfg);
  if (!hub || !edge) std::abort();
  return {*hub, *edge};
}

protocol::OpenMetadata Meta() {
  protocol::OpenMetadata m;
  m.Network = "tcp";
  m.TargetHost = "127.0.0.1";
  m.TargetPort = 80;
  return m;
}

asio::awaitable<int> Pump(std::shared_ptr<mux::Stream> s, std::span<std::uint8_t> buf, std::size_t total) {
  for (std::size_t sent = 0; sent < total; sent += buf.size()) {
    if (!co_await s->Write(buf)) co_return 1;
  }
  co_await s->CloseWrite();
  co_return 0;
}

asio::awaitable<int> Drain(std::shared_ptr<mux::Stream> s, std::span<std::uint8_t> buf) {
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return 0;
  }
}

// Moves `total` bytes hub to edge spread over `streams` streams.
double MuxThroughput(Side& hubSide, Side& edgeSide, SessionPair& p, int streams, std::size_t total) {
  std::vector<std::shared_ptr<mux::Stream>> hs, es;
  for (int i = 0; i < streams; i++) {
    hs.push_back(*Run(hubSide, p.hub->OpenStream(base::Context::Background(), Meta())));
    es.push_back(*Run(edgeSide, p.edge->AcceptStream(base::Context::Background())));
  }
  auto left = std::make_shared<std::atomic<int>>(2 * streams);
  auto all = std::make_shared<std::promise<void>>();
  auto finished = [left, all](std::exception_ptr, int) {
    if (left->fetch_sub(1) == 1) all->set_value();
  };
  // Every stream has its own 64 KiB to write from and read into, touched
  // before the clock starts.
  constexpr std::size_t kBuffer = 64 * 1024;
  std::vector<std::uint8_t> pumpBufs(streams * kBuffer, 1), drainBufs(streams * kBuffer, 0);
  auto start = Clock::now();
  for (int i = 0; i < streams; i++) {
    asio::co_spawn(hs[i]->Executor(), Pump(hs[i], std::span(pumpBufs).subspan(i * kBuffer, kBuffer), total / streams),
                   finished);
    asio::co_spawn(es[i]->Executor(), Drain(es[i], std::span(drainBufs).subspan(i * kBuffer, kBuffer)), finished);
  }
  all->get_future().wait();
  double rate = total / Seconds(Clock::now() - start);
  if (std::getenv("KORVANE_MUX_BENCH_STATS")) {
    auto h = p.hub->Stats(), e = p.edge->Stats();
    std::fprintf(stderr, "streams %d: hub sent %lu frames %lu bytes, received %lu frames; edge sent %lu frames, received %lu frames %lu bytes\n",
                 streams, (unsigned long)h.FramesSent, (unsigned long)h.BytesSent, (unsigned long)h.FramesReceived,
                 (unsigned long)e.FramesSent, (unsigned long)e.FramesReceived, (unsigned long)e.BytesReceived);
  }
  if (auto e = p.edge->Err()) std::fprintf(stderr, "edge session ended: %s\n", e->Message().c_str());
  if (auto e = p.hub->Err()) std::fprintf(stderr, "hub session ended: %s\n", e->Message().c_str());
  for (auto& s : hs) Run(hubSide, s->Close());
  for (auto& s : es) Run(edgeSide, s->Close());
  return rate;
}

double OpenCloseRate(Side& hubSide, Side& edgeSide, SessionPair& p, int rounds) {
  auto start = Clock::now();
  std::array<std::uint8_t, 16> buf{};
  for (int i = 0; i < rounds; i++) {
    auto h = *Run(hubSide, p.hub->OpenStream(base::Context::Background(), Meta()));
    auto e = *Run(edgeSide, p.edge->AcceptStream(base::Context::Background()));
    Run(edgeSide, e->Close());
    Run(hubSide, h->Read(buf));  // the edge's close arrives
    Run(hubSide, h->Close());
  }
  return rounds / Seconds(Clock::now() - start);
}

long RSSBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

double IdleStreamBytes(Side& hubSide, Side& edgeSide, int count) {
  mux::Config cfg = mux::DefaultConfig();
  cfg.MaxStreams = 16384;
  cfg.StreamReceiveBuffer = 32768;
  cfg.StreamReceiveQueue = 64;
  auto p = NewPair(hubSide, edgeSide, cfg);
  std::vector<std::shared_ptr<mux::Stream>> hs, es;
  hs.reserve(count);
  es.reserve(count);
  malloc_trim(0);
  long before = RSSBytes();
  for (int i = 0; i < count; i++) {
    hs.push_back(*Run(hubSide, p.hub->OpenStream(base::Context::Background(), Meta())));
    es.push_back(*Run(edgeSide, p.edge->AcceptStream(base::Context::Background())));
  }
  long after = RSSBytes();
  // Both ends of every stream live in this process.
  double perStream = double(after - before) / (2.0 * count);
  hs.clear();
  es.clear();
  Run(hubSide, p.hub->Close());
  return perStream;
}

}  // namespace

int main() {
  std::size_t mib = 512;
  if (const char* v = std::getenv("KORVANE_MUX_BENCH_MIB")) mib = std::strtoull(v, nullptr, 10);
  const std::size_t total = mib << 20;
  const int threads = bench::ThreadsPerSide();
  Side hubSide(threads, 0), edgeSide(threads, threads);

  std::vector<double> plain, one, many;
  auto p1 = NewPair(hubSide, edgeSide, mux::DefaultConfig());
  auto p256 = NewPair(hubSide, edgeSide, mux::DefaultConfig());
  for (int round = 0; round < kRounds; round++) {
    plain.push_back(PlainTCP(hubSide, edgeSide, total));
    one.push_back(MuxThroughput(hubSide, edgeSide, p1, 1, total));
    many.push_back(MuxThroughput(hubSide, edgeSide, p256, 256, total));
  }
  auto pc = NewPair(hubSide, edgeSide, mux::DefaultConfig());
  double rate = OpenCloseRate(hubSide, edgeSide, pc, 2000);
  double idle = IdleStreamBytes(hubSide, edgeSide, 8000);

  auto line = [&](const char* what, const std::vector<double>& v) {
    std::printf("%-26s %8.1f MiB/s best (median %.1f)\n", what, bench::Best(v) / (1 << 20), bench::Median(v) / (1 << 20));
  };
  std::printf("io threads per side: %d, %d rounds\n", threads, kRounds);
  line("plain TCP copy:", plain);
  line("(a) one mux stream:", one);
  line("(b) 256 mux streams:", many);
  const auto ra = bench::RatioOf(one, plain), rb = bench::RatioOf(many, one);
  std::printf("(a) ratio to the plain copy: %.2f (goal >= 0.70; best to best %.2f, median of rounds %.2f)\n",
              ra.Goal(), ra.bestToBest, ra.medianOfRounds);
  std::printf("(b) ratio to (a):            %.2f (goal >= 0.90; best to best %.2f, median of rounds %.2f)\n",
              rb.Goal(), rb.bestToBest, rb.medianOfRounds);
  std::printf("(c) open+close round trips: %8.0f per second\n", rate);
  std::printf("(d) idle open stream:      %8.0f bytes per stream end (goal < 16384)\n", idle);
  Run(hubSide, p1.hub->Close());
  Run(hubSide, p256.hub->Close());
  Run(hubSide, pc.hub->Close());
  return 0;
}
