#include "internal/app/edge/serve_engine.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <future>
#include <limits>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/forwarder/port_range.hpp"

namespace korvane::app::edge {

namespace {

using std::chrono::nanoseconds;

// A nanosecond count as a double is exact far enough; anything at or above
// this does not fit a signed 64-bit count.
constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

double uniformDraw() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

}  // namespace

nanoseconds Backoff::Duration(std::int64_t attempt) const { return DurationWith(attempt, uniformDraw()); }

nanoseconds Backoff::DurationWith(std::int64_t attempt, double uniform) const {
  const std::int64_t n = std::clamp<std::int64_t>(attempt, 0, 30);
  const double product = static_cast<double>(InitialDelay.count()) * std::ldexp(1.0, static_cast<int>(n));
  // Compared before any conversion: a product that is not finite, too large
  // for 64 bits, above the cap or negative is the cap.
  std::int64_t d = MaxDelay.count();
  if (std::isfinite(product) && product >= 0 && product < static_cast<double>(MaxDelay.count()) &&
      product < kInt64Limit) {
    d = static_cast<std::int64_t>(product);
  }
  if (JitterPercent <= 0 || d <= 0) return nanoseconds(d);
  const double j = (static_cast<double>(JitterPercent) * static_cast<double>(d) / 100.0) * (2.0 * uniform - 1.0);
  const double total = static_cast<double>(d) + j;
  if (!(total > 0)) return nanoseconds(0);
  if (!(total < kInt64Limit)) return nanoseconds(std::numeric_limits<std::int64_t>::max());
  return nanoseconds(static_cast<std::int64_t>(total));
}

Backoff backoffFor(const config::ReconnectConfig& reconnect) {
  Backoff b{reconnect.InitialBackoff, reconnect.MaxBackoff, reconnect.JitterPercent};
  if (reconnect.MaxAttemptsMin > 0) {
    const nanoseconds perAttempt(60'000'000'000LL / reconnect.MaxAttemptsMin);
    b.InitialDelay = std::max(b.InitialDelay, perAttempt);
    b.MaxDelay = std::max(b.MaxDelay, b.InitialDelay);
  }
  return b;
}

asio::awaitable<bool> waitRetry(base::Context ctx, nanoseconds delay) {
  if (delay <= nanoseconds::zero()) delay = std::chrono::seconds(1);
  if (ctx.Done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(delay);
  // The end of ctx cancels the timer; the timer is shared with the hook,
  // which may still be running when the wait is over.
  base::ScopedHook stop(ctx, [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  stop.Release();
  co_return !ec && !ctx.Done();
}

void sessionRegistry::add(const std::shared_ptr<mux::Session>& s, asio::any_io_executor executor) {
  std::lock_guard lock(mu_);
  sessions_.emplace(s, std::move(executor));
}

void sessionRegistry::remove(const std::shared_ptr<mux::Session>& s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
}

void sessionRegistry::closeAll() {
  std::vector<std::pair<std::shared_ptr<mux::Session>, asio::any_io_executor>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(sessions_.begin(), sessions_.end());
  }
  std::vector<std::future<base::Result<void>>> closing;
  for (const auto& [session, executor] : copy) {
    // Each close runs on the session's own threads; a close frame waits at
    // most the session's close timeout.
    closing.push_back(asio::co_spawn(executor, session->Close(), asio::use_future));
  }
  for (auto& f : closing) (void)f.get();
}

base::Result<void> validateRangeForwarding(const config::Config& cfg) {
  const config::ForwardingConfig& f = cfg.Forwarding;
  if (!f.Maps.empty()) return base::Fail(base::Error("edge app: range forwarding cannot contain explicit maps"));
  auto tcp = forwarder::ExpandRanges(f.TCPRanges, f.ProtectedTCPPorts, f.FullPortTCPProxy);
  if (!tcp) return base::Fail(base::WrapPrefix("edge app: TCP range forwarding", tcp.error()));
  auto udp = forwarder::ExpandRanges(f.UDPRanges, f.ProtectedUDPPorts, f.FullPortUDPProxy);
  if (!udp) return base::Fail(base::WrapPrefix("edge app: UDP range forwarding", udp.error()));
  if (tcp->empty() && udp->empty()) {
    return base::Fail(base::Error("edge app: range forwarding requires at least one TCP or UDP port"));
  }
  return {};
}

}  // namespace korvane::app::edge
