// The wording of what the user sees outside the web front-end (tray menu, popup labels, native
// close and quit dialogs): 20 texts in eight languages, chosen by locale. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorkel::tray_menu {

struct TrayTexts {
  std::string_view label_open;
  std::string_view label_hide;
  std::string_view label_settings;
  std::string_view label_restart;
  std::string_view label_quit;
  std::string_view restart_title;
  std::string_view restart_message;
  std::string_view restart_button;
  std::string_view quit_title;
  std::string_view quit_message_active;
  std::string_view quit_message_scheduled;
  std::string_view quit_message_both;
  std::string_view quit_button;
  std::string_view cancel_button;
  std::string_view first_notice_title;
  std::string_view first_notice_message;
  std::string_view close_title;
  std::string_view close_message;
  std::string_view minimize_button;
  std::string_view close_quit_button;
};

// The language whose texts a locale gets: "en", "zh", "ja", "es", "fr", "de", "ru" or "pt".
// Absent means "en"; the part before the first "_" or "-", ASCII lower-cased, must be exactly one of
// the seven other codes, else English.
std::string_view tray_language(const std::optional<std::string>& locale);

// All 20 texts of the locale's language; program lifetime.
const TrayTexts& tray_texts(const std::optional<std::string>& locale);

namespace detail {
inline constexpr int kLanguageCount = 8;  // en zh ja es fr de ru pt, in this order
extern const TrayTexts kTrayTexts[kLanguageCount];
}  // namespace detail

}  // namespace vorkel::tray_menu
