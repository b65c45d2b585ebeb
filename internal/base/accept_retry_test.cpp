/*
 * Checks how accept errors are sorted into retry at once, pause, or give up, and the exact
 * sequence of pauses, without opening a socket.
 */
#include "internal/base/accept_retry.hpp"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

TEST(AcceptRetryTest, ClassifiesFailures) {
  auto sys = [](int e) { return boost::system::error_code(e, boost::system::system_category()); };
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM}) {
    EXPECT_EQ(ClassifyAcceptError(sys(e)), AcceptFailure::Temporary) << e;
    EXPECT_TRUE(IsTemporaryAcceptError(sys(e)));
  }
  for (int e : {ECONNABORTED, EPROTO, ENETUNREACH, EHOSTUNREACH, EINTR}) {
    EXPECT_EQ(ClassifyAcceptError(sys(e)), AcceptFailure::ConnectionGone) << e;
  }
  for (int e : {EBADF, EINVAL, ENOTSOCK, ECANCELED}) {
    EXPECT_EQ(ClassifyAcceptError(sys(e)), AcceptFailure::Fatal) << e;
    EXPECT_FALSE(IsTemporaryAcceptError(sys(e)));
  }
  // Asio's own errors end the loop by two routes: on Linux operation_aborted is ECANCELED, which
  // reaches the default case, while eof belongs to another category.
  EXPECT_EQ(ClassifyAcceptError(boost::asio::error::operation_aborted), AcceptFailure::Fatal);
  EXPECT_EQ(ClassifyAcceptError(boost::asio::error::eof), AcceptFailure::Fatal);
}

TEST(AcceptRetryTest, BackoffDoublesToOneSecondAndResets) {
  AcceptBackoff b;
  std::vector<long> got;
  for (int i = 0; i < 10; ++i) got.push_back(static_cast<long>(b.Next().count()));
  // Doubling 640 gives 1280, which is capped at 1000 and stays there.
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Reset();
  EXPECT_EQ(b.Next(), 5ms);
}

}  // namespace
}  // namespace korvane::base
