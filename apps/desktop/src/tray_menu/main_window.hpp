// The four operations on the `main` window that the tray, the popup and the close policy share, and
// the native tray menu (toggle, settings, restart, quit) whose labels follow main's visibility and
// the locale.
//
// Threads: any thread; window calls from a worker are carried out on the main thread, so never call
// these while holding a lock the main thread may need. TrayMenuState's lock is held only to compare
// and store, never across a window call or a label change.
#pragma once

#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>
#include <webshell/app.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::tray_menu {

inline constexpr std::string_view kMainLabel = "main";

struct TrayMenuState {
  struct Applied {
    bool main_visible = false;
    std::string locale;  // "en" when none was given
    bool operator==(const Applied&) const = default;
  };

  std::shared_ptr<webshell::MenuItem> toggle;
  std::shared_ptr<webshell::MenuItem> settings;
  std::shared_ptr<webshell::MenuItem> restart;
  std::shared_ptr<webshell::MenuItem> quit;

  vk::Mutex mutex;
  Applied last_applied TS_GUARDED_BY(mutex);
};

struct BuiltTrayMenu {
  std::shared_ptr<webshell::Menu> menu;
  std::shared_ptr<TrayMenuState> state;
};

// Builds the menu labelled for main's visibility and `locale`; the shell's error when it cannot.
vk::Result<BuiltTrayMenu> build_tray_menu(const webshell::AppHandle& app, const std::optional<std::string>& locale);
// Re-labels the items when (visible, locale) differs from the last pair; nothing without TrayMenuState.
void refresh_tray_menu(const webshell::AppHandle& app, const std::optional<std::string>& locale);
// refresh_tray_menu with the tray's copy of the locale (absent without SystemState).
void refresh_tray_menu_from_state(const webshell::AppHandle& app);

// `main` exists, is visible and is not minimised; a failed query counts as not visible/not minimised.
bool main_window_visible(const webshell::AppHandle& app);
// Show, unminimise (only when minimised), focus; each error ignored. Then the tray refresh.
void show_main_window(const webshell::AppHandle& app);
// Hide (error ignored), then the tray refresh. With no tray host showing the tray icon, minimise
// instead: a hidden main could not be reached again.
void hide_main_window(const webshell::AppHandle& app);
// Hides only a window that is visible, not minimised and focused; anything else is brought forward.
void toggle_main_window(const webshell::AppHandle& app);

}  // namespace vorkel::tray_menu
