/*
 * Carries UDP flows over streams: a key gets one flow, whose uplink task opens the stream and
 * sends queued datagrams while a downlink task returns the answers. Begin starts a run and its
 * sweeper, Add creates a flow and spawns its uplink, Enqueue feeds it, and End stops the run and
 * waits for its tasks. A flow ends through a failed open or send, the end of its stream, idleness
 * or End; whichever path takes it out of the map also closes it and lowers the active count. The
 * coroutines run on one strand, while the mutex guards the map and is released before any
 * suspension.
 */
#include "internal/forwarder/udp_flows.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/forwarder/async_util.hpp"
#include "internal/forwarder/transparent.hpp"

namespace korvane::forwarder::detail {

namespace {

// Datagrams one flow may have waiting for its stream; more are dropped.
constexpr std::size_t kFlowQueueDatagrams = 64;

// Ends the flow's context (which stops its tasks), closes its stream
// normally and its reply socket; only the first call does anything.
asio::awaitable<void> closeFlow(std::shared_ptr<udpFlow> f) {
  // The flag is set before the cancels below, so a task they wake already sees the flow as closed.
  if (f->closed.exchange(true)) co_return;
  f->cancel();
  f->wake.cancel();
  // Null while the stream is still opening; uplink then finds `closed` set and closes the stream
  // itself.
  if (f->stream) (void)co_await f->stream->Close();
  if (f->reply) (void)f->reply->Close();
}

}  // namespace

std::int64_t flowClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The timer is a wake-up signal, not a clock: its expiry is out of reach, so uplink's wait ends
// when someone cancels it.
udpFlow::udpFlow(const asio::any_io_executor& strand) : wake(strand) {
  wake.expires_at(std::chrono::steady_clock::time_point::max());
}

// What the coroutines of one serve run share. Each holds a shared_ptr to it, so it lasts until
// they finish, even once the table has let go of it.
struct udpFlowTable::run {
  run(asio::strand<asio::any_io_executor> st, base::Context c, base::CancelFunc cf, asio::ip::udp::socket* s)
      : strand(st), ctx(std::move(c)), cancel(std::move(cf)), shared(s), tasks(st), sweeperStopped(st), tick(st) {}
  asio::strand<asio::any_io_executor> strand;
  base::Context ctx;  // ends with the caller's context or at End
  base::CancelFunc cancel;
  asio::ip::udp::socket* shared;
  TaskGroup tasks;  // the flows' tasks
  Signal sweeperStopped;
  asio::steady_timer tick;
};

udpFlowTable::udpFlowTable(std::shared_ptr<SessionPool> pool, std::shared_ptr<Metrics> metrics,
                           udpFlowSettings settings)
    : pool_(std::move(pool)), metrics_(std::move(metrics)), settings_(std::move(settings)) {}

udpFlowTable::~udpFlowTable() = default;

std::size_t udpFlowTable::Size() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

void udpFlowTable::Begin(asio::strand<asio::any_io_executor> strand, const base::Context& ctx,
                         asio::ip::udp::socket* shared) {
  // A child context lets End stop this run without ending the caller's context.
  auto serving = base::WithCancel(ctx);
  run_ = std::make_shared<run>(strand, serving.first, serving.second, shared);
  asio::co_spawn(strand, sweeper(run_), [r = run_](std::exception_ptr) { r->sweeperStopped.Fire(); });
}

std::shared_ptr<udpFlow> udpFlowTable::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : it->second;
}

// The answer can be outdated by the next change to the map, so Add checks the limit again under
// its own lock.
bool udpFlowTable::Full() const {
  std::lock_guard lock(mu_);
  return flows_.size() >= static_cast<std::size_t>(settings_.MaxFlows);
}

