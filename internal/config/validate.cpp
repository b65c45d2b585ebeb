// The configuration check: every rule that does not hold adds one problem
// text, in a fixed order, so an operator sees every problem of a file at once.
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/port_range.hpp"
#include "internal/base/text.hpp"
#include "internal/config/address.hpp"
#include "internal/config/config.hpp"

namespace korvane::config {
namespace {

using Problems = std::vector<std::string>;

// Only the ASCII ranges are compared, so the result does not depend on the locale, and a byte of a
// multi-byte UTF-8 character is refused.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,62}$
bool validName(std::string_view s) {
  // The empty test must come first because s[0] is read in the same condition. The first character
  // has a tighter rule than the rest, so ".", ".." and "-node" are refused while "node-1" passes.
  // The limit of 63 is the first character plus the 62 that may follow.
  if (s.empty() || s.size() > 63 || !isAlnum(s[0])) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// ^[a-zA-Z0-9](?:[a-zA-Z0-9.-]{0,251}[a-zA-Z0-9])?$
bool validHost(std::string_view s) {
  // A one-character host passes, because front and back are then the same character. The limit of
  // 253 is 1 + 251 + 1 from the pattern. A colon is not in the accepted set, so an IPv6 literal
  // fails here and the endpoint check has to try it as an address.
  if (s.empty() || s.size() > 253 || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// The leading slash is the whole test: the file system is not consulted and the rest of the path
// is not looked at.
bool isAbsoluteProductionPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

// Parses a signed decimal integer as a strict integer parser would.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign with no digit after it is not a number.
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0)) return std::nullopt;
  }
  // The magnitude of the smallest int64 does not fit in an int64, so the value is negated in two
  // steps: for 9223372036854775808, v - 1 fits, its negation is -9223372036854775807, and the last
  // -1 reaches the minimum. Zero is split off because v - 1 would wrap round for it.
  if (neg) return v == 0 ? 0 : -static_cast<std::int64_t>(v - 1) - 1;
  return static_cast<std::int64_t>(v);
}

// A number that prints back as the same text.
bool canonicalDecimal(std::string_view s, std::int64_t& out) {
  auto v = parseInt(s);
  // The round trip refuses spellings that parse but are not the plain form: "+80" and "080" both
  // print back as "80", and "-0" prints back as "0". The output is left as it was on failure.
  if (!v || std::to_string(*v) != s) return false;
  out = *v;
  return true;
}

// Accepts "start-end" with both ends included, so "8000-8100" passes and "443-443" names one port.
// A lone "443" has no dash and is refused.
bool validPortRange(std::string_view text) {
  auto dash = text.find('-');
  // With exactly one dash allowed, neither half can carry a minus sign. For "-5" the first half is
  // empty and fails the number check below.
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return false;
  std::int64_t start = 0, end = 0;
  if (!canonicalDecimal(text.substr(0, dash), start) || !canonicalDecimal(text.substr(dash + 1), end)) return false;
  // Testing only the low end of start and the high end of end is enough, as start <= end bounds
  // the other two.
  return start >= 1 && end <= 65535 && start <= end;
}

// Gives equal port numbers one spelling, so that they land on the same key in the bindings map.
// Text that does not parse is returned as it is.
std::string normalizedPort(std::string_view port) {
  auto v = parseInt(port);
  return v ? std::to_string(*v) : std::string(port);
}

// The classes separate hosts by what they overlap with: Any covers both address families,
// IPv4Wildcard covers IPv4 addresses, and the other three stand for one host, compared by its text
// key.
enum class HostClass { Any, IPv4Wildcard, IPv4, IPv6, Name };

std::pair<std::string, HostClass> normalizedListenHost(std::string_view host) {
  if (host.empty()) return {"", HostClass::Any};
  auto addr = ParseIP(host);
  if (!addr) return {base::ToLowerASCII(host), HostClass::Name};
  if (!addr->v4 && !addr->Is4In6()) {
    // An unspecified IPv6 address with a zone is not treated as a wildcard; it falls through and
    // is compared by its full text.
    if (addr->IsUnspecified() && addr->zone.empty()) return {"", HostClass::Any};
    return {addr->String(), HostClass::IPv6};
  }
  IPAddress v4 = addr->Unmap();
  if (v4.IsUnspecified()) return {"", HostClass::IPv4Wildcard};
  return {v4.String(), HostClass::IPv4};
}

// Who listens on one (network, port): used to find two explicit maps that
// would bind the same socket.
struct ListenerBindings {
  // The wildcard flags are kept apart from the exact hosts because a wildcard collides by class
  // and not by key.
  bool any = false;
  bool ipv4Wildcard = false;
  std::map<std::string, HostClass> exact;

