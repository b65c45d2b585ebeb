/*
 * Turns optional caller settings into a complete QUIC configuration, or an error for the first
 * rule broken. It works on a copy in a fixed order: zero fields get their defaults, ranges are
 * checked on the result, and the carrier's fixed choices are written last. Checks therefore also
 * cover combinations of a caller's value with a default.
 */
#include "internal/transport/quic_config.hpp"

#include <utility>

#include "internal/transport/tls_listener.hpp"

namespace korvane::transport {

base::Result<QUICConfig> prepareQUICConfig(const QUICConfig* settings) {
  using std::chrono::nanoseconds;
  QUICConfig c = settings != nullptr ? *settings : QUICConfig{};
  // A request for 0-RTT is an error, while stream counts and datagrams set by the caller are
  // silently overwritten below.
  if (c.Allow0RTT) return base::Fail(base::Error("transport: QUIC 0-RTT is disabled for authenticated carrier setup"));
  if (c.HandshakeIdleTimeout == nanoseconds::zero()) c.HandshakeIdleTimeout = kQUICDefaultHandshakeIdleTimeout;
  if (c.MaxIdleTimeout == nanoseconds::zero()) c.MaxIdleTimeout = kQUICDefaultIdleTimeout;
  if (c.KeepAlivePeriod == nanoseconds::zero()) c.KeepAlivePeriod = kQUICDefaultKeepAlive;
  if (c.CloseTimeout == nanoseconds::zero()) c.CloseTimeout = kQUICDefaultCloseTimeout;
  // Zeros are already replaced, so this catches only negative values, which the default step
  // leaves alone.
  if (c.HandshakeIdleTimeout < nanoseconds::zero() || c.MaxIdleTimeout < nanoseconds::zero() ||
      c.KeepAlivePeriod < nanoseconds::zero() || c.CloseTimeout < nanoseconds::zero()) {
    return base::Fail(base::Error("transport: QUIC durations cannot be negative"));
  }
  if (c.InitialStreamReceiveWindow == 0) c.InitialStreamReceiveWindow = kQUICDefaultInitialStreamWindow;
  if (c.MaxStreamReceiveWindow == 0) c.MaxStreamReceiveWindow = kQUICDefaultMaxStreamWindow;
  if (c.InitialConnectionReceiveWindow == 0) c.InitialConnectionReceiveWindow = kQUICDefaultInitialConnectionWindow;
  if (c.MaxConnectionReceiveWindow == 0) c.MaxConnectionReceiveWindow = kQUICDefaultMaxConnectionWindow;
  const std::pair<const char*, std::uint64_t> windows[] = {
      {"initial stream", c.InitialStreamReceiveWindow},
      {"maximum stream", c.MaxStreamReceiveWindow},
      {"initial connection", c.InitialConnectionReceiveWindow},
      {"maximum connection", c.MaxConnectionReceiveWindow},
  };
  for (const auto& [name, value] : windows) {
    if (value > kQUICMaxWindow) {
      return base::Fail(
          base::Errorf("transport: QUIC {} receive window {} exceeds bounded maximum {}", name, value, kQUICMaxWindow));
    }
  }
  // Setting only the initial stream window to 8388608 fails here, because the maximum took its
  // default of 4194304.
  if (c.MaxStreamReceiveWindow < c.InitialStreamReceiveWindow ||
      c.MaxConnectionReceiveWindow < c.InitialConnectionReceiveWindow) {
    return base::Fail(base::Error("transport: QUIC initial receive window exceeds maximum"));
  }
  if (c.MaxHandshakes == 0) c.MaxHandshakes = kDefaultMaxHandshakes;
  if (c.MaxHandshakesPerIP == 0) c.MaxHandshakesPerIP = kDefaultMaxHandshakesPerIP;
  if (c.AcceptQueue == 0) c.AcceptQueue = kDefaultAcceptQueue;
  // Zero cannot be used to switch a limit off, since it has become the default by now; negative
  // values fail here.
  if (c.MaxHandshakes < 1 || c.MaxHandshakes > 4096 || c.MaxHandshakesPerIP < 1 ||
      c.MaxHandshakesPerIP > kMaxHandshakesPerIPLimit || c.AcceptQueue < 1 || c.AcceptQueue > 1024) {
    return base::Fail(base::Error("transport: QUIC listener limits are out of range"));
  }
  // The connection code announces these counts to the peer as its stream limits, so the peer can
  // open one bidirectional stream, the carrier itself.
  c.MaxIncomingStreams = 1;
  c.MaxIncomingUniStreams = 0;
  c.Allow0RTT = false;
  c.EnableDatagrams = false;
  return c;
}

}  // namespace korvane::transport
