// One multiplexed stream over the TLS carrier pair on loopback, against the
// same stream over plain loopback TCP: the price of TLS. Also prints raw
// bytes over the carrier and over TCP for reference.
//
//   transport_tls_bench [MiB]      (default 256 per measurement)
//
// The hub side (listener) and the edge side (dialer) each run on their own
// io_context; see bench_util.hpp for threads, pinning and rounds.

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/carrier_bench_util.hpp"
#include "internal/mux/session.hpp"
#include "internal/mux/tcp_stream.hpp"
#include "internal/transport/tls_dialer.hpp"
#include "internal/transport/tls_listener.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kChunk;
using bench::MuxStreamRate;
using bench::Run;
using bench::Side;

// Sends whole chunks of kChunk bytes, so a total that is not a multiple of kChunk is rounded up.
// main then compares the received count with total for equality, which makes that multiple a
// precondition here.
asio::awaitable<bool> sendCarrier(transport::Carrier& c, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    asio::const_buffer b(buf.data(), buf.size());
    if (!co_await c.WriteAll(std::span(&b, 1))) co_return false;
  }
  co_return true;
}

// A read may bring less than a full buffer, so the loop adds up what arrives. A failed read ends
// it early, and the short count returned is how the caller learns of the failure.
asio::awaitable<std::size_t> receiveCarrier(transport::Carrier& c, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t got = 0;
  while (got < total) {
    auto r = co_await c.ReadSome(buf);
    if (!r) break;
    got += *r;
  }
  co_return got;
}

// Unlike sendCarrier, this reports a failed write by an exception, because use_awaitable without
// an error code throws. The returned true only gives Run a value to hand back.
asio::awaitable<bool> sendTCP(asio::ip::tcp::socket& s, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
  }
  co_return true;
}

// End of stream throws here as well, so a count that is returned has reached total.
asio::awaitable<std::size_t> receiveTCP(asio::ip::tcp::socket& s, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t got = 0;
  while (got < total) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  co_return got;
}

asio::awaitable<base::Result<std::unique_ptr<transport::Carrier>>> acceptOne(transport::TLSListener& l) {
  co_return co_await l.Accept(base::Context::Background());
}

asio::awaitable<bool> acceptTCP(asio::ip::tcp::acceptor& a, asio::ip::tcp::socket& s) {
  co_await a.async_accept(s, asio::use_awaitable);
  co_return true;
}

asio::awaitable<bool> connectTCP(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint ep) {
  co_await s.async_connect(ep, asio::use_awaitable);
  co_return true;
}

// A loopback connection: the client on the edge side, the server on the hub side.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcpPair(Side& edgeSide, Side& hubSide) {
  // Port 0 lets the kernel choose a free port, which local_endpoint() reads back below. The
  // acceptor is already listening once it is constructed, so the client may connect before
  // async_accept has started.
  asio::ip::tcp::acceptor a(hubSide.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(edgeSide.io), server(hubSide.io);
  // Run returns the coroutine's result and so holds its thread until then. Accepting on a second
  // thread lets this one connect in the meantime.
  auto accepted = std::async(std::launch::async, [&] { return Run(hubSide.io.get_executor(), acceptTCP(a, server)); });
  Run(edgeSide.io.get_executor(), connectTCP(client, a.local_endpoint()));
  // The wait must come before server is used or moved: until then the accept may still be filling
  // it on the other thread.
  accepted.get();
  // Turns Nagle's algorithm off at both ends, so that small writes are not held back waiting for
  // acknowledgements.
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

}  // namespace

