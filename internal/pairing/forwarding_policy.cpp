/*
 * Brings a forwarding policy to one canonical form and reads, writes, hashes and compares policies
 * around it. NormalizeForwardingPolicy chooses a routine by mode, and that routine builds a fresh
 * result from the fields its mode uses, so fields of other modes drop out.
 * ValidateForwardingPolicy demands that normalizing changes nothing; the hash and the feature list
 * pass through it first, while EqualForwardingPolicies takes non-canonical input and compares the
 * normal forms. ReadJSON settles only shape and types, so a decoded policy must still be
 * normalized or validated before its values are relied on.
 */
#include "internal/pairing/forwarding_policy.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/crypto.hpp"
#include "internal/base/port_range.hpp"
#include "internal/pairing/server_name.hpp"

namespace korvane::pairing {

namespace {

base::Error policyError(std::string_view text) { return base::Error(fmt::format("pairing: {}", text)); }

// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$
bool validMapID(std::string_view id) {
  // The ranges are spelled out so that the answer does not depend on the locale and bytes outside
  // ASCII are simply refused.
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test must stay first: id[0] here and begin() + 1 below both need at least one
  // character.
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Takes the exact text "localhost" or an IP literal and no other host name, so a policy target
// never needs a name lookup beyond localhost.
base::Result<std::string> canonicalPolicyTarget(const std::string& host) {
  if (host == "localhost") return host;
  auto ip = ParseIPLiteral(host);
  if (!ip) return base::Fail(policyError("forwarding policy target must be localhost or an exact IP address"));
  if (ip->IsUnspecified() || ip->IsMulticast() || ip->IsLinkLocalUnicast() || ip->IsLinkLocalMulticast()) {
    return base::Fail(policyError("forwarding policy target address class is unsafe"));
  }
  return host;  // kept as written
}

// Sorts a copy and refuses port 0 and repeats. An absent list and an empty one both come back
// absent, so they cannot produce two forms of one policy. For example, {443, 22} becomes {22,
// 443}, and {22, 22} fails.
base::Result<std::optional<std::vector<std::uint16_t>>> canonicalProtectedPorts(
    const std::optional<std::vector<std::uint16_t>>& ports) {
  if (!ports || ports->empty()) return std::optional<std::vector<std::uint16_t>>();
  std::vector<std::uint16_t> out = *ports;
  std::sort(out.begin(), out.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Equal ports are neighbours after the sort, so comparing with the previous entry finds every
    // repeat.
    if (out[i] == 0 || (i > 0 && out[i] == out[i - 1])) {
      return base::Fail(policyError("forwarding policy protected ports are invalid"));
    }
  }
  return std::optional<std::vector<std::uint16_t>>(std::move(out));
}

// Shorter start texts first, then the start text's bytes, then the whole
// text: for canonical decimal ports, ascending order of the first port.
std::optional<std::vector<std::string>> sortPolicyRanges(const std::optional<std::vector<std::string>>& ranges) {
  // Empty and absent lists become the same value here too, as for the protected ports.
  if (!ranges || ranges->empty()) return std::nullopt;
  std::vector<std::string> out = *ranges;
  // Without a dash, find gives npos and substr returns the whole text, so "443" is its own start.
  auto start = [](const std::string& r) { return std::string_view(r).substr(0, r.find('-')); };
  // By this rule "1000-2000", "443" and "80-90" sort as "80-90", "443", "1000-2000"; plain text
  // order would leave them as they stand. Nothing is parsed or dropped here, so malformed or
  // repeated texts go on to ExpandRanges in normalizeRange.
  std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    auto sa = start(a), sb = start(b);
    if (sa.size() != sb.size()) return sa.size() < sb.size();
    if (sa != sb) return sa < sb;
    // Ranges with one start fall back to the whole text, "80" before "80-90", so the input order
    // cannot show in the result.
    return a < b;
  });
  return out;
}

// Having no maps is allowed in this mode, unlike range mode, where an empty policy fails; the
// result then leaves Maps unset.
base::Result<ForwardingPolicy> normalizeExplicit(const ForwardingPolicy& in) {
  const std::vector<ForwardingPolicyMap> none;
  const auto& maps = in.Maps ? *in.Maps : none;
  // The cap comes before the reserve and the loop, so an oversized list costs no work.
  if (maps.size() > kMaxPolicyMaps) return base::Fail(policyError("forwarding policy contains too many explicit maps"));
  std::vector<ForwardingPolicyMap> out;
  out.reserve(maps.size());
  std::set<std::string, std::less<>> seen;
  for (const auto& m : maps) {
    // Port 0 also stands for a target_port missing from the JSON, since readMap fills in 0 for it.
    if (!validMapID(m.MapID) || (m.Network != "tcp" && m.Network != "udp") || m.TargetPort == 0) {
      return base::Fail(policyError("explicit forwarding policy map is invalid"));
    }
    if (!seen.insert(m.MapID).second) {
      return base::Fail(policyError("explicit forwarding policy map IDs are not unique"));
    }
    auto target = canonicalPolicyTarget(m.TargetHost);
    if (!target) return base::Fail(target.error());
    out.push_back(ForwardingPolicyMap{m.MapID, m.Network, std::move(*target), m.TargetPort});
  }
  // std::sort does not keep the order of equal elements, but the IDs are known to be unique by
  // now, so the result is the same for any input order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.MapID < b.MapID; });
  ForwardingPolicy result;
  result.Mode = std::string(kPolicyModeExplicit);
  if (!out.empty()) result.Maps = std::move(out);
  return result;
}

// Puts the lists in canonical form first and then expands them as a check. Maps and the full-port
// target host are not copied, so they vanish from the result.
base::Result<ForwardingPolicy> normalizeRange(const ForwardingPolicy& in) {
  ForwardingPolicy result;
  result.Mode = std::string(kPolicyModeRange);
  result.TCPRanges = sortPolicyRanges(in.TCPRanges);
  result.UDPRanges = sortPolicyRanges(in.UDPRanges);
  auto tcpProtected = canonicalProtectedPorts(in.ProtectedTCPPorts);
  if (!tcpProtected) return base::Fail(tcpProtected.error());
  auto udpProtected = canonicalProtectedPorts(in.ProtectedUDPPorts);
  if (!udpProtected) return base::Fail(udpProtected.error());
  result.ProtectedTCPPorts = std::move(*tcpProtected);
  result.ProtectedUDPPorts = std::move(*udpProtected);
  result.FullPortTCPProxy = in.FullPortTCPProxy;
  result.FullPortUDPProxy = in.FullPortUDPProxy;

  const std::vector<std::string> noRanges;
  const std::vector<std::uint16_t> noPorts;
  // The expanded ports serve only to check the policy; the result keeps the range texts as they
  // were written.
  auto tcp = base::ExpandRanges(result.TCPRanges.value_or(noRanges), result.ProtectedTCPPorts.value_or(noPorts),
                                     result.FullPortTCPProxy);
  if (!tcp) return base::Fail(policyError("TCP range forwarding policy is invalid"));
  auto udp = base::ExpandRanges(result.UDPRanges.value_or(noRanges), result.ProtectedUDPPorts.value_or(noPorts),
                                     result.FullPortUDPProxy);
  if (!udp) return base::Fail(policyError("UDP range forwarding policy is invalid"));
  // One protocol with ports is enough; only a policy that yields none for both is refused.
  if (tcp->empty() && udp->empty()) return base::Fail(policyError("range forwarding policy is empty"));
  return result;
}

// Both proxy ports must be set and must differ, even though one is for TCP and the other for UDP:
// 7000 with 7000 fails. Ranges and maps are dropped.
base::Result<ForwardingPolicy> normalizeFullPort(const ForwardingPolicy& in) {
  if (in.FullPortTCPProxy == 0 || in.FullPortUDPProxy == 0 || in.FullPortTCPProxy == in.FullPortUDPProxy) {
    return base::Fail(policyError("full-port forwarding policy proxy ports are invalid"));
  }
  ForwardingPolicy result;
  result.Mode = std::string(kPolicyModeFullPort);
  auto tcpProtected = canonicalProtectedPorts(in.ProtectedTCPPorts);
  if (!tcpProtected) return base::Fail(tcpProtected.error());
  auto udpProtected = canonicalProtectedPorts(in.ProtectedUDPPorts);
  if (!udpProtected) return base::Fail(udpProtected.error());
  result.ProtectedTCPPorts = std::move(*tcpProtected);
  result.ProtectedUDPPorts = std::move(*udpProtected);
  result.FullPortTCPProxy = in.FullPortTCPProxy;
  result.FullPortUDPProxy = in.FullPortUDPProxy;
  // The default is filled in here, so a policy without a host normalizes well but does not pass
  // ValidateForwardingPolicy until it names the host itself.
  result.FullPortTargetHost = in.FullPortTargetHost.empty() ? "127.0.0.1" : in.FullPortTargetHost;
  if (result.FullPortTargetHost != "127.0.0.1" && result.FullPortTargetHost != "::1") {
    return base::Fail(policyError("full-port target must be an exact loopback address"));
  }
  return result;
}

// JSON reading helpers for the strict decoder.
base::Error typeError(std::string_view kind, std::string_view key, std::string_view type) {
  // For a bad array element the key is that of the array, so the message does not tell which
  // element failed.
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", kind, key, type);
}

// Has three outcomes: an error for a value of another kind, nothing for a missing key or a JSON
// null, and the array itself, which may be empty.
base::Result<std::optional<nlohmann::ordered_json>> takeArray(base::StrictObject& obj, std::string_view key) {
  auto raw = obj.TakeRaw(key);
  if (!raw) return base::Fail(raw.error());
  if (!*raw || (*raw)->is_null()) return std::optional<nlohmann::ordered_json>();
  if (!(*raw)->is_array()) return base::Fail(typeError(base::JsonKind(**raw), key, "array"));
  return raw;
}

// Accepts integers of either JSON integer kind as long as they are not negative; a fraction such
// as 80.5 fails. Port 0 passes here and is refused later by canonicalProtectedPorts.
base::Result<std::uint16_t> portValue(const nlohmann::ordered_json& v, std::string_view key) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    return base::Fail(typeError(v.is_number() ? "number" : base::JsonKind(v), key, "uint16"));
  }
  auto n = v.get<std::uint64_t>();
  // The limit must be tested before the cast, which would turn 65536 into 0.
  if (n > 65535) return base::Fail(typeError(fmt::format("number {}", n), key, "uint16"));
  return static_cast<std::uint16_t>(n);
}

