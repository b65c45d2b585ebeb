#include "internal/app/hub/acceptance.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <deque>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/app/common/network_threads.hpp"
#include "internal/forwarder/edge_fixture_for_test.hpp"
#include "internal/mux/pipe_stream.hpp"

namespace korvane::app::hub {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

// Polls until pred holds or the time runs out.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  return korvane::forwarder::testing::Eventually(pred, limit);
}

// A carrier over one end of an in-memory pipe, from a chosen address.
class pipeCarrier final : public transport::Carrier {
 public:
  pipeCarrier(std::shared_ptr<mux::PipeStream> end, transport::NetAddr remote)
      : end_(std::move(end)), remote_(std::move(remote)) {}
  asio::any_io_executor GetExecutor() override { return end_->GetExecutor(); }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    return end_->ReadSome(buf);
  }
  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override {
    return end_->WriteAll(bufs);
  }
  void SetWriteTimeout(std::chrono::nanoseconds t) override { end_->SetWriteTimeout(t); }
  void Close() override {
    *closed = true;
    end_->Close();
  }
  transport::Kind Kind() const override { return transport::KindTLS; }
  transport::NetAddr LocalAddr() const override { return {}; }
  transport::NetAddr RemoteAddr() const override { return remote_; }
  base::Result<void> SetDeadline(transport::Deadline) override { return {}; }
  base::Result<void> SetReadDeadline(transport::Deadline) override { return {}; }
  base::Result<void> SetWriteDeadline(transport::Deadline) override { return {}; }

  // Outlives the carrier, which the hub frees once it is done with it.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

 private:
  std::shared_ptr<mux::PipeStream> end_;
  transport::NetAddr remote_;
};

// A listener fed by the test: carriers and accept errors, in order.
class fakeListener final : public transport::Listener {
 public:
  explicit fakeListener(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}

  void Push(base::Result<std::unique_ptr<transport::Carrier>> item) {
    auto shared = std::make_shared<base::Result<std::unique_ptr<transport::Carrier>>>(std::move(item));
    asio::post(strand_, [this, shared] {
      items_.push_back(std::move(*shared));
      wake();
    });
  }

  asio::awaitable<base::Result<std::unique_ptr<transport::Carrier>>> Accept(base::Context ctx) override {
    co_return co_await asio::co_spawn(strand_, acceptOnStrand(ctx), asio::use_awaitable);
  }
  transport::NetAddr Addr() const override { return {}; }
  base::Result<void> Close() override {
    asio::post(strand_, [this] {
      closed_ = true;
      wake();
    });
    return {};
  }
  transport::Kind Kind() const override { return transport::KindTLS; }

