/*
 * Serves, fills, places and runs the tray popup window. tray_menu_show builds or reuses the hidden
 * window, stamps the shared popup clock, pushes the labels as a script, places the window with
 * place_tray_menu and shows it. A later focus loss hides it only after the grace time. Choices in
 * the page come back as navigations: tray_navigation_action parses them, tray_menu_action carries
 * them out, and the navigation is then refused.
 */
#include "popup.hpp"

#include "main_window.hpp"
#include "placement.hpp"
#include "rounded_corners.hpp"
#include "tray_texts.hpp"

#include <system/system.hpp>

#include <vk/json.hpp>
#include <vk/runtime/task.hpp>
#include <vk/text.hpp>
#include <vk/url.hpp>

#include <iostream>

namespace vorkel::tray_menu {

namespace {
bool chinese_short_texts(const std::optional<std::string>& locale) {
  // Case-insensitive over ASCII, so "zh-TW" and "ZH" both select the Chinese short texts.
  return locale && vk::text::ascii_istarts_with(*locale, "zh");
}

std::optional<std::string> tray_locale(const webshell::AppHandle& app) {
  if (auto sys = app->try_state<system::SystemState>()) return sys->tray_locale();
  return std::nullopt;
}
}  // namespace

webshell::SchemeResponse serve_tray_menu_page(const webshell::AppHandle&, const webshell::SchemeRequest&) {
  const std::string_view page = tray_menu_page();
  return {200, {{"content-type", "text/html; charset=utf-8"}}, std::vector<std::uint8_t>(page.begin(), page.end())};
}

std::string tray_payload_json(bool shown, const std::optional<std::string>& locale) {
  const TrayTexts& texts = tray_texts(locale);
  const bool zh = chinese_short_texts(locale);
  vk::json::Value payload = vk::json::Value::object();  // std::map keys: ascending order
  payload["shown"] = shown;
  payload["toggleLabel"] = std::string(shown ? texts.label_hide : texts.label_open);
  payload["toggleHint"] = zh ? "左键" : "Click";
  payload["settingsLabel"] = std::string(texts.label_settings);
  payload["restartLabel"] = std::string(texts.label_restart);
  payload["quitLabel"] = std::string(texts.label_quit);
  payload["statusActive"] = zh ? "运行中" : "Active";
  payload["statusTray"] = zh ? "后台运行" : "In Tray";
  return vk::json::dump_compact(payload);
}

std::string tray_payload_script(std::string_view json) {
  // The payload is stored in a page global for the page's script to read when it starts. It is
  // also passed to the update function when that already exists. The JSON is inserted as-is,
  // twice.
  std::string s = "window.__pendingTrayPayload = ";
  s.append(json);
  s.append("; window.__updateTrayMenu && window.__updateTrayMenu(");
  s.append(json);
  s.append(");");
  return s;
}

std::optional<std::string> tray_navigation_action(std::string_view url) {
  auto parsed = vk::url::parse(url);
  if (!parsed || parsed->scheme() != kActionScheme) return std::nullopt;
  const std::string path = parsed->pathname();
  const auto first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

PopupClock& popup_clock() {
  // A function-local static, created once on first call and shared by the show path and the blur
  // handler.
  static PopupClock clock;
  return clock;
}

bool within_blur_grace(std::optional<PopupClock::Clock::time_point> shown_at, PopupClock::Clock::time_point now) {
  // No recorded show means no grace. The comparison is strict, so a focus loss exactly 250 ms
  // after showing does hide.
  return shown_at && now - *shown_at < kBlurGrace;
}

std::shared_ptr<webshell::Window> tray_menu_window_build(const webshell::AppHandle& app) {
  // An existing popup is returned as is, so every show reuses one window and the config below
  // applies only to the first build.
  if (auto existing = app->get_window(std::string(kPopupLabel))) return existing;
  webshell::WindowConfig config;
  config.label = std::string(kPopupLabel);
  config.url = webshell::WebviewUrl::scheme(std::string(kPopupScheme) + "://localhost/");
  config.title = "Vorkel Tray Menu";
  config.width = kPopupWidth;
  config.height = kPopupHeight;
  config.resizable = false;
  config.visible = false;
  config.transparent = false;
  config.decorations = false;
  config.always_on_top = true;
  config.focused = false;
  config.skip_taskbar = true;
  config.shadow = true;
  // Weak: the window lives inside the app, so a strong handle here would keep the app alive forever.
  config.on_navigation = [weak = std::weak_ptr<webshell::App>(app)](const std::string& url) {
    auto strong = weak.lock();
    // Once the app is gone, ordinary URLs may still load, and action URLs are refused without
    // running anything.
    return strong ? tray_menu_navigation(strong, url) : !tray_navigation_action(url).has_value();
  };
  auto window = app->create_window(config);
  if (!window) {
    std::cerr << "[tray-menu] failed to build tray menu window: " << window.error() << std::endl;
    return nullptr;
  }
  // A window without a native handle, or a system that refuses the attribute, keeps square corners.
  if (auto handle = (*window)->native_handle()) request_rounded_corners(*handle);
  return *window;
}

void tray_menu_show(const webshell::AppHandle& app, webshell::PhysicalPoint click) {
  auto window = tray_menu_window_build(app);
  if (!window) return;
  {
    auto& clock = popup_clock();
    vk::MutexLock lock(clock.mutex);
    // Stamped before the show and focus calls below, so the grace already covers any focus loss
    // during them.
    clock.shown_at = clock.now();
  }
  const auto locale = tray_locale(app);
  const bool shown = main_window_visible(app);
  // The labels are pushed before the window is placed and shown, and again on every show, so the
  // toggle label follows main's current visibility.
  if (auto view = window->webview()) (void)view->eval(tray_payload_script(tray_payload_json(shown, locale)));

  auto monitors = app->available_monitors();
  const auto position = place_tray_menu(
      monitors ? std::optional(*monitors) : std::nullopt,
      [&]() -> std::optional<webshell::Monitor> {
        // Called only inside place_tray_menu, before this function returns, so capturing app by
        // reference is enough. A failed query gives nullopt.
        auto primary = app->primary_monitor();
        return primary ? *primary : std::nullopt;
      },
      click);

  (void)window->set_size(webshell::Size::logical(kPopupWidth, kPopupHeight));
  (void)window->set_position(webshell::Position::logical(position.x, position.y));
  (void)window->set_always_on_top(true);
  (void)window->show();
  (void)window->set_focus();
}

void tray_menu_hide(const webshell::AppHandle& app) {
  if (auto window = app->get_window(std::string(kPopupLabel))) (void)window->hide();
}

void tray_menu_hide_on_blur(const webshell::AppHandle& app) {
  {
    auto& clock = popup_clock();
    vk::MutexLock lock(clock.mutex);
    if (within_blur_grace(clock.shown_at, clock.now())) return;
  }
  tray_menu_hide(app);
}

bool tray_menu_navigation(const webshell::AppHandle& app, const std::string& url) {
  auto action = tray_navigation_action(url);
  // true lets every other navigation proceed; action URLs always return false, after their action
  // has run.
  if (!action) return true;
  tray_menu_action(app, *action);
  return false;
}

void open_settings(const webshell::AppHandle& app) {
  show_main_window(app);
  (void)app->emit("zyr://open-settings", "null");
}

void spawn_quit(const webshell::AppHandle& app) {
  auto paths = app->try_state<LeavePaths>();
  // The task is spawned and not awaited. Without LeavePaths, or with the path unset, nothing
  // happens.
  if (paths && paths->quit) vk::runtime::spawn(paths->quit(app));
}

void spawn_restart(const webshell::AppHandle& app) {
  auto paths = app->try_state<LeavePaths>();
  if (paths && paths->restart) vk::runtime::spawn(paths->restart(app));
}

void tray_menu_action(const webshell::AppHandle& app, std::string_view action) {
  // The popup is hidden first for every action, unknown names included.
  tray_menu_hide(app);
  if (action == "quit") {
    spawn_quit(app);
  } else if (action == "toggle") {
    // Unlike toggle_main_window, focus is not consulted here; only main's visibility decides
    // between hiding and showing.
    if (main_window_visible(app)) {
      hide_main_window(app);
    } else {
      show_main_window(app);
    }
  } else if (action == "restart") {
    spawn_restart(app);
  } else if (action == "settings") {
    open_settings(app);
  }
}

}  // namespace vorkel::tray_menu