base::Result<std::optional<std::vector<std::uint16_t>>> takePorts(base::StrictObject& obj, std::string_view key) {
  auto arr = takeArray(obj, key);
  if (!arr) return base::Fail(arr.error());
  if (!*arr) return std::optional<std::vector<std::uint16_t>>();
  std::vector<std::uint16_t> out;
  for (const auto& e : **arr) {
    auto p = portValue(e, key);
    if (!p) return base::Fail(p.error());
    out.push_back(*p);
  }
  return std::optional<std::vector<std::uint16_t>>(std::move(out));
}

base::Result<std::optional<std::vector<std::string>>> takeStrings(base::StrictObject& obj, std::string_view key) {
  auto arr = takeArray(obj, key);
  if (!arr) return base::Fail(arr.error());
  if (!*arr) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  for (const auto& e : **arr) {
    if (!e.is_string()) return base::Fail(typeError(base::JsonKind(e), key, "string"));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// A missing field is no error here: it becomes empty text or port 0, and normalizeExplicit then
// refuses the map for an empty ID or network or a zero port.
base::Result<ForwardingPolicyMap> readMap(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  ForwardingPolicyMap m;
  // Each pair holds a pointer into m, so the loop fills the fields in place.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"map_id", &m.MapID},
                          std::pair<std::string_view, std::string*>{"network", &m.Network},
                          std::pair<std::string_view, std::string*>{"target_host", &m.TargetHost}}) {
    auto s = obj->TakeString(key);
    if (!s) return base::Fail(s.error());
    *out = s->value_or("");
  }
  auto port = obj->TakeUint("target_port", 65535, "uint16");
  if (!port) return base::Fail(port.error());
  m.TargetPort = static_cast<std::uint16_t>(port->value_or(0));
  // Finish closes the reading, so a new field needs its Take call above this line.
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return m;
}

}  // namespace

