/*
 * Keeps the carrier sessions in a map and picks one of them for a new stream. AddSession stores an
 * entry and hooks the session's end to Remove. choose scans the entries under the shared lock and
 * returns a candidate with its own references, which NextExecutor and OpenStream use after the
 * lock is released. The map and the watcher ids are guarded by mu_, while the count of openings
 * under way is an atomic shared between an entry and its candidates. Streams are opened with mu_
 * free, so a slow opening does not hold up the pool.
 */
#include "internal/forwarder/session_pool.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "internal/base/json.hpp"

namespace korvane::forwarder {

const base::Error ErrNoHealthySession("forwarder: no healthy carrier session");
const base::Error ErrNilSession("forwarder: nil mux session");

namespace {

// Forwards the PoolSession calls to a mux::Session and shares its ownership, so the session object
// stays alive while the pool or a candidate refers to it.
class muxPoolSession final : public PoolSession {
 public:
  explicit muxPoolSession(std::shared_ptr<mux::Session> s) : s_(std::move(s)) {}
  mux::SessionHealth Health() const override { return s_->Health(); }
  mux::SessionStats Stats() const override { return s_->Stats(); }
  std::int64_t MaxStreams() const override { return s_->MaxStreams(); }
  base::Context Done() const override { return s_->Done(); }
  asio::any_io_executor Executor() const override { return s_->Executor(); }
  std::chrono::nanoseconds Silence() const override { return s_->Silence(); }
  // ctx and meta are held by reference across the suspension, so the caller must keep both alive
  // until the opening ends; SessionPool::OpenStream keeps meta in its own coroutine frame.
  asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> OpenStream(
      const base::Context& ctx, const protocol::OpenMetadata& meta) override {
    co_return co_await s_->OpenStream(ctx, meta);
  }

 private:
  std::shared_ptr<mux::Session> s_;
};

}  // namespace

std::shared_ptr<SessionPool> SessionPool::New(std::chrono::nanoseconds passOverSilentAfter) {
  return std::shared_ptr<SessionPool>(new SessionPool(passOverSilentAfter));
}

SessionPool::~SessionPool() {
  // Watchers hold only a weak reference, but unhooking keeps long-lived
  // sessions from accumulating dead hooks of pools that are gone.
  for (auto& [id, e] : sessions_) e.done.Unregister(e.watcher);
}

base::Result<std::uint64_t> SessionPool::Add(std::shared_ptr<mux::Session> session, std::string owner,
                                             std::shared_ptr<const HeldMaps> maps) {
  if (!session) return base::Fail(ErrNilSession);
  return AddSession(std::make_shared<muxPoolSession>(std::move(session)), std::move(owner), std::move(maps));
}

base::Result<std::uint64_t> SessionPool::AddSession(std::shared_ptr<PoolSession> session, std::string owner,
                                                    std::shared_ptr<const HeldMaps> maps) {
  if (!session) return base::Fail(ErrNilSession);
  // fetch_add returns the old value, so the first id is 1. A null session has been refused by now
  // and uses up no id.
  const std::uint64_t id = nextID_.fetch_add(1) + 1;
  // Read before `session` is moved into the entry; the hook below needs its own copy of the
  // context.
  base::Context done = session->Done();
  const asio::any_io_executor ex = session->Executor();
  // The context is compared rather than the executor: two strands on one io_context are unequal
  // executors but share this address.
  const asio::execution_context* home = ex ? &asio::query(ex, asio::execution::context) : nullptr;
  {
    std::unique_lock lock(mu_);
    sessions_.emplace(id, Entry{std::move(session), std::move(owner), std::move(maps), done, 0, home,
                                std::make_shared<std::atomic<std::int64_t>>(0)});
  }
  // The hook runs at once when the session has already ended, so a session
  // that ends between the insert and here is still removed.
  std::weak_ptr<SessionPool> weak = weak_from_this();
  // Registered with mu_ free, since a hook that runs at once calls Remove, which locks mu_
  // exclusively. The weak pointer keeps a session from holding the pool alive.
  auto hook = done.OnDone([weak, id] {
    if (auto self = weak.lock()) self->Remove(id);
  });
  if (hook != 0) {
    std::unique_lock lock(mu_);
    // Looked up again because the entry may have been removed since the hook was registered; a
    // reference kept from the insert could dangle.
    if (auto it = sessions_.find(id); it != sessions_.end()) it->second.watcher = hook;
  }
  return id;
}

void SessionPool::Remove(std::uint64_t id) {
  // Carries the entry out of the locked block so that it is destroyed after the unlock. An id that
  // is not held returns early, so the hook and a direct call may both remove the same session.
  std::optional<Entry> gone;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    gone.emplace(std::move(it->second));
    sessions_.erase(it);
  }
  // Outside the lock: the hook may be the one running right now, and the
  // entry's last reference may end the session object.
  if (gone->watcher != 0) gone->done.Unregister(gone->watcher);
}

std::size_t SessionPool::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

