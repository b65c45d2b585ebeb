// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/app/edge/serve_engine.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mux/tcp_stream.hpp"

namespace korvane::app::edge {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Checks the doubling, the cap and the limits on the attempt number. JitterPercent is 0, so
// Duration draws nothing that shows and exact values can be compared.
TEST(Backoff, Doubling) {
  Backoff b{1s, 30s, 0};
  // Attempt 5 would be 1 s × 2^5 = 32 s, which is above the 30 s cap, so from there on the wait
  // stays at 30 s.
  const nanoseconds want[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (int attempt = 0; attempt < 7; ++attempt) EXPECT_EQ(b.Duration(attempt), want[attempt]) << attempt;
  // A negative attempt is raised to 0 and so gives the initial delay, not a fraction of it.
  EXPECT_EQ(b.Duration(-5), 1s);
  // Attempt 31 and beyond wait as attempt 30 does.
  Backoff uncapped{1ns, nanoseconds(std::numeric_limits<std::int64_t>::max()), 0};
  // With an initial delay of 1 ns the result is the power of two itself, and the cap of 2^63 − 1
  // ns is far above 2^30. What stops the growth here is therefore the limit on the attempt and not
  // MaxDelay.
  EXPECT_EQ(uncapped.Duration(30), nanoseconds(1LL << 30));
  EXPECT_EQ(uncapped.Duration(31), nanoseconds(1LL << 30));
  EXPECT_EQ(uncapped.Duration(1000), nanoseconds(1LL << 30));
}

// A product too large for 64 bits, or not finite, is the cap; no conversion
// of an out-of-range double happens on the way.
TEST(Backoff, OverflowTakesTheCap) {
  // The largest 64-bit count, 2^63 − 1. As a double it rounds up to 2^63, a value that no longer
  // converts back, which is why the rows below probe the products right around it.
  const auto huge = nanoseconds(std::numeric_limits<std::int64_t>::max());
  struct Case {
    Backoff b;
    std::int64_t attempt;
    nanoseconds want;
  };
  // The rows sit on both sides of the limit: 2^33 × 2^30 = 2^63 is one more than fits and becomes
  // the cap, while 2^32 × 2^30 = 2^62 still fits and must come back exact. The row with attempt 0
  // multiplies by 1, so there the initial delay alone already reaches the limit.
  for (const auto& c : std::vector<Case>{
           {{nanoseconds(1LL << 40), huge, 0}, 30, huge},              // 2^70 ns does not fit
           {{nanoseconds(1LL << 33), huge, 0}, 30, huge},              // exactly 2^63
           {{nanoseconds(1LL << 32), huge, 0}, 30, nanoseconds(1LL << 62)},
           {{huge, 30s, 0}, 30, 30s},                                   // initial far above the cap
           {{huge, huge, 0}, 0, huge},
           {{nanoseconds(1LL << 40), 1h, 0}, 30, 1h},
           {{-1s, 30s, 0}, 3, 30s},                                     // a negative product is the cap
       }) {
    EXPECT_EQ(c.b.Duration(c.attempt), c.want) << c.b.InitialDelay.count() << " " << c.attempt;
  }
  // The jitter on top of the cap does not overflow either.
  Backoff jittered{nanoseconds(1LL << 40), huge, 100};
  // A draw near 1 with 100 per cent jitter nearly doubles the delay, which is already the largest
  // count, so the result has to stay at that count. The draw 0.0 takes off the full 100 per cent
  // and leaves 0.
  EXPECT_EQ(jittered.DurationWith(30, 0.999999), huge);
  EXPECT_EQ(jittered.DurationWith(30, 0.0), 0ns);
}

// The draw u scales the delay by 1 + (2u − 1) × JitterPercent / 100, so u = 0.5 leaves it alone.
// With 20 per cent of 10 s, u = 0 gives 8 s and u = 0.75 gives 10 s + 0.5 × 2 s = 11 s.
TEST(Backoff, Jitter) {
  Backoff b{10s, 10s, 20};
  EXPECT_EQ(b.DurationWith(0, 0.5), 10s);
  EXPECT_EQ(b.DurationWith(0, 0.0), 8s);
  EXPECT_EQ(b.DurationWith(0, 0.75), 11s);
  // Duration draws its own random number, so only the range can be checked. Attempt 3 would be 80
  // s and is capped to 10 s first; the jitter then spreads it over 8 s to 12 s, past the cap on
  // purpose.
  for (int i = 0; i < 200; ++i) {
    auto d = b.Duration(3);
    EXPECT_GE(d, 8s);
    EXPECT_LE(d, 12s);
  }
  // 100 per cent can reach 0, which waitRetry turns into 1 s.
  Backoff full{1s, 1s, 100};
  EXPECT_EQ(full.DurationWith(0, 0.0), 0ns);
  // The jitter is a share of the delay, so a delay of 0 stays 0 whatever is drawn.
  Backoff none{0ns, 0ns, 50};
  EXPECT_EQ(none.Duration(0), 0ns);
}

// Shows how the limit on attempts per minute overrides the configured delays. With 12 attempts the
// floor is 60 s / 12 = 5 s, which lifts the initial delay from 1 s and then pulls the maximum up
// from 2 s, so that it is not below the initial delay.
TEST(Backoff, FromReconnectSettings) {
  config::ReconnectConfig r;
  r.InitialBackoff = 1s;
  r.MaxBackoff = 2s;
  r.JitterPercent = 5;
  r.MaxAttemptsMin = 12;
  Backoff b = backoffFor(r);
  EXPECT_EQ(b.InitialDelay, 5s);
  EXPECT_EQ(b.MaxDelay, 5s);
  EXPECT_EQ(b.JitterPercent, 5);
  r.MaxAttemptsMin = 7;
  // 60 s / 7 is 8,571,428,571.4 ns; the fraction is dropped.
  EXPECT_EQ(backoffFor(r).InitialDelay, nanoseconds(8'571'428'571));
  // Zero and negative limits both mean that no floor applies, and the configured 1 s and 2 s come
  // through unchanged.
  r.MaxAttemptsMin = 0;
  EXPECT_EQ(backoffFor(r).InitialDelay, 1s);
  EXPECT_EQ(backoffFor(r).MaxDelay, 2s);
  r.MaxAttemptsMin = -3;
  EXPECT_EQ(backoffFor(r).InitialDelay, 1s);
}

TEST(WaitRetry, FullDelayOrTheEndOfTheContext) {
  asio::io_context io;
  // Keeps io.run() from returning while no coroutine is pending, since the test spawns its waits
  // one after another with gaps between them.
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  // Blocks the calling thread until the wait has ended, so it may be used only from the test's
  // thread: on the io thread it would block the very loop that has to finish the coroutine.
  auto run = [&](base::Context ctx, nanoseconds d) {
    return asio::co_spawn(io, waitRetry(std::move(ctx), d), asio::use_future).get();
  };
  EXPECT_TRUE(run(base::Context::Background(), 10ms));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiting = asio::co_spawn(io, waitRetry(ctx, 1h), asio::use_future);
  // The cancel may arrive before the coroutine has started its timer or while it is waiting; both
  // orders have to end in false.
  cancel();
  // Bounds the check, so that a wait which misses the cancel fails here after 10 s and does not
  // hold up the test for an hour.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(run(ctx, 10ms)) << "an ended context waits not at all";
  // A delay of 0 or less waits one second.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(base::Context::Background(), 0ns));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // Without the guard run() returns once its work is done, which lets the join finish.
  guard.reset();
  t.join();
}

// Walks through the checks in their order by removing one fault at a time, so each message also
// shows that the checks before it have passed.
TEST(ValidateRangeForwarding, Checks) {
  config::Config cfg;
  cfg.Forwarding.Mode = "range";
  cfg.Forwarding.Maps = {{"web", "tcp", "", "127.0.0.1", 80, ""}};
  // The unparsable range is set together with a map: the message about maps shows that maps are
  // checked before any range is parsed.
  cfg.Forwarding.TCPRanges = {"bad"};
  EXPECT_EQ(validateRangeForwarding(cfg).error().Message(), "edge app: range forwarding cannot contain explicit maps");
  cfg.Forwarding.Maps.clear();
  EXPECT_TRUE(validateRangeForwarding(cfg).error().Message().starts_with("edge app: TCP range forwarding: "));
  cfg.Forwarding.TCPRanges = {"8000-8001"};
  cfg.Forwarding.UDPRanges = {"53-53"};
  // The TCP range is valid now, so the refusal comes from the UDP side, where the only port asked
  // for, 53, is also listed as protected.
  cfg.Forwarding.ProtectedUDPPorts = {53};
  EXPECT_TRUE(validateRangeForwarding(cfg).error().Message().starts_with("edge app: UDP range forwarding: "));
  // One protocol is enough. The protected port stays in the list and does no harm, as no UDP range
  // covers it any more.
  cfg.Forwarding.UDPRanges.clear();
  EXPECT_TRUE(validateRangeForwarding(cfg));
  cfg.Forwarding.TCPRanges.clear();
  EXPECT_EQ(validateRangeForwarding(cfg).error().Message(),
            "edge app: range forwarding requires at least one TCP or UDP port");
}

// A carrier over a loopback TCP connection whose far end the test's hub holds.
class testCarrier final : public transport::Carrier {
 public:
  // The kind is only a label handed over by the dial, so a plain TCP connection can stand for
  // "quic" as well as "tls" and the chain can be tested without either protocol.
  testCarrier(std::shared_ptr<base::ByteStream> inner, std::string kind)
      : inner_(std::move(inner)), kind_(std::move(kind)) {}
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    return inner_->ReadSome(buf);
  }
  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    return inner_->WriteAll(bufs);
  }
  void SetWriteTimeout(std::chrono::nanoseconds t) override { inner_->SetWriteTimeout(t); }
  void Close() override { inner_->Close(); }
  transport::Kind Kind() const override { return kind_; }
  transport::NetAddr LocalAddr() const override { return {}; }
  transport::NetAddr RemoteAddr() const override { return {}; }
  // The deadline setters report success and do nothing, so a test on this carrier must not count
  // on a deadline ending a read or write. Only the write timeout reaches the stream below.
  base::Result<void> SetDeadline(transport::Deadline) override { return {}; }
  base::Result<void> SetReadDeadline(transport::Deadline) override { return {}; }
  base::Result<void> SetWriteDeadline(transport::Deadline) override { return {}; }

 private:
  std::shared_ptr<base::ByteStream> inner_;
  std::string kind_;
};

// The hub's side for the engine: accepts the edge's TCP connections, and
// runs a listening multiplexer session on each carrier that passed the
// test's admission.
class testHub {
 public:
  // Port 0 lets the system choose a free port. The acceptor is bound and listening once it is
  // built, so Endpoint() can be used straight after construction and connections queue until
  // accept() picks them up.
  testHub() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), guard_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
    accept();
  }
  // The handlers capture this, so the thread has to be joined before any member goes away.
  // Aborting the sessions first ends what they still have open; stop() then makes run() return
  // even if handlers are left in the queue.
  ~testHub() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    for (auto& s : Sessions()) s->Abort();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::ip::tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }
  // Returns a copy taken under the lock, because the io thread appends to the list while the
  // test's thread looks at it. The shared pointers keep a session usable after the call.
  std::vector<std::shared_ptr<mux::Session>> Sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  // Connections whose carrier was closed without a session on it.
  int ClosedUnused() const { return closedUnused_.load(); }
  asio::io_context& io() { return io_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket sock) {
      // An error, such as the one from closing the acceptor, ends the chain of accepts, as
      // accept() is called again only after a success.
      if (ec) return;
      auto s = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
      // The edge's admission writes one byte "A" when it admits; anything
      // else, an EOF included, is a carrier closed unused.
      auto byte = std::make_shared<char>(0);
      // The handler holds the socket and the one-byte buffer through shared pointers, since both
      // have to outlive this function. Reading exactly one byte leaves whatever follows it in the
      // socket for the multiplexer.
      asio::async_read(*s, asio::buffer(byte.get(), 1), [this, s, byte](boost::system::error_code rec, std::size_t) {
        if (rec || *byte != 'A') {
          ++closedUnused_;
          return;
        }
        auto session = mux::NewSession(mux::NewTCPStream(std::move(*s)), mux::SideListener, mux::DefaultConfig());
        if (session) {
          std::lock_guard lock(mu_);
          sessions_.push_back(*session);
        }
      });
      // Accepts the next connection without waiting for this one's admission byte, so a silent
      // connection doesn't hold up the other workers of a pool.
      accept();
    });
  }

  // Declared first and therefore destroyed last: the acceptor, the guard and the sessions' sockets
  // all depend on this context.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  // Guards sessions_, which the io thread fills and the test's thread reads.
  std::mutex mu_;
  std::vector<std::shared_ptr<mux::Session>> sessions_;
  std::atomic<int> closedUnused_{0};
};

