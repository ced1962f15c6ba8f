// Computer use: the floating stop bar shown while an agent operates the computer, and the global stop
// hotkey. Both end in the event "cua:stop-sharing" to the front-end.
//
// Commands run as tasks on the run time; window calls are carried out on the main thread. The hotkey
// handler runs on the main thread and touches no state of this module.
#pragma once

#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vorkel::computer_use {

inline constexpr std::string_view kStopBarLabel = "cua-stop-bar";
inline constexpr std::string_view kStopEvent = "cua:stop-sharing";
inline constexpr std::string_view kDefaultStatus = "Agent is operating your computer";
inline constexpr std::string_view kDefaultStopLabel = "Stop sharing";
inline constexpr double kBarWidth = 340;
inline constexpr double kBarHeight = 44;
inline constexpr double kBarTop = 12;

using CommandResult = vk::runtime::Task<vk::Result<vk::json::Reply>>;

// ---- stop bar ----

// A JSON string literal that is also safe inside an HTML script element: besides quotation mark,
// backslash and control characters, "<", ">", "&", U+2028 and U+2029 become \u escapes.
std::string script_literal(std::string_view text);
// Keeps A-Z a-z 0-9 - . _ ~; every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// The bar's page with the two literals (from script_literal) in place.
std::string stop_bar_page(std::string_view message_literal, std::string_view label_literal);
// Centred on the primary monitor's width in logical units, never left of 0.
double stop_bar_x(double monitor_width_physical, double scale_factor);

// Shows the bar (built on first need, then only re-texted and shown) when `visible` and
// `shared_count` != 0; otherwise hides an existing bar. Answers null.
CommandResult cua_set_floating_bar(webshell::AppHandle app, bool visible, std::uint32_t shared_count,
                                   std::optional<std::string> stop_label, std::optional<std::string> status_label);

// ---- stop hotkey ----

// The normalised text of the registered stop hotkey; empty when none. The lock is held for a whole
// command, so the text always names exactly what is registered.
struct StopHotkeyState {
  vk::runtime::AsyncMutex mutex;
  std::optional<std::string> hotkey;  // guarded by `mutex`
};

// One "+"-separated piece: trimmed, ASCII lower-cased, then ctrl/control -> Control,
// cmd/command/meta/super -> Super, alt/option -> Alt, shift -> Shift, esc/escape -> Escape.
std::string hotkey_token(std::string_view piece);
// Splits at every "+" (empty pieces kept), maps each piece, joins with "+".
std::string normalize_hotkey(std::string_view text);

// Replaces the stop hotkey. Answers true when one was registered, false for none or blank text.
// Errors: "Invalid shortcut '<trimmed>': <parser error>", "Failed to register global shortcut
// '<trimmed>': <plug-in error>"; afterwards nothing is registered.
CommandResult cua_set_stop_hotkey(webshell::AppHandle app, std::optional<std::string> shortcut);

// On a press (not a release): emits "cua:stop-sharing" and hides the bar; errors ignored.
void stop_hotkey_pressed(const webshell::AppHandle& app, const webshell::Shortcut& shortcut, webshell::ShortcutState state);

}  // namespace vorkel::computer_use
