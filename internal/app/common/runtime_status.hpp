// The runtime status file of a serving program, <state_dir>/status.json, and
// the `status` command that reads it back.
//
// A serving program writes no log: its serve loop rewrites this one private
// file on every state change and every health interval, always by atomic
// replacement, so a reader in another process sees whole files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/io.hpp"
#include "internal/config/config.hpp"
#include "internal/forwarder/metrics.hpp"
#include "internal/forwarder/session_pool.hpp"

namespace korvane::app::common {

// The states the serve loops write.
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateStopped = "stopped";

inline constexpr std::string_view kRuntimeStatusFile = "status.json";

// "app: runtime status identity is invalid": the file belongs to the other
// program, another node, or another schema.
extern const base::Error ErrRuntimeStatusIdentity;

struct RuntimeStatus {
  std::int64_t SchemaVersion = 1;  // schema_version
  std::string BinaryRole;          // binary_role: "hub" or "edge"
  std::string NodeRole;            // node_role
  std::string NodeName;            // node_name
  std::string Version;             // version
  std::string State;               // state
  std::string Transport;           // transport: chain kinds joined by ","; left out when empty
  forwarder::PoolStats Pool;       // pool
  forwarder::MetricsSnapshot Flows;  // flows
  std::chrono::system_clock::time_point UpdatedAt{};  // updated_at
  // unhealthy_since: while a serve runs without a healthy session, the moment
  // it last had one (or started, when it never had one); left out otherwise.
  // Only the edge, which must reach its hub, writes it. It comes after the
  // members above so that a file without it reads as before.
  std::optional<std::chrono::system_clock::time_point> UnhealthySince;

  // The compact JSON form, members in the order above.
  void WriteJSON(base::JsonWriter& w) const;
  std::string JSON() const;
};

// A fresh status: schema 1, state "stopped", the roles and name of `cfg`, the
// program's version, updated now, no transport and zero counters.
RuntimeStatus NewRuntimeStatus(std::string_view binaryRole, const config::Config& cfg);

// How often a serve loop rewrites the status: health.interval, at least 1 s.
std::chrono::nanoseconds statusPeriod(const config::Config& cfg);

// How long a running serve may go without a healthy session before `doctor`
// calls the node unhealthy: this many status periods, enough for a carrier to
// be dialled again after a hub restart or a lost heartbeat.
inline constexpr int kUnhealthyStatusPeriods = 3;

// <node.state_dir>/status.json.
std::string RuntimeStatusPath(const config::Config& cfg);

// Stamps the status (schema 1, node role and name of `cfg`, the version,
// updated_at now) and replaces the file atomically. On failure the previous
// file stays as it was.
base::Result<void> WriteRuntimeStatus(const config::Config& cfg, RuntimeStatus& status);

// The stored status. A file that does not exist reads as a fresh status; any
// other read or decode failure is "app: read runtime status: %w" (every member
// the serve loops always write must be present, and no other); a status of
// another schema, program or node is ErrRuntimeStatusIdentity.
base::Result<RuntimeStatus> ReadRuntimeStatus(std::string_view binaryRole, const config::Config& cfg);

// The stored status as `status` and `doctor` report it. A serve run that was
// killed never wrote "stopped": when the stored state is one a running serve
// writes ("starting", "connecting", "active") and no process holds
// <state_dir>/serve.lock, the state reads as "stopped", the live gauges
// (sessions, active streams and flows) as zero, `unhealthy_since` as absent,
// and `Abandoned` is set;
// `updated_at` and the totals stay as the dead run last wrote them. When the lock cannot be
// probed the stored state is reported as it is.
struct CurrentRuntimeStatus {
  RuntimeStatus Status;
  bool Abandoned = false;  // the stored state was a running one; no serve holds the node
};
base::Result<CurrentRuntimeStatus> ReadCurrentRuntimeStatus(std::string_view binaryRole, const config::Config& cfg);

// One stored status record, decoded strictly (every member a serve loop always
// writes is required, no other is allowed); the identity is not judged here.
base::Result<void> decodeRuntimeStatus(const nlohmann::ordered_json& v, RuntimeStatus& s);

// The `status` command: loads the configuration for the role, reads the
// status and prints it as text in `lang`, or as JSON.
base::Result<void> PrintStatus(std::string_view configPath, std::string_view binaryRole, std::string_view lang,
                               bool json, cli::Writer& out);

}  // namespace korvane::app::common
