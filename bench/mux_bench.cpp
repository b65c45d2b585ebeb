// Multiplexer throughput, stream churn and idle-stream memory, measured
// against a plain loopback TCP copy in the same run. Prints ratios.
//
//   (a) one stream through a session pair over loopback TCP / plain TCP copy  goal >= 0.7
//   (b) 256 concurrent streams' total / (a)                                   goal >= 0.9
//   (c) stream open+close round trips per second
//   (d) memory per idle open stream                                           goal < 16 KiB
//
// KORVANE_MUX_BENCH_MIB sets the bytes moved per measurement (default 512),
// KORVANE_BENCH_THREADS the io_context threads (default 2, the smallest
// server's cores), KORVANE_MUX_BENCH_STATS=1 prints frame counts.
// GCC 12 misreads coroutine frame deallocation here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "internal/mux/session.hpp"
#include "internal/mux/tcp_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace korvane;
using Clock = std::chrono::steady_clock;

struct Pool {
  explicit Pool(int n) : guard(asio::make_work_guard(io)) {
    for (int i = 0; i < n; i++) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(io, std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) std::abort();
      p->set_value(std::move(v));
    });
    return f.get();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

std::pair<tcp::socket, tcp::socket> Connect(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  client.connect(acc.local_endpoint());
  acc.accept(server);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(server), std::move(client)};
}

constexpr int kRounds = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Plain TCP: one coroutine writes, one reads, 64 KiB at a time.
double PlainTCP(Pool& pool, std::size_t total) {
  auto [a, b] = Connect(pool.io);
  auto start = Clock::now();
  auto w = std::async(std::launch::async, [&] {
    return pool.Run([](tcp::socket& s, std::size_t total) -> asio::awaitable<int> {
      std::vector<std::uint8_t> buf(64 * 1024, 1);
      for (std::size_t sent = 0; sent < total; sent += buf.size()) {
        co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
      }
      s.shutdown(tcp::socket::shutdown_send);
      co_return 0;
    }(a, total));
  });
  pool.Run([](tcp::socket& s) -> asio::awaitable<int> {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    co_return 0;
  }(b));
  w.get();
  return total / Seconds(Clock::now() - start);
}

struct SessionPair {
  std::shared_ptr<mux::Session> hub, edge;
};

SessionPair NewPair(Pool& pool, mux::Config cfg) {
  auto [a, b] = Connect(pool.io);
  cfg.DisableHeartbeat = true;
  auto hub = mux::NewSession(mux::NewTCPStream(std::move(a)), mux::SideListener, cfg);
  auto edge = mux::NewSession(mux::NewTCPStream(std::move(b)), mux::SideDialer, cfg);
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

asio::awaitable<int> Pump(std::shared_ptr<mux::Stream> s, std::size_t total) {
  std::vector<std::uint8_t> buf(64 * 1024, 1);
  for (std::size_t sent = 0; sent < total; sent += buf.size()) {
    if (!co_await s->Write(buf)) co_return 1;
  }
  co_await s->CloseWrite();
  co_return 0;
}

asio::awaitable<int> Drain(std::shared_ptr<mux::Stream> s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return 0;
  }
}

