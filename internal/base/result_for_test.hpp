// Test helper: what a result failed with.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace korvane::base::testing {

// The message of a failed result; empty for a success.
template <typename T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

}  // namespace korvane::base::testing
