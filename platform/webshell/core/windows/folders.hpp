// The per-user and system folders of Windows: the known folders of the signed-in user, the
// temporary folder and the folder of the running program. Thread-safe.
#pragma once

#include <webshell/app.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace webshell::windows {

// The app folders are named after `identifier` (an error when it is empty). Folders are not created.
vk::Result<std::filesystem::path> folder(BaseDir dir, const std::string& identifier);

// The environment variable as UTF-8, read in its UTF-16 form.
std::optional<std::string> env(const std::string& name);

}  // namespace webshell::windows
