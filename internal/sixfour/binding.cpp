/*
 * Checks, normalises and hashes the pair binding and the tunnel specification, and maps both to
 * and from JSON. Each Hash first calls normalized and hashes the canonical JSON of that copy, so
 * the order in which features or ports were given does not alter the result. WriteJSON writes the
 * members as they stand, and its key order is part of the hashed bytes. The ReadJSON functions
 * only map fields; the rules on their contents are applied by normalized.
 */
#include "internal/sixfour/binding.hpp"

#include <algorithm>

#include "internal/pairing/json_fields.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/record_fields.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::sixfour {

namespace {

// The set of forbidden characters is built with an explicit length of 5, because a view made from
// the literal alone would end before the NUL and let it through.
bool validFeature(std::string_view f) {
  return !f.empty() && f.size() <= kMaxFeatureBytes && f.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

// Treats an absent list and an empty one alike, as size 0.
std::size_t listSize(const std::optional<std::vector<std::uint16_t>>& ports) { return ports ? ports->size() : 0; }

// An absent list equals an empty one. Both optionals are dereferenced only when the sizes match
// and are not zero, so both are known to hold a list.
bool sameList(const std::optional<std::vector<std::uint16_t>>& given,
              const std::optional<std::vector<std::uint16_t>>& normal) {
  if (listSize(given) != listSize(normal)) return false;
  return listSize(given) == 0 || *given == *normal;
}

}  // namespace

base::Result<PairBinding> PairBinding::normalized() const {
  if (V != 1 || !validPairID(PairID) || !validHash(HubKeyHash) || !validHash(EdgeKeyHash) ||
      !validHash(HubCarrierCertificateHash) || !validHash(ForwardingPolicyHash)) {
    return base::Fail(base::Error("6to4 pair binding is incomplete or invalid"));
  }
  std::vector<std::string> features = Features;
  // Sorting puts equal names side by side, so the loop finds every duplicate by looking at one
  // neighbour: {"b", "a", "b"} becomes {"a", "b", "b"} and fails at the third entry.
  std::sort(features.begin(), features.end());
  bool ok = !features.empty() && features.size() <= kMaxBindingFeatures;
  for (std::size_t i = 0; ok && i < features.size(); ++i) {
    ok = validFeature(features[i]) && (i == 0 || features[i] != features[i - 1]);
  }
  if (!ok) return base::Fail(base::Error("6to4 pair binding feature set is invalid"));
  // Only the copy gets the sorted list; the binding it was called on keeps its own order.
  PairBinding out = *this;
  out.Features = std::move(features);
  return out;
}

base::Result<std::string> PairBinding::Hash() const {
  auto normal = normalized();
  if (!normal) return base::Fail(normal.error());
  auto hash = CanonicalHash(*normal);
  if (!hash) return base::Fail(base::WrapPrefix("marshal pair binding", hash.error()));
  return hash;
}

// Reordering, renaming or dropping a key here changes the hash of every binding. Features go out
// in the order held, so the sorted form appears only when this runs on a normalised copy.
void PairBinding::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("pair_id").String(PairID);
  w.Key("hub_key_hash").String(HubKeyHash);
  w.Key("edge_key_hash").String(EdgeKeyHash);
  w.Key("features");
  pairing::WriteTextList(w, Features);
  w.Key("hub_carrier_certificate_hash").String(HubCarrierCertificateHash);
  w.Key("forwarding_policy_hash").String(ForwardingPolicyHash);
  w.EndObject();
}

base::Result<PairBinding> PairBinding::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<PairBinding>(v, [](FieldReader& r, PairBinding& b) {
    r.Int("v", b.V)
        .Text("pair_id", b.PairID)
        .Text("hub_key_hash", b.HubKeyHash)
        .Text("edge_key_hash", b.EdgeKeyHash)
        .Texts("features", b.Features)
        .Text("hub_carrier_certificate_hash", b.HubCarrierCertificateHash)
        .Text("forwarding_policy_hash", b.ForwardingPolicyHash);
  });
}

// For example {443, 22} gives {22, 443}, while {53, 53} and any list with port 0 are refused. An
// empty list comes back as the absent one, so both lead to the same hash.
base::Result<std::optional<std::vector<std::uint16_t>>> normalizedPorts(
    const std::optional<std::vector<std::uint16_t>>& ports) {
  // The bound is tested before the list is copied and sorted.
  if (listSize(ports) > kMaxProtectedPorts) {
    return base::Fail(base::Error("6to4 protected port list exceeds its bound"));
  }
  if (listSize(ports) == 0) return std::optional<std::vector<std::uint16_t>>();
  std::vector<std::uint16_t> sorted = *ports;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] == 0 || (i > 0 && sorted[i] == sorted[i - 1])) {
      return base::Fail(base::Error("6to4 protected port list is invalid"));
    }
  }
  return std::optional<std::vector<std::uint16_t>>(std::move(sorted));
}

