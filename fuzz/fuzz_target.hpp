// One fuzz target per input format. A target file defines its entry with
// KORVANE_FUZZ_TARGET(name) { ... } over `data` and `size`; the same file is
// linked into a libFuzzer binary (scripts/fuzz) and into the corpus replay
// test that the ordinary test build runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace korvane::fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

// Every target linked into this binary, by name.
std::map<std::string, Target>& Registry();

struct Registration {
  Registration(const char* name, Target target) { Registry().emplace(name, target); }
};

}  // namespace korvane::fuzz

#define KORVANE_FUZZ_TARGET(name)                                                                 \
  static int korvaneFuzz_##name(const std::uint8_t* data, std::size_t size);                      \
  static const ::korvane::fuzz::Registration korvaneFuzzRegistration_##name(#name, korvaneFuzz_##name); \
  static int korvaneFuzz_##name([[maybe_unused]] const std::uint8_t* data, [[maybe_unused]] std::size_t size)
