#include "internal/base/bounded_read.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/unique_fd.hpp"

namespace korvane::base {
namespace {

// A stream socket whose writer sends `bytes` bytes and closes; reads come in
// pieces. (A socket rather than a pipe: the writer may outlive the reader
// without a SIGPIPE.)
struct Fed {
  UniqueFd reader;
  std::thread writer;
  explicit Fed(std::size_t bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    reader.reset(fds[0]);
    writer = std::thread([w = fds[1], bytes] {
      std::string chunk(4096, 'x');
      std::size_t left = bytes;
      while (left > 0) {
        auto n = ::send(w, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader stopped early
        left -= static_cast<std::size_t>(n);
      }
      ::close(w);
    });
  }
  ~Fed() {
    reader.reset();
    writer.join();
  }
};

TEST(ReadUpTo, KeepsOneByteMoreThanTheLimitAtMost) {
  struct Case {
    std::size_t written, limit, kept;
  };
  const Case cases[] = {{0, 10, 0}, {10, 10, 10}, {11, 10, 11}, {200000, 10, 11}, {100000, 70000, 70001},
                        {70000, 100000, 70000}};
  for (const auto& c : cases) {
    Fed fed(c.written);
    auto got = ReadUpTo(fed.reader.get(), c.limit);
    ASSERT_TRUE(got) << c.written;
    EXPECT_EQ(got->size(), c.kept) << c.written << " bytes, limit " << c.limit;
    EXPECT_EQ(got->find_first_not_of('x'), std::string::npos);
  }
}

TEST(ReadUpTo, AFailedReadGivesItsErrno) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.ok());
  auto got = ReadUpTo(dir.get(), 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EISDIR);
}

}  // namespace
}  // namespace korvane::base
