/*
 * Checks that wrapped and joined errors stay findable by identity, that message texts are composed
 * exactly, and that a Result carries either its value or its error.
 */
#include "internal/base/error.hpp"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

const Error ErrSentinel("component: sentinel");
const Error ErrOther("component: other");

TEST(Error, WrapKeepsIdentityThroughChain) {
  Error detailed = WithDetail(ErrSentinel, "detail");
  Error outer = WrapPrefix("outer", detailed);
  EXPECT_EQ(detailed.Message(), "component: sentinel: detail");
  EXPECT_EQ(outer.Message(), "outer: component: sentinel: detail");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, detailed));
  EXPECT_FALSE(Is(outer, ErrOther));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("component: sentinel"), ErrSentinel));
}

TEST(Error, JoinDropsAbsentAndKeepsMembers) {
  EXPECT_FALSE(Join({std::nullopt, std::nullopt}).has_value());
  // The third entry holds ErrOther one level down, so finding it takes a step from the join into a
  // member and on to that member's cause.
  auto j = Join({ErrSentinel, std::nullopt, Wrapf(ErrOther, "x: {}", ErrOther)});
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->Message(), "component: sentinel\nx: component: other");
  EXPECT_TRUE(Is(*j, ErrSentinel));
  EXPECT_TRUE(Is(*j, ErrOther));
  // Three entries went in; the absent one leaves no member.
  EXPECT_EQ(j->Joined().size(), 2u);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("bad {}", 7));
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "bad 7");
}

}  // namespace
}  // namespace korvane::base
