// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/forwarder/session_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "internal/forwarder/edge_fixture_for_test.hpp"
#include "internal/forwarder/metrics.hpp"

namespace korvane::forwarder {
namespace {

// Distinct from ErrNoHealthySession, so a test can tell an opening that failed on a chosen session
// from a choice that found none.
const base::Error ErrFakeOpen("fake open failed");

// A session whose health, load and end the test sets.
class fakeSession final : public PoolSession {
 public:
  fakeSession(bool healthy, std::int64_t load, std::int64_t maxStreams = 256)
      : healthy_(healthy), load_(load), max_(maxStreams) {
    // Ties Done to End: calling end_ ends the context on which the pool has hooked its removal.
    std::tie(done_, end_) = base::WithCancel(base::Context::Background());
  }
  mux::SessionHealth Health() const override {
    mux::SessionHealth h;
    h.Closed = closed_;
    // Closing alone makes the session unhealthy, whatever the test asked for at construction.
    h.Healthy = healthy_ && !closed_;
    return h;
  }
  mux::SessionStats Stats() const override {
    mux::SessionStats s;
    s.ActiveStreams = load_;
    // Fixed amounts make the pool's sums predictable: two sessions give 200 bytes sent and 14
    // received.
    s.BytesSent = 100;
    s.BytesReceived = 7;
    return s;
  }
  std::int64_t MaxStreams() const override { return max_; }
  base::Context Done() const override { return done_; }
  asio::any_io_executor Executor() const override { return executor; }
  std::chrono::nanoseconds Silence() const override { return silence; }
  asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> OpenStream(const base::Context&,
                                                                         const protocol::OpenMetadata& m) override {
    // Counted before the gate, so a test can see that an opening has arrived while it is still
    // suspended.
    ++opens;
    // Copied because the pool's metadata lives in its coroutine frame and is gone once the opening
    // has ended.
    lastMeta = m;
    // Ends the session in the middle of the opening, so the pool finds it closed when the error
    // comes back.
    if (closeOnOpen) End();
    // An opening that takes its time, as one waiting for the session's strand.
    if (gate) co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    // Reached after a cancelled gate too, since as_tuple delivers the cancellation as a value
    // instead of throwing it.
    co_return base::Fail(ErrFakeOpen);
  }
  void End() {
    // Set before the context ends, so whatever runs from end_ already sees the session as closed.
    closed_ = true;
    end_();
  }

  // Atomic because the coroutine raises it on an io thread while a test may be polling it from its
  // own.
  std::atomic<int> opens{0};
  protocol::OpenMetadata lastMeta;
  bool closeOnOpen = false;
  // Borrowed from the test, which must keep the timer alive while openings wait on it. Null lets
  // the opening fail without waiting.
  asio::steady_timer* gate = nullptr;
  asio::any_io_executor executor;
  std::chrono::nanoseconds silence{0};

