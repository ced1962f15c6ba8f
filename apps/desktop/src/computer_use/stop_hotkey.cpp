/*
 * Normalises typed shortcut text and keeps at most one global stop hotkey registered.
 * cua_set_stop_hotkey holds the StopHotkeyState lock for its whole run: it first unregisters
 * whatever text was stored, then parses and registers the new text, and stores the normalised text
 * only once registration succeeds, so every early return leaves nothing stored. Presses reach
 * stop_hotkey_pressed through a handler that holds only a weak app pointer.
 */
#include "computer_use.hpp"

#include <vk/text.hpp>

namespace vorkel::computer_use {

// Unknown pieces come back trimmed and lower-cased: " K " gives "k", "CommandOrControl" gives
// "commandorcontrol".
std::string hotkey_token(std::string_view piece) {
  std::string t = vk::text::ascii_lower(vk::text::trim(piece));
  if (t == "ctrl" || t == "control") return "Control";
  if (t == "cmd" || t == "command" || t == "meta" || t == "super") return "Super";
  if (t == "alt" || t == "option") return "Alt";
  if (t == "shift") return "Shift";
  if (t == "esc" || t == "escape") return "Escape";
  return t;
}

// Empty pieces are kept, so "Ctrl+" becomes "Control+" and the shortcut parser decides whether
// that is valid.
std::string normalize_hotkey(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    out += hotkey_token(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    out += '+';
    start = plus + 1;
  }
  return out;
}

void stop_hotkey_pressed(const webshell::AppHandle& app, const webshell::Shortcut&, webshell::ShortcutState state) {
  // Releases are ignored, so one keystroke stops sharing once.
  if (state != webshell::ShortcutState::Pressed) return;
  (void)app->emit(std::string(kStopEvent), "null");
  if (auto bar = app->get_window(std::string(kStopBarLabel))) (void)bar->hide();
}

CommandResult cua_set_stop_hotkey(webshell::AppHandle app, std::optional<std::string> shortcut) {
  auto state = app->state<StopHotkeyState>();
  auto guard = co_await state->mutex.lock();
  auto& shortcuts = app->global_shortcuts();

  // The old text is taken out before anything else, so it is cleared even when the new shortcut is
  // absent or fails; the stored normalised text is parsed again to find what to unregister.
  if (auto old = std::exchange(state->hotkey, std::nullopt)) {
    if (auto parsed = shortcuts.parse(*old)) (void)shortcuts.unregister(*parsed);
  }
  if (!shortcut) co_return false;
  const std::string trimmed(vk::text::trim(*shortcut));
  if (trimmed.empty()) co_return false;

  const std::string normalized = normalize_hotkey(trimmed);
  auto parsed = shortcuts.parse(normalized);
  // The message quotes the trimmed text as typed, not the normalised form.
  if (!parsed) co_return vk::prefixed("Invalid shortcut '" + trimmed + "': ", parsed.failure());
  // Weak: the plug-in lives inside the app, so a strong handle would keep the app alive forever.
  auto handler = [weak = std::weak_ptr<webshell::App>(app)](const webshell::Shortcut& s, webshell::ShortcutState st) {
    if (auto strong = weak.lock()) stop_hotkey_pressed(strong, s, st);
  };
  if (auto registered = shortcuts.register_shortcut(*parsed, handler); !registered) {
    co_return vk::prefixed("Failed to register global shortcut '" + trimmed + "': ", registered.failure());
  }
  // Reached only after registration succeeded.
  state->hotkey = normalized;
  co_return true;
}

}  // namespace vorkel::computer_use
