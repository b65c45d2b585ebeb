// The runtime status record as the status command and doctor read it back
// from a file another process may have written.
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/app/common/runtime_status.hpp"
#include "internal/base/json.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(runtime_status) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = base::ParseJSON(text);
  if (!v) return 0;
  app::common::RuntimeStatus status;
  if (app::common::decodeRuntimeStatus(*v, status)) (void)status.JSON();
  return 0;
}