 private:
  bool healthy_;
  std::int64_t load_;
  std::int64_t max_;
  std::atomic<bool> closed_{false};
  base::Context done_ = base::Context::Background();
  base::CancelFunc end_;
};

struct poolCase {
  const char* name;
  std::vector<std::tuple<bool, std::int64_t, std::int64_t>> sessions;  // healthy, load, max
  int chosen;  // index into sessions, -1: no healthy session
};

// Checks each case through both ways into the choice: NextExecutor must name the expected
// session's strand, and OpenStream must reach that session and no other. The sessions are added
// without maps, so they share one rank in either call and the load decides.
TEST(SessionPoolTest, ChoosesLeastLoadedHealthySession) {
  // A session is full once its load reaches its limit, so a load of 2 with a limit of 2 is out. In
  // the last case a limit of 0 makes the first session full with no streams at all (0 >= 0), and
  // the two with load 2 tie, which leaves index 1 with the smaller id.
  const std::vector<poolCase> cases = {
      {"empty pool", {}, -1},
      {"all unhealthy", {{false, 0, 256}, {false, 1, 256}}, -1},
      {"all at their stream limit", {{true, 2, 2}, {true, 5, 4}}, -1},
      {"equal load goes to the smaller id", {{true, 3, 256}, {true, 3, 256}}, 0},
      {"smaller load wins", {{true, 4, 256}, {true, 2, 256}}, 1},
      {"unhealthy skipped despite lower load", {{false, 0, 256}, {true, 9, 256}, {true, 5, 256}}, 2},
      {"full session skipped", {{true, 1, 1}, {true, 7, 256}}, 1},
      {"tie after a skip", {{true, 0, 0}, {true, 2, 256}, {true, 2, 256}, {true, 3, 256}}, 1},
  };
  testing::IoThreads io(1);
  // Each session's own strand: where the pool says the next stream will run.
  asio::io_context sessionThreads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = NewSessionPool();
    std::vector<std::shared_ptr<fakeSession>> fakes;
    for (auto [healthy, load, max] : c.sessions) {
      fakes.push_back(std::make_shared<fakeSession>(healthy, load, max));
      // A strand of its own gives each session an executor unequal to the others, which is how the
      // test recognises the chosen one. Nothing runs on this io_context.
      fakes.back()->executor = asio::make_strand(sessionThreads);
      ASSERT_TRUE(pool->AddSession(fakes.back()).has_value());
    }
    const asio::any_io_executor next = pool->NextExecutor();
    if (c.chosen < 0) {
      EXPECT_FALSE(next);
    } else {
      EXPECT_TRUE(next == fakes[static_cast<std::size_t>(c.chosen)]->executor);
    }
    auto r = io.Run(pool->OpenStream(base::Context::Background(), "tcp", "127.0.0.1", 80, "web"));
    // The fake yields no stream even when it is chosen, so the error and the opens counters tell
    // the cases apart.
    ASSERT_FALSE(r.has_value());
    if (c.chosen < 0) {
      EXPECT_TRUE(r.error().SameAs(ErrNoHealthySession));
      EXPECT_EQ(r.error().Message(), "forwarder: no healthy carrier session");
      for (auto& f : fakes) EXPECT_EQ(f->opens, 0);
      continue;
    }
    for (std::size_t i = 0; i < fakes.size(); ++i) EXPECT_EQ(fakes[i]->opens, static_cast<int>(i) == c.chosen ? 1 : 0);
    EXPECT_EQ(r.error().Message(), "forwarder: open mux stream: fake open failed");
    // The prefix must not hide the cause: the wrapped error still has to be recognised as
    // ErrFakeOpen.
    EXPECT_TRUE(base::Is(r.error(), ErrFakeOpen));
    // The fields were moved through the pool into the metadata, so this checks that each arrived
    // in its own place.
    auto& m = fakes[static_cast<std::size_t>(c.chosen)]->lastMeta;
    EXPECT_EQ(m.Network, "tcp");
    EXPECT_EQ(m.TargetHost, "127.0.0.1");
    EXPECT_EQ(m.TargetPort, 80);
    EXPECT_EQ(m.MapID, "web");
  }
}

// A caller on one io_context gets a least-loaded healthy session of that
// io_context when there is one, and the pool's usual choice otherwise.
TEST(SessionPoolTest, PrefersASessionOnTheCallersThread) {
  struct nearCase {
    const char* name;
    std::vector<std::tuple<bool, std::int64_t, std::int64_t, int>> sessions;  // healthy, load, max, thread
    int near;    // the caller's thread, -1: none
    int chosen;  // index into sessions
  };
  // In the first case both loads are 2, so the session on the caller's thread replaces the one
  // with the smaller id. In the second the caller's thread offers 5 against 1 and loses. An
  // unhealthy or full session on that thread is dropped before it can count as near.
  const std::vector<nearCase> cases = {
      {"own thread wins a tie over a smaller id", {{true, 2, 256, 1}, {true, 2, 256, 0}}, 0, 1},
      {"a lighter one elsewhere wins over the own thread", {{true, 1, 256, 1}, {true, 5, 256, 0}}, 0, 0},
      {"least loaded of the own thread", {{true, 4, 256, 0}, {true, 2, 256, 1}, {true, 2, 256, 0}}, 0, 2},
      {"own thread's only one unhealthy", {{false, 0, 256, 0}, {true, 3, 256, 1}, {true, 2, 256, 1}}, 0, 2},
      {"own thread's only one full", {{true, 2, 2, 0}, {true, 9, 256, 1}}, 0, 1},
      {"none on the own thread", {{true, 3, 256, 1}, {true, 1, 256, 1}}, 0, 1},
      {"no caller thread", {{true, 3, 256, 0}, {true, 1, 256, 1}}, -1, 1},
  };
  testing::IoThreads io(1);
  asio::io_context threads[2];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = NewSessionPool();
    std::vector<std::shared_ptr<fakeSession>> fakes;
    for (auto [healthy, load, max, thread] : c.sessions) {
      fakes.push_back(std::make_shared<fakeSession>(healthy, load, max));
      // Sessions given the same thread number share an io_context, though their strands differ, so
      // the pool has to match them by context.
      fakes.back()->executor = asio::make_strand(threads[thread]);
      ASSERT_TRUE(pool->AddSession(fakes.back()).has_value());
    }
    // The plain executor of the io_context, not a session's strand; comparing executors directly
    // would match none of the sessions.
    const asio::any_io_executor near = c.near < 0 ? asio::any_io_executor{} : threads[c.near].get_executor();
    const auto& want = fakes[static_cast<std::size_t>(c.chosen)];
    EXPECT_TRUE(pool->NextExecutor(near) == want->executor);
    (void)io.Run(pool->OpenStream(base::Context::Background(), "tcp", "127.0.0.1", 80, "web", {}, near));
    for (const auto& f : fakes) EXPECT_EQ(f->opens, f == want ? 1 : 0);
  }
}