// Moves `total` bytes hub to edge spread over `streams` streams.
double MuxThroughput(Pool& pool, SessionPair& p, int streams, std::size_t total) {
  std::vector<std::shared_ptr<mux::Stream>> hs, es;
  for (int i = 0; i < streams; i++) {
    hs.push_back(*pool.Run(p.hub->OpenStream(base::Context::Background(), Meta())));
    es.push_back(*pool.Run(p.edge->AcceptStream(base::Context::Background())));
  }
  auto left = std::make_shared<std::atomic<int>>(2 * streams);
  auto all = std::make_shared<std::promise<void>>();
  auto finished = [left, all](std::exception_ptr, int) {
    if (left->fetch_sub(1) == 1) all->set_value();
  };
  auto start = Clock::now();
  for (int i = 0; i < streams; i++) {
    asio::co_spawn(hs[i]->Executor(), Pump(hs[i], total / streams), finished);
    asio::co_spawn(es[i]->Executor(), Drain(es[i]), finished);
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
  for (auto& s : hs) pool.Run(s->Close());
  for (auto& s : es) pool.Run(s->Close());
  return rate;
}

double OpenCloseRate(Pool& pool, SessionPair& p, int rounds) {
  auto start = Clock::now();
  std::array<std::uint8_t, 16> buf{};
  for (int i = 0; i < rounds; i++) {
    auto h = *pool.Run(p.hub->OpenStream(base::Context::Background(), Meta()));
    auto e = *pool.Run(p.edge->AcceptStream(base::Context::Background()));
    pool.Run(e->Close());
    pool.Run(h->Read(buf));  // the edge's close arrives
    pool.Run(h->Close());
  }
  return rounds / Seconds(Clock::now() - start);
}

long RSSBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

double IdleStreamBytes(Pool& pool, int count) {
  mux::Config cfg = mux::DefaultConfig();
  cfg.MaxStreams = 16384;
  cfg.StreamReceiveBuffer = 32768;
  cfg.StreamReceiveQueue = 64;
  auto p = NewPair(pool, cfg);
  std::vector<std::shared_ptr<mux::Stream>> hs, es;
  hs.reserve(count);
  es.reserve(count);
  malloc_trim(0);
  long before = RSSBytes();
  for (int i = 0; i < count; i++) {
    hs.push_back(*pool.Run(p.hub->OpenStream(base::Context::Background(), Meta())));
    es.push_back(*pool.Run(p.edge->AcceptStream(base::Context::Background())));
  }
  long after = RSSBytes();
  // Both ends of every stream live in this process.
  double perStream = double(after - before) / (2.0 * count);
  hs.clear();
  es.clear();
  pool.Run(p.hub->Close());
  return perStream;
}

}  // namespace

int main() {
  std::size_t mib = 512;
  if (const char* v = std::getenv("KORVANE_MUX_BENCH_MIB")) mib = std::strtoull(v, nullptr, 10);
  const std::size_t total = mib << 20;
  int threads = 2;
  if (const char* v = std::getenv("KORVANE_BENCH_THREADS")) threads = std::max(1, std::atoi(v));
  Pool pool(threads);

  // Loopback rates on a shared machine swing by half from one run to the
  // next: each rate is the best of a few rounds, taken in turn so that a
  // slow spell hits every measurement alike.
  double plain = 0, one = 0, many = 0;
  auto p1 = NewPair(pool, mux::DefaultConfig());
  auto p256 = NewPair(pool, mux::DefaultConfig());
  for (int round = 0; round < kRounds; round++) {
    plain = std::max(plain, PlainTCP(pool, total));
    one = std::max(one, MuxThroughput(pool, p1, 1, total));
    many = std::max(many, MuxThroughput(pool, p256, 256, total));
  }
  auto pc = NewPair(pool, mux::DefaultConfig());
  double rate = OpenCloseRate(pool, pc, 2000);
  double idle = IdleStreamBytes(pool, 8000);

  std::printf("io threads: %d\n", threads);
  std::printf("plain TCP copy:            %8.1f MiB/s\n", plain / (1 << 20));
  std::printf("(a) one mux stream:        %8.1f MiB/s  ratio %.2f (goal >= 0.70)\n", one / (1 << 20), one / plain);
  std::printf("(b) 256 mux streams:       %8.1f MiB/s  ratio %.2f to (a) (goal >= 0.90)\n", many / (1 << 20),
              many / one);
  std::printf("(c) open+close round trips: %8.0f per second\n", rate);
  std::printf("(d) idle open stream:      %8.0f bytes per stream end (goal < 16384)\n", idle);
  pool.Run(p1.hub->Close());
  pool.Run(p256.hub->Close());
  pool.Run(pc.hub->Close());
  return 0;
}
