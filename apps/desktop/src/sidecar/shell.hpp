// What the sidecar host needs of the application shell, kept to a plain struct so the module runs
// without a window (tests build it by hand; the app builds it from the shell's handle).
#pragma once

#include <vk/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::sidecar {

// The program's project directory at build time (three levels below the source root).
std::filesystem::path build_project_dir();
// Where a development build put the sidecar's reaper; empty in other builds.
std::filesystem::path built_reaper();

struct SidecarShell {
  // Emits an event with a JSON payload (compact text) to every program web view. Errors are the
  // callee's to swallow; may be called from any thread.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // Keeps the pages the program does not trust (guests, the account page) off a local port, before it is
  // published to the front-end; blocks until it holds. Unset: nothing to guard (a host without views).
  std::function<vk::Result<void>(std::uint16_t port)> refuse_local_port;

  // Path resolver answers; nullopt where the shell cannot resolve one.
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<std::filesystem::path> local_data_dir;
  std::optional<std::filesystem::path> executable_dir;
  std::filesystem::path temp_dir;  // empty: the system's temporary directory

  std::string version;  // the application's version text
  std::filesystem::path project_dir_at_build = build_project_dir();
};

}  // namespace vorkel::sidecar