// A map's stream goes only to a session whose peer is known to accept the
// map (or every stream), or, while none of those can take it, to one whose
// peer's maps are not known; never to one whose known maps lack it, nor to
// one whose peer holds nothing. Among those the usual choice holds.
TEST(SessionPoolTest, AMapGoesOnlyToSessionsThatMayCarryIt) {
  using maps = std::optional<HeldMaps>;  // none: not known
  const HeldMaps every{.Every = true, .IDs = {}};
  // Known to hold nothing, which differs from std::nullopt: this peer is refused for \"web\",
  // while one with unknown maps may still serve.
  const HeldMaps nothing{};
  auto only = [](MapIDSet ids) { return HeldMaps{.Every = false, .IDs = std::move(ids)}; };
  struct member {
    maps accepts;
    std::int64_t load;
    bool healthy = true;
    int thread = 0;
  };
  struct mapCase {
    const char* name;
    std::vector<member> sessions;
    int chosen;  // index into sessions for a stream of "web", -1: none
    int near = -1;  // the caller's thread, -1: none
  };
  // A holder has rank 0 and a session of unknown maps rank 1, so a holder with load 5 wins over an
  // unknown one with load 0. In the case where the own thread wins no stream, the nearest session
  // has rank 1 and the best rank 0, so its lighter load does not help. Between two holders with
  // load 2 the thread does decide, against the smaller id.
  const std::vector<mapCase> cases = {
      {"a holder over a lighter session of unknown maps", {{only({"web"}), 5}, {std::nullopt, 0}}, 0},
      {"a lighter session without the map is skipped", {{only({"ssh"}), 0}, {only({"web", "ssh"}), 3}}, 1},
      {"no session holds it", {{only({"ssh"}), 0}, {only({}), 0}}, -1},
      {"unknown maps serve while no holder is connected", {{only({"ssh"}), 0}, {std::nullopt, 4}}, 1},
      {"an unhealthy holder leaves it to unknown maps", {{only({"web"}), 0, false}, {std::nullopt, 3}}, 1},
      {"the least loaded holder", {{only({"web", "ssh"}), 4}, {std::nullopt, 0}, {only({"web"}), 2}}, 2},
      {"equal holders: the smaller id", {{only({"web"}), 2}, {only({"web"}), 2}}, 0},
      {"all maps unknown: the least loaded", {{std::nullopt, 3}, {std::nullopt, 1}}, 1},
      {"the own thread wins no stream from a holder",
       {{only({"web"}), 2, true, 1}, {std::nullopt, 0, true, 0}},
       0,
       0},
      {"a peer of every stream is a holder", {{every, 3}, {only({"web"}), 4}}, 0},
      {"a peer of every stream over unknown maps", {{std::nullopt, 0}, {every, 6}}, 1},
      {"a peer that holds nothing gets nothing", {{nothing, 0}, {std::nullopt, 5}}, 1},
      {"only peers that hold nothing", {{nothing, 0}, {nothing, 1}}, -1},
      {"the own thread's holder wins a tie", {{only({"web"}), 2, true, 1}, {only({"web"}), 2, true, 0}}, 1, 0},
  };
  testing::IoThreads io(1);
  asio::io_context threads[2];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = NewSessionPool();
    std::vector<std::shared_ptr<fakeSession>> fakes;
    for (const auto& m : c.sessions) {
      fakes.push_back(std::make_shared<fakeSession>(m.healthy, m.load));
      fakes.back()->executor = asio::make_strand(threads[m.thread]);
      // No value becomes a null pointer, which the pool takes as maps not known. An empty set
      // stays a non-null pointer and so refuses the map.
      auto accepts = m.accepts ? std::make_shared<const HeldMaps>(*m.accepts) : nullptr;
      // The empty owner and the pool's zero limit keep the silence rule out of this test.
      ASSERT_TRUE(pool->AddSession(fakes.back(), "", accepts).has_value());
    }
    const asio::any_io_executor near = c.near < 0 ? asio::any_io_executor{} : threads[c.near].get_executor();
    // Must ask for the same map as the opening below; without it the ranks would all be 0 and the
    // load alone would decide.
    const asio::any_io_executor next = pool->NextExecutor(near, "web");
    auto r = io.Run(pool->OpenStream(base::Context::Background(), "tcp", "127.0.0.1", 80, "web", {}, near));
    ASSERT_FALSE(r.has_value());
    if (c.chosen < 0) {
      EXPECT_FALSE(next);
      EXPECT_TRUE(r.error().SameAs(ErrNoHealthySession)) << r.error().Message();
      // Without a map, every session counts.
      EXPECT_TRUE(pool->NextExecutor());
    } else {
      EXPECT_TRUE(next == fakes[static_cast<std::size_t>(c.chosen)]->executor);
    }
    for (std::size_t i = 0; i < fakes.size(); ++i) {
      EXPECT_EQ(fakes[i]->opens, static_cast<int>(i) == c.chosen ? 1 : 0) << i;
    }
  }
}

