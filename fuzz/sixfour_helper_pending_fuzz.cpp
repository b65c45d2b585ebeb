// The six-four helper's pending receipt as `apply` reads it back: what it
// accepts carries valid hashes and a known role, and nothing else is read.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/sixfour/values.hpp"
#include "internal/sixfourhelper/helper.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(sixfour_helper_pending) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pending = sixfourhelper::DecodePendingReceipt(text);
  if (!pending) return 0;
  if (pending->Role != sixfourhelper::kRoleIran && pending->Role != sixfourhelper::kRoleForeign) std::abort();
  for (const std::string* h : {&pending->PlanSHA256, &pending->SpecSHA256, &pending->ConfigSHA256}) {
    if (!sixfour::validHash(*h)) std::abort();
  }
  // One form only: the same record with anything appended is refused.
  if (sixfourhelper::DecodePendingReceipt(std::string(text) + " ")) std::abort();
  return 0;
}
