/*
 * Runs the setup hook's steps in a fixed order. It reads the stored locale through the new system
 * state, registers the states with the contributed steps placed between them, and creates the tray
 * for that locale. It then tunes the main window and its webview, and last starts the sidecar and
 * the update check.
 */
#include "setup.hpp"

#include <close_behavior/close_behavior.hpp>
#include <shortcuts/shortcuts.hpp>
#include <system/system.hpp>

#include <vk/runtime/task.hpp>

namespace vorkel::lib {

void tune_main_webview(webshell::WebView& view) {
  (void)view.set_devtools_enabled(false);
  (void)view.set_default_context_menu_enabled(false);
}

vk::Result<void> setup_app(const webshell::AppHandle& app, const SetupSteps& steps) {
  auto system_state = system::new_system_state(*app);
  // Nothing else holds the lock yet, so this wait on the main thread is short.
  const std::optional<std::string> locale = vk::runtime::block_on(system_state->current_locale());

  app->manage(shortcuts::new_shortcuts_state(*app));
  if (steps.manage_updater) steps.manage_updater(app);
  app->manage(system_state);
  app->manage(close_behavior::load_close_behavior(*app));
  if (steps.manage_stop_hotkey) steps.manage_stop_hotkey(app);

  // A tray error returns at once, so main is not tuned and neither the sidecar nor the update
  // check starts.
  if (steps.create_tray) VK_TRY(steps.create_tray(app, locale));

  if (auto main = app->get_window("main")) {
    if (const auto& icon = app->context().default_window_icon) (void)main->set_icon(*icon);
    (void)main->set_decorations(false);  // the front-end draws its own title bar
    if (auto view = main->webview()) tune_main_webview(*view);
  }

  if (steps.start_sidecar) steps.start_sidecar(app);
  if (steps.start_update_check) steps.start_update_check(app);
  return {};
}

}  // namespace vorkel::lib
