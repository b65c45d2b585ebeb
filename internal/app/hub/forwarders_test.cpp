/*
 * Checks which forwarders each mode builds, which configs are refused with which message, and how
 * preparation rolls back. Most tests build a list from a small config and compare Info as one line
 * of text, which opens no sockets. Serving is tested only on paths that end with an error, so
 * io.run returns by itself. Real transparent sockets are opened only inside a network namespace;
 * the order of prepare and close calls is checked with a fake that writes to a log.
 */
#include "internal/app/hub/forwarders.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/firewall/netns_for_test.hpp"

namespace korvane::app::hub {
namespace {

// 100 streams make the per-port shares in the tests easy to work out by hand.
config::Config rangeConfig(std::vector<std::string> tcp, std::vector<std::string> udp = {}) {
  config::Config c;
  c.Transport.MaxStreams = 100;
  c.Forwarding.Mode = "range";
  c.Forwarding.TCPRanges = std::move(tcp);
  c.Forwarding.UDPRanges = std::move(udp);
  return c;
}

// Every call gets a new pool and new metrics, so lists built in one test share nothing.
base::Result<forwarderList> build(const config::Config& c) {
  return buildForwarders(forwarder::SessionPool::New(), std::make_shared<forwarder::Metrics>(), c);
}

// Puts all six fields in one string, so a single comparison covers them and a mismatch prints the
// whole forwarder.
std::string describe(const forwarderInfo& i) {
  return fmt::format("{} {} {} {}:{} {}", i.MapID, i.Network, i.Listen, i.TargetHost, i.TargetPort, i.Limit);
}

TEST(BuildForwardersTest, RangePortsShareTheStreamLimit) {
  auto list = build(rangeConfig({"8000-8009"}));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 10u);
  // 100 streams over the 10 ports 8000 to 8009 give the 10 at the end. Checking the first and last
  // entry shows that both ends of the range are included.
  EXPECT_EQ(describe((*list)[0]->Info()), "range-tcp-8000 tcp 0.0.0.0:8000 127.0.0.1:8000 10");
  EXPECT_EQ(describe((*list)[9]->Info()), "range-tcp-8009 tcp 0.0.0.0:8009 127.0.0.1:8009 10");

  // 300 ports share 100 streams: each gets at least one.
  list = build(rangeConfig({"9000-9299"}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 300u);
  // 100 / 300 is 0 in integer division, so this is the raised minimum.
  EXPECT_EQ((*list)[299]->Info().Limit, 1);

  // TCP first, then UDP, each ascending, each protocol its own share.
  auto c = rangeConfig({"7001-7001", "7000-7000"}, {"5353-5353", "5300-5302"});
  list = build(c);
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& f : *list) got.push_back(describe(f->Info()));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "range-tcp-7000 tcp 0.0.0.0:7000 127.0.0.1:7000 50",
                     "range-tcp-7001 tcp 0.0.0.0:7001 127.0.0.1:7001 50",
                     "range-udp-5300 udp 0.0.0.0:5300 127.0.0.1:5300 25",
                     "range-udp-5301 udp 0.0.0.0:5301 127.0.0.1:5301 25",
                     "range-udp-5302 udp 0.0.0.0:5302 127.0.0.1:5302 25",
                     "range-udp-5353 udp 0.0.0.0:5353 127.0.0.1:5353 25",
                 }));
}

