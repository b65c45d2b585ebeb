/*
 * Checks the queue's two ways of handing over bytes: through its own buffers, with merging,
 * charges and byte counts, and straight into a buffer the reader offered. The second test follows
 * one offer from refusal cases through filling to the reader giving up.
 */
#include "internal/mux/receive_queue.hpp"

#include <gtest/gtest.h>

namespace korvane::mux {
namespace {

// The six pushes leave three buffers of 300, 5300 and 75000 bytes; the last push joins only
// because three are already queued, as it is too large to merge otherwise.
TEST(ReceiveQueue, SmallPayloadsJoinTheTailAndReadsCrossBuffers) {
  ReceiveQueue q;
  std::vector<std::int64_t> dropped;
  auto drop = [&](Chunk&& c) { dropped.push_back(c.charge); };
  struct Push {
    std::size_t size;
    bool merged;
  };
  // The first always stands alone; small ones join while the tail stays
  // within 64 KiB; a large one starts a buffer; at the chunk bound (3)
  // everything joins.
  const Push pushes[] = {{100, false}, {200, true}, {5000, false}, {300, true}, {65000, false}, {10000, true}};
  std::int64_t total = 0;
  for (const auto& p : pushes) {
    // Filling each payload with its own size, cut to a byte, shows later which push a byte came
    // from.
    base::Bytes b(p.size, static_cast<std::uint8_t>(p.size));
    EXPECT_EQ(q.PushData(b, static_cast<std::int64_t>(p.size) + 1, 3), p.merged) << p.size;
    total += static_cast<std::int64_t>(p.size);
    EXPECT_EQ(q.Bytes(), total);
  }
  EXPECT_EQ(q.Chunks(), 3u);
  // Stops inside the first buffer, 50 bytes short of its end, so nothing is dropped yet.
  base::Bytes out(250);
  EXPECT_EQ(q.ReadInto(out, drop), 250u);
  EXPECT_EQ(out[99], 100);
  EXPECT_EQ(out[100], 200);
  EXPECT_EQ(dropped.size(), 0u);
  out.resize(60);
  EXPECT_EQ(q.ReadInto(out, drop), 60u);
  EXPECT_EQ(out[49], 200);
  EXPECT_EQ(out[50], static_cast<std::uint8_t>(5000));
  // The second read finishes the 300-byte buffer and takes 10 bytes of the next. The dropped
  // charge is 301, not 302, since a merge adds only the payload's bytes.
  ASSERT_EQ(dropped, std::vector<std::int64_t>{101 + 200});
  EXPECT_EQ(q.Bytes(), total - 310);
  q.Clear(drop);
  EXPECT_TRUE(q.Drained());
  EXPECT_EQ(q.Bytes(), 0);
  EXPECT_EQ(dropped.size(), 3u);
}

TEST(ReceiveQueue, OneReaderBufferTakesTheNextFrame) {
  ReceiveQueue q;
  base::Bytes a(100), b(100);
  EXPECT_TRUE(q.StartFilling(10).empty()) << "nothing offered";
  ASSERT_TRUE(q.Park(a));
  EXPECT_FALSE(q.Park(b)) << "one offer at a time";
  EXPECT_TRUE(q.StartFilling(101).empty()) << "too large for the offer";
  auto place = q.StartFilling(40);
  ASSERT_EQ(place.data(), a.data());
  ASSERT_EQ(place.size(), 40u);
  EXPECT_TRUE(q.Filling());
  EXPECT_TRUE(q.StartFilling(10).empty()) << "already being filled";
  q.EndFilling(40);
  EXPECT_FALSE(q.Filling());
  EXPECT_TRUE(q.PlacedIn(a.data()));
  EXPECT_FALSE(q.PlacedIn(b.data()));
  EXPECT_FALSE(q.Drained());
  EXPECT_FALSE(q.Park(b)) << "placed bytes wait for their reader";

  // The reader gave up: its bytes go first in the queue.
  a[0] = 7;
  base::Bytes later(5, 9);
  // Queued while 40 bytes are still placed, so Requeue has to put those ahead of it.
  q.PushData(later, 6, 8);
  // Passes all 100 bytes of the buffer, yet only the 40 placed ones are queued: 40 + 5 gives the
  // 45 below.
  q.Requeue(a, 41);
  EXPECT_EQ(q.Placed(), 0u);
  EXPECT_EQ(q.Bytes(), 45);
  EXPECT_EQ(q.Front().data.size(), 40u);
  EXPECT_EQ(q.Front().data[0], 7);
  EXPECT_EQ(q.PopFront().charge, 41);
  EXPECT_EQ(q.Bytes(), 5);
  ASSERT_TRUE(q.Park(b));
  EXPECT_TRUE(q.StartFilling(5).empty()) << "queued bytes come first";
  q.Unpark(b.data());
  q.Clear([](Chunk&&) {});
  ASSERT_TRUE(q.Park(b));
}

}  // namespace
}  // namespace korvane::mux
