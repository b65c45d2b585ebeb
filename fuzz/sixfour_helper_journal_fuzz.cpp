// The six-four helper's journal as a rerun of `apply` reads it: any text is
// either refused or read into step states for the plan's steps, and every
// whole-line prefix of an accepted journal is accepted too (a rerun after a
// kill reads exactly such a prefix).
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "internal/sixfourhelper/helper.hpp"

using namespace korvane;

KORVANE_FUZZ_TARGET(sixfour_helper_journal) {
  if (size == 0) return 0;
  const std::size_t steps = 1 + data[0] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto journal = sixfourhelper::ReadJournal(text, steps);
  if (!journal) return 0;
  if (journal->Steps.size() != steps || (!text.empty() && text.back() != '\n')) std::abort();
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (!sixfourhelper::ReadJournal(text.substr(0, at + 1), steps)) std::abort();
  }
  return 0;
}
