/*
 * Builds the program's command table. Each entry pairs the name the page calls and its argument
 * keys with a lambda, and the lambda's parameter types decide which kind each argument is decoded
 * as. Most lambdas forward to one module function with the app handle. The helpers above the table
 * adapt arguments (bounds to rectangles, the save request to the file bridge's type) or chain
 * several module calls into one body. program_commands builds the table once, on first use, and
 * every call returns that same vector.
 */
#include "program_commands.hpp"

#include <browser_guests/account.hpp>
#include <browser_guests/guests.hpp>
#include <close_behavior/quit.hpp>
#include <computer_use/computer_use.hpp>
#include <desktop/config.hpp>
#include <file_bridge/file_bridge.hpp>
#include <macos_permissions/macos_permissions.hpp>
#include <shortcuts/shortcuts.hpp>
#include <sidecar/sidecar.hpp>
#include <system/commands.hpp>
#include <system/system.hpp>
#include <tray_menu/main_window.hpp>
#include <updater/flow.hpp>

#include <vk/text.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

namespace vorkel::lib {
namespace {

using webshell::AppHandle;
using close_behavior::CloseBehavior;
using close_behavior::ClosePromptDecision;
using OptionalJson = std::optional<nlohmann::json>;
using OptionalText = std::optional<std::string>;
using Texts = std::vector<std::string>;

// Passed to system::locale_changed as the step that rebuilds the tray menu for the new locale.
void refresh_tray(const AppHandle& app, const std::string& locale) { tray_menu::refresh_tray_menu(app, locale); }

// The front-end's boot hand-over: answering marks the front-end as booted.
BodyResult boot_ready(AppHandle app) {
  // The sidecar's answer is both the gate and the reply. If it fails, the error goes to the page
  // and set_boot_ready is never reached.
  VK_CO_TRY_ASSIGN(auto info, co_await sidecar::desktop_boot_ready(app->state<sidecar::SidecarState>()));
  // Marked only after the sidecar accepted the hand-over. The sidecar's info is then the page's
  // answer.
  co_await app->state<system::SystemState>()->set_boot_ready();
  co_return std::move(info);
}

// Fields map one to one in order. For example, bounds {10, 20, 800, 600} becomes a rect at (10,
// 20) of 800 by 600.
webshell::LogicalRect rect(const WebviewBounds& b) { return {b.x, b.y, b.width, b.height}; }

// The updater's state; a command before the setup hook registered it fails with this text.
vk::Result<std::shared_ptr<updater::UpdaterState>> updater_state(const AppHandle& app) {
  // A missing state becomes an error reply instead of a dereference, so every updates_* body
  // checks through here first.
  if (auto s = app->try_state<updater::UpdaterState>()) return s;
  return vk::error("state UpdaterState is not managed");
}

// The operating system's drag of a prepared file, from window `main`.
vk::Result<bool> drag_from_main(const AppHandle& app, const std::filesystem::path& path) {
  // Without a window labelled "main" nothing is dragged, and the answer is false rather than an
  // error.
  auto main = app->get_window("main");
  if (!main) return false;
  // The window's own result, success or error, passes through unchanged.
  return main->drag_file_out(path);
}

BodyResult drag_prepare(AppHandle app, file_bridge::DragSource source, std::string request_id) {
  // If the temp folder cannot be resolved, the body ends with that error before anything is
  // prepared.
  VK_CO_TRY_ASSIGN(auto temp, app->path(webshell::BaseDir::Temp));
  VK_CO_TRY_ASSIGN(auto handle, co_await file_bridge::file_drag_prepare(app->state<sidecar::SidecarState>(),
                                                                        app->state<file_bridge::FileBridgeState>(),
                                                                        temp, std::move(source), std::move(request_id)));
  // No handle answers JSON null to the page; otherwise the handle itself is the reply.
  if (!handle) co_return nullptr;
  co_return *handle;
}

BodyResult drag_start(AppHandle app, std::string handle) {
  // The callback captures the app handle by value, so the app stays reachable for as long as
  // file_drag_start keeps the callback.
  VK_CO_TRY_ASSIGN(bool dropped,
                   co_await file_bridge::file_drag_start(app->state<file_bridge::FileBridgeState>(), std::move(handle),
                                                         [app](const auto& path) { return drag_from_main(app, path); }));
  co_return dropped;
}

BodyResult dropped_paths(Texts paths) {
  // A failure to read the dropped paths ends the body with that error; nothing partial is
  // answered.
  VK_CO_TRY_ASSIGN(auto entries, co_await file_bridge::read_dropped_paths(std::move(paths)));
  // The entries are turned into JSON text here, and that text is handed over as the reply.
  co_return vk::json::Reply::written(file_bridge::to_json_text(entries));
}

BodyResult clipboard_image(std::string url) {
  // Uses the bridge's fetch settings for the URL; a failed read answers the error text.
  VK_CO_TRY_ASSIGN(auto image, co_await file_bridge::clipboard_image_read(std::move(url), file_bridge::fetch_settings()));
  co_return vk::json::Reply::written(file_bridge::to_json_text(image));
}

// Nothing is written, nor a dialog opened, for a page that went while the file was fetched.
BodyResult save(Caller caller, FileSaveRequest r) {
  // The page's request is rebuilt as the file bridge's own request type, and its strings are moved
  // rather than copied.
  file_bridge::SaveRequest request{std::move(r.url), std::move(r.mode), std::move(r.name)};
  // The lambda holds its own copy of caller, so the page it asks about stays referenced for as
  // long as file_save keeps the lambda.
  VK_CO_TRY_ASSIGN(auto saved, co_await file_bridge::file_save(caller.app, std::move(request),
                                                               file_bridge::fetch_settings(),
                                                               [caller] { return caller.page_gone(); }));
  co_return file_bridge::to_json(saved);
}

BodyResult pick_directory(AppHandle app) {
  // No pick answers null; a chosen folder answers its path as UTF-8 text.
  auto picked = co_await file_bridge::directory_pick(std::move(app));
  if (!picked) co_return nullptr;
  co_return vk::text::path_utf8(*picked);
}

std::vector<Command> table() {
  namespace bg = browser_guests;
  namespace cb = close_behavior;
  namespace fb = file_bridge;
  namespace mp = macos_permissions;
  using fb::FileBridgeState;
  using mp::system_permissions;
  // Each key list must match its lambda's parameters after the app (or Caller) in count and order.
  // command() requires BodyTaking for that count, so a wrong count does not compile, but a swapped
  // order still does.
  return {
      command("close_behavior_get", [](AppHandle app) { return cb::close_behavior_get(app); }),
      command("close_behavior_set", {"behavior"},
              [](AppHandle app, CloseBehavior behavior) { return cb::close_behavior_set(app, behavior); }),
      command("close_prompt_respond", {"decision", "remember", "markConfirmed"},
              [](AppHandle app, ClosePromptDecision decision, bool remember, bool mark_confirmed) {
                // The keys map in order: decision to the enum, remember and markConfirmed to the
                // two bools.
                return cb::close_prompt_respond(app, decision, remember, mark_confirmed);
              }),
      command("locale_changed", {"locale"},
              [](AppHandle app, std::string locale) { return system::locale_changed(app, locale, refresh_tray); }),
      command("locale_bootstrap", [](AppHandle app) { return system::locale_bootstrap(app); }),
      command("window_fullscreen", {"fullscreen"},
              [](AppHandle app, bool fullscreen) { return system::window_fullscreen(app, fullscreen); }),
      command("onboarding_active", {"active"},
              [](AppHandle app, bool active) { return system::onboarding_active(app, active); }),
      command("onboarding_api_key", [](AppHandle app) { return system::onboarding_api_key(app); }),
      command("native_theme_set", {"theme"},
              [](AppHandle app, std::string theme) { return system::native_theme_set(app, theme); }),
      command("device_info", [](AppHandle) { return system::device_info(); }),
      command("desktop_boot_failed", {"message"},
              [](AppHandle, std::string message) -> BodyResult {
                // The message is handed on and the page gets null; nothing here is awaited.
                sidecar::desktop_boot_failed(message);
                co_return nullptr;
              }),
      command("desktop_boot_ready", [](AppHandle app) { return boot_ready(std::move(app)); }),
      command("open_external_url", {"url"},
              [](AppHandle app, std::string url) { return system::open_external_url(app, url); }),
      command("windows_appearance", {"options"},
              [](AppHandle, OptionalJson options) { return system::windows_appearance(options); }),
      command("shortcuts_read_raw", [](AppHandle app) { return shortcuts::shortcuts_read_raw(app); }),
      command("shortcuts_write_raw", {"raw"},
              [](AppHandle app, std::string raw) { return shortcuts::shortcuts_write_raw(app, raw); }),
      command("shortcuts_recording", {"active"},
              [](AppHandle app, bool active) { return shortcuts::shortcuts_recording(app, active); }),
      command("shortcuts_close_window", {"revision"},
              [](AppHandle app, OptionalText revision) { return shortcuts::shortcuts_close_window(app, revision); }),
      command("cua_set_floating_bar", {"visible", "sharedCount", "stopLabel", "statusLabel"},
              [](AppHandle app, bool visible, std::uint32_t shared_count, OptionalText stop_label,
                 OptionalText status_label) {
                // sharedCount must decode as an unsigned 32-bit number. Each of the two labels is
                // an optional text passed on as decoded.
                return computer_use::cua_set_floating_bar(app, visible, shared_count, stop_label, status_label);
              }),
      command("cua_set_stop_hotkey", {"shortcut"},
              [](AppHandle app, OptionalText shortcut) { return computer_use::cua_set_stop_hotkey(app, shortcut); }),
      command("macos_permissions_check", [](AppHandle) { return mp::macos_permissions_check(system_permissions()); }),
      command("macos_permission_request", {"id"},
              [](AppHandle, std::string id) { return mp::macos_permission_request(system_permissions(), id); }),
      command("macos_permission_open_settings", {"id"},
              [](AppHandle, std::string id) { return mp::macos_permission_open_settings(system_permissions(), id); }),
      command("app_restart", [](AppHandle app) { return mp::app_restart(app, cb::restart_app); }),
      command("browser_acquire", {"workspace"},
              [](AppHandle app, std::string workspace) { return bg::browser_acquire(app, workspace); }),
      command("browser_attach", {"leaseId", "initialUrl", "bounds"},
              [](AppHandle app, std::string lease_id, std::string initial_url, WebviewBounds bounds) {
                // Only bounds is converted; the lease id and initial URL pass through as text.
                return bg::browser_attach(app, lease_id, initial_url, rect(bounds));
              }),
      command("browser_set_bounds", {"leaseId", "bounds"},
              [](AppHandle app, std::string lease_id, WebviewBounds bounds) {
                // Bounds goes through the same rect conversion that browser_attach uses.
                return bg::browser_set_bounds(app, lease_id, rect(bounds));
              }),
      command("browser_set_visible", {"leaseId", "visible"},
              [](AppHandle app, std::string lease_id, bool visible) {
                return bg::browser_set_visible(app, lease_id, visible);
              }),
      command("browser_navigate", {"leaseId", "url"},
              [](AppHandle app, std::string lease_id, std::string url) {
                return bg::browser_navigate(app, lease_id, url);
              }),
      command("browser_history", {"leaseId", "direction"},
              [](AppHandle app, std::string lease_id, std::string direction) {
                return bg::browser_history(app, lease_id, direction);
              }),
      command("browser_release", {"leaseId"},
              [](AppHandle app, std::string lease_id) { return bg::browser_release(app, lease_id); }),
      command("platform_open", {"page", "bounds"},
              [](AppHandle app, std::string page, WebviewBounds bounds) {
                // The account site origin comes from the configuration, never from the page.
                return bg::platform_open(app, page, rect(bounds), std::string(config::account_site_origin()));
              }),
      command("platform_set_bounds", {"bounds"},
              [](AppHandle app, WebviewBounds bounds) { return bg::platform_set_bounds(app, rect(bounds)); }),
      command("platform_close", [](AppHandle app) { return bg::platform_close(app); }),
      command("file_drag_prepare", {"source", "requestId"},
              [](AppHandle app, file_bridge::DragSource source, std::string request_id) {
                // All three values are moved into the helper, which checks the temp folder before
                // preparing.
                return drag_prepare(std::move(app), std::move(source), std::move(request_id));
              }),
      command("file_drag_start", {"handle"},
              [](AppHandle app, std::string handle) { return drag_start(std::move(app), std::move(handle)); }),
      command("file_drag_release", {"handle"},
              [](AppHandle app, std::string handle) -> BodyResult {
                // Whatever the release yields is dropped; the page only learns that it finished,
                // as null.
                co_await fb::file_drag_release(app->state<FileBridgeState>(), handle);
                co_return nullptr;
              }),
      command("file_drag_cancel", {"requestId"},
              [](AppHandle app, std::string request_id) -> BodyResult {
                // Cancelling needs both the sidecar and the file bridge states, unlike release,
                // which needs the bridge alone.
                co_await fb::file_drag_cancel(app->state<sidecar::SidecarState>(), app->state<FileBridgeState>(),
                                              request_id);
                co_return nullptr;
              }),
      command("read_dropped_paths", {"paths"}, [](AppHandle, Texts paths) { return dropped_paths(std::move(paths)); }),
      command("clipboard_image_read", {"url"},
              [](AppHandle, std::string url) { return clipboard_image(std::move(url)); }),
      command("file_save", {"request"},
              [](Caller caller, FileSaveRequest request) { return save(std::move(caller), std::move(request)); }),
      command("directory_pick", [](AppHandle app) { return pick_directory(std::move(app)); }),
      command("updates_open",
              [](AppHandle app) -> BodyResult {
                // Without the updater state this ends with its error text, before the sidecar
                // check below.
                VK_CO_TRY_ASSIGN(auto state, updater_state(app));
                // The installation stops the sidecar through its state.
                if (!app->try_state<sidecar::SidecarState>()) co_return vk::error("state SidecarState is not managed");
                // Reached only when both states exist. The update flow's error or answer becomes
                // the reply.
                VK_CO_TRY_ASSIGN(auto answer, co_await updater::updates_open(std::move(state)));
                co_return answer;
              }),
      command("updates_status",
              [](AppHandle app) -> BodyResult {
                VK_CO_TRY_ASSIGN(auto state, updater_state(app));
                // The updater's own result, value or error, is the reply.
                co_return co_await updater::updates_status(std::move(state));
              }),
      command("updates_cancel",
              [](AppHandle app) -> BodyResult {
                VK_CO_TRY_ASSIGN(auto state, updater_state(app));
                // Not awaited. The state is taken by reference, and the shared pointer held here
                // keeps it alive for the call.
                co_return updater::updates_cancel(*state);
              }),
      command("updates_channel_get",
              [](AppHandle app) -> BodyResult {
                VK_CO_TRY_ASSIGN(auto state, updater_state(app));
                co_return co_await updater::updates_channel_get(std::move(state));
              }),
      command("updates_channel_set", {"channel"},
              [](AppHandle app, std::string channel) -> BodyResult {
                VK_CO_TRY_ASSIGN(auto state, updater_state(app));
                // The state and the channel text are moved into the updater call; its result is
                // the reply.
                co_return co_await updater::updates_channel_set(std::move(state), std::move(channel));
              }),
  };
}

}  // namespace

// Returns the table that invoke_handler's span points into, so it must live as long as the app.
const std::vector<Command>& program_commands() {
  // A function-local static: built on the first call, with initialization that the language runs
  // once even under concurrent calls, and kept until the program ends.
  static const std::vector<Command> commands = table();
  return commands;
}

}  // namespace vorkel::lib
