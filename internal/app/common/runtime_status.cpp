/*
 * Turns a status record into JSON, stores it, and reads it back under strict checks. A read passes
 * through four stages: the private file is parsed, each member is decoded, the identity is
 * compared with the configuration, and the stored state is weighed against the serve lock. The
 * writer and the decoder describe the same set of members and must change together, because a
 * member known to only one side makes reads fail. Printing works on the result of the last stage,
 * so it shows the corrected state and not the bare file.
 */
#include "internal/app/common/runtime_status.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/app/common/catalog.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/serve_tasks.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/platform/build_info.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::common {

const base::Error ErrRuntimeStatusIdentity("app: runtime status identity is invalid");

// An empty transport and an unset unhealthy time are left out instead of written as "" or null.
// Every other member is written even when it is zero or empty, since the decoder treats its
// absence as an error.
void RuntimeStatus::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("schema_version").Int(SchemaVersion);
  w.Key("binary_role").String(BinaryRole);
  w.Key("node_role").String(NodeRole);
  w.Key("node_name").String(NodeName);
  w.Key("version").String(Version);
  w.Key("state").String(State);
  if (!Transport.empty()) w.Key("transport").String(Transport);
  w.Key("pool");
  Pool.WriteJSON(w);
  w.Key("flows");
  Flows.WriteJSON(w);
  w.Key("updated_at").String(base::FormatRFC3339Nano(UpdatedAt));
  if (UnhealthySince) w.Key("unhealthy_since").String(base::FormatRFC3339Nano(*UnhealthySince));
  w.EndObject();
}

