/*
 * Exercises the streams from memory, over real pipes and under a context that is cancelled, and
 * then the JSON output on top of a writer. The pipe tests depend on the order of closes, because a
 * reader sees the end of input only once no write end is open. Descriptors are closed by the tests
 * themselves, since the readers and writers do not own them.
 */
#include "internal/cli/io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/cli/json_output.hpp"

namespace korvane::cli {
namespace {

using namespace std::chrono_literals;

std::string readAll(Reader& r) {
  std::string out;
  // Kept smaller than the test texts, so that a read has to continue where the previous one
  // stopped.
  char buf[3];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      // A failure other than the end of input is recorded here, and the text gathered so far is
      // still returned for comparison.
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
      return out;
    }
    out.append(buf, *n);
  }
}

TEST(IOTest, NormalizeFillsMissingStreams) {
  IO io = IO{}.Normalize();
  ASSERT_NE(io.In, nullptr);
  ASSERT_NE(io.Out, nullptr);
  ASSERT_NE(io.Err, nullptr);
  char c;
  auto n = io.In->Read({&c, 1});
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
  EXPECT_TRUE(io.Out->Write("dropped").has_value());

  StringWriter out;
  IO given{nullptr, &out, nullptr};
  // A stream that was given must come through as the same pointer, not be replaced by the
  // discarding one.
  EXPECT_EQ(given.Normalize().Out, &out);
}

TEST(IOTest, StringStreams) {
  StringReader r("hello world");
  EXPECT_EQ(readAll(r), "hello world");
  StringWriter w;
  ASSERT_TRUE(w.Write("a").has_value());
  ASSERT_TRUE(w.Write("b").has_value());
  EXPECT_EQ(w.str(), "ab");
  EXPECT_FALSE(IsTerminal(r));
  EXPECT_FALSE(IsTerminal(w));
}

TEST(IOTest, FdStreamsOverAPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  FdWriter w(p[1]);
  ASSERT_TRUE(w.Write("line\n").has_value());
  ::close(p[1]);
  FdReader r(p[0]);
  // Returns only because the write end was closed above; with it open, the read after the last
  // byte would wait forever.
  EXPECT_EQ(readAll(r), "line\n");
  EXPECT_FALSE(IsTerminal(r));
  ::close(p[0]);
}

TEST(IOTest, WriteToClosedPipeFails) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  // By default SIGPIPE would kill the test process; when it is ignored, write fails with EPIPE and
  // the error can be checked. The old handler is put back right after the write.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  FdWriter w(p[1]);
  auto r = w.Write("x");
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write: Broken pipe");
  ::close(p[1]);
}

// A read that waits on input that never comes ends when the context ends.
TEST(IOTest, FdReaderInterruptedByContext) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  FdReader r(p[0], ctx);
  std::thread canceller([c = cancel] {
    // The delay makes it likely that the read is already waiting in poll when the context ends; if
    // it is not, the check before poll gives the same error.
    std::this_thread::sleep_for(50ms);
    c();
  });
  char buf[8];
  auto n = r.Read(buf);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), base::Canceled));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(IOTest, FdReaderWithLiveContextReadsData) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    FdReader r(p[0], ctx);
    ASSERT_EQ(::write(p[1], "ok", 2), 2);
    ::close(p[1]);
    EXPECT_EQ(readAll(r), "ok");
  }
  cancel();  // after the reader is gone: its hook must not run
  ::close(p[0]);
}

TEST(WriteJSONTest, CompactUnescapedOneLine) {
  StringWriter out;
  auto r = WriteJSON(out, [](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("expires_at").String("2026-01-31T08:15:00Z");
    w.Key("token_id").String("<b> & co");
    w.EndObject();
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(out.str(), "{\"expires_at\":\"2026-01-31T08:15:00Z\",\"token_id\":\"<b> & co\"}\n");
}

class FailingWriter final : public Writer {
 public:
  base::Result<void> Write(std::string_view) override { return base::Fail(base::ErrShortWrite); }
};

TEST(WriteJSONTest, ReturnsWriteError) {
  FailingWriter out;
  base::JsonWriter w;
  w.Bool(true);
  // Uses the overload that takes a finished value, and the writer's own error must come back
  // recognisable.
  auto r = WriteJSON(out, w);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrShortWrite));
}

}  // namespace
}  // namespace korvane::cli
