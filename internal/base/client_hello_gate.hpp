// What every TLS listener does before its handshake: it waits, with a short
// deadline, for the connection's first complete TLS record (the
// ClientHello), and keeps the connections still waiting for it in arrival
// order, so that a newcomer that finds every slot taken can take the slot of
// the oldest one. The carrier listeners and the pairing listener share it.
//
// Anyone can open sockets and send nothing. With a handshake's whole timeout
// (10 s or more) and a few slots, a crowd of idle sockets from many
// addresses keeps real peers queued for as long as it likes; with this
// deadline and eviction an idle socket holds a slot only briefly, and never
// against a peer that is already talking.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/big_endian.hpp"

namespace korvane::base {

// A listener's connection must send its first complete TLS record within
// this (or the handshake's own timeout, when shorter).
inline constexpr std::chrono::seconds kClientHelloTimeout{3};

enum class HelloOutcome {
  Complete,  // the first record is there: the handshake may read it
  Gone,      // the client left (or its socket failed) first
  TimedOut,  // the deadline passed; the socket is closed
  Evicted,   // a newer connection took its slot; the socket is closed
};

class ClientHelloGate {
 public:
  // Waits until the first TLS record on `sock` has arrived in full, without
  // taking any bytes off the socket (the handshake reads them afterwards),
  // for at most `limit`. `executor` is where the socket is used; the wait
  // runs there, and an eviction closes the socket there. The connection can
  // be evicted from the moment this is called until it returns. `source`
  // names where it came from, for EvictOldest.
  boost::asio::awaitable<HelloOutcome> Await(boost::asio::any_io_executor executor,
                                             boost::asio::ip::tcp::socket& sock, std::chrono::nanoseconds limit,
                                             std::string_view source = {});

  // Closes the oldest connection still waiting for its first record, of
  // `source` when that is not empty. False when none waits: every slot is
  // making progress. Any thread.
  bool EvictOldest(std::string_view source = {}) {
    std::shared_ptr<waiter> victim;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(waiting_.begin(), waiting_.end(),
                             [source](const auto& w) { return source.empty() || w->source == source; });
      if (it == waiting_.end()) return false;
      victim = std::move(*it);
      waiting_.erase(it);
      victim->evicted = true;
    }
    boost::asio::post(victim->executor, [victim] {
      boost::system::error_code ignored;
      if (victim->sock != nullptr) victim->sock->close(ignored);
    });
    return true;
  }

  // Connections waiting for their first record (for accept loops and tests).
  int Waiting() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(waiting_.size());
  }

 private:
  // The socket is touched only on `executor`; `evicted` and the list are
  // guarded by the gate's mutex.
  struct waiter {
    explicit waiter(boost::asio::any_io_executor e) : executor(std::move(e)) {}
    boost::asio::any_io_executor executor;
    boost::asio::ip::tcp::socket* sock = nullptr;
    std::string source;
    bool evicted = false;
    bool timedOut = false;
  };

  mutable std::mutex mu_;
  std::list<std::shared_ptr<waiter>> waiting_;
};

namespace clienthello {

// A TLS record header: content type 22 (handshake), a version, a length.
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::uint8_t kHandshakeRecord = 22;
// How often a connection whose first record has only partly arrived is
// looked at again (readiness would report the bytes already there at once).
inline constexpr std::chrono::milliseconds kPoll{20};

// Whether the first TLS record has fully arrived; nullopt when the client
// left. Anything that is not a handshake record counts as complete, so the
// handshake refuses it.
inline std::optional<bool> firstRecordComplete(boost::asio::ip::tcp::socket& sock) {
  std::uint8_t head[kRecordHeader];
  const ssize_t n = ::recv(sock.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return std::nullopt;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    return std::nullopt;
  }
  if (head[0] != kHandshakeRecord) return true;
  if (static_cast<std::size_t>(n) < kRecordHeader) return false;
  const std::size_t need = kRecordHeader + LoadBE16(head + 3);
  int available = 0;
  if (::ioctl(sock.native_handle(), FIONREAD, &available) != 0) return std::nullopt;
  return static_cast<std::size_t>(available) >= need;
}

}  // namespace clienthello

inline boost::asio::awaitable<HelloOutcome> ClientHelloGate::Await(boost::asio::any_io_executor executor,
                                                                   boost::asio::ip::tcp::socket& sock,
                                                                   std::chrono::nanoseconds limit,
                                                                   std::string_view source) {
  namespace asio = boost::asio;
  constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
  auto w = std::make_shared<waiter>(executor);
  w->sock = &sock;
  w->source = std::string(source);  // before the first suspension: the view may not outlive it
  std::list<std::shared_ptr<waiter>>::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = waiting_.insert(waiting_.end(), w);
  }
  asio::steady_timer deadline(executor);
  deadline.expires_after(limit);
  deadline.async_wait([w](const boost::system::error_code& ec) {
    if (ec || w->sock == nullptr) return;
    w->timedOut = true;
    boost::system::error_code ignored;
    w->sock->close(ignored);
  });
  asio::steady_timer poll(executor);
  HelloOutcome outcome = HelloOutcome::Gone;
  for (;;) {
    auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, tupled);
    if (ec || !sock.is_open()) break;
    auto complete = clienthello::firstRecordComplete(sock);
    if (!complete) break;
    if (*complete) {
      outcome = HelloOutcome::Complete;
      break;
    }
    poll.expires_after(clienthello::kPoll);
    (void)co_await poll.async_wait(tupled);
    if (!sock.is_open()) break;
  }
  deadline.cancel();
  w->sock = nullptr;
  {
    std::lock_guard lock(mu_);
    if (w->evicted) {
      outcome = HelloOutcome::Evicted;
    } else {
      waiting_.erase(entry);
    }
  }
  if (outcome == HelloOutcome::Gone && w->timedOut) outcome = HelloOutcome::TimedOut;
  co_return outcome;
}

}  // namespace korvane::base
