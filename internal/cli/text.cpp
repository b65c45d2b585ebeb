/*
 * Holds the wording of the command line and picks it by language and role. Text looks a message up
 * in a constant table, and Usage puts the help together from constant lines, of which only the
 * title and the easy line have a Persian form. defaultLanguage and validateLanguage deal with the
 * language value; the other two do not check it and fall back to English, so a bad value goes
 * unnoticed unless validateLanguage ran first.
 */
#include "internal/cli/text.hpp"

#include <array>
#include <cstdlib>

#include "internal/base/text.hpp"

namespace korvane::cli {

namespace {

struct Message {
  std::string_view id;
  std::string_view english;
  std::string_view persian;
};

// The size is written out and has to grow with the list: an eighth entry does not compile while it
// says 7.
constexpr std::array<Message, 7> kMessages = {{
    {"config_valid", "Configuration is valid.", "پیکربندی معتبر است."},
    {"pair_created", "Pair bundle was written to the private output file; transfer that file through the protected setup channel.", "بسته جفت سازی در فایل خروجی خصوصی نوشته شد؛ همان فایل را فقط از کانال امن راه اندازی منتقل کنید."},
    {"pair_accepted", "Pair bundle verified and staged. No network listener was activated.", "بسته جفت سازی تأیید و stage شد؛ هیچ listener شبکه ای فعال نشد."},
    {"easy_unsupported", "EASY SSH discovery is Hub-only. On the Hub, run: korvane-hub easy --dry-run --config PATH", "کشف SSH در EASY فقط برای Hub است. روی Hub اجرا کنید: korvane-hub easy --dry-run --config PATH"},
    {"stopped", "stopped", "متوقف"},
    {"healthy", "healthy", "سالم"},
    {"failed", "failed", "ناموفق"},
}};

// Starts with a space because Usage appends it straight to the program name.
constexpr std::string_view kTitleEnglish = " — Korvane secure commands";
constexpr std::string_view kTitlePersian = " — فرمان های امن Korvane";
constexpr std::string_view kEasyEnglish = "easy --dry-run --config PATH  # confirm host key and discover Kharej read-only";
constexpr std::string_view kEasyPersian = "easy --dry-run --config PATH  # تایید host key و کشف فقط خواندنی Kharej";

// Each element is spelled as a string_view so that std::array deduces that type and not a char
// pointer.
constexpr std::array kHubPairLines = {
    std::string_view("pair create --endpoint HOST:PORT --out-file /PRIVATE/PATH"),
    std::string_view("pair listen --listen IP:PORT"),
    std::string_view("pair revoke --token-id ID"),
    std::string_view("pair recovery-create --pair-id EXISTING --out-file /PRIVATE/PATH"),
    std::string_view("pair recovery-listen --pair-id EXISTING --token-id ID --listen IP:PORT"),
};

// The last entry is two adjacent literals that the language joins into one, so the space that ends
// the first keeps the words apart.
constexpr std::array kEdgePairLines = {
    std::string_view("pair inspect [--token-file /PRIVATE/PATH] [--json]  # read-only; hidden stdin by default"),
    std::string_view("pair join  # hidden stdin or --token-file"),
    std::string_view("pair recover --config PATH  # private local crash receipt"),
    std::string_view("pair recovery-join --config PATH --out-file PATH --hub-key-hash HASH --policy-hash HASH "
                     "--hub-ca-hash HASH --feature SCOPE  # fresh KVR1, same existing Edge identity"),
};

}  // namespace

std::string defaultLanguage() {
  const char* env = std::getenv("KORVANE_LANG");
  // getenv gives null for an unset variable, so that is tested before the value is used. " FA\t"
  // becomes "fa" and selects Persian, while "fa_IR" stays unequal and gives English.
  if (env != nullptr && base::ToLowerASCII(base::TrimSpace(env)) == kLangPersian) return std::string(kLangPersian);
  return std::string(kLangEnglish);
}

base::Result<void> validateLanguage(std::string_view lang) {
  // No trimming or case folding here, unlike defaultLanguage: "FA" is refused.
  if (lang == kLangEnglish || lang == kLangPersian) return {};
  return base::Fail(UsageError("--lang must be en or fa"));
}

std::string Text(std::string_view id, std::string_view lang) {
  for (const auto& m : kMessages) {
    if (m.id == id) return std::string(lang == kLangPersian ? m.persian : m.english);
  }
  return std::string(id);
}

std::string Usage(Role role, std::string_view lang) {
  const bool edge = role == kRoleEdge;
  const bool persian = lang == kLangPersian;
  std::string out(edge ? "korvane-edge" : "korvane-hub");
  out += persian ? kTitlePersian : kTitleEnglish;
  out += "\n\n";
  // Adds one help line with two spaces in front and a newline behind, so the constants carry
  // neither.
  auto line = [&out](std::string_view text) {
    out += "  ";
    out += text;
    out += '\n';
  };
  line("version [--json]");
  line("config validate --config PATH [--json]");
  line("status --config PATH [--json]");
  line("doctor --config PATH [--json]");
  if (edge) {
    for (auto l : kEdgePairLines) line(l);
  } else {
    for (auto l : kHubPairLines) line(l);
  }
  line("plan full-port --config PATH [--json]");
  line("network apply --config PATH --plan-file PATH --approval-file PATH --activation-capsule PATH");
  line("network commit --config PATH --activation-capsule PATH | network restore --config PATH");
  line("network recover|expire|remove --instance NAME");
  line("serve --config PATH [--transport tls|quic|wss]");
  line(persian ? kEasyPersian : kEasyEnglish);
  return out;
}

}  // namespace korvane::cli
