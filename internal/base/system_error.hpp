// Operating-system errors as error values that callers can test by identity.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace korvane::base {

// The kinds of system error that callers branch on. An error made by
// SystemError for ENOENT wraps ErrNotExist, for EEXIST ErrExist.
extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrExist;     // "file already exists"

// "<op> <path>: <system text>" for errno `errnum`; wraps ErrNotExist or
// ErrExist where the number means that.
Error SystemError(std::string_view op, std::string_view path, int errnum);

// True when the error is, or wraps, the system's not-found error.
inline bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }

}  // namespace korvane::base