 private:
  void wake() {
    for (auto* t : waiting_) t->cancel();
  }
  asio::awaitable<base::Result<std::unique_ptr<transport::Carrier>>> acceptOnStrand(base::Context ctx) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    base::ScopedHook hook(ctx, [strand = strand_, timer] { asio::post(strand, [timer] { timer->cancel(); }); });
    for (;;) {
      if (auto err = ctx.Err()) co_return base::Fail(*err);
      if (!items_.empty()) {
        auto item = std::move(items_.front());
        items_.pop_front();
        co_return item;
      }
      if (closed_) co_return base::Fail(transport::ErrClosed);
      waiting_.insert(timer.get());
      timer->expires_at(asio::steady_timer::time_point::max());
      (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      waiting_.erase(timer.get());
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::deque<base::Result<std::unique_ptr<transport::Carrier>>> items_;
  std::set<asio::steady_timer*> waiting_;
  bool closed_ = false;
};

// What an admission stand-in saw, and how it answers.
struct admissionScript {
  std::mutex mu;
  std::vector<std::string> seen;  // remote keys, in order
  // Keys whose admission waits until its context ends (a silent peer).
  std::set<std::string> silent;
  std::set<std::string> refused;
  // The pair each key proves itself for; "pair-default" when not listed.
  std::map<std::string, std::string> pairOf;
  // The maps each pair's edge accepts; not known when not listed.
  std::map<std::string, forwarder::MapIDSet> mapsOf;
  std::atomic<int> running{0};
};

AdmitPairCarrierFunc scriptedAdmission(std::shared_ptr<admissionScript> script) {
  return [script](base::Context ctx, transport::Carrier& c) -> asio::awaitable<base::Result<admittedPair>> {
    const std::string key = carrierPeerKey(c.RemoteAddr());
    bool silent = false, refused = false;
    admittedPair pair{.PairID = "pair-default", .Maps = nullptr};
    {
      std::lock_guard lock(script->mu);
      script->seen.push_back(key);
      silent = script->silent.contains(key);
      refused = script->refused.contains(key);
      if (auto it = script->pairOf.find(key); it != script->pairOf.end()) pair.PairID = it->second;
      if (auto it = script->mapsOf.find(pair.PairID); it != script->mapsOf.end()) {
        pair.Maps = std::make_shared<const forwarder::HeldMaps>(forwarder::HeldMaps{.Every = false, .IDs = it->second});
      }
    }
    ++script->running;
    if (silent) {
      auto ex = co_await asio::this_coro::executor;
      auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      base::ScopedHook hook(ctx, [t, ex] { asio::post(ex, [t] { t->cancel(); }); });
      if (!ctx.Done()) (void)co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --script->running;
    if (silent) co_return base::Fail(*ctx.Err());
    if (refused) co_return base::Fail(base::Error("app: carrier pair is not admitted"));
    co_return pair;
  };
}

class AcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads.Start();
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    listener = std::make_shared<fakeListener>(threads.Next());
    shared = std::make_shared<acceptorShared>();
    shared->pool = forwarder::SessionPool::New();
    shared->registry = std::make_shared<sessionRegistry>(threads.Next());
    shared->slots = std::make_shared<sessionSlots>(2);
    shared->admission = boundCarrierAdmission(std::make_shared<carrierAdmissionLimiter>(1), scriptedAdmission(script));
    shared->errors = std::make_shared<errorQueue>(4);
    shared->muxConfig = mux::DefaultConfig();
    shared->muxConfig.DisableHeartbeat = true;
    shared->admissions = std::make_shared<std::atomic<int>>(0);
    shared->maxAdmissions = 64;
    shared->workers = std::make_shared<taskGroup>();
  }
  void TearDown() override {
    cancel();
    listener->Close();
    acceptorDone.wait_for(5s);
    shared->registry->closeAll();
    shared->workers->Wait();
    threads.Stop();
  }

  void startAcceptor() {
    acceptorDone = asio::co_spawn(threads.Next(), acceptSessions(ctx, listener, shared), asio::use_future);
  }

  // A carrier from `ip` whose far end the test keeps.
  struct offered {
    std::shared_ptr<std::atomic<bool>> closed;
    std::shared_ptr<mux::PipeStream> far;
  };
  offered offer(const std::string& ip) {
    auto pipe = mux::NewPipe(threads.Next());
    auto c = std::make_unique<pipeCarrier>(pipe.a, transport::NetAddr::IP("tcp", make_address(ip), 40000));
    auto closed = c->closed;
    carriers.push_back(pipe.a);
    listener->Push(std::unique_ptr<transport::Carrier>(std::move(c)));
    return {closed, pipe.b};
  }

  common::NetworkThreads threads{2};
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::shared_ptr<fakeListener> listener;
  std::shared_ptr<admissionScript> script = std::make_shared<admissionScript>();
  std::shared_ptr<acceptorShared> shared;
  std::future<void> acceptorDone;
  std::vector<std::shared_ptr<mux::PipeStream>> carriers;
};

TEST_F(AcceptanceTest, AdmittedCarriersBecomeSessionsUpToTheSlotCount) {
  startAcceptor();
  auto a = offer("192.0.2.1");
  auto b = offer("192.0.2.2");
  // A session joins the pool, then the registry.
  ASSERT_TRUE(eventually([&] { return shared->pool->Size() == 2 && shared->registry->Size() == 2; }));
  EXPECT_EQ(shared->slots->InUse(), 2);

  // Every slot taken: the next carrier passes admission and is then closed.
  auto c = offer("192.0.2.3");
  ASSERT_TRUE(eventually([&] { return c.closed->load(); }));
  {
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->seen.back(), "192.0.2.3") << "closed after its admission, not before";
  }
  EXPECT_EQ(shared->pool->Size(), 2u);

