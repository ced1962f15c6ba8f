/*
 * Checks three things about the tray texts: which language a locale selects, the exact wording of
 * a few sample texts, and that every text of every language set is non-empty.
 */
#include <tray_menu/tray_texts.hpp>

#include <gtest/gtest.h>

namespace {

using vorkel::tray_menu::tray_language;
using vorkel::tray_menu::tray_texts;

// Each row traces language_index. "Zh-Hant-HK" is cut at the first '-' to "Zh" and lower-cased to
// "zh". "zho" and "z" have no separator, so the whole string is the primary and its length is not
// 2. "-zh" and "_zh" cut at index 0 and leave an empty primary. "it" and "nb" are two letters but
// not in the list. Every one of these falls back to "en".
TEST(TrayTexts, LocaleChoosesTheLanguage) {
  const struct {
    std::optional<std::string> locale;
    std::string_view language;
  } cases[] = {
      {"zh-CN", "zh"}, {"zh_TW", "zh"}, {"ZH", "zh"},     {"Zh-Hant-HK", "zh"}, {"pt-BR", "pt"},
      {"DE", "de"},    {"ja", "ja"},    {"es-419", "es"}, {"fr_CA", "fr"},      {"ru-RU", "ru"},
      {"en-US", "en"}, {"it-IT", "en"}, {"nb-NO", "en"},  {"zho", "en"},        {"z", "en"},
      {"", "en"},      {std::nullopt, "en"}, {"-zh", "en"}, {"_zh", "en"},     {"zh\xC3\xA9", "en"},
  };
  for (const auto& c : cases) {
    // The locale, or "(absent)" for nullopt, goes into the failure message so a failing row can be
    // told apart among the twenty.
    EXPECT_EQ(tray_language(c.locale), c.language) << c.locale.value_or("(absent)");
  }
}

TEST(TrayTexts, ExactWording) {
  // An absent locale takes index 0, the English set.
  EXPECT_EQ(tray_texts(std::nullopt).close_quit_button, "Quit Vorkel");
  EXPECT_EQ(tray_texts("zh").close_quit_button, "退出应用");
  EXPECT_EQ(tray_texts("ja").close_quit_button, "終了");
  EXPECT_EQ(tray_texts("fr").quit_title, "Quitter Vorkel ?");  // the blank before "?" belongs to the text
  EXPECT_EQ(tray_texts("zh").restart_title, "重启 Vorkel？");
  EXPECT_EQ(tray_texts("en").first_notice_message,
            "Running tasks continue in the background. You can reopen the window from the system tray, or change "
            "this behavior in Settings \u2192 General.");
  EXPECT_EQ(tray_texts("fr").quit_message_scheduled,
            "Des tâches planifiées ne s'exécuteront pas tant que l'application est fermée. Quitter quand même ?");
}

TEST(TrayTexts, EveryLanguageHasAllTexts) {
  // Walks the raw detail table rather than going through locales, so every one of the
  // kLanguageCount sets is checked directly.
  for (const auto& set : vorkel::tray_menu::detail::kTrayTexts) {
    const std::pair<const char*, std::string_view> texts[] = {
        {"label_open", set.label_open},
        {"label_hide", set.label_hide},
        {"label_settings", set.label_settings},
        {"label_restart", set.label_restart},
        {"label_quit", set.label_quit},
        {"restart_title", set.restart_title},
        {"restart_message", set.restart_message},
        {"restart_button", set.restart_button},
        {"quit_title", set.quit_title},
        {"quit_message_active", set.quit_message_active},
        {"quit_message_scheduled", set.quit_message_scheduled},
        {"quit_message_both", set.quit_message_both},
        {"quit_button", set.quit_button},
        {"cancel_button", set.cancel_button},
        {"first_notice_title", set.first_notice_title},
        {"first_notice_message", set.first_notice_message},
        {"close_title", set.close_title},
        {"close_message", set.close_message},
        {"minimize_button", set.minimize_button},
        {"close_quit_button", set.close_quit_button},
    };
    // The sets carry no language code, so the set's label_open is printed to show which language
    // has the empty text.
    for (const auto& [name, text] : texts) EXPECT_FALSE(text.empty()) << set.label_open << " " << name;
  }
}

}  // namespace
