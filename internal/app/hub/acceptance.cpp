#include "internal/app/hub/acceptance.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace korvane::app::hub {

const base::Error ErrAdmissionVerifierRequired("hub app: carrier admission verifier is required");
const base::Error ErrAdmissionAlreadyActive("hub app: carrier admission already active for remote peer");

namespace {

asio::awaitable<base::Result<admittedPair>> admitLimited(std::shared_ptr<carrierAdmissionLimiter> limiter,
                                                 AdmitPairCarrierFunc verifier, base::Context ctx,
                                                 transport::Carrier& carrier) {
  auto [release, admitted] = limiter->tryAcquire(carrier.RemoteAddr());
  if (!admitted) co_return base::Fail(ErrAdmissionAlreadyActive);
  // The function object is called outside the co_await expression: GCC 12
  // destroys the temporaries of a co_await full-expression twice.
  auto verifying = verifier(std::move(ctx), carrier);
  auto result = co_await std::move(verifying);
  release();
  co_return result;
}

}  // namespace

AdmitPairCarrierFunc boundCarrierAdmission(std::shared_ptr<carrierAdmissionLimiter> limiter,
                                           AdmitPairCarrierFunc verifier) {
  // The coroutine holds its own copies: it may outlive this function object.
  return [limiter = std::move(limiter), verifier = std::move(verifier)](base::Context ctx,
                                                                        transport::Carrier& carrier) {
    return admitLimited(limiter, verifier, std::move(ctx), carrier);
  };
}

// ---- slots -----------------------------------------------------------------

bool sessionSlots::TryTake() {
  int used = used_.load();
  while (used < capacity_) {
    if (used_.compare_exchange_weak(used, used + 1)) return true;
  }
  return false;
}

void sessionSlots::Give() { used_.fetch_sub(1); }

// ---- errors ----------------------------------------------------------------

void errorQueue::TryPut(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (errors_.size() >= capacity_) return;
    errors_.push_back(std::move(err));
  }
  cv_.notify_all();
}

std::optional<base::Error> errorQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (errors_.empty()) return std::nullopt;
  auto e = std::move(errors_.front());
  errors_.pop_front();
  return e;
}

void errorQueue::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void errorQueue::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return !errors_.empty() || woken_; });
}

// ---- acceptors -------------------------------------------------------------

std::chrono::nanoseconds silentSessionLimit(const mux::Config& muxConfig) {
  if (muxConfig.DisableHeartbeat) return std::chrono::nanoseconds::zero();
  return 2 * muxConfig.HeartbeatInterval;
}

int maxConcurrentAdmissions(std::int64_t sessionPool) {
  return static_cast<int>(std::max<std::int64_t>(64, 2 * sessionPool + 4));
}

asio::awaitable<void> admitCarrier(base::Context ctx, std::unique_ptr<transport::Carrier> owned,
                                   std::shared_ptr<acceptorShared> shared) {
  std::shared_ptr<transport::Carrier> carrier = std::move(owned);
  // Called outside the co_await expression (see admitLimited).
  auto admitting = shared->admission(ctx, *carrier);
  auto admitted = co_await std::move(admitting);
  // Admission failures are not reported: the carrier is closed and that is all.
  if (!admitted) {
    carrier->Close();
    co_return;
  }
  if (ctx.Done()) {
    carrier->Close();
    co_return;
  }
  // The edge has its admission ack by now: with every slot taken, and no
  // session of its own pair silent long enough to give up its place, it
  // learns from the closed carrier and tries again later.
  if (!shared->slots->TryTake()) {
    auto silent = shared->registry->displace(admitted->PairID, shared->displaceSilentAfter);
    if (!silent) {
      carrier->Close();
      co_return;
    }
    // Its slot is this carrier's now. Its peer has been silent for two
    // heartbeats, so a close frame would most likely wait in vain.
    silent->Abort();
  }
  auto session = mux::NewSession(carrier, mux::SideListener, shared->muxConfig);
  if (!session) {
    carrier->Close();
    shared->slots->Give();
    co_return;
  }
  // The pool gives the session only streams of the maps its pair signed,
  // when they are known: the edge would refuse any other.
  if (shared->pool->Add(*session, admitted->PairID, std::move(admitted->Maps))) {
    auto slots = shared->slots;
    if (shared->registry->add(*session, [slots] { slots->Give(); }, admitted->PairID)) co_return;
  }
  // Refused by the pool, or serving is shutting down.
  (void)co_await (*session)->CloseWithError(0, "");
  shared->slots->Give();
}

asio::awaitable<void> acceptSessions(base::Context ctx, std::shared_ptr<transport::Listener> listener,
                                     std::shared_ptr<acceptorShared> shared) {
  std::optional<base::Error> ended;
  for (;;) {
    auto accepted = co_await listener->Accept(ctx);
    if (!accepted) {
      if (transport::IsRecoverableAcceptError(accepted.error()) && !ctx.Done()) continue;
      ended = accepted.error();
      break;
    }
    std::unique_ptr<transport::Carrier> carrier = std::move(*accepted);
    if (shared->admissions->fetch_add(1) >= shared->maxAdmissions) {
      shared->admissions->fetch_sub(1);
      carrier->Close();
      continue;
    }
    // The admission runs on the carrier's own io_context, where its session
    // will live; this acceptor goes straight back to its listener.
    auto executor = carrier->GetExecutor();
    shared->workers->Add();
    asio::co_spawn(executor, admitCarrier(ctx, std::move(carrier), shared), [shared](std::exception_ptr) {
      shared->admissions->fetch_sub(1);
      shared->workers->Done();
    });
  }
  if (!ctx.Done() && !base::Is(*ended, base::Canceled)) {
    shared->errors->TryPut(base::WrapPrefix("hub app: accept carrier", *ended));
  }
}

}  // namespace korvane::app::hub