// An edge killed outright leaves its sessions silent; once a session of the
// same owner (its pair, started again) answers, the silent ones get no new
// streams. Without such a session, or for other owners, they still serve.
TEST(SessionPoolTest, PassesOverSilentSessionsOfAnOwnerThatAnswers) {
  using std::chrono::seconds;
  struct member {
    std::string owner;
    seconds silent;
    std::int64_t load;
    bool healthy = true;
  };
  struct silenceCase {
    const char* name;
    std::vector<member> sessions;
    int chosen;                // index into sessions, with a limit of 4 s
    int chosenWithoutLimit;  // the same pool without a limit
  };
  // In the last case the limit of 4 s rules out the sessions silent for 5 s and 6 s, because the
  // one of the same owner silent for 1 s answers. That leaves loads 1 and 7, so index 2 wins.
  // Without a limit the first two tie at load 0 and index 0 wins. In the unhealthy case the live
  // session neither serves nor counts against the silent one.
  const std::vector<silenceCase> cases = {
      {"a silent one passed over for its owner's live one", {{"a", seconds(5), 0}, {"a", seconds(0), 9}}, 1, 0},
      {"silent for exactly the limit: not yet", {{"a", seconds(4), 0}, {"a", seconds(0), 9}}, 0, 0},
      {"all of an owner's sessions silent: they serve", {{"a", seconds(9), 1}, {"a", seconds(5), 0}}, 1, 1},
      {"another owner's live one passes over nothing", {{"a", seconds(5), 0}, {"b", seconds(0), 9}}, 0, 0},
      {"an unhealthy live one passes over nothing", {{"a", seconds(5), 0}, {"a", seconds(0), 0, false}}, 0, 0},
      {"no owner: never passed over", {{"", seconds(5), 0}, {"", seconds(0), 9}}, 0, 0},
      {"every silent one of the owner passed over",
       {{"a", seconds(5), 0}, {"a", seconds(6), 0}, {"b", seconds(0), 1}, {"a", seconds(1), 7}},
       2,
       0},
  };
  testing::IoThreads io(1);
  asio::io_context sessionThreads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 0 switches the rule off, so the second round shows what health and load alone
    // would choose.
    for (const auto limit : {seconds(4), seconds(0)}) {
      SCOPED_TRACE(limit.count());
      auto pool = NewSessionPool(limit);
      std::vector<std::shared_ptr<fakeSession>> fakes;
      for (const auto& m : c.sessions) {
        fakes.push_back(std::make_shared<fakeSession>(m.healthy, m.load));
        fakes.back()->silence = m.silent;
        fakes.back()->executor = asio::make_strand(sessionThreads);
        ASSERT_TRUE(pool->AddSession(fakes.back(), m.owner).has_value());
      }
      // Picks the expected index for this round, as the same sessions may give different answers
      // with and without the limit.
      const auto want = static_cast<std::size_t>(limit > seconds(0) ? c.chosen : c.chosenWithoutLimit);
      EXPECT_TRUE(pool->NextExecutor() == fakes[want]->executor);
      (void)io.Run(pool->OpenStream(base::Context::Background(), "tcp", "127.0.0.1", 80, "web"));
      for (std::size_t i = 0; i < fakes.size(); ++i) EXPECT_EQ(fakes[i]->opens, i == want ? 1 : 0) << i;
    }
  }
}

