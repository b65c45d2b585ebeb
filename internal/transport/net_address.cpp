/*
 * Turns a "host:port" text into a listening TCP acceptor. The text is split, its port checked, its
 * host taken as a literal or looked up, and the endpoint is then opened, bound and listened on;
 * the first step that fails ends the chain with its error. No state is kept between calls.
 */
#include "internal/transport/net_address.hpp"

#include <charconv>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "internal/base/ip_address.hpp"

namespace korvane::transport {

using tcp = boost::asio::ip::tcp;

base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  auto hp = base::SplitHostPort(text);
  if (!hp) return base::Fail(hp.error());
  return std::pair<std::string, std::string>{std::move(hp->host), std::move(hp->port)};
}

base::Result<tcp::endpoint> resolveListenAddress(std::string_view text) {
  auto hp = splitHostPort(text);
  if (!hp) return base::Fail(hp.error());
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  // The whole text must be a number: "80a" stops before its end, an empty text or "-1" does not
  // parse, and 70000 parses but is out of range. Port 0 passes and leaves the choice to the
  // system.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return base::Fail(base::Errorf("address {}: invalid port", text));
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
  boost::system::error_code aec;
  auto ip = boost::asio::ip::make_address(host, aec);
  if (!aec) return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
  // A context of its own serves the synchronous lookup, which blocks the calling thread until the
  // resolver answers.
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, portText, aec);
  if (aec || results.empty()) {
    return base::Fail(base::Errorf("lookup {}: {}", host, aec ? aec.message() : "no addresses"));
  }
  return results.begin()->endpoint();
}

base::Result<void> listenTCP(tcp::acceptor& acceptor, std::string_view address) {
  auto endpoint = resolveListenAddress(address);
  if (!endpoint) return base::Fail(endpoint.error());
  boost::system::error_code ec;
  auto fail = [&](std::string_view what) {
    // The close reports into a code of its own, so `ec` still holds the reason when the message is
    // built.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return base::Fail(base::Errorf("listen tcp {}: {}: {}", address, what, ec.message()));
  };
  acceptor.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // A host without IPv6: every address is every IPv4 address.
    *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());
    acceptor.open(endpoint->protocol(), ec);
  }
  if (ec) return fail("socket");
  if (endpoint->address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

}  // namespace korvane::transport
