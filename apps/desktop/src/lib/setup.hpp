// The setup hook: the shell calls it once on the main thread, after creating the configured windows
// and before any command or window event is handled. It builds and registers the states the
// start-up does not register, creates the tray, tunes `main` and starts the background tasks.
#pragma once

#include <vk/result.hpp>
#include <webshell/app.hpp>

#include <functional>
#include <optional>
#include <string>

namespace vorkel::lib {

// The steps other modules contribute, each run at its place in setup_app; an unset step is skipped.
struct SetupSteps {
  // Builds and registers UpdaterState (between ShortcutsState and SystemState).
  std::function<void(const webshell::AppHandle&)> manage_updater;
  // Registers an empty StopHotkeyState (after CloseBehaviorState).
  std::function<void(const webshell::AppHandle&)> manage_stop_hotkey;
  // Creates the native tray menu (registering TrayMenuState), the popup window and the tray icon,
  // labelled for the stored locale. Its error ends the setup.
  std::function<vk::Result<void>(const webshell::AppHandle&, const std::optional<std::string>& locale)> create_tray;
  // Spawns the sidecar task, detached.
  std::function<void(const webshell::AppHandle&)> start_sidecar;
  // Spawns the start-up update check, detached.
  std::function<void(const webshell::AppHandle&)> start_update_check;
};

vk::Result<void> setup_app(const webshell::AppHandle& app, const SetupSteps& steps);

// Developer tools and the default context menu off; errors ignored. Main thread.
void tune_main_webview(webshell::WebView& view);

}  // namespace vorkel::lib
