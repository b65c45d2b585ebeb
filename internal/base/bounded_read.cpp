/*
 * Reads a descriptor into a buffer that doubles from 32768 bytes up to one byte past the limit,
 * wiping each buffer it gives up.
 */
#include "internal/base/bounded_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/crypto.hpp"

namespace korvane::base {

std::expected<std::string, int> ReadUpTo(int fd, std::size_t limit) {
  constexpr std::size_t kChunk = 32768;
  const std::size_t cap = limit + 1;
  std::string out;
  out.resize(std::min(cap, kChunk));
  std::size_t total = 0;
  while (total < cap) {
    // With a limit of 70000 the buffer grows 32768, 65536, 70001; the loop stops at `cap`, so a
    // full buffer here still has room to grow.
    if (total == out.size()) {
      // Grown by hand so the old buffer is wiped, not just freed.
      std::string bigger(std::min(cap, out.size() * 2), '\0');
      std::copy_n(out.data(), total, bigger.data());
      Wipe(out);
      out.swap(bigger);
    }
    ssize_t n = ::read(fd, out.data() + total, out.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      Wipe(out);
      return std::unexpected(err);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  out.resize(total);
  return out;
}

}  // namespace korvane::base
