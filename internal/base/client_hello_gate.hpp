// The one rule by which every listener that takes unauthenticated
// connections (the carrier listeners and the pairing listener) shares its
// slots: until a connection has proven what costs an attacker more than a
// socket (its handshake completed, with the client's certificate verified
// where there is one), it may lose its slot to a connection that is waiting
// for one.
//
// A connection gets a budget from the moment it takes its slot: a short
// grace while it has sent nothing that counts as a first step (a whole
// ClientHello, or for a kind that opens with plain HTTP, a fitting upgrade
// request), then a handshake's time (kHandshakeBudget) in all. Its steps
// never renew it, so however a crowd spaces them, each of its connections
// holds a slot for at most that long while others wait. When every slot is
// taken, a waiting connection takes the slot of the connection that has
// held its slot longest past its budget; newcomers wait only while every
// slot is proven or within its budget, and an unproven one runs out within
// one budget.
//
// What that gives against a crowd (C connections that hold, coming back as
// soon as they are cut, against N slots): an edge that waits behind the
// crowd's connections (at most C - N of them; those cut after it come back
// behind it) is let in after at most about (C - N) / N budgets, and once in,
// it keeps its slot for a whole budget, however fast the crowd comes back
// (a legitimate handshake needs one or two round trips of it). Evicting the
// oldest at once,
// without a budget, instead lets the edge keep its slot only until N newer
// connections have come: a crowd near the hub that comes back within a few
// milliseconds of each cut then holds off a distant edge with barely more
// than N connections, and makes the hub answer ClientHellos as fast as it
// can reconnect.
//
// Each connection must also send its first complete TLS record within a
// short deadline (Await).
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
#include <span>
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
// A connection's whole budget, counted from when it took its slot: a
// handshake takes a peer a round trip or two and some signing (from accept
// to the client's certificate: one round trip for TLS, two inside a
// WebSocket); enough for a slow path and a loaded machine, short against
// the handshake timeout.
inline constexpr std::chrono::seconds kHandshakeBudget{1};
// The budget of a connection that has not yet taken its first step. A
// client sends its first bytes with its connection; the grace keeps a
// waiting connection (a sibling dial of the same edge, say) from taking the
// slot of one whose first bytes are still on their way.
inline constexpr std::chrono::milliseconds kFirstStepGrace{250};

enum class HelloOutcome {
  Complete,  // the first record is there: the handshake may read it
  Gone,      // the client left (or its socket failed) first
  TimedOut,  // the deadline passed; the socket is closed
  Evicted,   // a waiting connection took its slot; the socket is closed
  Refused,   // the first record is an empty handshake record; the socket is closed
};

class ClientHelloGate {
  struct entry;
  struct shared;

 public:
  ClientHelloGate() : state_(std::make_shared<shared>()) {}

  // A connection's place among those a waiting one may evict: from Enter
  // until it leaves (Leave, or the end of the place). The gate's state lives
  // as long as any place, so a place may outlast its gate.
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
    // The connection has taken its first step: its budget is a whole
    // handshake's from when it took its slot (later steps add nothing).
    // Repeatable. False when it was evicted first.
    bool TookFirstStep() {
      std::lock_guard lock(state_->mu);
      if (e_->evicted) return false;
      e_->stepped = true;
      return true;
    }
    // The connection has proven itself and may no longer be evicted. False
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

  // Puts a connection that has just taken its slot in the eviction order.
  // `executor` is where the connection is used and where an eviction's
  // close runs. `source` names where it came from, for Evict.
  std::shared_ptr<Place> Enter(boost::asio::any_io_executor executor, std::string_view source = {}) {
    auto e = std::make_shared<entry>(std::move(executor));
    e->source = std::string(source);
    std::lock_guard lock(state_->mu);
    e->at = state_->waiting.insert(state_->waiting.end(), e);
    return std::make_shared<Place>(state_, std::move(e));
  }

  // Waits until the first TLS record on `sock` (of a connection in `place`,
  // entered on the socket's executor) has arrived in full, without taking
  // any bytes off the socket (the handshake reads them afterwards), for at
  // most `limit`; a whole ClientHello is the connection's first step. An
  // eviction during the wait closes the socket; afterwards it runs nothing
  // until the owner sets what it runs with OnEvict.
  boost::asio::awaitable<HelloOutcome> Await(Place& place, boost::asio::ip::tcp::socket& sock,
                                             std::chrono::nanoseconds limit);

