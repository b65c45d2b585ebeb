/*
 * Pins the exact help texts, messages and language rules of the text functions. The expected texts
 * are typed out in full and not built from the constants under test, so a change of wording, order
 * or spacing there has to be repeated here. The environment test changes KORVANE_LANG for the
 * whole process and leaves it unset at the end.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/cli/text.hpp"

namespace korvane::cli {
namespace {

// Compared whole, so the two-space indent, the blank line after the title and the final newline
// all count.
constexpr std::string_view kHubEnglish =
    "korvane-hub — Korvane secure commands\n"
    "\n"
    "  version [--json]\n"
    "  config validate --config PATH [--json]\n"
    "  status --config PATH [--json]\n"
    "  doctor --config PATH [--json]\n"
    "  pair create --endpoint HOST:PORT --out-file /PRIVATE/PATH\n"
    "  pair listen --listen IP:PORT\n"
    "  pair revoke --token-id ID\n"
    "  pair recovery-create --pair-id EXISTING --out-file /PRIVATE/PATH\n"
    "  pair recovery-listen --pair-id EXISTING --token-id ID --listen IP:PORT\n"
    "  plan full-port --config PATH [--json]\n"
    "  network apply --config PATH --plan-file PATH --approval-file PATH --activation-capsule PATH\n"
    "  network commit --config PATH --activation-capsule PATH | network restore --config PATH\n"
    "  network recover|expire|remove --instance NAME\n"
    "  serve --config PATH [--transport tls|quic|wss]\n"
    "  easy --dry-run --config PATH  # confirm host key and discover Kharej read-only\n";

// Only the title and the comment of the easy line are Persian; the rest is English in both
// languages. The pair recovery-join entry is split over two literals but is one line, as the first
// has no newline.
constexpr std::string_view kEdgePersian =
    "korvane-edge — فرمان های امن Korvane\n"
    "\n"
    "  version [--json]\n"
    "  config validate --config PATH [--json]\n"
    "  status --config PATH [--json]\n"
    "  doctor --config PATH [--json]\n"
    "  pair inspect [--token-file /PRIVATE/PATH] [--json]  # read-only; hidden stdin by default\n"
    "  pair join  # hidden stdin or --token-file\n"
    "  pair recover --config PATH  # private local crash receipt\n"
    "  pair recovery-join --config PATH --out-file PATH --hub-key-hash HASH --policy-hash HASH --hub-ca-hash HASH "
    "--feature SCOPE  # fresh KVR1, same existing Edge identity\n"
    "  plan full-port --config PATH [--json]\n"
    "  network apply --config PATH --plan-file PATH --approval-file PATH --activation-capsule PATH\n"
    "  network commit --config PATH --activation-capsule PATH | network restore --config PATH\n"
    "  network recover|expire|remove --instance NAME\n"
    "  serve --config PATH [--transport tls|quic|wss]\n"
    "  easy --dry-run --config PATH  # تایید host key و کشف فقط خواندنی Kharej\n";

TEST(UsageTest, HubEnglishExact) {
  EXPECT_EQ(Usage("hub", "en"), kHubEnglish);
  // Any role but edge is the hub's text; any language but fa is English.
  EXPECT_EQ(Usage("relay", "FA"), kHubEnglish);
}

TEST(UsageTest, EdgePersianExact) {
  EXPECT_EQ(Usage("edge", "fa"), kEdgePersian);
  auto english = Usage("edge", "en");
  // rfind with position 0 matches only at the start, so this checks the prefix: program name,
  // title and blank line.
  EXPECT_EQ(english.rfind("korvane-edge — Korvane secure commands\n\n", 0), 0u);
  EXPECT_NE(english.find("  pair recover --config PATH  # private local crash receipt\n"), std::string::npos);
  EXPECT_EQ(english.find("pair create"), std::string::npos);
}

TEST(TextTest, Table) {
  EXPECT_EQ(Text("pair_created", "fa"), "بسته جفت سازی در فایل خروجی خصوصی نوشته شد؛ همان فایل را فقط از کانال امن راه اندازی منتقل کنید.");
  EXPECT_EQ(Text("pair_created", "FA"), "Pair bundle was written to the private output file; transfer that file through the protected setup channel.");
  EXPECT_EQ(Text("config_valid", "en"), "Configuration is valid.");
  EXPECT_EQ(Text("config_valid", "fa"), "پیکربندی معتبر است.");
  EXPECT_EQ(Text("easy_unsupported", "fa"), "کشف SSH در EASY فقط برای Hub است. روی Hub اجرا کنید: korvane-hub easy --dry-run --config PATH");
  EXPECT_EQ(Text("stopped", "fa"), "متوقف");
  EXPECT_EQ(Text("no_such_id", "fa"), "no_such_id");
}

TEST(LanguageTest, DefaultFromEnvironment) {
  // A null env stands for an unset variable, which differs from the empty string that a later case
  // sets.
  struct Case {
    const char* env;
    const char* want;
  };
  for (auto c : {Case{nullptr, "en"}, Case{" FA\t", "fa"}, Case{"fa", "fa"}, Case{"fa_IR", "en"},
                  Case{"persian", "en"}, Case{"", "en"}, Case{"en", "en"}}) {
    if (c.env == nullptr) {
      ::unsetenv("KORVANE_LANG");
    } else {
      ::setenv("KORVANE_LANG", c.env, 1);
    }
    // The value has to be read again at each call; were it kept from the first, the " FA\t" case
    // would already fail. Null is replaced before streaming, as a null char pointer must not go to
    // a stream.
    EXPECT_EQ(defaultLanguage(), c.want) << (c.env ? c.env : "(unset)");
  }
  ::unsetenv("KORVANE_LANG");
}

TEST(LanguageTest, Validate) {
  EXPECT_TRUE(validateLanguage("en").has_value());
  EXPECT_TRUE(validateLanguage("fa").has_value());
  // Case and spaces count here: "FA" and "en " fail, though defaultLanguage takes " FA\t" for
  // Persian.
  for (auto bad : {"FA", "", "de", "en "}) {
    auto r = validateLanguage(bad);
    // Stops here on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "--lang must be en or fa");
    EXPECT_TRUE(IsUsageError(r.error()));
  }
}

}  // namespace
}  // namespace korvane::cli
