#include "macos_permissions.hpp"

#include <vk/json.hpp>

#include <exception>

namespace vorkel::macos_permissions {
namespace {

constexpr MacosPermissionKind kKinds[] = {MacosPermissionKind::Accessibility, MacosPermissionKind::ScreenRecording,
                                          MacosPermissionKind::FullDiskAccess, MacosPermissionKind::Automation,
                                          MacosPermissionKind::Notifications};

std::string unknown_id(const std::string& id) { return "Unknown macOS permission id: " + id; }

// Runs `fn` on the blocking pool; a task that ends abnormally becomes `prefix` + its text. The failure
// is turned into text on the pool's thread, so no exception object is shared between threads.
template <class F>
auto on_blocking_pool(F fn, std::string_view prefix) -> vk::runtime::Task<vk::Result<std::invoke_result_t<F>>> {
  using R = vk::Result<std::invoke_result_t<F>>;
  const std::string head(prefix);
  std::string failure;
  try {
    co_return co_await vk::runtime::run_blocking([&fn, &head]() -> R {
      try {
        return R(fn());
      } catch (const std::exception& e) {
        return vk::Error{head + e.what()};
      } catch (...) {
        return vk::Error{head + "unknown failure"};
      }
    });
  } catch (const std::exception& e) {  // the pool dropped the task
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
    if (kind_text(k) == id) return k;
  }
  return std::nullopt;
}

std::string entry_json(const MacosPermissionEntry& e) {
  vk::json::Ordered out;
  out["id"] = std::string(kind_text(e.id));
  out["status"] = std::string(status_text(e.status));
  out["canPrompt"] = e.can_prompt;
  out["requiresRestart"] = e.requires_restart;
  return vk::json::dump_compact(out);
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
  auto entries = co_await on_blocking_pool(platform.check, "Failed to check macOS permissions: ");
  if (!entries) co_return vk::Error{entries.error()};
  std::string out = "[";
  for (const auto& e : entries.value()) {
    if (out.size() > 1) out += ',';
    out += entry_json(e);
  }
  co_return out + "]";
}

CommandResult macos_permission_request(PermissionPlatform platform, std::string id) {
  const auto kind = parse_permission_id(id);
  if (!kind) co_return vk::Error{unknown_id(id)};
  auto done = co_await on_blocking_pool([&platform, k = *kind] { return platform.request(k); },
                                        "Failed to request macOS permission: ");
  if (!done) co_return vk::Error{done.error()};
  if (!done.value()) co_return vk::Error{done.value().error()};
  co_return entry_json(done.value().value());
}

CommandResult macos_permission_open_settings(PermissionPlatform platform, std::string id) {
  const auto kind = parse_permission_id(id);
  if (!kind) co_return vk::Error{unknown_id(id)};
  auto done = co_await on_blocking_pool([&platform, k = *kind] { return platform.open_settings(k); },
                                        "Failed to open System Settings: ");
  if (!done) co_return vk::Error{done.error()};
  if (!done.value()) co_return vk::Error{done.value().error()};
  co_return std::string("null");
}

CommandResult app_restart(webshell::AppHandle app, RestartPath restart) {
  co_await restart(std::move(app));
  co_return std::string("null");
}

}  // namespace vorkel::macos_permissions