  // The edge ends a session: its slot comes back through the registry.
  a.far->Close();
  ASSERT_TRUE(eventually([&] { return shared->slots->InUse() == 1 && shared->registry->Size() == 1; }));
  EXPECT_TRUE(eventually([&] { return shared->pool->Size() == 1; }));
  auto d = offer("192.0.2.4");
  ASSERT_TRUE(eventually([&] { return shared->pool->Size() == 2; }));
  EXPECT_FALSE(d.closed->load());
  (void)b;
}

// An edge killed outright leaves its sessions behind, silent; started again,
// its newly admitted carriers take their places instead of waiting for the
// heartbeat to give up on them. Nobody else ever takes a place: not another
// pair, not a carrier that fails admission, and not the pair itself while its
// session still answers.
TEST_F(AcceptanceTest, OnlyAnAdmittedCarrierOfThePairTakesASilentSessionsPlace) {
  shared->muxConfig.DisableHeartbeat = false;
  shared->muxConfig.HeartbeatInterval = 500ms;
  shared->muxConfig.HeartbeatTimeout = 1min;  // the heartbeat itself ends nothing here
  shared->displaceSilentAfter = silentSessionLimit(shared->muxConfig);
  ASSERT_EQ(shared->displaceSilentAfter, 1s);
  script->pairOf = {{"192.0.2.1", "pair-gone"}, {"192.0.2.2", "pair-live"}, {"192.0.2.3", "pair-live"},
                    {"192.0.2.4", "pair-gone"}, {"192.0.2.5", "pair-gone"}, {"192.0.2.6", "pair-gone"}};
  script->refused.insert("192.0.2.4");
  std::vector<std::shared_ptr<mux::Session>> edges;
  // The far end runs the edge's side of the session, which answers every ping.
  auto answer = [&](const offered& o) {
    auto s = mux::NewSession(o.far, mux::SideDialer, shared->muxConfig);
    ASSERT_TRUE(s);
    edges.push_back(*s);
  };
  startAcceptor();
  auto gone = offer("192.0.2.1");  // nothing ever answers at its far end
  auto live = offer("192.0.2.2");
  answer(live);
  ASSERT_TRUE(eventually([&] { return shared->registry->Size() == 2 && shared->pool->Size() == 2; }));
  std::this_thread::sleep_for(1500ms);  // the gone edge's session is now silent for longer than 1 s

  auto otherPair = offer("192.0.2.3");  // its own session answers; the silent one is not its pair's
  auto impostor = offer("192.0.2.4");   // names the gone pair and fails admission
  ASSERT_TRUE(eventually([&] { return otherPair.closed->load() && impostor.closed->load(); }));
  EXPECT_FALSE(gone.closed->load());
  EXPECT_FALSE(live.closed->load());

  auto heir = offer("192.0.2.5");
  answer(heir);
  ASSERT_TRUE(eventually([&] { return gone.closed->load(); })) << "the silent session kept its place";
  ASSERT_TRUE(eventually([&] { return shared->registry->Size() == 2 && shared->pool->Size() == 2; }));
  EXPECT_EQ(shared->slots->InUse(), 2);
  EXPECT_FALSE(heir.closed->load());
  EXPECT_FALSE(live.closed->load());

  // The heir answers: another carrier of its pair finds no place.
  std::this_thread::sleep_for(1500ms);
  auto late = offer("192.0.2.6");
  ASSERT_TRUE(eventually([&] { return late.closed->load(); }));
  EXPECT_FALSE(heir.closed->load());
  EXPECT_EQ(shared->slots->InUse(), 2);
  for (auto& e : edges) e->Abort();
}

