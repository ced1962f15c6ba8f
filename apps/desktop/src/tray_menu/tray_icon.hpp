// The tray icon "main-tray": its image, its click and menu handlers, and the tray's creation at
// start-up (native menu, hidden popup window, icon). Handlers run on the main thread.
#pragma once

#include "popup.hpp"

#include <vk/result.hpp>
#include <webshell/app.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorkel::tray_menu {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Vorkel";

// The tray icon as created, registered as a managed state by create_tray.
struct MainTrayIcon {
  std::shared_ptr<webshell::TrayIcon> icon;
};

// The icon files built into the program: the tray's, and the application icon.
std::span<const std::uint8_t> embedded_tray_icon();
std::span<const std::uint8_t> embedded_app_icon();
// The application icon at the desktop's usual window-icon size (32 pixels square); none when it
// cannot be decoded.
std::optional<webshell::RgbaImage> app_window_icon();
// The embedded icon's best entry; else the app's default window icon; else none.
std::optional<webshell::RgbaImage> tray_icon_image(const webshell::App& app);

// Native menu ids: show, hide, toggle, settings, restart, quit; others nothing.
void on_tray_menu_event(const webshell::AppHandle& app, const std::string& id);
// Left release: hide the popup, toggle main. Right release: open the popup at the pointer (posted to
// the main thread). Everything else nothing.
void on_tray_icon_event(const webshell::AppHandle& app, const webshell::TrayIconEvent& event);

// Builds the native menu (registering TrayMenuState), registers `leave` and builds the icon; the
// hidden popup is built once main's page has loaded. Errors of the menu or the icon end the set-up.
// Main thread.
vk::Result<void> create_tray(const webshell::AppHandle& app, const std::optional<std::string>& locale, LeavePaths leave);

}  // namespace vorkel::tray_menu
