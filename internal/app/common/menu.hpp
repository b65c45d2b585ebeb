// The interactive menu both programs open when run without arguments: one
// numbered question, one line of input, one choice performed. It never loops,
// and apart from the hub's EASY entry it only prints.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/cli/io.hpp"

namespace korvane::app::common {

// The hub's EASY dry-run, handed in by its runner; the edge hands in none.
using EasyEntry = std::function<base::Result<void>()>;

// Longest selection line the menu reads, newline excluded.
inline constexpr std::size_t kMaxInteractiveLine = 64;

// Shows the menu of `role` in `lang` on io.Out, reads one line from io.In and
// performs that choice. Returns the EASY entry's result,
// ErrEasyPrerequisitesIncomplete when EASY is not available here,
// "app: unsupported interactive selection" for anything that is not a choice,
// or the read or write error.
base::Result<void> Interactive(std::string_view role, const cli::IO& io, std::string_view lang,
                               const EasyEntry& easy);

// One line without its newline, read a byte at a time so that nothing after
// the line is consumed. End of input ends the line (an empty line when nothing
// came); a line longer than `maximum` bytes fails with
// "app: interactive selection is too long".
base::Result<std::string> readInteractiveLine(cli::Reader& in, std::size_t maximum);

}  // namespace korvane::app::common
