// Reading a descriptor to its end without letting a large or endless file
// take memory without bound.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace korvane::base {

// Reads `fd` until end of file, keeping at most `limit` + 1 bytes: a result
// longer than `limit` means the file is longer than allowed, and the rest is
// not read. An interrupted read is retried. On a failed read the errno, and
// what was read so far is wiped first (the file may hold a secret); callers
// word the error themselves.
std::expected<std::string, int> ReadUpTo(int fd, std::size_t limit);

}  // namespace korvane::base
