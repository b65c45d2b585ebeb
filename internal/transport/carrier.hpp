// Carriers: authenticated byte streams between the hub and the edge, whatever
// they travel as, and the hub-side listeners that yield them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "internal/base/byte_stream.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace korvane::transport {

namespace asio = boost::asio;

// The carrier kind word.
using Kind = std::string_view;
inline constexpr Kind KindTLS = "tls";
inline constexpr Kind KindQUIC = "quic";
inline constexpr Kind KindWSS = "wss";
inline constexpr Kind KindWSInnerTLS = "ws_inner_tls";
inline constexpr Kind KindSplitHTTPS = "split_https";

// A network address: an IP endpoint for "tcp" and "udp", free text (for
// example a web request's peer address) for any other network word. An empty
// network means no address.
struct NetAddr {
  std::string network;
  asio::ip::address ip;
  std::uint16_t port = 0;
  std::string text;  // other networks only

  static NetAddr IP(std::string network, const asio::ip::address& ip, std::uint16_t port);
  static NetAddr Text(std::string network, std::string text);
  // "1.2.3.4:5", "[::1]:5", or the text.
  std::string String() const;
};

// Deadlines are points on the steady clock; the zero time point clears one.
using Deadline = std::chrono::steady_clock::time_point;

// The failure of a read or write whose deadline has passed (the byte
// streams' own timeout, so that a stream below a carrier fails the same way).
extern const base::Error& ErrDeadlineExceeded;  // "i/o timeout"
// Operations on a closed carrier or listener.
extern const base::Error ErrClosed;  // "use of closed network connection"

// One authenticated byte stream. Reads and writes follow base::ByteStream: one
// reader and one writer at a time; Close may come from any thread, makes a
// pending read or write fail at once, and a second Close does nothing.
//
// A read or write started after its deadline fails with ErrDeadlineExceeded
// and leaves the carrier open; a deadline that passes while an operation is
// pending fails that operation with ErrDeadlineExceeded and closes the carrier
// when the operation cannot be resumed (a TLS record cut short; a QUIC read
// loses nothing and leaves its carrier open).
class Carrier : public base::ByteStream {
 public:
  virtual transport::Kind Kind() const = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual base::Result<void> SetDeadline(Deadline t) = 0;
  virtual base::Result<void> SetReadDeadline(Deadline t) = 0;
  virtual base::Result<void> SetWriteDeadline(Deadline t) = 0;
};

// Where a listener puts the carriers it accepts. It is asked once for every
// incoming connection, and the connection, its carrier and the session that
// runs over it stay on the io_context of the executor it gives: the serving
// programs hand out their network threads' io_contexts in turn, so that
// carriers spread over the threads and each one's bytes stay on one. A single
// executor puts every carrier on its io_context. Called from the listener's
// own task; a source shared by several listeners must be thread-safe.
class ExecutorSource {
 public:
  template <typename Executor>
    requires(!std::is_same_v<std::decay_t<Executor>, ExecutorSource> &&
             std::is_convertible_v<Executor, asio::any_io_executor>)
  ExecutorSource(Executor ex)  // NOLINT: implicit, so one executor reads as a source
      : next_([e = asio::any_io_executor(std::move(ex))] { return e; }) {}
  explicit ExecutorSource(std::function<asio::any_io_executor()> next) : next_(std::move(next)) {}

  asio::any_io_executor operator()() const { return next_(); }

 private:
  std::function<asio::any_io_executor()> next_;
};

// The hub-side source of carriers of one kind. The listener owns its handshake
// tasks; an accepted carrier belongs to the caller alone (a caller that
// shares it, e.g. between admission and a multiplexer session, moves it into
// a shared_ptr).
class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next carrier that has completed its handshake, the end of
  // `ctx` (returning ctx's own error, Canceled or DeadlineExceeded), or the
  // end of the listener (ErrClosed, or the accept failure that ended it). A
  // single failed incoming carrier is an error that IsRecoverableAcceptError
  // recognises. May be awaited by several tasks at once.
  virtual asio::awaitable<base::Result<std::unique_ptr<Carrier>>> Accept(base::Context ctx) = 0;
  virtual NetAddr Addr() const = 0;
  // Stops listening and ends every handshake in progress; pending and later
  // Accept calls fail with ErrClosed. Safe from any thread, repeatable.
  virtual base::Result<void> Close() = 0;
  virtual transport::Kind Kind() const = 0;
};

// Marks `cause` as the failure of one incoming carrier that leaves its
// listener serving. The message is the cause's, unchanged, and the cause stays
// testable by identity.
base::Error recoverableAccept(const base::Error& cause);
// True when `err` or anything it wraps was made by recoverableAccept.
bool IsRecoverableAcceptError(const base::Error& err);
bool IsRecoverableAcceptError(const std::optional<base::Error>& err);

}  // namespace korvane::transport
