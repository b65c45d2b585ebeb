/*
 * Runs the hub from the configuration check to the final status. Service::Serve fills in defaults
 * and hands over to serveEngine, which blocks the calling thread while acceptors and forwarders
 * run as coroutines on the network threads. The two sides meet in a shared error queue: a queued
 * error or a cancelled context ends the status loop and starts the shutdown. The order of steps
 * matters, because sockets that need privilege are prepared before the capability drop and the
 * network threads come after it.
 */
#include "internal/app/hub/engine.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>

#include "internal/app/common/idle_trim.hpp"
#include "internal/app/common/network_threads.hpp"
#include "internal/app/common/runtime_status.hpp"
#include "internal/app/common/serve_tasks.hpp"
#include "internal/app/hub/capabilities.hpp"
#include "internal/app/hub/forwarders.hpp"

namespace korvane::app::hub {

namespace {

using namespace std::chrono_literals;

// Accept coroutines started on each listener: a chain of two kinds gives eight.
constexpr int kAcceptorsPerListener = 4;

// Runs `fn` when the scope ends, whichever way.
class scopeExit {
 public:
  explicit scopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~scopeExit() {
    if (fn_) fn_();
  }
  // A copy would run fn_ a second time.
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

// Every user connection of a forwarded port costs a descriptor: the soft
// limit goes up to the hard one, so that the limit is the operator's, not a
// default that a few hundred users exhaust.
void raiseDescriptorLimit() {
  rlimit lim{};
  // Nothing to do when the limit cannot be read or already equals the hard one. A failed setrlimit
  // is ignored too, and serving goes on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// Parameters are taken by value, so that the coroutine frame owns them across suspensions. An
// error that arrives once ctx is done belongs to the shutdown and is not reported.
asio::awaitable<void> runForwarder(base::Context ctx, std::shared_ptr<forwardingServer> f,
                                   std::vector<asio::any_io_executor> homes, std::shared_ptr<errorQueue> errors) {
  auto r = co_await f->ListenAndServe(ctx, std::move(homes));
  if (!r && !ctx.Done()) errors->TryPut(r.error());
}

// A Service with its defaults filled in, so that serveEngine calls the members without testing
// them. networkThreads may still be 0, which serveEngine turns into the default count.
struct resolvedService {
  std::shared_ptr<common::CarrierFactory> factory;
  std::function<base::Result<void>(const config::Config&)> preflight;
  std::function<base::Result<void>()> dropCapabilities;
  int networkThreads = 0;
};

// A failure before the serving loop returns at once and leaves the undoing to the scope guards
// declared so far, which run in reverse order.
base::Result<void> serveEngine(const base::Context& ctx, const config::Config& cfg, const ServeOptions& options,
                               const resolvedService& svc) {
  // Checking.
  if (cfg.Node.Role != "iran") return base::Fail(base::Error("hub app: role mismatch"));
  if (cfg.Transport.Mode != "forward") {
    return base::Fail(base::Error("hub app: only transport.mode=forward is implemented"));
  }
  const auto& mode = cfg.Forwarding.Mode;
  if (mode != "explicit" && mode != "range" && mode != "full_port" && mode != "disabled") {
    return base::Fail(base::Error("hub app: forwarding mode is not implemented"));
  }
  auto endpoint = common::SelectEndpoint(cfg, options.EndpointName);
  if (!endpoint) return base::Fail(endpoint.error());
  auto chain = common::ResolveTransportChain(options.Transport, cfg);
  if (!chain) return base::Fail(chain.error());
  auto verifier = carrierAdmissionFor(options);
  if (!verifier) return base::Fail(verifier.error());
  // Held until serveEngine returns. It is taken before the preflight and before the first status
  // write, so a second serve on the same state directory cannot disturb the running one.
  auto serveLock = common::takeServeLock("hub", cfg);
  if (!serveLock) return base::Fail(serveLock.error());
  if (auto r = svc.preflight(cfg); !r) return r;
  auto muxConfig = common::MuxConfig(cfg);
  if (!muxConfig) return base::Fail(muxConfig.error());
  // The hub opens every stream; one an edge opens is refused at once.
  muxConfig->RefuseIncomingStreams = true;
  raiseDescriptorLimit();

  // Assembling. A session silent for as long as lets a carrier of its pair
  // take its place gets no new streams while another session of the pair
  // answers, whether or not a carrier has taken its place yet.
  auto pool = forwarder::SessionPool::New(silentSessionLimit(*muxConfig));
  auto metrics = std::make_shared<forwarder::Metrics>();
  auto forwarders = buildForwarders(pool, metrics, cfg);
  if (!forwarders) return base::Fail(forwarders.error());
  if (auto r = prepareForwarders(ctx, *forwarders); !r) return r;
  // From here on a failed drop, status write or listener also closes the prepared sockets on
  // return.
  scopeExit closePrepared([&] { closePreparedForwarders(*forwarders); });
  if (auto r = svc.dropCapabilities(); !r) {
    return base::Fail(base::WrapPrefix("hub app: drop transparent socket setup capability", r.error()));
  }

  // Starting. The network threads start only now, so that they inherit the
  // dropped capabilities.
  common::NetworkThreads threads(svc.networkThreads > 0 ? svc.networkThreads : common::NetworkThreads::DefaultCount());
  auto status = common::NewRuntimeStatus("hub", cfg);
  status.State = std::string(common::kStateStarting);
  status.Transport = common::transportChainText(*chain);
  // This write must succeed, or no listener opens. The later ones ignore failure, since a running
  // hub should not end over its status file.
  if (auto r = common::WriteRuntimeStatus(cfg, status); !r) {
    return base::Fail(base::WrapPrefix("hub app: write pre-listener status", r.error()));
  }
  threads.Start();
  std::vector<std::shared_ptr<transport::Listener>> listeners;
  // Runs by hand on failure and at shutdown, then again from the guard below, so Close must
  // tolerate being repeated.
  auto closeListeners = [&] {
    for (auto& l : listeners) (void)l->Close();
  };
  scopeExit closeAllListeners(closeListeners);
  for (transport::Kind kind : *chain) {
    auto l = svc.factory->Listen(threads.Source(), ctx, cfg, *endpoint, kind);
    if (!l) {
      // With the chain quic, tls and a tls that cannot open, the quic listener is already open
      // here and closes before the status says failed.
      closeListeners();
      status.State = std::string(common::kStateFailed);
      (void)common::WriteRuntimeStatus(cfg, status);
      return base::Fail(base::Wrapf(l.error(), "hub app: activate {} carrier listener: {}", kind, l.error()));
    }
    listeners.push_back(std::move(*l));
  }
  // A child of the caller's context: workers end when the caller cancels, and also when a worker's
  // failure makes this function call cancel().
  auto [runCtx, cancel] = base::WithCancel(ctx);
  scopeExit cancelRun([cancel = cancel] { cancel(); });
  auto registry = std::make_shared<sessionRegistry>(threads.Next());
  status.State = std::string(common::kStateActive);
  (void)common::WriteRuntimeStatus(cfg, status);

  auto errors = std::make_shared<errorQueue>(listeners.size() + forwarders->size());
  auto workers = std::make_shared<taskGroup>();
  auto shared = std::make_shared<acceptorShared>();
  shared->pool = pool;
  shared->registry = registry;
  shared->slots = std::make_shared<sessionSlots>(static_cast<int>(cfg.Transport.SessionPool));
  // An edge starts every worker of its pool at once, from one address.
  auto limiter = std::make_shared<carrierAdmissionLimiter>(
      common::httpListenerLimits(cfg.Transport.SessionPool).MaxConnectionsPerIP);
  shared->admission = boundCarrierAdmission(limiter, *verifier);
  shared->errors = errors;
  shared->muxConfig = *muxConfig;
  shared->admissions = std::make_shared<std::atomic<int>>(0);
  shared->maxAdmissions = maxConcurrentAdmissions(cfg.Transport.SessionPool);
  shared->workers = workers;
  shared->displaceSilentAfter = silentSessionLimit(*muxConfig);

  for (const auto& l : listeners) {
    for (int i = 0; i < kAcceptorsPerListener; ++i) {
      // Counted before the spawn, so that Wait cannot see zero while a coroutine has yet to run.
      // The completion handler calls Done even when the coroutine ends by an exception.
      workers->Add();
      asio::co_spawn(threads.Next(), acceptSessions(runCtx, l, shared), [workers](std::exception_ptr) { workers->Done(); });
    }
  }
  for (const auto& f : *forwarders) {
    workers->Add();
    asio::co_spawn(threads.Next(), runForwarder(runCtx, f, threads.Executors(), errors),
                   [workers](std::exception_ptr) { workers->Done(); });
  }

  // Serving: refresh the status until cancelled or a worker fails.
  std::optional<base::Error> failure;
  {
    // Without this hook a cancellation would go unnoticed until the next tick.
    base::ScopedHook wake(runCtx, [errors] { errors->Wake(); });
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(common::statusPeriod(cfg));
    auto next = std::chrono::steady_clock::now() + period;
    common::IdleTrim trim(period);
    for (;;) {
      errors->WaitUntil(next);
      // The error is looked at before the cancellation, so a failure already queued is returned
      // even if the caller cancels at the same moment. A wake with neither, before the tick is
      // due, goes back to waiting.
      if ((failure = errors->TryTake())) break;
      if (runCtx.Done()) break;
      const auto now = std::chrono::steady_clock::now();
      if (now < next) continue;
      status.Pool = pool->Stats();
      status.Flows = metrics->Snapshot();
      (void)common::WriteRuntimeStatus(cfg, status);  // the next tick writes again
      trim.Tick(now, status.Pool.BytesSent + status.Pool.BytesReceived, status.Flows.TotalFlows,
                common::OtherThreadsWork());
      next += period;
      // Ticks keep their spacing unless one is missed. With a period of 5 s and a tick due at 10,
      // handling it at 11 sets 15; handling it at 17 sets 22 instead of catching up in a burst.
      if (next <= now) next = now + period;
    }
  }

  // Shutting down.
  cancel();
  // The context is already cancelled, so errors from forwarders that now stop are not reported.
  // Listeners close before the sessions, and the final figures are taken after the workers have
  // ended. The threads stop last, because the workers need them to finish.
  closeListeners();
  registry->closeAll();
  workers->Wait();
  status.State = std::string(common::kStateStopped);
  status.Pool = pool->Stats();
  status.Flows = metrics->Snapshot();
  (void)common::WriteRuntimeStatus(cfg, status);
  threads.Stop();
  // A worker's failure is returned although the status reads stopped; failed is written for a
  // listener that could not open.
  if (failure) return base::Fail(*failure);
  return {};
}

}  // namespace

base::Result<AdmitPairCarrierFunc> carrierAdmissionFor(const ServeOptions& options) {
  if (!options.AdmitPairCarrier) return base::Fail(ErrAdmissionVerifierRequired);
  return options.AdmitPairCarrier;
}

base::Result<void> Service::Serve(const base::Context& ctx, const config::Config& cfg,
                                  const ServeOptions& options) const {
  resolvedService svc;
  svc.factory = Factory ? Factory : std::make_shared<common::ProductionCarrierFactory>();
  svc.preflight = preflight ? preflight : preflightHubServe;
  svc.dropCapabilities = dropCapabilities ? dropCapabilities : dropRuntimeNetworkCapabilities;
  svc.networkThreads = networkThreads;
  const config::Config copy = cfg;
  return serveEngine(ctx, copy, options, svc);
}

}  // namespace korvane::app::hub
