/*
 * Looks up short summary lines in a fixed English and Persian table built into the program. State
 * words that get translated go through the same lookup, so both functions draw on one source of
 * text, and neither keeps anything between calls.
 */
#include "internal/app/common/catalog.hpp"

#include <array>

namespace korvane::app::common {

// base::Is matches this object itself, not its wording: another base::Error built from the same
// text is not taken for it, so code must return or wrap this one.
const base::Error ErrEasyPrerequisitesIncomplete("app: EASY prerequisites are incomplete");

namespace {

// The views point at string literals, which live as long as the program.
struct Entry {
  std::string_view key;
  std::string_view english;
  std::string_view persian;
};

// messageCatalog: the summary lines by key.
constexpr std::array<Entry, 7> kMessageCatalog = {{
    {"config_valid", "Configuration is valid.", "پیکربندی معتبر است."},
    {"pair_created", "Pair bundle was written to the private output file; transfer that file through the protected setup channel.", "بسته جفت سازی در فایل خروجی خصوصی نوشته شد؛ همان فایل را فقط از کانال امن راه اندازی منتقل کنید."},
    {"pair_accepted", "Pair bundle verified and staged. No network listener was activated.", "بسته جفت سازی تأیید و stage شد؛ هیچ listener شبکه ای فعال نشد."},
    {"easy_unsupported", "EASY SSH discovery is Hub-only. On the Hub, run: korvane-hub easy --dry-run", "کشف SSH در EASY فقط برای Hub است. روی Hub اجرا کنید: korvane-hub easy --dry-run"},
    {"stopped", "stopped", "متوقف"},
    {"healthy", "healthy", "سالم"},
    {"failed", "failed", "ناموفق"},
}};

}  // namespace

std::string CatalogText(std::string_view key, std::string_view lang) {
  for (const auto& e : kMessageCatalog) {
    if (e.key == key) return std::string(lang == "fa" ? e.persian : e.english);
  }
  return std::string(key);
}

std::string localizedState(std::string_view state, std::string_view lang) {
  if (state == "stopped") return CatalogText("stopped", lang);
  return std::string(state);
}

}  // namespace korvane::app::common
