// The tray popup: a small page in the hidden window "tray-menu", filled, placed next to the click
// and shown on a right click on the tray icon. A choice in the page navigates to
// vorkel-tray://action/<name>; the window's navigation handler turns that into an action and refuses
// the navigation. The popup hides on any action, Escape, a left click on the icon, and focus loss
// (but not within 250 ms of being shown, so the click that opened it cannot close it).
//
// Threads: the window operations run on the main thread (the tray handlers, the window-event hook
// and the navigation handler call them there). Quit and restart run as spawned tasks.
#pragma once

#include <vk/thread_annotations.hpp>
#include <webshell/app.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::tray_menu {

inline constexpr std::string_view kPopupLabel = "tray-menu";
inline constexpr std::string_view kPopupScheme = "zyr-tray";
inline constexpr std::string_view kActionScheme = "vorkel-tray";
inline constexpr std::chrono::milliseconds kBlurGrace{250};

// How the tray leaves the program: the quit and restart paths, given by the program at tray creation
// (they live with the close policy). Registered as a state; either may be unset in tests.
struct LeavePaths {
  std::function<vk::runtime::Task<void>(webshell::AppHandle)> quit;
  std::function<vk::runtime::Task<void>(webshell::AppHandle)> restart;
};

std::string_view tray_menu_page();
// Every request: 200, text/html; charset=utf-8, the page.
webshell::SchemeResponse serve_tray_menu_page(const webshell::AppHandle& app, const webshell::SchemeRequest& request);

// The page's texts as compact JSON, keys ascending. Labels by the eight-language table; the three
// short texts are Chinese when the locale's first two bytes lower-case to "zh", else English.
std::string tray_payload_json(bool shown, const std::optional<std::string>& locale);
// Delivers J whether the page's script has run yet or not.
std::string tray_payload_script(std::string_view payload_json);

// The action named by a navigation: for the scheme vorkel-tray, the path without its leading "/"s
// (host, query and fragment ignored, no percent-decoding); nullopt for any other URL.
std::optional<std::string> tray_navigation_action(std::string_view url);

// When the popup was last shown, under a short lock; the clock is replaceable for tests.
struct PopupClock {
  using Clock = std::chrono::steady_clock;
  vk::Mutex mutex;
  std::optional<Clock::time_point> shown_at TS_GUARDED_BY(mutex);
  std::function<Clock::time_point()> now TS_GUARDED_BY(mutex) = [] { return Clock::now(); };
};
PopupClock& popup_clock();
// Whether a focus loss at `now` falls within the grace time after `shown_at`.
bool within_blur_grace(std::optional<PopupClock::Clock::time_point> shown_at, PopupClock::Clock::time_point now);

// The popup window, building it hidden when it does not exist; null (with a line on stderr) when it
// cannot be built.
std::shared_ptr<webshell::Window> tray_menu_window_build(const webshell::AppHandle& app);
// Fills, places (click in physical pixels), raises and focuses the popup.
void tray_menu_show(const webshell::AppHandle& app, webshell::PhysicalPoint click);
void tray_menu_hide(const webshell::AppHandle& app);
void tray_menu_hide_on_blur(const webshell::AppHandle& app);
// The popup's navigation handler: false (refused) for vorkel-tray URLs after running their action.
bool tray_menu_navigation(const webshell::AppHandle& app, const std::string& url);
// Hides the popup, then: quit, restart (spawned), toggle, settings; anything else nothing more.
void tray_menu_action(const webshell::AppHandle& app, std::string_view action);

// "settings" of the tray and the popup: show main, then tell the front-end to open its settings.
void open_settings(const webshell::AppHandle& app);
// Spawns the program's quit or restart path, when one is registered.
void spawn_quit(const webshell::AppHandle& app);
void spawn_restart(const webshell::AppHandle& app);

}  // namespace vorkel::tray_menu
