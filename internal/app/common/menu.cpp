/*
 * Shows a fixed menu in English or Persian, reads one line and performs the one choice it names.
 * Interactive writes the block from menuBlock, takes the line from readInteractiveLine, trims it
 * and goes down a chain of comparisons, each of which returns. The digits in the menu texts are
 * plain text, so renumbering a line also means changing those comparisons.
 */
#include "internal/app/common/menu.hpp"

#include <array>

#include <fmt/format.h>

#include "internal/app/common/catalog.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/text.hpp"

namespace korvane::app::common {

namespace {

constexpr std::array<std::string_view, 10> kMenuEnglish = {
    "Korvane",
    "1. EASY — Automatic Setup (Recommended)",
    "2. ADVANCED / MANUAL Setup",
    "3. Manage Tunnels & Ports",
    "4. Status / Test / Repair",
    "5. Server Optimizer",
    "6. Update / Backup / Restore",
    "7. Uninstall",
    "0. Exit",
    "Select [1]:",
};

// Keep the same order and number of lines as the English menu: an entry left out would be
// value-initialized and print as a blank line.
constexpr std::array<std::string_view, 10> kMenuPersian = {
    "Korvane",
    "1. EASY — راه اندازی خودکار (پیشنهاد شده)",
    "2. ADVANCED / MANUAL — راه اندازی پیشرفته",
    "3. مدیریت تونل ها و پورت ها",
    "4. وضعیت / تست / تعمیر",
    "5. بهینه ساز سرور",
    "6. بروزرسانی / پشتیبان / بازیابی",
    "7. حذف نصب",
    "0. خروج",
    "انتخاب [1]:",
};

struct Hint {
  std::string_view key;
  std::string_view english;
  std::string_view persian;
};

// Choices 3 to 6, in that order.
constexpr std::array<Hint, 4> kHints = {{
    {"manage", "Use the validated config plus explicit serve, pair, and full-port plan commands shown by --help.", "از config اعتبارسنجی شده و فرمان های صریح serve، pair و plan full-port در --help استفاده کنید."},
    {"diagnostics", "Run status and doctor with the exact role config; doctor is read-only.", "status و doctor را با config دقیق همان نقش اجرا کنید؛ doctor فقط خواندنی است."},
    {"optimizer", "Optimizer apply is intentionally unavailable from this menu until an approved plan is supplied.", "اعمال بهینه ساز تا ارائه plan تأییدشده عمداً از این منو در دسترس نیست."},
    {"lifecycle", "Use the signed release installer for update/rollback and retain its verified backup generation.", "برای بروزرسانی یا rollback از نصب گر release امضاشده استفاده و نسل پشتیبان تأییدشده را نگهداری کنید."},
}};

// Only the exact code "fa" selects Persian; "FA" or an empty code gets English.
std::string menuBlock(std::string_view lang) {
  const auto& lines = lang == "fa" ? kMenuPersian : kMenuEnglish;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += '\n';
  return out;
}

}  // namespace

base::Result<std::string> readInteractiveLine(cli::Reader& in, std::size_t maximum) {
  std::string line;
  for (;;) {
    char c;
    // A one-byte span keeps whatever follows the newline unread for the next reader.
    auto n = in.Read({&c, 1});
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return line;
      return base::Fail(n.error());
    }
    if (c == '\n') return line;
    line += c;
    // Checked after the byte is added: with a maximum of 64 the 65th byte fails, while 64 bytes
    // and a newline pass. Blanks and a carriage return count too, as trimming comes later.
    if (line.size() > maximum) return base::Fail(base::Error("app: interactive selection is too long"));
  }
}

base::Result<void> Interactive(std::string_view role, const cli::IO& streams, std::string_view lang,
                               const EasyEntry& easy) {
  // A caller may leave streams null, and io.Out is used below without a check, so everything goes
  // through the normalized copy.
  const cli::IO io = streams.Normalize();
  // The menu is shown even when nobody reads it; only the choice matters.
  (void)io.Out->Write(menuBlock(lang));

  auto line = readInteractiveLine(*io.In, kMaxInteractiveLine);
  if (!line) return base::Fail(line.error());
  // This is a view into the text of line, which must therefore outlive it.
  const std::string_view choice = base::TrimSpace(*line);

  // An empty line, or end of input at once, takes the default shown as [1].
  if (choice.empty() || choice == "1") {
    if (role == "hub" && easy) return easy();
    (void)io.Out->Write(CatalogText("easy_unsupported", lang) + "\n");
    return base::Fail(ErrEasyPrerequisitesIncomplete);
  }
  if (choice == "2") return io.Out->Write(cli::Usage(role, lang));
  // The length test keeps out input such as "34". The digit then becomes an index: '3' gives 0,
  // '5' gives 2 and '6' gives 3, the last hint.
  if (choice.size() == 1 && choice[0] >= '3' && choice[0] <= '6') {
    const Hint& hint = kHints[static_cast<std::size_t>(choice[0] - '3')];
    return io.Out->Write(std::string(lang == "fa" ? hint.persian : hint.english) + "\n");
  }
  if (choice == "7") {
    // Shown for the operator to run; never run from here.
    return io.Out->Write(fmt::format("sudo /usr/local/sbin/korvane-uninstall --role {} --dry-run\n", role));
  }
  if (choice == "0") return {};
  return base::Fail(base::Error("app: unsupported interactive selection"));
}

}  // namespace korvane::app::common