// Dials the test hub, or fails, as the test says; remembers every dial.
class testFactory final : public common::CarrierFactory {
 public:
  explicit testFactory(asio::ip::tcp::endpoint hub) : hub_(hub) {}
  // Decides by the zero-based number of the dial whether it connects. Dial reads it without a
  // lock, so a test has to set it before startServe().
  std::function<bool(int dial)> Connects = [](int) { return true; };

  // Notes the kind and the time before it decides the outcome, so refused dials appear in Kinds()
  // and Times() too. The configured endpoint is ignored; each connection goes to the test's hub.
  asio::awaitable<base::Result<std::unique_ptr<transport::Carrier>>> Dial(base::Context, config::Config,
                                                                         config::Endpoint,
                                                                         std::string kind) override {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      // The size before the append is this dial's number. Taking it and appending under one lock
      // gives concurrent workers different numbers.
      n = static_cast<int>(kinds_.size());
      kinds_.push_back(kind);
      times_.push_back(std::chrono::steady_clock::now());
    }
    if (!Connects(n)) co_return base::Fail(base::Error("test dial refused"));
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    // as_tuple delivers a failed connect as a value, so it becomes a Result and does not leave the
    // coroutine as an exception.
    auto [ec] = co_await sock.async_connect(hub_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail(base::Error(ec.message()));
    co_return std::make_unique<testCarrier>(mux::NewTCPStream(std::move(sock)), kind);
  }
  // The edge only dials, so this exists to satisfy the interface and fails if it is ever reached.
  base::Result<std::unique_ptr<transport::Listener>> Listen(transport::ExecutorSource, const base::Context&,
                                                            const config::Config&, const config::Endpoint&,
                                                            transport::Kind) override {
    return base::Fail(base::Error("no listener"));
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  asio::ip::tcp::endpoint hub_;
  std::mutex mu_;
  std::vector<std::string> kinds_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// Polls every 5 ms from the test's thread, because the engine and the hub make progress on other
// threads. The predicate has to be cheap to repeat and must do its own locking.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, in case the condition came true during the final sleep.
  return pred();
}

// Runs the real engine against the hub above, with only the dialling and the admission replaced. A
// test edits cfg_, options_ or factory_ first, then calls startServe(), watches the hub and the
// status file, and stops the engine with stopServe().
class ServeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-edge-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.SchemaVersion = 1;
    cfg_.Node.Role = "kharej";
    cfg_.Node.Name = "edge-main";
    // Only the path is set here. The directory does not exist yet, and the engine makes it when it
    // starts.
    cfg_.Node.StateDir = dir_ + "/state";
    cfg_.Transport.Mode = "forward";
    cfg_.Transport.Primary = "quic";
    cfg_.Transport.Fallback = {"tls"};
    // Nothing connects to this address, as the factory dials the hub's own port; the entry is
    // there so that an endpoint can be selected.
    cfg_.Transport.Endpoints = {{"main", "127.0.0.1:1", "hub.example.test", 0}};
    cfg_.Transport.SessionPool = 1;
    cfg_.Transport.MaxStreams = 64;
    cfg_.Transport.MaxFrameBytes = 65536;
    cfg_.Transport.QueueBytes = 16777216;
    // The delays run from 20 ms up to 200 ms, with no jitter and no limit per minute, so the
    // retries follow plain doublings that a test can calculate.
    cfg_.Transport.Reconnect = {20ms, 200ms, 0, 0};
    cfg_.Forwarding.Mode = "disabled";
    cfg_.Health.Interval = 1s;
    cfg_.Health.FailureThreshold = 3;
    // Stands in for admission: it sends the byte the hub waits for, or fails without sending
    // anything. It captures the fixture, so the engine must have stopped before the fixture is
    // destroyed, which TearDown sees to.
    options_.ProveCarrier = [this](base::Context, transport::Carrier* c) -> asio::awaitable<base::Result<void>> {
      ++proofs_;
      if (refuseProof_) co_return base::Fail(base::Error("test admission refused"));
      std::array<asio::const_buffer, 1> admit{asio::buffer("A", 1)};
      co_return co_await c->WriteAll(admit);
    };
  }
  void TearDown() override {
    // The engine keeps writing its status until it ends, so it has to stop before its directory is
    // removed.
    stopServe();
    std::filesystem::remove_all(dir_);
  }

  void startServe() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    Service svc;
    svc.Factory = factory_;
    // The engine gets copies of the configuration and options, so edits to cfg_ or options_ after
    // this point do not reach it. Serve blocks until the context ends and therefore needs its own
    // thread.
    served_ = std::async(std::launch::async, [svc, ctx = ctx, cfg = cfg_, opts = options_] {
      return svc.Serve(ctx, cfg, opts);
    });
  }
  base::Result<void> stopServe() {
    // get() leaves the future invalid, so the second call, from TearDown after a test has already
    // stopped the engine, is a harmless success.
    if (!served_.valid()) return {};
    cancel_();
    return served_.get();
  }

  // Gives null for a file that is missing or is not valid JSON, so a test can poll it before the
  // engine's first write.
  nlohmann::json status() {
    std::ifstream in(cfg_.Node.StateDir + "/status.json");
    if (!in) return nullptr;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return nlohmann::json::accept(text) ? nlohmann::json::parse(text) : nlohmann::json(nullptr);
  }
  std::string state() {
    auto s = status();
    return s.is_object() ? s.value("state", "") : "";
  }

  std::string dir_;
  config::Config cfg_;
  ServeOptions options_;
  // Has to stand before factory_, whose initialiser asks the hub for its endpoint.
  testHub hub_;
  std::shared_ptr<testFactory> factory_ = std::make_shared<testFactory>(hub_.Endpoint());
  std::atomic<int> proofs_{0};
  // Atomic because the proof reads it, and counts in proofs_, on the engine's side while the
  // test's thread uses both.
  std::atomic<bool> refuseProof_{false};
  base::CancelFunc cancel_;
  std::future<base::Result<void>> served_;
};

