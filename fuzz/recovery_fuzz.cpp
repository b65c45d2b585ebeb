// Recovery bundles: the envelope checked against a fixed hub key, and the
// recovery claims decoded and checked directly.
#include <chrono>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/base/json.hpp"
#include "internal/credential/envelope.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/recovery.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(recovery) {
  // The ring is built once per process from a constant seed, 32 bytes of value 7, so an input
  // signed with that key verifies in every run.
  static const credential::KeyRing ring = [] {
    auto hub = identity::NodeIdentity::FromSeed(base::Bytes(32, 7));
    auto key = hub->Public();
    return credential::KeyRing{{hub->PublicHash(), base::Bytes(key.begin(), key.end())}};
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A constant time keeps expiry checks repeatable, so an input gives the same result whenever it
  // is replayed.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  pairing::RecoveryClaims claims;
  if (credential::Verify(text, credential::kDomainPairRecoveryBundle, ring, claims)) (void)claims.Validate(now);
  // The whole text is also parsed as bare claims, so Validate can be reached without a signature.
  if (auto v = base::ParseJSON(text)) {
    if (auto direct = pairing::RecoveryClaims::ReadJSON(*v)) (void)direct->Validate(now);
  }
  return 0;
}