// ForwardingPolicyHash hashes this output in canonical mode, so renaming a key, or changing when
// one is left out, changes the hashes of existing policies.
void ForwardingPolicy::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("mode").String(Mode);
  // Lists are written in the order they are held, without sorting, and an empty one is left out
  // just like an absent one.
  if (Maps && !Maps->empty()) {
    w.Key("maps").BeginArray();
    for (const auto& m : *Maps) {
      w.BeginObject();
      w.Key("map_id").String(m.MapID);
      w.Key("network").String(m.Network);
      w.Key("target_host").String(m.TargetHost);
      w.Key("target_port").Uint(m.TargetPort);
      w.EndObject();
    }
    w.EndArray();
  }
  auto strings = [&](std::string_view key, const std::optional<std::vector<std::string>>& list) {
    if (!list || list->empty()) return;
    w.Key(key).BeginArray();
    for (const auto& s : *list) w.String(s);
    w.EndArray();
  };
  auto ports = [&](std::string_view key, const std::optional<std::vector<std::uint16_t>>& list) {
    if (!list || list->empty()) return;
    w.Key(key).BeginArray();
    for (auto p : *list) w.Uint(p);
    w.EndArray();
  };
  strings("tcp_ranges", TCPRanges);
  strings("udp_ranges", UDPRanges);
  ports("protected_tcp_ports", ProtectedTCPPorts);
  ports("protected_udp_ports", ProtectedUDPPorts);
  // Zero means unset; ReadJSON gives 0 back for the missing key, so leaving it out loses nothing.
  if (FullPortTCPProxy != 0) w.Key("full_port_tcp_proxy").Uint(FullPortTCPProxy);
  if (FullPortUDPProxy != 0) w.Key("full_port_udp_proxy").Uint(FullPortUDPProxy);
  if (!FullPortTargetHost.empty()) w.Key("full_port_target_host").String(FullPortTargetHost);
  w.EndObject();
}