// Gives each case its own copy of a working configuration with one fault put in. The context never
// ends, so Serve can return here only by refusing to start.
TEST_F(ServeEngineTest, StartUpRefusals) {
  struct Case {
    std::string name;
    std::function<void(config::Config&, ServeOptions&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"role", [](auto& c, auto&) { c.Node.Role = "iran"; }, "edge app: role mismatch"},
      {"l3", [](auto& c, auto&) { c.Transport.Mode = "l3"; }, "edge app: only transport.mode=forward is implemented"},
      {"forwarding mode", [](auto& c, auto&) { c.Forwarding.Mode = "off"; }, "edge app: forwarding mode is not implemented"},
      {"endpoint", [](auto&, auto& o) { o.EndpointName = "other"; }, "app: "},
      {"chain", [](auto&, auto& o) { o.Transport = "pigeon"; }, "app: unsupported transport \"pigeon\""},
      {"proof", [](auto&, auto& o) { o.ProveCarrier = nullptr; }, "edge app: carrier admission proof is required"},
      {"range with maps",
       [](auto& c, auto&) {
         c.Forwarding.Mode = "range";
         c.Forwarding.Maps = {{"web", "tcp", "", "127.0.0.1", 80, ""}};
       },
       "edge app: range forwarding cannot contain explicit maps"},
      {"range without ports", [](auto& c, auto&) { c.Forwarding.Mode = "range"; },
       "edge app: range forwarding requires at least one TCP or UDP port"},
      {"mux", [](auto& c, auto&) { c.Transport.MaxStreams = 0; }, "app: invalid mux resource configuration"},
      {"allow-all target", [](auto& c, auto&) { c.Forwarding.AllowedTargetCIDRs = {"0.0.0.0/0"}; },
       "edge app: target policy: forwarder: allow-all target CIDR is forbidden"},
      {"request policy",
       [](auto& c, auto&) {
         c.Forwarding.Mode = "explicit";
         c.Forwarding.Maps = {{"tun", "l3", "", "127.0.0.1", 1, ""}};
       },
       "edge app: forwarding map 0: network must be tcp or udp"},
  };
  for (const auto& c : cases) {
    config::Config cfg = cfg_;
    ServeOptions opts = options_;
    c.edit(cfg, opts);
    Service svc;
    svc.Factory = factory_;
    auto r = svc.Serve(base::Context::Background(), cfg, opts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
  }
  // Holds for all the cases together: none of them got as far as a dial or a status file.
  EXPECT_TRUE(factory_->Kinds().empty());
  EXPECT_FALSE(std::filesystem::exists(cfg_.Node.StateDir + "/status.json"));
  Service svc;
  svc.Factory = factory_;
  // The state directory cannot be made: no serve lock.
  config::Config cfg = cfg_;
  // No directory can be created under /proc, not even by root, so this fails whatever user runs
  // the test.
  cfg.Node.StateDir = "/proc/korvane-no-such-dir";
  auto r = svc.Serve(base::Context::Background(), cfg, options_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("edge app: take serve lock: ")) << r.error().Message();
  // The status file cannot be replaced: the pre-dial write fails the start.
  ASSERT_EQ(::mkdir(cfg_.Node.StateDir.c_str(), 0700), 0);
  // A directory in the place of the status file cannot be replaced by a regular file.
  ASSERT_EQ(::mkdir((cfg_.Node.StateDir + "/status.json").c_str(), 0700), 0);
  r = svc.Serve(base::Context::Background(), cfg_, options_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("edge app: write pre-dial status: ")) << r.error().Message();
  EXPECT_TRUE(factory_->Kinds().empty());
}

// One serve run per state directory.
TEST_F(ServeEngineTest, ASecondServeOfTheSameNodeFails) {
  startServe();
  // Once the hub has a session, the first run is well past its start and holds the lock, so the
  // second call cannot win by being early.
  ASSERT_TRUE(Eventually([&] { return hub_.Sessions().size() == 1; }));
  Service svc;
  svc.Factory = factory_;
  auto r = svc.Serve(base::Context::Background(), cfg_, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "edge app: another serve is already running with state directory " + cfg_.Node.StateDir);
  // Still the single dial of the first run, so the second gave up before dialling. The checks
  // after it show that the first run was not disturbed.
  EXPECT_EQ(factory_->Kinds().size(), 1u);
  EXPECT_TRUE(stopServe());
  EXPECT_EQ(state(), "stopped");
}

// Each attempt dials the chain's kind at attempt mod length; after a served
// session the next dial is attempt 1.
TEST_F(ServeEngineTest, ChainOrderBackoffAndReconnect) {
  // Dials 0 to 3 fail and dial 4 connects. Over a chain of two, attempts 0 to 4 take the kinds at
  // 0, 1, 0, 1, 0.
  factory_->Connects = [](int n) { return n >= 4; };
  startServe();
  ASSERT_TRUE(Eventually([&] { return hub_.Sessions().size() == 1; }));
  EXPECT_EQ(factory_->Kinds(), (std::vector<std::string>{"quic", "tls", "quic", "tls", "quic"}));
  auto times = factory_->Times();
  // 20, 40, 80, 160 ms apart (no jitter).
  for (std::size_t i = 1; i < 5; ++i) {
    // Only a lower bound is checked, as a busy machine can stretch a gap but not shorten it. The
    // largest, 20 << 3 = 160 ms, is still under the 200 ms cap.
    EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(20 << (i - 1))) << i;
  }
  // Polled because the engine writes the new state at its next status check, which can come after
  // the hub already has the session.
  EXPECT_TRUE(Eventually([&] { return state() == "active"; }));
  EXPECT_EQ(status()["transport"], "quic,tls");
  EXPECT_FALSE(status().contains("unhealthy_since")) << status().dump();

  // The hub ends the session: the worker redials after the initial delay with attempt 1.
  auto first = hub_.Sessions()[0];
  // Close runs on the hub's io context, where the session's socket lives, and get() waits until it
  // has finished.
  asio::co_spawn(hub_.io(), first->Close(), asio::use_future).get();
  ASSERT_TRUE(Eventually([&] { return hub_.Sessions().size() == 2; }));
  // Attempt 1 picks the second kind in the chain; a restart from attempt 0 would have dialled
  // "quic" again.
  EXPECT_EQ(factory_->Kinds().back(), "tls");
  EXPECT_TRUE(stopServe());
  EXPECT_EQ(state(), "stopped");
  EXPECT_FALSE(status().contains("unhealthy_since")) << status().dump();
}

