#include "internal/app/hub/engine.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/app/common/network_threads.hpp"
#include "internal/app/common/node_fixture_for_test.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/runtime_status.hpp"
#include "internal/forwarder/edge_fixture_for_test.hpp"
#include "internal/forwarder/tproxy_netns_for_test.hpp"
#include "internal/app/hub/capabilities.hpp"
#include "internal/base/tools_for_test.hpp"

namespace korvane::app::hub {
namespace {

using namespace std::chrono_literals;
using app::testing::NodeConfigOptions;
using app::testing::PairedNodes;
using asio::ip::tcp;
namespace fs = std::filesystem;

// Polls until pred holds or the time runs out.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10000ms) {
  return korvane::forwarder::testing::Eventually(pred, limit);
}

// A port nobody listens on right now.
std::uint16_t freePort() { return korvane::testing::unusedPort(korvane::testing::kTCPPort); }

// The production factory, remembering the listeners it opened; kinds named
// in `refuse` fail, kinds in `fake` get a listener that never yields.
class recordingFactory final : public common::CarrierFactory {
 public:
  std::set<std::string> refuse, fake;
  // Runs before each listener opens.
  std::function<void()> beforeListen;
  // Guards opened and fakes, because Listen runs on the serving thread while the test thread calls
  // Port.
  std::mutex mu;
  std::vector<std::pair<std::string, transport::NetAddr>> opened;
  // The closed flags of the fake listeners (which the engine frees).
  std::vector<std::shared_ptr<std::atomic<bool>>> fakes;

  // Edge dials go through the production code unchanged and are not recorded.
  asio::awaitable<base::Result<std::unique_ptr<transport::Carrier>>> Dial(base::Context ctx, config::Config cfg,
                                                                         config::Endpoint e, std::string kind) override {
    co_return co_await real_.Dial(std::move(ctx), std::move(cfg), std::move(e), std::move(kind));
  }
  base::Result<std::unique_ptr<transport::Listener>> Listen(transport::ExecutorSource executors, const base::Context& ctx,
                                                            const config::Config& cfg, const config::Endpoint& e,
                                                            transport::Kind kind) override;
  // Gives the port of the first recorded listener of that kind, or 0 when there is none. Call it
  // once the status is active: by then every listener of the chain has been recorded.
  std::uint16_t Port(std::string_view kind) {
    std::lock_guard lock(mu);
    for (auto& [k, a] : opened) {
      if (k == kind) return a.port;
    }
    return 0;
  }

 private:
  common::ProductionCarrierFactory real_;
};

// Opens no socket and yields no carrier: Accept polls every 5 ms until the listener is closed or
// the context ends. Close just sets a flag, so the engine may repeat it.
class idleListener final : public transport::Listener {
 public:
  asio::awaitable<base::Result<std::unique_ptr<transport::Carrier>>> Accept(base::Context ctx) override {
    while (!ctx.Done() && !*closed) {
      // The temporary timer lives until the whole co_await expression is done, so it outlasts its
      // own wait.
      co_await asio::steady_timer(co_await asio::this_coro::executor, 5ms).async_wait(asio::use_awaitable);
    }
    if (*closed) co_return base::Fail(transport::ErrClosed);
    // Not closed, so the loop ended because the context did, and Err() holds a value.
    co_return base::Fail(*ctx.Err());
  }
  transport::NetAddr Addr() const override { return {}; }
  base::Result<void> Close() override {
    *closed = true;
    return {};
  }
  // Fixed, whatever kind the factory was asked for; the one test with a fake asks for quic.
  transport::Kind Kind() const override { return transport::KindQUIC; }
  // Atomic because the serving thread closes while acceptors poll on the network threads. Shared
  // so that a test can read it after the listener is gone.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

// Defined here because it creates an idleListener. A kind in both sets is refused, since refuse is
// looked at first, and a refused kind leaves no record.
base::Result<std::unique_ptr<transport::Listener>> recordingFactory::Listen(transport::ExecutorSource executors,
                                                                          const base::Context& ctx,
                                                                          const config::Config& cfg,
                                                                          const config::Endpoint& e,
                                                                          transport::Kind kind) {
  if (beforeListen) beforeListen();
  if (refuse.contains(std::string(kind))) return base::Fail(base::Error("listen refused by the test"));
  if (fake.contains(std::string(kind))) {
    auto l = std::make_unique<idleListener>();
    std::lock_guard lock(mu);
    fakes.push_back(l->closed);
    opened.emplace_back(std::string(kind), transport::NetAddr{});
    return std::unique_ptr<transport::Listener>(std::move(l));
  }
  auto l = real_.Listen(std::move(executors), ctx, cfg, e, kind);
  // A real listener is recorded only if it opened, with the address it reports.
  if (l) {
    std::lock_guard lock(mu);
    opened.emplace_back(std::string(kind), (*l)->Addr());
  }
  return l;
}

// Admits every carrier without a word, after `delay` (so that admissions
// overlap); counts what it saw.
struct standInAdmission {
  std::chrono::milliseconds delay{0};
  std::atomic<int> calls{0};
  bool silent = false;  // wait for the end of the context instead