// Checks nothing: two policies that differ only in the order of their entries give different texts
// unless the caller normalizes them first.
std::string ForwardingPolicy::ToJSON() const {
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  WriteJSON(w);
  return w.Take();
}

// Stops at the first error and never hands out a half-filled policy. A missing mode reads as empty
// text, and the mode is not compared with the known ones until normalization.
base::Result<ForwardingPolicy> ForwardingPolicy::ReadJSON(const nlohmann::ordered_json& v) {
  auto obj = base::StrictObject::From(v);
  if (!obj) return base::Fail(obj.error());
  ForwardingPolicy p;
  auto mode = obj->TakeString("mode");
  if (!mode) return base::Fail(mode.error());
  p.Mode = mode->value_or("");

  auto maps = takeArray(*obj, "maps");
  if (!maps) return base::Fail(maps.error());
  if (*maps) {
    // Makes the list present before the loop, which push_back relies on; "maps": [] thus reads as
    // an empty list, not an absent one.
    p.Maps.emplace();
    for (const auto& e : **maps) {
      auto m = readMap(e);
      if (!m) return base::Fail(m.error());
      p.Maps->push_back(std::move(*m));
    }
  }
  auto tcpRanges = takeStrings(*obj, "tcp_ranges");
  if (!tcpRanges) return base::Fail(tcpRanges.error());
  p.TCPRanges = std::move(*tcpRanges);
  auto udpRanges = takeStrings(*obj, "udp_ranges");
  if (!udpRanges) return base::Fail(udpRanges.error());
  p.UDPRanges = std::move(*udpRanges);
  auto tcpProtected = takePorts(*obj, "protected_tcp_ports");
  if (!tcpProtected) return base::Fail(tcpProtected.error());
  p.ProtectedTCPPorts = std::move(*tcpProtected);
  auto udpProtected = takePorts(*obj, "protected_udp_ports");
  if (!udpProtected) return base::Fail(udpProtected.error());
  p.ProtectedUDPPorts = std::move(*udpProtected);
  for (auto [key, out] : {std::pair<std::string_view, std::uint16_t*>{"full_port_tcp_proxy", &p.FullPortTCPProxy},
                          std::pair<std::string_view, std::uint16_t*>{"full_port_udp_proxy", &p.FullPortUDPProxy}}) {
    auto port = obj->TakeUint(key, 65535, "uint16");
    if (!port) return base::Fail(port.error());
    *out = static_cast<std::uint16_t>(port->value_or(0));
  }
  auto target = obj->TakeString("full_port_target_host");
  if (!target) return base::Fail(target.error());
  p.FullPortTargetHost = target->value_or("");
  if (auto done = obj->Finish(); !done) return base::Fail(done.error());
  return p;
}

