// The checks a WebSocket listener makes of an upgrade request before it
// answers 101, as RFC 6455 has them, and the subprotocol choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/transport/http_wire.hpp"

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

// The subprotocol to answer with: the first one the client offered that
// equals `want` ignoring case, spelled as the client spelled it; empty when
// none does.
std::string selectSubprotocol(const httpHead& req, std::string_view want);

// The path of a request target ("/a/b?q" gives "/a/b") and whether it has a
// query part.
std::pair<std::string_view, bool> targetPath(std::string_view target);

}  // namespace korvane::transport
