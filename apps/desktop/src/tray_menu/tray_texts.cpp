/*
 * Maps a locale string to an index into the eight language sets, then returns either that
 * language's code or its TrayTexts from detail::kTrayTexts. Both functions go through
 * language_index, so the code and the texts always agree.
 */
#include "tray_texts.hpp"

#include <vk/text.hpp>

#include <array>

namespace vorkel::tray_menu {

namespace {
// The order must match the rows of detail::kTrayTexts. Index 0, English, is the fallback.
constexpr std::array<std::string_view, detail::kLanguageCount> kLanguages = {"en", "zh", "ja", "es",
                                                                             "fr", "de", "ru", "pt"};

std::size_t language_index(const std::optional<std::string>& locale) {
  if (!locale) return 0;
  const std::string& text = *locale;
  // npos, when there is no separator, makes substr take the whole string as the primary.
  const std::size_t end = text.find_first_of("_-");
  const std::string primary = vk::text::ascii_lower(std::string_view(text).substr(0, end));
  if (primary.size() != 2) return 0;
  // The loop starts at 1 because a miss returns 0, English, anyway.
  for (std::size_t i = 1; i < kLanguages.size(); ++i) {
    if (primary == kLanguages[i]) return i;
  }
  return 0;
}
}  // namespace

std::string_view tray_language(const std::optional<std::string>& locale) { return kLanguages[language_index(locale)]; }

const TrayTexts& tray_texts(const std::optional<std::string>& locale) {
  return detail::kTrayTexts[language_index(locale)];
}

}  // namespace vorkel::tray_menu