// The fixed-value members must match exactly, the two addresses must differ, and FullPort must be
// set. Both port lists are normalised only after that, so a bad member hides a bad list in the
// error.
base::Result<TunnelSpec> TunnelSpec::normalized() const {
  if (V != 1 || Method != kTunnelMethod || HelperSchema != 1 || !validInstance(Instance) || !validPairID(PairID) ||
      !validHash(PairBindingSHA256) || !validIPv4(IranIPv4) || !validIPv4(ForeignIPv4) || IranIPv4 == ForeignIPv4 ||
      !FullPort || SSHPort == 0 || Security != kTunnelSecurity) {
    return base::Fail(base::Error("6to4 tunnel specification is invalid"));
  }
  auto tcp = normalizedPorts(ProtectedTCP);
  if (!tcp) return base::Fail(tcp.error());
  auto udp = normalizedPorts(ProtectedUDP);
  if (!udp) return base::Fail(udp.error());
  // The binary search relies on the sorted list from normalizedPorts, not on the caller's order.
  // An absent TCP list fails here too, so a valid specification has at least its SSH port in it;
  // the UDP list does not count.
  if (!*tcp || !std::binary_search((*tcp)->begin(), (*tcp)->end(), SSHPort)) {
    return base::Fail(base::Error("6to4 tunnel specification does not protect its SSH port"));
  }
  TunnelSpec out = *this;
  out.ProtectedTCP = std::move(*tcp);
  out.ProtectedUDP = std::move(*udp);
  return out;
}

// Stricter than Hash: {443, 22} can be hashed, but fails here because it differs from its sorted
// form. An empty list still passes in place of an absent one.
base::Result<void> TunnelSpec::Validate() const {
  auto normal = normalized();
  if (!normal) return base::Fail(normal.error());
  if (!sameList(ProtectedTCP, normal->ProtectedTCP) || !sameList(ProtectedUDP, normal->ProtectedUDP)) {
    return base::Fail(base::Error("6to4 tunnel specification port lists are not canonical"));
  }
  return {};
}

base::Result<std::string> TunnelSpec::Hash() const {
  auto normal = normalized();
  if (!normal) return base::Fail(normal.error());
  auto hash = CanonicalHash(*normal);
  if (!hash) return base::Fail(base::WrapPrefix("marshal 6to4 tunnel spec", hash.error()));
  return hash;
}

// The key order is part of the hash here as well. Port lists are written as held, and it is
// normalized that turns an empty list into an absent one before hashing.
void TunnelSpec::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("method").String(Method);
  w.Key("helper_schema").Int(HelperSchema);
  w.Key("instance").String(Instance);
  w.Key("pair_id").String(PairID);
  w.Key("pair_binding_sha256").String(PairBindingSHA256);
  w.Key("iran_ipv4").String(IranIPv4);
  w.Key("foreign_ipv4").String(ForeignIPv4);
  w.Key("full_port").Bool(FullPort);
  w.Key("protected_tcp");
  WritePorts(w, ProtectedTCP);
  w.Key("protected_udp");
  WritePorts(w, ProtectedUDP);
  w.Key("ssh_port").Uint(SSHPort);
  w.Key("security").String(Security);
  w.EndObject();
}

// Unsorted port lists are not put in order here, so a caller that needs the normal form has to run
// Validate on the result.
base::Result<TunnelSpec> TunnelSpec::ReadJSON(const nlohmann::ordered_json& v) {
  return ReadRecord<TunnelSpec>(v, [](FieldReader& r, TunnelSpec& s) {
    r.Int("v", s.V)
        .Text("method", s.Method)
        .Int("helper_schema", s.HelperSchema)
        .Text("instance", s.Instance)
        .Text("pair_id", s.PairID)
        .Text("pair_binding_sha256", s.PairBindingSHA256)
        .Text("iran_ipv4", s.IranIPv4)
        .Text("foreign_ipv4", s.ForeignIPv4)
        .Bool("full_port", s.FullPort)
        .Ports("protected_tcp", s.ProtectedTCP)
        .Ports("protected_udp", s.ProtectedUDP)
        .Port("ssh_port", s.SSHPort)
        .Text("security", s.Security);
  });
}

}  // namespace korvane::sixfour