std::shared_ptr<udpFlow> udpFlowTable::Add(const std::string& key, const asio::ip::udp::endpoint& client,
                                           std::uint16_t targetPort, std::shared_ptr<linuxUDPReplyConn> reply) {
  auto r = run_;
  auto f = std::make_shared<udpFlow>(r->strand);
  {
    std::lock_guard lock(mu_);
    // Lookup, limit check and insertion share one lock. With MaxFlows 2 and two flows stored, a
    // third key gets null, but a stored key still gets its flow.
    auto it = flows_.find(key);
    const bool full = flows_.size() >= static_cast<std::size_t>(settings_.MaxFlows);
    if (it != flows_.end() || full) {
      if (reply) (void)reply->Close();
      return it != flows_.end() ? it->second : nullptr;
    }
    f->client = client;
    f->targetPort = targetPort;
    f->reply = std::move(reply);
    f->lastSeen.store(flowClock());
    std::tie(f->ctx, f->cancel) = base::WithCancel(r->ctx);
    flows_.emplace(key, f);
  }
  metrics_->AddActiveFlows(1);
  metrics_->AddTotalFlows(1);
  // Counted before the spawn, so that End's wait cannot miss the task. The coroutine uses `this`,
  // so the table must stay alive until End has finished.
  r->tasks.Add();
  asio::co_spawn(r->strand, uplink(r, key, f), [r](std::exception_ptr) { r->tasks.Done(); });
  return f;
}

bool udpFlowTable::Enqueue(udpFlow& f, std::span<const std::uint8_t> datagram) {
  // Nothing would send what an ended flow queued: the caller counts it.
  if (f.closed || f.pending.size() >= kFlowQueueDatagrams) return false;
  f.lastSeen.store(flowClock());
  // Copied, because the caller reuses its buffer for the next datagram.
  f.pending.emplace_back(datagram.begin(), datagram.end());
  // Wakes uplink only if it is waiting; if it is busy sending, it finds the datagram on its next
  // pass.
  f.wake.cancel();
  return true;
}

asio::awaitable<void> udpFlowTable::uplink(std::shared_ptr<run> r, std::string key, std::shared_ptr<udpFlow> flow) {
  {
    // Derived from the flow's context, so closing the flow also cuts the opening short. The
    // timeout covers the opening alone; later sends use flow->ctx.
    auto opening = base::WithTimeout(flow->ctx, settings_.OpenTimeout);
    const base::Context& octx = opening.first;
    const base::CancelFunc& ocancel = opening.second;
    auto opened = co_await pool_->OpenStream(octx, "udp", settings_.TargetHost, flow->targetPort, settings_.MapID,
                                             settings_.Metadata);
    ocancel();
    if (!opened) {
      // What waited for the stream is lost with it.
      metrics_->AddDrops(flow->pending.size());
      // Frees the key, so the client's next datagram can start a new flow and a new attempt.
      co_await removeFlow(key, flow);
      co_return;
    }
    flow->stream = std::move(*opened);
  }
  if (flow->closed) {
    // Closed (idle, or serving ending) while it opened.
    (void)co_await flow->stream->Close();
    co_return;
  }
  // Uplink is itself still counted here, so the task count cannot touch zero between the two
  // tasks.
  r->tasks.Add();
  asio::co_spawn(r->strand, downlink(r, key, flow), [r](std::exception_ptr) { r->tasks.Done(); });
  while (!flow->closed) {
    if (flow->pending.empty()) {
      // Nothing suspends between the empty check and this wait, so on the strand no wake-up is
      // lost. Why the wait ended does not matter: the loop checks `closed` and the queue again.
      co_await flow->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      flow->wake.expires_at(std::chrono::steady_clock::time_point::max());
      continue;
    }
    auto payload = std::move(flow->pending.front());
    flow->pending.pop_front();
    auto sent = co_await flow->stream->SendDatagram(flow->ctx, payload);
    if (!sent) {
      // A send cut off by closing the flow is not an error.
      if (!flow->closed) metrics_->AddErrors(1);
      break;
    }
    metrics_->AddBytesUp(payload.size());
  }
  // Closing cancels the flow's context, which also stops downlink; downlink's own removal stops
  // uplink in the same way. Whichever comes second finds nothing to remove.
  co_await removeFlow(key, flow);
}

