// End to end with real tools on loopback: curl, socat and iperf3 through a
// hub-side TCP or UDP map, a session pair and the far-side test fixture.
//
// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/tools_for_test.hpp"
#include "internal/forwarder/edge_fixture_for_test.hpp"

namespace korvane::forwarder {
namespace {

namespace fs = std::filesystem;
using korvane::testing::Child;
using korvane::testing::freePort;
using korvane::testing::haveTool;
using korvane::testing::randomBytes;
using korvane::testing::readFile;
using korvane::testing::TempDir;
using testing::Eventually;
using testing::Harness;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

TEST(ToolsE2ETest, CurlFetchesLargeFileThroughTCPMap) {
  if (!haveTool("curl") || !haveTool("python3")) GTEST_SKIP() << "curl or python3 not installed";
  // 16 MiB keeps the sanitizer build quick; KORVANE_FORWARDER_E2E_BIG=1 fetches 100 MiB.
  const std::size_t size = std::getenv("KORVANE_FORWARDER_E2E_BIG") ? 100u << 20 : 16u << 20;
  TempDir dir;
  fs::create_directory(dir.path / "www");
  {
    std::ofstream f(dir.path / "www" / "blob", std::ios::binary);
    f << randomBytes(size, 7);
  }
  Child server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                (dir.path / "www").string()},
               dir.path / "server.log");
  ASSERT_TRUE(server.Started());
  // "Serving HTTP on 127.0.0.1 port 41231 (...)"; the tools start slowly on
  // a loaded machine, hence the long waits for them to be ready.
  std::string log;
  int targetPort = 0;
  ASSERT_TRUE(Eventually([&] {
    log = server.Output();
    auto at = log.find(" port ");
    if (at == std::string::npos || log.find('(', at) == std::string::npos) return false;
    targetPort = std::atoi(log.c_str() + at + 6);
    return targetPort > 0;
  }, std::chrono::seconds(30))) << log;

  Harness h;
  auto map = *NewTCPMap({"web", "127.0.0.1:0", "127.0.0.1", static_cast<std::uint16_t>(targetPort), {}, 0}, h.pool, h.metrics);
  auto port = h.StartTCP(map);
  Child curl({"curl", "-sS", "--fail", "-o", (dir.path / "got").string(),
              "http://127.0.0.1:" + std::to_string(port) + "/blob"},
             dir.path / "curl.log");
  ASSERT_EQ(curl.Wait(std::chrono::seconds(120)), 0) << curl.Output();
  EXPECT_EQ(fs::file_size(dir.path / "got"), size);
  EXPECT_TRUE(readFile(dir.path / "got") == readFile(dir.path / "www" / "blob"));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0; }));
  EXPECT_GT(h.metrics->Snapshot().BytesDown, size);
}