  AdmitPairCarrierFunc Func() {
    // The returned function keeps a pointer to this object, which must outlive the serve that uses
    // it. The lambda is no coroutine itself: it calls a member whose frame holds ctx by value, so
    // nothing depends on lambda captures after a suspension.
    return [this](base::Context ctx, transport::Carrier&) { return run(std::move(ctx)); };
  }

 private:
  asio::awaitable<base::Result<admittedPair>> run(base::Context ctx) {
    // Counted on entry, so a test can wait for an admission that is still under way.
    ++calls;
    auto ex = co_await asio::this_coro::executor;
    if (silent) {
      while (!ctx.Done()) co_await asio::steady_timer(ex, 5ms).async_wait(asio::use_awaitable);
      co_return base::Fail(*ctx.Err());
    }
    if (delay > 0ms) co_await asio::steady_timer(ex, delay).async_wait(asio::use_awaitable);
    // The same pair for each carrier, so a pool of six sessions belongs to one pair.
    co_return admittedPair{.PairID = "engine-test-pair", .Maps = nullptr};
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test changes options before it calls hubConfig, which writes them to the file it loads,
    // and changes service before it calls start.
    nodes = PairedNodes::Get().Fresh();
    options.endpointAddress = "127.0.0.1:" + std::to_string(freePort());
    options.forwarding = "[forwarding]\nmode = \"disabled\"\n";
    service.Factory = factory;
    service.networkThreads = 2;
    // The test process keeps its capabilities: the drop has its own tests.
    service.dropCapabilities = [this] {
      ++drops;
      return base::Result<void>{};
    };
    serveOptions.AdmitPairCarrier = admission.Func();
  }
  void TearDown() override {
    // A test that leaves early through an ASSERT may still have Serve running on the fixture's
    // members, so it is cancelled and awaited before they are destroyed. served is not valid when
    // start was not called or the test already took the result with get().
    stop();
    if (served.valid()) served.wait();
  }

  // Takes the options through a written file and the role loader, so the tests cover the parsing
  // as well. A load failure marks the test as failed and yields a default configuration instead of
  // reading an empty result.
  config::Config hubConfig() {
    auto loaded = common::LoadRoleConfig(nodes->hub.WriteConfig(options), "hub");
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return loaded ? loaded->Config : config::Config{};
  }
  config::Config edgeConfig(std::uint16_t port, NodeConfigOptions o = {}) {
    // Whatever address the options carried is replaced: the edge has to dial the port the hub
    // bound.
    o.endpointAddress = "127.0.0.1:" + std::to_string(port);
    auto loaded = common::LoadRoleConfig(nodes->edge.WriteConfig(o, "edge.toml"), "edge");
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return loaded ? loaded->Config : config::Config{};
  }

  // Serve blocks, hence the thread. ctx and stop are set before it begins, and the configuration
  // is captured by copy. Starting again replaces both, so the earlier serve must have ended first.
  void start(const config::Config& cfg) {
    std::tie(ctx, stop) = base::WithCancel(base::Context::Background());
    served = std::async(std::launch::async, [this, cfg] { return service.Serve(ctx, cfg, serveOptions); });
  }
  std::string state(const config::Config& cfg) {
    auto s = common::ReadRuntimeStatus("hub", cfg);
    // A read error turns into text that matches none of the states the tests poll for. Polling
    // therefore goes on while the file does not exist yet, and a failed assertion prints the
    // reason.
    return s ? s->State : "unreadable: " + s.error().Message();
  }
  bool statusFileExists(const config::Config& cfg) { return fs::exists(common::RuntimeStatusPath(cfg)); }

