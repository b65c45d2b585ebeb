/*
 * Drives the menu through in-memory streams and compares its complete output and its error. Most
 * tests go through runMenu, which builds the streams, calls Interactive and packs both results
 * into an Outcome. The read error and the line reader are tested by direct calls, and the last
 * test looks up catalog texts and state names.
 */
#include "internal/app/common/menu.hpp"

#include <gtest/gtest.h>

#include "internal/app/common/catalog.hpp"
#include "internal/cli/text.hpp"

namespace korvane::app::common {
namespace {

// The whole block is spelled out again instead of being shared with the menu's code, so a changed
// word, order or newline there fails here until both agree.
constexpr std::string_view kMenuEnglish = "Korvane\n1. EASY — Automatic Setup (Recommended)\n2. ADVANCED / MANUAL Setup\n3. Manage Tunnels & Ports\n4. Status / Test / Repair\n5. Server Optimizer\n6. Update / Backup / Restore\n7. Uninstall\n0. Exit\nSelect [1]:\n";
constexpr std::string_view kMenuPersian = "Korvane\n1. EASY — راه اندازی خودکار (پیشنهاد شده)\n2. ADVANCED / MANUAL — راه اندازی پیشرفته\n3. مدیریت تونل ها و پورت ها\n4. وضعیت / تست / تعمیر\n5. بهینه ساز سرور\n6. بروزرسانی / پشتیبان / بازیابی\n7. حذف نصب\n0. خروج\nانتخاب [1]:\n";

// What one run printed and how it ended; err stays empty when Interactive succeeded.
struct Outcome {
  std::string out;
  std::optional<base::Error> err;
};

// Without an entry the default makes an empty function, so choice 1 takes the path where EASY is
// unavailable, even for the hub.
Outcome runMenu(std::string_view role, std::string input, std::string_view lang, const EasyEntry& easy = nullptr) {
  cli::StringReader in(std::move(input));
  cli::StringWriter out;
  cli::StringWriter err;
  auto r = Interactive(role, cli::IO{&in, &out, &err}, lang, easy);
  // Checked on every run: error text goes back to the caller in the result and is never written to
  // the error stream.
  EXPECT_EQ(err.str(), "");
  Outcome o{out.str(), std::nullopt};
  if (!r) o.err = r.error();
  return o;
}

TEST(MenuTest, ChoicesPrintTheirText) {
  struct Case {
    std::string role;
    std::string input;
    std::string lang;
    std::string after;  // printed after the menu block
  };
  // The inputs also cover the edges of reading: " 4 \r\n" is trimmed to "4", "5" ends without a
  // newline, and of "6\nignored\n" only the first line counts. The language "FA" expects English,
  // because the code is compared exactly.
  const std::vector<Case> cases = {
      {"hub", "2\n", "en", cli::Usage("hub", "en")},
      {"edge", "2\n", "fa", cli::Usage("edge", "fa")},
      {"hub", "3\n", "en", "Use the validated config plus explicit serve, pair, and full-port plan commands shown by --help.\n"},
      {"edge", " 4 \r\n", "en", "Run status and doctor with the exact role config; doctor is read-only.\n"},
      {"hub", "4\n", "fa", "status و doctor را با config دقیق همان نقش اجرا کنید؛ doctor فقط خواندنی است.\n"},
      {"hub", "5", "FA", "Optimizer apply is intentionally unavailable from this menu until an approved plan is supplied.\n"},
      {"edge", "6\nignored\n", "fa", "برای بروزرسانی یا rollback از نصب گر release امضاشده استفاده و نسل پشتیبان تأییدشده را نگهداری کنید.\n"},
      {"edge", "7\n", "en", "sudo /usr/local/sbin/korvane-uninstall --role edge --dry-run\n"},
      {"hub", "\t7\n", "fa", "sudo /usr/local/sbin/korvane-uninstall --role hub --dry-run\n"},
      {"hub", "0\n", "en", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.lang + " " + c.input);
    auto o = runMenu(c.role, c.input, c.lang);
    // The message is evaluated only when the check fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(o.err.has_value()) << o.err->Message();
    EXPECT_EQ(o.out, std::string(c.lang == "fa" ? kMenuPersian : kMenuEnglish) + c.after);
  }
}

TEST(MenuTest, UnsupportedSelections) {
  // "04" is two characters and so neither 0 nor 4, and "1 2" keeps its inner blank after trimming.
  for (std::string input : {"04\n", "8\n", "1 2\n", "x", "-1\n"}) {
    auto o = runMenu("hub", input, "en");
    ASSERT_TRUE(o.err.has_value()) << input;
    EXPECT_EQ(o.err->Message(), "app: unsupported interactive selection");
  }
}

TEST(MenuTest, LineLengthBound) {
  // Trimmed, 65 blanks would be the empty default choice. The error shows that the limit applies
  // to the raw bytes, before trimming.
  auto o = runMenu("hub", std::string(65, ' ') + "\n", "en");
  ASSERT_TRUE(o.err.has_value());
  EXPECT_EQ(o.err->Message(), "app: interactive selection is too long");
  // 64 bytes and a newline are read, then judged as a choice.
  o = runMenu("hub", std::string(63, ' ') + "3\n", "en");
  EXPECT_FALSE(o.err.has_value());
  EXPECT_EQ(o.out, std::string(kMenuEnglish) + "Use the validated config plus explicit serve, pair, and full-port plan commands shown by --help.\n");
}

TEST(MenuTest, EasyOnTheHubRunsTheEntry) {
  int calls = 0;
  const base::Error entryFailed("easy entry failed");
  // No input at all reads as an empty line, which is choice 1. The entry's own error must come
  // back to the caller.
  auto o = runMenu("hub", "", "en", [&]() -> base::Result<void> {
    ++calls;
    return base::Fail(entryFailed);
  });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(o.err.has_value());
  EXPECT_TRUE(base::Is(*o.err, entryFailed));
  o = runMenu("hub", "1\n", "en", [&]() -> base::Result<void> {
    ++calls;
    return {};
  });
  // The counter runs on over both menus, so 2 means one call for each.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(o.err.has_value());
}

TEST(MenuTest, EasyWithoutEntryPointsToTheHub) {
  struct Case {
    std::string role;
    std::string lang;
    std::string text;
  };
  // The third case is the hub without an entry: it gets the same text and error as the edge, since
  // EASY needs both the hub role and an entry.
  for (const auto& c : {Case{"edge", "en", "EASY SSH discovery is Hub-only. On the Hub, run: korvane-hub easy --dry-run"},
                        Case{"edge", "fa", "کشف SSH در EASY فقط برای Hub است. روی Hub اجرا کنید: korvane-hub easy --dry-run"},
                        Case{"hub", "en", "EASY SSH discovery is Hub-only. On the Hub, run: korvane-hub easy --dry-run"}}) {
    auto o = runMenu(c.role, "", c.lang);
    ASSERT_TRUE(o.err.has_value());
    EXPECT_TRUE(base::Is(*o.err, ErrEasyPrerequisitesIncomplete));
    EXPECT_EQ(o.out, std::string(c.lang == "fa" ? kMenuPersian : kMenuEnglish) + c.text + "\n");
  }
  // The edge never runs an entry, even when one is handed in.
  bool ran = false;
  auto o = runMenu("edge", "1\n", "en", [&]() -> base::Result<void> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(o.err.has_value());
  EXPECT_TRUE(base::Is(*o.err, ErrEasyPrerequisitesIncomplete));
}

// Fails with ErrUnexpectedEOF, which must stay distinct from ErrEOF: the latter ends the line
// normally and would select the default.
class FailingReader final : public cli::Reader {
 public:
  base::Result<std::size_t> Read(std::span<char>) override { return base::Fail(base::ErrUnexpectedEOF); }
};

TEST(MenuTest, ReadErrorIsReturned) {
  FailingReader in;
  // The menu is written before the read, so this run also goes through a null output stream.
  auto r = Interactive("hub", cli::IO{&in, nullptr, nullptr}, "en", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEOF));
}

TEST(MenuTest, ReadLineStopsAtNewline) {
  // The second call finds "cd" only if the first consumed nothing past the newline. It ends at the
  // end of input, and a third call succeeds with an empty line.
  cli::StringReader in("ab\ncd");
  auto a = readInteractiveLine(in, 64);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, "ab");
  auto b = readInteractiveLine(in, 64);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, "cd");
  auto c = readInteractiveLine(in, 64);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, "");
}

