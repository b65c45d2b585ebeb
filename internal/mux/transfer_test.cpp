// Bulk transfers, a slow consumer beside a fast one, and a stalled carrier.
// GCC 12 misreads coroutine frame deallocation here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/mux/session.hpp"
#include "internal/mux/tcp_stream.hpp"
#include "internal/mux/test_util.hpp"

namespace korvane::mux {
namespace {

namespace asio = boost::asio;
using testing::Eventually;
using testing::Loop;
using testing::QuietConfig;
using testing::TCPMeta;

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void Add(base::ByteView b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string Hex() {
    std::array<std::uint8_t, 32> out{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return base::EncodeHex(out);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Deterministic bytes, different per stream and direction.
void Fill(base::Bytes& buf, std::uint64_t& state) {
  for (auto& b : buf) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<std::uint8_t>(state >> 56);
  }
}

asio::awaitable<std::string> SendAll(std::shared_ptr<Stream> s, std::size_t total, std::uint64_t seed) {
  Digest d;
  base::Bytes buf(64 * 1024);
  std::size_t sent = 0;
  while (sent < total) {
    buf.resize(std::min(buf.capacity(), total - sent));
    Fill(buf, seed);
    d.Add(buf);
    auto r = co_await s->Write(buf);
    if (!r) co_return "write: " + r.error().Message();
    sent += buf.size();
  }
  auto r = co_await s->CloseWrite();
  if (!r) co_return "close write: " + r.error().Message();
  co_return d.Hex();
}

// Reads to the end; with a rate, sleeps so as not to exceed it.
asio::awaitable<std::string> ReceiveAll(std::shared_ptr<Stream> s, std::size_t* count = nullptr,
                                        double bytesPerSecond = 0) {
  Digest d;
  std::array<std::uint8_t, 16 * 1024> buf{};
  std::size_t got = 0;
  auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) co_return "read: " + n.error().Message();
      break;
    }
    d.Add(std::span(buf.data(), *n));
    got += *n;
    if (count) *count = got;
    if (bytesPerSecond > 0) {
      timer.expires_at(start + std::chrono::microseconds(static_cast<std::int64_t>(got / bytesPerSecond * 1e6)));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return d.Hex();
}

// Reads exactly n bytes (fewer when the stream ends first).
asio::awaitable<std::string> ReadBytes(std::shared_ptr<Stream> s, std::size_t n) {
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto k = co_await s->Read(std::span(reinterpret_cast<std::uint8_t*>(buf.data()) + got, n - got));
    if (!k) break;
    got += *k;
  }
  buf.resize(got);
  co_return buf;
}

struct Carriers {
  std::shared_ptr<base::ByteStream> a, b;
};

Carriers TCPCarriers(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acc.local_endpoint());
  acc.accept(server);
  return {NewTCPStream(std::move(server)), NewTCPStream(std::move(client))};
}

std::size_t TransferBytes() {
  // The full-size run (64 MiB per stream and direction) is for an explicit
  // request; the default keeps the sanitizer builds quick.
  if (const char* v = std::getenv("KORVANE_MUX_TRANSFER_MIB")) return std::strtoull(v, nullptr, 10) << 20;
  return 1 << 20;
}

void RunTransfer(Loop& loop, Carriers c, int streams) {
  const std::size_t total = TransferBytes();
  auto hubBudget = *NewReceiveAllocator(64 << 20);
  auto edgeBudget = *NewReceiveAllocator(64 << 20);
  Config cfg = QuietConfig();
  cfg.ReceiveAllocator = hubBudget;
  auto hub = loop.Track(NewSession(c.a, SideListener, cfg));
  cfg.ReceiveAllocator = edgeBudget;
  auto edge = loop.Track(NewSession(c.b, SideDialer, cfg));

  std::vector<std::shared_ptr<Stream>> hs, es;
  for (int i = 0; i < streams; i++) {
    hs.push_back(*loop.Run(hub->OpenStream(base::Context::Background(), TCPMeta())));
    es.push_back(*loop.Run(edge->AcceptStream(base::Context::Background())));
  }
  std::vector<std::future<std::string>> results;
  auto spawn = [&](asio::awaitable<std::string> aw) {
    auto p = std::make_shared<std::promise<std::string>>();
    results.push_back(p->get_future());
    asio::co_spawn(loop.io, std::move(aw), [p](std::exception_ptr e, std::string s) {
      if (e) {
        p->set_value("exception");
      } else {
        p->set_value(std::move(s));
      }
    });
  };
  for (int i = 0; i < streams; i++) {
    spawn(SendAll(hs[i], total, 2 * i + 1));
    spawn(ReceiveAll(es[i]));
    spawn(SendAll(es[i], total, 2 * i + 2));
    spawn(ReceiveAll(hs[i]));
  }
  for (int i = 0; i < streams; i++) {
    std::string sentDown = results[4 * i].get(), gotDown = results[4 * i + 1].get();
    std::string sentUp = results[4 * i + 2].get(), gotUp = results[4 * i + 3].get();
    EXPECT_EQ(sentDown.size(), 64u) << sentDown;
    EXPECT_EQ(sentDown, gotDown) << "stream " << i;
    EXPECT_EQ(sentUp, gotUp) << "stream " << i;
  }
  EXPECT_TRUE(Eventually([&] { return hub->Stats().ActiveStreams == 0 && edge->Stats().ActiveStreams == 0; }));
  for (auto& s : hs) EXPECT_TRUE(loop.Run(s->Close()));
  for (auto& s : es) EXPECT_TRUE(loop.Run(s->Close()));
  // The reader may still hold the frame it is reading (a closing frame the
  // peer sent last); it hands the charge back as soon as it has handled it.
  EXPECT_TRUE(Eventually([&] { return hubBudget->Used() == 0 && edgeBudget->Used() == 0; }))
      << hubBudget->Used() << " " << edgeBudget->Used();
  EXPECT_EQ(hubBudget->WindowGrowth(), 0);
  EXPECT_EQ(edgeBudget->WindowGrowth(), 0);
  EXPECT_FALSE(hub->Err());
  EXPECT_FALSE(edge->Err());
  auto closed = loop.Run(hub->Close());
  EXPECT_TRUE(closed) << closed.error().Message();
  EXPECT_TRUE(Eventually([&] { return edge->Err().has_value(); }));
}

TEST(Transfer, ManyStreamsBothWaysOverTCP) {
  Loop loop(4);
  RunTransfer(loop, TCPCarriers(loop.io), 64);
}

TEST(Transfer, ManyStreamsBothWaysOverPipe) {
  Loop loop(4);
  auto p = NewPipe(loop.io.get_executor());
  RunTransfer(loop, {p.a, p.b}, 64);
}

// A reader far slower than the carrier: its stream completes intact, never
// holds more than its window, and while its window is full and its sender
// waits, a second stream on the same session moves all its bytes.
TEST(Transfer, SlowConsumerBesideFastStream) {
  Loop loop(4);
  auto c = TCPCarriers(loop.io);
  auto edgeBudget = *NewReceiveAllocator(64 << 20);
  Config cfg = QuietConfig();
  auto hub = loop.Track(NewSession(c.a, SideListener, cfg));
  cfg.ReceiveAllocator = edgeBudget;
  auto edge = loop.Track(NewSession(c.b, SideDialer, cfg));
  auto slowH = *loop.Run(hub->OpenStream(base::Context::Background(), TCPMeta()));
  auto slowE = *loop.Run(edge->AcceptStream(base::Context::Background()));
  auto fastH = *loop.Run(hub->OpenStream(base::Context::Background(), TCPMeta()));
  auto fastE = *loop.Run(edge->AcceptStream(base::Context::Background()));

  const std::size_t slowBytes = 2 << 20;  // at 1 MiB/s: about two seconds
  const std::size_t fastBytes = 6 << 20;
  ASSERT_LT(static_cast<std::size_t>(cfg.StreamReceiveBuffer), slowBytes);  // the window holds only a part
  std::size_t slowGot = 0;
  auto sent = std::async(std::launch::async, [&] { return loop.Run(SendAll(slowH, slowBytes, 7)); });
  // Nobody reads the slow stream yet: its window fills (every byte granted
  // has arrived, none is read) and its sender has no credit left.
  auto windowFull = [&] {
    auto in = SessionTestAccess::CreditOf(*edge, slowE->ID());
    auto out = SessionTestAccess::CreditOf(*hub, slowH->ID());
    return in.granted > 0 && in.received == in.granted && in.unread == in.granted && out.send == 0;
  };
  ASSERT_TRUE(Eventually(windowFull));
  const auto full = SessionTestAccess::CreditOf(*edge, slowE->ID());

  // The fast stream moves every byte past the backed-up one, while the slow
  // stream's window stays full. (How fast is for the benchmark to tell; a
  // loaded sanitizer build proves nothing.)
  auto fs = std::async(std::launch::async, [&] { return loop.Run(SendAll(fastH, fastBytes, 8)); });
  auto fr = std::async(std::launch::async, [&] { return loop.Run(ReceiveAll(fastE)); });
  ASSERT_TRUE(Eventually(
      [&] { return SessionTestAccess::CreditOf(*edge, fastE->ID()).received >= std::int64_t(fastBytes / 2); },
      std::chrono::seconds(30)));
  EXPECT_TRUE(windowFull());
  EXPECT_EQ(fs.get(), fr.get());
  EXPECT_TRUE(windowFull());
  EXPECT_EQ(SessionTestAccess::CreditOf(*edge, slowE->ID()).received, full.received);
  EXPECT_EQ(sent.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "slow sender passed its window";

  // Only the slow stream holds data now: never more than its window.
  std::int64_t peak = edgeBudget->Used();
  auto got = std::async(std::launch::async, [&] { return loop.Run(ReceiveAll(slowE, &slowGot, 1 << 20)); });
  while (got.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    peak = std::max(peak, edgeBudget->Used());
  }
  // Its window, the fixed charge of its queued buffers, and the one frame
  // the reader has reserved and not yet handed over.
  EXPECT_LE(peak, cfg.StreamReceiveBuffer + 64 * cfg.StreamReceiveQueue + 32768 + 64);
  EXPECT_GT(peak, 0);
  EXPECT_EQ(sent.get(), got.get());
  EXPECT_EQ(slowGot, slowBytes);
  EXPECT_FALSE(hub->Err());
  EXPECT_FALSE(edge->Err());
}

// Two sessions share a receive budget far smaller than all their windows,
// and their readers fall behind. Grants wait for room instead of letting the
// peers overrun the budget: both sessions stay up and every byte arrives.
TEST(Transfer, SharedBudgetSmallerThanAllWindowsLosesNothing) {
  Loop loop(4);
  auto shared = *NewReceiveAllocator(1 << 20);
  Config cfg = QuietConfig();
  cfg.StreamReceiveBuffer = 256 << 10;
  struct Pair {
    std::shared_ptr<Session> hub, edge;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < 2; i++) {
    auto p = NewPipe(loop.io.get_executor());
    Config hubCfg = cfg;
    hubCfg.ReceiveAllocator = shared;
    auto hub = loop.Track(NewSession(p.a, SideListener, hubCfg));
    auto edge = loop.Track(NewSession(p.b, SideDialer, cfg));
    pairs.push_back({hub, edge});
  }
  // 2 x 12 streams whose starting windows of 64 KiB alone ask for one and a
  // half times what the budget holds.
  const std::size_t perStream = 512 << 10;
  std::vector<std::shared_ptr<Stream>> senders, readers;
  for (auto& p : pairs) {
    for (int i = 0; i < 12; i++) {
      senders.push_back(*loop.Run(p.edge->OpenStream(base::Context::Background(), TCPMeta())));
      readers.push_back(*loop.Run(p.hub->AcceptStream(base::Context::Background())));
    }
  }
  std::vector<std::future<std::string>> sent;
  for (std::size_t i = 0; i < senders.size(); i++) {
    sent.push_back(std::async(std::launch::async, [&, i] { return loop.Run(SendAll(senders[i], perStream, 100 + i)); }));
  }
  // Nobody reads for a while: the budget fills to its promise and stops there.
  std::int64_t peak = 0;
  for (int i = 0; i < 40; i++) {
    peak = std::max(peak, shared->Used());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(shared->Promised(), shared->Limit());
  for (std::size_t i = 0; i < readers.size(); i++) {
    // Read first: the sender finishes only as the reader takes its bytes.
    const std::string got = loop.Run(ReceiveAll(readers[i]));
    EXPECT_EQ(got, sent[i].get()) << "stream " << i;
  }
  EXPECT_LE(peak, shared->Limit());
  for (auto& p : pairs) {
    EXPECT_FALSE(p.hub->Err());
    EXPECT_FALSE(p.edge->Err());
  }
  for (auto& s : readers) EXPECT_TRUE(loop.Run(s->Close()));
  for (auto& s : senders) EXPECT_TRUE(loop.Run(s->Close()));
  EXPECT_TRUE(Eventually([&] { return shared->Used() == 0 && shared->Promised() == 0; }))
      << shared->Used() << " " << shared->Promised();
}

// Streams whose readers take their first bytes fast and then stop (as a
// user's own socket buffers take the first megabyte and then its reader
// stops) keep the windows they grew to, but windows stop growing once they
// hold half of what the budget may promise: a stream opened after them gets
// its whole starting window at once and carries its bytes, and the stalled
// ones lose nothing.
TEST(Transfer, StalledReadersLeaveNewStreamsTheirWindow) {
  Loop loop(4);
  auto p = NewPipe(loop.io.get_executor(), 16 << 20);
  auto budget = *NewReceiveAllocator(8 << 20);  // windows of 256 KiB: 24 of them fill what it may promise
  Config cfg = QuietConfig();
  cfg.StreamReceiveBuffer = 256 << 10;
  Config hubCfg = cfg;
  hubCfg.ReceiveAllocator = budget;
  auto hub = loop.Track(NewSession(p.a, SideListener, hubCfg));
  auto edge = loop.Track(NewSession(p.b, SideDialer, cfg));
  auto open = [&] {
    auto s = *loop.Run(edge->OpenStream(base::Context::Background(), TCPMeta()));
    return std::make_pair(s, *loop.Run(hub->AcceptStream(base::Context::Background())));
  };

  const std::size_t perStream = 1 << 20;
  std::vector<std::shared_ptr<Stream>> readers;
  std::vector<std::future<std::string>> sent;
  std::vector<std::string> firstHalves;
  for (int i = 0; i < 24; i++) {
    auto [s, r] = open();
    readers.push_back(r);
    sent.push_back(std::async(std::launch::async, [&loop, s = s, i] { return loop.Run(SendAll(s, perStream, 500 + i)); }));
    // Half of it read at once, then nothing.
    firstHalves.push_back(loop.Run(ReadBytes(r, perStream / 2)));
    ASSERT_EQ(firstHalves.back().size(), perStream / 2);
  }
  // Every stalled stream's window is full: what it was granted has arrived.
  ASSERT_TRUE(Eventually([&] {
    for (auto& r : readers) {
      auto c = SessionTestAccess::CreditOf(*hub, r->ID());
      if (c.received != c.granted) return false;
    }
    return true;
  }));
  const std::int64_t line = (budget->Limit() - budget->Limit() / 4) / 2;
  EXPECT_LE(budget->Promised(), line + 24 * kStartStreamWindow) << "windows grew past the budget's growth line";

  auto [late, lateReader] = open();
  EXPECT_TRUE(Eventually([&] { return SessionTestAccess::CreditOf(*hub, lateReader->ID()).granted >= kStartStreamWindow; }))
      << SessionTestAccess::CreditOf(*hub, lateReader->ID()).granted;
  auto lateSent = std::async(std::launch::async, [&loop, late = late] { return loop.Run(SendAll(late, 4 << 20, 900)); });
  const std::string got = loop.Run(ReceiveAll(lateReader));
  EXPECT_EQ(got, lateSent.get());

  // The stalled streams read on, and lose nothing.
  for (std::size_t i = 0; i < readers.size(); i++) {
    const std::string rest = loop.Run(ReadBytes(readers[i], perStream / 2));
    Digest d;
    d.Add(base::AsBytes(firstHalves[i]));
    d.Add(base::AsBytes(rest));
    EXPECT_EQ(d.Hex(), sent[i].get()) << "stream " << i;
  }
  EXPECT_FALSE(hub->Err());
  EXPECT_FALSE(edge->Err());
}

// Echoes what stream `s` brings until its end.
asio::awaitable<void> Echo(std::shared_ptr<Stream> s) {
  std::array<std::uint8_t, 16 * 1024> buf{};
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf.data(), *n))) co_return;
  }
  (void)co_await s->CloseWrite();
}

