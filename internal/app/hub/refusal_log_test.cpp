#include "internal/app/hub/refusal_log.hpp"

#include <set>

#include <gtest/gtest.h>

namespace korvane::app::hub {
namespace {

using Clock = refusalLog::Clock;

class lines final : public cli::Writer {
 public:
  base::Result<void> Write(std::string_view data) override {
    text += data;
    return {};
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  std::string text;
};

common::carrierRefusal claimOfUnknownPair(std::string pairID, std::string remote) {
  common::pairRefusal missing;
  missing.Fault = common::pairFault::Missing;
  return {.PairID = std::move(pairID), .Remote = std::move(remote), .Record = missing};
}

common::carrierRefusal damagedRecord(std::string pairID) {
  common::pairRefusal damaged;
  damaged.Fault = common::pairFault::Mode;
  damaged.Path = "/state/pairs/" + pairID + "/pair.json";
  damaged.Named = base::Error(damaged.Path + ": app: private file permissions are too broad: 0644");
  damaged.WayOut = "make it private to the hub's user again: chmod 600 " + damaged.Path;
  return {.PairID = std::move(pairID), .Remote = "10.0.0.9:40000", .Record = damaged};
}

// Claims (hellos that name pairs this hub does not have, or a pair with
// another edge key) are written with the carrier's address and no advice to
// re-pair a healthy edge, once a minute per pair and ten a minute of each
// kind; the rest is one count a minute. A damaged record's line is never held back by
// them, and is written once a minute per file.
TEST(RefusalLogTest, ClaimsAreBoundedAndDamagedRecordsAreNot) {
  lines out;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(5);
  refusalLog log(&out, [&] { return now; });

  common::carrierRefusal otherKey{.PairID = "pair_healthy", .Remote = "[2001:db8::7]:5000", .Record = std::nullopt};
  log.Refused(otherKey);
  EXPECT_EQ(out.text,
            "Warning: a carrier from [2001:db8::7]:5000 claimed pair \"pair_healthy\" with an edge key that is not "
            "the pair's: refused before any proof\n");
  log.Refused(otherKey);
  EXPECT_EQ(out.count("\n"), 1u) << "once a minute per pair";

  // A flood of made-up pair IDs within a minute.
  for (int i = 0; i < 5000; ++i) log.Refused(claimOfUnknownPair("made_up_" + std::to_string(i), "192.0.2.1:1234"));
  EXPECT_EQ(out.count("Warning: a carrier from 192.0.2.1:1234 claimed pair \"made_up_"), refusalLog::kClaimLinesPerMinute);
  EXPECT_EQ(out.count("which this hub does not have (removed, or made on another hub): refused; if it is an edge of "
                      "yours, pair it again"),
            refusalLog::kClaimLinesPerMinute);
  // The damaged record's line comes through the flood, once a minute.
  log.Refused(damagedRecord("pair_damaged"));
  log.Refused(damagedRecord("pair_damaged"));
  const std::string damagedLine =
      "Warning: a carrier of pair \"pair_damaged\" was refused: /state/pairs/pair_damaged/pair.json: app: private file "
      "permissions are too broad: 0644: make it private to the hub's user again: chmod 600 "
      "/state/pairs/pair_damaged/pair.json\n";
  EXPECT_EQ(out.count(damagedLine), 1u) << out.text;

  // The minute over, the next claim first says how many were held back.
  now += std::chrono::seconds(61);
  log.Refused(claimOfUnknownPair("made_up_next", "192.0.2.1:1235"));
  EXPECT_EQ(out.count("Warning: 4990 more carrier(s) were refused in the last minute without a line each: 4990 "
                      "claiming pairs this hub does not know (the last from 192.0.2.1:1234); at most 10 lines a "
                      "minute are written of each kind of claim\n"),
            1u)
      << out.text;
  EXPECT_EQ(out.count("claimed pair \"made_up_next\""), 1u);
  log.Refused(damagedRecord("pair_damaged"));
  EXPECT_EQ(out.count(damagedLine), 2u);
  // In all: bounded whatever was sent.
  EXPECT_LT(out.text.size(), 8000u);

  // What is still held back is written at the end of serving.
  for (int i = 0; i < 20; ++i) log.Refused(claimOfUnknownPair("again_" + std::to_string(i), "192.0.2.1:9"));
  log.Flush();
  EXPECT_NE(out.text.find("Warning: 11 more carrier(s)"), std::string::npos) << out.text;
  // A remote text that is no address is quoted.
  log.Refused(claimOfUnknownPair("pair_quoted", "a\nb"));
  now += std::chrono::minutes(2);
  log.Refused(claimOfUnknownPair("pair_quoted", "a\nb"));
  EXPECT_NE(out.text.find("Warning: a carrier from \"a\\nb\" claimed pair \"pair_quoted\""), std::string::npos)
      << out.text;
}

// Made-up pair IDs from one source use up their own kind's lines only: a
// claim of a pair this hub had (an edge whose pair was removed) and one of
// a pair it has with another key are written all through the flood, and
// when those kinds are flooded too, the minute's count says what was held
// back of each.
TEST(RefusalLogTest, MadeUpClaimsNeverKeepOutClaimsOfTheHubsOwnPairs) {
  lines out;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(5);
  std::set<std::string, std::less<>> had = {"pair_removed"};
  for (int i = 0; i < 40; ++i) had.insert("gone_" + std::to_string(i));
  refusalLog log(&out, [&] { return now; }, [&](std::string_view id) { return had.contains(id); });

  for (int i = 0; i < 3000; ++i) log.Refused(claimOfUnknownPair("made_up_" + std::to_string(i), "192.0.2.1:1234"));
  log.Refused(claimOfUnknownPair("pair_removed", "198.51.100.4:4000"));
  log.Refused({.PairID = "pair_healthy", .Remote = "198.51.100.5:5000", .Record = std::nullopt});
  for (int i = 0; i < 3000; ++i) log.Refused(claimOfUnknownPair("made_up_b" + std::to_string(i), "192.0.2.1:1234"));
  EXPECT_EQ(out.count("Warning: a carrier from 198.51.100.4:4000 claimed pair \"pair_removed\", which this hub does "
                      "not have (removed, or made on another hub): refused; if it is an edge of yours, pair it again "
                      "(pair create, pair listen, pair join, then the new Pair ID into the edge's node.pair_id)\n"),
            1u)
      << out.text;
  EXPECT_EQ(out.count("Warning: a carrier from 198.51.100.5:5000 claimed pair \"pair_healthy\" with an edge key "
                      "that is not the pair's: refused before any proof\n"),
            1u)
      << out.text;
  EXPECT_EQ(out.count("claimed pair \"made_up_"), refusalLog::kClaimLinesPerMinute);

  // The kinds of the hub's own pairs have their bound too.
  for (int i = 0; i < 40; ++i) log.Refused(claimOfUnknownPair("gone_" + std::to_string(i), "203.0.113.9:1"));
  for (int i = 0; i < 30; ++i) {
    log.Refused({.PairID = "pair_" + std::to_string(i), .Remote = "203.0.113.9:2", .Record = std::nullopt});
  }
  EXPECT_EQ(out.count("claimed pair \"gone_"), refusalLog::kClaimLinesPerMinute - 1);
  EXPECT_EQ(out.count("with an edge key that is not the pair's"), refusalLog::kClaimLinesPerMinute);
  log.Flush();
  EXPECT_EQ(out.count("Warning: 6042 more carrier(s) were refused in the last minute without a line each: 5990 "
                      "claiming pairs this hub does not know (the last from 192.0.2.1:1234), 31 claiming pairs this "
                      "hub had and has no more (the last from 203.0.113.9:1), 21 claiming pairs of this hub with edge "
                      "keys that are not the pairs' (the last from 203.0.113.9:2); at most 10 lines a minute are "
                      "written of each kind of claim\n"),
            1u)
      << out.text;
  EXPECT_LT(out.text.size(), 10000u);
}

}  // namespace
}  // namespace korvane::app::hub
