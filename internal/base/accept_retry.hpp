// What every accept loop does after a failed accept: the carrier listeners
// and the forwarders' port maps share it.
//
// Users reach the hub's forwarded ports freely, so they can exhaust the
// process's descriptors (EMFILE), the system's (ENFILE) or socket memory
// (ENOBUFS, ENOMEM); a firewall may refuse one connection (EPERM). None of
// that is the listening socket's fault: a loop that gives up then hands the
// service to whoever floods it, and one that retries at once spins on a full
// descriptor table. Such failures pause the loop briefly instead, doubling
// the pause while they last, and only closing the listener ends it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvane::base {

enum class AcceptFailure {
  // One incoming connection failed before it was taken (it was aborted, or
  // the network reported an error for it): accept again at once.
  ConnectionGone,
  // The process or system is short of descriptors or memory, or a firewall
  // refused the connection: pause, then accept again.
  Temporary,
  // The listening socket itself is unusable (closed, not listening, ...).
  Fatal,
};

inline AcceptFailure ClassifyAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::Fatal;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
      return AcceptFailure::Temporary;
    // Linux passes errors already pending on the new connection on from
    // accept; the listener is fine.
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
    case EAGAIN:
      return AcceptFailure::ConnectionGone;
    default:
      return AcceptFailure::Fatal;
  }
}

inline bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ClassifyAcceptError(ec) == AcceptFailure::Temporary;
}

// The pause after temporary failures: 5 ms at first, doubled after each one
// up to 1 s, back to 5 ms after an accept that worked.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The pause to take now.
  std::chrono::milliseconds Next() {
    const auto d = next_;
    next_ = std::min(next_ * 2, kMax);
    return d;
  }
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

// Waits `delay` on `timer`; cancelling the timer (as closing the listener
// does) ends the pause early. Run on the timer's executor.
inline boost::asio::awaitable<void> PauseAccepting(boost::asio::steady_timer& timer, std::chrono::milliseconds delay) {
  timer.expires_after(delay);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace korvane::base