// A session of a killed edge may keep its place for a while (a free slot
// let its heir in without displacing it). Once the heir answers, every new
// stream goes there, not to the silent session, whose far end is gone.
TEST_F(AcceptanceTest, AnAnsweringSessionOfThePairTakesTheStreamsOfASilentOne) {
  shared->muxConfig.DisableHeartbeat = false;
  shared->muxConfig.HeartbeatInterval = 500ms;
  shared->muxConfig.HeartbeatTimeout = 1min;  // the heartbeat itself ends nothing here
  shared->displaceSilentAfter = silentSessionLimit(shared->muxConfig);
  shared->pool = forwarder::SessionPool::New(shared->displaceSilentAfter);
  shared->slots = std::make_shared<sessionSlots>(3);
  script->pairOf = {{"192.0.2.1", "pair-gone"}, {"192.0.2.2", "pair-gone"}};
  startAcceptor();
  auto gone = offer("192.0.2.1");  // nothing ever answers at its far end
  ASSERT_TRUE(eventually([&] { return shared->pool->Size() == 1; }));
  std::this_thread::sleep_for(1500ms);  // silent for longer than 1 s

  auto heir = offer("192.0.2.2");
  auto edge = mux::NewSession(heir.far, mux::SideDialer, shared->muxConfig);
  ASSERT_TRUE(edge);
  ASSERT_TRUE(eventually([&] { return shared->pool->Size() == 2; }));
  EXPECT_FALSE(gone.closed->load()) << "a free slot: nothing had to give its place";
  // Equal loads would give the first stream to the silent session, the
  // older one.
  constexpr int kStreams = 3;
  // Held open: the edge forgets a stream closed before it was accepted.
  std::vector<std::shared_ptr<mux::Stream>> opened;
  for (int i = 0; i < kStreams; ++i) {
    auto s = asio::co_spawn(threads.Next(),
                            shared->pool->OpenStream(base::Context::Background(), "tcp", "127.0.0.1", 80, "web"),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(s) << s.error().Message();
    opened.push_back(std::move(*s));
  }
  auto [within, release] = base::WithTimeout(base::Context::Background(), 10s);
  for (int i = 0; i < kStreams; ++i) {
    auto accepted = asio::co_spawn(threads.Next(), (*edge)->AcceptStream(within), asio::use_future).get();
    ASSERT_TRUE(accepted) << "stream " << i << ": " << accepted.error().Message();
  }
  release();
  (*edge)->Abort();
}

// Each admitted session joins the pool with the maps its pair signed, so
// that a map's streams reach only the edges that accept them.
TEST_F(AcceptanceTest, ASessionJoinsThePoolWithItsPairsMaps) {
  script->pairOf = {{"192.0.2.1", "pair-web"}, {"192.0.2.2", "pair-ssh"}};
  script->mapsOf = {{"pair-web", {"web"}}, {"pair-ssh", {"ssh"}}};
  startAcceptor();
  std::map<std::string, std::shared_ptr<mux::Session>> edges;
  for (const auto& [ip, pair] : script->pairOf) {
    auto s = mux::NewSession(offer(ip).far, mux::SideDialer, shared->muxConfig);
    ASSERT_TRUE(s);
    edges[pair] = *s;
  }
  ASSERT_TRUE(eventually([&] { return shared->pool->Size() == 2; }));
  auto open = [&](const std::string& mapID) {
    return asio::co_spawn(threads.Next(),
                          shared->pool->OpenStream(base::Context::Background(), "tcp", "127.0.0.1", 80, mapID),
                          asio::use_future)
        .get();
  };
  // Equal loads would send every second stream to the other session.
  std::vector<std::shared_ptr<mux::Stream>> opened;  // held open: the edge forgets a stream closed early
  for (const std::string mapID : {"web", "web", "web", "ssh", "ssh"}) {
    auto s = open(mapID);
    ASSERT_TRUE(s) << mapID << ": " << s.error().Message();
    opened.push_back(std::move(*s));
  }
  auto [within, release] = base::WithTimeout(base::Context::Background(), 10s);
  for (const auto& [pair, count] : std::map<std::string, int>{{"pair-web", 3}, {"pair-ssh", 2}}) {
    for (int i = 0; i < count; ++i) {
      auto accepted = asio::co_spawn(threads.Next(), edges[pair]->AcceptStream(within), asio::use_future).get();
      ASSERT_TRUE(accepted) << pair << " stream " << i << ": " << accepted.error().Message();
      EXPECT_EQ((*accepted)->Metadata().MapID, pair == "pair-web" ? "web" : "ssh");
    }
  }
  release();
  auto none = open("mail");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(forwarder::ErrNoHealthySession)) << none.error().Message();
  for (auto& [pair, e] : edges) e->Abort();
}