// Accepts every stream of `session` and echoes it.
asio::awaitable<void> EchoEvery(std::shared_ptr<Session> session) {
  for (;;) {
    auto s = co_await session->AcceptStream(base::Context::Background());
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, Echo(*s), asio::detached);
  }
}

// A user: opens a stream, sends `n` bytes while reading the echo back; ""
// when it came back whole.
asio::awaitable<std::string> EchoUser(std::shared_ptr<Session> session, std::size_t n, std::uint64_t seed) {
  auto s = co_await session->OpenStream(base::Context::Background(), TCPMeta());
  if (!s) co_return "open: " + s.error().Message();
  using namespace asio::experimental::awaitable_operators;
  auto [want, got] = co_await (SendAll(*s, n, seed) && ReceiveAll(*s));
  (void)co_await (*s)->Close();
  co_return want == got ? "" : "echo differs: " + want + " " + got;
}

// A burst of users opening at once while the outbound queue is full: their
// opens leave in the order of their ids, which the peer requires (it ends a
// session whose ids go backwards), and every user's echo comes back whole.
TEST(Transfer, BurstOfOpensBehindAFullQueueKeepsIdOrder) {
  Loop loop(4);
  auto c = TCPCarriers(loop.io);
  Config cfg = QuietConfig();
  cfg.WriteQueue = 4;  // full at once, so openers meet a full queue
  cfg.MaxStreams = 1024;
  // Budgets of their own: the process's default is shared with other tests.
  cfg.ReceiveAllocator = *NewReceiveAllocator(256 << 20);
  auto hub = loop.Track(NewSession(c.a, SideListener, cfg));
  cfg.ReceiveAllocator = *NewReceiveAllocator(256 << 20);
  auto edge = loop.Track(NewSession(c.b, SideDialer, cfg));
  asio::co_spawn(loop.io, EchoEvery(edge), asio::detached);

  constexpr int kUsers = 384;
  constexpr std::size_t kEcho = 64 * 1024;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kUsers; i++) {
    auto p = std::make_shared<std::promise<std::string>>();
    results.push_back(p->get_future());
    asio::co_spawn(loop.io, EchoUser(hub, kEcho, 7000 + i),
                   [p](std::exception_ptr e, std::string r) { p->set_value(e ? "exception" : std::move(r)); });
  }
  int bad = 0;
  for (int i = 0; i < kUsers; i++) {
    auto r = results[i].get();
    if (!r.empty() && bad++ < 5) ADD_FAILURE() << "user " << i << ": " << r;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(edge->Err()) << edge->Err()->Message();
  EXPECT_FALSE(hub->Err()) << hub->Err()->Message();
}

