// The macOS privacy-permission commands and app_restart. The argument check, answers and error texts
// are the same everywhere; only the work run on the blocking pool is the platform's, and off macOS it
// gives fixed answers (an empty check, "only supported on macOS" for the rest).
#pragma once

#include <vk/json.hpp>
#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::macos_permissions {

enum class MacosPermissionKind { Accessibility, ScreenRecording, FullDiskAccess, Automation, Notifications };
enum class MacosPermissionStatus { Granted, Denied, NotDetermined, Unknown };

std::string_view kind_text(MacosPermissionKind kind);
std::string_view status_text(MacosPermissionStatus status);
// Exact, case-sensitive; nullopt for anything else, the empty text included.
std::optional<MacosPermissionKind> parse_permission_id(std::string_view id);

struct MacosPermissionEntry {
  MacosPermissionKind id = MacosPermissionKind::Accessibility;
  MacosPermissionStatus status = MacosPermissionStatus::Unknown;
  bool can_prompt = false;
  bool requires_restart = false;
};

// {"id":...,"status":...,"canPrompt":...,"requiresRestart":...}, keys in that order.
vk::json::Ordered entry_value(const MacosPermissionEntry& entry);

inline constexpr std::string_view kOnlyOnMacos = "macOS permissions are only supported on macOS";

// The platform's work; each runs on the blocking pool and may throw (a failed task).
struct PermissionPlatform {
  std::function<std::vector<MacosPermissionEntry>()> check;
  std::function<vk::Result<MacosPermissionEntry>(MacosPermissionKind)> request;
  std::function<vk::Result<void>(MacosPermissionKind)> open_settings;
};

// This build's platform work (off macOS: the fixed answers).
PermissionPlatform system_permissions();

using CommandResult = vk::runtime::Task<vk::Result<vk::json::Reply>>;

CommandResult macos_permissions_check(PermissionPlatform platform);
CommandResult macos_permission_request(PermissionPlatform platform, std::string id);
CommandResult macos_permission_open_settings(PermissionPlatform platform, std::string id);

// The program's restart path: returns only when it does not restart.
using RestartPath = std::function<vk::runtime::Task<void>(webshell::AppHandle app)>;
// Awaits the restart path; answers null when it returns.
CommandResult app_restart(webshell::AppHandle app, RestartPath restart);

}  // namespace vorkel::macos_permissions