// Modes are matched by exact text. A disabled policy keeps its mode alone, so leftover maps or
// ranges are dropped here without an error.
base::Result<ForwardingPolicy> NormalizeForwardingPolicy(const ForwardingPolicy& policy) {
  if (policy.Mode == kPolicyModeDisabled) {
    ForwardingPolicy result;
    result.Mode = std::string(kPolicyModeDisabled);
    return result;
  }
  if (policy.Mode == kPolicyModeExplicit) return normalizeExplicit(policy);
  if (policy.Mode == kPolicyModeRange) return normalizeRange(policy);
  if (policy.Mode == kPolicyModeFullPort) return normalizeFullPort(policy);
  return base::Fail(policyError("forwarding policy mode is invalid"));
}

base::Result<void> ValidateForwardingPolicy(const ForwardingPolicy& policy) {
  auto normal = NormalizeForwardingPolicy(policy);
  if (!normal) return base::Fail(normal.error());
  // Order and filled-in defaults count as differences: a range policy with protected ports {443,
  // 22} normalizes to {22, 443} and is refused here, though its content is valid.
  if (!(*normal == policy)) return base::Fail(policyError("forwarding policy is not canonical"));
  return {};
}

// Validating first gives a reordered copy of a policy an error instead of a second hash, so
// callers normalize before they hash.
base::Result<std::string> ForwardingPolicyHash(const ForwardingPolicy& policy) {
  if (auto ok = ValidateForwardingPolicy(policy); !ok) return base::Fail(ok.error());
  return base::Sha256Hex(policy.ToJSON());
}

// The scopes come out in a fixed order. A disabled policy, or an explicit one without maps,
// succeeds with an empty list.
base::Result<std::vector<std::string>> ForwardingPolicyFeatures(const ForwardingPolicy& policy) {
  if (auto ok = ValidateForwardingPolicy(policy); !ok) return base::Fail(ok.error());
  bool tcp = false, udp = false, full = false;
  if (policy.Mode == kPolicyModeRange) {
    // Only the range lists count; proxy ports set in range mode do not add the full-port scope.
    tcp = policy.TCPRanges && !policy.TCPRanges->empty();
    udp = policy.UDPRanges && !policy.UDPRanges->empty();
  } else if (policy.Mode == kPolicyModeExplicit && policy.Maps) {
    for (const auto& m : *policy.Maps) {
      tcp = tcp || m.Network == "tcp";
      udp = udp || m.Network == "udp";
    }
  } else if (policy.Mode == kPolicyModeFullPort) {
    tcp = udp = full = true;
  }
  std::vector<std::string> out;
  if (tcp) out.emplace_back(kScopeTCPForward);
  if (udp) out.emplace_back(kScopeUDPForward);
  if (full) out.emplace_back(kScopeFullPort);
  return out;
}

// An invalid policy equals nothing, not even itself, so false can mean that either side failed to
// normalize as well as that the two differ.
bool EqualForwardingPolicies(const ForwardingPolicy& a, const ForwardingPolicy& b) {
  auto left = NormalizeForwardingPolicy(a);
  if (!left) return false;
  auto right = NormalizeForwardingPolicy(b);
  return right && *left == *right;
}

}  // namespace korvane::pairing