std::string RuntimeStatus::JSON() const {
  base::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

// The counters and the transport keep their default values. The time is the moment of the call, so
// a status read where no file exists shows the time of reading.
RuntimeStatus NewRuntimeStatus(std::string_view binaryRole, const config::Config& cfg) {
  RuntimeStatus s;
  s.SchemaVersion = 1;
  s.BinaryRole = std::string(binaryRole);
  s.NodeRole = cfg.Node.Role;
  s.NodeName = cfg.Node.Name;
  s.Version = platform::kVersion;
  s.State = std::string(kStateStopped);
  s.UpdatedAt = std::chrono::system_clock::now();
  return s;
}

std::chrono::nanoseconds statusPeriod(const config::Config& cfg) {
  // Naming nanoseconds as the template type lets both durations convert to one type before they
  // are compared. An interval of 500 ms gives 1 s, and one of 5 s stays 5 s.
  return std::max<std::chrono::nanoseconds>(cfg.Health.Interval, std::chrono::seconds(1));
}

// Trailing slashes are dropped before joining, so "/var/lib/korvane//" gives
// "/var/lib/korvane/status.json". The size test stops the loop at a lone "/" and also keeps back()
// away from an empty string.
std::string RuntimeStatusPath(const config::Config& cfg) {
  std::string dir = cfg.Node.StateDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + std::string(kRuntimeStatusFile);
}

// The caller's record is stamped in place, so it matches what was written, and it stays stamped
// even if the write then fails. The binary role, the state and the counters are taken as the
// caller set them.
base::Result<void> WriteRuntimeStatus(const config::Config& cfg, RuntimeStatus& status) {
  status.SchemaVersion = 1;
  status.NodeRole = cfg.Node.Role;
  status.NodeName = cfg.Node.Name;
  status.Version = platform::kVersion;
  status.UpdatedAt = std::chrono::system_clock::now();
  return WritePrivateAtomic(RuntimeStatusPath(cfg), [&](base::JsonWriter& w) { status.WriteJSON(w); });
}

namespace {

// Every member the serve loops write is required: a record with members
// missing would otherwise keep whatever the reader started from, and pass
// for a status it is not.
base::Error missingMember(std::string_view key) {
  return base::Errorf("app: runtime status member {} is missing", base::Quote(key));
}

// Unwraps two layers: the outer result says whether the member had an acceptable form, the inner
// optional whether it was there at all. The output is assigned only when both hold, so a failed
// take leaves it untouched.
template <typename T>
base::Result<void> requireValue(base::Result<std::optional<T>> taken, std::string_view key, T& out) {
  if (!taken) return base::Fail(taken.error());
  if (!*taken) return base::Fail(missingMember(key));
  out = std::move(**taken);
  return {};
}

base::Result<void> takeText(base::StrictObject& obj, std::string_view key, std::string& out) {
  return requireValue(obj.TakeString(key), key, out);
}

// The limits are those of the type itself, so no narrower range is imposed and a negative number
// is accepted here.
base::Result<void> takeInt(base::StrictObject& obj, std::string_view key, std::int64_t& out) {
  return requireValue(obj.TakeInt(key, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max(), "int64"),
                      key, out);
}

base::Result<void> takeUint(base::StrictObject& obj, std::string_view key, std::uint64_t& out) {
  return requireValue(obj.TakeUint(key, std::numeric_limits<std::uint64_t>::max(), "uint64"), key, out);
}

// A nested record: present, an object, every member taken, nothing else.
base::Result<void> takeObject(base::StrictObject& obj, std::string_view key,
                              const std::function<base::Result<void>(base::StrictObject&)>& decode) {
  auto raw = obj.TakeRaw(key);
  if (!raw) return base::Fail(raw.error());
  // A null is reported as a missing member, the same as no member at all, before the conversion to
  // an object is tried.
  if (!*raw || (*raw)->is_null()) return base::Fail(missingMember(key));
  auto inner = base::StrictObject::From(**raw);
  if (!inner) return base::Fail(inner.error());
  if (auto r = decode(*inner); !r) return r;
  return inner->Finish();
}

base::Result<void> decodePool(base::StrictObject& obj, forwarder::PoolStats& p) {
  // The two session counts end up in fields of another integer type, so they pass through 64-bit
  // locals and are stored only once all five members have been read.
  std::int64_t sessions = 0, healthy = 0;
  if (auto r = takeInt(obj, "sessions", sessions); !r) return r;
  if (auto r = takeInt(obj, "healthy_sessions", healthy); !r) return r;
  if (auto r = takeInt(obj, "active_streams", p.ActiveStreams); !r) return r;
  if (auto r = takeUint(obj, "bytes_sent", p.BytesSent); !r) return r;
  if (auto r = takeUint(obj, "bytes_received", p.BytesReceived); !r) return r;
  p.Sessions = static_cast<long>(sessions);
  p.HealthySessions = static_cast<long>(healthy);
  return {};
}

// A counter added to the JSON form of the flows must be taken here too; otherwise the closing
// check in takeObject refuses the files this program writes itself.
base::Result<void> decodeFlows(base::StrictObject& obj, forwarder::MetricsSnapshot& m) {
  if (auto r = takeInt(obj, "active_flows", m.ActiveFlows); !r) return r;
  if (auto r = takeUint(obj, "total_flows", m.TotalFlows); !r) return r;
  if (auto r = takeUint(obj, "bytes_up", m.BytesUp); !r) return r;
  if (auto r = takeUint(obj, "bytes_down", m.BytesDown); !r) return r;
  if (auto r = takeUint(obj, "drops", m.Drops); !r) return r;
  return takeUint(obj, "errors", m.Errors);
}

}  // namespace

// Members are stored one by one as they are read, so after an error the record may be partly
// filled and must be discarded.
base::Result<void> decodeRuntimeStatus(const nlohmann::ordered_json& v, RuntimeStatus& s) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  if (auto r = takeInt(*obj, "schema_version", s.SchemaVersion); !r) return r;
  if (auto r = takeText(*obj, "binary_role", s.BinaryRole); !r) return r;
  if (auto r = takeText(*obj, "node_role", s.NodeRole); !r) return r;
  if (auto r = takeText(*obj, "node_name", s.NodeName); !r) return r;
  if (auto r = takeText(*obj, "version", s.Version); !r) return r;
  if (auto r = takeText(*obj, "state", s.State); !r) return r;
  // The one member a writer leaves out (when there is no transport chain).
  auto transport = obj->TakeString("transport");
  if (!transport) return base::Fail(transport.error());
  // When the member is absent the field keeps what the caller passed in, so the caller should
  // start from a fresh record, as ReadRuntimeStatus does.
  if (*transport) s.Transport = std::move(**transport);
  if (auto r = takeObject(*obj, "pool", [&](auto& o) { return decodePool(o, s.Pool); }); !r) return r;
  if (auto r = takeObject(*obj, "flows", [&](auto& o) { return decodeFlows(o, s.Flows); }); !r) return r;
  std::string updated;
  if (auto r = takeText(*obj, "updated_at", updated); !r) return r;
  auto at = base::ParseRFC3339(updated);
  if (!at) return base::Fail(base::WrapPrefix("app: runtime status updated_at is invalid", at.error()));
  s.UpdatedAt = *at;
  auto unhealthy = obj->TakeString("unhealthy_since");
  if (!unhealthy) return base::Fail(unhealthy.error());
  if (*unhealthy) {
    auto since = base::ParseRFC3339(**unhealthy);
    if (!since) return base::Fail(base::WrapPrefix("app: runtime status unhealthy_since is invalid", since.error()));
    s.UnhealthySince = *since;
  }
  // This must come last: it refuses whatever has not been taken yet, so a member read after it
  // would count as unknown.
  return obj->Finish();
}