TEST_F(AcceptanceTest, RefusedAdmissionClosesTheCarrierAndGoesOn) {
  script->refused.insert("192.0.2.9");
  startAcceptor();
  auto bad = offer("192.0.2.9");
  ASSERT_TRUE(eventually([&] { return bad.closed->load(); }));
  auto good = offer("192.0.2.10");
  ASSERT_TRUE(eventually([&] { return shared->pool->Size() == 1; }));
  EXPECT_FALSE(shared->errors->TryTake()) << "admission failures are not reported";
  EXPECT_EQ(shared->slots->InUse(), 1);
  (void)good;
}

// A peer that holds valid certificates and then says nothing must not keep
// the listener's acceptors from taking the next carrier.
TEST_F(AcceptanceTest, SilentAdmissionsDoNotHoldTheAcceptor) {
  for (int i = 1; i <= 8; ++i) script->silent.insert("198.51.100." + std::to_string(i));
  startAcceptor();  // one acceptor only
  std::vector<offered> silent;
  for (int i = 1; i <= 8; ++i) silent.push_back(offer("198.51.100." + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return script->running.load() == 8; }));
  auto good = offer("192.0.2.20");
  ASSERT_TRUE(eventually([&] { return shared->pool->Size() == 1; }));
  // Ending the run ends the silent admissions, and their carriers close.
  cancel();
  for (auto& s : silent) EXPECT_TRUE(eventually([&] { return s.closed->load(); }));
  EXPECT_TRUE(eventually([&] { return script->running.load() == 0; }));
  (void)good;
}

TEST_F(AcceptanceTest, AdmissionsBeyondTheCapAreClosedAtOnce) {
  shared->maxAdmissions = 2;
  for (const char* ip : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) script->silent.insert(ip);
  startAcceptor();
  auto a = offer("198.51.100.1");
  auto b = offer("198.51.100.2");
  ASSERT_TRUE(eventually([&] { return script->running.load() == 2; }));
  auto c = offer("198.51.100.3");
  ASSERT_TRUE(eventually([&] { return c.closed->load(); }));
  std::lock_guard lock(script->mu);
  EXPECT_EQ(script->seen.size(), 2u) << "the third carrier never reached admission";
  (void)a;
  (void)b;
}

TEST_F(AcceptanceTest, AcceptErrors) {
  startAcceptor();
  listener->Push(base::Fail(transport::recoverableAccept(base::Error("transport: TLS handshake: bad certificate"))));
  auto a = offer("192.0.2.1");
  ASSERT_TRUE(eventually([&] { return shared->pool->Size() == 1; }));
  EXPECT_FALSE(shared->errors->TryTake());
  // Anything else ends the acceptor and is reported once.
  listener->Push(base::Fail(base::Error("accept tcp 0.0.0.0:443: too many open files in system")));
  ASSERT_EQ(acceptorDone.wait_for(5s), std::future_status::ready);
  auto e = shared->errors->TryTake();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "hub app: accept carrier: accept tcp 0.0.0.0:443: too many open files in system");
  (void)a;
}

TEST_F(AcceptanceTest, EndingTheRunReportsNothing) {
  startAcceptor();
  cancel();
  ASSERT_EQ(acceptorDone.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(shared->errors->TryTake());

  // A listener closed while serving goes on is reported; once serving ends, not.
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  startAcceptor();
  listener->Close();
  ASSERT_EQ(acceptorDone.wait_for(5s), std::future_status::ready);
  auto e = shared->errors->TryTake();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "hub app: accept carrier: use of closed network connection");
}