asio::awaitable<void> udpFlowTable::downlink(std::shared_ptr<run> r, std::string key, std::shared_ptr<udpFlow> flow) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(settings_.BufferBytes));
  for (;;) {
    // A datagram that does not fit (ErrShortBuffer) ends the flow like the
    // end of the stream does, without an error count.
    auto n = co_await flow->stream->RecvDatagramInto(flow->ctx, buf);
    if (!n) break;
    std::size_t sent = 0;
    bool ok = false;
    if (flow->reply) {
      auto w = co_await flow->reply->Write(std::span<const std::uint8_t>(buf.data(), *n));
      ok = w.has_value();
      if (w) sent = *w;
    } else {
      auto [ec, count] = co_await r->shared->async_send_to(asio::buffer(buf.data(), *n), flow->client,
                                                           asio::as_tuple(asio::use_awaitable));
      ok = !ec;
      sent = count;
    }
    if (!ok || sent != *n) {
      metrics_->AddErrors(1);
      break;
    }
    metrics_->AddBytesDown(sent);
    // Answers count as activity too, so a flow whose client only listens is not swept.
    flow->lastSeen.store(flowClock());
  }
  co_await removeFlow(key, flow);
}

asio::awaitable<void> udpFlowTable::sweeper(std::shared_ptr<run> r) {
  // With an IdleTimeout of 60 s the sweep runs every 15 s, so an idle flow ends after roughly 60
  // to 75 s; with 2 s the one-second floor applies instead of 0.5 s.
  const auto tick = std::max<std::chrono::nanoseconds>(settings_.IdleTimeout / 4, std::chrono::seconds(1));
  while (!r->ctx.Done()) {
    r->tick.expires_after(tick);
    co_await r->tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (r->ctx.Done()) break;
    co_await Sweep(flowClock());
  }
}

asio::awaitable<std::size_t> udpFlowTable::Sweep(std::int64_t now) {
  std::vector<std::shared_ptr<udpFlow>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (now - it->second->lastSeen.load() >= settings_.IdleTimeout.count()) {
        // Collected first and closed after the lock is gone, since closing suspends. Being out of
        // the map already, these flows cannot be counted out again by their tasks.
        idle.push_back(std::move(it->second));
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& f : idle) {
    co_await closeFlow(f);
    metrics_->AddActiveFlows(-1);
  }
  co_return idle.size();
}

asio::awaitable<void> udpFlowTable::removeFlow(std::string key, std::shared_ptr<udpFlow> flow) {
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(key);
    // The key may have a new owner: a client swept as idle that sends again gets a fresh flow,
    // which the old flow's late task must not remove.
    if (it == flows_.end() || it->second != flow) co_return;
    flows_.erase(it);
  }
  co_await closeFlow(flow);
  metrics_->AddActiveFlows(-1);
}

// Needs an earlier Begin. Run it once no more flows are being added, as Serve does after its read
// loop.
asio::awaitable<void> udpFlowTable::End() {
  auto r = run_;
  r->cancel();  // stops the sweeper and every flow's tasks
  r->tick.cancel();
  std::map<std::string, std::shared_ptr<udpFlow>> old;
  {
    std::lock_guard lock(mu_);
    // The emptied map makes removeFlow do nothing for these flows, so the loop below alone counts
    // them out.
    old.swap(flows_);
  }
  for (auto& [key, f] : old) {
    co_await closeFlow(f);
    metrics_->AddActiveFlows(-1);
  }
  co_await r->sweeperStopped.Wait();
  co_await r->tasks.Wait();
  // The run's timers belong to the io_context that served it, which may be
  // gone before this table is: they go now, on their own thread.
  run_.reset();
}

}  // namespace korvane::forwarder::detail