// Finds two winners in one pass: `best` among all sessions that may take the stream, and `nearest`
// among those of them on the caller's io_context.
std::optional<SessionPool::candidate> SessionPool::choose(const asio::any_io_executor& near,
                                                          std::string_view mapID) const {
  const asio::execution_context* want = near ? &asio::query(near, asio::execution::context) : nullptr;
  std::optional<candidate> best;
  std::optional<candidate> nearest;
  // A peer known to accept the map comes before one whose maps are not
  // known, whatever the loads; within a rank the lighter load wins.
  auto better = [](const std::optional<candidate>& than, int rank, std::uint64_t id, std::int64_t load) {
    if (!than) return true;
    // Rank 0 with load 5 beats rank 1 with load 0; at equal rank and load, id 1 beats id 2.
    if (rank != than->rank) return rank < than->rank;
    return load < than->load || (load == than->load && id < than->id);
  };
  std::shared_lock lock(mu_);
  for (const auto& [id, e] : sessions_) {
    int rank = 0;
    if (!mapID.empty()) {
      // A peer whose maps are known refuses every other map's streams.
      if (e.maps && !e.maps->Holds(mapID)) continue;
      rank = e.maps ? 0 : 1;
    }
    auto h = e.session->Health();
    if (!h.Healthy || h.Closed) continue;
    auto st = e.session->Stats();
    if (st.ActiveStreams >= e.session->MaxStreams()) continue;
    // May walk the whole map again, so it runs only for entries that got through the cheaper
    // checks.
    if (passedOver(e)) continue;
    // With 3 active streams and 2 openings under way the load is 5.
    const std::int64_t load = st.ActiveStreams + e.opening->load();
    if (better(best, rank, id, load)) best = candidate{id, e.session, rank, load, e.opening};
    if (want != nullptr && e.home == want && better(nearest, rank, id, load)) {
      nearest = candidate{id, e.session, rank, load, e.opening};
    }
  }
  // The caller's own thread wins a tie, never over a lighter session or a
  // better rank.
  return nearest && nearest->rank == best->rank && nearest->load <= best->load ? nearest : best;
}

// Takes no lock itself: choose already holds mu_, and one thread must not lock a shared_mutex
// twice. Silence equal to the limit still passes; with 4 s, a session silent for 5 s is examined
// further.
bool SessionPool::passedOver(const Entry& e) const {
  const auto limit = passOverSilentAfter_;
  if (limit <= std::chrono::nanoseconds::zero() || e.owner.empty() || e.session->Silence() <= limit) return false;
  // Rare: only a silent session looks further.
  for (const auto& [id, other] : sessions_) {
    // The other session must itself be within the limit, so two silent sessions of one owner do
    // not rule each other out.
    if (&other == &e || other.owner != e.owner || other.session->Silence() > limit) continue;
    const auto h = other.session->Health();
    if (h.Healthy && !h.Closed) return true;
  }
  return false;
}

// Reserves nothing: the opening count stays as it is, so repeated calls may name the same session.
asio::any_io_executor SessionPool::NextExecutor(const asio::any_io_executor& near, std::string_view mapID) const {
  auto best = choose(near, mapID);
  return best ? best->session->Executor() : asio::any_io_executor{};
}

asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> SessionPool::OpenStream(
    const base::Context& ctx, std::string network, std::string targetHost, std::uint16_t targetPort,
    std::string mapID, std::map<std::string, std::string> metadata, asio::any_io_executor near) {
  // Must come before mapID is moved into meta below, because choose reads it through a
  // string_view.
  std::optional<candidate> best = choose(near, mapID);
  if (!best) co_return base::Fail(ErrNoHealthySession);

  protocol::OpenMetadata meta;
  meta.Network = std::move(network);
  meta.TargetHost = std::move(targetHost);
  meta.TargetPort = targetPort;
  meta.MapID = std::move(mapID);
  meta.Metadata = std::move(metadata);
  // Raised before the first suspension, so a choice made while this opening waits already sees the
  // larger load.
  best->opening->fetch_add(1);
  // Lowers the count on each way out, an exception or a destroyed coroutine frame included. Its
  // own reference keeps the counter valid after the entry has been erased.
  struct opened {
    OpeningCount n;
    ~opened() { n->fetch_sub(1); }
  } settle{best->opening};
  auto stream = co_await best->session->OpenStream(ctx, meta);
  if (stream) co_return std::move(*stream);
  // A failure on a session that is still open leaves it in the pool. If the end hook has removed
  // the entry first, this call does nothing.
  if (best->session->Health().Closed) Remove(best->id);
  co_return base::Fail(base::WrapPrefix("forwarder: open mux stream", stream.error()));
}

// Sums the sessions held now, unhealthy ones included, so the byte totals can fall when a session
// leaves.
PoolStats SessionPool::Stats() const {
  PoolStats out;
  std::shared_lock lock(mu_);
  out.Sessions = static_cast<long>(sessions_.size());
  for (const auto& [id, e] : sessions_) {
    if (e.session->Health().Healthy) ++out.HealthySessions;
    auto st = e.session->Stats();
    out.ActiveStreams += st.ActiveStreams;
    out.BytesSent += st.BytesSent;
    out.BytesReceived += st.BytesReceived;
  }
  return out;
}

void PoolStats::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("sessions").Int(Sessions);
  w.Key("healthy_sessions").Int(HealthySessions);
  w.Key("active_streams").Int(ActiveStreams);
  w.Key("bytes_sent").Uint(BytesSent);
  w.Key("bytes_received").Uint(BytesReceived);
  w.EndObject();
}

std::string PoolStats::JSON() const {
  base::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace korvane::forwarder
