/*
 * Supplies the tray and window icon images from embedded ICO data, and maps native menu ids and
 * tray clicks onto the main-window and popup functions. create_tray ties these together: it builds
 * the menu, registers the menu state and the leave paths as managed state, then wires both
 * handlers and the icon image into a TrayConfig. Only once the tray exists is the resulting icon
 * also kept as managed state.
 */
#include "tray_icon.hpp"

#include <webshell/image_decode.hpp>
#include "main_window.hpp"

namespace vorkel::tray_menu {

std::optional<webshell::RgbaImage> tray_icon_image(const webshell::App& app) {
  // decode_ico is called without a size. Moving out of the optional avoids copying the pixels. On
  // a decode failure the app's default window icon is used, which may itself be absent.
  if (auto image = webshell::decode_ico(embedded_tray_icon())) return std::move(*image);
  return app.context().default_window_icon;
}

std::optional<webshell::RgbaImage> app_window_icon() {
  // Asks for the 32-pixel entry of the embedded application icon.
  if (auto image = webshell::decode_ico(embedded_app_icon(), 32)) return std::move(*image);
  return std::nullopt;
}

// An id that matches none of the six branches falls through and does nothing.
void on_tray_menu_event(const webshell::AppHandle& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "hide") {
    hide_main_window(app);
  } else if (id == "toggle") {
    // Reads the current visibility so one menu entry can both show and hide.
    if (main_window_visible(app)) {
      hide_main_window(app);
    } else {
      show_main_window(app);
    }
  } else if (id == "settings") {
    open_settings(app);
  } else if (id == "restart") {
    spawn_restart(app);
  } else if (id == "quit") {
    spawn_quit(app);
  }
}

void on_tray_icon_event(const webshell::AppHandle& app, const webshell::TrayIconEvent& event) {
  using E = webshell::TrayIconEvent;
  // Acts only on the button release of a click, so a press followed by its release triggers one
  // action, not two.
  if (event.kind != E::Kind::Click || event.state != E::ButtonState::Up) return;
  if (event.button == E::Button::Left) {
    // Hides the popup first so it does not stay open over the window being toggled.
    tray_menu_hide(app);
    toggle_main_window(app);
  } else if (event.button == E::Button::Right) {
    (void)app->post([app, click = event.position] { tray_menu_show(app, click); });
  }
}

vk::Result<void> create_tray(const webshell::AppHandle& app, const std::optional<std::string>& locale, LeavePaths leave) {
  // A menu error returns before anything is registered. An icon error at the create_tray call
  // further down returns after the menu state and leave paths are already managed.
  VK_TRY_ASSIGN(const BuiltTrayMenu menu, build_tray_menu(app, locale));
  app->manage(menu.state);
  app->manage(std::make_shared<LeavePaths>(std::move(leave)));

  webshell::TrayConfig config;
  config.id = std::string(kTrayId);
  config.tooltip = std::string(kTrayTooltip);
  config.on_menu_event = on_tray_menu_event;
  config.on_icon_event = on_tray_icon_event;
  // May be nullopt when neither the embedded icon nor the default window icon is available.
  config.icon = tray_icon_image(*app);
  VK_TRY_ASSIGN(auto icon, app->create_tray(std::move(config)));
  // Holding the tray icon in managed state keeps it alive after this function returns.
  app->manage(std::make_shared<MainTrayIcon>(MainTrayIcon{std::move(icon)}));
  return {};
}

}  // namespace vorkel::tray_menu
