// The streams of one session: by id, the ones that hold receive budget
// (owned), the ones the peer opened that wait to be accepted, and the ids in
// use. Keeps each stream's owned and accept-queue marks. Touched on
// the session's strand only, but for Active().
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/mux/stream_state.hpp"

namespace korvane::mux {

class StreamTable {
 public:
  // The side that dialed the carrier opens odd ids, the other even ones.
  explicit StreamTable(bool oddIDs) : nextID_(oddIDs ? 1 : 2) {}

  std::size_t Size() const { return table_.size(); }
  // Streams in the table, for statistics; safe from any thread.
  std::int64_t Active() const { return active_.load(); }
  std::shared_ptr<StreamState> Find(std::uint32_t id) const;
  bool Contains(std::uint32_t id) const { return table_.contains(id); }

  // A new stream: in the table and owned.
  void Add(const std::shared_ptr<StreamState>& st);
  // Takes the stream under `id` out of the table (it stays owned); null
  // when there is none.
  std::shared_ptr<StreamState> Remove(std::uint32_t id);
  // Takes `st` out of the table if it is the stream under its id.
  void RemoveIfPresent(const std::shared_ptr<StreamState>& st);
  // Stops owning `st`; false when it was not owned.
  bool Disown(const std::shared_ptr<StreamState>& st);

  // The next id this side opens; nullopt once the id space is spent.
  std::optional<std::uint32_t> NextLocalID();
  // A peer's new id must rise; false (nothing recorded) when it does not.
  bool TakePeerID(std::uint32_t id);

  std::size_t AcceptQueued() const { return acceptQueue_.size(); }
  void QueueAccept(const std::shared_ptr<StreamState>& st);
  // The longest waiting stream to accept, or null.
  std::shared_ptr<StreamState> TakeAccepted();
  // Takes `st` out of the accept queue if it waits there.
  void Unqueue(const std::shared_ptr<StreamState>& st);

  // The session ends: empties the table and returns the streams it owned
  // and those left to accept, marked as neither.
  struct Left {
    std::vector<std::shared_ptr<StreamState>> owned;
    std::deque<std::shared_ptr<StreamState>> queued;
  };
  Left Clear();

 private:
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> table_;
  std::unordered_set<std::shared_ptr<StreamState>> owned_;
  std::deque<std::shared_ptr<StreamState>> acceptQueue_;
  std::uint64_t nextID_;
  std::uint32_t peerMaxID_ = 0;
  std::atomic<std::int64_t> active_{0};
};

}  // namespace korvane::mux
