/*
 * Pins down which texts and port sets expand, and the exact error for those that do not. The
 * ExpandRange tests cover one text, its form, bounds and limit. The ExpandRanges tests cover what
 * several ranges add: the order of the checks, their messages, sorting and the control port.
 */
#include "internal/base/port_range.hpp"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

TEST(ExpandRange, SinglePortAndCaps) {
  // A limit of 0 is out of range and selects the 4096 default.
  auto one = ExpandRange("443-443", 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, std::vector<std::uint16_t>{443});
  auto full = ExpandRange("1-4096", 0);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 4096u);
  EXPECT_EQ(full->front(), 1);
  EXPECT_EQ(full->back(), 4096);
  // Ten ports against a valid limit of 5: the smaller limit applies.
  auto limited = ExpandRange("1-10", 5);
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(base::Is(limited.error(), ErrPortRangeExceeds));
}

TEST(ExpandRange, Rejections) {
  struct Case {
    const char* text;
    const base::Error* want;
  };
  // Malformed texts come first, then well-formed ones with bad bounds. 65536 does not fit a port
  // but still parses, so it counts as a bounds fault; 1-4097 is one port over the cap.
  const Case cases[] = {
      {"443", &ErrInvalidPortRange},    {"1-2-3", &ErrInvalidPortRange},  {"-5", &ErrInvalidPortRange},
      {"5-", &ErrInvalidPortRange},     {"080-81", &ErrInvalidPortRange}, {"+80-81", &ErrInvalidPortRange},
      {" 80-81", &ErrInvalidPortRange}, {"a-b", &ErrInvalidPortRange},    {"0-10", &ErrPortRangeExceeds},
      {"10-5", &ErrPortRangeExceeds},   {"65535-65536", &ErrPortRangeExceeds},
      {"1-4097", &ErrPortRangeExceeds},
  };
  for (const auto& c : cases) {
    auto r = ExpandRange(c.text, 0);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.text;
    EXPECT_EQ(r.error().Message(), c.want->Message()) << c.text;
  }
}

TEST(ExpandRanges, MessagesInOrder) {
  struct Case {
    std::vector<std::string> ranges;
    std::vector<std::uint16_t> prot;
    std::uint16_t control;
    std::string want;
  };
  // Each row trips one check. 1-2048 and 3000-5048 hold 2048 + 2049 = 4097 ports, one too many,
  // though each fits alone. The last two rows have no ranges, so the protected list is checked
  // even then.
  const Case cases[] = {
      {{"443"}, {}, 0, "forwarder: expand range \"443\": forwarder: invalid port range"},
      {{"1-4097"}, {}, 0, "forwarder: expand range \"1-4097\": forwarder: port range is invalid or exceeds expansion limit"},
      {{"1-2048", "3000-5048"}, {}, 0, "forwarder: aggregate range exceeds 4096 ports"},
      {{"100-200", "150-160"}, {}, 0, "forwarder: range port 150 overlaps or is duplicated"},
      {{"100-200", "100-200"}, {}, 0, "forwarder: range port 100 overlaps or is duplicated"},
      {{"20-30"}, {22}, 0, "forwarder: range port 22 conflicts with a protected or control port"},
      {{"440-450"}, {}, 443, "forwarder: range port 443 conflicts with a protected or control port"},
      {{}, {0}, 0, "forwarder: protected range port cannot be zero"},
      {{}, {22, 22}, 0, "forwarder: protected range ports contain duplicates"},
  };
  for (const auto& c : cases) {
    auto r = ExpandRanges(c.ranges, c.prot, c.control);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The added text must not hide the cause: callers can still match the original error.
  auto wrapped = ExpandRanges({"443"}, {}, 0);
  EXPECT_TRUE(base::Is(wrapped.error(), ErrInvalidPortRange));
}

TEST(ExpandRanges, SortedAndControlEqualToProtected) {
  // Ranges given in descending order come back sorted, and 22 may be both protected and control.
  auto r = ExpandRanges({"500-501", "100-101"}, {22}, 22);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::uint16_t>{100, 101, 500, 501}));
  // No ranges is a success with no ports, not an error.
  auto empty = ExpandRanges({}, {22, 80}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto noControl = ExpandRanges({"1-10"}, {}, 0);
  ASSERT_TRUE(noControl.has_value());
  EXPECT_EQ(noControl->size(), 10u);
}

}  // namespace
}  // namespace korvane::base
