// The operator's TOML configuration: the one record both programs run from,
// its decoding and its check.
//
// There are no defaults: an absent key keeps the zero value of its type and
// Validate decides whether that is acceptable. Nothing writes a record back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace korvane::config {

// Largest configuration file Decode accepts, in bytes.
inline constexpr std::size_t kMaxConfigBytes = 1048576;

// The part of transport.queue_bytes the multiplexer uses as its process-wide
// receive budget; the datagram check is made against this cap.
inline constexpr std::int64_t kMaxReceiveBudgetBytes = 512LL * 1024 * 1024;

// A time span in nanoseconds, written in the file as duration text ("30s",
// "1m30s", "1.5h"). It is a std::chrono::nanoseconds, so every chrono
// operation applies to it.
struct Duration : std::chrono::nanoseconds {
  using std::chrono::nanoseconds::nanoseconds;
  constexpr Duration() : std::chrono::nanoseconds(0) {}
  constexpr Duration(std::chrono::nanoseconds d) : std::chrono::nanoseconds(d) {}  // NOLINT: implicit by design

  // Parses duration text into the span; the parse error is returned as it is.
  base::Result<void> UnmarshalText(std::string_view text);
  // Canonical text of a positive span; "duration must be positive" otherwise.
  base::Result<std::string> MarshalText() const;
};

struct NodeConfig {
  std::string Role;            // "iran" (hub) or "kharej" (edge)
  std::string Name;
  std::string StateDir;
  std::string CredentialsDir;
  std::string NodeKeyFile;
  std::string PairID;          // optional
};

struct Endpoint {
  std::string Name;
  std::string Address;         // host:port
  std::string ServerName;
  std::int64_t Weight = 0;
};

struct TLSConfig {
  std::string CertificateFile;
  std::string PrivateKeyFile;
  std::string CAFile;
  std::string PeerKeyHash;     // optional "sha256/<std base64>"
  std::string MinVersion;
};

struct ReconnectConfig {
  Duration InitialBackoff;
  Duration MaxBackoff;
  std::int64_t JitterPercent = 0;
  std::int64_t MaxAttemptsMin = 0;  // key max_attempts_per_minute
};

struct TransportConfig {
  std::string Mode;            // "forward" or "l3"
  std::string Profile;
  std::string SecurityFloor;
  std::string Primary;
  std::vector<std::string> Fallback;
  std::vector<Endpoint> Endpoints;
  std::int64_t SessionPool = 0;
  std::int64_t MaxStreams = 0;
  std::int64_t MaxFrameBytes = 0;
  std::int64_t QueueBytes = 0;
  TLSConfig TLS;
  ReconnectConfig Reconnect;
  std::map<std::string, bool> EnabledCapabilities;
};

struct ForwardMap {
  std::string Name;
  std::string Network;         // "tcp" or "udp"
  std::string Listen;          // host:port
  std::string TargetHost;
  std::uint16_t TargetPort = 0;
  std::string ProxyProto;      // key proxy_protocol; must be empty
};

struct ForwardingConfig {
  std::string Mode;            // "explicit", "range", "full_port" or "disabled"
  std::vector<ForwardMap> Maps;
  std::vector<std::string> TCPRanges;
  std::vector<std::string> UDPRanges;
  std::vector<std::uint16_t> ProtectedTCPPorts;
  std::vector<std::uint16_t> ProtectedUDPPorts;
  std::vector<std::string> AllowedTargetCIDRs;
  std::uint16_t FullPortTCPProxy = 0;
  std::uint16_t FullPortUDPProxy = 0;
  std::string FullPortTargetHost;

  // full_port_target_host, or "127.0.0.1" when it is empty.
  std::string EffectiveFullPortTargetHost() const;
};

struct HealthConfig {
  Duration Interval;
  std::int64_t FailureThreshold = 0;
  std::int64_t RecoveryThreshold = 0;
  Duration Hysteresis;
  Duration MinimumHold;
  std::int64_t ProbeRounds = 0;
  std::int64_t MaxProbeBytes = 0;
};

struct NetworkConfig {
  bool AutoInterface = false;
  bool AutoRoute = false;
  bool AutoMTU = false;
  std::int64_t MTUOverride = 0;
  std::string MSSClamp;
  std::vector<std::string> RoutedSubnets;
};

struct OptimizerConfig {
  std::string Profile;
  std::string BBR;
  std::string QDisc;
  bool BackupBeforeApply = false;
  bool AutomaticReboot = false;
  bool ReplaceKernel = false;
};

struct ObservabilityConfig {
  std::string LogLevel;
  bool JSON = false;
  std::string PrometheusListen;
  std::string SupportBundleDir;
};

// Every problem the check found, in the order found.
struct ValidationError {
  std::vector<std::string> Problems;

  // "invalid config: " and the problems joined with "; ".
  std::string Error() const;
};

// Identity of every error Validate returns (and Decode passes on), so callers
// can tell a rejected configuration from an unreadable one.
extern const base::Error ErrInvalidConfig;  // "invalid config"

struct Config {
  std::int64_t SchemaVersion = 0;
  NodeConfig Node;
  TransportConfig Transport;
  ForwardingConfig Forwarding;
  HealthConfig Health;
  NetworkConfig Network;
  OptimizerConfig Optimizer;
  ObservabilityConfig Observability;

  // The whole check: nothing when the record is acceptable, else one error
  // whose text is ValidationError::Error() and which Is ErrInvalidConfig.
  base::Result<void> Validate() const;
  // The same check, with the problems as a list (nullopt when there are none).
  std::optional<ValidationError> Check() const;
};

// Decodes and validates the bytes of a configuration file. Errors:
//   "config exceeds 1048576 bytes"
//   "decode TOML: <decoder message>" (the decoder's error is the cause)
//   "unknown config keys: a.b, c" (dotted paths in document order)
//   the Validate error.
// On failure no part of the record is returned.
base::Result<Config> Decode(std::string_view data);

}  // namespace korvane::config