TEST_F(ServeEngineTest, RefusedAdmissionClosesTheCarrierAndRetries) {
  refuseProof_ = true;
  cfg_.Transport.Primary = "tls";
  cfg_.Transport.Fallback.clear();
  startServe();
  // proofs_ counts on the edge's side and ClosedUnused() on the hub's. Waiting for both shows that
  // the carriers were really closed after the refusal and not just dropped from the edge's books.
  ASSERT_TRUE(Eventually([&] { return proofs_.load() >= 3 && hub_.ClosedUnused() >= 3; }));
  EXPECT_TRUE(hub_.Sessions().empty());
  for (const auto& k : factory_->Kinds()) EXPECT_EQ(k, "tls");
  EXPECT_EQ(state(), "connecting");
  // Since when no session has been healthy: here, since serve started.
  EXPECT_TRUE(status().contains("unhealthy_since")) << status().dump();
  EXPECT_TRUE(stopServe());
}

// Cancelling while a worker waits its backoff ends it at once.
TEST_F(ServeEngineTest, CancelDuringBackoff) {
  // With delays of an hour, neither a retry nor the normal end of the wait can explain a quick
  // stop.
  cfg_.Transport.Reconnect = {1h, 1h, 0, 0};
  factory_->Connects = [](int) { return false; };
  startServe();
  // The factory records a dial before refusing it, so at this point the worker is waiting its
  // backoff or just about to.
  ASSERT_TRUE(Eventually([&] { return factory_->Kinds().size() == 1; }));
  EXPECT_EQ(state(), "connecting");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stopServe());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(state(), "stopped");
  EXPECT_EQ(factory_->Kinds().size(), 1u);
}

