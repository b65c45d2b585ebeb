// From the validated configuration to what the serving programs run on: the
// endpoint, the ordered chain of carrier kinds, the carrier TLS material, the
// multiplexer settings with the process receive budget, and the factory that
// opens a listener (hub) or dials a carrier (edge) of one kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/mux/config.hpp"
#include "internal/transport/carrier.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::app::common {

namespace asio = boost::asio;

// Certificate, CA and private key files are read up to this many bytes.
inline constexpr std::int64_t kMaxTLSMaterialBytes = 2097152;

// The identity inside "app: the <kind> carrier is not available in this
// build": a kind the configuration may name but this build has no listener
// or dialer for.
extern const base::Error ErrCarrierNotBuilt;  // "app: carrier is not available in this build"
// "auto" or an empty value where a single kind is needed.
extern const base::Error ErrNestedAutomaticTransport;  // "app: nested automatic transport value is invalid"

// The endpoint named `name` (exact, case-sensitive), or the only one when
// `name` is empty. The weight plays no part.
base::Result<config::Endpoint> SelectEndpoint(const config::Config& cfg, std::string_view name);

// One transport value, already trimmed and lower-cased, to its kind, checked
// against transport.enabled_capabilities. "auto" and the empty value are
// refused here: only the chain expands them.
base::Result<transport::Kind> resolveTransportValue(std::string_view value, const config::Config& cfg);

// The kind of a --transport value; an empty value means transport.primary.
base::Result<transport::Kind> ResolveTransport(std::string_view value, const config::Config& cfg);

// The carrier kinds to use, in order: the one kind of a non-empty value, or
// primary ("auto" and empty stand for "quic") then every fallback, with at
// most one kind of the TCP family and at most one "quic".
base::Result<std::vector<transport::Kind>> ResolveTransportChain(std::string_view value, const config::Config& cfg);

// The chain's kind words joined by "," in chain order, without blanks
// ("quic,tls"): the runtime status field `transport` of both programs.
std::string transportChainText(const std::vector<transport::Kind>& chain);

// The multiplexer settings of one serve run, with a new process receive
// budget that every session of the run shares. The result is not normalised:
// mux::NewSession does that, with its own checks.
base::Result<mux::Config> MuxConfig(const config::Config& cfg);

// The queue bounds of the HTTP-based listeners (WSS, split HTTPS, WS inner
// TLS) for a session pool of P: a queue of Q = max(64, 2P + 4) and at most
// C = min(Q, P + 2) connections per remote address.
struct HTTPListenerLimits {
  int AcceptQueue = 0;          // Q
  int MaxSessions = 0;          // Q (split HTTPS)
  int MaxConnectionsPerIP = 0;  // C
};
HTTPListenerLimits httpListenerLimits(std::int64_t sessionPool);

// The carrier TLS material of one listener or dial, as read and checked from
// transport.tls, and the peer pins (none or one).
struct TLSMaterial {
  transport::TLSConfig TLS;
  std::vector<transport::PeerPin> Pins;
};
base::Result<TLSMaterial> loadTLSConfig(const config::Endpoint& endpoint, const config::TLSConfig& tls);

// The peer pins of transport.tls: none, or the one that peer_key_hash
// names ("app: parse TLS peer pin: %w").
base::Result<std::vector<transport::PeerPin>> peerPins(const config::TLSConfig& tls);

// What `serve` of the role refuses in the configuration on its own, with
// serve's own texts and without reading a file or opening a socket: the
// transport mode, the edge's paired TLS layout, a missing endpoint, the
// transport chain with its capabilities, the TLS file keys and the peer pin,
// the settings of every carrier of the chain on every endpoint, and the
// multiplexer resources. The first refusal is returned. What depends on the
// command line (--endpoint, --transport), the node's files or the host is
// left to serve.
base::Result<void> CheckServeSettings(std::string_view binaryRole, const config::Config& cfg);

// The host the HTTP-based carriers present: server_name, else the host part
// of the address.
base::Result<std::string> endpointHost(const config::Endpoint& endpoint);

// Opens listeners (hub) and dials carriers (edge). The serve engines hold one
// and use ProductionCarrierFactory when none is set; tests put their own in.
class CarrierFactory {
 public:
  virtual ~CarrierFactory() = default;

  // A connected, authenticated carrier of `kind` to the endpoint. Awaited on
  // any executor; the arguments are copied, so temporaries may be passed.
  virtual asio::awaitable<base::Result<std::unique_ptr<transport::Carrier>>> Dial(base::Context ctx,
                                                                                 config::Config cfg,
                                                                                 config::Endpoint endpoint,
                                                                                 std::string kind) = 0;
  // A listener of `kind` on the endpoint's address whose carriers live on
  // the executors `executors` gives; `ctx` bounds the opening only.
  virtual base::Result<std::unique_ptr<transport::Listener>> Listen(transport::ExecutorSource executors,
                                                                    const base::Context& ctx,
                                                                    const config::Config& cfg,
                                                                    const config::Endpoint& endpoint,
                                                                    transport::Kind kind) = 0;
};

// The real listeners and dialers. Holds nothing: the TLS material is read
// again for every call, so replaced certificate files take effect at the next
// listen or dial.
class ProductionCarrierFactory final : public CarrierFactory {
 public:
  asio::awaitable<base::Result<std::unique_ptr<transport::Carrier>>> Dial(base::Context ctx, config::Config cfg,
                                                                         config::Endpoint endpoint,
                                                                         std::string kind) override;
  base::Result<std::unique_ptr<transport::Listener>> Listen(transport::ExecutorSource executors, const base::Context& ctx,
                                                            const config::Config& cfg,
                                                            const config::Endpoint& endpoint,
                                                            transport::Kind kind) override;
};

}  // namespace korvane::app::common
