#include "internal/base/json.hpp"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

TEST(ParseJSON, Object) {
  auto v = ParseJSON(" {\"a\":1} ");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 1);
}

}  // namespace
}  // namespace korvane::base