  // Records the host; true when it collides with what is recorded already.
  bool add(std::string_view host) {
    // The host is recorded even when it collides, so a later map is still compared with every host
    // seen before it. The answer therefore depends on order only in which map gets reported: the
    // later one of a clashing pair.
    auto [key, cls] = normalizedListenHost(host);
    bool collides = false;
    switch (cls) {
      case HostClass::Any:
        // Any overlaps with everything, so one earlier listener of whatever class is enough.
        collides = any || ipv4Wildcard || !exact.empty();
        any = true;
        break;
      case HostClass::IPv4Wildcard:
        collides = any || ipv4Wildcard;
        for (const auto& [k, c] : exact) collides = collides || c != HostClass::IPv6;
        ipv4Wildcard = true;
        break;
      case HostClass::IPv4:
      case HostClass::Name:
        collides = exact.contains(key) || any || ipv4Wildcard;
        exact.emplace(key, cls);
        break;
      case HostClass::IPv6:
        // The IPv4 wildcard is deliberately absent from this test, mirroring the IPv4Wildcard
        // case, so the result is the same whichever of the two is added first.
        collides = exact.contains(key) || any;
        exact.emplace(key, cls);
        break;
    }
    return collides;
  }
};

// The rules are independent of each other, and a failed one does not end the function. Later
// checks in Check therefore cannot assume that these ranges hold.
void validateTransport(Problems& p, const TransportConfig& t) {
  if (t.Mode != "forward" && t.Mode != "l3") p.push_back("transport.mode must be forward or l3");
  if (t.Profile != "smart_secure" && t.Profile != "legacy_fast" && t.Profile != "manual") {
    p.push_back("transport.profile is invalid");
  }
  // The floor is tied to this one profile; the other profiles put no demand on it here.
  if (t.Profile == "smart_secure" && t.SecurityFloor != "encrypted") {
    p.push_back("smart_secure requires encrypted security_floor");
  }
  if (t.SessionPool < 1 || t.SessionPool > 64) p.push_back("transport.session_pool must be 1..64");
  if (t.MaxStreams < 1 || t.MaxStreams > 65535) p.push_back("transport.max_streams must be 1..65535");
  if (t.MaxFrameBytes < 1024 || t.MaxFrameBytes > 16777216) p.push_back("transport.max_frame_bytes must be 1KiB..16MiB");
  if (t.QueueBytes < 1048576 || t.QueueBytes > 4294967296LL) p.push_back("transport.queue_bytes must be 1MiB..4GiB");
  if (t.TLS.MinVersion != "1.3") p.push_back("TLS minimum version must be 1.3");
  for (std::size_t i = 0; i < t.Endpoints.size(); ++i) {
    const auto& e = t.Endpoints[i];
    if (!validName(e.Name)) p.push_back(fmt::format("transport.endpoints[{}].name is invalid", i));
    auto hp = SplitHostPort(e.Address);
    bool addressOK = hp && !hp->host.empty() && IsCanonicalPort(hp->port);
    // An IPv4 literal already passes validHost, being digits and dots. The address parse is there
    // for IPv6: "[fe80::1]:443" gives a host with colons, which passes as an address, while the
    // same host with a zone such as "%eth0" is refused.
    if (addressOK && !validHost(hp->host)) {
      auto ip = ParseIP(hp->host);
      addressOK = ip && ip->zone.empty();
    }
    if (!addressOK) p.push_back(fmt::format("transport.endpoints[{}].address must be host:port", i));
    if (e.Weight < 0 || e.Weight > 1000) p.push_back(fmt::format("transport.endpoints[{}].weight must be 0..1000", i));
  }
  // Equal initial and maximum values are allowed and mean a backoff that has no room to grow.
  if (t.Reconnect.InitialBackoff.count() <= 0 || t.Reconnect.MaxBackoff < t.Reconnect.InitialBackoff) {
    p.push_back("reconnect backoff values are invalid");
  }
  if (t.Reconnect.JitterPercent < 0 || t.Reconnect.JitterPercent > 100) {
    p.push_back("reconnect jitter_percent must be 0..100");
  }
}

// Port 0 is bad as well as a repeat. The TCP and UDP lists are passed in separately, so the same
// port may stand in both.
bool badProtectedList(const std::vector<std::uint16_t>& ports) {
  std::set<std::uint16_t> seen;
  for (auto port : ports) {
    if (port == 0 || !seen.insert(port).second) return true;
  }
  return false;
}

void validateForwarding(Problems& p, const ForwardingConfig& f) {
  const bool knownMode = f.Mode == "explicit" || f.Mode == "range" || f.Mode == "full_port" || f.Mode == "disabled";
  if (!knownMode) p.push_back("forwarding.mode is invalid");

  // Parsed once before the loop, because the target of each map is tested against these prefixes.
  PrefixList allow = ParsePrefixes(f.AllowedTargetCIDRs);
  p.insert(p.end(), allow.problems.begin(), allow.problems.end());

  // Keyed by network and port, so TCP 53 and UDP 53 are separate sockets and do not clash.
  std::map<std::pair<std::string, std::string>, ListenerBindings> bindings;
  std::set<std::string> names;
  for (std::size_t i = 0; i < f.Maps.size(); ++i) {
    const auto& m = f.Maps[i];
    if (!validName(m.Name)) p.push_back(fmt::format("forwarding.maps[{}].name is invalid", i));
    // The first use of a name is accepted and each repeat adds a problem: three maps with one name
    // give two texts.
    if (!names.insert(m.Name).second) p.push_back("forward map names must be unique");
    const bool knownNetwork = m.Network == "tcp" || m.Network == "udp";
    if (!knownNetwork) p.push_back(fmt::format("forwarding.maps[{}].network must be tcp or udp", i));
    // Port 0 would bind whatever port the kernel picks; a map listens on the port it names.
    auto hp = SplitHostPort(m.Listen);
    if (!hp || !IsCanonicalPort(hp->port)) {
      p.push_back(fmt::format("forwarding.maps[{}].listen must be host:port", i));
    } else if (f.Mode == "explicit" && knownNetwork) {
      // The index operator creates an empty record for a new network and port, and the first host
      // added to it cannot collide. An unknown network never gets here, having been reported
      // above.
      if (bindings[{m.Network, normalizedPort(hp->port)}].add(hp->host)) {
        p.push_back(fmt::format("forwarding.maps[{}].listen collides with another {} listener", i, m.Network));
      }
    }
    if (m.TargetPort == 0) p.push_back(fmt::format("forwarding.maps[{}].target_port must be non-zero", i));
    if (!m.ProxyProto.empty()) {
      p.push_back(fmt::format("forwarding.maps[{}].proxy_protocol is unsupported and must be empty", i));
    }
    if (!TargetHostAllowed(m.TargetHost, allow.prefixes)) {
      p.push_back(fmt::format("forwarding.maps[{}] target is not loopback or allowlisted", i));
    }
  }

  // The syntax of the ranges is checked in each mode, even where the mode does not expand them.
  for (const auto* ranges : {&f.TCPRanges, &f.UDPRanges}) {
    for (const auto& r : *ranges) {
      if (!validPortRange(r)) p.push_back("invalid forwarding port range: " + r);
    }
  }
  if (badProtectedList(f.ProtectedTCPPorts) || badProtectedList(f.ProtectedUDPPorts)) {
    p.push_back("protected port lists must not contain duplicates");
  }

  if (f.Mode == "range") {
    if (!f.Maps.empty()) p.push_back("forwarding.mode=range cannot contain explicit maps");
    // The two expansions run independently, so an error in the TCP ranges does not hide one in the
    // UDP ranges.
    auto tcp = base::ExpandRanges(f.TCPRanges, f.ProtectedTCPPorts, f.FullPortTCPProxy);
    if (!tcp) p.push_back("invalid TCP range forwarding: " + tcp.error().Message());
    auto udp = base::ExpandRanges(f.UDPRanges, f.ProtectedUDPPorts, f.FullPortUDPProxy);
    if (!udp) p.push_back("invalid UDP range forwarding: " + udp.error().Message());
    // Emptiness is judged only when both expansions succeeded; a failed one has already added its
    // own problem.
    if (tcp && udp && tcp->empty() && udp->empty()) {
      p.push_back("forwarding.mode=range requires at least one TCP or UDP range");
    }
  }
  if (f.Mode == "full_port") {
    if (f.FullPortTCPProxy == 0 || f.FullPortUDPProxy == 0 || f.FullPortTCPProxy == f.FullPortUDPProxy) {
      p.push_back("full-port proxy ports must be distinct and non-zero");
    }
    // An empty target host is accepted in this mode. In each other mode the field has to be empty,
    // so a leftover value is reported there.
    if (!f.FullPortTargetHost.empty() && f.FullPortTargetHost != "127.0.0.1" && f.FullPortTargetHost != "::1") {
      p.push_back("full-port target host must be 127.0.0.1 or ::1");
    }
  } else if (!f.FullPortTargetHost.empty()) {
    p.push_back("full_port_target_host is valid only in full_port mode");
  }
}

void validateNetwork(Problems& p, const NetworkConfig& n, std::string_view transportMode) {
  // Zero is exempt from the range and stands for no override.
  if (n.MTUOverride != 0 && (n.MTUOverride < 576 || n.MTUOverride > 9000)) {
    p.push_back("network.mtu_override must be 576..9000 or zero");
  }
  if (n.MSSClamp != "auto" && n.MSSClamp != "on" && n.MSSClamp != "off") {
    p.push_back("network.mss_clamp must be auto, on, or off");
  }
  PrefixList routed = ParsePrefixes(n.RoutedSubnets);
  p.insert(p.end(), routed.problems.begin(), routed.problems.end());
  // This rule spans two sections, which is why the transport mode is passed in.
  if (!n.RoutedSubnets.empty() && transportMode != "l3") p.push_back("routed_subnets require transport.mode=l3");
}

// Tells whether the datagram size rule in Check applies. Full-port mode counts on its own, without
// a UDP range or map; UDP ranges and maps count whatever the mode is.
bool usesUDP(const ForwardingConfig& f) {
  if (f.Mode == "full_port" || !f.UDPRanges.empty()) return true;
  for (const auto& m : f.Maps) {
    if (m.Network == "udp") return true;
  }
  return false;
}

}  // namespace

