// Output language, the bilingual summary lines and the help text.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"

namespace korvane::cli {

inline constexpr std::string_view kLangEnglish = "en";
inline constexpr std::string_view kLangPersian = "fa";

// The process's default language: KORVANE_LANG, trimmed and lower-cased, when
// it is exactly "fa"; "en" in every other case. Read anew at every call.
std::string defaultLanguage();

// A usage error unless `lang` is exactly "en" or "fa".
base::Result<void> validateLanguage(std::string_view lang);

// The table's text for `id` in `lang` (Persian only for exactly "fa"); an
// unknown id comes back unchanged.
std::string Text(std::string_view id, std::string_view lang);

// The help text of the role's program ("edge" selects korvane-edge, any other
// role korvane-hub); "fa" selects the Persian title and easy comment.
std::string Usage(Role role, std::string_view lang);

}  // namespace korvane::cli
