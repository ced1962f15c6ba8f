#include "shortcuts.hpp"

#include <vk/json.hpp>
#include <vk/text.hpp>

namespace vorkel::shortcuts {

std::shared_ptr<ShortcutsState> new_shortcuts_state(const webshell::App& app) {
  return std::make_shared<ShortcutsState>(settings::settings_file(app, kFileName));
}

CommandResult shortcuts_read_raw(webshell::AppHandle app) {
  auto state = app->state<ShortcutsState>();
  auto read = co_await vk::runtime::run_blocking([&] { return settings::read_settings_file(state->file); });
  if (!read) co_return vk::Error{read.error()};
  if (!read.value()) co_return std::string("null");
  if (!vk::text::is_utf8(*read.value())) co_return vk::Error{std::string(kNotUtf8)};
  co_return vk::json::dump_compact(vk::json::Value(*read.value()));
}

CommandResult shortcuts_write_raw(webshell::AppHandle app, std::string raw) {
  auto state = app->state<ShortcutsState>();
  auto written = co_await vk::runtime::run_blocking([&] { return settings::write_settings_file(state->file, raw); });
  if (!written) co_return vk::Error{written.error()};
  co_return std::string("null");
}

CommandResult shortcuts_recording(webshell::AppHandle app, bool active) {
  auto state = app->state<ShortcutsState>();
  auto guard = co_await state->recording_mu.lock();
  state->recording = active;
  co_return std::string("null");
}

CommandResult shortcuts_close_window(webshell::AppHandle app, std::optional<std::string>) {
  // Posted, not waited for: the close request runs the window-event hook on the main thread.
  std::weak_ptr<webshell::App> weak = app;
  (void)app->post([weak] {
    if (auto a = weak.lock()) {
      if (auto main = a->get_window("main")) (void)main->close();
    }
  });
  co_return std::string("null");
}

}  // namespace vorkel::shortcuts
