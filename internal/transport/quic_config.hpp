// The QUIC carrier's settings and wire constants, shared by the hub's
// listener and the edge's dialer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/base/error.hpp"

namespace korvane::transport {

// The application protocol of the "quic" carrier.
inline constexpr std::string_view kQUICCarrierALPN = "korvane-quic/1";
// The first four bytes of the carrier stream, written by the dialing side.
inline constexpr std::string_view kQUICCarrierPreface = "KVQ1";

// Application close codes and reasons.
inline constexpr std::uint64_t kQUICCloseNormal = 0;
inline constexpr std::uint64_t kQUICCloseCarrier = 1;
inline constexpr std::string_view kQUICReasonStreamUnavailable = "carrier stream unavailable";
inline constexpr std::string_view kQUICReasonInvalidPreface = "invalid carrier preface";

// Receive windows are bounded by this many bytes.
inline constexpr std::uint64_t kQUICMaxWindow = 16777216;

inline constexpr std::chrono::seconds kQUICDefaultHandshakeIdleTimeout{10};
inline constexpr std::chrono::seconds kQUICDefaultIdleTimeout{45};
inline constexpr std::chrono::seconds kQUICDefaultKeepAlive{15};
inline constexpr std::chrono::seconds kQUICDefaultCloseTimeout{5};
inline constexpr std::uint64_t kQUICDefaultInitialStreamWindow = 524288;
inline constexpr std::uint64_t kQUICDefaultMaxStreamWindow = 4194304;
inline constexpr std::uint64_t kQUICDefaultInitialConnectionWindow = 524288;
inline constexpr std::uint64_t kQUICDefaultMaxConnectionWindow = 8388608;

// The QUIC transport's settings. Zero fields take their defaults.
struct QUICConfig {
  std::chrono::nanoseconds HandshakeIdleTimeout{0};  // 10 s
  std::chrono::nanoseconds MaxIdleTimeout{0};        // 45 s
  std::chrono::nanoseconds KeepAlivePeriod{0};       // 15 s
  std::uint64_t InitialStreamReceiveWindow = 0;      // 512 KiB
  std::uint64_t MaxStreamReceiveWindow = 0;          // 4 MiB
  std::uint64_t InitialConnectionReceiveWindow = 0;  // 512 KiB
  std::uint64_t MaxConnectionReceiveWindow = 0;      // 8 MiB
  bool Allow0RTT = false;                            // must stay off
  bool EnableDatagrams = false;                      // always switched off
  // Streams the peer may open; always set to one bidirectional stream and
  // no unidirectional one.
  std::int64_t MaxIncomingStreams = 0;
  std::int64_t MaxIncomingUniStreams = 0;
  // How long a closing carrier waits for the peer to acknowledge what it
  // wrote before it gives up and resets the connection.
  std::chrono::nanoseconds CloseTimeout{0};  // 5 s

  // Listener only: handshakes in progress (up to the handed-over carrier)
  // across all addresses, 1..4096; per remote IP, 1..1024 (an edge dials
  // every carrier of its session pool at once: a hub serving a pool of P
  // gives each address P + 2, as its TCP listeners do); carriers that wait
  // for Accept, 1..1024. While every handshake is taken, a newcomer takes
  // the slot of an unfinished one past its budget (see quic_listener.hpp);
  // an Initial beyond them is dropped before any state is made for it.
  int MaxHandshakes = 0;       // 256
  int MaxHandshakesPerIP = 0;  // 1
  int AcceptQueue = 0;         // 64
};

// The settings with defaults applied and the carrier's fixed choices set:
// one incoming bidirectional stream, no unidirectional ones, no datagrams,
// no 0-RTT. Never changes `settings`; a null one means all defaults.
base::Result<QUICConfig> prepareQUICConfig(const QUICConfig* settings);

}  // namespace korvane::transport
