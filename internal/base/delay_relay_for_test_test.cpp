// The test relay that stands for a slow link: a paced direction whose sender
// keeps it full moves at its pace, its bytes whole and in order.
#include "internal/base/delay_relay_for_test.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::base::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The byte at `i` of the bulk: a pattern in which a lost, doubled or moved
// piece shows.
std::uint8_t bulkByte(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff); }

int listenOnLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = relay::loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// 3 MiB sent as fast as the relay takes them cross a line paced at 2 MB/s
// in about a second and a half. Topped up before every read, the relay
// earned a few bytes at a time and passed them on one system call each:
// the same bytes took 78 to 239 s, and its thread, busy with them, left
// every other link without a turn for seconds.
TEST(DelayRelay, AFullPacedDirectionKeepsItsPace) {
  constexpr std::size_t kPace = 2'000'000, kBulk = 3 << 20;
  std::uint16_t port = 0;
  const int listener = listenOnLoopback(port);
  std::thread sender([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // the reader never came
    std::vector<std::uint8_t> bulk(kBulk);
    for (std::size_t i = 0; i < kBulk; ++i) bulk[i] = bulkByte(i);
    for (std::size_t sent = 0; sent < kBulk;) {
      const ssize_t n = ::send(fd, bulk.data() + sent, kBulk - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {  // until the reader hangs up
    }
    ::close(fd);
  });

  [&] {
    DelayRelay line(port, std::chrono::milliseconds(0), 0, {.toClient = kPace});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = relay::loopback(line.Port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // A relay that crawls is given up on well before it would finish.
    timeval patience{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const auto start = Clock::now();
    const auto giveUp = start + std::chrono::seconds(30);
    std::vector<std::uint8_t> buf(64 << 10);
    std::size_t got = 0, wrong = 0;
    while (Clock::now() < giveUp) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i, ++got) wrong += buf[i] != bulkByte(got);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    std::printf("%zu of 3 MiB at 2 MB/s in %.2f s\n", got, took);
    EXPECT_EQ(got, kBulk);
    EXPECT_EQ(wrong, 0u);
    // A quarter of a second's worth at once at most, the rest at the pace.
    EXPECT_GE(took, static_cast<double>(kBulk - kPace / 4) / kPace * 0.95);
  }();
  ::shutdown(listener, SHUT_RDWR);  // wakes an accept still waiting
  sender.join();
  ::close(listener);
}

}  // namespace
}  // namespace korvane::base::testing