// A carrier that stops delivering ends both sessions on the heartbeat.
TEST(Transfer, StalledCarrierEndsBothSessions) {
  Loop loop;
  auto p = NewPipe(loop.io.get_executor());
  Config cfg = QuietConfig();
  cfg.DisableHeartbeat = false;
  // A ping must reach the carrier within one interval or the session ends:
  // a sanitizer build on two busy cores can leave the writer unscheduled for
  // over 100 ms, so the interval is long enough that only a stall ends it.
  cfg.HeartbeatInterval = std::chrono::milliseconds(500);
  cfg.HeartbeatTimeout = std::chrono::milliseconds(2000);
  auto hub = loop.Track(NewSession(p.a, SideListener, cfg));
  auto edge = loop.Track(NewSession(p.b, SideDialer, cfg));
  ASSERT_TRUE(Eventually([&] { return hub->Health().RTT.count() > 0 && edge->Health().RTT.count() > 0; }))
      << (hub->Err() ? hub->Err()->Message() : "hub up") << "; " << (edge->Err() ? edge->Err()->Message() : "edge up");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(hub->Err());  // pongs keep it alive past the timeout
  auto start = std::chrono::steady_clock::now();
  p.a->PauseDelivery(true);
  p.b->PauseDelivery(true);
  ASSERT_TRUE(Eventually([&] { return hub->Err() && edge->Err(); }, std::chrono::milliseconds(10000)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(base::Is(*hub->Err(), ErrHeartbeatTimeout));
  EXPECT_TRUE(base::Is(*edge->Err(), ErrHeartbeatTimeout));
  EXPECT_EQ(hub->Err()->Message(), "mux: heartbeat timed out");
  // Within the timeout plus one interval, and slack for a loaded sanitizer
  // build: far sooner than a session that never noticed would end.
  EXPECT_LT(took, std::chrono::milliseconds(2000 + 500) + std::chrono::seconds(2));
  EXPECT_TRUE(hub->Done().Done());
}

}  // namespace
}  // namespace korvane::mux
