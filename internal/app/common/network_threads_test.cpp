#include "internal/app/common/network_threads.hpp"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace korvane::app::common {
namespace {

// Work left on one io_context that holds a strand of another: the threads
// end without running it, and whichever io_context goes first, dropping the
// work later does not reach into a destroyed one.
TEST(NetworkThreads, WorkLeftAcrossContextsIsDroppedSafely) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started);
    auto threads = std::make_unique<NetworkThreads>(2);
    if (started) threads->Start();
    auto dropped = std::make_shared<int>(0);
    for (int from = 0; from < 2; ++from) {
      auto other = asio::make_strand(threads->Context(1 - from).get_executor());
      // Stops the thread before the work is reached, so the work stays queued.
      asio::post(threads->Context(from), [&io = threads->Context(from)] { io.stop(); });
      asio::post(threads->Context(from), [other, dropped] { ++*dropped; });
    }
    threads.reset();
    EXPECT_EQ(*dropped, 0);
    EXPECT_EQ(dropped.use_count(), 1);
  }
}

}  // namespace
}  // namespace korvane::app::common