// Opens still under way count in their session's load: a burst of users
// spreads over the sessions instead of all going to the one that looked
// least loaded when the burst began.
TEST(SessionPoolTest, OpeningsUnderWayCountInTheLoad) {
  testing::IoThreads io(1);
  asio::io_context sessionThreads;
  // An expiry at the largest time point keeps the openings suspended until the test cancels the
  // timer.
  asio::steady_timer gate(io.io, std::chrono::steady_clock::time_point::max());
  auto pool = NewSessionPool();
  std::vector<std::shared_ptr<fakeSession>> fakes;
  for (int i = 0; i < 3; ++i) {
    fakes.push_back(std::make_shared<fakeSession>(true, 0));
    fakes.back()->executor = asio::make_strand(sessionThreads);
    fakes.back()->gate = &gate;
    ASSERT_TRUE(pool->AddSession(fakes.back()).has_value());
  }
  // Collected rather than awaited one by one: waiting for a result before the gate is cancelled
  // would block for good.
  std::vector<std::future<base::Result<std::shared_ptr<mux::Stream>>>> opening;
  for (int i = 0; i < 3; ++i) {
    // The sessions report a load of 0 throughout, so the openings under way decide. After the
    // first opening the loads are 1, 0, 0 and index 1 is next; after the second they are 1, 1, 0
    // and index 2 is next.
    EXPECT_TRUE(pool->NextExecutor() == fakes[static_cast<std::size_t>(i)]->executor);
    opening.push_back(asio::co_spawn(io.io, pool->OpenStream(base::Context::Background(), "tcp", "127.0.0.1", 80, "web"),
                                     asio::use_future));
    // co_spawn may return before the coroutine has run. Once the fake has counted the opening, the
    // pool has already raised its load, so the next round's choice is settled.
    ASSERT_TRUE(testing::Eventually([&] { return fakes[static_cast<std::size_t>(i)]->opens == 1; }));
  }
  // Posted to the io_context the openings run on, because a timer must not be used from two
  // threads at once. A single cancel wakes all the waits on it.
  asio::post(io.io, [&gate] { gate.cancel(); });
  for (auto& o : opening) EXPECT_FALSE(o.get().has_value());
  for (const auto& f : fakes) EXPECT_EQ(f->opens, 1);
  // Once they are over, the first session is the choice again.
  EXPECT_TRUE(pool->NextExecutor() == fakes[0]->executor);
}

