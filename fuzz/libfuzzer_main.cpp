// The libFuzzer entry of a binary that links exactly one target.
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const korvane::fuzz::Target target = [] {
    auto& r = korvane::fuzz::Registry();
    if (r.size() != 1) std::abort();
    return r.begin()->second;
  }();
  return target(data, size);
}
