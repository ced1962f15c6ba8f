/*
 * Gathers the modules' service states and hooks into an Assembly and applies it to a webshell
 * builder. assemble_modules creates the sidecar, browser-guest and file-bridge states once and
 * captures them in both the registration hook and the setup steps, so both use the same
 * SidecarState. Each sidecar ready line runs start_proxy, which starts a local proxy from
 * proxy_options and records its handle in one shared RunningProxies. The run-event hook stops all
 * of those proxies when the app exits.
 */
#include "wiring.hpp"

#include "dev_paths.hpp"
#include "hooks.hpp"
#include "setup.hpp"
#include "updater_env.hpp"

#include <browser_guests/state.hpp>
#include <close_behavior/quit.hpp>
#include <computer_use/computer_use.hpp>
#include <desktop/assets.hpp>
#include <desktop/config.hpp>
#include <desktop/proxy.hpp>
#include <file_bridge/file_bridge.hpp>
#include <sidecar/sidecar.hpp>
#include <sidecar/webshell_shell.hpp>
#include <tray_menu/popup.hpp>
#include <tray_menu/tray_icon.hpp>
#include <updater/flow.hpp>

#include <vk/thread_annotations.hpp>

#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace vorkel::lib {

void second_instance_callback(const webshell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  // Does nothing when no window is labelled main; the second launch's arguments and working
  // directory are ignored.
  const auto main = app->get_window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

proxy::ProxyOptions proxy_options(std::string upstream_url, std::string secret) {
  proxy::ProxyOptions o;
  o.sidecar_url = std::move(upstream_url);
  o.secret = std::move(secret);
  o.frontend_origin = std::string(config::app_origin);
  // Serves bundled frontend files: the asset's bytes are copied into a string, and a path the
  // bundle does not resolve answers nullopt.
  o.assets = [](std::string_view path) -> std::optional<proxy::FrontendAsset> {
    auto a = config::frontend_assets().resolve(path);
    if (!a) return std::nullopt;
    return proxy::FrontendAsset{std::string(a->bytes.begin(), a->bytes.end()), std::move(a->media_type),
                                std::move(a->path)};
  };
  o.dev_dist_dir = dev_frontend_dir();
#ifdef VK_DEV_BUILD
  // Development builds only: end-to-end tests shorten the write deadline to see it fire in the program.
  if (const char* ms = std::getenv("VORKEL_PROXY_WRITE_STALL_MS"); ms && *ms) {
    const std::string_view text(ms);
    unsigned long value = 0;
    // Accepts only a whole decimal number above zero: "250" gives 250 ms, while "250ms", "0", "-5"
    // or a value beyond unsigned long is reported and ignored, keeping the default limit.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0) {
      o.limits.write_stall = std::chrono::milliseconds(value);
    } else {
      std::fprintf(stderr, "[proxy] VORKEL_PROXY_WRITE_STALL_MS=%s is not a positive number of ms; ignored\n", ms);
    }
  }
#endif
  return o;
}

namespace {

using webshell::AppHandle;

// The proxies started for the sidecar's ready lines; they run until the program exits.
struct RunningProxies {
  vk::Mutex mutex;
  // Owned until stop_all; each handle's destruction stops its proxy.
  std::vector<std::unique_ptr<proxy::ProxyHandle>> handles TS_GUARDED_BY(mutex);

  void keep(std::unique_ptr<proxy::ProxyHandle> h) {
    vk::MutexLock lock(mutex);
    handles.push_back(std::move(h));
  }
  // Stops them outside the lock: each stop waits for its connections to end.
  void stop_all() {
    std::vector<std::unique_ptr<proxy::ProxyHandle>> all;
    {
      vk::MutexLock lock(mutex);
      // Swapping under the lock empties the list at once, so a later keep starts a fresh list. The
      // handles are then destroyed by clear() without holding the mutex.
      all.swap(handles);
    }
    all.clear();
  }
};

// Each `ready` line of the sidecar starts a local proxy in front of its HTTP server.
vk::runtime::Task<vk::Result<std::string>> start_proxy(std::shared_ptr<RunningProxies> proxies, std::string upstream_url,
                                                       std::string secret) {
  VK_CO_TRY_ASSIGN(auto handle, proxy::start_desktop_proxy(proxy_options(std::move(upstream_url), std::move(secret))));
  // The URL is read before the handle moves into proxies, which owns it from then until the exit.
  std::string url = handle->url();
  proxies->keep(std::move(handle));
  co_return url;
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
  // The sidecar's start is spawned, not awaited; its ready lines call `start`, which shares the
  // one RunningProxies.
  steps.start_sidecar = [sidecar_state, proxies](const webshell::AppHandle& app) {
    auto start = [proxies](std::string url, std::string secret) {
      return start_proxy(proxies, std::move(url), std::move(secret));
    };
    vk::runtime::spawn(sidecar::start_sidecar(sidecar::sidecar_shell_from_app(app), std::move(start), sidecar_state));
  };
  steps.manage_stop_hotkey = [](const AppHandle& app) {
    app->manage(std::make_shared<computer_use::StopHotkeyState>());
  };
  // manage_updater must run before start_update_check, which reads the UpdaterState it registers.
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
    // handle_run_event runs first for every event; only on Exit are the proxies then stopped.
    if (event.kind == webshell::RunEvent::Kind::Exit) proxies->stop_all();
  };
  a.second_instance = second_instance_callback;
  return a;
}

void keep_running_past_file_size_limit() {
#ifdef SIGXFSZ
  // SIGXFSZ exists only on some systems; where the macro is absent this does nothing.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void wire_builder(webshell::Builder& b, const Assembly& modules, std::span<const Command> commands,
                  std::shared_ptr<AppSlot> slot) {
  // Service states are registered only when the assembly supplies the hook, and the tray scheme
  // only when its handler is set.
  if (modules.manage_service_states) modules.manage_service_states(b);
  b.plugin(webshell::plugin::Dialog{}).plugin(webshell::plugin::Opener{true});
  if (modules.tray_scheme) b.register_uri_scheme("zyr-tray", modules.tray_scheme);
  b.setup(modules.setup)
      .on_window_event(modules.window_event)
      .on_run_event(modules.run_event)
      .on_download(modules.download)
      .invoke_handler(invoke_handler(commands, std::move(slot)));
}

}  // namespace vorkel::lib
