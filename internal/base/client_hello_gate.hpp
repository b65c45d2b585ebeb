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
//
// Where the first bytes prove nothing (a plain HTTP request before our TLS
// starts inside it, or bytes that are no TLS at all), the listener keeps a
// connection evictable past its first record, until the point where a
// silent client is no longer the cheap kind (see Place).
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
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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
  struct entry;
  struct shared;

 public:
  // A connection's place among those a newcomer may evict: from Enter until
  // it leaves (Leave, or the end of the place). The gate's state lives as
  // long as any place, so a place may outlast its gate.
  class Place {
   public:
    Place(std::shared_ptr<shared> state, std::shared_ptr<entry> e) : state_(std::move(state)), e_(std::move(e)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { Leave(); }

    // What an eviction runs from now on, on the place's executor; it must
    // end the connection wherever it stands. False when the place was
    // evicted already: the connection is to end, and `close` is not kept.
    bool OnEvict(std::function<void()> close) {
      std::lock_guard lock(state_->mu);
      if (e_->evicted) return false;
      e_->close = std::move(close);
      return true;
    }
    // The connection has shown enough and may no longer be evicted. False
    // when it was evicted first. Repeatable.
    bool Leave() {
      std::lock_guard lock(state_->mu);
      if (e_->evicted) return false;
      if (e_->in) {
        state_->waiting.erase(e_->at);
        e_->in = false;
      }
      return true;
    }
    bool Evicted() const {
      std::lock_guard lock(state_->mu);
      return e_->evicted;
    }

   private:
    std::shared_ptr<shared> state_;
    std::shared_ptr<entry> e_;
  };

  // Puts a connection in the eviction order, last. `executor` is where the
  // connection is used and where an eviction's close runs. `source` names
  // where it came from, for EvictOldest.
  std::shared_ptr<Place> Enter(boost::asio::any_io_executor executor, std::string_view source = {}) {
    auto e = std::make_shared<entry>(std::move(executor));
    e->source = std::string(source);
    std::lock_guard lock(state_->mu);
    e->at = state_->waiting.insert(state_->waiting.end(), e);
    return std::make_shared<Place>(state_, std::move(e));
  }

  // Waits until the first TLS record on `sock` has arrived in full, without
  // taking any bytes off the socket (the handshake reads them afterwards),
  // for at most `limit`. `executor` is where the socket is used; the wait
  // runs there, and an eviction closes the socket there. The connection can
  // be evicted from the moment this is called until it returns.
  boost::asio::awaitable<HelloOutcome> Await(boost::asio::any_io_executor executor,
                                             boost::asio::ip::tcp::socket& sock, std::chrono::nanoseconds limit,
                                             std::string_view source = {}) {
    auto place = Enter(executor, source);
    auto outcome = co_await Await(*place, sock, limit);
    if (!place->Leave()) outcome = HelloOutcome::Evicted;
    co_return outcome;
  }

  // The same for a connection that keeps `place` (entered on the socket's
  // executor) past its first record, until its owner lets it go: an
  // eviction during the wait closes the socket; afterwards it runs nothing
  // until the owner sets what it runs with OnEvict.
  boost::asio::awaitable<HelloOutcome> Await(Place& place, boost::asio::ip::tcp::socket& sock,
                                             std::chrono::nanoseconds limit);

  // Closes the oldest connection still in the order, of `source` when that
  // is not empty. False when none is: every slot is making progress. Any
  // thread.
  bool EvictOldest(std::string_view source = {}) {
    std::shared_ptr<entry> victim;
    {
      std::lock_guard lock(state_->mu);
      auto& waiting = state_->waiting;
      auto it = std::find_if(waiting.begin(), waiting.end(),
                             [source](const auto& w) { return source.empty() || w->source == source; });
      if (it == waiting.end()) return false;
      victim = std::move(*it);
      waiting.erase(it);
      victim->in = false;
      victim->evicted = true;
    }
    boost::asio::post(victim->executor, [state = state_, victim] {
      std::function<void()> close;
      {
        std::lock_guard lock(state->mu);
        close = std::move(victim->close);
      }
      if (close) close();
    });
    return true;
  }

  // Connections in the order (for accept loops and tests).
  int Waiting() const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(state_->waiting.size());
  }

 private:
  // Guarded by the state's mutex, but for the executor.
  struct entry {
    explicit entry(boost::asio::any_io_executor e) : executor(std::move(e)) {}
    boost::asio::any_io_executor executor;
    std::function<void()> close;
    std::string source;
    bool in = true;
    bool evicted = false;
    std::list<std::shared_ptr<entry>>::iterator at;
  };
  struct shared {
    mutable std::mutex mu;
    std::list<std::shared_ptr<entry>> waiting;
  };

  std::shared_ptr<shared> state_ = std::make_shared<shared>();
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

inline boost::asio::awaitable<HelloOutcome> ClientHelloGate::Await(Place& place, boost::asio::ip::tcp::socket& sock,
                                                                   std::chrono::nanoseconds limit) {
  namespace asio = boost::asio;
  constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  // The socket is touched only on its executor, where the eviction's close
  // runs too; `watched` is cleared before this frame lets the socket go.
  struct watch {
    asio::ip::tcp::socket* sock = nullptr;
    bool timedOut = false;
  };
  auto watched = std::make_shared<watch>();
  watched->sock = &sock;
  if (!place.OnEvict([watched] {
        boost::system::error_code ignored;
        if (watched->sock != nullptr) watched->sock->close(ignored);
      })) {
    co_return HelloOutcome::Evicted;
  }
  asio::steady_timer deadline(executor);
  deadline.expires_after(limit);
  deadline.async_wait([watched](const boost::system::error_code& ec) {
    if (ec || watched->sock == nullptr) return;
    watched->timedOut = true;
    boost::system::error_code ignored;
    watched->sock->close(ignored);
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
  watched->sock = nullptr;
  (void)place.OnEvict({});
  if (place.Evicted()) {
    outcome = HelloOutcome::Evicted;
  } else if (outcome == HelloOutcome::Gone && watched->timedOut) {
    outcome = HelloOutcome::TimedOut;
  }
  co_return outcome;
}

}  // namespace korvane::base
