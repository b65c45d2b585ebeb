/*
 * Writes the pair context as one JSON object, inserting the forwarding policy's own JSON text
 * unchanged so that its hash still holds.
 */
#include "internal/sixfour/pair_context.hpp"

namespace korvane::sixfour {

void Context::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v").Int(V);
  w.Key("role").String(Role);
  w.Key("pair_binding");
  Binding.WriteJSON(w);
  w.Key("pair_binding_sha256").String(PairBindingSHA256);
  w.Key("forwarding_policy").Raw(ForwardingPolicy.ToJSON());
  w.Key("public_ipv4").String(PublicIPv4);
  w.EndObject();
}

}  // namespace korvane::sixfour
