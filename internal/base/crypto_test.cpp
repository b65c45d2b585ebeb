#include "internal/base/crypto.hpp"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

TEST(Sha256, Abc) {
  EXPECT_EQ(Sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korvane::base
