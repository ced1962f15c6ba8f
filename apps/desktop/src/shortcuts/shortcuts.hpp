// The front-end's shortcut settings, stored as opaque text in shortcuts.json, a recording flag the
// front-end keeps here, and closing `main` through the ordinary close policy.
#pragma once

#include <settings/settings.hpp>

#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::shortcuts {

inline constexpr std::string_view kFileName = "shortcuts.json";
// What a file that is not UTF-8 reads as.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

struct ShortcutsState {
  explicit ShortcutsState(settings::SettingsFile file_) : file(std::move(file_)) {}
  const settings::SettingsFile file;  // fixed
  vk::runtime::AsyncMutex recording_mu;
  bool recording = false;  // guarded by recording_mu; nothing in the shell reads it
};

// Resolves the settings folder and creates it (a failure is ignored); the file is not touched.
std::shared_ptr<ShortcutsState> new_shortcuts_state(const webshell::App& app);

using CommandResult = vk::runtime::Task<vk::Result<vk::json::Reply>>;

// The file's text as a JSON string, null when the file is not there; an unreadable or non-UTF-8 file
// fails with the I/O error.
CommandResult shortcuts_read_raw(webshell::AppHandle app);
// Replaces the file with `raw`, byte for byte; the folder is not created again.
CommandResult shortcuts_write_raw(webshell::AppHandle app, std::string raw);
CommandResult shortcuts_recording(webshell::AppHandle app, bool active);
// Asks `main` to close as its close button does; `revision` is accepted and unused.
CommandResult shortcuts_close_window(webshell::AppHandle app, std::optional<std::string> revision);

}  // namespace vorkel::shortcuts
