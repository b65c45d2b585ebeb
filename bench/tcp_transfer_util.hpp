// One TCP transfer between a user and a target, for the throughput
// benchmarks of the TCP forwarders.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench/bench_util.hpp"

namespace korvane::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr std::size_t kChunk = 1 << 20;

// The target: for each connection, either sends `bytes` and closes
// (download), or reads until EOF and answers with one byte (upload).
class Target {
 public:
  Target(std::size_t bytes, bool download)
      : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), bytes_(bytes), download_(download) {
    port = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      bench::PinCurrentThread(2 * bench::ThreadsPerSide(), 1);
      std::vector<char> buf(kChunk, 'x');
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acc_.accept(s, ec);
        if (ec) return;
        if (download_) {
          for (std::size_t left = bytes_; left > 0 && !ec;) {
            auto n = asio::write(s, asio::buffer(buf.data(), std::min(left, buf.size())), ec);
            left -= n;
          }
          s.shutdown(tcp::socket::shutdown_send, ec);
          s.read_some(asio::buffer(buf), ec);  // until the client closes
        } else {
          while (!ec) s.read_some(asio::buffer(buf), ec);
          asio::write(s, asio::buffer("k", 1), ec);
        }
      }
    });
  }
  ~Target() {
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::size_t bytes_;
  bool download_;
  std::thread thread_;
};

// Seconds for one transfer of `bytes` over a connection to `to`:`port`.
inline double transfer(std::uint16_t port, std::size_t bytes, bool download,
                       asio::ip::address to = asio::ip::address_v4::loopback()) {
  asio::io_context io;
  tcp::socket s(io);
  auto start = std::chrono::steady_clock::now();
  s.connect(tcp::endpoint(to, port));
  std::vector<char> buf(kChunk, 'u');
  boost::system::error_code ec;
  std::size_t got = 0;
  if (download) {
    while (!ec) got += s.read_some(asio::buffer(buf), ec);
  } else {
    for (std::size_t left = bytes; left > 0;) left -= asio::write(s, asio::buffer(buf.data(), std::min(left, buf.size())));
    s.shutdown(tcp::socket::shutdown_send);
    got = bytes;
    while (!ec) s.read_some(asio::buffer(buf), ec);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != bytes) {
    std::fprintf(stderr, "transfer moved %zu of %zu bytes\n", got, bytes);
    std::exit(1);
  }
  return secs;
}

}  // namespace korvane::bench
