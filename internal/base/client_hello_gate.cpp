/*
 * Keeps a mutex-guarded list of connections that hold a slot but are not yet proven, and picks
 * which one gives way. Enter appends an entry and hands out its Place; handshake steps move the
 * entry's budget forward, and Leave or the end of the Place takes it off the list. Evict removes
 * an entry under the lock and posts its close to that connection's executor. Await peeks at the
 * socket until the first record is complete, counts a whole ClientHello as the first step, and
 * sorts out how the wait ended.
 */
#include "internal/base/client_hello_gate.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/big_endian.hpp"

namespace korvane::base {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Guarded by the state's mutex, but for the executor.
struct ClientHelloGate::entry {
  explicit entry(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  std::function<void()> close;
  std::function<void()> proven;
  std::string source;
  // True exactly while the entry is in `waiting`. `at` may be used only then, so whoever erases
  // the entry clears this under the same lock.
  bool in = true;
  bool evicted = false;
  int steps = 0;  // the steps of its handshake it has taken
  // When it took its slot, and when its budget runs out.
  Clock::time_point since = Clock::now();
  // Initialised from `since`, so it must stay declared after it.
  Clock::time_point spentAt = since + kFirstStepGrace;
  std::list<std::shared_ptr<entry>>::iterator at;
};

// Shared by the gate, its places and posted evictions, so whichever of them ends last frees it.
struct ClientHelloGate::shared {
  mutable std::mutex mu;
  std::list<std::shared_ptr<entry>> waiting;
};

ClientHelloGate::ClientHelloGate() : state_(std::make_shared<shared>()) {}

ClientHelloGate::Place::Place(std::shared_ptr<shared> state, std::shared_ptr<entry> e)
    : state_(std::move(state)), e_(std::move(e)) {}

// After Leave or an eviction `in` is false and the list is left alone; a second erase through `at`
// would be undefined behaviour.
ClientHelloGate::Place::~Place() {
  std::lock_guard lock(state_->mu);
  e_->proven = nullptr;
  if (e_->in) {
    state_->waiting.erase(e_->at);
    e_->in = false;
  }
}

bool ClientHelloGate::Place::OnEvict(std::function<void()> close) {
  std::lock_guard lock(state_->mu);
  // Checked under the lock Evict takes: either the eviction comes later and finds the new `close`,
  // or the caller learns here that it lost the slot.
  if (e_->evicted) return false;
  e_->close = std::move(close);
  return true;
}

std::chrono::nanoseconds StepBudget(std::chrono::nanoseconds roundTrip) {
  // A 250 ms round trip gives 1.25 s, 10 s is cut to 600 ms and gives 1.6 s, and a negative one
  // counts as zero.
  return kStepBudget + std::clamp(roundTrip, std::chrono::nanoseconds::zero(),
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(kRoundTripCap));
}

bool ClientHelloGate::Place::step(std::chrono::nanoseconds roundTrip, int upTo) {
  std::lock_guard lock(state_->mu);
  if (e_->evicted) return false;
  // TookFirstStep passes 1, so its repeats change nothing once a step is counted; TookNextStep
  // passes kMaxSteps, so a third step no longer moves the budget.
  if (e_->steps < upTo) {
    ++e_->steps;
    e_->spentAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(StepBudget(roundTrip));
  }
  return true;
}

bool ClientHelloGate::Place::TookFirstStep(std::chrono::nanoseconds roundTrip) { return step(roundTrip, 1); }

bool ClientHelloGate::Place::TookNextStep(std::chrono::nanoseconds roundTrip) { return step(roundTrip, kMaxSteps); }

bool ClientHelloGate::Place::Leave() {
  std::function<void()> proven;
  {
    std::lock_guard lock(state_->mu);
    if (e_->evicted) return false;
    if (e_->in) {
      state_->waiting.erase(e_->at);
      e_->in = false;
    }
    // Emptied under the lock, so of several Leave calls just one gets the hook.
    proven = std::exchange(e_->proven, nullptr);
  }
  // Run after the lock is released, so the hook may call back into the gate without deadlocking.
  if (proven) proven();
  return true;
}

void ClientHelloGate::Place::OnProven(std::function<void()> proven) {
  std::lock_guard lock(state_->mu);
  if (e_->in) e_->proven = std::move(proven);
}

bool ClientHelloGate::Place::Evicted() const {
  std::lock_guard lock(state_->mu);
  return e_->evicted;
}

std::shared_ptr<ClientHelloGate::Place> ClientHelloGate::Enter(asio::any_io_executor executor,
                                                               std::string_view source) {
  auto e = std::make_shared<entry>(std::move(executor));
  e->source = std::string(source);
  std::lock_guard lock(state_->mu);
  // The iterator is stored before the lock is released, so no other thread can find the entry in
  // the list without it.
  e->at = state_->waiting.insert(state_->waiting.end(), e);
  return std::make_shared<Place>(state_, std::move(e));
}

bool ClientHelloGate::Evict(std::string_view source) {
  std::shared_ptr<entry> victim;
  {
    std::lock_guard lock(state_->mu);
    auto& waiting = state_->waiting;
    const auto now = Clock::now();
    auto best = waiting.end();
    // Looks at the whole list, since the longest held may still be within its budget. If A entered
    // at 0 s and took a step at 0.2 s with no known round trip, it is covered until 1.2 s; B,
    // entered at 0.1 s without a step, runs out at 0.35 s, so at 0.5 s B goes although A is older.
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      const entry& w = **it;
      if (!source.empty() && w.source != source) continue;
      if (now < w.spentAt) continue;
      if (best == waiting.end() || w.since < (*best)->since) best = it;
    }
    if (best == waiting.end()) return false;
    // Keeps the entry alive past the erase, which destroys the list's own pointer to it.
    victim = std::move(*best);
    waiting.erase(best);
    victim->in = false;
    victim->evicted = true;
    victim->proven = nullptr;
  }
  // Posted rather than called, because Evict may run on any thread while the connection is used on
  // its own executor. `close` is fetched when the handler runs, so a replacement the owner set
  // before the eviction counts, and it runs without the lock.
  asio::post(victim->executor, [state = state_, victim] {
    std::function<void()> close;
    {
      std::lock_guard lock(state->mu);
      close = std::move(victim->close);
    }
    if (close) close();
  });
  return true;
}

// The earliest end of a budget, which may lie in the past. It says when some entry becomes
// evictable, not which one Evict will then take.
std::optional<Clock::time_point> ClientHelloGate::NextEvictable(std::string_view source) const {
  std::lock_guard lock(state_->mu);
  std::optional<Clock::time_point> next;
  for (const auto& w : state_->waiting) {
    if (!source.empty() && w->source != source) continue;
    const auto at = w->spentAt;
    if (!next || at < *next) next = at;
  }
  return next;
}

namespace clienthello {

// How often a connection whose first record has only partly arrived is
// looked at again (readiness would report the bytes already there at once).
constexpr std::chrono::milliseconds kPoll{20};

// Judges from the header alone: bytes 22, 3, 1, 0, 200 announce 200 bytes of content, so the
// record is whole once 205 bytes have arrived.
FirstRecord JudgeFirstRecord(std::span<const std::uint8_t> head, std::size_t arrived) {
  if (head.empty()) return FirstRecord::Partial;
  if (head[0] != kHandshakeRecord) return FirstRecord::Whole;
  if (head.size() < kRecordHeader) return FirstRecord::Partial;
  const std::size_t length = LoadBE16(head.data() + 3);
  if (length == 0) return FirstRecord::Empty;
  return arrived >= kRecordHeader + length ? FirstRecord::Whole : FirstRecord::Partial;
}

bool OpensClientHello(std::span<const std::uint8_t> head) {
  if (head.size() < kOpening || head[0] != kHandshakeRecord || head[kRecordHeader] != kClientHelloMessage) {
    return false;
  }
  const std::size_t record = LoadBE16(head.data() + 3);
  // The 24-bit message length, high byte first: 0, 1, 252 gives 508.
  const std::size_t message = std::size_t{head[6]} << 16 | std::size_t{head[7]} << 8 | head[8];
  // The message's own 4-byte header counts towards the record, so a 508-byte message needs a
  // record of at least 512. The first test also rejects a record too short for that header.
  return record >= 4 && message + 4 <= record;
}

FirstRecord PeekFirstRecord(asio::ip::tcp::socket& sock) {
  std::uint8_t head[kRecordHeader];
  const ssize_t n = ::recv(sock.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return FirstRecord::Gone;
  if (n < 0) {
    // Nothing to read yet or an interrupted call is no failure; the caller looks again later.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return FirstRecord::Partial;
    return FirstRecord::Gone;
  }
  // The peek returns five bytes at most, so the count of all unread bytes has to come from the
  // kernel.
  int available = 0;
  if (::ioctl(sock.native_handle(), FIONREAD, &available) != 0) return FirstRecord::Gone;
  return JudgeFirstRecord(std::span(head, static_cast<std::size_t>(n)), static_cast<std::size_t>(available));
}

bool HoldsClientHello(asio::ip::tcp::socket& sock) {
  std::uint8_t head[kOpening];
  const ssize_t n = ::recv(sock.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  // Compared as signed, so a failed recv (-1) also counts as too few bytes.
  if (n < static_cast<ssize_t>(kOpening)) return false;
  int available = 0;
  if (::ioctl(sock.native_handle(), FIONREAD, &available) != 0) return false;
  return JudgeFirstRecord(head, static_cast<std::size_t>(available)) == FirstRecord::Whole && OpensClientHello(head);
}

}  // namespace clienthello

asio::awaitable<HelloOutcome> ClientHelloGate::Await(Place& place, asio::ip::tcp::socket& sock,
                                                     std::chrono::nanoseconds limit) {
  constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  // The socket is touched only on its executor, where the eviction's close
  // runs too; `watched` is cleared before this frame lets the socket go.
  struct watch {
    // Null once Await is done with the socket. The eviction and deadline handlers share ownership
    // of this struct and may run after the coroutine has ended, so they test it first.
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
    // A close by the eviction or the deadline ends the wait; the outcome stays Gone here and is
    // refined after the loop.
    if (ec || !sock.is_open()) break;
    const auto first = clienthello::PeekFirstRecord(sock);
    if (first == clienthello::FirstRecord::Gone) break;
    if (first == clienthello::FirstRecord::Whole) {
      // Something other than a ClientHello still completes the wait but takes no step, so that
      // connection keeps only its first grace. The result is ignored because Evicted is checked
      // below.
      if (clienthello::HoldsClientHello(sock)) (void)place.TookFirstStep(TCPRoundTrip(sock.native_handle()));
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
    // The eviction or the deadline may have closed the socket during the pause.
    if (!sock.is_open()) break;
  }
  deadline.cancel();
  // Cancelling cannot call back a handler that is already queued; the null pointer makes such a
  // handler do nothing.
  watched->sock = nullptr;
  (void)place.OnEvict({});
  // Checked last and put above every other outcome, even Complete: the slot already belongs to
  // someone else.
  if (place.Evicted()) {
    outcome = HelloOutcome::Evicted;
  } else if (outcome == HelloOutcome::Gone && watched->timedOut) {
    outcome = HelloOutcome::TimedOut;
  }
  co_return outcome;
}

}  // namespace korvane::base
