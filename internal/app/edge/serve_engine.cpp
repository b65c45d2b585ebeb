/*
 * Runs the edge's dial workers and reports their state until the context ends. serveEngine settles
 * the configuration, writes a first status and starts one coroutine per pool slot on the network
 * threads, while the calling thread stays in the status loop. Each worker dials, proves the
 * carrier, puts a mux session on it, enters the session in pool and registry, serves it, and dials
 * again after a wait. The pool's statistics and the shared metrics are how the status loop learns
 * what the workers do.
 */
#include "internal/app/edge/serve_engine.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/app/common/idle_trim.hpp"
#include "internal/app/common/network_threads.hpp"
#include "internal/app/common/runtime_status.hpp"
#include "internal/app/common/serve_tasks.hpp"
#include "internal/app/edge/request_policy.hpp"
#include "internal/forwarder/edge_handler.hpp"
#include "internal/forwarder/port_range.hpp"
#include "internal/forwarder/session_pool.hpp"

namespace korvane::app::edge {

namespace {

using std::chrono::nanoseconds;

// A nanosecond count as a double is exact far enough; anything at or above
// this does not fit a signed 64-bit count.
constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

// Dropping 11 of 64 random bits leaves 53, as many as a double holds exactly, so the scaled result
// is at least 0 and always below 1. The generator is per thread and needs no lock.
double uniformDraw() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

}  // namespace

nanoseconds Backoff::Duration(std::int64_t attempt) const { return DurationWith(attempt, uniformDraw()); }

// Doubles the initial delay per attempt up to the cap, then adds jitter. With 1 s initial, a 30 s
// cap and 20 percent jitter, attempt 3 gives 8 s and a draw of 0.75 adds 0.8 s; attempt 5 would be
// 32 s and becomes 30 s. Jitter comes after the cap, so the result can exceed MaxDelay by that
// percentage.
nanoseconds Backoff::DurationWith(std::int64_t attempt, double uniform) const {
  // A negative attempt counts as 0, and from 30 on the factor stays at 2^30, however far a worker
  // has counted.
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
  // Written as a negation so that a NaN also ends here. Together with the next test it keeps out
  // values whose conversion to 64 bits would be undefined.
  if (!(total > 0)) return nanoseconds(0);
  if (!(total < kInt64Limit)) return nanoseconds(std::numeric_limits<std::int64_t>::max());
  return nanoseconds(static_cast<std::int64_t>(total));
}

// A limit on attempts per minute becomes a lower bound for the delay: 6 per minute is 10 s, which
// lifts an initial 1 s to 10 s. The cap is lifted with it, because a cap of 5 s would otherwise
// win over the limit. Jitter is still applied on top.
Backoff backoffFor(const config::ReconnectConfig& reconnect) {
  Backoff b{reconnect.InitialBackoff, reconnect.MaxBackoff, reconnect.JitterPercent};
  if (reconnect.MaxAttemptsMin > 0) {
    const nanoseconds perAttempt(60'000'000'000LL / reconnect.MaxAttemptsMin);
    b.InitialDelay = std::max(b.InitialDelay, perAttempt);
    b.MaxDelay = std::max(b.MaxDelay, b.InitialDelay);
  }
  return b;
}

// True only when the full delay has passed with ctx still open; a caller that gets false must
// stop. A delay of zero or less becomes one second, so a retry loop cannot spin.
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
  // The timer may run out just as ctx ends, so ctx is asked once more.
  co_return !ec && !ctx.Done();
}

// Catches what newForwardingRequestPolicy lets through in range mode: maps, which it would ignore,
// and ranges without a single port, which would give a policy that refuses every open.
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

namespace {

// What every worker of one serve run shares, read-only after start-up (the
// pool and the registry have their own locks).
struct workerShared {
  config::Config cfg;
  config::Endpoint endpoint;
  std::vector<transport::Kind> chain;
  mux::Config muxConfig;
  std::shared_ptr<common::CarrierFactory> factory;
  std::shared_ptr<const forwarder::EdgeHandler> handler;
  std::shared_ptr<forwarder::SessionPool> pool;
  std::shared_ptr<common::sessionRegistry> registry;
  ProveCarrierFunc prove;
};

// One dial worker. g++ 12 destroys some temporaries of a co_await
// expression twice, so every awaitable with such arguments is named first.
asio::awaitable<void> runSessionWorker(base::Context ctx, std::shared_ptr<const workerShared> w,
                                       std::chrono::nanoseconds stagger) {
  const Backoff backoff = backoffFor(w->cfg.Transport.Reconnect);
  // Slot 0 has no stagger and must skip the wait, since waitRetry would turn zero into a full
  // second.
  if (stagger > std::chrono::nanoseconds::zero()) {
    auto staggered = waitRetry(ctx, stagger);
    if (!co_await std::move(staggered)) co_return;
  }
  std::int64_t attempt = 0;
  // This lambda is a coroutine that refers to the worker's frame through its captures, so each
  // call has to be awaited while that frame is alive.
  auto retry = [&](std::chrono::nanoseconds delay) -> asio::awaitable<bool> {
    auto waiting = waitRetry(ctx, delay);
    co_return co_await std::move(waiting);
  };
  for (;;) {
    if (ctx.Done()) co_return;
    // Failures walk through the chain in a circle: with two kinds, attempts 0, 1 and 2 take the
    // first, the second and the first again. The chain must not be empty, or the remainder would
    // divide by zero.
    const transport::Kind kind = w->chain[static_cast<std::size_t>(attempt % static_cast<std::int64_t>(w->chain.size()))];
    auto dialing = w->factory->Dial(ctx, w->cfg, w->endpoint, std::string(kind));
    auto dialed = co_await std::move(dialing);
    if (!dialed) {
      if (!co_await retry(backoff.Duration(attempt))) co_return;
      ++attempt;
      continue;
    }
    std::shared_ptr<transport::Carrier> carrier(std::move(*dialed));
    auto proving = w->prove(ctx, carrier.get());
    auto proved = co_await std::move(proving);
    // The proof comes before the mux session, so no stream runs over an unproved carrier. No
    // session owns the carrier yet, which is why it is closed by hand.
    if (!proved) {
      carrier->Close();
      if (!co_await retry(backoff.Duration(attempt))) co_return;
      ++attempt;
      continue;
    }
    auto session = mux::NewSession(carrier, mux::SideDialer, w->muxConfig);
    if (!session) {
      carrier->Close();
      if (!co_await retry(backoff.Duration(attempt))) co_return;
      ++attempt;
      continue;
    }
    auto id = w->pool->Add(*session);
    if (!id) {
      auto closing = (*session)->Close();
      (void)co_await std::move(closing);
      co_return;
    }
    // The session leaves the pool when it ends, however it ends. Shutdown
    // closes every registered session and then refuses new ones.
    if (!w->registry->add(*session, [pool = w->pool, id = *id] { pool->Remove(id); })) {
      w->pool->Remove(*id);
      auto closing = (*session)->Close();
      (void)co_await std::move(closing);
      co_return;
    }
    // The result is dropped because an error and a normal end lead to the same close and redial.
    auto serving = w->handler->ServeSession(ctx, *session);
    (void)co_await std::move(serving);
    auto closing = (*session)->Close();
    (void)co_await std::move(closing);
    // The worker's own offset keeps the pool's redials apart after the hub
    // ended every session at once.
    if (!co_await retry(backoff.Duration(0) + stagger)) co_return;
    // The delay of attempt 0 has just been spent, so counting goes on at 1: the next dial takes
    // the second kind of a longer chain, and its failure waits twice the initial delay, within the
    // cap.
    attempt = 1;
  }
}

base::Result<void> serveEngine(const base::Context& ctx, const config::Config& cfg, const ServeOptions& options,
                               std::shared_ptr<common::CarrierFactory> factory) {
  // The configuration is judged in full before the serve lock is taken and the status written, so
  // a refused run leaves the status alone.
  if (cfg.Node.Role != "kharej") return base::Fail(base::Error("edge app: role mismatch"));
  if (cfg.Transport.Mode != "forward") {
    return base::Fail(base::Error("edge app: only transport.mode=forward is implemented"));
  }
  const std::string& mode = cfg.Forwarding.Mode;
  if (mode != "explicit" && mode != "range" && mode != "full_port" && mode != "disabled") {
    return base::Fail(base::Error("edge app: forwarding mode is not implemented"));
  }
  auto endpoint = common::SelectEndpoint(cfg, options.EndpointName);
  if (!endpoint) return base::Fail(endpoint.error());
  auto chain = common::ResolveTransportChain(options.Transport, cfg);
  if (!chain) return base::Fail(chain.error());
  // Workers call the proof without testing it, so an empty one has to be refused here.
  if (!options.ProveCarrier) return base::Fail(base::Error("edge app: carrier admission proof is required"));
  if (mode == "range") {
    if (auto r = validateRangeForwarding(cfg); !r) return r;
  }
  auto muxConfig = common::MuxConfig(cfg);
  if (!muxConfig) return base::Fail(muxConfig.error());
  auto targets = forwarder::NewTargetPolicy(cfg.Forwarding.AllowedTargetCIDRs);
  if (!targets) return base::Fail(base::WrapPrefix("edge app: target policy", targets.error()));
  auto requests = newForwardingRequestPolicy(cfg.Forwarding);
  if (!requests) return base::Fail(requests.error());

  // Shared by the handler, which counts flows, and the status loop, which takes snapshots.
  auto metrics = std::make_shared<forwarder::Metrics>();
  auto handler = std::make_shared<forwarder::EdgeHandler>();
  handler->Policy = std::move(*targets);
  handler->RequestPolicy = requestPolicyCheck(*requests);
  handler->DialTimeout = forwarder::kDefaultTargetDialTimeout;
  handler->MaxConcurrent = cfg.Transport.MaxStreams;
  handler->Metrics = metrics;
  handler->Dialer = forwarder::TargetDialer{std::chrono::seconds(10), std::chrono::seconds(30)};
  auto pool = forwarder::SessionPool::New();

  // Held by this local until the function returns, so it covers each status write below, the final
  // one included.
  auto serveLock = common::takeServeLock("edge", cfg);
  if (!serveLock) return base::Fail(serveLock.error());
  auto status = common::NewRuntimeStatus("edge", cfg);
  status.State = std::string(common::kStateConnecting);
  status.Transport = common::transportChainText(*chain);
  // No session is healthy yet: the doctor measures from here until one is.
  status.UnhealthySince = std::chrono::system_clock::now();
  if (auto r = common::WriteRuntimeStatus(cfg, status); !r) {
    return base::Fail(base::WrapPrefix("edge app: write pre-dial status", r.error()));
  }

  auto [runCtx, cancel] = base::WithCancel(ctx);
  auto shared = std::make_shared<workerShared>();
  shared->cfg = cfg;
  shared->endpoint = *endpoint;
  shared->chain = *chain;
  shared->muxConfig = *muxConfig;
  shared->factory = std::move(factory);
  shared->handler = handler;
  shared->pool = pool;
  shared->prove = options.ProveCarrier;

  const auto slots = static_cast<int>(cfg.Transport.SessionPool);
  // More threads than slots would bring nothing to the workers: 2 slots use at most 2 threads.
  common::NetworkThreads threads(std::min(slots, common::NetworkThreads::DefaultCount()));
  threads.Start();
  auto registry = std::make_shared<common::sessionRegistry>(threads.Next());
  shared->registry = registry;
  common::taskGroup workers;
  for (int i = 0; i < slots; ++i) {
    // Counted before the spawn, so a worker that ends at once cannot report Done ahead of its Add.
    workers.Add();
    // The strand keeps one worker's handlers from running at the same time. The completion handler
    // calls Done even after an exception, without which Wait would never return.
    asio::co_spawn(asio::make_strand(threads.Next()),
                   runSessionWorker(runCtx, shared, i * std::chrono::nanoseconds(kWorkerStagger)),
                   [&workers](std::exception_ptr) { workers.Done(); });
  }

  // A change of state is written within a check interval; the counters
  // every status period.
  const auto period = std::chrono::duration_cast<base::Context::Clock::duration>(common::statusPeriod(cfg));
  const auto check = std::min<base::Context::Clock::duration>(period, kStatusCheckInterval);
  auto next = base::Context::Clock::now() + period;
  std::string written = status.State;
  common::IdleTrim trim(period);
  while (!ctx.WaitFor(check)) {
    const auto stats = pool->Stats();
    const std::string_view state = stats.HealthySessions >= 1 ? common::kStateActive : common::kStateConnecting;
    const auto now = base::Context::Clock::now();
    // An unchanged state is skipped until the period is over, while a new one is written at once.
    if (state == written && now < next) continue;
    // The moment the last healthy session went, kept until another is up.
    if (state == common::kStateActive) {
      status.UnhealthySince.reset();
    } else if (!status.UnhealthySince) {
      status.UnhealthySince = std::chrono::system_clock::now();
    }
    status.State = std::string(state);
    status.Pool = stats;
    status.Flows = metrics->Snapshot();
    trim.Tick(now, stats.BytesSent + stats.BytesReceived, status.Flows.TotalFlows, common::OtherThreadsWork());
    // A failed write is tried again at the next check.
    if (!common::WriteRuntimeStatus(cfg, status)) continue;
    written = status.State;
    next = now + period;
  }

  // The order matters: cancel ends the waits and keeps workers from dialing again, closeAll ends
  // the sessions being served, and only then can Wait return. The threads must still run here,
  // because the workers need them to finish.
  cancel();
  registry->closeAll();
  workers.Wait();
  status.State = std::string(common::kStateStopped);
  status.UnhealthySince.reset();
  // Read after the last worker has gone, so these are the final figures.
  status.Pool = pool->Stats();
  status.Flows = metrics->Snapshot();
  (void)common::WriteRuntimeStatus(cfg, status);
  threads.Stop();
  return {};
}

}  // namespace

base::Result<void> Service::Serve(const base::Context& ctx, const config::Config& cfg,
                                  const ServeOptions& options) const {
  // The run works on its own copy, so a later change to the caller's configuration does not reach
  // it.
  const config::Config own = cfg;
  // An unset Factory means the production one; setting it lets the same engine run over other
  // carriers.
  auto factory = Factory ? Factory : std::make_shared<common::ProductionCarrierFactory>();
  return serveEngine(ctx, own, options, std::move(factory));
}

}  // namespace korvane::app::edge