TEST(BuildForwardersTest, Refusals) {
  // Each case edits a range config that is valid by itself, so the error comes from the edit. The
  // whole message is compared, prefixes included.
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::string want;
  } cases[] = {
      {"proxy port inside the TCP range",
       [](auto& c) {
         c.Forwarding.TCPRanges = {"15000-15010"};
         c.Forwarding.FullPortTCPProxy = 15001;
       },
       "hub app: TCP range forwarding: forwarder: range port 15001 conflicts with a protected or control port"},
      {"protected UDP port inside the range",
       [](auto& c) {
         // The TCP range 8000-8000 stays in place and expands without error, so the build gets as
         // far as the UDP ranges.
         c.Forwarding.UDPRanges = {"53-53"};
         c.Forwarding.ProtectedUDPPorts = {53};
       },
       "hub app: UDP range forwarding: forwarder: range port 53 conflicts with a protected or control port"},
      {"maps beside ranges",
       [](auto& c) {
         // The ranges are emptied as well, which shows that maps are refused before ports are
         // counted; otherwise the message would be the one about needing at least one port.
         c.Forwarding.TCPRanges = {};
         c.Forwarding.Maps = {config::ForwardMap{"web", "tcp", "127.0.0.1:80", "127.0.0.1", 80, ""}};
       },
       "hub app: range forwarding cannot contain explicit maps"},
      {"no port at all", [](auto& c) { c.Forwarding.TCPRanges = {}; },
       "hub app: range forwarding requires at least one TCP or UDP port"},
      {"explicit map of another network",
       [](auto& c) {
         c.Forwarding.Mode = "explicit";
         c.Forwarding.TCPRanges = {};
         c.Forwarding.Maps = {config::ForwardMap{"tun", "l3", "127.0.0.1:80", "127.0.0.1", 80, ""}};
       },
       "hub app: unsupported forward map network \"l3\""},
      {"explicit map without a target port",
       [](auto& c) {
         c.Forwarding.Mode = "explicit";
         // The TCP range is left set and has no effect, since explicit mode reads only the maps.
         // The error comes from creating the map and carries no hub prefix.
         c.Forwarding.Maps = {config::ForwardMap{"web", "tcp", "127.0.0.1:80", "127.0.0.1", 0, ""}};
       },
       "forwarder: incomplete TCP map config"},
      {"full-port proxy port 0",
       [](auto& c) {
         c.Forwarding.Mode = "full_port";
         // The proxy port joins the protected ports, where zero is not allowed. The UDP port is
         // valid, so the error can only come from the TCP side.
         c.Forwarding.FullPortTCPProxy = 0;
         c.Forwarding.FullPortUDPProxy = 15002;
       },
       "forwarder: protected port cannot be zero"},
  };
  for (const auto& c : cases) {
    // A new config per case keeps one edit from leaking into the next.
    auto cfg = rangeConfig({"8000-8000"});
    c.change(cfg);
    auto r = build(cfg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(BuildForwardersTest, ExplicitMapsAndDisabled) {
  config::Config c;
  c.Transport.MaxStreams = 256;
  c.Forwarding.Mode = "explicit";
  c.Forwarding.Maps = {config::ForwardMap{"web", "tcp", "[::1]:8080", "127.0.0.1", 80, ""},
                       config::ForwardMap{"dns", "udp", "127.0.0.1:5353", "::1", 53, ""}};
  auto list = build(c);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // Both maps report the full 256: explicit maps do not divide the stream limit.
  EXPECT_EQ(describe((*list)[0]->Info()), "web tcp [::1]:8080 127.0.0.1:80 256");
  EXPECT_EQ(describe((*list)[1]->Info()), "dns udp 127.0.0.1:5353 ::1:53 256");

  // Explicit mode without maps is valid and gives an empty list, whereas range mode without ports
  // is an error.
  c.Forwarding.Maps.clear();
  list = build(c);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  c.Forwarding.Mode = "disabled";
  list = build(c);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// A range port that is taken ends that forwarder with the listen error.
TEST(BuildForwardersTest, RangePortThatIsTakenFailsToServe) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and this constructor also starts listening. That
  // matters because listenTCP4 asks for address reuse, and Linux still refuses the bind while
  // another socket listens on the port.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v4(), 0});
  const auto port = taken.local_endpoint().port();
  auto list = build(rangeConfig({fmt::format("{}-{}", port, port)}));
  ASSERT_TRUE(list);
  // The list of homes can be empty because range ports ignore it.
  auto f =
      boost::asio::co_spawn(io, (*list)[0]->ListenAndServe(base::Context::Background(), {}), boost::asio::use_future);
  // Returns once the coroutine has ended: the acceptor above has no pending operation to keep it
  // running. The future is therefore ready when get is called.
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("listen tcp4 0.0.0.0:{}: Address already in use", port));
}

config::Config fullPortConfig() {
  config::Config c;
  c.Transport.MaxStreams = 512;
  c.Forwarding.Mode = "full_port";
  c.Forwarding.FullPortTCPProxy = 15001;
  c.Forwarding.FullPortUDPProxy = 15002;
  c.Forwarding.ProtectedTCPPorts = {22};
  return c;
}

// Full-port mode: the TCP then the UDP transparent proxy, both prepared
// forwarders, each protecting its own proxy port.
TEST(BuildForwardersTest, FullPortProxies) {
  auto list = build(fullPortConfig());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // The target port is 0 because the proxy keeps the port the client asked for, and both proxies
  // report the full 512.
  EXPECT_EQ(describe((*list)[0]->Info()), "full-port-tcp tcp 0.0.0.0:15001 127.0.0.1:0 512");
  EXPECT_EQ(describe((*list)[1]->Info()), "full-port-udp udp 0.0.0.0:15002 127.0.0.1:0 512");
  for (const auto& f : *list) EXPECT_NE(dynamic_cast<preparedForwardingServer*>(f.get()), nullptr);

  // Serving before preparing is refused.
  boost::asio::io_context io;
  // The coroutines use the server objects without owning them, so the list must not be replaced
  // until io.run has returned.
  auto tcpServe =
      boost::asio::co_spawn(io, (*list)[0]->ListenAndServe(base::Context::Background(), {}), boost::asio::use_future);
  auto udpServe =
      boost::asio::co_spawn(io, (*list)[1]->ListenAndServe(base::Context::Background(), {}), boost::asio::use_future);
  io.run();
  EXPECT_EQ(tcpServe.get().error().Message(), "hub app: transparent TCP listener was not prepared");
  EXPECT_EQ(udpServe.get().error().Message(), "hub app: transparent UDP listener was not prepared");

  auto cfg = fullPortConfig();
  cfg.Forwarding.FullPortTargetHost = "::1";
  list = build(cfg);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0]->Info().TargetHost, "::1");
}

