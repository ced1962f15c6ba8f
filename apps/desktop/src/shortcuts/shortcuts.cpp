/*
 * Backs the front-end's shortcut commands with one state object per app: a fixed settings file
 * whose raw text is read or replaced on a blocking thread, and a recording flag set under an async
 * mutex. new_shortcuts_state must have registered that state before any command runs, because each
 * command looks it up through app->state. Closing the main window is posted to the app, not
 * awaited.
 */
#include "shortcuts.hpp"

#include <vk/text.hpp>

namespace vorkel::shortcuts {

std::shared_ptr<ShortcutsState> new_shortcuts_state(const webshell::App& app) {
  return std::make_shared<ShortcutsState>(settings::settings_file(app, kFileName));
}

CommandResult shortcuts_read_raw(webshell::AppHandle app) {
  auto state = app->state<ShortcutsState>();
  VK_CO_TRY_ASSIGN(auto contents,
                   co_await vk::runtime::run_blocking([&] { return settings::read_settings_file(state->file); }));
  // A missing file answers null. An empty file still reads as an empty text, so it answers "".
  if (!contents) co_return nullptr;
  if (!vk::text::is_utf8(*contents)) co_return vk::Error{std::string(kNotUtf8)};
  co_return std::move(*contents);
}

CommandResult shortcuts_write_raw(webshell::AppHandle app, std::string raw) {
  auto state = app->state<ShortcutsState>();
  VK_CO_TRY(co_await vk::runtime::run_blocking([&] { return settings::write_settings_file(state->file, raw); }));
  co_return nullptr;
}

CommandResult shortcuts_recording(webshell::AppHandle app, bool active) {
  auto state = app->state<ShortcutsState>();
  auto guard = co_await state->recording_mu.lock();
  state->recording = active;
  co_return nullptr;
}

CommandResult shortcuts_close_window(webshell::AppHandle app, std::optional<std::string>) {
  // Posted, not waited for: the close request runs the window-event hook on the main thread.
  std::weak_ptr<webshell::App> weak = app;
  (void)app->post([weak] {
    // The weak pointer keeps the posted task from holding the app alive; if the app is already
    // gone, the task does nothing.
    if (auto a = weak.lock()) {
      if (auto main = a->get_window("main")) (void)main->close();
    }
  });
  co_return nullptr;
}

}  // namespace vorkel::shortcuts