base::Result<RuntimeStatus> ReadRuntimeStatus(std::string_view binaryRole, const config::Config& cfg) {
  RuntimeStatus stored;
  auto read = ReadPrivateJSON(RuntimeStatusPath(cfg), [&](const nlohmann::ordered_json& v) {
    return decodeRuntimeStatus(v, stored);
  });
  if (!read) {
    // Only an absent file counts as a node that has not served yet. A file that exists but cannot
    // be read or decoded stays an error, so damage does not pass for "stopped".
    if (base::Is(read.error(), ErrNotExist)) return NewRuntimeStatus(binaryRole, cfg);
    return base::Fail(base::WrapPrefix("app: read runtime status", read.error()));
  }
  // This runs after the strict decode. A record with schema 2 and the same members is refused
  // here, while one that also carries a new member already fails in the decode, with a different
  // message.
  if (stored.SchemaVersion != 1 || stored.BinaryRole != binaryRole || stored.NodeRole != cfg.Node.Role ||
      stored.NodeName != cfg.Node.Name) {
    return base::Fail(ErrRuntimeStatusIdentity);
  }
  return stored;
}

base::Result<CurrentRuntimeStatus> ReadCurrentRuntimeStatus(std::string_view binaryRole, const config::Config& cfg) {
  auto stored = ReadRuntimeStatus(binaryRole, cfg);
  if (!stored) return base::Fail(stored.error());
  CurrentRuntimeStatus current{std::move(*stored), false};
  // This is a reference into the record, not a copy: the assignment of "stopped" further down
  // changes it as well, so the stored state has to be tested before that.
  const std::string& state = current.Status.State;
  // "failed" and "stopped" were written by the run itself as it ended, so they are returned
  // without probing the lock.
  if (state != kStateStarting && state != kStateConnecting && state != kStateActive) return current;
  std::string dir = cfg.Node.StateDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto held = transactionlock::IsHeld(dir + "/" + std::string(kServeLockFile));
  // The first test says that the probe worked, the second that it found no holder. Testing only
  // the second would read a result that a failed probe does not have.
  if (held && !*held) {
    // Nothing is connected to a dead process: its gauges go to zero, while
    // the totals it counted up to its last write stay.
    RuntimeStatus& s = current.Status;
    s.State = std::string(kStateStopped);
    s.Pool.Sessions = 0;
    s.Pool.HealthySessions = 0;
    s.Pool.ActiveStreams = 0;
    s.Flows.ActiveFlows = 0;
    s.UnhealthySince.reset();
    current.Abandoned = true;
  }
  return current;
}

// The configuration comes first because it names the state directory and the node the file must
// belong to. In the text form only the state word follows the language and the labels stay
// English; the JSON form ignores the language. An empty transport is printed as "-".
base::Result<void> PrintStatus(std::string_view configPath, std::string_view binaryRole, std::string_view lang,
                               bool json, cli::Writer& out) {
  auto loaded = LoadRoleConfig(configPath, binaryRole);
  if (!loaded) return base::Fail(loaded.error());
  auto current = ReadCurrentRuntimeStatus(binaryRole, loaded->Config);
  if (!current) return base::Fail(current.error());
  const RuntimeStatus* status = &current->Status;
  if (json) return cli::WriteJSON(out, [&](base::JsonWriter& w) { status->WriteJSON(w); });
  return out.Write(fmt::format(
      "Korvane {}\nState: {}\nTransport: {}\nSessions: {} healthy / {} total\nActive streams: {}\nActive flows: {}\n",
      binaryRole, localizedState(status->State, lang), status->Transport.empty() ? "-" : status->Transport,
      status->Pool.HealthySessions, status->Pool.Sessions, status->Pool.ActiveStreams, status->Flows.ActiveFlows));
}

}  // namespace korvane::app::common