// The workers of one pool start their first dials one after another.
TEST_F(ServeEngineTest, FirstDialsAreStaggered) {
  cfg_.Transport.SessionPool = 4;
  cfg_.Transport.Primary = "tls";
  cfg_.Transport.Fallback.clear();
  // Taken before the engine starts, so that it is no later than the moment the workers begin to
  // count their steps.
  const auto begin = std::chrono::steady_clock::now();
  startServe();
  ASSERT_TRUE(Eventually([&] { return hub_.Sessions().size() == 4; }));
  // Without the stagger all four would dial at once; with it the i-th dial
  // comes no sooner than i steps after the start.
  auto times = factory_->Times();
  ASSERT_EQ(times.size(), 4u);
  std::sort(times.begin(), times.end());
  for (std::size_t i = 1; i < 4; ++i) {
    // Measured from the start and not between neighbours, because a dial that runs late shortens
    // the gap to the next one. The last of the four comes after at least 3 × 100 ms.
    EXPECT_GE(times[i] - begin, kWorkerStagger * static_cast<int>(i)) << i;
  }
  EXPECT_TRUE(Eventually([&] { return status()["pool"]["sessions"] == 4; }));
  EXPECT_TRUE(stopServe());
  auto last = status();
  EXPECT_EQ(last["state"], "stopped");
}

