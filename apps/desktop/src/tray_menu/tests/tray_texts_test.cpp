#include <tray_menu/tray_texts.hpp>

#include <gtest/gtest.h>

namespace {

using vorkel::tray_menu::tray_language;
using vorkel::tray_menu::tray_texts;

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
    EXPECT_EQ(tray_language(c.locale), c.language) << c.locale.value_or("(absent)");
  }
}

TEST(TrayTexts, ExactWording) {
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
  for (const auto& set : vorkel::tray_menu::detail::kTrayTexts) {
    const std::string_view* first = &set.label_open;
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(first[i].empty()) << set.label_open << " #" << i;
  }
}

}  // namespace
