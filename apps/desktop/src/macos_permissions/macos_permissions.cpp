/*
 * Implements the permission commands over a PermissionPlatform. Ids are parsed against the five
 * known kinds, the platform's work runs on the blocking pool through on_blocking_pool, and entries
 * are rendered as ordered JSON objects. An exception thrown by the platform's work becomes an
 * error whose text starts with the command's prefix, so the commands answer Results. app_restart
 * awaits a restart path and answers null if it returns.
 */
#include "macos_permissions.hpp"

#include <exception>

namespace vorkel::macos_permissions {
namespace {

// parse_permission_id accepts exactly these kinds; a kind left out here could never be parsed from
// its text.
constexpr MacosPermissionKind kKinds[] = {MacosPermissionKind::Accessibility, MacosPermissionKind::ScreenRecording,
                                          MacosPermissionKind::FullDiskAccess, MacosPermissionKind::Automation,
                                          MacosPermissionKind::Notifications};

std::string unknown_id(const std::string& id) { return "Unknown macOS permission id: " + id; }

// Runs `fn` (which answers a Result) on the blocking pool; a task that ends abnormally becomes `prefix` +
// its text. The failure is turned into text on the pool's thread, so no exception object is shared
// between threads.
template <class F>
auto on_blocking_pool(F fn, std::string_view prefix) -> vk::runtime::Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Copied into the coroutine frame, which the blocking lambda references, so the prefix stays
  // valid for as long as the task runs.
  const std::string head(prefix);
  std::string failure;
  try {
    co_return co_await vk::runtime::run_blocking([&fn, &head]() -> R {
      try {
        // Any exception from the platform, std or not, becomes an error value here, on the pool's
        // thread.
        return R(fn());
      } catch (const std::exception& e) {
        return vk::Error{head + e.what()};
      } catch (...) {
        return vk::Error{head + "unknown failure"};
      }
    });
  } catch (const std::exception& e) {  // the pool dropped the task
    // Only reached when awaiting the pool itself throws; the error then carries the prefix plus
    // that exception's text.
    failure = head + e.what();
  }
  co_return vk::Error{failure};
}

}  // namespace

std::string_view kind_text(MacosPermissionKind kind) {
  switch (kind) {
    case MacosPermissionKind::Accessibility:
      return "accessibility";
    case MacosPermissionKind::ScreenRecording:
      return "screenRecording";
    case MacosPermissionKind::FullDiskAccess:
      return "fullDiskAccess";
    case MacosPermissionKind::Automation:
      return "automation";
    case MacosPermissionKind::Notifications:
      return "notifications";
  }
  // Reached only for a value outside the enum's named members, which falls back to the first
  // kind's text.
  return "accessibility";
}

std::string_view status_text(MacosPermissionStatus status) {
  switch (status) {
    case MacosPermissionStatus::Granted:
      return "granted";
    case MacosPermissionStatus::Denied:
      return "denied";
    case MacosPermissionStatus::NotDetermined:
      return "notDetermined";
    case MacosPermissionStatus::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<MacosPermissionKind> parse_permission_id(std::string_view id) {
  for (auto k : kKinds) {
    // The match is exact, so "Accessibility" or "" gives nullopt.
    if (kind_text(k) == id) return k;
  }
  return std::nullopt;
}

vk::json::Ordered entry_value(const MacosPermissionEntry& e) {
  vk::json::Ordered out;
  out["id"] = std::string(kind_text(e.id));
  out["status"] = std::string(status_text(e.status));
  out["canPrompt"] = e.can_prompt;
  out["requiresRestart"] = e.requires_restart;
  return out;
}

PermissionPlatform system_permissions() {
  // The macOS work is not built here; every other system gets the fixed answers.
  return PermissionPlatform{
      [] { return std::vector<MacosPermissionEntry>{}; },
      [](MacosPermissionKind) -> vk::Result<MacosPermissionEntry> { return vk::error(std::string(kOnlyOnMacos)); },
      [](MacosPermissionKind) -> vk::Result<void> { return vk::error(std::string(kOnlyOnMacos)); },
  };
}

CommandResult macos_permissions_check(PermissionPlatform platform) {
  using Entries = vk::Result<std::vector<MacosPermissionEntry>>;
  // The check's plain vector is wrapped into a Result so the pool helper has a Result type; on
  // failure the prefixed error is returned before any JSON is built.
  VK_CO_TRY_ASSIGN(auto entries, co_await on_blocking_pool([&platform] { return Entries(platform.check()); },
                                                           "Failed to check macOS permissions: "));
  // An empty check, as off macOS, answers an empty JSON array rather than null.
  vk::json::Ordered out = vk::json::Ordered::array();
  for (const auto& e : entries) out.push_back(entry_value(e));
  co_return out;
}

CommandResult macos_permission_request(PermissionPlatform platform, std::string id) {
  const auto kind = parse_permission_id(id);
  // An unknown id fails before any work reaches the pool.
  if (!kind) co_return vk::Error{unknown_id(id)};
  // platform is captured by reference, which holds because the coroutine frame keeps it until the
  // await ends; the kind is copied.
  VK_CO_TRY_ASSIGN(auto entry, co_await on_blocking_pool([&platform, k = *kind] { return platform.request(k); },
                                                         "Failed to request macOS permission: "));
  co_return entry_value(entry);
}

CommandResult macos_permission_open_settings(PermissionPlatform platform, std::string id) {
  const auto kind = parse_permission_id(id);
  if (!kind) co_return vk::Error{unknown_id(id)};
  VK_CO_TRY(co_await on_blocking_pool([&platform, k = *kind] { return platform.open_settings(k); },
                                      "Failed to open System Settings: "));
  // Success carries no data: the reply is JSON null.
  co_return nullptr;
}

CommandResult app_restart(webshell::AppHandle app, RestartPath restart) {
  co_await restart(std::move(app));
  co_return nullptr;
}

}  // namespace vorkel::macos_permissions
