/*
 * Speaks one HTTP/1.1 exchange at a time over a stream, or over a bare TCP socket for the proxy
 * tunnel, and gives failures back as error results. On the serving side a request header is read
 * into an httpHead, and a refusal can be answered in plain text; on the dialing side a GET yields
 * just the answer's status, and a CONNECT opens a tunnel. Nothing is kept between calls, since
 * each coroutine owns its buffer and parser. Header reads are bounded by kMaxRequestHeaderBytes.
 */
#include "internal/transport/http_wire.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/transport/beast_stream.hpp"
#include "internal/transport/tupled.hpp"

namespace korvane::transport {

namespace http = boost::beast::http;
namespace {

// Copies every text into strings of its own, because `h` lives in the caller's parser and is gone
// when the caller returns. Without a Content-Length, contentLength stays nullopt, which is
// distinct from a declared length of 0.
template <bool isRequest>
httpHead headOf(const http::header<isRequest, http::fields>& h, const http::basic_parser<isRequest>& p) {
  httpHead head;
  if constexpr (isRequest) {
    head.method = std::string(h.method_string());
    head.target = std::string(h.target());
  } else {
    head.status = static_cast<int>(h.result_int());
  }
  head.version = h.version();
  for (const auto& f : h) head.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (auto n = p.content_length()) head.contentLength = *n;
  head.chunked = p.chunked();
  return head;
}

// The stream's own last error, when it recorded one, takes the place of the code's message; `ec`
// is worded only when there is none.
base::Error streamError(const beastStream& s, const boost::system::error_code& ec, std::string_view what) {
  if (auto err = s.LastError()) return base::WrapPrefix(what, *err);
  return base::Errorf("{}: {}", what, ec.message());
}

}  // namespace

const base::Error errHeaderTooLarge("http: request header too large");

std::optional<std::string_view> httpHead::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (base::EqualFoldASCII(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string> httpHead::Tokens(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields) {
    if (!base::EqualFoldASCII(n, name)) continue;
    std::string_view rest = v;
    // Empty tokens are dropped: "keep-alive, , Upgrade" gives "keep-alive" and "Upgrade". Without
    // a comma left, substr takes the whole rest and the loop ends; after a trailing comma the rest
    // is empty, which ends it too.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto token = base::TrimSpace(rest.substr(0, comma));
      if (!token.empty()) out.emplace_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

asio::awaitable<base::Result<httpHead>> readRequestHead(beastStream& stream) {
  // The buffer holds the header and whatever came with it; a body is never
  // asked for.
  boost::beast::flat_buffer buffer(kMaxRequestHeaderBytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
  // The body is never read, so no declared length is too large to answer.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tupled);
  // The parser's limit and the buffer's capacity are the same number, so whichever is hit first,
  // the caller sees one error for a header that is too large.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) co_return base::Fail(errHeaderTooLarge);
  if (ec) co_return base::Fail(streamError(stream, ec, "http: read request"));
  co_return headOf(parser.get().base(), parser);
}

// `body` is only a view and is read when the coroutine runs, so its text must live until the
// answer has been awaited.
asio::awaitable<base::Result<void>> writePlainResponse(beastStream& stream, int status, std::string_view body,
                                                       std::vector<std::pair<std::string, std::string>> fields) {
  http::response<http::string_body> res(static_cast<http::status>(status), 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  // set() replaces a field of the same name, so the caller can override the two fields above, and
  // of a name given twice the last value stays. Connection is set afterwards, so no caller can
  // turn the close off.
  for (const auto& [name, value] : fields) res.set(name, value);
  res.set(http::field::connection, "close");
  res.body() = std::string(body) + "\n";
  // Derives Content-Length from the body, so it has to follow the assignment: a `body` of "no" is
  // sent as 3 bytes with its line feed.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, tupled);
  if (ec) co_return base::Fail(streamError(stream, ec, "http: write response"));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<int>> requestStatus(beastStream& stream, std::string host, std::string target,
                                                 std::vector<std::pair<std::string, std::string>> fields) {
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, host);
  // A Host among `fields` replaces the one set from `host`.
  for (const auto& [name, value] : fields) req.set(name, value);
  auto [wec, wn] = co_await http::async_write(stream, req, tupled);
  if (wec) co_return base::Fail(streamError(stream, wec, "http: send request"));
  boost::beast::flat_buffer buffer(kMaxRequestHeaderBytes);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
  parser.body_limit(boost::none);
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, tupled);
  if (rec) co_return base::Fail(streamError(stream, rec, "http: read answer"));
  co_return static_cast<int>(parser.get().result_int());
}

asio::awaitable<base::Result<void>> proxyConnect(asio::ip::tcp::socket& sock, std::string authority,
                                                 std::string proxyAuthorization) {
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxyAuthorization.empty()) request += "Proxy-Authorization: " + proxyAuthorization + "\r\n";
  request += "\r\n";
  base::Wipe(proxyAuthorization);
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(request), tupled);
  // The write reads straight from `request`, so the wipe waits until it has ended, and comes
  // before the error check so that a failed write wipes the text too.
  base::Wipe(request);
  if (wec) co_return base::Fail(base::Errorf("proxy: send CONNECT: {}", wec.message()));

  std::string answer;
  // The read can take in more than the header: headerBytes ends just past the blank line, while
  // `answer` holds all that came. "HTTP/1.1 200 OK" with its blank line is 19 bytes; if 5 more
  // came along, answer.size() is 24 and the last check refuses the tunnel, because a later read of
  // the socket would miss those 5.
  auto [rec, headerBytes] = co_await asio::async_read_until(
      sock, asio::dynamic_buffer(answer, kMaxRequestHeaderBytes), "\r\n\r\n", tupled);
  if (rec) co_return base::Fail(base::Errorf("proxy: read CONNECT answer: {}", rec.message()));
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  boost::system::error_code pec;
  parser.put(asio::buffer(answer.data(), headerBytes), pec);
  if (pec || !parser.is_header_done()) co_return base::Fail(base::Errorf("proxy: malformed CONNECT answer"));
  const int status = static_cast<int>(parser.get().result_int());
  // A proxy that wants credentials, for one, ends here as "proxy: CONNECT answered HTTP 407".
  if (status < 200 || status > 299) co_return base::Fail(base::Errorf("proxy: CONNECT answered HTTP {}", status));
  // The tunnel starts right after the answer's header.
  if (answer.size() != headerBytes) co_return base::Fail(base::Error("proxy: data arrived ahead of the tunnel"));
  co_return base::Result<void>{};
}

}  // namespace korvane::transport