TEST(CarrierAdmissionTest, OnePerAddressAtATime) {
  common::NetworkThreads threads(2);
  threads.Start();
  // Everything on one strand; the first admission waits on `gate`.
  auto strand = asio::make_strand(threads.Next());
  auto gate = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  auto limiter = std::make_shared<carrierAdmissionLimiter>(1);
  std::atomic<int> calls{0};
  auto verifier = [&](base::Context, transport::Carrier&) -> asio::awaitable<base::Result<admittedPair>> {
    if (++calls == 1) (void)co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return admittedPair{.PairID = "pair-default", .Maps = nullptr};
  };
  auto admit = boundCarrierAdmission(limiter, verifier);
  auto make = [&](const std::string& ip) {
    auto pipe = mux::NewPipe(threads.Next());
    return std::make_shared<pipeCarrier>(pipe.a, transport::NetAddr::IP("tcp", make_address(ip), 1));
  };
  auto run = [&](std::shared_ptr<pipeCarrier> c) {
    return asio::co_spawn(strand, admit(base::Context::Background(), *c), asio::use_future);
  };
  auto first = make("192.0.2.10");
  auto mapped = make("::ffff:192.0.2.10");
  auto f1 = run(first);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // The same address (IPv4-mapped counts as IPv4) is refused without a call.
  auto r = run(mapped).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrAdmissionAlreadyActive));
  EXPECT_EQ(r.error().Message(), "hub app: carrier admission already active for remote peer");
  EXPECT_EQ(calls.load(), 1);
  // A carrier without an address is never admitted.
  auto none = std::make_shared<pipeCarrier>(mux::NewPipe(threads.Next()).a, transport::NetAddr{});
  EXPECT_FALSE(run(none).get());
  asio::post(strand, [gate] { gate->cancel(); });
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(run(mapped).get());
  EXPECT_EQ(calls.load(), 2);
  threads.Stop();

  EXPECT_EQ(carrierPeerKey(transport::NetAddr::IP("udp", make_address("::ffff:192.0.2.10"), 9)), "192.0.2.10");
  EXPECT_EQ(carrierPeerKey(transport::NetAddr::Text("ws", "no port here")), std::string("ws") + '\0' + "no port here");
  EXPECT_EQ(carrierPeerKey(transport::NetAddr::Text("ws", "[::ffff:10.0.0.1]:443")), "10.0.0.1");
}

TEST(SessionRegistryTest, ClosingIsFinal) {
  common::NetworkThreads threads(1);
  threads.Start();
  sessionRegistry registry(threads.Next());
  registry.closeAll();  // nothing registered: returns at once
  auto pipe = mux::NewPipe(threads.Next());
  auto cfg = mux::DefaultConfig();
  cfg.DisableHeartbeat = true;
  auto session = mux::NewSession(pipe.a, mux::SideListener, cfg);
  ASSERT_TRUE(session);
  bool hookRan = false;
  EXPECT_FALSE(registry.add(*session, [&] { hookRan = true; }));
  EXPECT_FALSE(hookRan);
  (*session)->Abort();
  threads.Stop();
}

TEST(SessionRegistryTest, CloseAllClosesAndWaitsForEveryHook) {
  common::NetworkThreads threads(2);
  threads.Start();
  sessionRegistry registry(threads.Next());
  auto cfg = mux::DefaultConfig();
  cfg.DisableHeartbeat = true;
  std::atomic<int> hooks{0};
  std::vector<std::shared_ptr<mux::PipeStream>> far;
  for (int i = 0; i < 3; ++i) {
    auto pipe = mux::NewPipe(threads.Next());
    far.push_back(pipe.b);
    auto s = mux::NewSession(pipe.a, mux::SideListener, cfg);
    ASSERT_TRUE(s);
    ASSERT_TRUE(registry.add(*s, [&] { ++hooks; }));
  }
  EXPECT_EQ(registry.Size(), 3u);
  registry.closeAll();
  EXPECT_EQ(hooks.load(), 3);
  EXPECT_EQ(registry.Size(), 0u);
  threads.Stop();
}

}  // namespace
}  // namespace korvane::app::hub