// The streams the hub opens reach their targets through the pair's policy.
TEST_F(ServeEngineTest, StreamsReachPermittedTargets) {
  // Never run: the target uses only blocking calls, which need a context but no event loop.
  asio::io_context targetIo;
  asio::ip::tcp::acceptor target(targetIo, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = target.local_endpoint().port();
  cfg_.Forwarding.Mode = "explicit";
  cfg_.Forwarding.Maps = {{"web", "tcp", "", "127.0.0.1", port, ""}};
  cfg_.Transport.Primary = "tls";
  cfg_.Transport.Fallback.clear();
  startServe();
  ASSERT_TRUE(Eventually([&] { return hub_.Sessions().size() == 1; }));
  auto session = hub_.Sessions()[0];
  // Opens a stream from the hub's side. Opening succeeds even for a target the edge will refuse,
  // as the refusal only shows up on the first read.
  auto open = [&](std::string mapID, std::uint16_t p) {
    protocol::OpenMetadata meta{"tcp", "127.0.0.1", p, std::move(mapID), {}};
    auto st = asio::co_spawn(hub_.io(), session->OpenStream(base::Context::Background(), meta), asio::use_future).get();
    EXPECT_TRUE(st);
    return *st;
  };
  // accept() blocks, so it waits on another thread while this one opens the stream that makes the
  // edge connect.
  auto served = std::async(std::launch::async, [&] {
    auto s = target.accept();
    asio::write(s, asio::buffer(std::string("hi")));
  });
  auto st = open("web", port);
  std::vector<std::uint8_t> buf(16);
  auto n = asio::co_spawn(hub_.io(), st->Read(buf), asio::use_future).get();
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "hi");
  served.get();
  // Another map ID or port is not what the pair forwards.
  auto refused = open("other", port);
  auto r = asio::co_spawn(hub_.io(), refused->Read(buf), asio::use_future).get();
  ASSERT_FALSE(r);
  // The error must be one sent by the edge, with its code and text, and not a local failure of the
  // stream.
  auto remote = mux::AsRemoteError(r.error());
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Code, 5);
  EXPECT_EQ(remote->Message, "forwarding request rejected");
  EXPECT_TRUE(stopServe());
  // Watched from the hub's side, which learns of the edge's shutdown only through the connection
  // and so may see it a little after stopServe() returns.
  EXPECT_TRUE(Eventually([&] { return session->Done().Done(); })) << "shutdown closes every session";
}

}  // namespace
}  // namespace korvane::app::edge
