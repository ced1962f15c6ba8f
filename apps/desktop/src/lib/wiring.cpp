#include "wiring.hpp"

#include "hooks.hpp"
#include "setup.hpp"
#include "updater_env.hpp"

#include <browser_guests/account.hpp>
#include <browser_guests/guests.hpp>
#include <close_behavior/close_behavior.hpp>
#include <desktop/assets.hpp>
#include <desktop/config.hpp>
#include <desktop/proxy.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <close_behavior/close_prompt.hpp>
#include <close_behavior/quit.hpp>
#include <computer_use/computer_use.hpp>
#include <file_bridge/file_bridge.hpp>
#include <macos_permissions/macos_permissions.hpp>
#include <shortcuts/shortcuts.hpp>
#include <sidecar/sidecar.hpp>
#include <sidecar/webshell_shell.hpp>
#include <system/commands.hpp>
#include <system/system.hpp>
#include <tray_menu/main_window.hpp>
#include <tray_menu/popup.hpp>
#include <tray_menu/tray_icon.hpp>
#include <updater/flow.hpp>

#include <filesystem>

namespace vorkel::lib {

void second_instance_callback(const webshell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  const auto main = app->get_window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

namespace {

using webshell::AppHandle;

void refresh_tray(const AppHandle& app, const std::string& locale) { tray_menu::refresh_tray_menu(app, locale); }

void add_close_behavior_commands(CommandBodies& bodies) {
  bodies.set("close_behavior_get", [](AppHandle app, Args) { return close_behavior::close_behavior_get(app); });
  bodies.set("close_behavior_set", [](AppHandle app, Args a) {
    return close_behavior::close_behavior_set(app, a.behavior("behavior"));
  });
  bodies.set("close_prompt_respond", [](AppHandle app, Args a) {
    return close_behavior::close_prompt_respond(app, a.decision("decision"), a.boolean("remember"),
                                                a.boolean("markConfirmed"));
  });
}

void add_system_commands(CommandBodies& bodies) {
  bodies.set("locale_changed", [](AppHandle app, Args a) {
    return system::locale_changed(app, a.text("locale"), refresh_tray);
  });
  bodies.set("locale_bootstrap", [](AppHandle app, Args) { return system::locale_bootstrap(app); });
  bodies.set("window_fullscreen", [](AppHandle app, Args a) {
    return system::window_fullscreen(app, a.boolean("fullscreen"));
  });
  bodies.set("onboarding_active", [](AppHandle app, Args a) {
    return system::onboarding_active(app, a.boolean("active"));
  });
  bodies.set("onboarding_api_key", [](AppHandle app, Args) { return system::onboarding_api_key(app); });
  bodies.set("native_theme_set", [](AppHandle app, Args a) { return system::native_theme_set(app, a.text("theme")); });
  bodies.set("device_info", [](AppHandle, Args) { return system::device_info(); });
  bodies.set("open_external_url", [](AppHandle app, Args a) { return system::open_external_url(app, a.text("url")); });
  bodies.set("windows_appearance", [](AppHandle, Args a) {
    return system::windows_appearance(a.optional_value("options"));
  });
}

void add_shortcuts_commands(CommandBodies& bodies) {
  bodies.set("shortcuts_read_raw", [](AppHandle app, Args) { return shortcuts::shortcuts_read_raw(app); });
  bodies.set("shortcuts_write_raw", [](AppHandle app, Args a) {
    return shortcuts::shortcuts_write_raw(app, a.text("raw"));
  });
  bodies.set("shortcuts_recording", [](AppHandle app, Args a) {
    return shortcuts::shortcuts_recording(app, a.boolean("active"));
  });
  bodies.set("shortcuts_close_window", [](AppHandle app, Args a) {
    return shortcuts::shortcuts_close_window(app, a.optional_text("revision"));
  });
}

void add_macos_permissions_commands(CommandBodies& bodies) {
  using macos_permissions::system_permissions;
  bodies.set("macos_permissions_check", [](AppHandle, Args) {
    return macos_permissions::macos_permissions_check(system_permissions());
  });
  bodies.set("macos_permission_request", [](AppHandle, Args a) {
    return macos_permissions::macos_permission_request(system_permissions(), a.text("id"));
  });
  bodies.set("macos_permission_open_settings", [](AppHandle, Args a) {
    return macos_permissions::macos_permission_open_settings(system_permissions(), a.text("id"));
  });
  bodies.set("app_restart", [](AppHandle app, Args) {
    return macos_permissions::app_restart(app, close_behavior::restart_app);
  });
}

void add_computer_use_commands(CommandBodies& bodies) {
  bodies.set("cua_set_floating_bar", [](AppHandle app, Args a) {
    return computer_use::cua_set_floating_bar(app, a.boolean("visible"), a.u32("sharedCount"),
                                              a.optional_text("stopLabel"), a.optional_text("statusLabel"));
  });
  bodies.set("cua_set_stop_hotkey", [](AppHandle app, Args a) {
    return computer_use::cua_set_stop_hotkey(app, a.optional_text("shortcut"));
  });
}

// The proxies started for the sidecar's ready lines; they run until the program exits.
struct RunningProxies {
  std::mutex mutex;
  std::vector<std::unique_ptr<proxy::ProxyHandle>> handles;  // guarded by `mutex`

  void keep(std::unique_ptr<proxy::ProxyHandle> h) {
    std::lock_guard lock(mutex);
    handles.push_back(std::move(h));
  }
  // Stops them outside the lock: each stop waits for its connections to end.
  void stop_all() {
    std::vector<std::unique_ptr<proxy::ProxyHandle>> all;
    {
      std::lock_guard lock(mutex);
      all.swap(handles);
    }
    all.clear();
  }
};

// Each `ready` line of the sidecar starts a local proxy in front of its HTTP server.
vk::runtime::Task<vk::Result<std::string>> start_proxy(std::shared_ptr<RunningProxies> proxies, std::string upstream_url,
                                                       std::string secret) {
  proxy::ProxyOptions o;
  o.sidecar_url = std::move(upstream_url);
  o.secret = std::move(secret);
  o.frontend_origin = std::string(config::app_origin);
  o.assets = [](std::string_view path) -> std::optional<proxy::FrontendAsset> {
    auto a = config::frontend_assets().resolve(path);
    if (!a) return std::nullopt;
    return proxy::FrontendAsset{std::string(a->bytes.begin(), a->bytes.end()), std::move(a->media_type),
                                std::move(a->path)};
  };
#ifdef VK_DEV_FRONTEND_DIR
  o.dev_dist_dir = std::filesystem::path(VK_DEV_FRONTEND_DIR);
#endif
#ifdef VK_DEV_BUILD
  // Development builds only: end-to-end tests shorten the write deadline to see it fire in the program.
  if (const char* ms = std::getenv("VORKEL_PROXY_WRITE_STALL_MS"); ms && *ms) {
    const std::string_view text(ms);
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0) {
      o.limits.write_stall = std::chrono::milliseconds(value);
    } else {
      std::fprintf(stderr, "[proxy] VORKEL_PROXY_WRITE_STALL_MS=%s is not a positive number of ms; ignored\n", ms);
    }
  }
#endif
  VK_CO_TRY_ASSIGN(auto handle, proxy::start_desktop_proxy(std::move(o)));
  std::string url = handle->url();
  proxies->keep(std::move(handle));
  co_return url;
}

// The front-end's boot hand-over: answering marks the front-end as booted.
BodyResult boot_ready(AppHandle app) {
  VK_CO_TRY_ASSIGN(auto info, co_await sidecar::desktop_boot_ready(app->state<sidecar::SidecarState>()));
  co_await app->state<system::SystemState>()->set_boot_ready();
  co_return std::move(info);
}

void add_sidecar_commands(CommandBodies& bodies) {
  bodies.set("desktop_boot_ready", [](AppHandle app, Args) { return boot_ready(std::move(app)); });
  bodies.set("desktop_boot_failed", [](AppHandle, Args a) -> BodyResult {
    sidecar::desktop_boot_failed(a.text("message"));
    co_return nullptr;
  });
}

webshell::LogicalRect rect(const WebviewBounds& b) { return {b.x, b.y, b.width, b.height}; }

void add_browser_guests_commands(CommandBodies& bodies) {
  namespace bg = browser_guests;
  bodies.set("browser_acquire", [](AppHandle app, Args a) { return bg::browser_acquire(app, a.text("workspace")); });
  bodies.set("browser_release", [](AppHandle app, Args a) { return bg::browser_release(app, a.text("leaseId")); });
  bodies.set("browser_attach", [](AppHandle app, Args a) {
    return bg::browser_attach(app, a.text("leaseId"), a.text("initialUrl"), rect(a.bounds("bounds")));
  });
  bodies.set("browser_navigate", [](AppHandle app, Args a) {
    return bg::browser_navigate(app, a.text("leaseId"), a.text("url"));
  });
  bodies.set("browser_set_bounds", [](AppHandle app, Args a) {
    return bg::browser_set_bounds(app, a.text("leaseId"), rect(a.bounds("bounds")));
  });
  bodies.set("browser_set_visible", [](AppHandle app, Args a) {
    return bg::browser_set_visible(app, a.text("leaseId"), a.boolean("visible"));
  });
  bodies.set("browser_history", [](AppHandle app, Args a) {
    return bg::browser_history(app, a.text("leaseId"), a.text("direction"));
  });
  bodies.set("platform_open", [](AppHandle app, Args a) {
    return bg::platform_open(app, a.text("page"), rect(a.bounds("bounds")), std::string(config::account_site_origin()));
  });
  bodies.set("platform_set_bounds", [](AppHandle app, Args a) {
    return bg::platform_set_bounds(app, rect(a.bounds("bounds")));
  });
  bodies.set("platform_close", [](AppHandle app, Args) { return bg::platform_close(app); });
}

// The updater's state; a command before the setup hook registered it fails with this text.
vk::Result<std::shared_ptr<updater::UpdaterState>> updater_state(const AppHandle& app) {
  if (auto s = app->try_state<updater::UpdaterState>()) return s;
  return vk::error("state UpdaterState is not managed");
}

void add_updater_commands(CommandBodies& bodies) {
  bodies.set("updates_open", [](AppHandle app, Args) -> BodyResult {
    VK_CO_TRY_ASSIGN(auto state, updater_state(app));
    // The installation stops the sidecar through its state.
    if (!app->try_state<sidecar::SidecarState>()) co_return vk::error("state SidecarState is not managed");
    VK_CO_TRY_ASSIGN(auto answer, co_await updater::updates_open(std::move(state)));
    co_return answer;
  });
  bodies.set("updates_status", [](AppHandle app, Args) -> BodyResult {
    VK_CO_TRY_ASSIGN(auto state, updater_state(app));
    co_return co_await updater::updates_status(std::move(state));
  });
  bodies.set("updates_cancel", [](AppHandle app, Args) -> BodyResult {
    VK_CO_TRY_ASSIGN(auto state, updater_state(app));
    co_return updater::updates_cancel(*state);
  });
  bodies.set("updates_channel_get", [](AppHandle app, Args) -> BodyResult {
    VK_CO_TRY_ASSIGN(auto state, updater_state(app));
    co_return co_await updater::updates_channel_get(std::move(state));
  });
  bodies.set("updates_channel_set", [](AppHandle app, Args a) -> BodyResult {
    VK_CO_TRY_ASSIGN(auto state, updater_state(app));
    co_return co_await updater::updates_channel_set(std::move(state), a.text("channel"));
  });
}

// The operating system's drag of a prepared file, from window `main`.
bool drag_from_main(const AppHandle& app, const std::filesystem::path& path) {
  auto main = app->get_window("main");
  if (!main) return false;
  auto dropped = main->drag_file_out(path);
  if (!dropped) throw std::runtime_error(dropped.error());
  return *dropped;
}

BodyResult drag_prepare(AppHandle app, nlohmann::json source, std::string request_id) {
  VK_CO_TRY_ASSIGN(auto temp, app->path(webshell::BaseDir::Temp));
  VK_CO_TRY_ASSIGN(auto handle, co_await file_bridge::file_drag_prepare(app->state<sidecar::SidecarState>(),
                                                                        app->state<file_bridge::FileBridgeState>(),
                                                                        temp, std::move(source), std::move(request_id)));
  if (!handle) co_return nullptr;
  co_return *handle;
}

BodyResult drag_start(AppHandle app, std::string handle) {
  VK_CO_TRY_ASSIGN(bool dropped,
                   co_await file_bridge::file_drag_start(app->state<file_bridge::FileBridgeState>(), std::move(handle),
                                                         [app](const auto& path) { return drag_from_main(app, path); }));
  co_return dropped;
}

BodyResult dropped_paths(std::vector<std::string> paths) {
  VK_CO_TRY_ASSIGN(auto entries, co_await file_bridge::read_dropped_paths(std::move(paths)));
  co_return vk::json::Reply::written(file_bridge::to_json_text(entries));
}

BodyResult clipboard_image(std::string url) {
  VK_CO_TRY_ASSIGN(auto image, co_await file_bridge::clipboard_image_read(std::move(url), file_bridge::fetch_settings()));
  co_return vk::json::Reply::written(file_bridge::to_json_text(image));
}

BodyResult save(AppHandle app, FileSaveRequest r) {
  file_bridge::SaveRequest request{std::move(r.url), std::move(r.mode), std::move(r.name)};
  VK_CO_TRY_ASSIGN(auto saved, co_await file_bridge::file_save(std::move(app), std::move(request),
                                                               file_bridge::fetch_settings()));
  co_return file_bridge::to_json(saved);
}

BodyResult pick_directory(AppHandle app) {
  auto picked = co_await file_bridge::directory_pick(std::move(app));
  if (!picked) co_return nullptr;
  co_return picked->string();
}

void add_file_bridge_commands(CommandBodies& bodies) {
  using file_bridge::FileBridgeState;
  bodies.set("file_drag_prepare", [](AppHandle app, Args a) {
    return drag_prepare(std::move(app), a.value("source"), a.text("requestId"));
  });
  bodies.set("file_drag_start", [](AppHandle app, Args a) { return drag_start(std::move(app), a.text("handle")); });
  bodies.set("file_drag_release", [](AppHandle app, Args a) -> BodyResult {
    co_await file_bridge::file_drag_release(app->state<FileBridgeState>(), a.text("handle"));
    co_return nullptr;
  });
  bodies.set("file_drag_cancel", [](AppHandle app, Args a) -> BodyResult {
    co_await file_bridge::file_drag_cancel(app->state<sidecar::SidecarState>(), app->state<FileBridgeState>(),
                                           a.text("requestId"));
    co_return nullptr;
  });
  bodies.set("read_dropped_paths", [](AppHandle, Args a) { return dropped_paths(a.texts("paths")); });
  bodies.set("clipboard_image_read", [](AppHandle, Args a) { return clipboard_image(a.text("url")); });
  bodies.set("file_save", [](AppHandle app, Args a) { return save(std::move(app), a.save_request("request")); });
  bodies.set("directory_pick", [](AppHandle app, Args) { return pick_directory(std::move(app)); });
}

}  // namespace

Assembly assemble_modules() {
  Assembly a;
  auto sidecar_state = sidecar::new_sidecar_state();
  auto guests_state = browser_guests::new_browser_guests_state();
  auto file_bridge_state = file_bridge::new_file_bridge_state();
  a.manage_service_states = [sidecar_state, guests_state, file_bridge_state](webshell::Builder& b) {
    b.manage(sidecar_state);
    b.manage(guests_state);
    b.manage(file_bridge_state);
  };
  a.download = [](const AppHandle& app, const std::string& name) {
    return file_bridge::reserve_download_path(*app, name);
  };
  a.tray_scheme = tray_menu::serve_tray_menu_page;
  auto proxies = std::make_shared<RunningProxies>();
  SetupSteps steps;
  steps.start_sidecar = [sidecar_state, proxies](const webshell::AppHandle& app) {
    auto start = [proxies](std::string url, std::string secret) {
      return start_proxy(proxies, std::move(url), std::move(secret));
    };
    vk::runtime::spawn(sidecar::start_sidecar(sidecar::sidecar_shell_from_app(app), std::move(start), sidecar_state));
  };
  steps.manage_stop_hotkey = [](const AppHandle& app) {
    app->manage(std::make_shared<computer_use::StopHotkeyState>());
  };
  steps.manage_updater = [](const AppHandle& app) { app->manage(new_updater_state(app)); };
  steps.start_update_check = [](const AppHandle& app) {
    vk::runtime::spawn(updater::startup_update_check(app->state<updater::UpdaterState>()));
  };
  steps.create_tray = [](const AppHandle& app, const std::optional<std::string>& locale) {
    return tray_menu::create_tray(app, locale, {close_behavior::quit_app, close_behavior::restart_app});
  };
  a.setup = [steps](const webshell::AppHandle& app) { return setup_app(app, steps); };
  a.window_event = handle_window_event;
  // The proxies outlive the sidecar's shutdown (forwarded requests then get 502) and stop at the exit.
  a.run_event = [proxies](const webshell::AppHandle& app, const webshell::RunEvent& event) {
    handle_run_event(app, event);
    if (event.kind == webshell::RunEvent::Kind::Exit) proxies->stop_all();
  };
  a.second_instance = second_instance_callback;
  add_close_behavior_commands(a.commands);
  add_system_commands(a.commands);
  add_shortcuts_commands(a.commands);
  add_macos_permissions_commands(a.commands);
  add_computer_use_commands(a.commands);
  add_sidecar_commands(a.commands);
  add_browser_guests_commands(a.commands);
  add_updater_commands(a.commands);
  add_file_bridge_commands(a.commands);
  return a;
}

}  // namespace vorkel::lib
