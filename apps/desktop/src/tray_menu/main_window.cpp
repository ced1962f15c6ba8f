/*
 * Operates the `main` window for the tray and keeps the native tray menu's labels in step with it.
 * build_tray_menu creates the menu, keeps its four items in a TrayMenuState and records the
 * (visible, locale) pair it labelled them for. refresh_tray_menu compares against that pair and
 * re-labels only on a change. Showing and hiding end with a refresh from SystemState's tray
 * locale, so every visibility change made through them updates the toggle label.
 */
#include "main_window.hpp"

#include "tray_icon.hpp"
#include "tray_texts.hpp"

#include <system/system.hpp>

#include <string>

namespace vorkel::tray_menu {

namespace {
std::string text(std::string_view s) { return std::string(s); }
}  // namespace

bool main_window_visible(const webshell::AppHandle& app) {
  auto main = app->get_window(std::string(kMainLabel));
  if (!main) return false;
  const auto visible = main->is_visible();
  const auto minimized = main->is_minimized();
  return (visible && *visible) && !(minimized && *minimized);
}

vk::Result<BuiltTrayMenu> build_tray_menu(const webshell::AppHandle& app, const std::optional<std::string>& locale) {
  const TrayTexts& texts = tray_texts(locale);
  const bool visible = main_window_visible(app);
  VK_TRY_ASSIGN(auto menu, app->create_menu({
                               webshell::MenuEntry::item("toggle", text(visible ? texts.label_hide : texts.label_open)),
                               webshell::MenuEntry::item("settings", text(texts.label_settings)),
                               webshell::MenuEntry::separator(),
                               webshell::MenuEntry::item("restart", text(texts.label_restart)),
                               webshell::MenuEntry::item("quit", text(texts.label_quit)),
                           }));
  auto items = menu->items();
  // The separator is one of the five entries, but the code requires exactly four items. It maps
  // them in order to toggle, settings, restart and quit; any other count is an error and no state
  // is made.
  if (items.size() != 4) return vk::Error{"tray menu built with " + std::to_string(items.size()) + " items"};
  auto state = std::make_shared<TrayMenuState>();
  state->toggle = items[0];
  state->settings = items[1];
  state->restart = items[2];
  state->quit = items[3];
  {
    vk::MutexLock lock(state->mutex);
    // Seeding the pair means a refresh with the same visibility and locale right after building
    // changes nothing. An absent locale is stored as "en", so nullopt and "en" compare equal.
    state->last_applied = {visible, locale.value_or("en")};
  }
  return BuiltTrayMenu{std::move(menu), std::move(state)};
}

void refresh_tray_menu(const webshell::AppHandle& app, const std::optional<std::string>& locale) {
  const bool visible = main_window_visible(app);
  auto state = app->try_state<TrayMenuState>();
  if (!state) return;
  {
    const TrayMenuState::Applied now{visible, locale.value_or("en")};
    vk::MutexLock lock(state->mutex);
    // Only the compare and store happen under the lock. The set_text calls below run after it is
    // released; two refreshes racing past this point may both re-label.
    if (state->last_applied == now) return;
    state->last_applied = now;
  }
  const TrayTexts& texts = tray_texts(locale);
  (void)state->toggle->set_text(text(visible ? texts.label_hide : texts.label_open));
  (void)state->settings->set_text(text(texts.label_settings));
  (void)state->restart->set_text(text(texts.label_restart));
  (void)state->quit->set_text(text(texts.label_quit));
}

void refresh_tray_menu_from_state(const webshell::AppHandle& app) {
  std::optional<std::string> locale;
  if (auto sys = app->try_state<system::SystemState>()) locale = sys->tray_locale();
  refresh_tray_menu(app, locale);
}

void show_main_window(const webshell::AppHandle& app) {
  if (auto main = app->get_window(std::string(kMainLabel))) {
    (void)main->show();
    if (auto minimized = main->is_minimized(); minimized && *minimized) (void)main->unminimize();
    (void)main->set_focus();
  }
  refresh_tray_menu_from_state(app);
}

void hide_main_window(const webshell::AppHandle& app) {
  auto main = app->get_window(std::string(kMainLabel));
  if (main) {
    // Hidden with no tray icon on screen, main could not be reached again: minimise instead.
    auto tray = app->try_state<MainTrayIcon>();
    // With no tray state or no icon, `hosted` defaults to true. A failed query leaves it not ok.
    // Both lead to hiding: only a successful "not shown by host" answer leads to minimising.
    auto hosted = tray && tray->icon ? tray->icon->shown_by_host() : vk::Result<bool>(true);
    if (hosted.ok() && !*hosted)
      (void)main->minimize();
    else
      (void)main->hide();
  }
  refresh_tray_menu_from_state(app);
}

void toggle_main_window(const webshell::AppHandle& app) {
  auto main = app->get_window(std::string(kMainLabel));
  if (!main) return;
  const auto visible = main->is_visible();
  const auto minimized = main->is_minimized();
  const auto focused = main->is_focused();
  const bool shown = visible && *visible;
  const bool min = minimized && *minimized;
  // A failed focus query counts as unfocused, which brings main forward rather than hiding it.
  if (!focused || !shown || min || !*focused) {
    show_main_window(app);
  } else {
    hide_main_window(app);
  }
}

}  // namespace vorkel::tray_menu
