// The configuration decoder and its checks, on arbitrary text.
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/config/config.hpp"

KORVANE_FUZZ_TARGET(config) {
  (void)korvane::config::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
