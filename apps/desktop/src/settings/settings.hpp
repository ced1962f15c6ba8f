// Where the shell's small settings files live, and how they are read and written.
//
// The folder is the app's configuration folder, or <temp>/vorkel when that cannot be resolved. The
// fallback sits in a folder every user can write to, so it is a private folder (mode 0700, owner
// checked, never reached through a symbolic link); a fallback folder that fails those checks is not
// used (reads find nothing, writes fail).
//
// Writes are atomic: a temporary sibling is written, flushed and renamed over the file, so a reader or
// a crash never sees a torn file. (Windows without POSIX renames replaces a file that another program
// holds open by moving it aside first: a reader may then briefly find none.) Writes of one file are
// serialised process-wide.
//
// Blocking file calls: run them on the blocking pool. Thread-safe.
#pragma once

#include <vk/result.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace webshell {
class App;
}

namespace vorkel::settings {

struct SettingsFile {
  std::filesystem::path path;
  bool private_folder = false;  // the fallback folder: checked before every use
};

// Resolves the settings folder, creates it (a failure is ignored) and joins `name`.
SettingsFile settings_file(const webshell::App& app, std::string_view name);

// Same rule with the two answers of the path resolver given directly.
SettingsFile settings_file(const vk::Result<std::filesystem::path>& config_dir,
                           const vk::Result<std::filesystem::path>& temp_dir, std::string_view name);

// Creates the file's folder (privately for the fallback folder). Error: the system's message.
vk::Result<void> create_settings_folder(const SettingsFile& file);

// The whole file; nullopt when it does not exist. Error: the system's message.
vk::Result<std::optional<std::string>> read_settings_file(const SettingsFile& file);

// Replaces the whole file atomically; the folder is not created here. Error: the system's message.
vk::Result<void> write_settings_file(const SettingsFile& file, std::string_view contents);

}  // namespace vorkel::settings