// Returns nothing when each rule holds, otherwise the collected texts in the order the checks ran.
std::optional<ValidationError> Config::Check() const {
  using namespace std::chrono_literals;
  Problems p;
  if (SchemaVersion != 1) p.push_back("schema_version must be 1");
  if (Node.Role != "iran" && Node.Role != "kharej") p.push_back("node.role must be iran or kharej");
  if (!validName(Node.Name)) p.push_back("node.name is invalid");
  // The list holds pointers so that the paths are not copied, and pairs each with the key shown to
  // the operator.
  for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"node.state_dir", &Node.StateDir},
                            {"node.credentials_dir", &Node.CredentialsDir},
                            {"node.node_key_file", &Node.NodeKeyFile}}) {
    if (!isAbsoluteProductionPath(*value)) p.push_back(fmt::format("{} must be an absolute path", key));
  }
  validateTransport(p, Transport);
  validateForwarding(p, Forwarding);

  // A UDP datagram travels as one frame and waits in the per-stream share of
  // the receive budget, which the multiplexer caps at kMaxReceiveBudgetBytes.
  if (usesUDP(Forwarding)) {
    const auto& t = Transport;
    // The budget is split evenly among the streams. With 67108864 bytes, 1024 streams get 65536
    // each, which passes, while 1025 streams get 65472, which fails. The stream count is tested
    // again before the division, because validateTransport only records a zero and goes on.
    const std::int64_t budget = std::min(t.QueueBytes, kMaxReceiveBudgetBytes);
    if (t.MaxFrameBytes < 65535 || t.MaxStreams <= 0 || budget / t.MaxStreams < 65535) {
      p.push_back("UDP forwarding requires max_frame_bytes and the per-stream queue budget to preserve a 65535-byte datagram");
    }
  }

  if (Health.Interval < 1s || Health.Interval > 60s) p.push_back("health.interval must be 1s..1m");
  if (Health.FailureThreshold <= 0 || Health.RecoveryThreshold <= 0) {
    p.push_back("health thresholds must be positive");
  }
  // The heartbeat timeout is interval times max(2, failure_threshold): it must
  // be a representable span.
  if (Health.Interval.count() > 0 && Health.FailureThreshold > 0 &&
      Health.FailureThreshold > std::numeric_limits<std::int64_t>::max() / Health.Interval.count()) {
    // The maximum is divided by the interval because the product itself could overflow. The tests
    // for positive values keep the division off zero; values that fail them have already been
    // reported above.
    p.push_back("health.failure_threshold times health.interval exceeds the longest heartbeat timeout");
  }
  if (Health.ProbeRounds < 1 || Health.ProbeRounds > 20) p.push_back("health.probe_rounds must be 1..20");
  if (Health.MaxProbeBytes < 1024 || Health.MaxProbeBytes > 16777216) {
    p.push_back("health.max_probe_bytes must be 1KiB..16MiB");
  }
  validateNetwork(p, Network, Transport.Mode);
  if (Optimizer.AutomaticReboot || Optimizer.ReplaceKernel) {
    p.push_back("automatic reboot and kernel replacement are forbidden");
  }
  if (!Observability.PrometheusListen.empty()) {
    auto hp = SplitHostPort(Observability.PrometheusListen);
    auto ip = hp ? ParseIP(hp->host) : std::nullopt;
    // The host has to parse as an address, so a name is refused even if it would resolve to
    // loopback. A listen text that does not split ends here too, as an empty address. Leaving the
    // setting empty skips the check.
    if (!ip || !ip->IsLoopback()) p.push_back("Prometheus endpoint must bind to a loopback IP");
  }
  if (p.empty()) return std::nullopt;
  return ValidationError{std::move(p)};
}

}  // namespace korvane::config
