/*
 * Holds the targets in a map built on first call, so static registrations work in any
 * initialization order.
 */
#include "fuzz/fuzz_target.hpp"

namespace korvane::fuzz {

std::map<std::string, Target>& Registry() {
  static std::map<std::string, Target> targets;
  return targets;
}

}  // namespace korvane::fuzz