  // Closes the connection that has held its slot longest among those past
  // their budget (see above), of `source` when that is not empty. False
  // when there is none: every slot of it is proven or within its budget.
  // Any thread.
  bool Evict(std::string_view source = {}) {
    std::shared_ptr<entry> victim;
    {
      std::lock_guard lock(state_->mu);
      auto& waiting = state_->waiting;
      const auto now = std::chrono::steady_clock::now();
      auto best = waiting.end();
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        const entry& w = **it;
        if (!source.empty() && w.source != source) continue;
        if (now < w.spentAt()) continue;
        if (best == waiting.end() || w.since < (*best)->since) best = it;
      }
      if (best == waiting.end()) return false;
      victim = std::move(*best);
      waiting.erase(best);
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

  // When Evict (of `source`, when not empty) can next succeed: now or
  // earlier when it can at once, nothing when no connection of it is in
  // the order. Any thread.
  std::optional<std::chrono::steady_clock::time_point> NextEvictable(std::string_view source = {}) const {
    std::lock_guard lock(state_->mu);
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& w : state_->waiting) {
      if (!source.empty() && w->source != source) continue;
      const auto at = w->spentAt();
      if (!next || at < *next) next = at;
    }
    return next;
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
    bool stepped = false;
    // When it took its slot.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    std::list<std::shared_ptr<entry>>::iterator at;
    // When its budget runs out.
    std::chrono::steady_clock::time_point spentAt() const {
      return since + (stepped ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHandshakeBudget)
                              : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstStepGrace));
    }
  };
  struct shared {
    mutable std::mutex mu;
    std::list<std::shared_ptr<entry>> waiting;
  };

  std::shared_ptr<shared> state_;
};

namespace clienthello {

// A TLS record header: content type 22 (handshake), a version, a length.
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::uint8_t kHandshakeRecord = 22;
// The record header and the header of the handshake message after it: its
// type (1, ClientHello) and a 24-bit length.
inline constexpr std::size_t kOpening = kRecordHeader + 4;
inline constexpr std::uint8_t kClientHelloMessage = 1;
// How often a connection whose first record has only partly arrived is
// looked at again (readiness would report the bytes already there at once).
inline constexpr std::chrono::milliseconds kPoll{20};

enum class FirstRecord {
  Partial,  // not all there yet
  Whole,    // all there; also anything that is not a handshake record, which
            // the handshake refuses itself
  Empty,    // a handshake record of no bytes: no client sends one, and the
            // TLS library skips it and waits for more, so it would hold its
            // slot for the whole handshake timeout
  Gone,     // the client left, or its socket failed
};

// The first record of a connection by its opening bytes (`head`, at most
// kOpening of them) and the number of bytes that have come in all.
inline FirstRecord JudgeFirstRecord(std::span<const std::uint8_t> head, std::size_t arrived) {
  if (head.empty()) return FirstRecord::Partial;
  if (head[0] != kHandshakeRecord) return FirstRecord::Whole;
  if (head.size() < kRecordHeader) return FirstRecord::Partial;
  const std::size_t length = LoadBE16(head.data() + 3);
  if (length == 0) return FirstRecord::Empty;
  return arrived >= kRecordHeader + length ? FirstRecord::Whole : FirstRecord::Partial;
}

// Whether the first record, whose opening bytes are `head`, holds a whole
// ClientHello message (as every client we know sends it).
inline bool OpensClientHello(std::span<const std::uint8_t> head) {
  if (head.size() < kOpening || head[0] != kHandshakeRecord || head[kRecordHeader] != kClientHelloMessage) {
    return false;
  }
  const std::size_t record = LoadBE16(head.data() + 3);
  const std::size_t message = std::size_t{head[6]} << 16 | std::size_t{head[7]} << 8 | head[8];
  return record >= 4 && message + 4 <= record;
}

// The first record of `sock` so far, without taking any bytes off it.
inline FirstRecord PeekFirstRecord(boost::asio::ip::tcp::socket& sock) {
  std::uint8_t head[kRecordHeader];
  const ssize_t n = ::recv(sock.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return FirstRecord::Gone;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return FirstRecord::Partial;
    return FirstRecord::Gone;
  }
  int available = 0;
  if (::ioctl(sock.native_handle(), FIONREAD, &available) != 0) return FirstRecord::Gone;
  return JudgeFirstRecord(std::span(head, static_cast<std::size_t>(n)), static_cast<std::size_t>(available));
}

// Whether `sock` already holds, unread, a first record with a whole
// ClientHello in it.
inline bool HoldsClientHello(boost::asio::ip::tcp::socket& sock) {
  std::uint8_t head[kOpening];
  const ssize_t n = ::recv(sock.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(kOpening)) return false;
  int available = 0;
  if (::ioctl(sock.native_handle(), FIONREAD, &available) != 0) return false;
  return JudgeFirstRecord(head, static_cast<std::size_t>(available)) == FirstRecord::Whole &&
         OpensClientHello(head);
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
    const auto first = clienthello::PeekFirstRecord(sock);
    if (first == clienthello::FirstRecord::Gone) break;
    if (first == clienthello::FirstRecord::Whole) {
      if (clienthello::HoldsClientHello(sock)) (void)place.TookFirstStep();
      outcome = HelloOutcome::Complete;
      break;
    }
    if (first == clienthello::FirstRecord::Empty) {
      boost::system::error_code ignored;
      sock.close(ignored);
      outcome = HelloOutcome::Refused;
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
