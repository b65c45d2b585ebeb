/*
 * Copies the live atomic counters into a plain MetricsSnapshot and renders that copy as JSON, so
 * the writer works on fixed values while the forwarders go on counting.
 */
#include "internal/forwarder/metrics.hpp"

#include "internal/base/json.hpp"

namespace korvane::forwarder {

MetricsSnapshot Metrics::Snapshot() const {
  MetricsSnapshot s;
  s.ActiveFlows = activeFlows_.load(std::memory_order_relaxed);
  s.TotalFlows = totalFlows_.load(std::memory_order_relaxed);
  s.BytesUp = bytesUp_.load(std::memory_order_relaxed);
  s.BytesDown = bytesDown_.load(std::memory_order_relaxed);
  s.Drops = drops_.load(std::memory_order_relaxed);
  s.Errors = errors_.load(std::memory_order_relaxed);
  return s;
}

MetricsSnapshot Snapshot(const Metrics* m) { return m ? m->Snapshot() : MetricsSnapshot{}; }

void MetricsSnapshot::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  // Written through Int, unlike the rest, because this counter is signed: adding 2 and then -3
  // leaves -1, which must keep its sign.
  w.Key("active_flows").Int(ActiveFlows);
  w.Key("total_flows").Uint(TotalFlows);
  w.Key("bytes_up").Uint(BytesUp);
  w.Key("bytes_down").Uint(BytesDown);
  w.Key("drops").Uint(Drops);
  w.Key("errors").Uint(Errors);
  w.EndObject();
}

std::string MetricsSnapshot::JSON() const {
  base::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace korvane::forwarder
