// The live multiplexer sessions of one serve run, and the choice of the
// session that carries each new stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/mux/session.hpp"
#include "internal/mux/stream.hpp"
#include "internal/protocol/metadata.hpp"

namespace korvane::base {
class JsonWriter;
}

namespace korvane::forwarder {

namespace asio = boost::asio;

extern const base::Error ErrNoHealthySession;  // "forwarder: no healthy carrier session"
extern const base::Error ErrNilSession;        // "forwarder: nil mux session"

struct PoolStats {
  long Sessions = 0;              // sessions
  long HealthySessions = 0;       // healthy_sessions
  std::int64_t ActiveStreams = 0;  // active_streams
  std::uint64_t BytesSent = 0;     // bytes_sent
  std::uint64_t BytesReceived = 0;  // bytes_received

  void WriteJSON(base::JsonWriter& w) const;
  std::string JSON() const;
  bool operator==(const PoolStats&) const = default;
};

// What the pool needs of a session. mux::Session is adapted to it by Add;
// tests hand in their own to steer health and load.
class PoolSession {
 public:
  virtual ~PoolSession() = default;
  virtual mux::SessionHealth Health() const = 0;
  virtual mux::SessionStats Stats() const = 0;
  virtual std::int64_t MaxStreams() const = 0;
  // Ends when the session has ended.
  virtual base::Context Done() const = 0;
  virtual asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> OpenStream(
      const base::Context& ctx, const protocol::OpenMetadata& meta) = 0;
  // Where the session's streams run; none when that is not known.
  virtual asio::any_io_executor Executor() const { return {}; }
  // How long the session has read nothing from its peer; a session that
  // cannot tell is never silent.
  virtual std::chrono::nanoseconds Silence() const { return std::chrono::nanoseconds::zero(); }
};

using MapIDSet = std::set<std::string, std::less<>>;

// The streams a session's peer accepts, by the map ID they are opened with:
// every stream this node opens (its whole forwarding policy), or those of
// the maps named. The sessions of one peer share one.
struct HeldMaps {
  bool Every = false;
  MapIDSet IDs;
  bool Holds(std::string_view mapID) const { return Every || IDs.contains(mapID); }
  bool Empty() const { return !Every && IDs.empty(); }
};

// Safe to use from any thread. The pool never closes a session: it only
// forgets it, when the session ends, on Remove, or when an opening on it
// failed because it had ended.
class SessionPool : public std::enable_shared_from_this<SessionPool> {
 public:
  // With a positive `passOverSilentAfter`, a session that has read nothing
  // for longer than that gets no new streams while a healthy session of the
  // same owner has read something within it: an edge killed outright leaves
  // its sessions behind without a word, and once the same pair's edge
  // serves again, a stream given to one of them would wait for a peer that
  // is gone. Silent sessions of an owner with no other still get streams
  // (the heartbeat decides whether they live).
  static std::shared_ptr<SessionPool> New(
      std::chrono::nanoseconds passOverSilentAfter = std::chrono::nanoseconds::zero());

  // Stores the session under a fresh id (1, 2, 3, ...) and removes it again
  // by itself when the session ends. `owner` names the peer the session
  // serves (empty: none, never passed over). `maps`, when given, says which
  // streams the peer accepts: the session gets those only (none at all when
  // it holds nothing), and is their first choice. Without it the peer's maps
  // are not known: it may get a stream of any map, but only while no
  // session whose peer is known to accept that map can take it.
  base::Result<std::uint64_t> Add(std::shared_ptr<mux::Session> session, std::string owner = {},
                                  std::shared_ptr<const HeldMaps> maps = nullptr);
  base::Result<std::uint64_t> AddSession(std::shared_ptr<PoolSession> session, std::string owner = {},
                                         std::shared_ptr<const HeldMaps> maps = nullptr);
  void Remove(std::uint64_t id);

  // Opens a stream of map `mapID` on the least-loaded healthy session that
  // may carry it (above; ties go to the smallest id), passing over the
  // silent ones said above. Every forwarder names its map; an empty `mapID`
  // looks at every session. With `near`, a least-loaded one that runs on
  // near's io_context comes first among equals, so that a connection
  // accepted there keeps its thread; busy streams still spread over every
  // session. ctx bounds the opening; the pool adds no timeout.
  // ErrNoHealthySession (also when no session may carry the map), or
  // "forwarder: open mux stream: %w".
  asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> OpenStream(
      const base::Context& ctx, std::string network, std::string targetHost, std::uint16_t targetPort,
      std::string mapID, std::map<std::string, std::string> metadata = {}, asio::any_io_executor near = {});

  // The executor of the session that OpenStream(..., mapID, ..., near)
  // would choose now, or none; an empty `mapID` looks at every session. A
  // connection accepted and started there finds its stream's session on its
  // own thread, unless the choice has moved on in the meantime.
  asio::any_io_executor NextExecutor(const asio::any_io_executor& near = {}, std::string_view mapID = {}) const;

  PoolStats Stats() const;
  // Number of sessions held (for tests and status).
  std::size_t Size() const;

  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;
  ~SessionPool();

 private:
  explicit SessionPool(std::chrono::nanoseconds passOverSilentAfter) : passOverSilentAfter_(passOverSilentAfter) {}

  // Streams being opened on a session: counted in its load from the choice
  // on, since its own count takes them in only once their opening has run on
  // its strand (a burst of users would all get the same session otherwise).
  using OpeningCount = std::shared_ptr<std::atomic<std::int64_t>>;
  struct candidate {
    std::uint64_t id;
    std::shared_ptr<PoolSession> session;
    // 0: its peer is known to accept the map; 1: its peer's maps are not known.
    int rank;
    std::int64_t load;
    OpeningCount opening;
  };
  std::optional<candidate> choose(const asio::any_io_executor& near, std::string_view mapID) const;

  struct Entry {
    std::shared_ptr<PoolSession> session;
    std::string owner;
    std::shared_ptr<const HeldMaps> maps;  // none: not known
    base::Context done;
    base::Context::HookId watcher = 0;
    // The io_context the session runs on; none when it is not known.
    const asio::execution_context* home = nullptr;
    OpeningCount opening = std::make_shared<std::atomic<std::int64_t>>(0);
  };

  // Under the read lock: whether `e` is silent while a session of its owner
  // is not.
  bool passedOver(const Entry& e) const;

  const std::chrono::nanoseconds passOverSilentAfter_;
  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, Entry> sessions_;
  std::atomic<std::uint64_t> nextID_{0};
};

inline std::shared_ptr<SessionPool> NewSessionPool(
    std::chrono::nanoseconds passOverSilentAfter = std::chrono::nanoseconds::zero()) {
  return SessionPool::New(passOverSilentAfter);
}

}  // namespace korvane::forwarder