  // An edge's carrier as a session on the dialing side, whose streams reach
  // their targets on this machine.
  std::shared_ptr<mux::Session> dialEdge(forwarder::testing::IoThreads& edgeIo, const config::Config& edge,
                                         const std::string& kind = "tls") {
    auto endpoint = common::SelectEndpoint(edge, "");
    // The dial runs on the edge's threads while get() blocks the caller, so this must be called
    // from outside edgeIo.
    auto carrier = asio::co_spawn(edgeIo.io, factory->Dial(base::Context::Background(), edge, *endpoint, kind),
                                  asio::use_future)
                       .get();
    EXPECT_TRUE(carrier) << carrier.error().Message();
    if (!carrier) return nullptr;
    auto session = mux::NewSession(std::shared_ptr<transport::Carrier>(std::move(*carrier)), mux::SideDialer,
                                   mux::DefaultConfig());
    EXPECT_TRUE(session);
    // The strand keeps the handlers of this coroutine from running on two edgeIo threads at once.
    asio::co_spawn(asio::make_strand(edgeIo.io), forwarder::testing::ServeEdge(*session, base::Context::Background()),
                   asio::detached);
    return *session;
  }

  std::unique_ptr<PairedNodes::Copy> nodes;
  NodeConfigOptions options;
  // Shared with the service, so the test can still look at what was opened after Serve has
  // returned.
  std::shared_ptr<recordingFactory> factory = std::make_shared<recordingFactory>();
  standInAdmission admission;
  Service service;
  ServeOptions serveOptions;
  std::atomic<int> drops{0};
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  std::future<base::Result<void>> served;
};

// Each case spoils one thing in a valid setup and expects the exact message, so a case stopped by
// a different check fails. Serve runs on the test thread with a context that does not end, because
// a refusal has to return by itself.
TEST_F(EngineTest, StartUpChecksOpenNothing) {
  std::atomic<int> preflights{0};
  service.preflight = [&](const config::Config&) {
    ++preflights;
    return base::Result<void>{};
  };
  struct Case {
    std::string name;
    std::function<void(config::Config&, ServeOptions&)> change;
    std::string want;
  } cases[] = {
      {"role", [](auto& c, auto&) { c.Node.Role = "kharej"; }, "hub app: role mismatch"},
      {"transport mode", [](auto& c, auto&) { c.Transport.Mode = "l3"; },
       "hub app: only transport.mode=forward is implemented"},
      {"forwarding mode", [](auto& c, auto&) { c.Forwarding.Mode = "mirror"; },
       "hub app: forwarding mode is not implemented"},
      {"endpoint", [](auto&, auto& o) { o.EndpointName = "spare"; }, "app: configured endpoint \"spare\" was not found"},
      {"transport", [](auto&, auto& o) { o.Transport = "h3"; }, "app: unsupported transport \"h3\""},
      {"no verifier", [](auto&, auto& o) { o.AdmitPairCarrier = nullptr; },
       "hub app: carrier admission verifier is required"},
  };
  for (const auto& c : cases) {
    // Loaded afresh for each case, so that one change does not leak into the next.
    auto cfg = hubConfig();
    ServeOptions o = serveOptions;
    c.change(cfg, o);
    auto r = service.Serve(base::Context::Background(), cfg, o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_FALSE(statusFileExists(cfg)) << c.name;
  }
  // Still zero after all six cases: these checks come before the preflight, and so before the drop
  // and the listeners.
  EXPECT_EQ(preflights.load(), 0);
  EXPECT_EQ(drops.load(), 0);
  EXPECT_TRUE(factory->opened.empty());
}

// Three starts that fail at successive steps: the preflight, the drop with no forwarders, and the
// drop with transparent sockets open. The first status write comes after all of these steps, so no
// file may appear.
TEST_F(EngineTest, PreflightAndDropFailuresWriteNoStatus) {
  const auto cfg = hubConfig();
  const base::Error noRaw("hub app: full-port requires temporary Linux CAP_NET_RAW before carrier activation");
  service.preflight = [&](const config::Config&) { return base::Result<void>(base::Fail(noRaw)); };
  auto r = service.Serve(base::Context::Background(), cfg, serveOptions);
  ASSERT_FALSE(r);
  // The preflight's error is passed on as it is, while a failed drop gains a prefix.
  EXPECT_TRUE(r.error().SameAs(noRaw));
  EXPECT_EQ(drops.load(), 0);

  // Back to the real preflight, which lets a configuration with forwarding disabled pass. The drop
  // that fails here also replaces the counting one.
  service.preflight = nullptr;
  service.dropCapabilities = [] { return base::Result<void>(base::Fail(base::Error("capset: operation not permitted"))); };
  r = service.Serve(base::Context::Background(), cfg, serveOptions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hub app: drop transparent socket setup capability: capset: operation not permitted");
  EXPECT_FALSE(statusFileExists(cfg));
  EXPECT_TRUE(factory->opened.empty());

  // Full-port forwarding opens its transparent sockets before the drop (or
  // fails to, without the privilege); a failed drop leaves none of them open.
  const auto tcpProxy = freePort();
  const auto udpProxy = freePort();
  options.forwarding = fmt::format("[forwarding]\nmode = \"full_port\"\nfull_port_tcp_proxy = {}\n"
                                   "full_port_udp_proxy = {}\n",
                                   tcpProxy, udpProxy);
  // An accepting preflight lets a run without root get as far as opening the transparent sockets,
  // where it is expected to fail.
  service.preflight = [](const config::Config&) { return base::Result<void>{}; };
  r = service.Serve(base::Context::Background(), hubConfig(), serveOptions);
  ASSERT_FALSE(r);
  // Root can open the sockets and reaches the failing drop; another user is stopped one step
  // earlier, with another message.
  if (::geteuid() == 0) {
    EXPECT_EQ(r.error().Message(), "hub app: drop transparent socket setup capability: capset: operation not permitted");
  } else {
    EXPECT_TRUE(r.error().Message().starts_with("hub app: prepare full-port ingress: forwarder: listen transparent TCP: "))
        << r.error().Message();
  }
  EXPECT_FALSE(statusFileExists(cfg));
  // The constructors below throw if a port is still bound, so a socket left open fails the test.
  asio::io_context io;
  tcp::acceptor probe(io, {tcp::v4(), tcpProxy});  // free again
  asio::ip::udp::socket probeUDP(io, {asio::ip::udp::v4(), udpProxy});
}

// As root, in namespaces of its own: serve in full-port mode ends with
// CAP_NET_BIND_SERVICE alone on every thread, and the transparent sockets it
// opened before the drop still intercept: a client reaches a web server and
// a UDP echo behind the edge through any port of the hub's address.
TEST_F(EngineTest, FullPortServesAfterTheCapabilityDrop) {
  if (auto tool = forwarder::testing::missingTool(); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
  KORVANE_IN_NETNS([this] {
    forwarder::testing::TProxyNetwork net(15001, 15002);
    ASSERT_TRUE(net.ok());
    testutil::ScratchDir dir;
    ASSERT_EQ(testutil::Shell("echo through the hub > '" + dir / "page" + "'").code, 0);
    forwarder::testing::Background web(
        {"/usr/bin/python3", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", dir.path()});
    forwarder::testing::UDPTarget echo(forwarder::testing::Re);
    // The web server is a separate process and needs time to start listening.
    ASSERT_TRUE(waitUntil([] { return forwarder::testing::ListeningOnLoopback("t", 8080); }, 20s));

    // The proxy ports must be the two given to TProxyNetwork above.
    options.forwarding = "[forwarding]\nmode = \"full_port\"\nfull_port_tcp_proxy = 15001\nfull_port_udp_proxy = 15002\n";
    service.dropCapabilities = nullptr;  // the real one
    service.preflight = nullptr;
    const auto cfg = hubConfig();
    start(cfg);
    ASSERT_TRUE(waitUntil([&] { return state(cfg) == "active"; })) << state(cfg);
    // Linux keeps capabilities per thread, so each task of the process is checked, the network
    // threads among them.
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(entry.path() / "status");
      std::stringstream status;
      status << in.rdbuf();
      EXPECT_EQ(capabilitiesBeyondBindService(status.str()), "") << "task " << entry.path().filename();
      // CAP_NET_BIND_SERVICE is bit 10, and 1 << 10 is 0x400: this bit and no other may be set.
      EXPECT_NE(status.str().find("CapEff:\t0000000000000400"), std::string::npos) << status.str();
    }

    forwarder::testing::IoThreads edgeIo(2);
    auto edge = dialEdge(edgeIo, edgeConfig(factory->Port("tls")));
    ASSERT_TRUE(edge);
    // The client must not send before the hub has a session to carry its traffic. The status is
    // refreshed periodically, so the session may show up a little late.
    ASSERT_TRUE(waitUntil([&] {
      auto s = common::ReadRuntimeStatus("hub", cfg);
      return s && s->Pool.HealthySessions == 1;
    }));
    // The hub is not configured with port 8080 anywhere; the page can only come through
    // interception and the edge.
    auto page = net.Client("curl -sS --max-time 10 http://11.0.0.1:8080/page");
    EXPECT_EQ(page.code, 0) << page.out;
    EXPECT_EQ(page.out, "through the hub\n");
    const std::string port = std::to_string(echo.port);
    auto answer = net.ClientDatagram(echo.port, "b'ping'");
    EXPECT_EQ(answer.code, 0) << answer.out;
    // The expected text names the address and port the client sent to, so an answer that came back
    // from another port would not match.
    EXPECT_EQ(answer.out, "re:ping 11.0.0.1 " + port + "\n");

    stop();
    auto r = served.get();
    EXPECT_TRUE(r) << r.error().Message();
  });
}

// The chain is quic, then tls. The fake quic listener opens first, and the refusal of tls has to
// close it again.
TEST_F(EngineTest, AListenerThatCannotOpenClosesTheOthersAndFails) {
  options.primary = "quic";
  auto cfg = hubConfig();
  cfg.Transport.Fallback = {"tls"};
  factory->fake = {"quic"};
  factory->refuse = {"tls"};
  auto r = service.Serve(base::Context::Background(), cfg, serveOptions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hub app: activate tls carrier listener: listen refused by the test");
  ASSERT_EQ(factory->fakes.size(), 1u);
  // Serve has returned and freed the listener by now; the shared flag is what remains of it.
  EXPECT_TRUE(factory->fakes[0]->load());
  auto s = common::ReadRuntimeStatus("hub", cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "failed");
  // The whole chain is listed, the refused kind included, because this text is set before the
  // first listener opens.
  EXPECT_EQ(s->Transport, "quic,tls");
}

TEST_F(EngineTest, ACarrierPortThatIsTakenFails) {
  asio::io_context io;
  // Port 0 lets the system choose a port, and the acceptor keeps it occupied for the whole test.
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  options.endpointAddress = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const auto cfg = hubConfig();
  auto r = service.Serve(base::Context::Background(), cfg, serveOptions);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("hub app: activate tls carrier listener: transport: TLS listen: "))
      << r.error().Message();
  EXPECT_EQ(state(cfg), "failed");
}

// The status says "starting" once the capabilities are dropped and until
// every listener is open, then "active".
TEST_F(EngineTest, StatusIsStartingUntilTheListenersAreOpen) {
  const auto cfg = hubConfig();
  std::promise<void> opened;
  auto mayOpen = opened.get_future().share();
  std::atomic<bool> listening{false};
  // Blocks the serving thread inside the factory, which holds the engine in its starting state for
  // as long as the test needs. The flag is set before the wait, so the test knows the engine has
  // arrived.
  factory->beforeListen = [&] {
    listening = true;
    mayOpen.wait();
  };
  start(cfg);
  ASSERT_TRUE(waitUntil([&] { return listening.load(); }));
  auto s = common::ReadRuntimeStatus("hub", cfg);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->State, "starting");
  EXPECT_EQ(s->Transport, "tls");
  // The drop has happened although no listener is open yet.
  EXPECT_EQ(drops.load(), 1);
  opened.set_value();
  EXPECT_TRUE(waitUntil([&] { return state(cfg) == "active"; }));
}

// The road of one TCP connection: user -> hub map -> session -> edge -> target.
TEST_F(EngineTest, ServesCarriersAndForwardsUntilCancelled) {
  forwarder::testing::IoThreads targetIo(1);
  tcp::acceptor target(targetIo.io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto mapPort = freePort();
  options.forwarding = fmt::format(
      "[forwarding]\nmode = \"explicit\"\n[[forwarding.maps]]\nname = \"echo\"\nnetwork = \"tcp\"\n"
      "listen = \"127.0.0.1:{}\"\ntarget_host = \"127.0.0.1\"\ntarget_port = {}\n",
      mapPort, target.local_endpoint().port());
  const auto cfg = hubConfig();
  start(cfg);
  ASSERT_TRUE(waitUntil([&] { return state(cfg) == "active"; })) << state(cfg);
  EXPECT_EQ(drops.load(), 1);
  const auto carrierPort = factory->Port("tls");
  ASSERT_NE(carrierPort, 0);

  forwarder::testing::IoThreads edgeIo(2);
  auto edge = dialEdge(edgeIo, edgeConfig(carrierPort));
  ASSERT_TRUE(edge);
  // Waits until the hub has admitted the edge, since a user connection needs a session to travel
  // over.
  ASSERT_TRUE(waitUntil([&] {
    auto s = common::ReadRuntimeStatus("hub", cfg);
    return s && s->Pool.Sessions == 1 && s->Pool.HealthySessions == 1;
  }));

  // An echo target behind the edge.
  std::thread echo([&] {
    tcp::socket s(targetIo.io);
    target.accept(s);
    std::array<char, 64> buf{};
    boost::system::error_code ec;
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      // Ends once the closing of the user's socket has travelled through the tunnel to this
      // connection, which is what lets join() return.
      if (ec) break;
      asio::write(s, asio::buffer(buf.data(), n), ec);
    }
  });
  tcp::socket user(targetIo.io);
  user.connect({asio::ip::make_address("127.0.0.1"), mapPort});
  asio::write(user, asio::buffer(std::string("through the tunnel")));
  // The text is 18 bytes long, the same number the status must later show for each direction.
  std::string got(18, '\0');
  asio::read(user, asio::buffer(got));
  EXPECT_EQ(got, "through the tunnel");

  // The hub opens streams; one the edge opens is refused at once.
  auto opened = asio::co_spawn(edgeIo.io, edge->OpenStream(base::Context::Background(), [] {
    protocol::OpenMetadata m;
    m.Network = "tcp";
    m.TargetHost = "127.0.0.1";
    m.TargetPort = 1;
    return m;
  }()), asio::use_future).get();
  // Opening succeeds on the edge's side; the refusal arrives afterwards and shows in the first
  // Read.
  ASSERT_TRUE(opened);
  std::array<std::uint8_t, 1> one{};
  auto read = asio::co_spawn(edgeIo.io, (*opened)->Read(one), asio::use_future).get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "mux: peer closed with code 5: stream opening refused");

  user.close();
  echo.join();
  ASSERT_TRUE(waitUntil([&] {
    auto s = common::ReadRuntimeStatus("hub", cfg);
    // The user's connection is the single flow, so the refused stream was not counted.
    return s && s->Flows.TotalFlows == 1 && s->Flows.BytesUp == 18 && s->Flows.BytesDown == 18;
  }));

  stop();
  auto r = served.get();
  EXPECT_TRUE(r) << r.error().Message();
  auto s = common::ReadRuntimeStatus("hub", cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "stopped");
  // The last status is written after the sessions have closed, so the pool is empty while the flow
  // total stays.
  EXPECT_EQ(s->Pool.Sessions, 0);
  EXPECT_EQ(s->Flows.TotalFlows, 1u);
  // The hub closed the edge's session.
  EXPECT_TRUE(waitUntil([&] { return edge->Err().has_value(); }));
}

// An edge dials every carrier of its pool at once, from one address: all of
// them pass the TLS handshake and admission together.
TEST_F(EngineTest, AWholePoolComesUpAtOnce) {
  // The hub sizes its session slots, its per-address limit and its concurrent admissions from this
  // number, so all six must fit through each of them.
  options.sessionPool = 6;
  admission.delay = 300ms;  // admissions overlap
  const auto cfg = hubConfig();
  start(cfg);
  ASSERT_TRUE(waitUntil([&] { return state(cfg) == "active"; }));
  const auto edgeCfg = edgeConfig(factory->Port("tls"));
  forwarder::testing::IoThreads edgeIo(2);
  std::vector<std::future<std::shared_ptr<mux::Session>>> dials;
  for (int i = 0; i < 6; ++i) {
    // dialEdge blocks until its carrier is up, so the dials overlap only on threads of their own.
    dials.push_back(std::async(std::launch::async, [&] { return dialEdge(edgeIo, edgeCfg); }));
  }
  std::vector<std::shared_ptr<mux::Session>> sessions;
  for (auto& d : dials) sessions.push_back(d.get());
  for (auto& s : sessions) ASSERT_TRUE(s);
  ASSERT_TRUE(waitUntil([&] {
    auto s = common::ReadRuntimeStatus("hub", cfg);
    return s && s->Pool.Sessions == 6;
  }));
  // One admission for each carrier: none was turned away and dialed again.
  EXPECT_EQ(admission.calls.load(), 6);
  for (auto& s : sessions) EXPECT_FALSE(s->Err()) << s->Err()->Message();
  // Shutdown closes every session.
  stop();
  EXPECT_TRUE(served.get());
  for (auto& s : sessions) EXPECT_TRUE(waitUntil([&] { return s->Err().has_value(); }));
}

TEST_F(EngineTest, CancellingDuringAdmissionEndsCleanly) {
  // Set before the start: the admission now ends with the context alone.
  admission.silent = true;
  const auto cfg = hubConfig();
  start(cfg);
  ASSERT_TRUE(waitUntil([&] { return state(cfg) == "active"; }));
  forwarder::testing::IoThreads edgeIo(1);
  auto edgeCfg = edgeConfig(factory->Port("tls"));
  auto endpoint = common::SelectEndpoint(edgeCfg, "");
  // Dials a bare carrier instead of using dialEdge, because no session is wanted on a carrier that
  // stays in admission.
  auto carrier = asio::co_spawn(edgeIo.io, factory->Dial(base::Context::Background(), edgeCfg, *endpoint, "tls"),
                                asio::use_future)
                     .get();
  ASSERT_TRUE(carrier);
  // The call is counted on entry, so the cancellation below falls in the middle of the admission.
  ASSERT_TRUE(waitUntil([&] { return admission.calls.load() == 1; }));
  stop();
  // Serve returns only after its workers have ended, so the pending admission must give way to the
  // cancellation.
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  // Cancelling is a normal end and returns no error.
  EXPECT_TRUE(served.get());
  EXPECT_EQ(state(cfg), "stopped");
  // The hub closed the carrier in admission.
  std::array<std::uint8_t, 1> b{};
  auto r = asio::co_spawn(edgeIo.io, (*carrier)->ReadSome(b), asio::use_future).get();
  EXPECT_FALSE(r);
}

// Nobody cancels here: the forwarder's error goes through the error queue, wakes the serving loop
// and makes Serve return.
TEST_F(EngineTest, AForwarderThatCannotListenEndsServing) {
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  options.forwarding = fmt::format(
      "[forwarding]\nmode = \"explicit\"\n[[forwarding.maps]]\nname = \"web\"\nnetwork = \"tcp\"\n"
      "listen = \"127.0.0.1:{}\"\ntarget_host = \"127.0.0.1\"\ntarget_port = 80\n",
      port);
  const auto cfg = hubConfig();
  auto r = service.Serve(base::Context::Background(), cfg, serveOptions);
  ASSERT_FALSE(r);
  // The forwarder's error comes back without a prefix, unlike those of the start-up steps.
  EXPECT_EQ(r.error().Message(), fmt::format("listen tcp 127.0.0.1:{}: Address already in use", port));
  // The carrier listeners had opened and the normal shutdown ran, hence stopped and not failed.
  EXPECT_EQ(state(cfg), "stopped");
}

// A second serve over the same state directory would overwrite the live
// one's status: it fails at once and writes nothing.
TEST_F(EngineTest, OneServePerStateDirectory) {
  const auto cfg = hubConfig();
  start(cfg);
  ASSERT_TRUE(waitUntil([&] { return state(cfg) == "active"; }));
  const std::string before = app::testing::readTestFile(common::RuntimeStatusPath(cfg));
  // The copy shares the factory and the counting drop with the first service, so the drop count
  // below covers both.
  Service second = service;
  auto r = second.Serve(base::Context::Background(), cfg, serveOptions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hub app: another serve is already running with state directory " +
                                     nodes->hub.StateDir().string());
  EXPECT_EQ(app::testing::readTestFile(common::RuntimeStatusPath(cfg)), before);
  // Still the one drop of the first serve: the second was refused before it got that far.
  EXPECT_EQ(drops.load(), 1);
  stop();
  EXPECT_TRUE(served.get());
  // Once the first has ended, serving may start again.
  start(cfg);
  EXPECT_TRUE(waitUntil([&] { return state(cfg) == "active"; }));
}

class EngineCarrierKindTest : public EngineTest, public ::testing::WithParamInterface<std::string> {};

// The road over the HTTP-based carriers: a user's 3 MiB, sent in one write,
// cross the hub's map and come back from a target behind the edge.
TEST_P(EngineCarrierKindTest, ForwardsALargeWriteBothWays) {
  const std::string kind = GetParam();
  forwarder::testing::IoThreads targetIo(1);
  tcp::acceptor target(targetIo.io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto mapPort = freePort();
  // This kind is usable only when enabled by name.
  const std::string enable = "[transport.enabled_capabilities]\n" + kind + " = true\n";
  options.primary = kind;
  // The capability table goes last, because in TOML the keys after a table header belong to that
  // table; placed earlier, it would take over the keys of the map.
  options.forwarding = fmt::format(
      "[forwarding]\nmode = \"explicit\"\n[[forwarding.maps]]\nname = \"echo\"\nnetwork = \"tcp\"\n"
      "listen = \"127.0.0.1:{}\"\ntarget_host = \"127.0.0.1\"\ntarget_port = {}\n{}",
      mapPort, target.local_endpoint().port(), enable);
  const auto cfg = hubConfig();
  start(cfg);
  ASSERT_TRUE(waitUntil([&] { return state(cfg) == "active"; })) << state(cfg);
  const auto carrierPort = factory->Port(kind);
  ASSERT_NE(carrierPort, 0);

  forwarder::testing::IoThreads edgeIo(2);
  // The edge loads a configuration of its own, so it has to name the kind and enable it as well.
  NodeConfigOptions edgeOptions;
  edgeOptions.primary = kind;
  edgeOptions.forwarding = "[forwarding]\nmode = \"disabled\"\n" + enable;
  auto edge = dialEdge(edgeIo, edgeConfig(carrierPort, edgeOptions), kind);
  ASSERT_TRUE(edge);
  ASSERT_TRUE(waitUntil([&] {
    auto s = common::ReadRuntimeStatus("hub", cfg);
    return s && s->Pool.HealthySessions == 1;
  }));

  std::thread echo([&] {
    tcp::socket s(targetIo.io);
    target.accept(s);
    std::vector<char> buf(1 << 16);
    boost::system::error_code ec;
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      asio::write(s, asio::buffer(buf.data(), n), ec);
    }
  });
  // 3 MiB and 7 bytes make 3145735, which is no multiple of the 65536-byte echo buffer, so a short
  // remainder has to cross too.
  std::string sent(3 * 1024 * 1024 + 7, '\0');
  // i * 31 alone repeats every 256 bytes; i / 4093 shifts the pattern, so a lost or swapped block
  // shows. Byte 256 is 0 like byte 0, but byte 8192 is 2.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 4093);
  tcp::socket user(targetIo.io);
  user.connect({asio::ip::make_address("127.0.0.1"), mapPort});
  std::string got(sent.size(), '\0');
  // Reads while the write is still going on. The echo sends data back at once, and if nobody took
  // it the buffers along the way could fill up and stall the write.
  std::thread reader([&] { asio::read(user, asio::buffer(got)); });
  asio::write(user, asio::buffer(sent));
  reader.join();
  // Compared inside EXPECT_TRUE, so that a failure does not print both 3 MiB strings.
  EXPECT_TRUE(got == sent);
  user.close();
  echo.join();

  stop();
  auto r = served.get();
  EXPECT_TRUE(r) << r.error().Message();
}

// The kind itself serves as the test's name, which works because these kinds consist of letters
// and underscores.
INSTANTIATE_TEST_SUITE_P(HTTPBasedKinds, EngineCarrierKindTest, ::testing::Values("wss", "ws_inner_tls", "split_https"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace korvane::app::hub
