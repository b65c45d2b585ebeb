// The strict JSON reader: one value, trailing data refused, and a record's
// members taken strictly.
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/base/json.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(json) {
  auto v = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto obj = base::StrictObject::From(*v);
  if (!obj) return 0;
  (void)obj->TakeString("a");
  (void)obj->TakeInt("b", -1000, 1000, "int");
  (void)obj->TakeUint("c", 1u << 20, "uint");
  (void)obj->TakeBool("d");
  (void)obj->TakeRaw("e");
  (void)obj->Finish();
  return 0;
}