// Both openings fail with the same error; what differs is whether the session has closed by then,
// and that alone decides if it stays.
TEST(SessionPoolTest, FailedOpenRemovesOnlyAnEndedSession) {
  testing::IoThreads io(1);
  auto pool = NewSessionPool();
  auto live = std::make_shared<fakeSession>(true, 0);
  ASSERT_TRUE(pool->AddSession(live).has_value());
  auto r = io.Run(pool->OpenStream(base::Context::Background(), "udp", "h", 1, "m"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(pool->Size(), 1u);

  auto dying = std::make_shared<fakeSession>(true, 0);
  // The session ends while its opening is in progress, so the end hook may take the entry out
  // before the pool's own check after the failure. Either way the pool must end up empty.
  dying->closeOnOpen = true;
  auto pool2 = NewSessionPool();
  ASSERT_TRUE(pool2->AddSession(dying).has_value());
  r = io.Run(pool2->OpenStream(base::Context::Background(), "udp", "h", 1, "m"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(pool2->Size(), 0u);
}

TEST(SessionPoolTest, EndedSessionLeavesByItself) {
  auto pool = NewSessionPool();
  auto a = std::make_shared<fakeSession>(true, 0);
  auto b = std::make_shared<fakeSession>(true, 0);
  EXPECT_EQ(pool->AddSession(a).value(), 1u);
  EXPECT_EQ(pool->AddSession(b).value(), 2u);
  // The removal hook has to run within End, since the size is read straight after it with no
  // waiting.
  a->End();
  EXPECT_EQ(pool->Size(), 1u);
  // A session that has ended before it is added does not stay either.
  auto c = std::make_shared<fakeSession>(true, 0);
  c->End();
  // Adding an ended session still succeeds and uses up id 3; its hook has removed the entry by the
  // time the call returns.
  EXPECT_EQ(pool->AddSession(c).value(), 3u);
  EXPECT_EQ(pool->Size(), 1u);
  pool->Remove(2);
  pool->Remove(2);  // absent: nothing
  EXPECT_EQ(pool->Size(), 0u);
  b->End();  // its watcher finds nothing to remove
}

// Add and AddSession both refuse a null pointer before taking an id, so the first real session
// still gets 1.
TEST(SessionPoolTest, NilSessionAndIds) {
  auto pool = NewSessionPool();
  auto r = pool->Add(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "forwarder: nil mux session");
  EXPECT_FALSE(pool->AddSession(nullptr).has_value());
  for (std::uint64_t want = 1; want <= 3; ++want) {
    EXPECT_EQ(pool->AddSession(std::make_shared<fakeSession>(true, 0)).value(), want);
  }
}

TEST(SessionPoolTest, StatsAndSnapshots) {
  auto pool = NewSessionPool();
  // No sessions must give the same value as a default PoolStats, which the JSON check below
  // repeats with every key present.
  EXPECT_EQ(pool->Stats(), PoolStats{});
  EXPECT_EQ(pool->Stats().JSON(),
            R"({"sessions":0,"healthy_sessions":0,"active_streams":0,"bytes_sent":0,"bytes_received":0})");
  ASSERT_TRUE(pool->AddSession(std::make_shared<fakeSession>(true, 3)).has_value());
  ASSERT_TRUE(pool->AddSession(std::make_shared<fakeSession>(false, 4)).has_value());
  auto s = pool->Stats();
  // The unhealthy session is left out of HealthySessions but not of the sums: 3 + 4 = 7 streams,
  // and the bytes of both.
  EXPECT_EQ(s.Sessions, 2);
  EXPECT_EQ(s.HealthySessions, 1);
  EXPECT_EQ(s.ActiveStreams, 7);
  EXPECT_EQ(s.BytesSent, 200u);
  EXPECT_EQ(s.BytesReceived, 14u);

  // The cast names the raw-pointer overload, whose null case returns a default snapshot instead of
  // dereferencing.
  EXPECT_EQ(Snapshot(static_cast<const Metrics*>(nullptr)), MetricsSnapshot{});
  Metrics m;
  EXPECT_EQ(m.Snapshot(), MetricsSnapshot{});
  m.AddActiveFlows(2);
  // Takes the gauge to 2 - 3 = -1, so the JSON below shows that the sign survives; an unsigned
  // counter would wrap to a huge number.
  m.AddActiveFlows(-3);
  // A different amount for each counter lets the JSON check notice two that have been swapped.
  m.AddTotalFlows(5);
  m.AddBytesUp(6);
  m.AddBytesDown(7);
  m.AddDrops(8);
  m.AddErrors(9);
  EXPECT_EQ(m.Snapshot().JSON(),
            R"({"active_flows":-1,"total_flows":5,"bytes_up":6,"bytes_down":7,"drops":8,"errors":9})");
}

// Uses a connected pair of real sessions in place of the fakes, so the adapter behind Add, the
// passing on of metadata and the removal on a session's end are tested together.
TEST(SessionPoolTest, RealSessionsOpenAndLeave) {
  testing::IoThreads io;
  auto pair = testing::NewSessionPair(io.io);
  auto pool = NewSessionPool();
  ASSERT_EQ(pool->Add(pair.hub).value(), 1u);
  auto st = io.Run(pool->OpenStream(base::Context::Background(), "tcp", "127.0.0.1", 9, "m1", {{"k", "v"}}));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The stream has to arrive at the other end of the pair with the map ID and the extra metadata
  // given to the pool.
  auto accepted = io.Run(pair.edge->AcceptStream(base::Context::Background()));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)->Metadata().MapID, "m1");
  EXPECT_EQ((*accepted)->Metadata().Metadata.at("k"), "v");
  EXPECT_EQ(pool->Stats().ActiveStreams, 1);
  EXPECT_EQ(pool->Stats().HealthySessions, 1);

  // Aborting the edge ends the hub's session as well, which is the one the pool holds.
  pair.edge->Abort();
  ASSERT_TRUE(pair.hub->Done().WaitFor(std::chrono::seconds(5)));
  // Done may be seen as ended before the removal hook has finished on its thread, so the size is
  // polled; the check after it reports a failure.
  testing::Eventually([&] { return pool->Size() == 0; });
  EXPECT_EQ(pool->Size(), 0u);
  // With the pool empty the error must come from the choice itself, without the prefix of a failed
  // opening.
  auto again = io.Run(pool->OpenStream(base::Context::Background(), "tcp", "127.0.0.1", 9, "m1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().SameAs(ErrNoHealthySession));
}

}  // namespace
}  // namespace korvane::forwarder
