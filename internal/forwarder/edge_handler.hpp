// The edge's side of every stream: the hub opens streams, the edge takes
// them from its session, checks each open request against the pair's
// forwarding policy and the target allow-list, connects to the target and
// relays bytes (TCP) or datagrams (UDP). Refusals and failed connections
// reach the hub only as the stream's close code and text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/forwarder/metrics.hpp"
#include "internal/forwarder/target_policy.hpp"
#include "internal/mux/session.hpp"
#include "internal/mux/stream.hpp"
#include "internal/protocol/metadata.hpp"

namespace korvane::forwarder {

namespace asio = boost::asio;

extern const base::Error ErrNilEdgeSession;  // "forwarder: nil Edge session"

// Close texts the handler sends.
inline constexpr std::string_view kFlowLimitReached = "edge flow limit reached";           // code 2
inline constexpr std::string_view kForwardingRequestRejected = "forwarding request rejected";  // code 5
inline constexpr std::string_view kTargetPolicyRejected = "target policy rejected request";    // code 5
inline constexpr std::string_view kTargetTCPFailed = "target TCP connection failed";          // code 4
inline constexpr std::string_view kTargetUDPFailed = "target UDP connection failed";          // code 4
inline constexpr std::string_view kUnsupportedNetwork = "unsupported forwarding network";     // code 5

inline constexpr std::chrono::seconds kDefaultTargetDialTimeout{10};
inline constexpr std::int64_t kDefaultEdgeFlowsPerSession = 4096;

// How target connections are made.
struct TargetDialer {
  std::chrono::nanoseconds ConnectTimeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds KeepAlive{std::chrono::seconds(30)};  // TCP keep-alive period
};

using RequestPolicyFunc = std::function<base::Result<void>(const protocol::OpenMetadata&)>;

// Set up before the first session is served and only read afterwards, so one
// handler serves every session of a serve run from any thread.
struct EdgeHandler {
  TargetPolicy Policy;
  RequestPolicyFunc RequestPolicy;                    // none refuses every stream
  std::chrono::nanoseconds DialTimeout{0};            // 0 or less: 10 s
  std::int64_t MaxConcurrent = 0;                     // flows per session; 0 or less: 4096
  std::shared_ptr<forwarder::Metrics> Metrics;        // none: counted nowhere
  TargetDialer Dialer;

  // Takes the session's streams until the session or `ctx` ends, one task
  // per stream on the calling executor's io_context, and returns once every
  // stream task has finished: success when ctx ended or the session closed,
  // else the accept error.
  asio::awaitable<base::Result<void>> ServeSession(base::Context ctx, std::shared_ptr<mux::Session> session) const;

  // One stream, from its request check to the end of its relay. The caller
  // closes the stream afterwards.
  asio::awaitable<void> handle(base::Context ctx, std::shared_ptr<mux::Stream> stream) const;
  asio::awaitable<void> proxyUDP(base::Context ctx, std::shared_ptr<mux::Stream> stream,
                                 const protocol::OpenMetadata& open) const;
};

}  // namespace korvane::forwarder
