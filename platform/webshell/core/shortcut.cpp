/*
 * Parses shortcut text such as "ctrl+Shift+a" into a set of modifier bits plus one canonical key
 * name, and prints a Shortcut back as "Control+Shift+a". Modifier words and key names match
 * without regard to case. A single letter or digit is stored lowercased, a named key in its
 * kNamedKeys spelling, and a function key as F1 to F24.
 */
#include <webshell/plugins.hpp>

#include <vk/text.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace webshell {
namespace {

using vk::text::ascii_lower;

std::optional<std::uint32_t> modifier(std::string_view word) {
  const std::string w = ascii_lower(word);
  if (w == "control" || w == "ctrl") return Shortcut::Control;
  if (w == "alt") return Shortcut::Alt;
  if (w == "shift") return Shortcut::Shift;
  if (w == "super") return Shortcut::Super;
  return std::nullopt;
}

// Canonical spelling of a named key, looked up case-insensitively.
constexpr std::array<std::string_view, 15> kNamedKeys = {
    "Escape", "Space",     "Enter",     "Tab",       "Backspace",  "Delete",    "Insert",     "Home",
    "End",    "PageUp",    "PageDown",  "ArrowUp",   "ArrowDown",  "ArrowLeft", "ArrowRight",
};

std::optional<std::string> key_name(std::string_view word) {
  // isalnum takes the char as unsigned char, since a negative value is undefined for it.
  if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0]))) return ascii_lower(word);
  const std::string w = ascii_lower(word);
  if (w == "esc") return "Escape";
  for (auto k : kNamedKeys)
    if (vk::text::ascii_iequals(k, w)) return std::string(k);
  // Accepts "f" followed by one or two digits: "f05" gives F5, while "f0" and "f25" are refused,
  // and the length limit keeps stoi far from overflow.
  if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f' &&
      std::all_of(w.begin() + 1, w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int n = std::stoi(w.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

}  // namespace

std::string Shortcut::to_string() const {
  std::string out;
  // Modifiers print in this fixed order, whatever order the text used, and each at most once.
  for (auto [bit, name] : {std::pair{Control, "Control"}, {Alt, "Alt"}, {Shift, "Shift"}, {Super, "Super"}})
    if (modifiers & bit) out.append(name).append("+");
  return out + key;
}

vk::Result<Shortcut> parse_shortcut(const std::string& text) {
  if (text.empty()) return vk::error("empty shortcut");
  Shortcut s;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view piece =
        std::string_view(text).substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    // An empty piece comes from a leading, trailing or doubled '+', so "ctrl++" is refused rather
    // than read as the plus key.
    if (piece.empty()) return vk::error("missing key in shortcut '" + text + "'");
    // Any piece after the key is refused, so "a+ctrl" fails, while a repeated modifier such as
    // "ctrl+ctrl" passes because its bits are simply ORed.
    if (!s.key.empty()) return vk::error("the key must come last in shortcut '" + text + "'");
    if (auto m = modifier(piece)) {
      s.modifiers |= *m;
    } else if (auto k = key_name(piece)) {
      s.key = *k;
    } else {
      return vk::error("unsupported key '" + std::string(piece) + "'");
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // Reached for text that has only modifiers, such as "ctrl+shift".
  if (s.key.empty()) return vk::error("missing key in shortcut '" + text + "'");
  return s;
}

}  // namespace webshell
