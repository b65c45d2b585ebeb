/*
 * Turns the transport part of a configuration into listeners and dialed carriers. Transport names
 * are resolved through one table into an ordered chain of kinds, gated by the enabled
 * capabilities; the mux limits are derived separately from the stream, frame and queue settings.
 * Listen and Dial then take one kind that is already resolved, read the TLS files afresh on every
 * call and hand the result to the matching transport, so they do not look at capabilities
 * themselves. CheckServeSettings runs the same resolvers and option checks without opening a
 * listener, which lets a bad configuration be reported early with the same error texts.
 */
#include "internal/app/common/carrier_factory.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/transport/net_address.hpp"
#include "internal/transport/quic_dialer.hpp"
#include "internal/transport/quic_listener.hpp"
#include "internal/transport/split_https.hpp"
#include "internal/transport/tls_dialer.hpp"
#include "internal/transport/tls_listener.hpp"
#include "internal/transport/ws_inner_tls.hpp"
#include "internal/transport/wss.hpp"

namespace korvane::app::common {

// Kept as a named error so that notBuilt can wrap it with the carrier's name while the underlying
// error stays the same object for every kind.
const base::Error ErrCarrierNotBuilt("app: carrier is not available in this build");
// Returned when a value is still empty or "auto" at the point where one concrete transport is
// needed. Only ResolveTransportChain can expand "auto", and it does so before the lookup.
const base::Error ErrNestedAutomaticTransport("app: nested automatic transport value is invalid");

namespace {

using transport::Kind;

// One accepted spelling, the kind it stands for, and the key in EnabledCapabilities that switches
// it on or off.
struct TransportValue {
  std::string_view value;
  Kind kind;
  std::string_view capability;
};

// Several spellings may share a kind: "tls", "mtls" and "tls_tcp" all give KindTLS and all depend
// on the "tls_tcp" capability, so disabling that one key refuses all three. The lookup is an exact
// match on text its callers have lowercased, so a new entry must be in lower case.
constexpr TransportValue kTransportValues[] = {
    {"tls", transport::KindTLS, "tls_tcp"},
    {"mtls", transport::KindTLS, "tls_tcp"},
    {"tls_tcp", transport::KindTLS, "tls_tcp"},
    {"wss", transport::KindWSS, "wss"},
    {"quic", transport::KindQUIC, "quic"},
    {"split_https", transport::KindSplitHTTPS, "split_https"},
    {"ws_inner_tls", transport::KindWSInnerTLS, "ws_inner_tls"},
};

// Every kind but "quic" runs over TCP; a chain needs at most one of them.
bool tcpFamily(Kind kind) { return kind != transport::KindQUIC; }

// Groups the kinds that need a fixed host name. Listen, Dial and checkCarrierSettings all branch
// on it, so a new HTTP-based kind has to be added here and in each of those branches.
bool httpBased(std::string_view kind) {
  return kind == transport::KindWSS || kind == transport::KindSplitHTTPS || kind == transport::KindWSInnerTLS;
}

// Trims and lowercases, so " TLS " and "tls" find the same table entry.
std::string normalizedValue(std::string_view value) { return base::ToLowerASCII(base::TrimSpace(value)); }

// Result of a derived listener pointer is rebuilt as a Result of the base pointer; ownership moves
// along, and an error passes through unchanged.
template <typename L>
base::Result<std::unique_ptr<transport::Listener>> asListener(base::Result<std::unique_ptr<L>> listener) {
  if (!listener) return base::Fail(listener.error());
  return std::unique_ptr<transport::Listener>(std::move(*listener));
}

base::Error notBuilt(std::string_view kind) {
  return base::Wrap(ErrCarrierNotBuilt, fmt::format("app: the {} carrier is not available in this build", kind));
}

// The listener options of the HTTP-based kinds, as Listen opens them.
template <typename O>
O httpListenOptions(const std::vector<transport::PeerPin>& pins, const std::string& host,
                    const HTTPListenerLimits& limits) {
  O options;
  options.PeerPins = pins;
  options.Host = host;
  options.AcceptQueue = limits.AcceptQueue;
  options.MaxConnectionsPerIP = limits.MaxConnectionsPerIP;
  if constexpr (std::is_same_v<O, transport::SplitHTTPSOptions>) options.MaxSessions = limits.AcceptQueue;
  return options;
}

// Runs the options' own validation and drops the normalized copy, because only the error matters
// to the caller.
template <typename O>
base::Result<void> normalizes(const O& options) {
  auto normal = options.normalized();
  if (!normal) return base::Fail(normal.error());
  return {};
}

// What the listener (and the dialer) of `kind` refuses in its settings,
// found without opening anything: the host and the pins of the HTTP-based
// kinds. TLS and QUIC take any.
base::Result<void> checkCarrierSettings(const config::Config& cfg, const config::Endpoint& endpoint, Kind kind,
                                        const std::vector<transport::PeerPin>& pins) {
  // The remaining kinds have no host to derive, so an endpoint without one passes for them.
  if (!httpBased(kind)) return {};
  auto host = endpointHost(endpoint);
  if (!host) return base::Fail(host.error());
  // The same limits as Listen uses, so a pool size that the options reject is found here as well.
  const HTTPListenerLimits limits = httpListenerLimits(cfg.Transport.SessionPool);
  if (kind == transport::KindWSS) return normalizes(httpListenOptions<transport::WSSOptions>(pins, *host, limits));
  if (kind == transport::KindWSInnerTLS) {
    return normalizes(httpListenOptions<transport::WSInnerTLSOptions>(pins, *host, limits));
  }
  return normalizes(httpListenOptions<transport::SplitHTTPSOptions>(pins, *host, limits));
}

}  // namespace

// Picks an endpoint by exact name and returns a copy. With duplicate names the first one wins. An
// empty name is accepted only when exactly one endpoint exists, so adding a second endpoint makes
// the name mandatory instead of silently choosing one.
base::Result<config::Endpoint> SelectEndpoint(const config::Config& cfg, std::string_view name) {
  const auto& endpoints = cfg.Transport.Endpoints;
  if (endpoints.empty()) return base::Fail(base::Error("app: no transport endpoints are configured"));
  if (!name.empty()) {
    for (const auto& e : endpoints) {
      if (e.Name == name) return e;
    }
    return base::Fail(base::Errorf("app: configured endpoint {} was not found", base::Quote(name)));
  }
  if (endpoints.size() > 1) {
    return base::Fail(base::Error("app: --endpoint is required when multiple endpoints are configured"));
  }
  return endpoints.front();
}

// Maps an already normalized value to its kind and applies the capability switches. For most kinds
// a missing capability counts as enabled and only an explicit false refuses; for split_https and
// ws_inner_tls a missing key refuses too.
base::Result<Kind> resolveTransportValue(std::string_view value, const config::Config& cfg) {
  if (value.empty() || value == "auto") return base::Fail(ErrNestedAutomaticTransport);
  const auto* entry = std::find_if(std::begin(kTransportValues), std::end(kTransportValues),
                                   [&](const TransportValue& v) { return v.value == value; });
  if (entry == std::end(kTransportValues)) {
    return base::Fail(base::Errorf("app: unsupported transport {}", base::Quote(value)));
  }
  const auto& caps = cfg.Transport.EnabledCapabilities;
  const auto cap = caps.find(std::string(entry->capability));
  const bool present = cap != caps.end();
  // The two newer carriers are off unless the operator turns them on.
  if ((entry->kind == transport::KindSplitHTTPS || entry->kind == transport::KindWSInnerTLS) &&
      !(present && cap->second)) {
    return base::Fail(
        base::Errorf("app: transport capability {} must be explicitly enabled", base::Quote(entry->capability)));
  }
  // Reached by the two opt-in kinds only when their capability is true, so this refusal concerns
  // the kinds that are on by default.
  if (present && !cap->second) {
    return base::Fail(base::Errorf("app: transport capability {} is disabled", base::Quote(entry->capability)));
  }
  return entry->kind;
}

// Resolves exactly one transport: the given value if it is not blank, otherwise the configured
// primary. A primary of "auto" fails here with ErrNestedAutomaticTransport, since one kind cannot
// stand for a chain.
base::Result<Kind> ResolveTransport(std::string_view value, const config::Config& cfg) {
  std::string v = normalizedValue(value);
  if (v.empty()) v = base::ToLowerASCII(cfg.Transport.Primary);
  return resolveTransportValue(v, cfg);
}

// Builds the order in which kinds are to be used. A non-blank value pins the chain to that single
// kind, with no fallback. Otherwise the primary comes first, then the fallbacks in configured
// order, keeping at most one TCP kind. For example, primary "auto" with fallbacks "tls", "wss" and
// "quic" gives QUIC then TLS: "wss" is a second TCP kind and "quic" is a repeat.
base::Result<std::vector<Kind>> ResolveTransportChain(std::string_view value, const config::Config& cfg) {
  if (!base::TrimSpace(value).empty()) {
    auto kind = ResolveTransport(value, cfg);
    if (!kind) return base::Fail(kind.error());
    return std::vector<Kind>{*kind};
  }
  std::vector<std::string> candidates;
  std::string primary = normalizedValue(cfg.Transport.Primary);
  // The automatic choice starts with QUIC, so a configuration that disables the "quic" capability
  // must name another primary or the whole chain fails.
  if (primary.empty() || primary == "auto") primary = std::string(transport::KindQUIC);
  candidates.push_back(std::move(primary));
  candidates.insert(candidates.end(), cfg.Transport.Fallback.begin(), cfg.Transport.Fallback.end());

  std::vector<Kind> chain;
  bool haveTCP = false;
  for (const auto& candidate : candidates) {
    // Resolved before any skip: a bad entry fails the chain wherever it stands.
    auto kind = resolveTransportValue(normalizedValue(candidate), cfg);
    if (!kind) return base::Fail(base::WrapPrefix("app: automatic transport chain", kind.error()));
    if (std::find(chain.begin(), chain.end(), *kind) != chain.end()) continue;
    // The first TCP kind listed wins, so the order of the fallbacks decides which one is kept.
    if (tcpFamily(*kind) && haveTCP) continue;
    haveTCP = haveTCP || tcpFamily(*kind);
    chain.push_back(*kind);
  }
  if (chain.empty()) return base::Fail(base::Error("app: automatic transport chain has no enabled carrier"));
  return chain;
}

// Derives all mux limits from the configured streams, frame size and queue bytes. Each successful
// call creates its own receive allocator, so two results do not share one budget.
// CheckServeSettings calls this for the error alone and drops the result.
base::Result<mux::Config> MuxConfig(const config::Config& cfg) {
  const std::int64_t streams = cfg.Transport.MaxStreams;
  const std::int64_t frame = cfg.Transport.MaxFrameBytes;
  const std::int64_t queue = cfg.Transport.QueueBytes;
  const std::chrono::nanoseconds interval = cfg.Health.Interval;
  const std::int64_t threshold = cfg.Health.FailureThreshold;

  const base::Error invalid("app: invalid mux resource configuration");
  // These minimums also protect the arithmetic below: streams is a divisor, and so is the payload
  // derived from frame.
  if (streams < 1 || frame < 1024 || queue < 1048576) return base::Fail(invalid);
  const std::int64_t budget = std::min<std::int64_t>(queue, mux::kMaxReceiveBudget);
  auto allocator = mux::NewReceiveAllocator(budget);
  if (!allocator) return base::Fail(base::WrapPrefix("app: initialize process receive budget", allocator.error()));
  // Splits the budget evenly, so that all streams can fill their buffers at once without exceeding
  // it. With a budget of 1048576 bytes, 1024 streams get 1024 bytes each and pass, while 1025
  // streams get 1023 and are refused.
  const std::int64_t share = budget / streams;
  if (share < 1024) return base::Fail(base::Error("app: queue_bytes is too small for max_streams"));
  std::int64_t timeout = 0;
  // The heartbeat timeout covers the configured number of failed intervals, but at least two: 10
  // seconds with a threshold of 3 gives 30 seconds, and with a threshold of 1 gives 20. The
  // checked multiplication turns an overflow into an error instead of a wrapped timeout.
  if (__builtin_mul_overflow(interval.count(), std::max<std::int64_t>(2, threshold), &timeout)) {
    return base::Fail(invalid);
  }

  // The cap of 16 MiB also keeps every limit derived from the payload within 32 bits, which the
  // casts below rely on.
  const std::int64_t payload = std::min<std::int64_t>(frame, 16777216);
  mux::Config c = mux::DefaultConfig();
  c.MaxStreams = streams;
  // Counts how many full frames fit in the queue bytes, taken as at most 64 MiB. A queue of 8 MiB
  // with 256 KiB frames gives 32 slots; 1 MiB with 16 MiB frames divides to 0 and is raised to 1,
  // so there is always a slot.
  c.WriteQueue = std::clamp<std::int64_t>(std::min<std::int64_t>(queue, 67108864) / payload, 1, 128);
  c.StreamReceiveBuffer = std::min<std::int64_t>(share, 16777216);
  // Queue entries per stream shrink as streams grow: up to 16384 streams each get 64, 65536
  // streams get 16, and beyond 1048576 the floor of 1 applies.
  c.StreamReceiveQueue = std::clamp<std::int64_t>(1048576 / streams, 1, 64);
  c.ReceiveAllocator = std::move(*allocator);
  c.WriteTimeout = std::chrono::seconds(10);
  c.CloseTimeout = std::chrono::seconds(1);
  c.DisableHeartbeat = false;
  c.HeartbeatInterval = interval;
  c.HeartbeatTimeout = std::chrono::nanoseconds(timeout);

  // A data or datagram payload must fit in one stream's receive buffer as well as in a frame, so
  // the smaller of the two bounds both limits. Open and control payloads are bounded by the frame
  // alone.
  const std::int64_t data = std::min(payload, c.StreamReceiveBuffer);
  auto u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
  c.ProtocolLimits.MaxPayload = u32(payload);
  c.ProtocolLimits.MaxDataPayload = u32(std::min<std::int64_t>(data, 32768));
  c.ProtocolLimits.MaxDatagramPayload = u32(std::min<std::int64_t>(data, 65536));
  c.ProtocolLimits.MaxOpenPayload = u32(std::min<std::int64_t>(payload, 8192));
  c.ProtocolLimits.MaxControlPayload = u32(std::min<std::int64_t>(payload, 2048));
  return c;
}

// Joins the kinds with commas in chain order, without spaces; an empty chain gives an empty
// string.
std::string transportChainText(const std::vector<Kind>& chain) {
  std::string out;
  for (const auto& kind : chain) {
    if (!out.empty()) out += ',';
    out += kind;
  }
  return out;
}

// Sizes the listener queues from the session pool. The queue holds two full pools plus 4, and
// never less than 64; one address may hold a single pool plus 2. A pool of 4 gives 64 and 6, a
// pool of 40 gives 84 and 42. The TLS and QUIC listeners use the per-address number as their
// handshake limit.
HTTPListenerLimits httpListenerLimits(std::int64_t sessionPool) {
  const std::int64_t queue = std::max<std::int64_t>(64, 2 * sessionPool + 4);
  const std::int64_t perIP = std::min<std::int64_t>(queue, sessionPool + 2);
  return HTTPListenerLimits{static_cast<int>(queue), static_cast<int>(queue), static_cast<int>(perIP)};
}

// Reads and checks the certificate, key, CA and pin, and returns them as one bundle for a listener
// or dialer. All three paths are mandatory for either side. The order of the checks fixes which
// failure is reported when several apply.
base::Result<TLSMaterial> loadTLSConfig(const config::Endpoint& endpoint, const config::TLSConfig& tls) {
  if (tls.CertificateFile.empty() || tls.PrivateKeyFile.empty() || tls.CAFile.empty()) {
    return base::Fail(base::Error("app: TLS certificate, private key, and CA files are required"));
  }
  auto certificate = ReadRegularBounded(tls.CertificateFile, kMaxTLSMaterialBytes);
  if (!certificate) return base::Fail(base::WrapPrefix("app: TLS material is unavailable", certificate.error()));
  // This read only places an unreadable CA file ahead of any key error. Its bytes are dropped; the
  // CA text that is counted and handed on comes from the later read.
  if (auto ca = ReadRegularBounded(tls.CAFile, kMaxTLSMaterialBytes); !ca) {
    return base::Fail(base::WrapPrefix("app: TLS material is unavailable", ca.error()));
  }
  // The key goes through the private-file reader, unlike the certificate and the CA, so its file
  // has to meet that reader's own conditions.
  auto keyRead = ReadPrivateBounded(tls.PrivateKeyFile, kMaxTLSMaterialBytes);
  if (!keyRead) return base::Fail(base::WrapPrefix("app: TLS private key is unavailable or unsafe", keyRead.error()));
  transport::SecretText key(std::move(*keyRead));
  // Clears whatever the move left behind in the read buffer, so that the key text remains only in
  // the SecretText.
  base::Wipe(*keyRead);

  // Has to run before the certificate and key are moved into the result below, while both are
  // still held here.
  if (auto pair = transport::CheckKeyPairPEM(*certificate, key.View()); !pair) {
    return base::Fail(base::WrapPrefix("app: load TLS key pair", pair.error()));
  }
  auto pool = ReadRegularBounded(tls.CAFile, kMaxTLSMaterialBytes);
  if (!pool) return base::Fail(pool.error());
  // A readable CA file can still hold no certificate, for instance when it is empty, so the count
  // is checked separately from the read.
  if (transport::PoolCertificateCount(*pool) == 0) {
    return base::Fail(base::Error("app: TLS CA file contains no certificates"));
  }

  TLSMaterial m;
  // The transport takes exactly the bytes checked here, never the files again.
  m.TLS.CertificatePEM = std::move(*certificate);
  m.TLS.PrivateKeyPEM = std::move(key);
  m.TLS.CAPEM = std::move(*pool);
  m.TLS.ServerName = endpoint.ServerName;
  m.TLS.MinVersion = transport::kTLS13;
  auto pins = peerPins(tls);
  if (!pins) return base::Fail(pins.error());
  m.Pins = std::move(*pins);
  return m;
}

// Gives zero or one pin. An unset hash is a success with an empty list, while a malformed one is
// an error.
base::Result<std::vector<transport::PeerPin>> peerPins(const config::TLSConfig& tls) {
  std::vector<transport::PeerPin> pins;
  if (tls.PeerKeyHash.empty()) return pins;
  auto pin = transport::ParsePeerPin(tls.PeerKeyHash);
  if (!pin) return base::Fail(base::WrapPrefix("app: parse TLS peer pin", pin.error()));
  pins.push_back(*pin);
  return pins;
}

// Checks what serve would refuse, without opening a listener. Only the settings of the TLS files
// are looked at after the layout check, so a missing or mismatched file that passes here still
// fails later in loadTLSConfig.
base::Result<void> CheckServeSettings(std::string_view binaryRole, const config::Config& cfg) {
  // In the order serve meets them, so that both report the same first one.
  if (binaryRole == "edge") {
    if (auto layout = ValidatePairedTLSPaths(binaryRole, cfg); !layout) return layout;
  }
  if (cfg.Transport.Mode != "forward") {
    return base::Fail(base::Errorf("{} app: only transport.mode=forward is implemented", binaryRole));
  }
  // Serve needs at least one endpoint; which one may come from --endpoint.
  if (cfg.Transport.Endpoints.empty()) {
    // With no endpoints this call always fails; it is made to reuse its error text.
    if (auto endpoint = SelectEndpoint(cfg, ""); !endpoint) return base::Fail(endpoint.error());
  }
  // The empty value selects the configured chain, so a transport given at run time is not covered
  // by this check.
  auto chain = ResolveTransportChain("", cfg);
  if (!chain) return base::Fail(chain.error());
  if (auto mux = MuxConfig(cfg); !mux) return base::Fail(mux.error());
  // The hub refuses the rest when it opens its first listener, with the
  // listener's words; the edge fails each dial with the dialer's.
  auto carrierRefused = [&](Kind kind, base::Error err) -> base::Result<void> {
    if (binaryRole == "hub") {
      return base::Fail(base::Wrapf(err, "hub app: activate {} carrier listener: {}", kind, err));
    }
    return base::Fail(std::move(err));
  };
  const config::TLSConfig& tls = cfg.Transport.TLS;
  if (tls.CertificateFile.empty() || tls.PrivateKeyFile.empty() || tls.CAFile.empty()) {
    // Missing TLS files and bad pins affect every kind alike, so they are reported against the
    // first in the chain.
    return carrierRefused(chain->front(), base::Error("app: TLS certificate, private key, and CA files are required"));
  }
  auto pins = peerPins(tls);
  if (!pins) return carrierRefused(chain->front(), pins.error());
  // Every endpoint is checked against every kind, since the one to be served is not known here.
  // One bad endpoint therefore fails the whole check, even if another would have been chosen.
  for (const auto& endpoint : cfg.Transport.Endpoints) {
    for (Kind kind : *chain) {
      if (auto settings = checkCarrierSettings(cfg, endpoint, kind, *pins); !settings) {
        return carrierRefused(kind, settings.error());
      }
    }
  }
  return {};
}

// The host used by the HTTP-based kinds: ServerName if set, otherwise the host part of the
// address. An address such as ":443" has no host and is refused unless ServerName is given.
base::Result<std::string> endpointHost(const config::Endpoint& endpoint) {
  if (!endpoint.ServerName.empty()) return endpoint.ServerName;
  auto hostPort = transport::splitHostPort(endpoint.Address);
  // One text for all three HTTP-based kinds.
  if (!hostPort || hostPort->first.empty()) return base::Fail(base::Error("app: WSS endpoint requires a fixed host"));
  return std::move(hostPort->first);
}

// Opens a listener for one kind. TLS material is loaded first, so a file problem is reported even
// before an unknown kind. The executor source is moved into the one branch that matches and must
// not be used after that.
base::Result<std::unique_ptr<transport::Listener>> ProductionCarrierFactory::Listen(transport::ExecutorSource executors,
                                                                                   const base::Context& ctx,
                                                                                   const config::Config& cfg,
                                                                                   const config::Endpoint& endpoint,
                                                                                   Kind kind) {
  auto material = loadTLSConfig(endpoint, cfg.Transport.TLS);
  if (!material) return base::Fail(material.error());
  if (kind == transport::KindTLS) {
    transport::TLSOptions options;
    options.PeerPins = material->Pins;
    // The edge dials every carrier of its pool at once, from one address.
    options.MaxHandshakesPerIP = httpListenerLimits(cfg.Transport.SessionPool).MaxConnectionsPerIP;
    auto listener = transport::ListenTLS(std::move(executors), ctx, endpoint.Address, material->TLS, std::move(options));
    if (!listener) return base::Fail(listener.error());
    return std::unique_ptr<transport::Listener>(std::move(*listener));
  }
  // The host is settled before any HTTP-based listener opens, so an endpoint without one fails
  // before its address is bound.
  if (httpBased(kind)) {
    auto host = endpointHost(endpoint);
    if (!host) return base::Fail(host.error());
    const HTTPListenerLimits limits = httpListenerLimits(cfg.Transport.SessionPool);
    if (kind == transport::KindWSS) {
      return asListener(transport::ListenWSS(std::move(executors), ctx, endpoint.Address, material->TLS,
                                             httpListenOptions<transport::WSSOptions>(material->Pins, *host, limits)));
    }
    if (kind == transport::KindWSInnerTLS) {
      auto options = httpListenOptions<transport::WSInnerTLSOptions>(material->Pins, *host, limits);
      return asListener(transport::ListenWSInnerTLS(std::move(executors), ctx, endpoint.Address, material->TLS,
                                                    std::move(options)));
    }
    if (kind == transport::KindSplitHTTPS) {
      auto options = httpListenOptions<transport::SplitHTTPSOptions>(material->Pins, *host, limits);
      return asListener(transport::ListenSplitHTTPS(std::move(executors), ctx, endpoint.Address, material->TLS,
                                                    std::move(options)));
    }
    return base::Fail(notBuilt(kind));
  }
  if (kind == transport::KindQUIC) {
    transport::QUICConfig settings;
    // The edge dials every carrier of its pool at once, from one address.
    settings.MaxHandshakesPerIP = httpListenerLimits(cfg.Transport.SessionPool).MaxConnectionsPerIP;
    auto listener =
        transport::ListenQUIC(std::move(executors), ctx, endpoint.Address, material->TLS, material->Pins, &settings);
    if (!listener) return base::Fail(listener.error());
    return std::unique_ptr<transport::Listener>(std::move(*listener));
  }
  return base::Fail(base::Errorf("app: unsupported listener transport {}", base::Quote(kind)));
}

// Connects one carrier of the given kind. The arguments are taken by value because the coroutine
// suspends while dialing: its frame then owns them, and the caller's objects may go away
// meanwhile. The dialer is a local for the same reason and lives until the awaited dial ends.
asio::awaitable<base::Result<std::unique_ptr<transport::Carrier>>> ProductionCarrierFactory::Dial(
    base::Context ctx, config::Config cfg, config::Endpoint endpoint, std::string kind) {
  auto material = loadTLSConfig(endpoint, cfg.Transport.TLS);
  if (!material) co_return base::Fail(material.error());
  if (kind == transport::KindTLS) {
    transport::TLSOptions options;
    options.PeerPins = material->Pins;
    auto dialer = transport::NewTLSDialer(material->TLS, std::move(options));
    // The dialer holds the key from here on.
    material->TLS.PrivateKeyPEM.Clear();
    // Checked after the key is cleared, so the local copy is gone on failure too, and on success
    // it does not stay in the frame during the dial. The other branches keep the same order.
    if (!dialer) co_return base::Fail(dialer.error());
    auto dial = dialer->Dial(ctx, endpoint.Address);
    auto carrier = co_await std::move(dial);
    co_return carrier;
  }
  if (httpBased(kind)) {
    auto host = endpointHost(endpoint);
    if (!host) co_return base::Fail(host.error());
    if (kind == transport::KindWSS) {
      transport::WSSOptions options;
      options.PeerPins = material->Pins;
      // Only the pins and host are set; the queue and per-address limits that Listen fills in are
      // left at their defaults when dialing.
      options.Host = *host;
      auto dialer = transport::NewWSSDialer(material->TLS, std::move(options));
      material->TLS.PrivateKeyPEM.Clear();
      if (!dialer) co_return base::Fail(dialer.error());
      co_return co_await dialer->Dial(ctx, "wss://" + endpoint.Address + "/korvane/v1");
    }
    if (kind == transport::KindWSInnerTLS) {
      transport::WSInnerTLSOptions options;
      options.PeerPins = material->Pins;
      options.Host = *host;
      auto dialer = transport::NewWSInnerTLSDialer(material->TLS, std::move(options));
      material->TLS.PrivateKeyPEM.Clear();
      if (!dialer) co_return base::Fail(dialer.error());
      // The URL scheme is plain ws, unlike wss and https in the sibling branches; the TLS material
      // goes to the dialer all the same.
      co_return co_await dialer->Dial(ctx, "ws://" + endpoint.Address + std::string(transport::kWSInnerPath));
    }
    if (kind == transport::KindSplitHTTPS) {
      transport::SplitHTTPSOptions options;
      options.PeerPins = material->Pins;
      options.Host = *host;
      auto dialer = transport::NewSplitHTTPSDialer(material->TLS, std::move(options));
      material->TLS.PrivateKeyPEM.Clear();
      if (!dialer) co_return base::Fail(dialer.error());
      co_return co_await dialer->Dial(ctx, "https://" + endpoint.Address + std::string(transport::kSplitHTTPSPath));
    }
    co_return base::Fail(notBuilt(kind));
  }
  if (kind == transport::KindQUIC) {
    auto dialer = transport::NewQUICDialer(material->TLS, material->Pins, nullptr);
    material->TLS.PrivateKeyPEM.Clear();
    if (!dialer) co_return base::Fail(dialer.error());
    auto dial = dialer->Dial(ctx, endpoint.Address);
    auto carrier = co_await std::move(dial);
    co_return carrier;
  }
  co_return base::Fail(base::Errorf("app: unsupported dial transport {}", base::Quote(kind)));
}

}  // namespace korvane::app::common
