#include "internal/transport/tcp_dial.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/net_address.hpp"
#include "internal/transport/tupled.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;
namespace {
}  // namespace

asio::awaitable<base::Result<tcp::socket>> dialTCP(Strand strand, base::Context ctx, std::string host,
                                                   std::string port) {
  tcp::socket sock(strand);
  tcp::resolver resolver(strand);
  std::optional<base::Error> err;
  {
    abortOnDone guard(ctx, strand, [&] {
      resolver.cancel();
      boost::system::error_code ec;
      sock.close(ec);
    });
    auto [rec, results] = co_await resolver.async_resolve(host, port, tupled);
    if (auto fired = guard.Fired()) {
      err = *fired;
    } else if (rec) {
      err = base::Errorf("lookup {}: {}", host, rec.message());
    } else {
      auto [cec, ep] = co_await asio::async_connect(sock, results, tupled);
      if (auto fired2 = guard.Fired()) {
        err = *fired2;
      } else if (cec) {
        const bool v6 = host.find(':') != std::string::npos;
        err = base::Errorf("dial tcp {}{}{}:{}: {}", v6 ? "[" : "", host, v6 ? "]" : "", port, cec.message());
      }
    }
  }
  if (err) {
    boost::system::error_code ec;
    sock.close(ec);
    co_return base::Fail(*err);
  }
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::move(sock);
}

void setKeepAlive(tcp::socket& sock, std::chrono::nanoseconds period) {
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace korvane::transport
