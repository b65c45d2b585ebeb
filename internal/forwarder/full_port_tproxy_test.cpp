// Full-port forwarding against the real packet filter: as root, inside a
// network namespace of its own, a client in a second namespace reaches the
// hub's public-looking address on any port; TPROXY rules hand everything to
// the transparent sockets, and the far side connects to the same port on
// loopback behind it. Skipped with the reason when not root.

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include "internal/forwarder/full_port.hpp"
#include "internal/forwarder/tproxy_netns_for_test.hpp"

namespace korvane::forwarder {
namespace {

using testing::Eventually;
using testing::Harness;
using testutil::Shell;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr std::uint16_t kTCPProxy = 15001;
constexpr std::uint16_t kUDPProxy = 15002;

TEST(FullPortTProxyTest, ToolsReachAnyPortOfTheHubAddress) {
  if (auto tool = testing::missingTool(); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
  KORVANE_IN_NETNS([] {
    testing::TProxyNetwork net(kTCPProxy, kUDPProxy);
    ASSERT_TRUE(net.ok());

    // Behind the edge: the targets on loopback.
    testutil::ScratchDir dir;
    ASSERT_EQ(Shell("head -c 1048576 /dev/urandom > '" + dir / "blob" + "'").code, 0);
    testing::Background web({"/usr/bin/python3", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", dir.path()});
    testing::Background perf({"/usr/bin/iperf3", "-s", "-B", "127.0.0.1", "-p", "5201"});
    testing::UDPTarget echo(testing::Re);
    ASSERT_TRUE(Eventually([] { return testing::ListeningOnLoopback("t", 8080) && testing::ListeningOnLoopback("t", 5201); },
                           std::chrono::seconds(20)));

    Harness h;
    auto tcpMetrics = std::make_shared<Metrics>();
    auto udpMetrics = std::make_shared<Metrics>();
    auto bg = base::Context::Background();
    auto tcpFd = ListenTransparentTCP(bg, "tcp4", "0.0.0.0:15001");
    ASSERT_TRUE(tcpFd.has_value()) << tcpFd.error().Message();
    auto udpConn = ListenTransparentUDP(bg, "udp4", "0.0.0.0:15002");
    ASSERT_TRUE(udpConn.has_value()) << udpConn.error().Message();
    auto fpTCP = *NewFullPortTCP({"full-port-tcp", "127.0.0.1", {}, 0, {22, kTCPProxy}}, h.pool, tcpMetrics);
    auto fpUDP = *NewFullPortUDP(h.pool, udpMetrics,
                                 {"full-port-udp", "127.0.0.1", {}, std::chrono::seconds(1), 0, 2000, {kUDPProxy}});
    auto acc = AdoptListener(h.io.io.get_executor(), std::move(*tcpFd));
    ASSERT_TRUE(acc.has_value());
    h.served.push_back(asio::co_spawn(asio::make_strand(h.io.io),
                                      fpTCP->Serve(h.ctx, std::move(*acc), OriginalTCPDestination), asio::use_future));
    h.served.push_back(asio::co_spawn(asio::make_strand(h.io.io), fpUDP->Serve(h.ctx, *udpConn), asio::use_future));

    // HTTP to port 8080 of the hub's address arrives whole.
    auto want = Shell("sha256sum < '" + dir / "blob" + "'");
    auto got = net.Client("sh -c 'curl -sS --max-time 20 http://11.0.0.1:8080/blob | sha256sum'");
    EXPECT_EQ(got.code, 0) << got.out;
    EXPECT_EQ(got.out, want.out);

    // iperf3, TCP and UDP (its UDP test also opens a TCP control connection).
    auto perfTCP = net.Client("iperf3 -c 11.0.0.1 -p 5201 -t 1");
    EXPECT_EQ(perfTCP.code, 0) << perfTCP.out;
    auto perfUDP = net.Client("iperf3 -c 11.0.0.1 -p 5201 -u -b 10M -l 1200 -t 1");
    EXPECT_EQ(perfUDP.code, 0) << perfUDP.out;
    EXPECT_GE(udpMetrics->Snapshot().TotalFlows, 1u);

    // A protected port is intercepted but refused: no stream, one drop.
    const auto tcpDrops = tcpMetrics->Snapshot().Drops;
    auto refused = net.Client("curl -sS --max-time 5 http://11.0.0.1:22/");
    EXPECT_NE(refused.code, 0) << refused.out;
    EXPECT_EQ(tcpMetrics->Snapshot().Drops, tcpDrops + 1);

    // A datagram to any port is answered from that very address and port.
    const std::string port = std::to_string(echo.port);
    auto answer = net.ClientDatagram(echo.port, "b'hello'");
    EXPECT_EQ(answer.code, 0) << answer.out;
    EXPECT_EQ(answer.out, "re:hello 11.0.0.1 " + port + "\n");

    // A datagram longer than the buffer is dropped and counted, never cut.
    const auto udpDrops = udpMetrics->Snapshot().Drops;
    const auto flows = udpMetrics->Snapshot().TotalFlows;
    auto big = net.ClientDatagram(echo.port, "b'x'*3000", /*awaitAnswer=*/false);
    EXPECT_EQ(big.code, 0) << big.out;
    EXPECT_TRUE(Eventually([&] { return udpMetrics->Snapshot().Drops == udpDrops + 1; }));
    EXPECT_EQ(udpMetrics->Snapshot().TotalFlows, flows);

    // Idle flows expire.
    EXPECT_TRUE(Eventually([&] { return fpUDP->FlowCount() == 0 && udpMetrics->Snapshot().ActiveFlows == 0; },
                           std::chrono::seconds(10)));

    h.stop();
    for (auto& s : h.served) {
      ASSERT_EQ(s.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_TRUE(s.get().has_value());
    }
    h.served.clear();
  });
}

// A user's connection that full-port forwarding carried sits on the user's
// port of the hub's address, and when the hub closes it first that port
// stays in TIME-WAIT for a minute. A hub set back to its maps listens on
// such a port at once: the map's listener binds over the waiting socket.
TEST(FullPortTProxyTest, APortLeftInTimeWaitByTheTransparentListenerTakesAMapListenerAtOnce) {
  if (auto tool = testing::missingTool(); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
  KORVANE_IN_NETNS([] {
    testing::TProxyNetwork net(kTCPProxy, kUDPProxy);
    ASSERT_TRUE(net.ok());
    auto listener = ListenTransparentTCP(base::Context::Background(), "tcp4", "0.0.0.0:15001");
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();

    // The hub accepts the user's connection to port 8080 and closes it
    // first; the user closes once it has read the end.
    std::thread hub([fd = listener->get()] {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30000), 1);
      base::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(conn.ok()) << std::strerror(errno);
    });
    auto user = net.Client("/usr/bin/python3 -c \"import socket; s = socket.create_connection(('11.0.0.1', 8080), 20); "
                           "s.settimeout(20); assert s.recv(1) == b''; s.close()\"");
    hub.join();
    EXPECT_EQ(user.code, 0) << user.out;
    listener->reset();
    auto waiting = Shell("ss -Htan state time-wait 'sport = :8080'");
    ASSERT_NE(waiting.out.find("11.0.0.1:8080"), std::string::npos) << "no TIME-WAIT on the user's port: " << waiting.out;

    asio::io_context io;
    std::optional<base::Result<tcp::acceptor>> map;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { map.emplace(co_await listenTCP("0.0.0.0:8080")); },
                   asio::detached);
    io.run();
    ASSERT_TRUE(map.has_value());
    EXPECT_TRUE(map->has_value()) << map->error().Message() << "\n" << waiting.out;
  });
}

}  // namespace
}  // namespace korvane::forwarder
