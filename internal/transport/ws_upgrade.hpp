// The checks a WebSocket listener makes of an upgrade request before it
// answers 101, as RFC 6455 has them, the subprotocol choice, and the reading
// and refusing of that one request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/context.hpp"
#include "internal/transport/http_wire.hpp"
#include "internal/transport/tls_carrier.hpp"

namespace korvane::transport {

// A plain answer that refuses a request.
struct httpRefusal {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;
};

// The refusal a request that is no valid WebSocket upgrade gets (400, 405 or
// 426 with the fields the RFC asks for), or nullopt for a valid one. A
// request with a body is refused too: nothing before the upgrade is read
// past its header.
std::optional<httpRefusal> checkUpgradeRequest(const httpHead& req);

class beastStream;

// Reads the one request a WebSocket listener takes on a connection and
// answers any other: 431 for a header over the limit, else the refusal
// `refusalOf` gives, then the connection closes (after the answer has had
// time to arrive; the end of `life` cuts that short). nullopt for a request
// answered so, and when reading failed (the connection closed then too).
asio::awaitable<std::optional<httpHead>> readUpgradeRequest(
    Strand strand, beastStream& http, base::ByteStream& conn, const base::Context& life,
    const std::function<std::optional<httpRefusal>(const httpHead&)>& refusalOf);

// The subprotocol to answer with: the first one the client offered that
// equals `want` ignoring case, spelled as the client spelled it; empty when
// none does.
std::string selectSubprotocol(const httpHead& req, std::string_view want);

// The path of a request target ("/a/b?q" gives "/a/b") and whether it has a
// query part.
std::pair<std::string_view, bool> targetPath(std::string_view target);

}  // namespace korvane::transport
