// JSON command output: one compact value and a line feed, without HTML
// escaping, members in the order the value writes them.
#pragma once

#include <functional>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/io.hpp"

namespace korvane::cli {

// Writes the one complete value held by `value` (a compact writer) and a line feed.
base::Result<void> WriteJSON(Writer& out, const base::JsonWriter& value);

// Builds the value with `build` on a compact writer, then writes it as above.
base::Result<void> WriteJSON(Writer& out, const std::function<void(base::JsonWriter&)>& build);

}  // namespace korvane::cli