// Persian needs the exact code "fa"; "" and "FA" give English. An unknown key comes back as
// itself, and so does the state "active" in Persian.
TEST(CatalogTest, Lookup) {
  EXPECT_EQ(CatalogText("config_valid", "fa"), "پیکربندی معتبر است.");
  EXPECT_EQ(CatalogText("config_valid", ""), "Configuration is valid.");
  EXPECT_EQ(CatalogText("pair_accepted", "fa"), "بسته جفت سازی تأیید و stage شد؛ هیچ listener شبکه ای فعال نشد.");
  EXPECT_EQ(CatalogText("pair_created", "FA"), "Pair bundle was written to the private output file; transfer that file through the protected setup channel.");
  EXPECT_EQ(CatalogText("healthy", "fa"), "سالم");
  EXPECT_EQ(CatalogText("failed", "fa"), "ناموفق");
  EXPECT_EQ(CatalogText("unknown_key", "fa"), "unknown_key");
  EXPECT_EQ(localizedState("stopped", "fa"), "متوقف");
  EXPECT_EQ(localizedState("stopped", "en"), "stopped");
  EXPECT_EQ(localizedState("active", "fa"), "active");
  EXPECT_EQ(ErrEasyPrerequisitesIncomplete.Message(), "app: EASY prerequisites are incomplete");
}

}  // namespace
}  // namespace korvane::app::common