int main(int argc, char** argv) {
  // The argument counts MiB and the shift makes it bytes: 256 << 20 is 268435456.
  const std::size_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  char tmpl[] = "/tmp/korvane-tls-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and not a
  // pointer to a literal.
  fs::path dir = ::mkdtemp(tmpl);
  if (!bench::MakePKI(dir)) {
    std::fprintf(stderr, "cannot make test certificates with the openssl command\n");
    return 1;
  }
  const int nthreads = bench::ThreadsPerSide();
  Side hubSide(nthreads, 0), edgeSide(nthreads, nthreads);

  const transport::TLSConfig hub = bench::HubTLS(dir), edge = bench::EdgeTLS(dir);

  // Shared by the measurements of all rounds: one short transfer turns the exit code to 1, though
  // the later measurements still run and the figures are still printed.
  bool ok = true;
  std::vector<double> raw, mux, tcp, muxTCP;
  // Measures the four variants within one round, so that a slow spell of the machine tends to
  // touch both sides of a ratio.
  for (int round = 0; round < 5; round++) {
    double rawRate = 0, muxRate = 0;
    // Both passes set up their own listener and carrier pair, so the multiplexed pass does not
    // inherit a connection that the raw pass has already used.
    for (bool viaMux : {false, true}) {
      auto l = transport::ListenTLS(hubSide.io.get_executor(), base::Context::Background(), "127.0.0.1:0", hub, {});
      auto d = transport::NewTLSDialer(edge, {});
      if (!l || !d) {
        std::fprintf(stderr, "setup: %s\n", (!l ? l.error() : d.error()).what());
        return 1;
      }
      auto accepted = std::async(std::launch::async, [&] { return Run(hubSide.io.get_executor(), acceptOne(**l)); });
      auto e = Run(edgeSide.io.get_executor(),
                   d->Dial(base::Context::Background(), "127.0.0.1:" + std::to_string((*l)->Addr().port)));
      auto h = accepted.get();
      if (!e || !h) {
        std::fprintf(stderr, "carrier: %s\n", (!e ? e.error() : h.error()).what());
        return 1;
      }
      if (!viaMux) {
        // Each side runs where the carrier's own tasks (a multiplexer's) would:
        // on its executor.
        auto start = Clock::now();
        // The receiver starts first, since a sender with nobody reading would stall once the
        // buffers between them are full. The clock is already running, so starting this thread
        // counts too.
        auto receiver =
            std::async(std::launch::async, [&] { return Run((*h)->GetExecutor(), receiveCarrier(**h, total)); });
        bool sent = Run((*e)->GetExecutor(), sendCarrier(**e, total));
        // The clock stops after the receiver is done, not after the last write, which may return
        // while bytes are still in flight.
        std::size_t got = receiver.get();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (!sent || got != total) ok = false;
        // Bytes over seconds, scaled to MiB: 268435456 bytes in 0.5 s give 512.
        rawRate = static_cast<double>(got) / secs / (1 << 20);
      } else {
        // Ownership of both carriers passes to the shared pointers, leaving e and h with null
        // pointers inside.
        muxRate = MuxStreamRate(edgeSide, hubSide, std::shared_ptr<base::ByteStream>(std::move(*e)),
                                std::shared_ptr<base::ByteStream>(std::move(*h)), total, ok);
      }
    }
    double muxTCPRate = 0, tcpRate = 0;
    {
      auto [client, server] = tcpPair(edgeSide, hubSide);
      muxTCPRate = MuxStreamRate(edgeSide, hubSide, mux::NewTCPStream(std::move(client)),
                                 mux::NewTCPStream(std::move(server)), total, ok);
    }
    {
      // A new pair is needed because the sockets of the block above were moved into the
      // multiplexer's streams.
      auto [client, server] = tcpPair(edgeSide, hubSide);
      auto start = Clock::now();
      auto receiver =
          std::async(std::launch::async, [&] { return Run(hubSide.io.get_executor(), receiveTCP(server, total)); });
      Run(edgeSide.io.get_executor(), sendTCP(client, total));
      std::size_t got = receiver.get();
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      tcpRate = static_cast<double>(got) / secs / (1 << 20);
    }
    // The four lists grow together, so one index means the same round in each of them, as a ratio
    // taken round by round needs.
    raw.push_back(rawRate);
    mux.push_back(muxRate);
    tcp.push_back(tcpRate);
    muxTCP.push_back(muxTCPRate);
  }
  fs::remove_all(dir);

  std::printf("transport_tls_bench: %zu MiB one way, %zu KiB writes, loopback, %d io threads per side, 5 rounds\n",
              total >> 20, kChunk >> 10, nthreads);
  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-30s %8.1f MiB/s (median %.1f)\n", what, bench::Best(v), bench::Median(v));
  };
  line("plain TCP:", tcp);
  line("TLS carrier, raw bytes:", raw);
  line("mux stream over plain TCP:", muxTCP);
  line("mux stream over TLS carrier:", mux);
  const auto rawRatio = bench::RatioOf(raw, tcp), ratio = bench::RatioOf(mux, muxTCP);
  std::printf("  TLS carrier raw bytes / plain TCP: %.2f\n", rawRatio.Goal());
  std::printf("  mux stream over TLS / over TCP:    %.2f (goal >= 0.60; best to best %.2f, median of rounds %.2f)\n",
              ratio.Goal(), ratio.bestToBest, ratio.medianOfRounds);
  // The exit code reflects only whether the transfers were complete. A ratio below the printed
  // goal still exits with 0.
  return ok ? 0 : 1;
}
