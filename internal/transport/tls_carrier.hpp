// The "tls" carrier: a TLS 1.3 session over TCP, and the handshake that makes
// one. Internal to the transport component.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "internal/base/context.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/tls_engine.hpp"

namespace korvane::transport {

// Strands over the io_context's own executor. A multiplexer session over a
// carrier adopts the carrier's strand as its own, so that its reader and
// writer call the carrier in place instead of handing over to it.
using Strand = asio::strand<asio::io_context::executor_type>;
// A new strand on the io_context behind `ex`.
Strand makeStrand(const asio::any_io_executor& ex);

// A child of `ctx` that ends after `timeout` when it is positive, else one
// that is merely cancellable.
std::pair<base::Context, base::CancelFunc> withOptionalTimeout(const base::Context& ctx,
                                                               std::chrono::nanoseconds timeout);

// Runs `abort` on `strand` once when `ctx` ends before this guard is
// destroyed. Create and destroy it on the strand.
class abortOnDone {
 public:
  abortOnDone(const base::Context& ctx, Strand strand, std::function<void()> abort);
  ~abortOnDone();
  abortOnDone(const abortOnDone&) = delete;
  abortOnDone& operator=(const abortOnDone&) = delete;
  // The context's error when the abort ran.
  std::optional<base::Error> Fired() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::optional<base::ScopedHook> hook_;
};

// What a TLS carrier is besides its session.
struct tlsCarrierOptions {
  transport::Kind kind = KindTLS;  // what Kind() reports
  // Runs once, on the carrier's strand, when its connection closes (or when
  // the handshake fails): for example, gives back a listener's slot.
  std::function<void()> onClose;
  // Over another byte stream: a count that grows while the bytes written
  // below move on (what the socket at the bottom has had acknowledged). With
  // it the carrier keeps a write timeout of its own beside the one it passes
  // down, which bounds only the bottom socket's own writes: a write that
  // waits below on anything else still ends once nothing has moved for the
  // timeout. Called on the carrier's strand while the carrier is open.
  std::function<std::uint64_t()> delivered;
};

// Runs the TLS handshake on `sock`, whose executor must be `strand`, until it
// ends or `ctx` ends. Must be awaited on `strand`. `serverName` is used by the
// client side only.
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> tlsHandshake(Strand strand, asio::ip::tcp::socket sock,
                                                                    std::shared_ptr<TLSContext> tls,
                                                                    base::Context ctx, std::string serverName,
                                                                    tlsCarrierOptions options = {});

// The same over any byte stream (a WebSocket, say) whose executor is
// `strand`; the carrier owns `lower` and closes it when it closes. `local`
// and `remote` are what the carrier reports as its addresses.
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> tlsHandshakeOver(Strand strand,
                                                                        std::shared_ptr<base::ByteStream> lower,
                                                                        NetAddr local, NetAddr remote,
                                                                        std::shared_ptr<TLSContext> tls,
                                                                        base::Context ctx, std::string serverName,
                                                                        tlsCarrierOptions options = {});

// What the handshake of a carrier made by tlsHandshake settled: the server
// name the client sent, the application protocol, the peer's leaf
// certificate (DER). Nullopt for any other carrier.
struct tlsSessionInfo {
  std::string serverName;
  std::string alpn;
  std::string peerLeafDER;
};
std::optional<tlsSessionInfo> tlsInfoOf(const Carrier& carrier);

// What the socket under a carrier made by tlsHandshake has had acknowledged
// by its peer, for as long as the carrier is open (0 after); call it on the
// carrier's strand. Empty for any other carrier.
std::function<std::uint64_t()> tlsCarrierDelivered(Carrier& carrier);

// Closes a carrier made by tlsHandshake from any thread, for as long as it
// exists; does nothing after it is gone. Empty for any other carrier.
std::function<void()> tlsCarrierCloser(Carrier& carrier);

NetAddr tcpAddr(const asio::ip::tcp::endpoint& ep);

}  // namespace korvane::transport
