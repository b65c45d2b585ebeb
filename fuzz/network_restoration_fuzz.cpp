// The restoration journal that `network restore` leaves while it reinstalls
// a committed plan, as the next restore or recovery reads it back.
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/firewall/transaction.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(network_restoration) {
  auto entry = firewall::DecodeRestorationEntry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entry) return 0;
  if (!firewall::validateRestorationEntry(*entry)) return 0;
  auto again = firewall::DecodeRestorationEntry(firewall::EncodeRestorationEntry(*entry));
  if (!again || !firewall::validateRestorationEntry(*again)) std::abort();
  return 0;
}
