/*
 * Reads the single request a WebSocket listener takes on a connection and decides from its header
 * whether the upgrade may go on. The caller's refusalOf judges the parsed header and can lean on
 * checkUpgradeRequest for the protocol part. A refusal is written out and the connection closed,
 * while an acceptable header goes back to the caller, who still has to answer it. The subprotocol
 * and path helpers only read their arguments and touch no connection.
 */
#include "internal/transport/ws_upgrade.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/base/text.hpp"
#include "internal/transport/beast_stream.hpp"
#include "internal/transport/http_listener.hpp"

namespace korvane::transport {

namespace {

bool hasToken(const httpHead& req, std::string_view name, std::string_view token) {
  for (const auto& t : req.Tokens(name)) {
    if (base::EqualFoldASCII(t, token)) return true;
  }
  return false;
}

}  // namespace

std::optional<httpRefusal> checkUpgradeRequest(const httpHead& req) {
  if (req.method != "GET") return httpRefusal{405, "method not allowed", {{"Allow", "GET"}}};
  if (req.version < 11) return httpRefusal{400, "WebSocket upgrade needs HTTP/1.1", {}};
  // A missing length counts as 0, so "Content-Length: 0" passes while a length of 1 or chunked
  // coding does not.
  if (req.chunked || req.contentLength.value_or(0) > 0) return httpRefusal{400, "request body not allowed", {}};
  if (!hasToken(req, "Connection", "upgrade") || !hasToken(req, "Upgrade", "websocket")) {
    return httpRefusal{426, "WebSocket upgrade required", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}};
  }
  if (req.Field("Sec-WebSocket-Version").value_or("") != "13") {
    return httpRefusal{426, "unsupported WebSocket version", {{"Sec-WebSocket-Version", "13"}}};
  }
  auto key = req.Field("Sec-WebSocket-Key");
  // A missing key becomes a failed result, so the one test below covers a key that is absent,
  // undecodable or not 16 bytes long.
  auto decoded = key ? base::DecodeBase64Std(base::TrimSpace(*key)) : base::Result<base::Bytes>(base::Fail(base::Error("")));
  if (!decoded || decoded->size() != 16) return httpRefusal{400, "invalid Sec-WebSocket-Key", {}};
  return std::nullopt;
}

std::string selectSubprotocol(const httpHead& req, std::string_view want) {
  for (const auto& offered : req.Tokens("Sec-WebSocket-Protocol")) {
    if (base::EqualFoldASCII(offered, want)) return offered;
  }
  return {};
}

std::pair<std::string_view, bool> targetPath(std::string_view target) {
  auto q = target.find('?');
  // Only the presence of '?' counts: "/a?" gives "/a" and true, though its query is empty.
  if (q == std::string_view::npos) return {target, false};
  return {target.substr(0, q), true};
}

asio::awaitable<std::optional<httpHead>> readUpgradeRequest(
    Strand strand, beastStream& http, base::ByteStream& conn, const base::Context& life,
    const std::function<std::optional<httpRefusal>(const httpHead&)>& refusalOf) {
  auto req = co_await readRequestHead(http);
  std::optional<httpRefusal> refusal;
  if (!req) {
    // After other read errors there is no request to answer, so the connection closes without a
    // response.
    if (!base::Is(req.error(), errHeaderTooLarge)) {
      conn.Close();
      co_return std::nullopt;
    }
    refusal = httpRefusal{431, "request header fields too large", {}};
  } else {
    refusal = refusalOf(*req);
  }
  if (!refusal) co_return std::move(*req);
  co_await writePlainResponse(http, refusal->status, refusal->body, std::move(refusal->fields));
  co_await closeAfterAnswer(strand, conn, life);
  co_return std::nullopt;
}

}  // namespace korvane::transport