// socat as the user: it half-closes after its input, and it keeps sending
// after the target half-closed first.
TEST(ToolsE2ETest, SocatHalfCloseBothWays) {
  if (!haveTool("socat")) GTEST_SKIP() << "socat not installed";
  TempDir dir;
  const std::string upload = randomBytes(200000, 3);
  {
    std::ofstream f(dir.path / "in", std::ios::binary);
    f << upload;
  }
  std::promise<std::string> targetGot;
  asio::io_context tio;
  tcp::acceptor acc(tio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread target([&] {
    // First connection: reply after the user's half-close.
    boost::system::error_code ec;
    tcp::socket a(tio);
    acc.accept(a, ec);
    std::string got;
    char buf[65536];
    for (;;) {
      auto n = a.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
    asio::write(a, asio::buffer("received " + std::to_string(got.size()) + "\n"), ec);
    a.close();
    // Second connection: half-close at once, then read what still comes.
    tcp::socket b(tio);
    acc.accept(b, ec);
    asio::write(b, asio::buffer(std::string("hello, then FIN\n")), ec);
    b.shutdown(tcp::socket::shutdown_send, ec);
    got.clear();
    for (;;) {
      auto n = b.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
    targetGot.set_value(ec == asio::error::eof ? got : "error: " + ec.message());
  });

  Harness h;
  auto map = *NewTCPMap({"sock", "127.0.0.1:0", "127.0.0.1", acc.local_endpoint().port(), {}, 0}, h.pool, h.metrics);
  auto port = h.StartTCP(map);
  const std::string addr = "TCP:127.0.0.1:" + std::to_string(port);

  Child first({"sh", "-c", "socat -t 10 - " + addr + " < " + (dir.path / "in").string()}, dir.path / "first.out");
  ASSERT_EQ(first.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(first.Output(), "received 200000\n");

  Child second({"sh", "-c", "(sleep 0.5; cat " + (dir.path / "in").string() + ") | socat -t 10 - " + addr},
               dir.path / "second.out");
  ASSERT_EQ(second.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(second.Output(), "hello, then FIN\n");
  auto fut = targetGot.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string got = fut.get();
  EXPECT_EQ(got.size(), upload.size());
  EXPECT_TRUE(got == upload);
  target.join();
}

TEST(ToolsE2ETest, Iperf3ThroughTCPMap) {
  if (!haveTool("iperf3")) GTEST_SKIP() << "iperf3 not installed";
  TempDir dir;
  // iperf3 takes no port 0: a port found free may be taken by a test running
  // beside this one before the server binds it, so try a few.
  std::uint16_t targetPort = 0;
  std::unique_ptr<Child> running;
  for (int attempt = 0; attempt < 5 && !running; ++attempt) {
    targetPort = freePort(tcp::v4());
    auto server = std::make_unique<Child>(
        std::vector<std::string>{"iperf3", "-s", "-1", "--forceflush", "-B", "127.0.0.1", "-p",
                                 std::to_string(targetPort)},
        dir.path / "server.log");
    bool exited = false;
    bool listening = Eventually([&] {
      if (server->Output().find("Server listening") != std::string::npos) return true;
      exited = server->Wait(std::chrono::milliseconds(1)) != -1;
      return exited;
    }, std::chrono::seconds(30));
    if (listening && !exited) running = std::move(server);
  }
  ASSERT_TRUE(running) << readFile(dir.path / "server.log");
  Child& server = *running;
  Harness h;
  auto map = *NewTCPMap({"perf", "127.0.0.1:0", "127.0.0.1", targetPort, {}, 0}, h.pool, h.metrics);
  auto port = h.StartTCP(map);
  Child client({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-n", "32M", "-J"}, dir.path / "client.json");
  ASSERT_EQ(client.Wait(std::chrono::seconds(60)), 0) << client.Output();
  EXPECT_EQ(server.Wait(std::chrono::seconds(10)), 0) << server.Output();
  auto report = nlohmann::json::parse(client.Output(), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << client.Output();
  auto received = report["end"]["sum_received"]["bytes"].get<std::uint64_t>();
  EXPECT_GT(received, 16u << 20);
  // The map counts a connection's bytes when it has ended; the server stops
  // reading at the end of the test, so it may have taken fewer than were sent.
  EXPECT_TRUE(Eventually([&] { return h.metrics->Snapshot().ActiveFlows == 0; }));
  EXPECT_GE(h.metrics->Snapshot().BytesUp, received);
}

TEST(ToolsE2ETest, UDPDatagramsOfEverySizeEchoedBySocat) {
  if (!haveTool("socat")) GTEST_SKIP() << "socat not installed";
  TempDir dir;
  // The echo binds a port of its own choosing and reports it:
  // "... N listening on UDP AF=2 127.0.0.1:40123"
  Child echo({"socat", "-d", "-d", "-b", "65536", "UDP4-LISTEN:0,bind=127.0.0.1", "PIPE"}, dir.path / "echo.log");
  std::uint16_t targetPort = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::string log = echo.Output();
    const std::string mark = "listening on UDP AF=2 127.0.0.1:";
    auto at = log.find(mark);
    if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
    targetPort = static_cast<std::uint16_t>(std::atoi(log.c_str() + at + mark.size()));
    return targetPort != 0;
  }, std::chrono::seconds(30))) << echo.Output();
  Harness h;
  auto map = *NewUDPMap(h.pool, h.metrics, {"dns", "127.0.0.1:0", "127.0.0.1", targetPort, {}, {}, 0, 0});
  auto port = h.StartUDP(map);

  asio::io_context cio;
  udp::socket client(cio, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  int rcvbuf = 1 << 20;
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const udp::endpoint to(asio::ip::address_v4::loopback(), port);
  std::vector<char> buf(70000);
  // The flow's stream opens with its first datagram: wait for that echo
  // once, so a slow open cannot make the sizes below resend (socat's PIPE
  // may join two datagrams that reach it close together).
  {
    client.send_to(asio::buffer(std::string("warm")), to);
    pollfd p{client.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << echo.Output();
    ASSERT_EQ(::recv(client.native_handle(), buf.data(), buf.size(), 0), 4);
  }
  for (std::size_t size : {1u, 2u, 100u, 1200u, 1472u, 1473u, 8192u, 9000u, 32768u, 65000u, 65506u, 65507u}) {
    SCOPED_TRACE(size);
    const std::string d = randomBytes(size, static_cast<unsigned>(size));
    // UDP may drop: resend a few times.
    std::optional<std::string> back;
    for (int attempt = 0; attempt < 20 && !back; ++attempt) {
      client.send_to(asio::buffer(d), to);
      pollfd p{client.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 500) == 1) {
        auto n = ::recv(client.native_handle(), buf.data(), buf.size(), 0);
        if (n >= 0) back = std::string(buf.data(), static_cast<std::size_t>(n));
      }
    }
    ASSERT_TRUE(back.has_value()) << echo.Output();
    EXPECT_EQ(back->size(), size);
    EXPECT_TRUE(*back == d);
    // Drain stray duplicates of resent datagrams before the next size.
    pollfd p{client.native_handle(), POLLIN, 0};
    while (::poll(&p, 1, 20) == 1) (void)::recv(client.native_handle(), buf.data(), buf.size(), 0);
  }
  EXPECT_EQ(h.metrics->Snapshot().Drops, 0u);
}

}  // namespace
}  // namespace korvane::forwarder
