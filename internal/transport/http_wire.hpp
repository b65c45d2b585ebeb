// The little HTTP/1.1 that the WebSocket carriers speak outside the
// WebSocket itself: the upgrade request as the listeners read it, the plain
// answers they give, and the CONNECT request through an HTTP proxy. Beast
// parses and writes; only http_wire.cpp sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/error.hpp"

namespace korvane::transport {

namespace asio = boost::asio;
class beastStream;

// The most header bytes a listener reads from anyone before an upgrade.
inline constexpr std::size_t kMaxRequestHeaderBytes = 16384;

// The header of one HTTP/1.x message, as it arrived.
struct httpHead {
  std::string method;  // requests
  std::string target;  // requests
  int status = 0;      // responses
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, in order
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;

  // The first value of `name` (any letter case); nullopt when absent.
  std::optional<std::string_view> Field(std::string_view name) const;
  // The comma-separated tokens of every `name` field, trimmed, in order.
  std::vector<std::string> Tokens(std::string_view name) const;
};

// The header was larger than kMaxRequestHeaderBytes (answered 431).
extern const base::Error errHeaderTooLarge;

// Reads one request header and nothing beyond it that it can avoid: a body is
// never read. Fails with errHeaderTooLarge, a parse error ("http: ..."), or
// the stream's error.
asio::awaitable<base::Result<httpHead>> readRequestHead(beastStream& stream);

// Writes a complete plain-text answer that closes the connection: `status`,
// `body` with a line feed after it, and `fields` besides the usual ones.
asio::awaitable<base::Result<void>> writePlainResponse(beastStream& stream, int status, std::string_view body,
                                                       std::vector<std::pair<std::string, std::string>> fields = {});

// Sends one GET for `target` to `host` over HTTP/1.1 and returns the status
// of the answer's header (nothing more is read).
asio::awaitable<base::Result<int>> requestStatus(beastStream& stream, std::string host, std::string target,
                                                 std::vector<std::pair<std::string, std::string>> fields);

// Asks the HTTP proxy at the other end of `sock` for a tunnel to
// `authority` (host:port), with `proxyAuthorization` as the
// Proxy-Authorization field when it is not empty. Succeeds on a 2xx answer;
// the socket then carries the tunnel. Ended by closing the socket.
asio::awaitable<base::Result<void>> proxyConnect(asio::ip::tcp::socket& sock, std::string authority,
                                                 std::string proxyAuthorization);

}  // namespace korvane::transport
