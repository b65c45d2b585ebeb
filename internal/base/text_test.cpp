#include "internal/base/text.hpp"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

TEST(Quote, GoForms) { EXPECT_EQ(Quote("a\tb\x01\xc3\xa9\xff"), "\"a\\tb\\x01\xc3\xa9\\xff\""); }

}  // namespace
}  // namespace korvane::base