// As root in a namespace of its own: preparing twice is refused, and when
// the UDP socket cannot be opened the TCP listener prepared before it is
// closed again.
TEST(PrepareForwardersTest, FullPortPreparation) {
  // The namespace has its own ports, so 15001 and 15002 cannot clash with sockets of the host.
  KORVANE_IN_NETNS([] {
    auto list = build(fullPortConfig());
    ASSERT_TRUE(list);
    auto* tcpServer = dynamic_cast<preparedForwardingServer*>((*list)[0].get());
    ASSERT_TRUE(tcpServer->Prepare(base::Context::Background()));
    auto again = tcpServer->Prepare(base::Context::Background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "hub app: transparent TCP listener was already prepared");
    // Only the TCP server was prepared, so this also closes a UDP server that has no socket.
    closePreparedForwarders(*list);

    boost::asio::io_context io;
    // Holds the UDP proxy port so that the second step of preparation fails after the TCP listener
    // is already open.
    boost::asio::ip::udp::socket taken(io, {boost::asio::ip::udp::v4(), 15002});
    // A new list is needed because the closed TCP server would still refuse a second Prepare.
    list = build(fullPortConfig());
    ASSERT_TRUE(list);
    auto r = prepareForwarders(base::Context::Background(), *list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "hub app: prepare full-port ingress: forwarder: listen transparent UDP: listen udp4 0.0.0.0:15002: bind: "
              "Address already in use");
    // The TCP proxy port is free again.
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v4());
    // The probe does not ask for address reuse, so this bind would fail if the TCP listener were
    // still open.
    probe.bind({boost::asio::ip::tcp::v4(), 15001}, ec);
    EXPECT_FALSE(ec) << ec.message();
  });
}

// A prepared forwarder that records what happens to it.
class fakePrepared final : public preparedForwardingServer {
 public:
  // The log is held by reference and shared by all fakes, which is what records the order across
  // them; it has to outlive them.
  fakePrepared(std::string name, std::vector<std::string>& log, bool fail) : name_(std::move(name)), log_(log), fail_(fail) {}
  asio::awaitable<base::Result<void>> ListenAndServe(base::Context, std::vector<asio::any_io_executor>) override {
    // The co_return is needed to make this a coroutine; it ends at once with success.
    co_return base::Result<void>{};
  }
  forwarderInfo Info() const override { return {name_, "tcp", "", "", 0, 0}; }
  base::Result<void> Prepare(const base::Context&) override {
    // Logged before the failure check, so a refused attempt shows up in the log too.
    log_.push_back("prepare " + name_);
    if (fail_) return base::Fail(base::Error("transparent socket refused"));
    return {};
  }
  base::Result<void> Close() override {
    log_.push_back("close " + name_);
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fail_;
};

TEST(PrepareForwardersTest, AFailureClosesWhatWasPreparedLatestFirst) {
  std::vector<std::string> log;
  auto plainMaps = build(rangeConfig({"8000-8000"}));
  ASSERT_TRUE(plainMaps);
  // The range forwarder in second place is not a prepared one and must be skipped. The third fake
  // fails, which leaves two to roll back and one that is never reached.
  forwarderList list = {std::make_shared<fakePrepared>("a", log, false), (*plainMaps)[0],
                        std::make_shared<fakePrepared>("b", log, false), std::make_shared<fakePrepared>("c", log, true),
                        std::make_shared<fakePrepared>("d", log, false)};
  auto r = prepareForwarders(base::Context::Background(), list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hub app: prepare full-port ingress: transparent socket refused");
  // The log has no "close c", since its own Prepare failed, and no entry for d. The rollback runs
  // backwards: b, then a.
  EXPECT_EQ(log, (std::vector<std::string>{"prepare a", "prepare b", "prepare c", "close b", "close a"}));

  log.clear();
  // Index 3 is the failing fake, because the range forwarder takes index 1. The fakes keep no
  // prepared state, so a and b can be prepared a second time.
  list.erase(list.begin() + 3);
  ASSERT_TRUE(prepareForwarders(base::Context::Background(), list));
  closePreparedForwarders(list);
  // A regular close follows list order, the reverse of the rollback order above.
  EXPECT_EQ(log, (std::vector<std::string>{"prepare a", "prepare b", "prepare d", "close a", "close b", "close d"}));
}

}  // namespace
}  // namespace korvane::app::hub
