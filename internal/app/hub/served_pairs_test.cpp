#include "internal/app/hub/served_pairs.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/app/common/pair_admissions.hpp"
#include "internal/app/common/pair_ledger.hpp"

namespace korvane::app::hub {
namespace {

namespace fs = std::filesystem;
using SystemTime = servedPairs::SystemClock::time_point;

class ServedPairsTest : public ::testing::Test {
 protected:
  fs::path state;
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-served-pairs-XXXXXX";
    state = ::mkdtemp(tmpl);
    ASSERT_EQ(::mkdir((state / "pairs").c_str(), 0700), 0);
  }
  void TearDown() override { fs::remove_all(state); }
  std::string root() const { return (state / "pairs").string(); }
  void put(const std::string& id) { ASSERT_EQ(::mkdir((state / "pairs" / id).c_str(), 0700), 0); }
  static common::hubPair pairOf(const std::string& id, char edge) {
    common::hubPair p;
    p.Record.PairID = id;
    p.Record.EdgeKeyHash = std::string(64, edge);
    return p;
  }
  std::optional<common::pairAdmittedRecord> recorded(const std::string& id) const {
    return common::readPairAdmitted(root(), id);
  }
};

SystemTime at(int s) { return SystemTime(std::chrono::seconds(1700000000 + s)); }

// A record is written when it would say something new: first in a run,
// when the edge came with another of its pairs before, or once another
// pair was published; the admissions in between leave it as it was.
TEST_F(ServedPairsTest, ARecordIsWrittenWhenItWouldSaySomethingNew) {
  put("pair_one1");
  put("pair_two2");
  ASSERT_TRUE(common::recordPairPublished(state.string(), 1));
  SystemTime now = at(0);
  servedPairs served(state.string(), [&] { return now; });

  struct Step {
    std::string name;
    std::string pairID;
    int at;
    std::uint64_t publishedBefore;  // 0: as it was
    int wantOne, wantTwo;           // the records' times afterwards, -1 for none
    std::uint64_t wantPublished;    // of the pair admitted
  } steps[] = {
      {"first in the run", "pair_one1", 10, 0, 10, -1, 1},
      {"again, nothing new", "pair_one1", 20, 0, 10, -1, 1},
      {"another pair published", "pair_one1", 30, 2, 30, -1, 2},
      {"the edge moved on", "pair_two2", 40, 0, 30, 40, 2},
      {"again on the newest", "pair_two2", 50, 0, 30, 40, 2},
      {"back to the older pair", "pair_one1", 60, 0, 60, 40, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.publishedBefore != 0) {
      ASSERT_TRUE(common::recordPairPublished(state.string(), s.publishedBefore));
    }
    now = at(s.at);
    for (int i = 0; i < 50; ++i) served.Admitted(pairOf(s.pairID, 'e'));
    served.Settle();
    const auto one = recorded("pair_one1"), two = recorded("pair_two2");
    EXPECT_EQ(one ? one->AdmittedAt : SystemTime{}, s.wantOne < 0 ? SystemTime{} : at(s.wantOne));
    EXPECT_EQ(two ? two->AdmittedAt : SystemTime{}, s.wantTwo < 0 ? SystemTime{} : at(s.wantTwo));
    const auto admitted = recorded(s.pairID);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->Published, s.wantPublished);
  }
  // A new run writes first of all, and a pair that is gone costs nothing.
  served.Stop();
  servedPairs next(state.string(), [&] { return now; });
  now = at(70);
  next.Admitted(pairOf("pair_one1", 'e'));
  next.Admitted(pairOf("pair_gone3", 'e'));
  next.Settle();
  EXPECT_EQ(recorded("pair_one1")->AdmittedAt, at(70));
  EXPECT_FALSE(fs::exists(state / "pairs" / "pair_gone3"));
}

// The pairs the hub had: those in its pairs directory when it looked, and
// those admitted since. A pair ID it does not know makes it look again, at
// most once a minute, off the asking thread.
TEST_F(ServedPairsTest, ItKnowsThePairsItHadAndLooksAgainAtMostOnceAMinute) {
  put("pair_one1");
  auto steady = servedPairs::Clock::time_point{} + std::chrono::hours(1);
  servedPairs served(
      state.string(), [] { return at(0); }, [&] { return steady; });
  served.Learn();
  EXPECT_TRUE(served.Had("pair_one1"));
  EXPECT_FALSE(served.Had("made_up_1"));
  served.Admitted(pairOf("pair_admitted", 'e'));
  EXPECT_TRUE(served.Had("pair_admitted")) << "admitted in this run, its directory gone or not";

  fs::remove_all(state / "pairs" / "pair_one1");
  put("pair_late2");
  EXPECT_FALSE(served.Had("pair_late2"));
  served.Settle();
  EXPECT_FALSE(served.Had("pair_late2")) << "looked less than a minute ago";
  steady += std::chrono::seconds(61);
  EXPECT_FALSE(served.Had("pair_late2"));
  served.Settle();
  EXPECT_TRUE(served.Had("pair_late2"));
  EXPECT_TRUE(served.Had("pair_one1")) << "removed since, and still known";
}

}  // namespace
}  // namespace korvane::app::hub
