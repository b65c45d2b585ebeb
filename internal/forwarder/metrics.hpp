// Flow counters shared by every forwarder of one serve run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace korvane::base {
class JsonWriter;
}

namespace korvane::forwarder {

struct MetricsSnapshot {
  std::int64_t ActiveFlows = 0;   // active_flows
  std::uint64_t TotalFlows = 0;   // total_flows
  std::uint64_t BytesUp = 0;      // bytes_up: toward the targets
  std::uint64_t BytesDown = 0;    // bytes_down: back to the users
  std::uint64_t Drops = 0;        // drops
  std::uint64_t Errors = 0;       // errors

  // One JSON object with the keys above, in this order.
  void WriteJSON(base::JsonWriter& w) const;
  std::string JSON() const;
  bool operator==(const MetricsSnapshot&) const = default;
};

// A default-constructed Metrics is ready for use. Every counter is an atomic,
// so forwarder tasks on any thread update it without a lock.
class Metrics {
 public:
  void AddActiveFlows(std::int64_t n) { activeFlows_.fetch_add(n, std::memory_order_relaxed); }
  void AddTotalFlows(std::uint64_t n) { totalFlows_.fetch_add(n, std::memory_order_relaxed); }
  void AddBytesUp(std::uint64_t n) { bytesUp_.fetch_add(n, std::memory_order_relaxed); }
  void AddBytesDown(std::uint64_t n) { bytesDown_.fetch_add(n, std::memory_order_relaxed); }
  void AddDrops(std::uint64_t n) { drops_.fetch_add(n, std::memory_order_relaxed); }
  void AddErrors(std::uint64_t n) { errors_.fetch_add(n, std::memory_order_relaxed); }

  // Each counter is read on its own; the result is not one instant across them.
  MetricsSnapshot Snapshot() const;

 private:
  std::atomic<std::int64_t> activeFlows_{0};
  std::atomic<std::uint64_t> totalFlows_{0};
  std::atomic<std::uint64_t> bytesUp_{0};
  std::atomic<std::uint64_t> bytesDown_{0};
  std::atomic<std::uint64_t> drops_{0};
  std::atomic<std::uint64_t> errors_{0};
};

// All zeros for an absent Metrics.
MetricsSnapshot Snapshot(const Metrics* m);
inline MetricsSnapshot Snapshot(const std::shared_ptr<Metrics>& m) { return Snapshot(m.get()); }

}  // namespace korvane::forwarder
