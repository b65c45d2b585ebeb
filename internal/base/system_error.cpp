/*
 * Turns an errno into an error whose text reads like "open /x: no such file or directory", and
 * wraps a shared error value for ENOENT and EEXIST so that callers can test the kind instead of
 * the text.
 */
#include "internal/base/system_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace korvane::base {

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::strerror(errnum);
  // "No such file or directory" reads better inside a longer message in lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    // Text that opens with two capitals, such as an acronym, does not get here and keeps its case.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  std::string message = fmt::format("{} {}: {}", op, path, text);
  switch (errnum) {
    case ENOENT:
      return Wrap(ErrNotExist, std::move(message));
    case EEXIST:
      return Wrap(ErrExist, std::move(message));
    default:
      return Error(std::move(message));
  }
}

}  // namespace korvane::base
