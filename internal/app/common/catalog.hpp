// The small bilingual table of summary lines that the menu, status, doctor,
// the configuration check and the pair commands print.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace korvane::app::common {

// The text of `key` in `lang`: Persian only for exactly "fa", English for any
// other value (the empty one included); an unknown key comes back unchanged.
std::string CatalogText(std::string_view key, std::string_view lang);

// The state word for status output: "stopped" in the language; any other
// word unchanged.
std::string localizedState(std::string_view state, std::string_view lang);

// "app: EASY prerequisites are incomplete". Runners exit with 2 when a
// command's error is or wraps it.
extern const base::Error ErrEasyPrerequisitesIncomplete;

}  // namespace korvane::app::common
