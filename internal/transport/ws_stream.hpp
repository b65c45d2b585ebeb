// A WebSocket connection whose binary messages carry one byte stream: the
// view the WSS carrier is, and the stream the WS-inner-TLS carrier runs its
// TLS session over. Beast does the WebSocket; only ws_stream.cpp sees it.
//
// Each write goes out as messages of at most the message limit (a write
// larger than what the peer accepts would end the connection with 1009);
// reads return the bytes of consecutive binary messages in order. A text
// message ends the connection with 1003, a message over the limit with
// 1009. A peer's close with 1000 or 1001 reads as the end of the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/http_wire.hpp"
#include "internal/transport/tls_carrier.hpp"

namespace korvane::transport {

inline constexpr std::uint16_t kWSCloseNormal = 1000;
inline constexpr std::uint16_t kWSClosePolicy = 1008;
inline constexpr std::uint16_t kWSCloseUnsupportedData = 1003;
inline constexpr std::uint16_t kWSCloseTooBig = 1009;

struct wsViewOptions {
  transport::Kind kind;  // what Kind() reports
  // Incoming messages longer than this end the connection (1009); writes
  // are cut into messages of at most this.
  std::int64_t maxMessageBytes = 131072;
  // Close sends status 1000 and waits a moment for the peer's answer; false
  // drops the connection at once, without a closing handshake.
  bool closeHandshake = true;
  NetAddr local, remote;
  // Runs once, on the strand, when the connection is gone.
  std::function<void()> onClose;
};

class wsView final : public Carrier {
 public:
  struct State;
  explicit wsView(std::shared_ptr<State> st);
  ~wsView() override;

  asio::any_io_executor GetExecutor() override;
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
  asio::awaitable<base::Result<void>> WriteAll(std::span<const asio::const_buffer> bufs) override;
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override;
  void Close() override;
  transport::Kind Kind() const override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  base::Result<void> SetDeadline(Deadline t) override;
  base::Result<void> SetReadDeadline(Deadline t) override;
  base::Result<void> SetWriteDeadline(Deadline t) override;

  // The subprotocol the upgrade settled on; empty for none.
  const std::string& Subprotocol() const;
  // Closes with `code` and `reason`, waits at most a second for the peer's
  // answer, then drops the connection. Awaited on the view's strand.
  asio::awaitable<void> CloseWith(std::uint16_t code, std::string reason);
  // Closes from any thread for as long as the view exists, as Close does.
  std::function<void()> Closer() const;

 private:
  std::shared_ptr<State> st_;
};

// Server side: answers the checked upgrade request `req` with 101 Switching
// Protocols (naming `subprotocol` unless it is empty, no compression) over
// `lower`, whose executor is `strand`, and returns the view. Awaited on
// `strand`; `ctx` bounds the answer.
asio::awaitable<base::Result<std::unique_ptr<wsView>>> wsAccept(Strand strand, std::shared_ptr<base::ByteStream> lower,
                                                               const httpHead& req, std::string subprotocol,
                                                               wsViewOptions options, base::Context ctx);

// Client side: sends the upgrade request for `target` with `host` as Host,
// offering only `subprotocol` and no compression, over `lower`, and returns
// the view once the answer is 101 with a valid accept key. When an answer
// other than that arrived, `*status` is its status code (else 0). Awaited on
// `strand`; `ctx` bounds the exchange.
asio::awaitable<base::Result<std::unique_ptr<wsView>>> wsConnect(Strand strand, std::shared_ptr<base::ByteStream> lower,
                                                                std::string host, std::string target,
                                                                std::string subprotocol, wsViewOptions options,
                                                                base::Context ctx, int* status);

}  // namespace korvane::transport
