/*
 * Tracks a session's streams in three collections that change separately: a map by id, a set of
 * owned streams and a first-in, first-out accept queue. A stream enters the map and the owned set
 * together, but may leave the map first and stay owned until it is released. The session functions
 * at the end combine these steps, and the marks on each stream make repeated releases and unqueues
 * harmless.
 */
#include "internal/mux/stream_table.hpp"

#include <algorithm>
#include <limits>

#include "internal/mux/session_impl.hpp"

namespace korvane::mux {

std::shared_ptr<StreamState> StreamTable::Find(std::uint32_t id) const {
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second;
}

// The id must not be in the table yet: emplace would keep the old entry while the owned set and
// the count still grew.
void StreamTable::Add(const std::shared_ptr<StreamState>& st) {
  st->owned_ = true;
  table_.emplace(st->id, st);
  owned_.insert(st);
  active_.fetch_add(1);
}

std::shared_ptr<StreamState> StreamTable::Remove(std::uint32_t id) {
  auto it = table_.find(id);
  if (it == table_.end()) return nullptr;
  auto st = std::move(it->second);
  table_.erase(it);
  active_.fetch_sub(1);
  return st;
}

void StreamTable::RemoveIfPresent(const std::shared_ptr<StreamState>& st) {
  auto it = table_.find(st->id);
  // Compares the pointer too, so another stream under the same id stays.
  if (it == table_.end() || it->second != st) return;
  table_.erase(it);
  active_.fetch_sub(1);
}

bool StreamTable::Disown(const std::shared_ptr<StreamState>& st) {
  if (!st->owned_) return false;
  st->owned_ = false;
  owned_.erase(st);
  return true;
}

std::optional<std::uint32_t> StreamTable::NextLocalID() {
  // The counter is 64 bits wide, so stepping past the last id cannot wrap: after 4294967295 it
  // holds 4294967297 and every later call gets nullopt.
  if (nextID_ > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(nextID_);
  nextID_ += 2;
  return id;
}

bool StreamTable::TakePeerID(std::uint32_t id) {
  // Gaps are allowed: after 5, 7 passes but 3 and 5 do not. Zero is refused from the start.
  if (id <= peerMaxID_) return false;
  peerMaxID_ = id;
  return true;
}

void StreamTable::QueueAccept(const std::shared_ptr<StreamState>& st) {
  st->inAcceptQueue_ = true;
  acceptQueue_.push_back(st);
}

std::shared_ptr<StreamState> StreamTable::TakeAccepted() {
  if (acceptQueue_.empty()) return nullptr;
  auto st = std::move(acceptQueue_.front());
  acceptQueue_.pop_front();
  st->inAcceptQueue_ = false;
  return st;
}

void StreamTable::Unqueue(const std::shared_ptr<StreamState>& st) {
  if (!st->inAcceptQueue_) return;
  st->inAcceptQueue_ = false;
  std::erase(acceptQueue_, st);
}

StreamTable::Left StreamTable::Clear() {
  Left left;
  left.owned.assign(owned_.begin(), owned_.end());
  owned_.clear();
  // With the mark cleared, a later Disown returns false, so releasing what the owned streams hold
  // falls to the caller.
  for (auto& st : left.owned) st->owned_ = false;
  table_.clear();
  active_ = 0;
  left.queued = std::move(acceptQueue_);
  acceptQueue_.clear();
  for (auto& st : left.queued) st->inAcceptQueue_ = false;
  return left;
}

// ---- the session's use of its table ---------------------------------------

std::shared_ptr<StreamState> SessionImpl::newStream(std::uint32_t id, const protocol::OpenMetadata& meta) {
  auto st = std::make_shared<StreamState>(shared_from_this(), id, meta, meta.Network != "tcp", *cfg.ReceiveAllocator,
                                         cfg.StreamReceiveBuffer);
  streams.Add(st);
  return st;
}

std::shared_ptr<StreamState> SessionImpl::lookupStream(std::uint32_t id) { return streams.Find(id); }

void SessionImpl::removeStream(std::uint32_t id, const base::Error& cause) {
  if (auto st = streams.Remove(id)) setTerminal(st, cause);
}

void SessionImpl::releaseStream(const std::shared_ptr<StreamState>& st) {
  // Disown succeeds once per Add, so the flow is not released twice here.
  if (streams.Disown(st)) st->flow.Release();
}

void SessionImpl::settleReceive(StreamState& st) {
  // The peer has sent its last byte and the reader has taken it: nothing
  // more can arrive, so the stream's promise goes back to the budget.
  if (!st.datagram && st.remoteWriteClosed && st.rx.Drained()) st.flow.Settle();
}

void SessionImpl::completeHalfClosedStream(const std::shared_ptr<StreamState>& st) {
  streams.RemoveIfPresent(st);
  releaseStream(st);
}

}  // namespace korvane::mux
