// The installer's activation capsule as `network apply` and `commit` decode
// it, before any check against the clocks, the process table or the units.
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/app/hub/network_capsule.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(activation_capsule) {
  (void)app::hub::decodeNetworkActivationCapsule(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
